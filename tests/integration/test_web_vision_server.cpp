// The web_search and vision tools through the real tool-server child, with a stand-in web
// site (results page and pages) and a stand-in model service on 127.0.0.1, both named to the
// child only through its build configuration.
#include <gtest/gtest.h>

#include <filesystem>

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "common/json_text.h"
#include "config/settings.h"
#include "mcp/client.h"
#include "mcp/registry.h"
#include "skills/builtin/vision.h"
#include "skills/builtin/web_search.h"
#include "support/fake_chat_service.h"
#include "support/fake_web_site.h"
#include "support/test_util.h"

using namespace korvex;
using test::FakeChatService;
using test::FakeReply;
using test::FakeWebSite;
namespace fs = std::filesystem;

namespace {

Json args(std::initializer_list<std::pair<const std::string, Json>> members) {
  Json a = Json::object();
  for (const auto& [k, v] : members) a[k] = v;
  return a;
}

std::string error_of(const SkillResult& r) { return r.error.value_or(""); }

// A results page in the markup the search reads: `count` results, each title link wrapped in
// a redirect that carries the target in "uddg", plus an advertisement block without a title.
std::string results_page(int count) {
  std::string html = "<html><body><div class='results'><div class='result result--ad'><a href='/ad'>Ad</a></div>";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    html += "<div class='result results_links'><h2 class='result__title'><a class='result__a' "
            "href='//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite" + n + ".example%2Fpage%3Fid%3D" + n +
            "&amp;rut=x'>Title <b>" + n + "</b> end</a></h2>";
    if (i != 2) html += "<a class='result__snippet' href='#'>Snippet <b>number</b> " + n + "</a>";
    html += "</div>";
  }
  return html + "</div></body></html>";
}

QCoro::Task<void> call_into(MCPRegistry* registry, std::string tool, Json arguments, SkillResult* out,
                            CancelTokenPtr cancel = nullptr) {
  *out = co_await registry->call_tool(std::move(tool), std::move(arguments), std::move(cancel));
}

class WebVisionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(site_.start());
    ASSERT_TRUE(chat_.start());
    config_ = dir_.path().toStdString() + "/build.yaml";
    old_config_ = qgetenv("BUILD_CONFIG");
    qputenv("BUILD_CONFIG", QByteArray::fromStdString(config_));
  }
  // The stand-in site sits on loopback: the build exempts it (only it: the same address on
  // another port, or under another name, stays refused).
  void start_server(const std::string& api_key = "web-test-key", bool site_allowed = true) {
    write_config(site_allowed);
    settings::set_api_key(api_key);
    registry_ = test::run(create_local_registry(std::string(KORVEX_AGENT_BIN), std::vector<MCPServerConfig>{}));
  }
  void write_config(bool site_allowed) {
    test::write_file(config_, "name: Test\napi_base_url: " + chat_.base_url() + "\nsearch_base_url: " + site_.root_url() +
                                  "/\nfetch_allowed_hosts: [" + (site_allowed ? "\"" + site_host() + "\"" : "") + "]\n");
  }
  // "127.0.0.1:PORT" of the stand-in site.
  std::string site_host() const { return site_.root_url().substr(std::string("http://").size()); }
  std::string site_port() const { return site_host().substr(site_host().rfind(':') + 1); }
  std::string chat_port() const { return chat_.root_url().substr(chat_.root_url().rfind(':') + 1); }
  void TearDown() override {
    if (registry_) test::run(registry_->close_all());
    qputenv("BUILD_CONFIG", old_config_);
  }
  SkillResult call(const std::string& tool, Json a) { return test::run(registry_->call_tool(tool, std::move(a))); }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.path().toStdString() + "/" + name;
    test::write_file(path, bytes);
    return path;
  }
  // The text of the last model request's user message.
  std::string last_page_prompt() const {
    if (chat_.requests().empty()) return "";
    const Json body = chat_.requests().back().json();
    return body["messages"][1]["content"].get<std::string>();
  }

  QTemporaryDir dir_;
  std::string config_;
  FakeWebSite site_;
  FakeChatService chat_;
  QByteArray old_config_;
  std::unique_ptr<MCPRegistry> registry_;
};

