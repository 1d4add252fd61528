// Tool calls a model wrote as plain text ("message(text='hi') finish()"): only known tools
// come out, each with an object of arguments, and never more calls than the text has
// opening brackets.
#include <algorithm>

#include "core/agent.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(fuzz::text(data, size));
  const std::vector<korvex::ToolCall> calls = korvex::Agent::parse_text_tool_calls(content);
  const auto& known = korvex::Agent::known_tool_names();
  FUZZ_CHECK(calls.size() <= static_cast<std::size_t>(std::count(content.begin(), content.end(), '(')));
  for (const auto& call : calls) {
    FUZZ_CHECK(std::find(known.begin(), known.end(), call.name) != known.end());
    FUZZ_CHECK(call.arguments.is_object());
    FUZZ_CHECK(!call.id.empty());
  }
  return 0;
}
