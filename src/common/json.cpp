/*
 * Guards the JSON parser with a cheap scan: parse_json runs json_shape_problem first and hands the
 * text to the parser only if nothing was found, turning parser exceptions into the error text. The
 * scan does not validate.
 */
#include "common/json.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace korvex {

std::string json_shape_problem(std::string_view text, int max_depth, std::size_t max_members,
                               std::size_t max_comparisons) {
  // One entry per open level: whether it is an object, and its members so far.
  std::vector<std::pair<bool, std::size_t>> open;
  std::size_t comparisons = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
      ++p;
    } else if (c == '[' || c == '{') {
      // With a limit of 512, the 512th open level passes and the 513th is refused.
      if (static_cast<int>(open.size()) >= max_depth)
        return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
      open.emplace_back(c == '{', 0);
    } else if (c == ']' || c == '}') {
      // Bracket kinds are not matched here; the parser rejects a mismatch.
      if (!open.empty()) open.pop_back();
    } else if (c == ':' && !open.empty() && open.back().first) {
      // Each member adds the number before it: three members cost 0 + 1 + 2 = 3.
      comparisons += open.back().second;
      if (++open.back().second > max_members)
        return "a JSON object with more than " + std::to_string(max_members) + " members";
      if (comparisons > max_comparisons) return "JSON objects with too many members in all to be read in time";
    }
  }
  return {};
}

bool json_too_deep(std::string_view text, int max_depth) {
  // The other limits are out of reach, so a problem can only be depth.
  return !json_shape_problem(text, max_depth, SIZE_MAX, SIZE_MAX).empty();
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  if (std::string problem = json_shape_problem(text); !problem.empty()) {
    if (error) *error = std::move(problem);
    return std::nullopt;
  }
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return std::nullopt;
}

}  // namespace korvex
