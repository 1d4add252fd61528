#include "common/json.h"

#include <utility>
#include <vector>

namespace korvex {

bool json_too_deep(std::string_view text, int max_depth) {
  int depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
      ++p;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string json_too_wide(std::string_view text, std::size_t max_members, std::size_t max_comparisons) {
  // One counter per open level; only objects count their colons.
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
      open.emplace_back(c == '{', 0);
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
    } else if (c == ':' && !open.empty() && open.back().first) {
      comparisons += open.back().second;
      if (++open.back().second > max_members)
        return "a JSON object with more than " + std::to_string(max_members) + " members";
      if (comparisons > max_comparisons) return "JSON objects with too many members in all to be read in time";
    }
  }
  return {};
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  if (json_too_deep(text)) {
    if (error) *error = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return std::nullopt;
  }
  if (std::string wide = json_too_wide(text); !wide.empty()) {
    if (error) *error = std::move(wide);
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
