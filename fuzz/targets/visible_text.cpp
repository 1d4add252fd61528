// Text shown to a person deciding about it: every hidden character and bad byte becomes an
// escape, nothing hidden is left, no two texts look the same (the escapes read back as the
// text), and a text already in that form is left as it is.
#include "common/text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::text(data, size);
  const std::string shown = korvex::visible_text(raw);
  FUZZ_CHECK(korvex::valid_utf8(shown));
  FUZZ_CHECK(korvex::from_visible_text(shown) == raw);
  FUZZ_CHECK(korvex::keep_visible(shown) == shown);
  bool raw_hidden = false;
  for (std::size_t i = 0; i < raw.size();) {
    char32_t c;
    const std::size_t n = korvex::decode_utf8(raw, i, &c);
    if (n == 0 || korvex::is_hidden_character(c)) raw_hidden = true;
    i += n ? n : 1;
  }
  FUZZ_CHECK(korvex::holds_hidden_escapes(shown) == raw_hidden);
  for (std::size_t i = 0; i < shown.size();) {
    char32_t c;
    const std::size_t n = korvex::decode_utf8(shown, i, &c);
    FUZZ_CHECK(n > 0 && !korvex::is_hidden_character(c));
    i += n;
  }
  return 0;
}
