/*
 * Checks how ContextManager keeps its message list and its token count, which move separately:
 * adding messages grows the list, while the count changes only when it is updated, estimated,
 * cleared or compacted. Expected counts are computed with the same tokenizer through a small
 * helper, so they are not tied to fixed token numbers. The later tests cover what survives when a
 * conversation is cleared or replaced by a summary, including which text counts as the last one
 * shown to the user. Every test builds its own contexts.
 */
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "common/text.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/tokens.h"

using korvex::ContextManager;
using korvex::count_tokens;
using korvex::Json;
using korvex::Message;
using korvex::ToolCall;

namespace {

// The cast gives the type of the expected column, so sums and comparisons stay in one signed type.
long long tokens(const std::string& text) { return static_cast<long long>(count_tokens(text)); }

// The shared default id is enough for estimates and content lookups, which do not depend on it;
// calls that need telling apart pass their own.
ToolCall call(std::string name, Json args, std::string id = "call_1") {
  return ToolCall{std::move(id), std::move(name), std::move(args)};
}

// Builds inputs of an exact character count, whatever the byte length of the unit.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

TEST(ContextManager, StartsWithSystemPromptAndItsEstimate) {
  ContextManager with("You are a helpful assistant. Привет!");
  ASSERT_EQ(with.len(), 1u);
  EXPECT_EQ(with.messages()[0].role, "system");
  // A message costs a fixed 4 tokens on top of its text.
  EXPECT_EQ(with.get_token_count(), tokens("You are a helpful assistant. Привет!") + 4);

  // Without a prompt no message is stored, so the fixed 4 is not charged either and the count is
  // 0.
  ContextManager without;
  EXPECT_EQ(without.len(), 0u);
  EXPECT_EQ(without.get_token_count(), 0);
  EXPECT_FALSE(without.can_compact());
}

TEST(ContextManager, MessageEstimateCountsContentCallsAndReasoningOnly) {
  Json args = Json::object();
  args["path"] = "файл.txt";
  args["lines"] = Json::array({1, 2});
  // z is put before a on purpose: serialisation that sorted the members would give a different
  // text from args_line.
  args["opts"] = {{"z", true}, {"a", nullptr}};
  const std::string args_line = "{\"path\": \"файл.txt\", \"lines\": [1, 2], \"opts\": {\"z\": true, \"a\": null}}";
  // Stops the test if the serialised form differs, because the expected total below is computed
  // from this exact text and would otherwise fail with a less telling message.
  ASSERT_EQ(korvex::to_json_line(args), args_line);  // the arguments keep the model's order

  Message image_only = Message::assistant();
  image_only.content_parts.push_back(korvex::ContentPart::from_image_data("\x89PNG", "image/png"));

  // Same image as above but with text, to show that the estimate comes from the text alone.
  Message user_with_image = Message::user("look at this");
  user_with_image.content_parts.push_back(korvex::ContentPart::from_image_data("\x89PNG", "image/png"));

  struct Case {
    const char* what;
    Message message;
    long long expected;
  };
  // A call costs the tokens of its name plus those of its arguments as one-line JSON, so a call
  // without arguments still pays for the two braces. Call ids, tool result names and image parts
  // are free, and a message with nothing countable costs just the fixed 4.
  const Case cases[] = {
      {"assistant with an image and no text", image_only, 4},
      {"empty content", Message::assistant(std::string()), 4},
      {"user text; parts add nothing", user_with_image, 4 + tokens("look at this")},
      {"tool result: id and name add nothing", Message::tool_result("call_abcdef", "local_pc", "file contents here"),
       4 + tokens("file contents here")},
      {"content, two calls and reasoning",
       Message::assistant("Working on it", {call("local_pc", args), call("finish", Json::object(), "call_2")},
                          "I should read the file first"),
       4 + tokens("Working on it") + tokens("local_pc") + tokens(args_line) + tokens("finish") + tokens("{}") +
           tokens("I should read the file first")},
      {"empty reasoning adds nothing", Message::assistant("ok", {}, std::string()), 4 + tokens("ok")},
  };
  for (const auto& c : cases) EXPECT_EQ(korvex::estimate_message_tokens(c.message), c.expected) << c.what;

  // The estimate for a list is the plain sum over its messages, with nothing added for the list
  // itself.
  std::vector<Message> all;
  long long sum = 0;
  for (const auto& c : cases) {
    all.push_back(c.message);
    sum += c.expected;
  }
  EXPECT_EQ(korvex::estimate_messages_tokens(all), sum);
  EXPECT_EQ(korvex::estimate_tokens(""), 0);
}

// Covers both sides of the limit in one-byte and multi-byte text, and checks that the role, call
// id and tool name are stored along with the result.
TEST(ContextManager, ToolResultCutAtTwoThousandCharacters) {
  struct Case {
    const char* what;
    std::string result;
    std::string stored;
  };
  const std::string ascii2000 = repeat("a", 2000);
  // 2000 characters but 4000 bytes in UTF-8.
  const std::string cyr2000 = repeat("ж", 2000);
  // The emoji row has 1999 emoji and one letter, 2000 characters in all. Counted in UTF-16 units
  // it would be 3999 and would be cut. A cut text keeps its first 2000 characters and gets the
  // marker, so the extra last character is lost.
  const Case cases[] = {
      {"exactly 2000 kept", ascii2000, ascii2000},
      {"2001 cut", ascii2000 + "b", ascii2000 + "\n... (truncated)"},
      {"characters, not bytes: 2000 Cyrillic kept", cyr2000, cyr2000},
      {"2001 Cyrillic cut", cyr2000 + "я", cyr2000 + "\n... (truncated)"},
      {"emoji counted as one", repeat("😀", 1999) + "x", repeat("😀", 1999) + "x"},
      {"empty kept", "", ""},
  };
  for (const auto& c : cases) {
    ContextManager ctx("sys");
    ctx.add_tool_result("call_9", "web_search", c.result);
    const Message& m = ctx.messages().back();
    EXPECT_EQ(m.role, "tool") << c.what;
    EXPECT_EQ(m.tool_call_id, "call_9") << c.what;
    EXPECT_EQ(m.name, "web_search") << c.what;
    EXPECT_EQ(m.content, c.stored) << c.what;
  }
  ContextManager ctx;
  ctx.add_tool_result("id", "local_pc", ascii2000 + "b");
  // The marker comes on top of the limit: 2000 characters kept plus 16 for the newline and "...
  // (truncated)".
  EXPECT_EQ(korvex::char_count(*ctx.messages().back().content), 2016u);
}

TEST(ContextManager, CountChangesOnlyOnUpdateEstimateClearAndCompact) {
  ContextManager ctx("system prompt");
  const long long initial = ctx.get_token_count();
  ctx.add_user_message("hello there");
  ctx.add_assistant_message(Message::assistant("hi", {call("local_pc", {{"action", "list"}})}));
  // Each result is 1500 characters, below the cut, so the messages grow a lot while the count must
  // stay put.
  for (int i = 0; i < 10; ++i) ctx.add_tool_result("c" + std::to_string(i), "local_pc", repeat("data ", 300));
  ctx.add_message(Message::user("more"));
  // The count is deliberately out of step with the messages here; code that needs a fresh figure
  // has to update or estimate first.
  EXPECT_EQ(ctx.get_token_count(), initial);
  // One prompt, one user message, one assistant message, ten results and one more user message.
  EXPECT_EQ(ctx.len(), 14u);

  ctx.update_token_count(korvex::TokenUsage{1234, 56});
  // Reported usage replaces the old count rather than adding to it: 1234 + 56 = 1290.
  EXPECT_EQ(ctx.get_token_count(), 1290);

  ctx.estimate_token_count();
  // Estimating discards the reported 1290 and works from the stored messages again.
  EXPECT_EQ(ctx.get_token_count(), korvex::estimate_messages_tokens(ctx.get_messages()));
  EXPECT_GT(ctx.get_token_count(), initial);
}

TEST(ContextManager, ThresholdsAreInclusive) {
  struct Case {
    long long count;
    bool auto_compact;
    bool near_limit;
  };
  // Values sit one below and exactly on each threshold. The rows also rely on the compact
  // threshold being below the forced one, and on the forced one being no more than 500000.
  const Case cases[] = {
      {0, false, false},
      {korvex::settings::COMPACT_TOKEN_THRESHOLD - 1, false, false},
      {korvex::settings::COMPACT_TOKEN_THRESHOLD, true, false},
      {korvex::settings::FORCE_COMPACT_THRESHOLD - 1, true, false},
      {korvex::settings::FORCE_COMPACT_THRESHOLD, true, true},
      {500000, true, true},
  };
  for (const auto& c : cases) {
    ContextManager ctx("sys");
    // Splitting the count over both usage fields makes the result depend on their sum; for the 0
    // row this is -7 + 7.
    ctx.update_token_count(korvex::TokenUsage{c.count - 7, 7});
    EXPECT_EQ(ctx.should_auto_compact(), c.auto_compact) << c.count;
    EXPECT_EQ(ctx.is_near_limit(), c.near_limit) << c.count;
  }
}

TEST(ContextManager, CanCompactNeedsAnAssistantMessage) {
  ContextManager ctx("sys");
  ctx.add_user_message("question");
  // A tool result does not count as an assistant message, even though it normally follows one.
  ctx.add_tool_result("x", "local_pc", "out");
  EXPECT_FALSE(ctx.can_compact());
  // An assistant message with no text and no calls is enough; its content is not looked at.
  ctx.add_assistant_message(Message::assistant());
  EXPECT_TRUE(ctx.can_compact());
}

// Pins down the search for the last text shown to the user, which may be ordinary content or the
// text argument of a message call.
TEST(ContextManager, LastAssistantContent) {
  auto msg_call = [](Json args) { return call("message", std::move(args)); };
  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::optional<std::string> expected;
  };
  // The newest assistant reply is tried first. Non-empty content wins; otherwise its first message
  // call decides, even when that call has no text, and the result is then nullopt instead of an
  // older text. A reply with neither, such as one with only a local_pc call or only reasoning, is
  // passed over and the search goes on to older replies.
  const Case cases[] = {
      {"no assistant", {Message::user("hi")}, std::nullopt},
      {"plain content", {Message::assistant("first"), Message::user("q"), Message::assistant("second")}, "second"},
      {"message tool text",
       {Message::assistant("older"), Message::assistant(std::nullopt, {msg_call({{"text", "shown"}}), call("finish", Json::object())})},
       "shown"},
      {"content wins over the message call", {Message::assistant("content", {msg_call({{"text", "tool text"}})})}, "content"},
      {"first message call of the reply",
       {Message::assistant(std::string(), {msg_call({{"text", "one"}}), msg_call({{"text", "two"}})})},
       "one"},
      {"message call without text stops the walk",
       {Message::assistant("older text"), Message::assistant(std::nullopt, {msg_call({{"attachments", Json::array()}})})},
       std::nullopt},
      {"reply with other calls only is skipped",
       {Message::assistant("older text"), Message::assistant(std::nullopt, {call("local_pc", {{"action", "read"}})}),
        Message::tool_result("call_1", "local_pc", "contents")},
       "older text"},
      {"reasoning-only reply is skipped", {Message::assistant("before"), Message::assistant(std::nullopt, {}, "thinking")}, "before"},
  };
  for (const auto& c : cases) {
    ContextManager ctx("sys");
    for (const auto& m : c.messages) ctx.add_message(m);
    EXPECT_EQ(ctx.get_last_assistant_content(), c.expected) << c.what;
  }
}

