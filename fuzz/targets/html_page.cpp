// The readable text of a web page: the nesting bound keeps the parser's tree shallow whatever
// the markup (and bounded markup comes back unchanged), and the text given is valid UTF-8
// without runs of blank lines.
#include "common/text.h"
#include "fuzz_support.h"
#include "skills/builtin/html_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = fuzz::text(data, size);
  const std::string text = korvex::reduce_page(html);
  FUZZ_CHECK(korvex::valid_utf8(text));
  FUZZ_CHECK(text.find("\n\n\n") == std::string::npos);
  FUZZ_CHECK(korvex::trim(text) == text);
  // Within the same bound the page tests hold ordinary and hostile pages to.
  FUZZ_CHECK(korvex::parsed_depth(html) <= 5 * korvex::MAX_HTML_NESTING);
  const std::string bounded = korvex::bound_html_nesting(html);
  FUZZ_CHECK(bounded.size() <= html.size());
  FUZZ_CHECK(korvex::bound_html_nesting(bounded) == bounded);
  return 0;
}
