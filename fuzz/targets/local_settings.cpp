// The per-user settings file, whatever it holds: loading gives usable settings (the file's or
// the defaults) and never writes.
#include <sys/stat.h>

#include "config/local_settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemFile file;
  const std::string& path = file.write(fuzz::text(data, size));
  korvex::LocalSettings settings(path);
  FUZZ_CHECK(!settings.theme().empty() || settings.to_dict().contains("theme"));
  (void)settings.language();
  (void)settings.gui_scale();
  (void)settings.permissions_enabled();
  (void)settings.last_modified();
  (void)settings.allow_rules();
  (void)settings.deny_rules();
  FUZZ_CHECK(settings.to_dict().is_object());
  struct stat st {};
  FUZZ_CHECK(::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size);
  return 0;
}
