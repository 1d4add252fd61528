// The build configuration (YAML): a usable configuration or a ConfigError naming the file;
// no other failure.
#include "config/build_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string yaml(fuzz::text(data, size));
  try {
    const korvex::BuildConfig config = korvex::_parse_config(yaml, "fuzz.yaml");
    (void)config;
  } catch (const korvex::ConfigError& e) {
    FUZZ_CHECK(std::string(e.what()).find("fuzz.yaml") != std::string::npos);
  }
  return 0;
}
