// Action text with an argument written into it ("read<arg_key>path<arg_value>/tmp/x"): the
// call as it will run is stable (normalising twice changes nothing), the arguments stay an
// object, and an argument the call already carries is never replaced.
#include "fuzz_support.h"
#include "skills/utils/malformed_action.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is the action text, then after the first NUL the call's other arguments as JSON.
  const std::string_view input = fuzz::text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string action(input.substr(0, nul));
  korvex::Json arguments = korvex::Json::object();
  if (nul != std::string_view::npos) {
    if (auto parsed = korvex::parse_json(input.substr(nul + 1)); parsed && parsed->is_object()) arguments = *parsed;
  }

  const auto [cleaned, merged] = korvex::parse_malformed_action(action, arguments);
  FUZZ_CHECK(merged.is_object());
  FUZZ_CHECK(cleaned.size() <= action.size());
  FUZZ_CHECK(action.compare(0, cleaned.size(), cleaned) == 0);
  for (auto it = arguments.begin(); it != arguments.end(); ++it) FUZZ_CHECK(merged.at(it.key()) == it.value());

  korvex::Json call = arguments;
  call["action"] = action;
  const korvex::Json once = korvex::normalize_tool_arguments("local_pc", call);
  const korvex::Json twice = korvex::normalize_tool_arguments("local_pc", once);
  FUZZ_CHECK(once == twice);
  FUZZ_CHECK(korvex::normalize_tool_arguments("web_search", call) == call);
  return 0;
}
