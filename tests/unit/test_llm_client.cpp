// The chat-completions client against a real HTTP service on loopback.
#include <chrono>
#include <regex>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "common/text.h"
#include "llm/llm_client.h"
#include "llm/reply_stream.h"
#include "support/fake_chat_service.h"
#include "support/test_util.h"

using namespace korvex;
using korvex::test::FakeChatService;
using korvex::test::FakeReply;
using korvex::test::RecordedRequest;

namespace {

// The default body carries error.message, so a case that checks only the status still gets a
// well-formed error reply. Cases about the shown text pass their own body.
FakeReply status_reply(int status, std::string body = R"({"error": {"message": "boom"}})") {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Closes the connection with no status line at all. The client can then report no HTTP status,
// which is why errors from this path carry status 0.
FakeReply dropped() {
  FakeReply r;
  r.close_without_reply = true;
  return r;
}

Json ok_body(const std::string& text = "done") { return FakeChatService::completion_body(FakeChatService::assistant(text)); }

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// pass from one test to the next. Inside a table loop they do pass from case to case, which is why
// the loops clear them by hand.
class LLMClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no client is pointed at a service
  // that did not start.
  void SetUp() override { ASSERT_TRUE(service.start()); }
  // As a fixture member it outlives the clients, which are locals of the test bodies, so a client
  // is destroyed while its service still exists.
  FakeChatService service;
};

}  // namespace

TEST(LLMClientConstruction, KeyAndAddressAreNormalised) {
  // Blank means empty after trimming, so blanks, tabs and newlines alone are refused just like an
  // empty key. The exact text of the exception is part of the check.
  for (const char* blank : {"", "   ", " \t\n"}) {
    try {
      LLMClient c(blank, "http://x/api/v1");
      FAIL() << "a blank key was accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "API key is required");
    }
  }
  LLMClient c("  sk-1 \n", "http://x/api/v1///");
  EXPECT_EQ(c.api_key(), "sk-1");
  EXPECT_EQ(c.base_url(), "http://x/api/v1");
  EXPECT_EQ(c.model(), "glm-5");
  EXPECT_FALSE(c.debug_llm_calls());
  EXPECT_EQ(c.timeout(), 60.0);
  EXPECT_EQ(c.retries(), 0);
}

TEST_F(LLMClientTest, RequestBodyAndHeadersAreExactlyAsDocumented) {
  // The newline after the key and the extra slash are deliberate. A newline kept would end up
  // inside the Authorization header, and a slash kept would give a double slash in the path
  // checked below.
  LLMClient client("  key-123\n", service.base_url() + "/", "model-a");
  ToolCall call{"call_1", "write_file", Json::parse(R"({"path": "/tmp/привет.txt", "text": "Здравствуй, мир", "n": 1.5})")};
  // Each message covers one rule of the wire form. The user message sends its plain text "hi" and
  // leaves out the part given beside it. An assistant message with no content has no "content"
  // member, while one with empty content keeps it as "". The reasoning follows the tool calls, and
  // the tool result carries both the call id and the name.
  std::vector<Message> messages = {
      Message::system("You are helpful."),
      Message::user("hi", {ContentPart::from_text("ignored")}),
      Message::assistant(std::nullopt, {call}, "thinking..."),
      Message::tool_result("call_1", "write_file", "{\"success\": true}"),
      Message::assistant(""),
  };
  const Json tools = Json::parse(
      R"([{"type": "function", "function": {"name": "finish", "description": "End.", "parameters": {"type": "object", "properties": {}}}}])");
  // Extra members are laid over the finished body. "model" already exists, so model-b takes the
  // value's place at the front, while "max_tokens" is new and lands at the very end, behind
  // "tools".
  const Json extra = Json::parse(R"({"max_tokens": 5, "model": "model-b"})");
  service.enqueue_message(FakeChatService::assistant("ok"));
  test::run(client.complete(messages, tools, extra));

  ASSERT_EQ(service.requests().size(), 1u);
  const RecordedRequest& req = service.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer key-123");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // Member order, the raw Cyrillic inside the arguments text, "model" replaced in place and
  // "max_tokens" after "stream".
  const std::string expected =
      R"({"model": "model-b", "messages": [)"
      R"({"role": "system", "content": "You are helpful."}, )"
      R"({"role": "user", "content": "hi"}, )"
      R"({"role": "assistant", "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "write_file", "arguments": "{\"path\": \"/tmp/привет.txt\", \"text\": \"Здравствуй, мир\", \"n\": 1.5}"}}], "reasoning_content": "thinking..."}, )"
      R"({"role": "tool", "content": "{\"success\": true}", "tool_call_id": "call_1", "name": "write_file"}, )"
      R"({"role": "assistant", "content": ""}], )"
      R"("stream": false, "tools": [{"type": "function", "function": {"name": "finish", "description": "End.", "parameters": {"type": "object", "properties": {}}}}], "max_tokens": 5})";
  // The body is compared as text and not as parsed JSON, because parsing would hide a change in
  // member order, spacing or escaping.
  EXPECT_EQ(req.body, expected);

  // Without tools (absent or empty) there is no "tools" member at all.
  service.enqueue_message(FakeChatService::assistant("ok"));
  // An empty tool array is handled like an absent one. The body is compared whole, so a stray
  // "tools": [] would show up here.
  test::run(client.complete({Message::user("x")}, Json::array()));
  EXPECT_EQ(service.requests()[1].body, R"({"model": "model-a", "messages": [{"role": "user", "content": "x"}], "stream": false})");
}

TEST_F(LLMClientTest, ImagesAreReadWhenSentAndAVanishedOneStillSends) {
  QTemporaryDir dir;
  const std::string kept = dir.filePath("kept.jpg").toStdString();
  const std::string gone = dir.filePath("gone.png").toStdString();
  test::write_file(kept, "old");
  test::write_file(gone, "bytes");
  // Both files exist when the message is built, so building it succeeds in either case. What
  // happens to the files afterwards decides what is sent, since the client reads them when it
  // makes the request.
  Message m = Message::user_rich({ContentPart::from_text("look"), ContentPart::from_image_path(kept, "image/jpeg"),
                                  ContentPart::from_image_path(gone)});
  test::write_file(kept, "new bytes");  // changed after attaching: the send-time bytes go out
  // The removal is asserted because the case proves nothing if the file is still there.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(gone)));

  LLMClient client("k", service.base_url());
  service.enqueue_message(FakeChatService::assistant("ok"));
  test::run(client.complete({m}));
  ASSERT_EQ(service.requests().size(), 1u);
  const Json content = service.requests()[0].json()["messages"][0]["content"];
  // The vanished image turns into a text part with its path, in the position the image had. The
  // number and order of the parts stay the same, and the request is sent instead of failing.
  const Json expected = Json::array({
      Json{{"type", "text"}, {"text", "look"}},
      Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,bmV3IGJ5dGVz"}}}},
      Json{{"type", "text"}, {"text", "[Image not found: " + gone + "]"}},
  });
  EXPECT_EQ(content, expected);
}

