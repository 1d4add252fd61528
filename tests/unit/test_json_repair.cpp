// The lenient repairer on what models really write, and its promise to always end.
#include <random>

#include <gtest/gtest.h>

#include "common/json_text.h"
#include "llm/json_repair.h"

using korvex::Json;
using korvex::parse_json_safe;
using korvex::repair_json;

// Output is compared as exact text, so a case pins member order, the blank after each comma and
// colon, and the spelling of numbers, not just the value.
TEST(JsonRepair, MendsRealWorldBrokenOutput) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;  // one-line JSON
  };
  // A cut-off text keeps what arrived ("Hello, wor), but a member cut before its value goes whole:
  // {"a": 1, "b": leaves {"a": 1}. 12345678901234567890 stays an integer because it fits in 64
  // unsigned bits.
  const std::vector<Case> cases = {
      {"trailing commas", R"({"a": [1, 2,], "b": 3,})", R"({"a": [1, 2], "b": 3})"},
      {"single quotes", R"({'path': 'C:/tmp/x.txt', 'note': 'say "hi"'})", R"({"path": "C:/tmp/x.txt", "note": "say \"hi\""})"},
      {"unquoted keys", R"({path: "/tmp", max_results: 5})", R"({"path": "/tmp", "max_results": 5})"},
      {"python literals", R"({"recursive": True, "force": False, "limit": None})",
       R"({"recursive": true, "force": false, "limit": null})"},
      {"truncated inside a text", R"({"action": "write", "content": "Hello, wor)", R"({"action": "write", "content": "Hello, wor"})"},
      {"truncated after a member", R"({"action": "list", "path": "/tmp")", R"({"action": "list", "path": "/tmp"})"},
      {"truncated nesting", R"({"a": {"b": [1, 2, {"c": "d)", R"({"a": {"b": [1, 2, {"c": "d"}]}})"},
      {"truncated after a key", R"({"a": 1, "b")", R"({"a": 1})"},
      {"truncated after a colon", R"({"a": 1, "b": )", R"({"a": 1})"},
      {"line comments", "{\n  // the file to read\n  \"path\": \"a.txt\" # why\n}", R"({"path": "a.txt"})"},
      {"block comment", R"({"a": /* first */ 1})", R"({"a": 1})"},
      {"code fence", "```json\n{\"query\": \"weather\"}\n```", R"({"query": "weather"})"},
      {"code fence, no language", "```\n{\"query\": \"weather\",}\n```\n", R"({"query": "weather"})"},
      {"prose around", "Sure! Here are the arguments:\n{\"n\": 3}\nLet me know.", R"({"n": 3})"},
      {"two objects: the first counts", R"({"a": 1}{"b": 2})", R"({"a": 1})"},
      {"missing commas", "{\"a\": 1\n\"b\": 2}", R"({"a": 1, "b": 2})"},
      {"unescaped inner quotes", R"({"text": "He said "hi" to me", "n": 1})", R"({"text": "He said \"hi\" to me", "n": 1})"},
      {"raw line break in a text", "{\"code\": \"print(1)\nprint(2)\"}", R"x({"code": "print(1)\nprint(2)"})x"},
      {"unknown escapes kept", R"({"path": "C:\Users\me", "re": "\d+"})", R"({"path": "C:\\Users\\me", "re": "\\d+"})"},
      {"unicode escapes", R"({"t": "\u041f\u0440\u0438 \ud83d\ude00"})", R"({"t": "При 😀"})"},
      {"raw Cyrillic", "{'t': 'Привет',}", R"({"t": "Привет"})"},
      {"unquoted text value", R"({"mode": fast, "n": 2})", R"({"mode": "fast", "n": 2})"},
      {"numbers", R"({"a": -1.5e3, "b": .5, "c": +7, "d": 12345678901234567890})",
       R"({"a": -1500.0, "b": 0.5, "c": 7, "d": 12345678901234567890})"},
      {"date is text", R"({"when": 2024-01-05})", R"({"when": "2024-01-05"})"},
      {"braces missing", R"("path": "/tmp", "recursive": true)", R"({"path": "/tmp", "recursive": true})"},
      {"bare key: value", "path: /tmp/a b.txt", R"({"path": "/tmp/a b.txt"})"},
      {"mismatched closer", R"({"a": [1, 2}, "b": 3})", R"({"a": [1, 2], "b": 3})"},
      {"top-level array", "[1, 2,", "[1, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = repair_json(c.input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.expected);
  }
}

