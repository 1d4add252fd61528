// The page range of a PDF read ("2-4,1"): no page outside the document, or a clear refusal.
#include "fuzz_support.h"
#include "skills/builtin/docs_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two bytes of page count: documents of up to 65535 pages, the empty one included.
  const int page_count = data[0] << 8 | data[1];
  const std::string_view pages = fuzz::text(data + 2, size - 2);
  std::vector<int> list;
  try {
    list = korvex::docs::parse_page_range(pages, page_count);
  } catch (const korvex::docs::DocError& e) {
    FUZZ_CHECK(std::string(e.what()).rfind("Invalid page range", 0) == 0);
    return 0;
  }
  for (const int index : list) FUZZ_CHECK(index >= 0 && index < page_count);
  return 0;
}