TEST(ContextManager, ReadingGivesCopiesAndSkipsSystemForSummary) {
  ContextManager ctx("sys");
  ctx.add_user_message("u1");
  ctx.add_assistant_message(Message::assistant("a1"));
  auto copy = ctx.get_messages();
  // Emptying the returned list must leave the context at its three messages.
  copy.clear();
  EXPECT_EQ(ctx.len(), 3u);

  const auto conv = ctx.get_conversation_for_summary();
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0].content, "u1");
  EXPECT_EQ(conv[1].content, "a1");
  // Checked first because the next line dereferences the result.
  ASSERT_TRUE(ctx.get_last_assistant_message());
  EXPECT_EQ(ctx.get_last_assistant_message()->content, "a1");
}

// Clearing drops the conversation and the reported usage: the count goes from 5100 back to the
// estimate of the prompt alone.
TEST(ContextManager, ClearKeepsSystemPromptAndItsEstimate) {
  ContextManager ctx("You are Korvex-agent.");
  ctx.add_user_message("hello");
  ctx.add_assistant_message(Message::assistant("hi"));
  ctx.update_token_count(korvex::TokenUsage{5000, 100});
  ctx.clear();
  ASSERT_EQ(ctx.len(), 1u);
  EXPECT_EQ(ctx.messages()[0].role, "system");
  EXPECT_EQ(ctx.get_token_count(), tokens("You are Korvex-agent.") + 4);

  // With no prompt to keep, clearing leaves an empty list and a count of 0.
  ContextManager bare;
  bare.add_user_message("hello");
  bare.update_token_count(korvex::TokenUsage{10, 1});
  bare.clear();
  EXPECT_EQ(bare.len(), 0u);
  EXPECT_EQ(bare.get_token_count(), 0);
}