// 503 three times with two retries: waits of 1 s and 2 s, then the third error is raised.
TEST_F(LLMClientTest, ServerErrorsAreRetriedWithGrowingWaitsThenRaised) {
  // Two retries mean three attempts in all, so three replies are queued. The last 503 is the one
  // raised to the caller.
  for (int i = 0; i < 3; ++i) service.enqueue(status_reply(503, "overloaded"));
  // Unsets the variable for this test alone. If the developer's shell had it set to 1, request
  // bodies would be printed and the exact comparison of the output would fail.
  const test::ScopedEnv no_bodies(LLMClient::LLM_BODIES_VARIABLE, std::nullopt);
  LLMClient client("k", service.base_url(), "m", /*debug_llm_calls=*/true, 60.0, /*retries=*/2);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Arrival times are taken at the service, so the gaps between them include the client's real
  // waits. This test keeps the default retry unit and therefore takes about three seconds.
  QObject::connect(&service, &FakeChatService::request_received, [&] { arrivals.push_back(std::chrono::steady_clock::now()); });

  testing::internal::CaptureStdout();
  try {
    test::run(client.complete({Message::user("x")}));
    FAIL() << "no error raised";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_STREQ(e.what(), "HTTP 503: overloaded");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(arrivals.size(), 3u);
  using std::chrono::milliseconds;
  // The bounds are 10 ms under the nominal 1 s and 2 s, to allow for timer rounding. There is no
  // upper bound, because a busy machine can stretch a wait without the client being wrong.
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(arrivals[1] - arrivals[0]).count(), 990);
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(arrivals[2] - arrivals[1]).count(), 1990);
  // The retry lines stay; the request body is not printed unless asked for.
  EXPECT_EQ(out, "[LLM RETRY] Attempt 2/3 after 1s delay\n[LLM RETRY] Attempt 3/3 after 2s delay\n");
}

TEST_F(LLMClientTest, RetryOnlyWhatAnotherAttemptMayCure) {
  // Each case queues the replies in the order the service hands them out, then states how many
  // requests must arrive. With two retries, a count of 1 shows that the client gave up at once,
  // and a count of 3 with an error shows that it used up its attempts.
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::size_t requests;  // how many reached the service
    bool succeeds;
    int status;  // of the raised error
  };
  // The redirect points at the real endpoint, so a client that followed it would send a second
  // request and break the expected count of 1. The 302 itself must come out as the error's status.
  FakeReply redirect = status_reply(302, "");
  redirect.headers["Location"] = "/api/v1/chat/completions";
  // (Qt itself repeats a request once when a connection drops unanswered.)
  const std::vector<Case> cases = {
      {"400 raises at once", {status_reply(400)}, 1, false, 400},
      {"401 raises at once", {status_reply(401)}, 1, false, 401},
      {"404 raises at once", {status_reply(404)}, 1, false, 404},
      {"429 raises at once", {status_reply(429)}, 1, false, 429},
      {"redirect is not followed", {redirect}, 1, false, 302},
      {"reply that is not JSON", {status_reply(200, "<html>hi</html>")}, 1, false, 200},
      {"reply without choices", {FakeReply::json(Json{{"id", "x"}})}, 1, false, 0},
      {"reply with empty choices", {FakeReply::json(Json{{"choices", Json::array()}})}, 1, false, 0},
      {"choice without message", {FakeReply::json(Json{{"choices", Json::array({Json{{"index", 0}}})}})}, 1, false, 0},
      {"500 then success", {status_reply(500), FakeReply::json(ok_body())}, 2, true, 0},
      {"502, 504 then success", {status_reply(502), status_reply(504), FakeReply::json(ok_body())}, 3, true, 0},
      {"dropped connection then success", {dropped(), dropped(), FakeReply::json(ok_body())}, 3, true, 0},
      {"500 on every attempt", {status_reply(500), status_reply(500), status_reply(500)}, 3, false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    for (const auto& r : c.replies) service.enqueue(r);
    LLMClient client("k", service.base_url(), "m", false, 60.0, /*retries=*/2);
    // Waits are multiples of this unit: one unit before the second attempt, two before the third.
    // With 5 ms the waits are 5 ms and 10 ms instead of 1 s and 2 s.
    client._set_retry_unit(std::chrono::milliseconds(5));
    // The flag is compared after the try block. Without it, a case that should fail but succeeds
    // would pass unnoticed, since the status is checked only in the catch branch.
    bool succeeded = false;
    try {
      const Completion done = test::run(client.complete({Message::user("x")}));
      succeeded = true;
      EXPECT_EQ(done.message.content, "done");
    } catch (const LLMError& e) {
      // The status tells how far the reply got. A 200 whose body is not JSON keeps 200, while
      // valid JSON without a usable choice gives 0.
      EXPECT_EQ(e.status(), c.status) << e.what();
    }
    EXPECT_EQ(succeeded, c.succeeds);
    EXPECT_EQ(service.requests().size(), c.requests);
    // An empty queue shows that the client fetched all the replies meant for this case. The
    // clearing afterwards keeps a failed case from handing its leftovers to the next one.
    EXPECT_EQ(service.pending_replies(), 0u);
    service.clear_replies();
  }
}

