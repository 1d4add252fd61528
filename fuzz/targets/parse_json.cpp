// The reader of every JSON text from outside: a value it gives is written and read back the
// same, and it refuses exactly the texts nested past the limit.
#include "common/json_text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  std::string error;
  const std::optional<korvex::Json> value = korvex::parse_json(input, &error);
  if (!value) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(!korvex::json_too_deep(input));
  const std::string line = korvex::to_json_line(*value);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  const std::optional<korvex::Json> again = korvex::parse_json(line);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(korvex::to_json_line(*again) == line);
  return 0;
}
