/*
 * Refuses text nested too deep by a linear bracket count before the parser runs, and turns the
 * parser's exceptions into an empty result with their text in `error`.
 */
#include "common/json.h"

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
      // Stray closers can take the count below zero; the parser rejects such text afterwards.
      --depth;
    }
  }
  return false;
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  if (json_too_deep(text)) {
    if (error) *error = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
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
