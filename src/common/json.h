#pragma once
// JSON values of the wire keep their members in the order they were written.
#include <cstddef>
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

// More members than this in one object, and JSON from outside is refused: an object keeping
// its members' order finds each new key by walking those before it, so reading one of n
// members costs n² comparisons (a few megabytes of short keys would hold the loop for minutes).
inline constexpr std::size_t MAX_JSON_OBJECT_MEMBERS = 10000;
// And in all: the comparisons reading every object of one text would cost (each member is
// compared with those before it in its object); 10,000 members in one object cost 5·10⁷.
inline constexpr std::size_t MAX_JSON_MEMBER_COMPARISONS = 100000000;

// Whether the text opens more than `max_depth` arrays and objects inside one another. Looks
// only at brackets outside strings; linear, and touches nothing recursive.
bool json_too_deep(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// Why the text cannot be read safely, or empty: it opens more than `max_depth` arrays and
// objects inside one another, one object has more than `max_members` members (counted by the
// colons outside strings at its own level), or all objects together would cost more than
// `max_comparisons` key comparisons. One linear pass over the brackets outside strings.
std::string json_shape_problem(std::string_view text, int max_depth = MAX_JSON_DEPTH,
                               std::size_t max_members = MAX_JSON_OBJECT_MEMBERS,
                               std::size_t max_comparisons = MAX_JSON_MEMBER_COMPARISONS);

// Every JSON text that comes from outside is read through this: the value, or nothing with
// the reason in `error` (not JSON, or what json_shape_problem finds).
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);
}
