// The shared text rules: decoding bytes from files and processes, native line ends, trailing
// white space, and the head and middle cuts for the model.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QTemporaryDir>

#include "common/files.h"
#include "common/text_io.h"
#include "common/text.h"
#include "common/truncate.h"
#include "skills/builtin/file_search.h"
#include "support/test_util.h"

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

TEST(Truncate, ReadableLineCollapsesWhiteSpaceAndControlsAndCutsByCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  a \t\r\n b  ", 10, "a b"},
      {"a\u00A0\u2028\u3000b", 10, "a b"},       // Unicode white space
      {"a\x7f\u0085\u009b" "b", 10, "a b"},     // DEL and C1 controls
      {"\x01\x02", 10, ""},
      {"abcde", 5, "abcde"},                    // exactly at the bound: nothing cut
      {"abcde   ", 5, "abcde"},
      {"abc def", 5, "abc d\u2026"},
      {"abcd ef", 4, "abcd\u2026"},             // the blank before a cut is not kept
      {"жжжжжж", 3, "жжж\u2026"},
      {"ok\xc3(\xe2\x82", 10, "ok\uFFFD(\uFFFD"},  // each bad sequence one replacement
  };
  for (const Case& c : cases) EXPECT_EQ(readable_line(c.in, c.max), c.out) << c.in;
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

// ---- files from outside, read within bounds ----

namespace {

struct TempFolder {
  QTemporaryDir dir;
  std::filesystem::path path(const std::string& name) const {
    return std::filesystem::path(dir.path().toStdString()) / name;
  }
};

// Every block of a file as one text: cut heads in brackets, followed by the line end the file
// had after them.
std::string blocks_of(const std::filesystem::path& file, std::size_t max_line) {
  InputFile input(file);
  EXPECT_TRUE(input.is_open()) << file;
  TextLineReader reader(max_line);
  reader.start(input);
  std::string out;
  TextLineReader::Block block;
  while (reader.next(block)) {
    if (block.cut) out += "[" + std::string(block.text) + "]" + (block.line_end ? "\n" : "");
    else out += block.text;
  }
  EXPECT_TRUE(reader.done());
  EXPECT_FALSE(input.error());
  return out;
}

}  // namespace

TEST(BoundedRead, LinesComeWholeDecodedAndCutBeyondTheBound) {
  TempFolder tmp;
  ASSERT_TRUE(tmp.dir.isValid());
  struct Case {
    std::string bytes, blocks;
  };
  // Eight bytes per line at most; the buffer holds no more, so every case below crosses a read.
  const std::vector<Case> cases = {
      {"", ""},
      {"ab\ncd\n", "ab\ncd\n"},
      {"ab\r\ncd\rde", "ab\ncd\nde"},
      {"abcdefg\r\nh", "abcdefg\nh"},               // CR at the end of one read, its LF in the next
      {"01234567\nxy", "01234567\nxy"},             // a line that just fits is not cut
      {"0123456789abcdef\nxy\n", "[01234567]\nxy\n"},
      {"0123456789abcdef\r\nxy", "[01234567]\nxy"},  // the CR LF after a cut line is one line end
      {"0123456789", "[01234567]"},                 // cut, and the file ends within the line
      {"abcdefg\xd0\xbf\xd1\x80\n.", "[abcdefg]\n."},  // never half a character
      {"abcdef\xd0\xbf\n", "abcdef\xd0\xbf\n"},
      {"a\xff\xfe\n", "a\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {std::string(40, '\0') + "\nz", "[" + std::string(8, '\0') + "]\nz"},
  };
  for (const auto& c : cases) {
    const auto file = tmp.path("case.txt");
    test::write_file(file.string(), c.bytes);
    EXPECT_EQ(blocks_of(file, 8), c.blocks) << c.bytes;
    // With room to spare the same text comes without any cut.
    EXPECT_EQ(blocks_of(file, 1 << 16), decode_text(c.bytes)) << c.bytes;
  }
}

TEST(BoundedRead, WholeFilesOnlyWithinTheirBoundAndOnlyRegularOnes) {
  TempFolder tmp;
  ASSERT_TRUE(tmp.dir.isValid());
  test::write_file(tmp.path("ten.bin").string(), "0123456789");
  FileBytes read = read_file_bounded(tmp.path("ten.bin"), 10);
  EXPECT_EQ(read.bytes, "0123456789");
  EXPECT_FALSE(read.too_large || read.special || read.error);
  read = read_file_bounded(tmp.path("ten.bin"), 9);
  EXPECT_TRUE(read.too_large);
  EXPECT_TRUE(read.bytes.empty());

  // A sparse file far over the bound is refused from its size, without being read.
  {
    std::ofstream(tmp.path("sparse.bin")) << "";
  }
  std::filesystem::resize_file(tmp.path("sparse.bin"), std::uintmax_t{1} << 32);
  EXPECT_TRUE(read_file_bounded(tmp.path("sparse.bin"), 1 << 20).too_large);

  // A FIFO without a writer must not block, a folder fails with its own error.
  ASSERT_EQ(::mkfifo(tmp.path("pipe").c_str(), 0600), 0);
  EXPECT_TRUE(read_file_bounded(tmp.path("pipe"), 10).special);
  InputFile pipe(tmp.path("pipe"), true);  // even when a listing had called it a file
  EXPECT_TRUE(pipe.special());
  EXPECT_EQ(read_file_bounded(tmp.path(""), 10).error, std::errc::is_a_directory);
  EXPECT_EQ(read_file_bounded(tmp.path("absent"), 10).error, std::errc::no_such_file_or_directory);
}
