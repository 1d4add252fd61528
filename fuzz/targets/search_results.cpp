// The hits of a search results page: never more than asked for, and all their text valid
// UTF-8, whatever bytes a redirect link's address decodes to.
#include "common/text.h"
#include "fuzz_support.h"
#include "skills/builtin/html_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const long long max_results = static_cast<long long>(data[0] % 16) - 2;
  const std::string_view html = fuzz::text(data + 1, size - 1);
  const std::vector<korvex::SearchHit> hits = korvex::parse_search_results(html, max_results);
  FUZZ_CHECK(static_cast<long long>(hits.size()) <= std::max(0LL, max_results));
  for (const auto& hit : hits)
    FUZZ_CHECK(korvex::valid_utf8(hit.title) && korvex::valid_utf8(hit.url) && korvex::valid_utf8(hit.snippet));
  // The redirect decoder on its own, over the same bytes as an address: what it decodes
  // ("%FF") is made valid text.
  FUZZ_CHECK(korvex::valid_utf8(korvex::query_value(html, "uddg")));
  return 0;
}