// Failure is an empty optional, not "null" or "{}". Even "true", which is valid JSON, is refused,
// as are blank text and a fence with nothing in it.
TEST(JsonRepair, TextWithoutAnyJsonIsAFailure) {
  for (const char* text : {"", "   ", "I cannot help with that.", "```\n```", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(repair_json(text).has_value());
  }
}

// The warning depends on whether repair was needed, the result on whether an object came out: "[1,
// 2]" silently gives {}, "[1, 2,]" gives {} with a warning. Empty input gives {} quietly.
TEST(JsonRepair, ParseJsonSafeWarnsOnlyWhenItHadTo) {
  struct Case {
    const char* input;
    const char* expected;
    const char* output;  // exact standard output
  };
  // This string must outlive cases, which keeps its c_str(). It has 7 + 120 + 2 = 129 characters,
  // so the expected warning shows the 7 opening ones and 93 of the x's.
  const std::string long_text = "{'k': '" + std::string(120, 'x') + "'}";
  const std::vector<Case> cases = {
      {"", "{}", ""},
      {R"({"a": 1})", R"({"a": 1})", ""},
      {"[1, 2]", "{}", ""},
      {"42", "{}", ""},
      {"{'a': 1}", R"({"a": 1})", "[LLM WARNING] JSON repaired: {'a': 1}...\n"},
      {"[1, 2,]", "{}", "[LLM WARNING] JSON repaired: [1, 2,]...\n"},
      {long_text.c_str(), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    testing::internal::CaptureStdout();
    const Json v = parse_json_safe(c.input);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.expected) {
      EXPECT_EQ(korvex::to_json_line(v), c.expected);
      EXPECT_EQ(out, c.output);
    } else {
      // The head is the first 100 characters of the input.
      EXPECT_EQ(v["k"], std::string(120, 'x'));
      EXPECT_EQ(out, "[LLM WARNING] JSON repaired: " + long_text.substr(0, 100) + "...\n");
    }
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(parse_json_safe("no json here"), Json::object());
  const std::string out = testing::internal::GetCapturedStdout();
  // The parser's reason sits between the two pieces checked here and is left open, so a
  // differently worded parser message does not break the test.
  EXPECT_EQ(out.rfind("[LLM WARNING] JSON parse failed: ", 0), 0u) << out;
  EXPECT_NE(out.find(", text: no json here...\n"), std::string::npos) << out;
}

// Never throws, never hangs, and whatever it gives back is strict JSON. Random bytes, random
// cuts of real arguments, and deep nesting.
TEST(JsonRepair, FuzzedInputAlwaysEnds) {
  // A constant seed and plain remainders rather than a standard distribution: the generator's
  // sequence is defined by the C++ standard, so a failing input comes back on the next run.
  std::mt19937 rng(20240607);
  // \xff cannot occur in UTF-8 and \xd0 needs a byte after it, so random picks often break a
  // character.
  const std::string alphabet = "{}[]\"':,\\/*#`-+.0123456789eEtrufalsnNTF \n\tabc\xd0\x9f\xff";
  const std::vector<std::string> seeds = {
      R"({"action": "write_file", "path": "/tmp/отчёт.txt", "content": "line1\nline2 \"q\"", "n": [1, 2.5, -3e2, true, null]})",
      "```json\n{'a': {'b': [True, None, {'c': 'd'}]}, // note\n 'e': 1,}\n```",
  };
  // Parsing with exceptions off reports bad text as a discarded value, so a failure shows the
  // input instead of ending the run.
  auto check = [](const std::string& input) {
    std::optional<std::string> out;
    EXPECT_NO_THROW(out = repair_json(input)) << input;
    if (out) EXPECT_FALSE(Json::parse(*out, nullptr, false).is_discarded()) << input;
    EXPECT_NO_THROW(parse_json_safe(input));
  };
  // parse_json_safe prints for broken input; the capture swallows those warnings, and its text is
  // dropped after the last check.
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 80, ' ');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    check(s);
  }
  for (const std::string& seed : seeds) {
    // The bound is inclusive, so the empty and the full text are tried too; cuts go by byte and
    // can halve a Cyrillic letter.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) check(seed.substr(0, cut));
    for (int i = 0; i < 500; ++i) {
      std::string s = seed;
      for (int k = 0; k < 3; ++k) s[rng() % s.size()] = alphabet[rng() % alphabet.size()];
      check(s);
    }
  }
  // A repairer that recursed once per bracket with no limit could run out of stack on these.
  check(std::string(100000, '['));
  check(std::string(100000, '{'));
  check(std::string(50000, '"'));
  check("{\"a\": " + std::string(100000, '\\'));
  std::string nested;
  // Each round opens an object and an array, 100 levels in all; "]}" closes them from the inside
  // out.
  for (int i = 0; i < 50; ++i) nested += "{\"k\": [";
  check(nested);
  testing::internal::GetCapturedStdout();
  // Cut-off nesting is closed in order.
  std::string closers;
  for (int i = 0; i < 50; ++i) closers += "]}";
  EXPECT_EQ(*repair_json(nested), korvex::to_json_line(Json::parse(nested + closers)));
}
