#pragma once
#include <string>
#include <utility>

#include "common/json.h"

namespace korvex {

// Some models write one argument into the action text: "read<arg_key>path<arg_value>/tmp/x".
// Gives the cleaned action and the arguments with that pair added (the caller's map is not
// touched; an argument the call already carries wins).
std::pair<std::string, Json> parse_malformed_action(const std::string& action, const Json& arguments);

}  // namespace korvex
