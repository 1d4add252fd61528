/*
 * Exercises conversation compaction in two steps: turning messages into a plain-text transcript,
 * and having the model summarise that transcript. The transcript tests work on message lists in
 * memory. The summary tests queue a reply on a local fake chat server, run generate_summary until
 * it returns or throws, then look at the result or at the request the server recorded. The reply
 * is queued before the run, because the run blocks the test until the exchange is over. Each
 * summary test builds its own server and client, so no queued reply carries over to another test.
 */
#include <gtest/gtest.h>

#include "core/compaction.h"
#include "core/context.h"
#include "support/fake_chat_service.h"
#include "llm/llm_client.h"
#include "support/test_util.h"

using korvex::Json;
using korvex::Message;
using korvex::ToolCall;
using korvex::test::FakeChatService;
using korvex::test::FakeReply;

namespace {
// The default id serves rows where nothing refers back to the call; tests that add tool results
// pass explicit ids so each result matches its call.
ToolCall tc(std::string name, Json args, std::string id = "c") { return ToolCall{std::move(id), std::move(name), std::move(args)}; }
// Appends whole UTF-8 units, so n counts characters rather than bytes when the unit is one
// character.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}
}  // namespace

// Compares whole transcripts, so the joining is fixed too: one newline between lines and none at
// the end.
TEST(SummaryTranscript, LinesPerMessageAndCall) {
  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::string transcript;
  };
  // Each of these Cyrillic letters takes two bytes in UTF-8, so the text is 200 characters but 400
  // bytes. A limit counted in bytes would shorten it and break the row that expects it whole.
  const std::string r200 = repeat("р", 200);
  // The label depends on the tool. For local_pc the line shows the action, except that a shell
  // action shows its command; web_search shows the query or the url. A missing value still gives
  // the label with its trailing space, while message and finish give no line for either the call
  // or its result.
  const Case cases[] = {
      {"user and assistant text", {Message::user("Привет"), Message::assistant("Hi!\nHow can I help?")},
       "[USER]: Привет\n[ASSISTANT]: Hi!\nHow can I help?"},
      {"local_pc read gives the action", {Message::assistant(std::nullopt, {tc("local_pc", {{"action", "read"}, {"path", "/a"}})})},
       "[COMMAND]: read"},
      {"local_pc shell gives the command", {Message::assistant(std::nullopt, {tc("local_pc", {{"action", "shell"}, {"command", "ls -la"}})})},
       "[COMMAND]: ls -la"},
      {"a tool named shell", {Message::assistant(std::nullopt, {tc("shell", {{"command", "pwd"}})})}, "[COMMAND]: pwd"},
      {"local_pc without arguments", {Message::assistant(std::nullopt, {tc("local_pc", Json::object())})}, "[COMMAND]: "},
      {"search query", {Message::assistant(std::nullopt, {tc("web_search", {{"action", "search"}, {"query", "погода Москва"}})})},
       "[SEARCH]: погода Москва"},
      {"fetch gives the url", {Message::assistant(std::nullopt, {tc("web_search", {{"action", "fetch"}, {"url", "https://example.org/a"}})})},
       "[SEARCH]: https://example.org/a"},
      {"search without query or url", {Message::assistant(std::nullopt, {tc("web_search", {{"action", "search"}})})}, "[SEARCH]: "},
      {"other tools by name", {Message::assistant(std::nullopt, {tc("vision", {{"action", "analyze_image"}}), tc("python", {{"code", "1"}})})},
       "[vision]\n[python]"},
      {"message + finish with results add nothing",
       {Message::assistant(std::nullopt, {tc("message", {{"text", "Done!"}}, "m"), tc("finish", Json::object(), "f")}),
        Message::tool_result("m", "message", "{\"success\": true, \"output\": \"Message sent\", \"error\": null}"),
        Message::tool_result("f", "finish", "{\"success\": true, \"output\": \"Task finished\", \"error\": null}")},
       ""},
      {"content line before the call lines",
       {Message::assistant("Let me check", {tc("message", {{"text", "x"}}), tc("web_search", {{"query", "q"}}), tc("local_pc", {{"action", "list"}})})},
       "[ASSISTANT]: Let me check\n[SEARCH]: q\n[COMMAND]: list"},
      {"result of 200 characters whole", {Message::tool_result("c", "local_pc", r200)}, "[RESULT local_pc]: " + r200},
      {"result of 300 characters cut", {Message::tool_result("c", "web_search", r200 + repeat("x", 100))},
       "[RESULT web_search]: " + r200 + "..."},
      {"multi-line result kept as is", {Message::tool_result("c", "python", "line1\nline2")}, "[RESULT python]: line1\nline2"},
      {"earlier summary enters as a user line",
       {Message::user("<conversation_summary>\n## Key Facts\n- x\n</conversation_summary>"), Message::assistant("ok")},
       "[USER]: <conversation_summary>\n## Key Facts\n- x\n</conversation_summary>\n[ASSISTANT]: ok"},
      {"empty content gives no line", {Message::user(std::string()), Message::assistant(std::nullopt, {}, "only reasoning")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(korvex::build_summary_transcript(c.messages), c.transcript) << c.what;
}

// Follows the path from a live context to the finished request, where the only system text is the
// summarising prompt and not the context's own.
TEST(SummaryTranscript, FromAContextSkipsTheSystemPrompt) {
  korvex::ContextManager ctx("SYSTEM PROMPT TEXT");
  ctx.add_user_message("list my files");
  ctx.add_assistant_message(Message::assistant(std::nullopt, {tc("message", {{"text", "Listing..."}}, "1"), tc("local_pc", {{"action", "list"}, {"path", "."}}, "2")}));
  ctx.add_tool_result("1", "message", "{\"success\": true}");
  ctx.add_tool_result("2", "local_pc", "a.txt\nb.txt");
  const auto request = korvex::build_summary_request(ctx.get_conversation_for_summary());
  // ASSERT rather than EXPECT, since the checks below index both elements.
  ASSERT_EQ(request.size(), 2u);
  EXPECT_EQ(request[0].role, "system");
  EXPECT_EQ(request[0].content, korvex::COMPACTION_PROMPT);
  EXPECT_EQ(request[1].role, "user");
  // Five messages went into the context but three lines come out: the system prompt is dropped,
  // and the message call and its result are silent. The newline inside the tool output stays, so
  // one result can span several transcript lines.
  EXPECT_EQ(request[1].content, "Summarize this conversation:\n\n[USER]: list my files\n[COMMAND]: list\n[RESULT local_pc]: a.txt\nb.txt");
}

namespace {

// The instructions of the summary request, character for character.
const std::string EXPECTED_PROMPT =
    "Summarize this conversation.\n\nRULES:\n1. Use SAME LANGUAGE as conversation (Russian/English)\n"
    "2. Format as Q&A pairs with key answers\n3. Keep important facts, numbers, conclusions\n"
    "4. Preserve ongoing plan with progress markers (\u2705/\u23f3/\u2b1c)\n5. Be brief \u2014 under 500 words\n\n"
    "FORMAT (use conversation language for headers):\n## Plan\n"
    "[Active task with \u2705/\u23f3/\u2b1c markers. Skip section if no active plan.]\n\n"
    "## Q&A\n**Q:** [question]\n**A:** [key answer]\n\n## Pending\n[Unanswered questions. Skip if none.]\n\n"
    "## Key Facts\n- [fact]\n";

// A running fake server with a client pointed at it. Members are destroyed in reverse order, so
// this reference to the client is released before the server goes away.
struct Service {
  FakeChatService fake;
  std::shared_ptr<korvex::LLMClient> client;
  Service() {
    // A constructor cannot use ASSERT macros, because they return from the function. A failed
    // start is therefore recorded as a failure while the test body still runs.
    EXPECT_TRUE(fake.start());
    client = std::make_shared<korvex::LLMClient>("test-key", fake.base_url(), "main-model", false, 10.0, 0);
  }
};

// One finished exchange of eight messages: prompt, question, a reply with two calls, their
// results, a closing reply with two calls, and their results. Both replies have null content, so
// the text shown to the user exists only as an argument of the message calls.
korvex::ContextManager sample_context() {
  korvex::ContextManager ctx("You are Korvex-agent.");
  ctx.add_user_message("Сколько файлов в Downloads?");
  ctx.add_assistant_message(Message::assistant(
      std::nullopt, {tc("message", {{"text", "Проверяю..."}}, "1"), tc("local_pc", {{"action", "list"}, {"path", "~/Downloads"}}, "2")}));
  ctx.add_tool_result("1", "message", "{\"success\": true, \"output\": \"Message sent\", \"error\": null}");
  // The doubled backslash puts a literal backslash and n into the JSON text, so this result stays
  // on one transcript line.
  ctx.add_tool_result("2", "local_pc", "{\"success\": true, \"output\": \"a.pdf\\nb.png\", \"error\": null}");
  ctx.add_assistant_message(Message::assistant(std::nullopt, {tc("message", {{"text", "Два файла."}}, "3"), tc("finish", Json::object(), "4")}));
  ctx.add_tool_result("3", "message", "{\"success\": true, \"output\": \"Message sent\", \"error\": null}");
  ctx.add_tool_result("4", "finish", "{\"success\": true, \"output\": \"Task finished\", \"error\": null}");
  return ctx;
}

}  // namespace

TEST(GenerateSummary, SendsTwoMessagesWithoutToolsAndGivesTheContent) {
  Service s;
  const std::string summary = "## Q&A\n**Q:** Сколько файлов?\n**A:** Два\n\n## Key Facts\n- a.pdf, b.png";
  Json reply = FakeChatService::assistant(summary);
  // Reasoning sent beside the content must not end up in the summary, which is compared in full
  // below.
  reply["reasoning_content"] = "I will summarise briefly.";
  s.fake.enqueue_message(reply, Json{{"prompt_tokens", 321}, {"completion_tokens", 45}, {"total_tokens", 366}});

  auto ctx = sample_context();
  const auto result = korvex::test::run(korvex::generate_summary(s.client, ctx.get_conversation_for_summary()));
  EXPECT_EQ(result.summary, summary);
  // Guards the two dereferences of the optional below.
  ASSERT_TRUE(result.usage);
  EXPECT_EQ(result.usage->prompt_tokens, 321);
  EXPECT_EQ(result.usage->completion_tokens, 45);

  // Exactly one request means the summary takes a single exchange with the model.
  ASSERT_EQ(s.fake.requests().size(), 1u);
  const Json body = s.fake.requests()[0].json();
  EXPECT_FALSE(body.contains("tools"));
  // The transcript ends at the local_pc result although three more messages follow it in the
  // context, because message and finish leave no lines.
  const std::vector<Message> expected = {
      Message::system(EXPECTED_PROMPT),
      Message::user("Summarize this conversation:\n\n[USER]: Сколько файлов в Downloads?\n[COMMAND]: list\n"
                    "[RESULT local_pc]: {\"success\": true, \"output\": \"a.pdf\\nb.png\", \"error\": null}"),
  };
  // Exactly what a plain call with these two messages sends: no tools, no extra members.
  EXPECT_EQ(body, s.client->build_body(expected, std::nullopt, std::nullopt));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], EXPECTED_PROMPT);

  // The summary then replaces the conversation.
  ctx.compact(result.summary);
  // Eight messages shrink to three: system prompt, wrapped summary and the last text shown to the
  // user.
  ASSERT_EQ(ctx.len(), 3u);
  EXPECT_EQ(ctx.messages()[1].content, "<conversation_summary>\n" + summary + "\n</conversation_summary>");
  // This text was an argument of a message call before compaction and is ordinary content
  // afterwards.
  EXPECT_EQ(ctx.messages()[2].content, "Два файла.");
}