TEST_F(WebVisionServer, ListsBothToolsAfterLocalPcWithTheirSchemas) {
  start_server();
  const Json schemas = registry_->get_all_schemas();
  ASSERT_GE(schemas.size(), 3u);
  const WebSearchSkill web;
  const VisionSkill vision;
  EXPECT_EQ(schemas[1]["function"]["name"], "web_search");
  EXPECT_EQ(schemas[1]["function"]["description"], web.description());
  EXPECT_EQ(schemas[1]["function"]["parameters"].dump(), web.parameters().dump());
  EXPECT_EQ(schemas[2]["function"]["name"], "vision");
  EXPECT_EQ(schemas[2]["function"]["parameters"].dump(), vision.parameters().dump());
  EXPECT_EQ(schemas[1]["function"]["parameters"]["properties"]["max_results"]["description"],
            "Maximum number of search results (default: 5, max: 8). Only for action='search'.");
}

TEST_F(WebVisionServer, SearchReadsTheResultsPage) {
  site_.route("/html/", {FakeWebSite::page(results_page(12))});
  start_server();

  // Only a query: a search, with the default of five results.
  SkillResult r = call("web_search", args({{"query", "café & crème"}}));
  ASSERT_TRUE(r.success) << error_of(r);
  EXPECT_EQ(r.metadata["count"], 5);
  EXPECT_EQ(r.metadata["query"], "café & crème");
  ASSERT_EQ(site_.requests().size(), 1u);
  EXPECT_EQ(site_.requests()[0].path, "/html/?q=caf%C3%A9+%26+cr%C3%A8me");
  EXPECT_EQ(site_.requests()[0].header("user-agent"), "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36");

  r = call("web_search", args({{"action", "search"}, {"query", "q"}, {"max_results", 2}}));
  EXPECT_EQ(r.output,
            "1. Title1end\n   URL: https://site1.example/page?id=1\n   Snippetnumber1\n\n"
            "2. Title2end\n   URL: https://site2.example/page?id=2\n");

  struct Case {
    Json max_results;
    int count;
    std::string output;
  };
  const std::vector<Case> cases = {
      {20, 12, ""}, {8, 8, ""}, {0, 0, "No results found"}, {-3, 0, "No results found"}};
  for (const auto& c : cases) {
    r = call("web_search", args({{"action", "search"}, {"query", "q"}, {"max_results", c.max_results}}));
    ASSERT_TRUE(r.success) << c.max_results << error_of(r);
    EXPECT_EQ(r.metadata["count"], c.count) << c.max_results;
    if (!c.output.empty()) EXPECT_EQ(r.output, c.output);
  }
}

TEST_F(WebVisionServer, DispatchAndArgumentErrors) {
  site_.route("/html/", {FakeWebSite::page("<html><body>nothing</body></html>")});
  start_server("");
  struct Case {
    Json arguments;
    bool success;
    std::string text;  // output on success, error on failure
  };
  const std::vector<Case> cases = {
      {args({}), false, "Provide 'query' for search or 'url'+'task' for fetch"},
      {args({{"query", ""}, {"url", ""}}), false, "Provide 'query' for search or 'url'+'task' for fetch"},
      {args({{"action", "browse"}}), false, "Unknown action: browse. Use 'search' or 'fetch'."},
      {args({{"action", "search"}}), false, "query is required for search action"},
      {args({{"action", "fetch"}, {"task", "t"}}), false, "url is required for fetch action"},
      {args({{"url", site_.url("/x")}}), false, "task is required for fetch action"},
      {args({{"action", "search<arg_key>query<arg_value>leaked"}}), true, "No results found"},
      {args({{"action", "search"}, {"query", "q"}, {"max_results", "many"}}), false, ""},
  };
  for (const auto& c : cases) {
    const SkillResult r = call("web_search", c.arguments);
    EXPECT_EQ(r.success, c.success) << c.arguments << " -> " << error_of(r);
    if (!c.text.empty()) EXPECT_EQ(c.success ? r.output : error_of(r), c.text) << c.arguments;
    if (!c.success) EXPECT_EQ(r.output, "");
  }
  EXPECT_EQ(site_.requests().back().path, "/html/?q=leaked");
}

