// Reading HTML from the web: page reduction, result parsing, and the bound on nesting that
// keeps hostile markup from stalling or crashing the parser; which addresses may be reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "common/address_policy.h"
#include "common/charset.h"
#include "common/http_get.h"
#include "skills/builtin/html_page.h"

using namespace korvex;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Formatting elements closed by their block stay listed for reopening: text after them
// reopens all of them at once, one inside the other.
std::string reopened_formatting(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "<div><b a=" + std::to_string(i) + "></div>";
  return out + "text";
}

}  // namespace

TEST(HtmlPage, ReductionRemovesFurnitureAndKeepsTheMainPart) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Every removed element kind, with text inside that must vanish.
      {"<body><p>keep</p><script>s</script><style>x{}</style><nav>n</nav><footer>f</footer><header>h</header>"
       "<aside>a</aside><form>fo<input value=v></form><iframe>i</iframe><noscript>ns</noscript>"
       "<svg><text>sv</text></svg><button>b</button><select><option>o</option></select>"
       "<textarea>t</textarea><p>end</p></body>",
       "keep\nend"},
      // Attribute selectors: exact roles, class and id containing the word anywhere.
      {"<body><div role=banner>r1</div><div role=navigation>r2</div><div role=complementary>r3</div>"
       "<div role=main>stays</div><div class='left-sidebar'>c1</div><div class='advertisement-box'>c2</div>"
       "<div class='nocookies'>c3</div><div class='popup x'>c4</div><div class='my-modal'>c5</div>"
       "<div id='sidebar2'>i1</div><div id='top-advertisement'>i2</div><div id='cookie-bar'>i3</div>"
       "<div id='modal'>id modal stays</div></body>",
       "stays\nid modal stays"},
      // Images: alt text kept, others dropped.
      {"<body><p>before<img src=a alt='  A cat  '>after</p><img src=b><img alt='   '></body>",
       "before\n[Image: A cat]\nafter"},
      // The main part: main before article before div#content, and so on; body last.
      {"<body>outside<article>art</article><main>m<b>b</b></main></body>", "m\nb"},
      {"<body>outside<div class='content'>dc</div><article>art</article></body>", "art"},
      {"<body>outside<div class='main'>dm</div><div id='content'>dic</div></body>", "dic"},
      {"<body>outside<div class='x main'>dm</div><div id='main'>dim</div></body>", "dim"},
      {"<body>outside<div class='main'>dm</div></body>", "dm"},
      {"<body>plain <span>text</span></body>", "plain\ntext"},
      // A main element inside removed furniture does not count.
      {"<body><header><main>hidden</main></header>shown</body>", "shown"},
      // White space: pieces trimmed; runs of blanks and of line breaks shortened.
      {"<body><pre>a    b\n\n\n\n\nc</pre></body>", "a b\n\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(reduce_page(c.html), c.text) << c.html;
}

TEST(HtmlPage, SearchResultsAndWrappedLinks) {
  const std::string html =
      "<div class='result'><h2 class='result__title'><a href='//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fy%3D1"
      "&amp;rut=abc'><b>Py</b>thon</a></h2><a class='result__snippet'>first <b>snip</b></a></div>"
      "<div class='result result--ad'><a href='/no-title'>skipped</a></div>"
      "<div class='result'><div class='result__title'><a href='https://b.example/?q=uddg'>B</a></div></div>"
      "<div class='result'><h2 class='result__title'><a href='/l/?uddg=&x=1'>C</a></h2></div>";
  const auto hits = parse_search_results(html, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].title, "Python");
  EXPECT_EQ(hits[0].url, "https://a.example/x?y=1");
  EXPECT_EQ(hits[0].snippet, "firstsnip");
  EXPECT_EQ(hits[1].url, "https://b.example/?q=uddg");  // no "uddg=": unchanged
  EXPECT_EQ(hits[1].snippet, "");
  EXPECT_EQ(hits[2].url, "/l/?uddg=&x=1");  // a key without a value is not taken
  EXPECT_EQ(parse_search_results(html, 1).size(), 1u);
  EXPECT_TRUE(parse_search_results(html, 0).empty());
  EXPECT_TRUE(parse_search_results(html, -4).empty());

  EXPECT_EQ(query_value("https://x/?a=1&uddg=%E2%82%AC+x#f", "uddg"), "€ x");
  EXPECT_EQ(query_value("https://x/#?uddg=1", "uddg"), "");
  EXPECT_EQ(query_value("https://x/?uddg=100%", "uddg"), "100%");
}

