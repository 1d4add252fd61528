// The shared text rules: decoding bytes from files and processes, native line ends, trailing
// white space, and the head and middle cuts for the model.
#include <gtest/gtest.h>

#include "common/text_io.h"
#include "common/text.h"
#include "common/truncate.h"
#include "skills/builtin/file_search.h"

using namespace korvex;

TEST(TextIo, DecodeReplacesBadBytesAndNormalisesLineEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain\n", "plain\n"},
      {"a\r\nb", "a\nb"},
      {"a\rb\r", "a\nb\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"\r\n\r\n", "\n\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff!", "bad \xEF\xBF\xBD!"},
      {"cut \xe2\x82", "cut \xEF\xBF\xBD"},  // a sequence broken off at the end
      {"\xc0\xaf", "\xEF\xBF\xBD"},          // an overlong form
      {std::string(20, 'x') + "\xe9" + std::string(20, 'y'), std::string(20, 'x') + "\xEF\xBF\xBD" + std::string(20, 'y')},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_text(in), out) << in;
    std::string scratch;
    EXPECT_EQ(decode_text_view(in, scratch), out) << in;
  }
}

TEST(TextIo, NativeLineEnds) {
#ifdef _WIN32
  EXPECT_EQ(native_line_ends("a\nb\r\nc"), "a\r\nb\r\nc");
#else
  EXPECT_EQ(native_line_ends("a\nb\r\nc"), "a\nb\r\nc");
#endif
}

TEST(TextIo, TrimRightRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x  \t\n", "x"},
      {"x\xc2\xa0\xe3\x80\x80", "x"},  // no-break space, ideographic space
      {"  lead", "  lead"},
      {"при", "при"},
      {"\xd0\xb0 ", "\xd0\xb0"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_right(in), out) << in;
}

TEST(TextIo, TrimKeepsBytesThatAreNotUtf8AndRefusesOverlongSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1c a \xff ", "a \xff"},
      {"\xe2\x80\x83x\xe2\x80\xa8", "x"},  // em space, line separator
      {"\xc0\xa0x", "\xc0\xa0x"},          // an overlong blank is not a blank
      {"\xe3\x80", "\xe3\x80"},            // a sequence cut short
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Truncate, HeadAndMiddleCutsCountCharacters) {
  EXPECT_EQ(cut_head("abcdef", 6, "~"), "abcdef");
  EXPECT_EQ(cut_head("abcdefg", 6, "~"), "abcdef~");
  EXPECT_EQ(cut_head("жжжж", 3, "~"), "жжж~");
  EXPECT_EQ(cut_middle("abcd", 2, "~"), "abcd");
  EXPECT_EQ(cut_middle("abcde", 2, "~"), "ab~de");
  EXPECT_EQ(cut_middle("яблоко!", 3, "|"), "ябл|ко!");
}

TEST(NameMatch, ShellStylePatternsWithinOneComponent) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*", ".hidden", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"?", "я", true},
      {"??", "я", false},
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[a-c]*", "cat", true},
      {"[a-c]*", "dog", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[unclosed", "[unclosed", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"**", "anything", true},
      {"File.TXT", "file.txt",
#ifdef _WIN32
       true
#else
       false
#endif
      },
  };
  for (const auto& c : cases) EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}
