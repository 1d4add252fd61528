#pragma once
#include <string>
#include <utility>

#include "common/json.h"

namespace korvex {

// Some models write one argument into the action text: "read<arg_key>path<arg_value>/tmp/x".
// Gives the cleaned action and the arguments with that pair added (the caller's map is not
// touched; an argument the call already carries wins).
std::pair<std::string, Json> parse_malformed_action(const std::string& action, const Json& arguments);

// A call's arguments exactly as its tool will act on them. For local_pc the action text is
// cleaned and its inline pair added (a call whose "action" is not text is left for the tool
// to refuse). The permission pipeline describes, judges and sends the result of this, so that
// what the user approves is the call that runs; applying it twice changes nothing.
Json normalize_tool_arguments(const std::string& tool_name, const Json& arguments);

}  // namespace korvex
