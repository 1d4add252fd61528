/*
 * Cuts the first inline key and value out of an action text and merges them into a copy of the
 * arguments. The cleaned action ends before the first key marker, so a second pass finds none and
 * returns its input as it is.
 */
#include "skills/utils/malformed_action.h"

#include "common/text.h"

namespace korvex {

std::pair<std::string, Json> parse_malformed_action(const std::string& action, const Json& arguments) {
  static const std::string KEY = "<arg_key>";
  static const std::string VALUE = "<arg_value>";
  const auto first = action.find(KEY);
  if (first == std::string::npos) return {action, arguments};

  std::string cleaned = action.substr(0, first);
  std::string rest = action.substr(first + KEY.size());
  // Only the first pair is read; later ones are dropped.
  if (const auto next = rest.find(KEY); next != std::string::npos) rest.resize(next);

  // key: one or more non-"<" characters, then the value marker, then one or more non-"<".
  const auto key_end = rest.find('<');
  if (key_end == std::string::npos || key_end == 0 || rest.compare(key_end, VALUE.size(), VALUE) != 0)
    return {cleaned, arguments};
  // For "read<arg_key>path<arg_value>/tmp/x" the key ends at 4 and this holds "/tmp/x".
  const std::string value_and_tail = rest.substr(key_end + VALUE.size());
  const auto value_end = value_and_tail.find('<');
  const std::string raw_value = value_and_tail.substr(0, value_end);
  if (raw_value.empty()) return {cleaned, arguments};

  const std::string key = trim(rest.substr(0, key_end));
  Json out = arguments.is_object() ? arguments : Json::object();
  // A key that is present with null also counts as carried, and an inline "action" cannot replace
  // the real one.
  if (!key.empty() && !out.contains(key)) out[key] = trim(raw_value);
  return {cleaned, out};
}

Json normalize_tool_arguments(const std::string& tool_name, const Json& arguments) {
  if (tool_name != "local_pc" || !arguments.is_object()) return arguments;
  const auto action = arguments.find("action");
  if (action == arguments.end() || !action->is_string()) return arguments;
  auto cleaned = parse_malformed_action(action->get<std::string>(), arguments);
  cleaned.second["action"] = std::move(cleaned.first);
  return std::move(cleaned.second);
}

}  // namespace korvex