// A failed status shows the service's own words after it; the body itself only when it names
// none, on one line and cut to a readable length.
TEST_F(LLMClientTest, FailedStatusShowsTheServicesOwnMessage) {
  // Anything shown after the status is cut to 300 characters, with one ellipsis character added. A
  // message of 1000 letters therefore shows 300 of them and then the ellipsis.
  const std::string long_message(1000, 'm');
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string shown;
  };
  // The client looks at error.message, then at error as text, then at message, then at detail, and
  // passes over values that are blank or not strings. If none is left it shows the raw body. Runs
  // of white space and control characters become one blank, and each invalid byte becomes U+FFFD.
  // In the last case 150 letters, one blank made from 20, and 149 two-byte letters make 300
  // characters, although they take 449 bytes.
  const std::vector<Case> cases = {
      {"error.message", 500, R"({"error": {"message": "The server had an error", "type": "server_error", "code": null}})",
       "HTTP 500: The server had an error"},
      {"error as text", 400, R"({"error": "model 'x' not found"})", "HTTP 400: model 'x' not found"},
      {"top-level message", 404, R"({"message": "No route for POST /chat", "code": 404})", "HTTP 404: No route for POST /chat"},
      {"detail", 422, R"({"detail": "Field required: messages"})", "HTTP 422: Field required: messages"},
      {"error first, then message", 429, R"({"message": "second", "error": {"message": "first"}, "detail": "third"})",
       "HTTP 429: first"},
      {"a number is no message", 400, R"({"error": {"message": 42}, "message": "fallback"})", "HTTP 400: fallback"},
      {"error without a message", 401, R"({"error": {"code": "invalid_api_key"}, "detail": "Bad key"})", "HTTP 401: Bad key"},
      {"a blank message is none", 400, R"({"error": {"message": "  "}, "detail": "used instead"})", "HTTP 400: used instead"},
      {"message on several lines", 400, "{\"error\": {\"message\": \"line one\\n\\tline two \"}}", "HTTP 400: line one line two"},
      {"long message", 400, R"({"error": {"message": ")" + long_message + R"("}})",
       "HTTP 400: " + std::string(300, 'm') + ellipsis},
      {"no string member: the body", 422, R"({"detail": [{"loc": ["body", "model"], "msg": "field required"}]})",
       R"(HTTP 422: {"detail": [{"loc": ["body", "model"], "msg": "field required"}]})"},
      {"a page: the body on one line", 502, "<html>\n  <body>Bad gateway</body>\r\n</html>\n",
       "HTTP 502: <html> <body>Bad gateway</body> </html>"},
      {"JSON text that is no object", 503, R"("overloaded")", R"(HTTP 503: "overloaded")"},
      {"empty body", 503, "", "HTTP 503"},
      {"long body", 500, std::string(5000, 'x'), "HTTP 500: " + std::string(300, 'x') + ellipsis},
      {"nesting past the bound is not parsed", 400, std::string(600, '[') + std::string(600, ']'),
       "HTTP 400: " + std::string(300, '[') + ellipsis},
      {"bad bytes and control characters", 500, "bad \xff\xfe bytes\x1b[0m\x01here", "HTTP 500: bad \uFFFD\uFFFD bytes [0m here"},
      {"characters, not bytes", 500, R"({"error": {"message": ")" + std::string(150, 'a') + std::string(20, ' ') +
       [] { std::string r; for (int i = 0; i < 200; ++i) r += "я"; return r; }() + R"("}})",
       "HTTP 500: " + std::string(150, 'a') + " " + [] { std::string r; for (int i = 0; i < 149; ++i) r += "я"; return r; }() + ellipsis},
  };
  // No retries: a 5xx is raised on its first answer.
  LLMClient client("k", service.base_url(), "m", false, 60.0, /*retries=*/0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is queued per case and one client serves all of them, so the cases also show that
    // a failed call leaves the client usable for the next.
    service.enqueue(status_reply(c.status, c.body));
    try {
      test::run(client.complete({Message::user("x")}));
      ADD_FAILURE() << "no error raised";
    } catch (const LLMError& e) {
      EXPECT_EQ(e.status(), c.status);
      // Since c.shown is a std::string, this compares the characters. Two plain char pointers in
      // EXPECT_EQ would be compared by address.
      EXPECT_EQ(e.what(), c.shown);
    }
  }
  EXPECT_EQ(service.pending_replies(), 0u);
}

TEST_F(LLMClientTest, ConnectionDroppedOnEveryAttemptIsANetworkError) {
  // A handler answers every request the same way, however many come. A fixed queue would not do,
  // because Qt's own repeats make the number of requests uncertain.
  service.set_handler([](const RecordedRequest&) { return dropped(); });
  LLMClient client("k", service.base_url(), "m", false, 60.0, /*retries=*/2);
  client._set_retry_unit(std::chrono::milliseconds(5));
  try {
    test::run(client.complete({Message::user("x")}));
    FAIL() << "no error raised";
  } catch (const LLMError& e) {
    // Status 0 means that no HTTP answer arrived. The error still reports itself as retryable
    // after the last attempt: the flag describes the kind of failure, not whether attempts are
    // left.
    EXPECT_EQ(e.status(), 0);
    EXPECT_TRUE(e.retryable());
    // rfind with position 0 asks whether the text starts with the given prefix. Only the prefix is
    // fixed, because the words after it can differ between systems.
    EXPECT_EQ(std::string(e.what()).rfind("Network error: ", 0), 0u) << e.what();
  }
  // Every attempt reached the service (Qt may add a quiet repeat of its own to some).
  EXPECT_GE(service.requests().size(), 3u);
}

TEST_F(LLMClientTest, SilentServiceTimesOutAndIsRetried) {
  FakeReply slow = FakeReply::json(ok_body());
  // The delay of 5 s is far beyond the limit of 0.2 s, so the first attempt must end by the
  // client's own clock. The second reply comes at once, and its text "second" proves which attempt
  // supplied the answer.
  slow.delay_ms = 5000;
  service.enqueue(slow);
  service.enqueue(FakeReply::json(ok_body("second")));
  LLMClient client("k", service.base_url(), "m", false, /*timeout=*/0.2, /*retries=*/1);
  client._set_retry_unit(std::chrono::milliseconds(5));
  const Completion done = test::run(client.complete({Message::user("x")}));
  EXPECT_EQ(done.message.content, "second");
  EXPECT_EQ(service.requests().size(), 2u);
}

// parse_reply is static and needs neither a client nor a service, so these cases feed it reply
// bodies directly.
TEST(LLMClientReply, ParsingCases) {
  struct Case {
    const char* name;
    const char* message;  // choices[0].message
    std::optional<std::string> content;
    std::optional<std::string> reasoning;
    std::vector<std::pair<std::string, Json>> calls;
    const char* warning;  // start of the one warning line expected, or nullptr
  };
  // Absent content and empty content stay apart: null gives no value, "" gives an empty string.
  // Arguments always come out as an object. Empty, missing, unreadable or non-object arguments
  // give {}, and text that is nearly JSON is mended, so a call is kept even when its arguments are
  // lost. Reasoning comes from the first non-empty one of reasoning_content, reasoning and
  // thinking.
  const std::vector<Case> cases = {
      {"null tool_calls", R"({"content": "hi", "tool_calls": null})", "hi", std::nullopt, {}, nullptr},
      {"no tool_calls", R"({"content": "hi"})", "hi", std::nullopt, {}, nullptr},
      {"null content", R"({"content": null})", std::nullopt, std::nullopt, {}, nullptr},
      {"empty content kept", R"({"content": ""})", "", std::nullopt, {}, nullptr},
      {"name trimmed, order kept",
       R"({"content": null, "tool_calls": [{"id": "a", "type": "function", "function": {"name": "  read_file\n", "arguments": "{\"path\": \"x\"}"}},
                                           {"id": "b", "type": "function", "function": {"name": "finish", "arguments": "{}"}}]})",
       std::nullopt, std::nullopt, {{"read_file", Json{{"path", "x"}}}, {"finish", Json::object()}}, nullptr},
      {"empty arguments", R"({"tool_calls": [{"id": "a", "function": {"name": "f", "arguments": ""}}]})", std::nullopt,
       std::nullopt, {{"f", Json::object()}}, nullptr},
      {"missing arguments", R"({"tool_calls": [{"id": "a", "function": {"name": "f"}}]})", std::nullopt, std::nullopt,
       {{"f", Json::object()}}, nullptr},
      {"mended arguments", R"({"tool_calls": [{"id": "a", "function": {"name": "f", "arguments": "{'path': 'a.txt', 'all': True,}"}}]})",
       std::nullopt, std::nullopt, {{"f", Json{{"path", "a.txt"}, {"all", true}}}},
       "[LLM WARNING] JSON repaired: {'path': 'a.txt', 'all': True,}..."},
      {"hopeless arguments", R"({"tool_calls": [{"id": "a", "function": {"name": "f", "arguments": "I cannot do that"}}]})",
       std::nullopt, std::nullopt, {{"f", Json::object()}}, "[LLM WARNING] JSON parse failed: "},
      {"arguments that are not an object", R"({"tool_calls": [{"id": "a", "function": {"name": "f", "arguments": "[1, 2]"}}]})",
       std::nullopt, std::nullopt, {{"f", Json::object()}}, nullptr},
      {"reasoning fallback", R"({"content": "x", "reasoning": "because"})", "x", "because", {}, nullptr},
      {"empty reasoning_content does not hide reasoning", R"({"content": "x", "reasoning_content": "", "reasoning": "r2"})",
       "x", "r2", {}, nullptr},
      {"reasoning_content first", R"({"reasoning_content": "r1", "reasoning": "r2", "thinking": "r3"})", std::nullopt, "r1",
       {}, nullptr},
      {"thinking last", R"({"reasoning": "", "thinking": "r3"})", std::nullopt, "r3", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the message in the smallest reply that parses: one choice holding one message. The
    // body has no usage member, which is why usage must be absent at the end of each case.
    Json body = {{"choices", Json::array({Json{{"index", 0}, {"message", Json::parse(c.message)}}})}};
    testing::internal::CaptureStdout();
    const Completion done = LLMClient::parse_reply(body);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(done.message.role, "assistant");
    EXPECT_EQ(done.message.content, c.content);
    EXPECT_EQ(done.message.reasoning_content, c.reasoning);
    // This must be a fatal check, since the loop below indexes both lists by the expected size.
    ASSERT_EQ(done.message.tool_calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(done.message.tool_calls[i].name, c.calls[i].first);
      EXPECT_EQ(done.message.tool_calls[i].arguments, c.calls[i].second);
    }
    if (c.warning) {
      EXPECT_EQ(out.rfind(c.warning, 0), 0u) << out;
      // Counting newlines proves that exactly one warning was printed. The prefix check alone
      // would miss a second line, for example both a "repaired" and a "parse failed" warning for
      // the same arguments.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(done.usage.has_value());
  }
}

