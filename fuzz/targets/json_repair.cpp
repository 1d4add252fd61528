// The lenient repairer of the almost-JSON that models write: whatever it gives must be JSON
// that our strict reader takes, an object or an array.
#include "fuzz_support.h"
#include "llm/json_repair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const std::optional<std::string> repaired = korvex::repair_json(input);
  if (!repaired) return 0;
  const std::optional<korvex::Json> value = korvex::parse_json(*repaired);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(value->is_object() || value->is_array());
  // Mending what is already mended changes nothing of its value.
  const std::optional<std::string> again = korvex::repair_json(*repaired);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(korvex::parse_json(*again) == value);
  return 0;
}
