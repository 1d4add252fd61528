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
  EXPECT_EQ(korvex::to_json_line(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}
