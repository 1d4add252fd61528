// The hits of a search results page: never more than asked for, each with the address of its
// title link, and the address taken from a wrapped redirect link when it carries one.
#include "fuzz_support.h"
#include "skills/builtin/html_page.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const long long max_results = static_cast<long long>(data[0] % 16) - 2;
  const std::string_view html = fuzz::text(data + 1, size - 1);
  const std::vector<korvex::SearchHit> hits = korvex::parse_search_results(html, max_results);
  FUZZ_CHECK(static_cast<long long>(hits.size()) <= std::max(0LL, max_results));
  // The redirect decoder on its own, over the same bytes as an address.
  const std::string value = korvex::query_value(html, "uddg");
  FUZZ_CHECK(value.size() <= html.size());
  return 0;
}