TEST(LLMClientReply, Usage) {
  const Json msg = {{"content", "x"}};
  // Builds a reply with the given usage member. A discarded value stands for "leave the member
  // out", because null cannot: a usage of null is a case of its own.
  auto usage_of = [&](const Json& usage) {
    Json body = {{"choices", Json::array({Json{{"message", msg}}})}};
    if (!usage.is_discarded()) body["usage"] = usage;
    return LLMClient::parse_reply(body).usage;
  };
  // A missing, an empty and a null usage all mean that nothing was reported. This differs from a
  // report with zeros, so callers must test the optional before reading counts.
  EXPECT_FALSE(usage_of(Json(Json::value_t::discarded)).has_value());
  EXPECT_FALSE(usage_of(Json::object()).has_value());
  EXPECT_FALSE(usage_of(Json()).has_value());
  auto u = usage_of(Json{{"prompt_tokens", 7}});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->prompt_tokens, 7);
  EXPECT_EQ(u->completion_tokens, 0);
  u = usage_of(Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 99}});
  // The total is the sum 10 + 5 = 15. The service's own total_tokens of 99 is ignored, so the
  // total cannot disagree with its two parts.
  EXPECT_EQ(u->total(), 15);
  // A null count is read as 0 and does not make the whole report invalid, so the 3 completion
  // tokens are kept.
  u = usage_of(Json{{"prompt_tokens", nullptr}, {"completion_tokens", 3}});
  EXPECT_EQ(u->prompt_tokens, 0);
  EXPECT_EQ(u->completion_tokens, 3);
}