TEST_F(WebVisionServer, SearchFailureIsAnHttpError) {
  site_.route("/html/", {FakeWebSite::page("busy", "text/plain", 503)});
  start_server();
  const SkillResult r = call("web_search", args({{"query", "q"}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(error_of(r).rfind("HTTP error: HTTP 503", 0), 0u) << error_of(r);
  EXPECT_EQ(site_.hits("/html/"), 1u);  // the search is not retried
}

TEST_F(WebVisionServer, FetchReducesThePageAndAnswersAgainFromTheCache) {
  const std::string page =
      "<html><head><title>Shop</title><script>var secret = 1;</script></head><body>"
      "<header>Site header</header><nav>Menu</nav><div class='cookie-banner'>Accept cookies</div>"
      "<main><h1>Widget</h1><p>Price:   <b>$5,100</b></p><img src='w.png' alt=' Red widget '>"
      "<img src='spacer.gif'><form><input value='q'></form><aside>Related</aside></main>"
      "<footer>Footer</footer></body></html>";
  FakeReply moved;
  moved.status = 301;
  moved.headers["Location"] = "/widget";
  site_.route("/old-widget", {moved});
  site_.route("/widget", {FakeWebSite::page(page)});
  chat_.enqueue_message(FakeChatService::assistant("The price is $5,100"));
  chat_.enqueue_message(FakeChatService::assistant(""));
  start_server();

  const std::string address = site_.url("/old-widget");
  SkillResult r = call("web_search", args({{"action", "fetch"}, {"url", address}, {"task", "Find the price"}}));
  ASSERT_TRUE(r.success) << error_of(r);
  EXPECT_EQ(r.output, "The price is $5,100");
  EXPECT_EQ(r.metadata["url"], site_.url("/widget"));  // where the redirect led
  EXPECT_EQ(r.metadata["content_type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.metadata["task"], "Find the price");
  EXPECT_EQ(site_.requests().back().header("user-agent"), WebSearchSkill::USER_AGENT);

  ASSERT_EQ(chat_.requests().size(), 1u);
  const Json body = chat_.requests()[0].json();
  EXPECT_EQ(body["model"], settings::MODEL);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], WebSearchSkill::FETCH_SYSTEM_PROMPT);
  const std::string reduced = "Widget\nPrice:\n$5,100\n[Image: Red widget]";
  EXPECT_EQ(body["messages"][1]["content"], "Task: Find the price\n\nPage content:\n" + reduced);

  // Within the cache's lifetime: no download, the same text, the address as written. (The
  // first fetch's requests are not counted exactly: Qt may send a request again when a kept
  // connection closes under it.)
  const std::size_t downloads = site_.hits("/old-widget") + site_.hits("/widget");
  r = call("web_search", args({{"url", address}, {"task", "Anything else?"}}));
  ASSERT_TRUE(r.success) << error_of(r);
  EXPECT_EQ(r.output, "No response from LLM");
  EXPECT_EQ(r.metadata["url"], address);
  EXPECT_EQ(r.metadata["content_type"], "text/html");
  EXPECT_EQ(site_.hits("/old-widget") + site_.hits("/widget"), downloads);
  EXPECT_EQ(last_page_prompt(), "Task: Anything else?\n\nPage content:\n" + reduced);
}

TEST_F(WebVisionServer, FetchHandsOtherContentAsItCameAndDecodesCharsets) {
  site_.route("/notes.txt", {FakeWebSite::page("  <b>not markup</b>\n\n\n\nline  ", "text/plain")});
  site_.route("/data.json", {FakeWebSite::page("{\"a\": [1, 2]}", "application/json")});
  // "Привет, мир" in windows-1251 and in KOI8-R.
  site_.route("/cp1251", {FakeWebSite::page("<html><body><p>\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0</p></body></html>",
                                            "text/html; charset=windows-1251")});
  site_.route("/koi8", {FakeWebSite::page("\xF0\xD2\xC9\xD7\xC5\xD4, \xCD\xC9\xD2", "text/plain; charset=KOI8-R")});
  site_.route("/upper", {FakeWebSite::page("<p>upper <script>x</script></p>", "TEXT/HTML")});
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/notes.txt", "  <b>not markup</b>\n\n\n\nline  "},
      {"/data.json", "{\"a\": [1, 2]}"},
      {"/cp1251", "Привет, мир"},
      {"/koi8", "Привет, мир"},
      {"/upper", "upper"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) chat_.enqueue_message(FakeChatService::assistant("ok"));
  start_server();
  for (const auto& c : cases) {
    const SkillResult r = call("web_search", args({{"action", "fetch"}, {"url", site_.url(c.path)}, {"task", "t"}}));
    ASSERT_TRUE(r.success) << c.path << ": " << error_of(r);
    EXPECT_EQ(last_page_prompt(), "Task: t\n\nPage content:\n" + c.text) << c.path;
  }
}

TEST_F(WebVisionServer, FetchRetriesWithWaitsAndGivesUp) {
  // Both at once: the waits of one fetch hold neither the other nor the server.
  site_.route("/busy", {FakeWebSite::page("slow down", "text/plain", 429), FakeWebSite::page("slow down", "text/plain", 429),
                        FakeWebSite::page("<p>finally</p>")});
  site_.route("/gone", {FakeWebSite::page("no", "text/html", 404)});
  chat_.enqueue_message(FakeChatService::assistant("read it"));
  start_server();

  SkillResult busy;
  SkillResult gone;
  auto busy_task = call_into(registry_.get(), "web_search",
                             args({{"action", "fetch"}, {"url", site_.url("/busy")}, {"task", "t"}}), &busy);
  auto gone_task = call_into(registry_.get(), "web_search",
                             args({{"action", "fetch"}, {"url", site_.url("/gone")}, {"task", "t"}}), &gone);
  // A call made meanwhile is answered while both fetches still wait.
  const SkillResult quick = call("finish", args({{"summary", "done"}}));
  EXPECT_TRUE(quick.success) << error_of(quick);
  EXPECT_FALSE(busy.success || busy.error || gone.success || gone.error);
  test::run(std::move(busy_task));
  test::run(std::move(gone_task));

  ASSERT_TRUE(busy.success) << error_of(busy);
  EXPECT_EQ(busy.output, "read it");
  EXPECT_EQ(last_page_prompt(), "Task: t\n\nPage content:\nfinally");
  EXPECT_FALSE(gone.success);
  EXPECT_EQ(error_of(gone), "HTTP error after 3 retries: HTTP 404 Not Found for " + site_.url("/gone"));
  EXPECT_EQ(gone.output, "");

  // Waits of 1 and then 2 seconds between the three attempts (never shorter).
  for (const std::string path : {"/busy", "/gone"}) {
    const auto at = site_.arrivals(path);
    ASSERT_EQ(at.size(), 3u) << path;
    EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(950)) << path;
    EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(1950)) << path;
  }
}

TEST_F(WebVisionServer, CancelledFetchStopsRetrying) {
  site_.route("/flaky", {FakeWebSite::page("down", "text/plain", 500)});
  site_.route("/marker", {FakeWebSite::page("down", "text/plain", 500)});
  start_server();
  auto token = make_cancel_token();
  SkillResult flaky;
  auto task = call_into(registry_.get(), "web_search", args({{"url", site_.url("/flaky")}, {"task", "t"}}), &flaky,
                        token);
  ASSERT_TRUE(test::wait_until([&] { return site_.hits("/flaky") == 1; }));
  token->cancel();  // during the wait before the second attempt
  test::run(std::move(task));
  EXPECT_FALSE(flaky.success);
  // Another fetch that goes through all its attempts outlasts the cancelled one's waits.
  const SkillResult marker = call("web_search", args({{"url", site_.url("/marker")}, {"task", "t"}}));
  EXPECT_EQ(error_of(marker).rfind("HTTP error after 3 retries: HTTP 500", 0), 0u) << error_of(marker);
  EXPECT_EQ(site_.hits("/marker"), 3u);
  EXPECT_EQ(site_.hits("/flaky"), 1u);
}

TEST_F(WebVisionServer, FetchRefusesWhatItMustNotRead) {
  site_.route("/huge", {FakeWebSite::page(std::string(21 << 20, 'x'), "text/plain")});
  FakeReply to_file;
  to_file.status = 302;
  to_file.headers["Location"] = "file:///etc/hostname";
  site_.route("/to-file", {to_file});
  start_server();
  for (const std::string url : {"file:///etc/passwd", "data:text/plain,hello", "ftp://127.0.0.1/x", "qrc:/x",
                                "example.com/page", "http://"}) {
    const SkillResult r = call("web_search", args({{"action", "fetch"}, {"url", url}, {"task", "t"}}));
    EXPECT_FALSE(r.success) << url;
    EXPECT_EQ(error_of(r), "Only http and https addresses can be fetched: " + url);
  }
  const SkillResult r = call("web_search", args({{"action", "fetch"}, {"url", site_.url("/huge")}, {"task", "t"}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(error_of(r), "Response too large (over 20 MB): " + site_.url("/huge"));
  EXPECT_EQ(site_.hits("/huge"), 1u);
  // Nor may a page send the fetch elsewhere.
  const SkillResult redirected = call("web_search", args({{"url", site_.url("/to-file")}, {"task", "t"}}));
  EXPECT_FALSE(redirected.success);
  EXPECT_EQ(error_of(redirected), "Redirect to an address that is not http or https refused: file:///etc/hostname");
  EXPECT_EQ(site_.hits("/to-file"), 1u);
  EXPECT_TRUE(chat_.requests().empty());
}

// Words planted in a page must not make the fetch read this machine or the local network:
// every way of writing such an address is refused before anything is sent, also where a
// redirect of an allowed page leads. The stand-in chat service listens on loopback as a local
// admin page would, so an address that slipped through would reach it.
TEST_F(WebVisionServer, FetchReachesOnlyPublicAddresses) {
  const std::string site = site_port();
  const std::string chat = chat_port();
  site_.route("/secret", {FakeWebSite::page("<p>router admin</p>")});
  const auto redirect_to = [](const std::string& where) {
    FakeReply r;
    r.status = 302;
    r.headers["Location"] = where;
    return r;
  };
  site_.route("/to-loopback", {redirect_to("http://127.0.0.1:" + chat + "/secret")});
  site_.route("/to-v6", {redirect_to("http://[::1]:" + site + "/secret")});
  site_.route("/to-localhost", {redirect_to("http://localhost:" + site + "/secret")});
  site_.route("/to-metadata", {redirect_to("http://169.254.169.254/latest/meta-data/")});
  site_.route("/hop", {redirect_to("/to-loopback")});  // the second redirect is vetted too
  start_server();

  struct Case {
    std::string url;
    std::string error;  // how the error ends, after the address
  };
  const std::string refused = "; only public addresses can be reached";
  const std::vector<Case> direct = {
      {"http://127.0.0.1:" + chat + "/secret", "127.0.0.1 is a loopback address"},
      {"https://127.0.0.1:" + chat + "/secret", "127.0.0.1 is a loopback address"},
      {"http://127.9.9.9:" + site + "/secret", "127.9.9.9 is a loopback address"},
      {"http://localhost:" + site + "/secret", "localhost resolves to a loopback address"},
      {"http://[::1]:" + site + "/secret", "::1 is a loopback address"},
      {"http://2130706433:" + chat + "/secret", "is a loopback address"},
      {"http://0x7f.1:" + chat + "/secret", "is a loopback address"},
      {"http://127.1:" + chat + "/secret", "is a loopback address"},
      {"http://0177.0.0.1:" + chat + "/secret", "is a loopback address"},
      {"http://[::ffff:127.0.0.1]:" + site + "/secret", "is a loopback address"},
      {"http://[::ffff:7f00:1]:" + chat + "/secret", "is a loopback address"},
      {"http://[::127.0.0.1]:" + site + "/secret", "is a loopback address"},
      {"http://0.0.0.0:" + site + "/secret", "0.0.0.0 is an unspecified address"},
      {"http://0:" + site + "/secret", "is an unspecified address"},
      {"http://[::]:" + site + "/secret", ":: is an unspecified address"},
      {"http://10.1.2.3/", "10.1.2.3 is a private address"},
      {"http://172.16.0.1/", "172.16.0.1 is a private address"},
      {"http://172.31.255.254/", "172.31.255.254 is a private address"},
      {"http://192.168.1.1/reset", "192.168.1.1 is a private address"},
      {"http://100.64.0.1/", "100.64.0.1 is a shared (carrier-grade NAT) address"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 is a link-local address"},
      {"http://[fe80::1]/", "fe80::1 is a link-local address"},
      {"http://[fd12:3456::1]/", "fd12:3456::1 is a unique-local address"},
      {"http://[::ffff:192.168.0.1]/", "is a private address"},
      {"http://[64:ff9b::a00:1]/", "64:ff9b::a00:1 is a private address"},
      {"http://224.0.0.251/", "224.0.0.251 is a multicast address"},
      {"http://[ff02::1]/", "ff02::1 is a multicast address"},
      {"http://255.255.255.255/", "255.255.255.255 is a broadcast address"},
  };
  for (const auto& c : direct) {
    const SkillResult r = call("web_search", args({{"action", "fetch"}, {"url", c.url}, {"task", "t"}}));
    EXPECT_FALSE(r.success) << c.url;
    const std::string e = error_of(r);
    EXPECT_TRUE(e.starts_with("Refused to fetch " + c.url + ": ")) << e;
    EXPECT_NE(e.find(c.error), std::string::npos) << c.url << " -> " << e;
    EXPECT_TRUE(e.ends_with(refused)) << e;
  }
  const std::vector<Case> redirected = {
      {"/to-loopback", "Redirect refused: http://127.0.0.1:" + chat + "/secret: 127.0.0.1 is a loopback address"},
      {"/to-v6", "Redirect refused: http://[::1]:" + site + "/secret: ::1 is a loopback address"},
      {"/to-localhost", "Redirect refused: http://localhost:" + site + "/secret: localhost resolves to a loopback address"},
      {"/to-metadata",
       "Redirect refused: http://169.254.169.254/latest/meta-data/: 169.254.169.254 is a link-local address"},
      {"/hop", "Redirect refused: http://127.0.0.1:" + chat + "/secret: 127.0.0.1 is a loopback address"},
  };
  for (const auto& c : redirected) {
    const SkillResult r = call("web_search", args({{"url", site_.url(c.url)}, {"task", "t"}}));
    EXPECT_FALSE(r.success) << c.url;
    const std::string e = error_of(r);
    EXPECT_TRUE(e.starts_with(c.error) && e.ends_with(refused)) << c.url << " -> " << e;
  }
  EXPECT_EQ(site_.hits("/to-loopback"), 2u);  // once itself, once after /hop; a refusal is not retried
  EXPECT_EQ(site_.hits("/secret"), 0u);
  EXPECT_TRUE(chat_.requests().empty());  // neither a page nor a model call reached the loopback service
}

// The results page's host is the build's own choice; the fetch still needs the exemption.
TEST_F(WebVisionServer, TheSearchHostIsExemptOnlyForTheSearch) {
  site_.route("/html/", {FakeWebSite::page(results_page(3))});
  site_.route("/page", {FakeWebSite::page("<p>text</p>")});
  start_server("web-test-key", /*site_allowed=*/false);
  const SkillResult found = call("web_search", args({{"query", "q"}}));
  ASSERT_TRUE(found.success) << error_of(found);
  EXPECT_EQ(found.metadata["count"], 3);
  const SkillResult page = call("web_search", args({{"url", site_.url("/page")}, {"task", "t"}}));
  EXPECT_EQ(error_of(page), "Refused to fetch " + site_.url("/page") +
                                ": 127.0.0.1 is a loopback address; only public addresses can be reached");
  EXPECT_EQ(site_.hits("/page"), 0u);
}

// The key reaches the tool server through a pipe, never its environment: the commands it runs
// read neither it nor the descriptor's number, while the tools that call models still have it.
// (Tests run as root, for whom the server's being closed to inspection changes nothing; what
// they show is that the key is in no file of /proc that a command could read.)
TEST_F(WebVisionServer, TheKeyReachesTheModelsButNoCommand) {
  const std::string key = "sk-handed-over-7f3a";
  site_.route("/page", {FakeWebSite::page("<p>text</p>")});
  chat_.enqueue_message(FakeChatService::assistant("read"));
  chat_.enqueue_message(FakeChatService::assistant("a picture"));
  start_server(key);
  for (const std::string command :
       {"tr '\\0' '\\n' < /proc/$PPID/environ", "tr '\\0' ' ' < /proc/$PPID/cmdline", "env", "cat /proc/self/environ",
        "tr '\\0' '\\n' < /proc/$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$PPID/status)/environ", "echo \"[${KORVEX_API_KEY_FD-}]\""}) {
    const SkillResult r = call("local_pc", args({{"action", "shell"}, {"command", command}}));
    ASSERT_TRUE(r.success) << command << ": " << r.output;
    EXPECT_EQ(r.output.find(key), std::string::npos) << command;
    EXPECT_EQ(r.output.find("API_KEY="), std::string::npos) << command << ": " << r.output;
    if (command.starts_with("echo")) EXPECT_EQ(r.output, "[]\n");
  }
  const SkillResult fetched = call("web_search", args({{"url", site_.url("/page")}, {"task", "t"}}));
  ASSERT_TRUE(fetched.success) << error_of(fetched);
  const SkillResult seen = call("vision", args({{"action", "analyze_image"}, {"path", file("a.png", "png")}, {"prompt", "?"}}));
  ASSERT_TRUE(seen.success) << error_of(seen);
  ASSERT_EQ(chat_.requests().size(), 2u);
  for (const auto& request : chat_.requests()) EXPECT_EQ(request.header("authorization"), "Bearer " + key);
}

// Someone who runs the tool server by hand gives it API_KEY; it works, and its commands do not
// inherit the variable.
TEST_F(WebVisionServer, AKeyInTheEnvironmentStillWorksWhenRunByHand) {
  write_config(true);
  chat_.enqueue_message(FakeChatService::assistant("a picture"));
  std::map<std::string, std::string> env;
  const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
  for (const QString& name : system.keys()) env[name.toStdString()] = system.value(name).toStdString();
  env["API_KEY"] = "sk-by-hand";
  auto client = std::make_shared<MCPClient>("local");
  std::vector<std::string> server_args = {"--mcp-server"};
  test::run(client->connect_stdio(std::string(KORVEX_AGENT_BIN), std::move(server_args), std::move(env)));
  registry_ = std::make_unique<MCPRegistry>();
  registry_->add_client(client);
  const SkillResult seen = call("vision", args({{"action", "analyze_image"}, {"path", file("a.png", "png")}, {"prompt", "?"}}));
  ASSERT_TRUE(seen.success) << error_of(seen);
  ASSERT_EQ(chat_.requests().size(), 1u);
  EXPECT_EQ(chat_.requests()[0].header("authorization"), "Bearer sk-by-hand");
  const SkillResult shell = call("local_pc", args({{"action", "shell"}, {"command", "echo \"[${API_KEY-unset}]\""}}));
  EXPECT_EQ(shell.output, "[unset]\n");
}

TEST_F(WebVisionServer, WithoutAnApiKeyFetchCachesThenFailsAndVisionIsNotConfigured) {
  site_.route("/page", {FakeWebSite::page("<p>text</p>")});
  start_server("");
  ASSERT_TRUE(registry_->has_tool("web_search"));
  ASSERT_TRUE(registry_->has_tool("vision"));
  for (int i = 0; i < 2; ++i) {
    const SkillResult r = call("web_search", args({{"url", site_.url("/page")}, {"task", "t"}}));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(error_of(r), "LLM client not available");
  }
  EXPECT_EQ(site_.hits("/page"), 1u);  // the second came from the cache
  const std::string image = file("a.png", "png bytes");
  const SkillResult v = call("vision", args({{"action", "analyze_image"}, {"path", image}, {"prompt", "What?"}}));
  EXPECT_EQ(error_of(v), "Vision model not configured. Set VISION_MODEL in settings.");
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(WebVisionServer, VisionChecksItsArgumentsAndFiles) {
  start_server();
  const std::string upper = file("PHOTO.JPG", "jpeg bytes");
  const std::string tif = file("scan.tif", "tiff bytes");
  const std::string plain = file("noext", "bytes");
  const std::string folder = dir_.path().toStdString() + "/folder.png";
  fs::create_directory(folder);
  chat_.enqueue_message(FakeChatService::assistant("A photo"));
  struct Case {
    Json arguments;
    bool success;
    std::string text;
  };
  const std::string missing = dir_.path().toStdString() + "/missing.png";
  const std::vector<Case> cases = {
      {args({{"path", upper}, {"prompt", "p"}}), false, "Unknown action: . Use 'analyze_image'."},
      {args({{"action", "describe"}, {"path", upper}, {"prompt", "p"}}), false,
       "Unknown action: describe. Use 'analyze_image'."},
      {args({{"action", "analyze_image"}, {"prompt", "p"}}), false, "path is required for analyze_image"},
      // The prompt is checked before the file is looked at.
      {args({{"action", "analyze_image"}, {"path", missing}}), false, "prompt is required for analyze_image"},
      {args({{"action", "analyze_image"}, {"path", missing}, {"prompt", "p"}}), false, "Image not found: " + missing},
      {args({{"action", "analyze_image"}, {"path", tif}, {"prompt", "p"}}), false,
       "Unsupported image format: .tif. Supported: .bmp, .gif, .jpeg, .jpg, .png, .svg, .tiff, .webp"},
      {args({{"action", "analyze_image"}, {"path", plain}, {"prompt", "p"}}), false,
       "Unsupported image format: . Supported: .bmp, .gif, .jpeg, .jpg, .png, .svg, .tiff, .webp"},
      {args({{"action", "analyze_image"}, {"path", folder}, {"prompt", "p"}}), false, "Is a directory: " + folder},
      {args({{"action", "analyze_image"}, {"path", upper}, {"prompt", "p"}}), true, "A photo"},
  };
  for (const auto& c : cases) {
    const SkillResult r = call("vision", c.arguments);
    EXPECT_EQ(r.success, c.success) << c.arguments << " -> " << error_of(r);
    EXPECT_EQ(c.success ? r.output : error_of(r), c.text) << c.arguments;
  }
  ASSERT_EQ(chat_.requests().size(), 1u);
  const std::string url = chat_.requests()[0].json()["messages"][0]["content"][1]["image_url"]["url"];
  EXPECT_EQ(url, "data:image/jpeg;base64," + QByteArray("jpeg bytes").toBase64().toStdString());
}

TEST_F(WebVisionServer, VisionSendsTheExactWireFormAndTakesAnEmptyAnswer) {
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><circle r='4'/></svg>\n";
  const std::string path = file("ring.svg", svg);
  chat_.enqueue_message(FakeChatService::assistant(std::nullopt));
  start_server();
  const SkillResult r = call("vision", args({{"action", "analyze_image"}, {"path", path}, {"prompt", "Что это?"}}));
  ASSERT_TRUE(r.success) << error_of(r);
  EXPECT_EQ(r.output, "(no analysis returned)");
  EXPECT_EQ(r.metadata["file_path"], path);
  EXPECT_EQ(r.metadata["file_name"], "ring.svg");

  ASSERT_EQ(chat_.requests().size(), 1u);
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = "Что это?";
  Json image_url = Json::object();
  image_url["url"] = "data:image/svg+xml;base64," + QByteArray::fromStdString(svg).toBase64().toStdString();
  Json image = Json::object();
  image["type"] = "image_url";
  image["image_url"] = image_url;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = Json::array({text, image});
  Json body = Json::object();
  body["model"] = settings::VISION_MODEL;
  body["messages"] = Json::array({message});
  body["stream"] = false;
  EXPECT_EQ(chat_.requests()[0].body, to_json_line(body));
  EXPECT_EQ(chat_.requests()[0].path, "/api/v1/chat/completions");
}

}  // namespace
