#pragma once
#include <string>

#include "common/json.h"

namespace korvex {

// The "one line" text form: ", " and ": " separators, non-ASCII written as itself, control
// characters escaped, numbers in the shortest text that reads back to the same value.
// Used for everything the model reads, for comparisons and for counting.
std::string to_json_line(const Json& value);

// Indented by two blanks per level, otherwise the same rules (the settings file, debug output).
std::string to_json_indented(const Json& value, int indent = 2);

// The text of one number as the one-line writer prints it.
std::string json_number_text(double value);

}  // namespace korvex
