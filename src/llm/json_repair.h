#pragma once
// Lenient reading of the almost-JSON that models write as tool-call arguments.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace korvex {

// Mends what models really emit: a code fence or prose around the value, comments, single
// quotes, unquoted keys and words, trailing or missing commas, Python's True/False/None, and
// output cut off before its closing quotes, brackets and braces. Gives the mended value as
// one-line JSON text, or nothing when the text holds no object or array at all.
// Never throws; the work is linear in the input and nesting is bounded.
std::optional<std::string> repair_json(std::string_view text);

// The arguments of a tool call: strict JSON first, then the repairer; always an object.
// Prints "[LLM WARNING] ..." lines on standard output when it had to repair or gave up.
Json parse_json_safe(std::string_view text);

}  // namespace korvex