// The timing line always; whole bodies only when the user sets the variable to 1 (they carry
// files and command output, and a desktop session's standard output ends in the journal).
TEST_F(LLMClientTest, DebugOutputOfASuccessfulCall) {
  struct Case {
    std::optional<std::string> variable;
    bool bodies;
  };
  // Only the exact text "1" turns bodies on. "yes", "0" and an empty value count as off, just like
  // an unset variable.
  const std::vector<Case> cases = {{std::nullopt, false}, {"0", false}, {"", false}, {"yes", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    // Set before the client is built and restored at the end of each pass, so the value holds for
    // the whole life of the client under test.
    const test::ScopedEnv env(LLMClient::LLM_BODIES_VARIABLE, c.variable);
    // The Russian words serve as markers. They occur in the prompt, the reasoning and the call's
    // result, so finding one in the output shows that a body was printed.
    Json msg = FakeChatService::assistant(std::nullopt, Json::array({FakeChatService::tool_call("c1", "finish", Json{{"result", "Готово"}})}));
    msg["reasoning_content"] = "мысль";
    service.enqueue_message(msg, Json{{"prompt_tokens", 1200}, {"completion_tokens", 80}});
    LLMClient client("k", service.base_url(), "m", /*debug_llm_calls=*/true);
    EXPECT_EQ(client.prints_bodies(), c.bodies);
    testing::internal::CaptureStdout();
    const Completion done = test::run(client.complete({Message::user("Привет")}));
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(done.message.tool_calls.size(), 1u);
    EXPECT_EQ(done.message.tool_calls[0].id, "c1");
    EXPECT_EQ(done.message.tool_calls[0].arguments, (Json{{"result", "Готово"}}));
    EXPECT_EQ(done.message.reasoning_content, "мысль");
    ASSERT_TRUE(done.usage.has_value());
    EXPECT_EQ(done.usage->total(), 1280);

    const std::regex metrics(R"(\[LLM METRICS\] elapsed=\d+\.\d\ds \| prompt=1200 \| generated=80 \| tps=\d+\.\d\n\n$)");
    if (!c.bodies) {
      // regex_match must cover the whole output, so anything printed besides the timing line makes
      // it fail. The two searches below then name the text that leaked.
      EXPECT_TRUE(std::regex_match(out, metrics)) << out;
      EXPECT_EQ(out.find("Привет"), std::string::npos);
      EXPECT_EQ(out.find("мысль"), std::string::npos);
      continue;
    }
    // The printed request must equal the bytes the service received. back() is used because the
    // request list grows with every case of the loop.
    const std::string head = "\n[LLM REQUEST]\n" + service.requests().back().body + "\n\n\n[LLM RESPONSE]\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    EXPECT_NE(service.requests().back().body.find("Привет"), std::string::npos);  // raw, not escaped
    const std::string rest = out.substr(head.size());
    // The reply indented by two blanks, non-ASCII as itself, then the timing line.
    EXPECT_NE(rest.find("{\n  \"id\": \"chatcmpl-fake\",\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("\"reasoning_content\": \"мысль\""), std::string::npos) << rest;
    // Here regex_search is used, since the reply text comes first. The pattern starts at the
    // closing brace of the indented reply and ends at the end of the output, so the timing line
    // must come last.
    const std::regex tail(R"(\n\}\n\n\[LLM METRICS\] elapsed=\d+\.\d\ds \| prompt=1200 \| generated=80 \| tps=\d+\.\d\n\n$)");
    EXPECT_TRUE(std::regex_search(rest, tail)) << rest;
  }
  // Without the debug switch nothing is printed, whatever the variable says.
  const test::ScopedEnv env(LLMClient::LLM_BODIES_VARIABLE, "1");
  service.enqueue_message(FakeChatService::assistant("quiet"));
  LLMClient quiet("k", service.base_url(), "m", /*debug_llm_calls=*/false);
  EXPECT_FALSE(quiet.prints_bodies());
  testing::internal::CaptureStdout();
  test::run(quiet.complete({Message::user("x")}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LLMClientTest, CancellingAbortsTheReplyInFlightAndWakesARetryWait) {
  // A reply that would come only after a minute: cancelling must not wait for it.
  FakeReply slow = FakeReply::json(ok_body());
  slow.delay_ms = 60000;
  service.enqueue(slow);
  LLMClient client("k", service.base_url(), "m", false, 120.0, 0);
  auto token = make_cancel_token();
  // The token is cancelled 50 ms after the request arrives, when the client is already waiting for
  // the reply. The token is also the connection's context object, so Qt removes the connection
  // when the token is destroyed.
  QObject::connect(&service, &FakeChatService::request_received, token.get(), [&] { QTimer::singleShot(50, [&] { token->cancel(); }); });
  EXPECT_THROW(test::run(client.complete({Message::user("x")}, std::nullopt, std::nullopt, token)), Cancelled);

  // A retry wait of a minute, cut short the same way; no second attempt is made.
  QObject::disconnect(&service, nullptr, nullptr, nullptr);
  service.clear_requests();
  service.enqueue(status_reply(503));
  LLMClient retrying("k", service.base_url(), "m", false, 120.0, 1);
  // The first wait is one unit, so the client would now sleep for a full minute. The test can end
  // quickly only if cancelling wakes that sleep.
  retrying._set_retry_unit(std::chrono::milliseconds(60000));
  auto token2 = make_cancel_token();
  // 200 ms gives the 503 time to reach the client, so the cancel falls into the retry wait and not
  // into the request itself.
  QObject::connect(&service, &FakeChatService::request_received, token2.get(), [&] { QTimer::singleShot(200, [&] { token2->cancel(); }); });
  EXPECT_THROW(test::run(retrying.complete({Message::user("x")}, std::nullopt, std::nullopt, token2)), Cancelled);
  EXPECT_EQ(service.requests().size(), 1u);

  // A token already fired sends nothing.
  EXPECT_THROW(test::run(retrying.complete({Message::user("x")}, std::nullopt, std::nullopt, token2)), Cancelled);
  // The count is still 1 from before: a cancelled token is noticed before anything goes out to the
  // service.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(LLMClientTest, CloseEndsRequestsInFlightAndALaterCallReconnects) {
  FakeReply slow = FakeReply::json(ok_body());
  slow.delay_ms = 60000;
  service.enqueue(slow);
  LLMClient client("k", service.base_url(), "m", false, 120.0, /*retries=*/2);
  // The connection fires once only. Otherwise the later request with the reply "again" would start
  // another close and could be ended by it.
  QObject::connect(&service, &FakeChatService::request_received, &service, [&] { QTimer::singleShot(50, [&] { client.close(); }); },
                   Qt::SingleShotConnection);
  EXPECT_THROW(test::run(client.complete({Message::user("x")})), LLMError);
  EXPECT_EQ(service.requests().size(), 1u);  // a closed client does not retry
  // Closing an already closed client, even twice, must do no harm and must not stop the next call
  // from opening a new connection.
  client.close();
  client.close();
  service.enqueue(FakeReply::json(ok_body("again")));
  EXPECT_EQ(test::run(client.complete({Message::user("x")})).message.content, "again");
}

// A call waiting a minute between attempts when the client closes: it fails at once with the
// closing error and sends nothing more, on no pool old or new.
TEST_F(LLMClientTest, CloseWakesACallWaitingToTryAgain) {
  service.enqueue(status_reply(503));
  // This reply is bait. Nothing should fetch it, and it must still be in the queue at the end. A
  // client that tried again after closing would take it and return successfully.
  service.enqueue(FakeReply::json(ok_body("must not be fetched")));
  LLMClient client("k", service.base_url(), "m", false, 120.0, /*retries=*/3);
  // With a unit of one minute the close after 200 ms is sure to find the call asleep between two
  // attempts, with no request in flight.
  client._set_retry_unit(std::chrono::milliseconds(60000));
  QObject::connect(&service, &FakeChatService::request_received, &service, [&] { QTimer::singleShot(200, [&] { client.close(); }); },
                   Qt::SingleShotConnection);
  try {
    test::run(client.complete({Message::user("x")}));
    ADD_FAILURE() << "the call went on after close";
  } catch (const LLMError& e) {
    EXPECT_STREQ(e.what(), "The client was closed while the request was in flight");
    // Three retries were allowed, so the error must mark itself as not retryable. Otherwise
    // closing would look like a passing network failure.
    EXPECT_FALSE(e.retryable());
  }
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.pending_replies(), 1u);
}

TEST_F(LLMClientTest, ValidateApiKeyOutcomes) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* outcome;
  };
  FakeReply redirect = status_reply(302, "");
  redirect.headers["Location"] = "/api/v1/account";
  // Only 401 and 403 say something about the key itself. Each other failure, including a redirect
  // and a 200 with an unusable body, is reported as the server being unavailable, so a good key is
  // not called bad because of an outage. The last body is a little over 3 MB.
  const std::vector<Case> cases = {
      {"200", FakeReply::json(Json{{"name", "Anna"}, {"icon", "http://x/a.png"}}), "ok"},
      {"401", status_reply(401), "invalid_key"},
      {"403", status_reply(403), "invalid_key"},
      {"500", status_reply(500), "server_unavailable"},
      {"302 is not followed", redirect, "server_unavailable"},
      {"200 that is not JSON", status_reply(200, "<html></html>"), "server_unavailable"},
      // An account is a few fields: a reply of megabytes is not read to its end.
      {"200 too large", status_reply(200, "{\"name\": \"" + std::string(3 << 20, 'a') + "\"}"), "server_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    service.enqueue(c.reply);
    // Must stay in the queue in every case. If a redirect were followed or a request repeated,
    // this reply would turn the outcome into "ok" and the request count into 2.
    service.enqueue(FakeReply::json(Json{{"name", "followed"}}));  // what a followed redirect would get
    // The key has blanks around it and the address ends in a slash, so this free function is held
    // to the same trimming as the client's constructor.
    const auto [outcome, account] = test::run(validate_api_key(" key-9 ", service.base_url() + "/"));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(account.has_value(), outcome == "ok");
    if (account) EXPECT_EQ((*account)["name"], "Anna");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].method, "GET");
    EXPECT_EQ(service.requests()[0].path, "/api/v1/account");
    EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer key-9");
    service.clear_replies();
  }
  // Nothing listening: refused.
  FakeChatService gone;
  // Starting the service and stopping it again yields an address that was free a moment ago and
  // now has no listener, without guessing at a port number.
  ASSERT_TRUE(gone.start());
  const std::string url = gone.base_url();
  gone.stop();
  const auto [outcome, account] = test::run(validate_api_key("k", url));
  EXPECT_EQ(outcome, "server_unavailable");
  EXPECT_FALSE(account.has_value());
}

// ---- streamed replies ----

