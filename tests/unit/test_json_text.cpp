/*
 * Pins the exact text that the JSON writers give and the limits that the parser puts on outside
 * input. The writer tests compare whole strings, so member order, blanks, escapes and the spelling
 * of numbers all count as behaviour. The parser test builds its large inputs from two small
 * lambdas, then checks the outcome and, for a refusal, a part of the reason.
 */
#include <gtest/gtest.h>

#include "common/json_text.h"

using korvex::Json;

TEST(JsonText, OneLineKeepsOrderAndRawUnicode) {
  Json j = Json::object();
  j["z"] = "Привет \"мир\"\n\t\x1f";
  j["a"] = Json::array({1, true, nullptr, Json::object()});
  EXPECT_EQ(korvex::to_json_line(j), "{\"z\": \"Привет \\\"мир\\\"\\n\\t\\u001f\", \"a\": [1, true, null, {}]}");
}

TEST(JsonText, NumbersMatchReferenceText) {
  struct Case { double value; const char* text; };
  // The pairs sit on both sides of the switch to exponents: 1e15 is written out and 1e16 is not,
  // 0.0001 stays and 0.00001 becomes 1e-05. Doubles near 1234567890123456.7 lie 0.25 apart, so
  // that value is held as .75 and its text ends in .8.
  const Case cases[] = {
      {1.0, "1.0"},        {0.1, "0.1"},          {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1.5e16, "1.5e+16"}, {0.0001, "0.0001"},    {0.00001, "1e-05"},          {-2.5, "-2.5"},
      {123456.789, "123456.789"}, {1e100, "1e+100"}, {3.0e-7, "3e-07"},       {0.0, "0.0"},
      {1234567890123456.7, "1234567890123456.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvex::json_number_text(c.value), c.text) << c.value;
}

TEST(JsonText, IndentedUsesTwoBlanks) {
  Json j = Json::object();
  j["a"] = Json::array({1, 2});
  j["b"] = Json::object();
  EXPECT_EQ(korvex::to_json_indented(j), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and b is one.
  EXPECT_EQ(korvex::to_json_line(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonText, OutsideTextDeeperOrWiderThanTheLimitsIsRefusedBeforeParsing) {
  struct Case {
    std::string text;
    bool parses;
    const char* error;  // part of the reason, when refused
  };
  const auto nest = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  // An object of n members {"k0": 0, ...}; its members' colons counted at its own level only.
  const auto wide = [](std::size_t members, const std::string& value = "0") {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + value;
    return text + "}";
  };
  // Two objects of 10000 members pass together while three of 9000 fail, so the bound on the total
  // lies between 20000 and 27000, apart from the bound of 10000 for one object.
  const std::vector<Case> cases = {
      {nest(512, '[', ']'), true, ""},
      {wide(10000), true, ""},
      {wide(10001), false, "more than 10000 members"},
      {wide(300000), false, "more than 10000 members"},
      // Colons of inner objects and inside strings belong to those, not to the outer one.
      {"[" + wide(10000) + ", " + wide(10000) + "]", true, ""},
      {wide(2, wide(9000)), true, ""},
      {wide(10000, "\"a:b:c\""), true, ""},
      // Many wide objects together cost as much as one enormous one.
      {"[" + wide(9000) + ", " + wide(9000) + ", " + wide(9000) + "]", false, "too many members in all"},
      {nest(513, '[', ']'), false, "nested deeper than 512 levels"},
      {nest(200000, '[', ']'), false, "nested deeper than 512 levels"},
      // Brackets inside strings are text, also after an escaped quote.
      {"{\"a\": \"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}", true, ""},
      {"{\"a\": [1, 2", false, "parse error"},
      {"", false, "parse error"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto value = korvex::parse_json(c.text, &error);
    EXPECT_EQ(value.has_value(), c.parses) << c.text.substr(0, 40);
    if (!c.parses) EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}