// A reply holding only reasoning is not an error: the summary is empty, and usage stays unset
// because none was queued.
TEST(GenerateSummary, ReplyWithoutContentGivesEmptySummary) {
  Service s;
  Json reply = FakeChatService::assistant(std::nullopt);
  reply["reasoning_content"] = "thinking only";
  s.fake.enqueue_message(reply);
  // Passes a plain pointer where the other tests pass the shared one; s owns the client and
  // outlives the blocking run. The temporary context also lives until the end of this full
  // expression.
  const auto result = korvex::test::run(korvex::generate_summary(s.client.get(), sample_context().get_conversation_for_summary()));
  EXPECT_EQ(result.summary, "");
  EXPECT_FALSE(result.usage);
}

TEST(GenerateSummary, ModelFailureReachesTheCaller) {
  Service s;
  // An HTTP 400 with an error body has to surface as LLMError, not as an empty summary.
  s.fake.enqueue(FakeReply::json(Json{{"error", {{"message", "bad request"}}}}, 400));
  EXPECT_THROW(korvex::test::run(korvex::generate_summary(s.client, sample_context().get_conversation_for_summary())),
               korvex::LLMError);
}

TEST(GenerateSummary, CancelAbortsTheRequestInFlight) {
  Service s;
  FakeReply slow = FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("late")));
  // Holds the reply back for a minute, so cancellation wins over the queued answer.
  slow.delay_ms = 60000;
  s.fake.enqueue(slow);
  auto token = korvex::make_cancel_token();
  // Connected before the run starts, so the signal cannot be missed. Cancelling from
  // request_received means the request has already reached the server and is still waiting for its
  // reply.
  QObject::connect(&s.fake, &FakeChatService::request_received, token.get(), [token] { token->cancel(); });
  EXPECT_THROW(korvex::test::run(korvex::generate_summary(s.client, sample_context().get_conversation_for_summary(), token)),
               korvex::Cancelled);
}