namespace {

// What the user could read of a call's arguments after every single byte: whole characters
// only, each a prefix of the final text.
TEST(PartialJsonText, DecodesTheTextMemberPieceByPiece) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* expected;
    bool found;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"text": "Hello"})", "Hello", true},
      {"escapes", R"({"text": "a\"b\\c\/d\n\te"})", "a\"b\\c/d\n\te", true},
      {"unicode escapes", R"({"text": "\u00e9\u4E2D!"})", "é中!", true},
      {"surrogate pair", R"({"text": "\ud83d\ude00 ok"})", "😀 ok", true},
      {"raw multibyte", R"({"text": "Привет 😀 ✓"})", "Привет 😀 ✓", true},
      {"lone high surrogate", R"({"text": "a\ud83d b"})", "a\xEF\xBF\xBD b", true},
      {"lone low surrogate", R"({"text": "a\ude00b"})", "a\xEF\xBF\xBD" "b", true},
      {"other members first", R"({"attachments": ["text", {"text": "no"}], "n": -1.5e3, "ok": true, "text": "yes", "after": "no"})",
       "yes", true},
      {"name as another member's value", R"({"title": "text", "text": "yes"})", "yes", true},
      {"escaped member name", R"({"\u0074ext": "named by escapes"})", "named by escapes", true},
      {"first of two", R"({"text": "first", "text": "second"})", "first", true},
      {"not text", R"({"text": 5, "texts": "no"})", "", false},
      {"longer name", R"({"text_extra": "no", "context": "no"})", "", false},
      {"not an object", R"(["text", "no"])", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialJsonText decoder;
    const std::string args = c.arguments;
    // Feeding single bytes puts a cut at every possible place: inside an escape, between two
    // surrogate halves and inside a multibyte character.
    for (char ch : args) {
      decoder.feed(std::string_view(&ch, 1));
      const std::string_view now = decoder.text();
      EXPECT_TRUE(valid_utf8(now)) << "after a piece ending at byte " << &ch - args.data();
      EXPECT_EQ(std::string_view(c.expected).substr(0, now.size()), now);
    }
    EXPECT_EQ(decoder.text(), c.expected);
    // An empty text has two meanings, so found() is checked as well: it tells an empty member from
    // one that is missing or not a string.
    EXPECT_EQ(decoder.found(), c.found);
  }
}

// Records what the client hands over while a reply arrives.
struct LiveLog {
  std::vector<std::vector<std::string>> seen;
  std::vector<const LiveReply*> records;
  // The sink keeps a pointer to this log, so the log must stay in place until the call ends. Each
  // record's texts are copied, which keeps every intermediate state for later comparison.
  LiveReplySink sink() {
    return [this](const std::shared_ptr<const LiveReply>& live) {
      seen.push_back(live->texts);
      records.push_back(live.get());
    };
  }
};

// The attachments member follows the text, so the decoder must also stop at the right quote and
// not run on into the rest of the arguments.
Json message_call(const std::string& id, const std::string& text) {
  return FakeChatService::tool_call(id, "message", Json{{"text", text}, {"attachments", Json::array({"/tmp/текст.txt"})}});
}

}  // namespace

TEST_F(LLMClientTest, StreamedRepliesGiveTheSameMessageAsWholeOnes) {
  // Mixes quotes, a backslash, a newline and characters of two, three and four bytes, so a cut at
  // every byte crosses each kind of boundary.
  const std::string tricky = "Готово: \"quoted\" \\ path\nnext line 😀 ✓ \u00e9";
  struct Case {
    const char* name;
    Json message;
    std::optional<Json> usage;
    std::size_t piece_bytes;
    bool drop_done;                       // the stream ends after the finish chunk, without [DONE]
    std::vector<std::string> live_final;  // what the user reads last
  };
  // A message call takes the place of plain content: "thinking aloud" may show at first, but "the
  // answer" is what stays. Other tools are not shown even if they have a "text" argument, and two
  // message calls give two texts in call order. A stream that has its finish chunk is complete
  // even without [DONE].
  const std::vector<Case> cases = {
      {"content with usage", FakeChatService::assistant("A short answer, written in pieces."),
       Json{{"prompt_tokens", 11}, {"completion_tokens", 7}}, 3, false, {"A short answer, written in pieces."}},
      {"message and another call split at every byte",
       FakeChatService::assistant(std::nullopt, Json::array({message_call("c1", tricky),
                                                             FakeChatService::tool_call("c2", "local_pc", Json{{"text", "not shown"}}),
                                                             FakeChatService::tool_call("c3", "finish", Json::object())})),
       std::nullopt, 1, false, {tricky}},
      {"content beside a message call is not shown",
       FakeChatService::assistant("thinking aloud", Json::array({message_call("c1", "the answer")})), std::nullopt, 2,
       true, {"the answer"}},
      {"surrogate pairs as escapes, split between their halves",
       FakeChatService::assistant(std::nullopt, Json::array({FakeChatService::tool_call_raw(
                                                    "e", "message", R"({"text": "\ud83d\ude00 \u0416\u00e9!"})")})),
       std::nullopt, 1, false, {"😀 Жé!"}},
      {"two message calls", FakeChatService::assistant(std::nullopt, Json::array({message_call("a", "one"), message_call("b", "two")})),
       Json{{"prompt_tokens", 1}}, 5, true, {"one", "two"}},
  };
  LLMClient client("k", service.base_url(), "m", false, 30.0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    service.enqueue_message(c.message, c.usage);
    // The same message is first fetched whole and then streamed. The whole reply is the yardstick,
    // so the two ways of reading cannot drift apart.
    const Completion whole = test::run(client.complete({Message::user("x")}));

    std::vector<std::string> events = FakeChatService::stream_events(c.message, c.usage, c.piece_bytes);
    if (c.drop_done) events.pop_back();
    service.enqueue(FakeReply::streamed(events));
    LiveLog log;
    const Completion streamed =
        test::run(client.complete_live({Message::user("x")}, std::nullopt, std::nullopt, nullptr, log.sink()));

    // The wire form covers content, calls, ids and arguments in one comparison. The reasoning is
    // compared separately on the next line.
    EXPECT_EQ(streamed.message.to_wire(), whole.message.to_wire());
    EXPECT_EQ(streamed.message.reasoning_content, whole.message.reasoning_content);
    ASSERT_EQ(streamed.usage.has_value(), whole.usage.has_value());
    if (whole.usage) {
      EXPECT_EQ(streamed.usage->prompt_tokens, whole.usage->prompt_tokens);
      EXPECT_EQ(streamed.usage->completion_tokens, whole.usage->completion_tokens);
    }
    ASSERT_FALSE(log.seen.empty());
    EXPECT_EQ(log.seen.back(), c.live_final);
    // Every text shown on the way is a beginning of the final one (or of the plain text, before
    // a message call took its place), and never shows a broken character.
    const std::string plain = c.message["content"].is_string() ? c.message["content"].get<std::string>() : "";
    for (const auto& texts : log.seen)
      for (std::size_t k = 0; k < texts.size(); ++k) {
        EXPECT_TRUE(valid_utf8(texts[k]));
        ASSERT_LT(k, c.live_final.size());
        // The second half of the condition applies to the first text only, because plain content
        // is shown as a single text until a message call arrives.
        EXPECT_TRUE(c.live_final[k].rfind(texts[k], 0) == 0 || (k == 0 && plain.rfind(texts[k], 0) == 0)) << texts[k];
      }

    ASSERT_EQ(service.requests().size(), 2u);
    const Json body = service.requests()[1].json();
    EXPECT_EQ(body["stream"], true);
    // Usage is asked for explicitly in a streamed request. The whole request must not carry this
    // member, which the last check of the loop confirms.
    EXPECT_EQ(body["stream_options"], Json({{"include_usage", true}}));
    EXPECT_EQ(service.requests()[0].json()["stream"], false);
    EXPECT_FALSE(service.requests()[0].json().contains("stream_options"));
  }
}