// The parser turns a numeric character reference too large for its arithmetic into a byte of
// no character; the text we give on is valid UTF-8 all the same.
TEST(HtmlPage, OverflowingCharacterReferencesGiveValidText) {
  const std::string huge = "&#xbbbbbbbbbbbbbbbbbbbbb;";
  EXPECT_EQ(reduce_page("<body><p>a" + huge + "z</p><img alt='x" + huge + "'></body>"),
            "a\uFFFDz\n[Image: x\uFFFD]");
  const auto hits = parse_search_results("<div class='result'><h2 class='result__title'><a href='https://a.example/" + huge +
                                             "'>T" + huge + "</a></h2><a class='result__snippet'>s" + huge + "</a></div>",
                                         5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "T\uFFFD");
  EXPECT_EQ(hits[0].url, "https://a.example/\uFFFD");
  EXPECT_EQ(hits[0].snippet, "s\uFFFD");
}

TEST(HtmlPage, CharsetsFromTheContentType) {
  EXPECT_EQ(charset_of_content_type("text/html; charset=windows-1251"), "windows-1251");
  EXPECT_EQ(charset_of_content_type("text/html;Charset=\"KOI8-R\" ; q=1"), "KOI8-R");
  EXPECT_EQ(charset_of_content_type("text/html"), "");
  // After a redirect Qt hands the content types of every answer of the chain, joined: the
  // final answer's is the last one (a comma inside quotes belongs to its value).
  EXPECT_EQ(last_header_value("application/json, text/html; charset=utf-8"), "text/html; charset=utf-8");
  EXPECT_EQ(last_header_value("text/html,text/plain; charset=\"a,\\\"b\""), "text/plain; charset=\"a,\\\"b\"");
  EXPECT_EQ(last_header_value(" text/html "), "text/html");
  EXPECT_EQ(last_header_value(""), "");
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
  const std::string koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4";
  EXPECT_EQ(decode_charset(cp1251, "windows-1251"), "Привет");
  EXPECT_EQ(decode_charset(cp1251, "CP1251"), "Привет");
  EXPECT_EQ(decode_charset(koi8, "koi8-r"), "Привет");
  EXPECT_EQ(decode_charset("Привет", "utf-8"), "Привет");
  // Unknown names read UTF-8; bad bytes become replacement characters, never a failure.
  EXPECT_EQ(decode_charset("ok\xFF", "no-such-charset"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_charset(std::string(100000, 'a') + cp1251, "windows-1251"), std::string(100000, 'a') + "Привет");
}

TEST(HtmlPage, HostileNestingIsBoundedAndOrdinaryPagesAreUntouched) {
  // Each of these, unbounded, makes the parser nest as deep as the input is long.
  const std::vector<std::string> hostile = {
      repeat("<div>", 200000),
      repeat("<b>", 200000),
      repeat("<span><div></span>", 50000),
      reopened_formatting(50000),
      repeat("<li><dd>", 100000),
      repeat("<optgroup>", 100000),
      repeat("<table><tr><td>", 50000),
      repeat("<div/>", 100000),
      repeat("<rt>", 100000),
      "<svg></svg>" + repeat("<div>", 100000),
      "<svg><foreignObject><div></svg></div></foreignObject><style>" + repeat("<div>", 100000),
  };
  for (const auto& h : hostile) {
    const int depth = parsed_depth(h);
    EXPECT_LE(depth, 5 * MAX_HTML_NESTING) << h.substr(0, 60);
    // Bounded markup is within the bound: a second pass finds nothing to drop.
    const std::string once = bound_html_nesting(h);
    EXPECT_EQ(bound_html_nesting(once), once) << h.substr(0, 60);
  }

  // Dropped tags leave no new markup behind, and tables too deep lose their tags, not their text.
  struct Bounded {
    std::string html;
    int depth;
    int tables;
    std::string expected;
  };
  const std::vector<Bounded> drops = {
      {"<div>a<<b>x>y</div>", 1, -1, "<div>a&lt;x>y</div>"},
      {"<div><<p>/p></div>", 1, -1, "<div>&lt;/p></div>"},
      {"<table><tr><td><table><tr><td>in</td></tr></table>out</td></tr></table>", 10, 1,
       "<table><tr><td>inout</td></tr></table>"},
      {"<table><tr><td>a<<table><tr><td>b</table></table>", 10, 1, "<table><tr><td>a&lt;b</table>"},
  };
  for (const auto& d : drops) {
    const std::string once = bound_html_nesting(d.html, d.depth, d.tables);
    EXPECT_EQ(once, d.expected) << d.html;
    EXPECT_EQ(bound_html_nesting(once, d.depth, d.tables), once) << d.html;
  }

  const std::string ordinary =
      "<!DOCTYPE html><html><head><title>t</title><script>var s = '<div><div><div>' + \"</p>\";</script>"
      "<style>a>b{}</style></head><body>" +
      repeat("<p>para<div>block</div>", 500) + "<ul>" + repeat("<li>item", 2000) + "</ul><dl>" +
      repeat("<dt>t<dd>d", 500) + "</dl><table>" + repeat("<tr><td>a<td>b", 500) + "</table>" + repeat("<b>x</b><i>y</i>", 1000) +
      "<a title='x > y' href=z>link</a><!-- <div><div> --><select>" + repeat("<option>o", 300) + "</select>" +
      "</body></html>";
  const std::string bounded = bound_html_nesting(ordinary);
  const auto differ = std::mismatch(bounded.begin(), bounded.end(), ordinary.begin(), ordinary.end());
  EXPECT_TRUE(bounded == ordinary) << "first change at " << (differ.second - ordinary.begin()) << ": "
                                   << std::string(differ.second, ordinary.end()).substr(0, 80);
  EXPECT_LT(parsed_depth(ordinary), 20);

  // A large inline drawing may lose markup inside itself (it is removed anyway), never after it.
  const std::string drawing = "<body><p>before</p><svg>" + repeat("<path d='M0 0'/>", 600) + "</svg><div>after<b>x</b></div></body>";
  EXPECT_EQ(reduce_page(drawing), "before\nafter\nx");
  const std::string tail = "</svg><div>after<b>x</b></div></body>";
  EXPECT_TRUE(bound_html_nesting(drawing).ends_with(tail));
}

namespace {
std::string kind_of(const char* address) {
  const QHostAddress a(QString::fromLatin1(address));
  EXPECT_FALSE(a.isNull()) << address;
  return non_public_address_kind(a).value_or("public");
}
}  // namespace

// The edges of each range, and the IPv6 forms that carry an IPv4 address.
TEST(AddressPolicy, KindsOfAddresses) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"8.8.8.8", "public"},           {"9.255.255.255", "public"},     {"10.0.0.0", "private"},
      {"10.255.255.255", "private"},   {"11.0.0.0", "public"},          {"172.15.255.255", "public"},
      {"172.16.0.0", "private"},       {"172.31.255.255", "private"},   {"172.32.0.0", "public"},
      {"192.167.255.255", "public"},   {"192.168.0.1", "private"},      {"192.169.0.0", "public"},
      {"100.63.255.255", "public"},    {"100.64.0.0", "shared (carrier-grade NAT)"},
      {"100.127.255.255", "shared (carrier-grade NAT)"},                {"100.128.0.0", "public"},
      {"127.0.0.1", "loopback"},       {"127.255.255.254", "loopback"}, {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},      {"169.254.169.254", "link-local"}, {"169.255.0.1", "public"},
      {"192.0.0.170", "reserved"},     {"198.18.0.1", "reserved"},      {"198.20.0.1", "public"},
      {"223.255.255.255", "public"},   {"224.0.0.1", "multicast"},      {"239.255.255.250", "multicast"},
      {"240.0.0.1", "reserved"},       {"255.255.255.255", "broadcast"},
      {"2606:4700:4700::1111", "public"}, {"::", "unspecified"},        {"::1", "loopback"},
      {"::2", "reserved"},             {"::ffff:127.0.0.1", "loopback"}, {"::ffff:8.8.8.8", "public"},
      {"::ffff:0:a00:1", "private"},   {"::127.0.0.1", "loopback"},     {"::a00:1", "private"},
      {"64:ff9b::7f00:1", "loopback"}, {"64:ff9b::808:808", "public"},  {"64:ff9b:1::1", "private"},
      {"2002:c0a8:101::1", "private"}, {"2002:808:808::1", "public"},   {"100::1", "reserved"},
      {"fe80::1", "link-local"},       {"febf::1", "link-local"},       {"fec0::1", "site-local"},
      {"fc00::1", "unique-local"},     {"fdff::1", "unique-local"},     {"fe00::1", "public"},
      {"ff02::1", "multicast"},        {"2001:db8::1", "public"},
  };
  for (const auto& [address, kind] : cases) EXPECT_EQ(kind_of(address), kind) << address;
  EXPECT_EQ(address_kind_phrase("unspecified"), "an unspecified address");
  EXPECT_EQ(address_kind_phrase("loopback"), "a loopback address");
  EXPECT_EQ(address_kind_phrase("unique-local"), "a unique-local address");
}

