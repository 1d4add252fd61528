#pragma once
// What the web tool reads from HTML: the results of a search results page, and the readable
// text of a page. Pages come from anywhere, so the markup is first bounded (see
// bound_html_nesting) before the parser sees it.
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};

// The hits of a results page in document order, at most `max_results` (none when it is 0
// or less). Wrapped redirect links are unwrapped to the address they carry in "uddg".
std::vector<SearchHit> parse_search_results(std::string_view html, long long max_results);

// The readable text of a page: page furniture removed, images with alt text kept as
// "[Image: alt]", the main part chosen, text pieces one per line.
std::string reduce_page(std::string_view html);

// The first value of `key` in the query string of `url`, percent-decoded, or empty text.
std::string query_value(std::string_view url, std::string_view key);

// Element nesting the parser is allowed to build (an estimate that errs high).
inline constexpr int MAX_HTML_NESTING = 256;

// The markup with the start tags dropped that would nest elements deeper than `max_depth`
// (their text stays). Ordinary pages come back unchanged. The parser's time grows with the
// square of the nesting and its clean-up recurses, so unbounded nesting is a way to stall
// or crash the process. With `max_tables` at 0 or more, the tags of tables opened inside that
// many tables are dropped too, with every table tag inside them (their text stays). The
// result comes back unchanged from a second call with the same bounds.
std::string bound_html_nesting(std::string_view html, int max_depth = MAX_HTML_NESTING, int max_tables = -1);

// Deepest element nesting the parser builds for `html` (after bounding), for checks.
int parsed_depth(std::string_view html);

}  // namespace korvex