TEST_F(LLMClientTest, AStreamedRequestAcceptsAWholeJsonAnswer) {
  // A service may ignore "stream": true and send one JSON body. The client must accept it, and
  // since nothing arrived in pieces the sink is not called.
  service.enqueue(FakeReply::json(ok_body("whole at once")));
  LiveLog log;
  LLMClient client("k", service.base_url(), "m", false, 30.0, 0);
  const Completion done = test::run(client.complete_live({Message::user("x")}, std::nullopt, std::nullopt, nullptr, log.sink()));
  EXPECT_EQ(done.message.content, "whole at once");
  EXPECT_TRUE(log.seen.empty());
}

TEST_F(LLMClientTest, BrokenStreams) {
  const Json answer = FakeChatService::assistant("Some answer text that arrives in pieces.");
  // The bytes of an event cut inside a two-byte character: the halves reach the reader apart.
  auto split_inside_character = [](std::vector<std::string> events) {
    const Json odd = FakeChatService::assistant("Ж");
    std::string text = FakeChatService::stream_events(odd)[1];
    // Ж is the two bytes D0 96, and the cut falls right after D0. The tail is inserted first and
    // the head then goes in at the same position, so the head ends up in front.
    const std::size_t at = text.find("\xD0") + 1;
    events.insert(events.begin() + 1, text.substr(at));
    events.insert(events.begin() + 1, text.substr(0, at));
    return events;
  };
  // Pieces of 4 and a usage report give a stream with many events. The two lambdas below derive
  // the broken variants from it: upto keeps the first n events, with adds one extra piece at a
  // given position.
  const std::vector<std::string> full = FakeChatService::stream_events(answer, Json{{"prompt_tokens", 3}}, 4);
  auto upto = [&](std::size_t n) { return std::vector<std::string>(full.begin(), full.begin() + static_cast<long>(n)); };
  auto with = [&](std::size_t at, std::string extra) {
    std::vector<std::string> events = full;
    events.insert(events.begin() + static_cast<long>(at), std::move(extra));
    return events;
  };
  Json many = Json::array();
  // 129 calls are one more than the 128 allowed, so this is the smallest reply that must be
  // refused.
  for (int i = 0; i < 129; ++i) many.push_back(FakeChatService::tool_call("id" + std::to_string(i), "finish", Json::object()));
  Json nameless = FakeChatService::tool_call("x", "", Json::object());
  struct Case {
    const char* name;
    FakeReply reply;
    const char* error;  // start of the error, or nullptr for a complete reply
    bool retryable;
    std::string content = "Some answer text that arrives in pieces.";
  };
  // Three ways to stop after five events: the connection breaks, the body ends normally, or [DONE]
  // comes too early. All must give the same error, because only a finish makes a reply complete.
  FakeReply cut = FakeReply::streamed(upto(5));
  cut.cut = true;
  FakeReply ended_early = FakeReply::streamed(upto(5));  // a clean end of the body before the finish
  FakeReply done_early = FakeReply::streamed(upto(5));
  done_early.events.push_back("data: [DONE]\n\n");
  // 5 MB of one event and no end to it; the stream then stays open (its next event never comes),
  // so only the bound can end the wait.
  FakeReply endless = FakeReply::streamed({full[0], "data: {\"choices\": [{\"delta\": {\"content\": \"" + std::string(5 << 20, 'x'), full[1]});
  endless.gate_at = 2;
  endless.mid_gate = std::make_shared<test::ReplyGate>();
  // Leaving out the last two events still lets the finish through. The answer is then complete, so
  // the break after it must not turn it into an error.
  FakeReply cut_after_finish = FakeReply::streamed(upto(full.size() - 2));
  cut_after_finish.cut = true;
  // Failures that another attempt may cure are retryable: an incomplete stream, an error the
  // service reports midway, a 503. Replies that break a rule or a bound are not: too many calls, a
  // call without a name, a bad index, invalid UTF-8, an oversized event. A chunk that is merely
  // broken JSON is skipped, and the rest of the answer still counts.
  const std::vector<Case> cases = {
      {"cut midway", cut, "The reply stream ended before the reply was complete", true},
      {"ended without a finish", ended_early, "The reply stream ended before the reply was complete", true},
      {"[DONE] without a finish", done_early, "The reply stream ended before the reply was complete", true},
      {"cut after the finish", cut_after_finish, nullptr, false},
      {"a malformed chunk is skipped", FakeReply::streamed(with(3, "data: {\"choices\": [{\"delta\": {\"content\": \"LOST\n\n")),
       nullptr, false},
      {"an event split inside a character across writes", FakeReply::streamed(split_inside_character(full)), nullptr, false,
       "ЖSome answer text that arrives in pieces."},
      {"keep-alive comments and other fields", FakeReply::streamed(with(2, ": ping\nevent: chunk\nid: 7\nretry: 10\n\n")),
       nullptr, false},
      {"an error reported midway", FakeReply::streamed(with(3, "data: {\"error\": {\"message\": \"overloaded\"}}\n\n")),
       "The service failed while answering: overloaded", true},
      {"too many calls",
       FakeReply::streamed(FakeChatService::stream_events(FakeChatService::assistant(std::nullopt, many), std::nullopt, 64)),
       "The reply has more than 128 tool calls", false},
      {"a call without a name",
       FakeReply::streamed(FakeChatService::stream_events(FakeChatService::assistant(std::nullopt, Json::array({nameless})))),
       "The reply's tool calls cannot be put together: call 0 has no name", false},
      {"a call index that is not one",
       FakeReply::streamed(with(2, "data: {\"choices\": [{\"delta\": {\"tool_calls\": [{\"index\": -1}]}}]}\n\n")),
       "The reply's tool calls cannot be put together", false},
      {"an error status", status_reply(503, R"({"error": {"message": "busy"}})"), "HTTP 503: busy", true},
      {"a chunk that is not UTF-8",
       FakeReply::streamed(with(3, "data: {\"choices\": [{\"delta\": {\"content\": \"bad \xff\xfe bytes\"}}]}\n\n")),
       "The reply stream has a piece that is not valid UTF-8 text", false},
      {"an event without an end", endless, "The reply stream has an event larger than 4 MB", false},
  };
  // No retries, so each case makes one attempt and the retryable flag can be read from the error
  // itself.
  LLMClient client("k", service.base_url(), "m", false, 30.0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.enqueue(c.reply);
    LiveLog log;
    try {
      const Completion done =
          test::run(client.complete_live({Message::user("x")}, std::nullopt, std::nullopt, nullptr, log.sink()));
      // Reached only when the call succeeded, so a case that expects an error fails here. The
      // catch branch makes the opposite check.
      EXPECT_EQ(c.error, nullptr) << "no error raised";
      EXPECT_EQ(done.message.content, c.content);
    } catch (const LLMError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      EXPECT_EQ(e.retryable(), c.retryable);
    }
    service.clear_replies();
  }
}