// After compaction the context holds the prompt, the summary as a user message and, if there was
// one, the last text shown to the user.
TEST(ContextManager, CompactLeavesSystemSummaryAndLastShownText) {
  const std::string summary = "## Q&A\n**Q:** files?\n**A:** three";
  const std::string summary_message = "<conversation_summary>\n" + summary + "\n</conversation_summary>";

  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::optional<std::string> kept_text;
  };
  // The first row shows text twice, and only the later one may survive. The second has an
  // assistant reply but no text, so nothing follows the summary.
  const Case cases[] = {
      {"message + finish reply",
       {Message::user("how many files?"),
        Message::assistant(std::nullopt, {call("message", {{"text", "Looking..."}}), call("local_pc", {{"action", "list"}}, "c2")}),
        Message::tool_result("call_1", "message", "{\"success\": true}"), Message::tool_result("c2", "local_pc", "a b c"),
        Message::assistant(std::nullopt, {call("message", {{"text", "There are three files."}}), call("finish", Json::object(), "c3")}),
        Message::tool_result("call_1", "message", "{}"), Message::tool_result("c3", "finish", "{}")},
       "There are three files."},
      {"no assistant text", {Message::user("q"), Message::assistant(std::nullopt, {call("local_pc", {{"action", "list"}})})}, std::nullopt},
  };
  for (const auto& c : cases) {
    ContextManager ctx("the system prompt");
    for (const auto& m : c.messages) ctx.add_message(m);
    // A large count that compaction has to replace, checked against a fresh estimate below.
    ctx.update_token_count(korvex::TokenUsage{100000, 0});
    ctx.compact(summary);

    const auto& ms = ctx.messages();
    ASSERT_EQ(ms.size(), c.kept_text ? 3u : 2u) << c.what;
    EXPECT_EQ(ms[0].role, "system");
    EXPECT_EQ(ms[0].content, "the system prompt");
    EXPECT_EQ(ms[1].role, "user");
    EXPECT_EQ(ms[1].content, summary_message);
    // The third message exists only when there was text to keep, so it may be indexed only here.
    if (c.kept_text) {
      EXPECT_EQ(ms[2].role, "assistant");
      EXPECT_EQ(ms[2].content, *c.kept_text);
      // The kept text becomes a plain reply without calls. Their tool results are gone after
      // compaction, so a call left here would have no result.
      EXPECT_TRUE(ms[2].tool_calls.empty());
      EXPECT_FALSE(ms[2].reasoning_content);
    }
    EXPECT_EQ(ctx.get_token_count(), korvex::estimate_messages_tokens(ms)) << c.what;
    // The lookup gives the kept text again, or nothing; the summary is a user message and is never
    // taken for it.
    EXPECT_EQ(ctx.get_last_assistant_content(), c.kept_text) << c.what;
  }
}

TEST(ContextManager, CompactTwiceFoldsTheOldSummaryAway) {
  ContextManager ctx("sys");
  ctx.add_user_message("q1");
  ctx.add_assistant_message(Message::assistant("a1"));
  // Leaves the prompt, the first summary and a1, so the context holds five messages before the
  // second compaction.
  ctx.compact("first");
  ctx.add_user_message("q2");
  ctx.add_assistant_message(Message::assistant("a2"));
  ctx.compact("second");
  // Summaries do not pile up: the first summary and a1 are both gone, replaced by the second
  // summary and a2.
  ASSERT_EQ(ctx.len(), 3u);
  EXPECT_EQ(ctx.messages()[1].content, "<conversation_summary>\nsecond\n</conversation_summary>");
  EXPECT_EQ(ctx.messages()[2].content, "a2");
}