// Hosts written as numbers in the forms resolvers and browsers accept.
TEST(AddressPolicy, NumericHosts) {
  const std::vector<std::pair<const char*, const char*>> numbers = {
      {"127.0.0.1", "127.0.0.1"}, {"127.1", "127.0.0.1"},       {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"}, {"2130706433", "127.0.0.1"}, {"0x7F000001", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"}, {"10.1.258", "10.1.1.2"},    {"0", "0.0.0.0"},
      {"[::1]", "::1"},           {"::ffff:7f00:1", "::ffff:127.0.0.1"},
  };
  for (const auto& [host, address] : numbers) {
    const std::optional<QHostAddress> a = numeric_host(QString::fromLatin1(host));
    ASSERT_TRUE(a.has_value()) << host;
    EXPECT_EQ(*a, QHostAddress(QString::fromLatin1(address))) << host;
  }
  for (const char* name : {"example.com", "1.2.3.4.5", "256.1.1.1", "1.2.65536", "4294967296", "09.1.1.1", "0x1g",
                           "1..2", "", "[::1", "127.0.0.1x", "::zz"})
    EXPECT_FALSE(numeric_host(QString::fromLatin1(name)).has_value()) << name;
}

TEST(AddressPolicy, ExemptHostsAndLinks) {
  const std::vector<std::string> exempt = {"127.0.0.1:8080", "Intranet.Acme", "[::1]:81", " 192.168.1.1 "};
  const std::vector<std::pair<const char*, bool>> hosts = {
      {"http://127.0.0.1:8080/x", true},   {"http://127.1:8080/", true},          {"http://127.0.0.1:8081/", false},
      {"http://127.0.0.1/", false},        {"http://localhost:8080/", false},     {"http://intranet.acme/", true},
      {"https://INTRANET.acme.:9/", true}, {"http://intranet.acme.evil.example/", false},
      {"http://evil.example/?h=intranet.acme", false},                           {"http://[::1]:81/", true},
      {"http://[::1]:82/", false},         {"http://192.168.1.1:9/", true},       {"http://user@intranet.acme/", true},
  };
  for (const auto& [url, allowed] : hosts) EXPECT_EQ(is_exempt_host(QUrl(QString::fromLatin1(url)), exempt), allowed) << url;
  EXPECT_EQ(exempt_entry_of(QUrl("http://u:p@127.0.0.1:8080/x?y")), "127.0.0.1:8080");
  EXPECT_EQ(exempt_entry_of(QUrl("https://html.example")), "html.example");

  // Links in answers: web and mail only, and never a local address written as a number or
  // a name of this machine (other names are the browser's to resolve).
  const std::vector<std::pair<const char*, std::optional<std::string>>> links = {
      {"https://example.com/x", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"http://router.example/", std::nullopt},
      {"http://192.168.1.1/", std::nullopt},  // exempt
      {"file:///etc/passwd", "only web and mail links are opened"},
      {"javascript:alert(1)", "only web and mail links are opened"},
      {"smb://server/share", "only web and mail links are opened"},
      {"http:///path", "the link names no host"},
      {"http://127.0.0.1:631/admin", "the link leads to a loopback address"},
      {"http://2130706433/", "the link leads to a loopback address"},
      {"http://0x7f.1/", "the link leads to a loopback address"},
      {"http://[::1]/", "the link leads to a loopback address"},
      {"http://[::ffff:10.0.0.1]/", "the link leads to a private address"},
      {"https://10.0.0.138/setup", "the link leads to a private address"},
      {"http://169.254.169.254/", "the link leads to a link-local address"},
      {"http://0.0.0.0:8000/", "the link leads to an unspecified address"},
      {"http://localhost:3000/", "the link leads to this computer"},
      {"http://app.LOCALHOST./", "the link leads to this computer"},
  };
  for (const auto& [url, refusal] : links) EXPECT_EQ(refused_link(QUrl(QString::fromLatin1(url)), exempt), refusal) << url;
}