// A whole reply is read within the bound of a streamed one: past it, or when its length says it
// would be, only that request fails, at once, and the client goes on.
TEST_F(LLMClientTest, AWholeReplyPastTheBoundFailsOnlyItsRequest) {
  Json big = ok_body("big");
  // The padding alone is as long as the bound, so the JSON around it pushes the body past the
  // limit.
  big["padding"] = std::string(LLMClient::MAX_STREAM_BYTES, 'p');
  FakeReply huge = FakeReply::json(big);
  FakeReply claims = FakeReply::json(ok_body("short"));
  // 1 << 30 is 1073741824, the number quoted in the expected message. It exceeds the bound of 64
  // MB, so the client can refuse before it reads the body.
  claims.declared_length = 1ULL << 30;  // the rest never comes: only the declared length can end the wait
  const struct {
    const char* name;
    FakeReply reply;
    bool streamed;
    const char* error;
  } cases[] = {
      {"a whole body over the bound", huge, false, "The reply is larger than 64 MB"},
      {"a declared length over the bound", claims, false, "The reply is larger than 64 MB (it declares 1073741824 bytes)"},
      {"a streamed request answered whole, declared over the bound", claims, true,
       "The reply is larger than 64 MB (it declares 1073741824 bytes)"},
  };
  // Two retries are allowed on purpose. The error must come at once even so, because a reply that
  // is too large would be too large again.
  LLMClient client("k", service.base_url(), "m", false, 60.0, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.enqueue(c.reply);
    try {
      if (c.streamed) test::run(client.complete_live({Message::user("x")}, std::nullopt, std::nullopt, nullptr, nullptr));
      else test::run(client.complete({Message::user("x")}));
      ADD_FAILURE() << "no error raised";
    } catch (const LLMError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      EXPECT_FALSE(e.retryable());
    }
    service.clear_replies();
    // Not retried, and the next request on the same client is answered.
    service.enqueue(FakeReply::json(ok_body("next")));
    // An answer on the same client shows that the refused reply did not block or break later
    // requests. It would also fail if a leftover reply were still queued.
    EXPECT_EQ(test::run(client.complete({Message::user("y")})).message.content, "next");
    service.clear_replies();
  }
}

TEST_F(LLMClientTest, ACutStreamIsRetriedAndItsShownTextWithdrawn) {
  const Json answer = FakeChatService::assistant("The whole answer, the second time.");
  FakeReply cut = FakeReply::streamed(FakeChatService::stream_events(FakeChatService::assistant("The whole ans"), std::nullopt, 4));
  // Without a usage report the last two events are the finish and [DONE]. All the text has been
  // sent by then, yet the reply is incomplete and has to be fetched again.
  cut.events.resize(cut.events.size() - 2);  // no finish, no [DONE]
  cut.cut = true;
  service.enqueue(cut);
  service.enqueue(FakeReply::streamed(FakeChatService::stream_events(answer, std::nullopt, 4)));
  LLMClient client("k", service.base_url(), "m", false, 30.0, /*retries=*/1);
  client._set_retry_unit(std::chrono::milliseconds(5));
  LiveLog log;
  // The client must withdraw the first attempt's text before it shows the second one's, or the
  // reader would see a mixture of two answers.
  const Completion done = test::run(client.complete_live({Message::user("x")}, std::nullopt, std::nullopt, nullptr, log.sink()));
  EXPECT_EQ(done.message.content, "The whole answer, the second time.");
  // The first attempt's text, then an empty record, then the second attempt's text afresh.
  const auto empty = std::find_if(log.seen.begin(), log.seen.end(), [](const auto& t) { return t.empty(); });
  // Fatal, because the iterator is used on both sides below. An empty record must exist between
  // the two attempts for prev and next to have something to point at.
  ASSERT_NE(empty, log.seen.end());
  EXPECT_EQ(std::prev(empty)->at(0), "The whole ans");
  // The second attempt starts again from its first piece of four characters, "The ", and does not
  // continue after "The whole ans".
  EXPECT_EQ(std::next(empty)->at(0).rfind("The ", 0), 0u);
  EXPECT_EQ(log.seen.back().at(0), "The whole answer, the second time.");
}

TEST_F(LLMClientTest, AStreamThatKeepsComingOutlastsTheTimeLimitButASilentOneDoesNot) {
  // Ten events 100 ms apart take a second; the limit is per stretch without progress.
  const Json answer = FakeChatService::assistant("dripping slowly");
  std::vector<std::string> events = FakeChatService::stream_events(answer, std::nullopt, 2);
  service.enqueue(FakeReply::streamed(events, 100));
  // The limit of 0.4 s is shorter than the whole stream but four times the 100 ms gap between
  // events. The reply succeeds only if every arrival restarts the clock.
  LLMClient client("k", service.base_url(), "m", false, /*timeout=*/0.4, 0);
  EXPECT_EQ(test::run(client.complete_live({Message::user("x")}, std::nullopt, std::nullopt, nullptr, nullptr)).message.content,
            "dripping slowly");

  FakeReply stalled = FakeReply::streamed(events);
  // The first events get through and then the stream falls silent with the connection still open.
  // No close reports the stall, so only the time limit can end the call.
  stalled.gate_at = 3;
  stalled.mid_gate = std::make_shared<test::ReplyGate>();  // never opened
  service.enqueue(stalled);
  LiveLog log;
  try {
    test::run(client.complete_live({Message::user("x")}, std::nullopt, std::nullopt, nullptr, log.sink()));
    FAIL() << "no error raised";
  } catch (const LLMError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Request timed out", 0), 0u) << e.what();
  }
  ASSERT_FALSE(log.seen.empty());  // it had shown something before it stalled
}

TEST_F(LLMClientTest, CancellingEndsAStreamAtOnce) {
  FakeReply held = FakeReply::streamed(FakeChatService::stream_events(FakeChatService::assistant("partial text"), std::nullopt, 4));
  held.gate_at = 3;
  held.mid_gate = std::make_shared<test::ReplyGate>();  // the rest would come only when opened
  service.enqueue(held);
  // With a limit of 120 s and two retries left, neither a timeout nor a used-up retry count can
  // explain a quick end. Cancelling must stop the stream and must not lead to another attempt.
  LLMClient client("k", service.base_url(), "m", false, 120.0, 2);
  auto token = make_cancel_token();
  LiveLog log;
  // Cancels from inside the sink, while the client is still handing over a piece. The client must
  // cope with its own callback ending the call.
  LiveReplySink sink = [&](const std::shared_ptr<const LiveReply>& live) {
    log.seen.push_back(live->texts);
    token->cancel();
  };
  EXPECT_THROW(test::run(client.complete_live({Message::user("x")}, std::nullopt, std::nullopt, token, sink)), Cancelled);
  // Exactly one record: after the cancel nothing more is shown, not even an empty record to
  // withdraw the text.
  EXPECT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(service.requests().size(), 1u);
}
