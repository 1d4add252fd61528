#pragma once
// JSON values of the wire keep their members in the order they were written.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvex {
using Json = nlohmann::ordered_json;

// Deeper than this, JSON from outside is refused: the writers and copies of a value recurse
// once per level, and a hostile line of a few hundred kilobytes could otherwise nest deep
// enough to overflow the stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// Whether the text opens more than `max_depth` arrays and objects inside one another. Looks
// only at brackets outside strings; linear, and touches nothing recursive.
bool json_too_deep(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// Every JSON text that comes from outside is read through this: the value, or nothing with
// the reason in `error` (not JSON, or nested deeper than MAX_JSON_DEPTH).
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);
}
