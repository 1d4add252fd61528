/*
 * Checks two ways of spotting repeats: a loose one for text, which scores shared words and hides
 * content too close to what was last shown, and an exact one for tool calls, which compares the
 * tool name and arguments. Text is judged against a threshold, while a single differing argument
 * value makes two calls distinct. All the functions are called directly on values built in the
 * tests.
 */
#include <gtest/gtest.h>

#include "core/dedup.h"

using korvex::Json;
using korvex::ToolCall;

// The score is the number of distinct words in both texts divided by the number of distinct words
// in either, after lower-casing.
TEST(TextSimilarity, WordSetJaccard) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  // Texts without any words score 0.0 even against each other, so two blanks do not count as equal
  // and there is no division by zero.
  const Case cases[] = {
      {"Hello World", "hello world", 1.0},
      {"ПРИВЕТ Мир", "привет мир", 1.0},
      {"one two three four five", "one two three four", 0.8},          // 4 common of 5
      {"a b c d e f", "a b c d e", 5.0 / 6.0},                            // 5 common of 6
      {"   \t\n ", "anything at all", 0.0},
      {"", "", 0.0},
      {"word word word", "word", 1.0},                                    // repeats count once
      {"done.", "done", 0.0},                                             // punctuation stays on the word
      {"a\u00a0b\u3000c", "a b c", 1.0},                                  // Unicode spaces split words
      {"tab\tand\nnewline\r\nruns", "tab and newline runs", 1.0},
      {"x y", "z w", 0.0},
      {"İSTANBUL", "i\u0307stanbul", 1.0},                                      // full mapping: İ → i + combining dot
      {"ΟΔΟΣ ΚΟΣΜΟΣ", "οδος κοσμος", 1.0},                                // final sigma in context
      {"Straße", "STRASSE", 0.0},                                         // lower-casing, not case folding
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(korvex::text_similarity(c.a, c.b), c.expected) << c.a << " | " << c.b;
    // Swapping the texts must not change the score.
    EXPECT_DOUBLE_EQ(korvex::text_similarity(c.b, c.a), c.expected) << "symmetric: " << c.a;
  }
}

TEST(DisplayFilter, ShowsUnlessNearlyTheSame) {
  struct Case {
    const char* content;
    const char* last;
    bool shown;
  };
  // Content is hidden only when its score is strictly above the threshold, so 4 of 5 shared words
  // is still shown and 5 of 6 is not. Blank content or a blank previous text scores 0 and is
  // shown.
  const Case cases[] = {
      {"anything", "", true},
      {"", "", true},
      {"The Answer is 42", "the answer IS 42", false},
      {"one two three four five", "one two three four", true},  // exactly 0.8 is shown
      {"a b c d e f", "a b c d e", false},                      // 0.83 is a repeat
      {"   ", "previous text", true},
      {"Completely different reply", "previous text", true},
  };
  for (const auto& c : cases) EXPECT_EQ(korvex::should_display_content(c.content, c.last), c.shown) << c.content;

  // Three of four words are shared, a score of 0.75: hidden at 0.7, but shown when the threshold
  // is 0.75 itself.
  EXPECT_FALSE(korvex::should_display_content("a b c d", "a b c", 0.7));  // 0.75 above a lower threshold
  EXPECT_TRUE(korvex::should_display_content("a b c d", "a b c", 0.75));
}

namespace {
ToolCall tc(std::string id, std::string name, Json args) { return ToolCall{std::move(id), std::move(name), std::move(args)}; }

// Reduces calls to their ids, the only part that tells which of several identical calls was kept.
std::vector<std::string> ids(const std::vector<ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.id);
  return out;
}
}  // namespace

TEST(DeduplicateToolCalls, RepeatsFoundRegardlessOfMemberOrderAndIds) {
  // nested_a and nested_b hold the same data with members in a different order at several depths,
  // including inside an array element. nested_c differs from nested_b only in the innermost y, 3
  // instead of 2.
  Json nested_a = Json::parse(R"({"action": "write", "opts": {"mode": "w", "enc": "utf-8", "deep": {"b": 1, "a": [{"y": 2, "x": 1}]}}})");
  Json nested_b = Json::parse(R"({"opts": {"deep": {"a": [{"x": 1, "y": 2}], "b": 1}, "enc": "utf-8", "mode": "w"}, "action": "write"})");
  Json nested_c = Json::parse(R"({"opts": {"deep": {"a": [{"x": 1, "y": 3}], "b": 1}, "enc": "utf-8", "mode": "w"}, "action": "write"})");

  struct Case {
    const char* what;
    std::vector<ToolCall> calls;
    std::vector<std::string> unique;
    std::vector<std::string> repeats;
  };
  // The first of several equal calls is kept and the later ones go to repeats, both lists in input
  // order. Members may come in any order, but array elements may not, and 1 and 1.0 differ because
  // the written forms are compared.
  const Case cases[] = {
      {"same members, other order",
       {tc("1", "web_search", {{"query", "погода"}, {"action", "search"}}), tc("2", "web_search", {{"action", "search"}, {"query", "погода"}})},
       {"1"},
       {"2"}},
      {"differ only in ids", {tc("a", "finish", Json::object()), tc("b", "finish", Json::object())}, {"a"}, {"b"}},
      {"sorted at every depth", {tc("1", "local_pc", nested_a), tc("2", "local_pc", nested_b)}, {"1"}, {"2"}},
      {"one nested value differs", {tc("1", "local_pc", nested_b), tc("2", "local_pc", nested_c)}, {"1", "2"}, {}},
      {"same arguments, other tool", {tc("1", "python", {{"action", "reset"}}), tc("2", "local_pc", {{"action", "reset"}})}, {"1", "2"}, {}},
      {"three identical", {tc("1", "vision", {{"path", "a.png"}}), tc("2", "vision", {{"path", "a.png"}}), tc("3", "vision", {{"path", "a.png"}})},
       {"1"},
       {"2", "3"}},
      {"interleaved keeps input order",
       {tc("1", "message", {{"text", "hi"}}), tc("2", "local_pc", {{"action", "list"}}), tc("3", "message", {{"text", "hi"}}),
        tc("4", "finish", Json::object()), tc("5", "local_pc", {{"action", "list"}})},
       {"1", "2", "4"},
       {"3", "5"}},
      {"1 and 1.0 are different texts", {tc("1", "python", {{"n", 1}}), tc("2", "python", {{"n", 1.0}})}, {"1", "2"}, {}},
      {"array order matters", {tc("1", "t", {{"l", {1, 2}}}), tc("2", "t", {{"l", {2, 1}}})}, {"1", "2"}, {}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto out = korvex::deduplicate_tool_calls(c.calls);
    EXPECT_EQ(ids(out.unique), c.unique) << c.what;
    EXPECT_EQ(ids(out.repeats), c.repeats) << c.what;
  }
}

TEST(DeduplicateToolCalls, KeyIsNameAndSortedOneLineJson) {
  const ToolCall call = tc("x", "local_pc", Json::parse(R"({"path": "файл.txt", "b": {"z": 1, "a": [true, null]}, "a": 0.5})"));
  const std::string key = korvex::tool_call_key(call);
  EXPECT_EQ(key.substr(0, 8), "local_pc");
  // Searches for the JSON instead of comparing the whole key, which leaves the separator after the
  // name open. Members are sorted at both levels, the array keeps its order and the Cyrillic path
  // stays unescaped.
  EXPECT_NE(key.find(R"({"a": 0.5, "b": {"a": [true, null], "z": 1}, "path": "файл.txt"})"), std::string::npos) << key;
}
