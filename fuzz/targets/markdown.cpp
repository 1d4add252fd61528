// The Markdown of answers: the pre-pass and the converter never fail, UTF-8 stays UTF-8, the
// HTML handed to the rich-text engine is already within its nesting bounds, and the pieces of
// a streamed answer are each bounded the same way.
#include "common/text.h"
#include "fuzz_support.h"
#include "gui/widgets/markdown.h"
#include "skills/builtin/html_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text(data, size));
  const bool utf8 = korvex::valid_utf8(text);
  const std::string html = korvex::markdown_to_html(text);
  if (utf8) FUZZ_CHECK(korvex::valid_utf8(html));
  FUZZ_CHECK(korvex::bound_html_nesting(html, korvex::MAX_ANSWER_NESTING, korvex::MAX_ANSWER_TABLES) == html);
  for (const std::string& piece : korvex::markdown_pieces(text, 64)) {
    FUZZ_CHECK(korvex::bound_html_nesting(piece, korvex::MAX_ANSWER_NESTING, korvex::MAX_ANSWER_TABLES) == piece);
    if (utf8) FUZZ_CHECK(korvex::valid_utf8(piece));
  }
  return 0;
}
