#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "common/json.h"
#include "common/text.h"
#include "core/tokens.h"
#include "support/test_util.h"

namespace fs = std::filesystem;
using korvex::count_tokens;
using korvex::encode_tokens;
using Ids = std::vector<std::uint32_t>;

namespace {

struct Sample {
  std::string name;
  std::string text;
};

// The ids npm tiktoken (encode_ordinary) gives for each text, computed by the peer script in
// one node process. Empty when no peer folder is configured.
std::vector<Ids> reference_ids(const std::vector<Sample>& samples) {
  const QByteArray peers = qgetenv("KORVEX_PEERS_DIR");
  if (peers.isEmpty()) return {};
  QTemporaryDir dir;
  korvex::Json texts = korvex::Json::array();
  for (const auto& s : samples) texts.push_back(s.text);
  const std::string input = dir.filePath("texts.json").toStdString();
  korvex::test::write_file(input, texts.dump());

  QProcess node;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KORVEX_PEERS_DIR", QString::fromLocal8Bit(peers));
  node.setProcessEnvironment(env);
  node.start("node", {QString(KORVEX_SOURCE_DIR "/tests/peers/tiktoken_encode.js"), QString::fromStdString(input)});
  if (!node.waitForFinished(120000) || node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0) {
    throw std::runtime_error("reference encoder failed: " + node.readAllStandardError().toStdString());
  }
  const auto out = korvex::Json::parse(node.readAllStandardOutput().toStdString());
  std::vector<Ids> ids;
  for (const auto& row : out) ids.push_back(row.get<Ids>());
  return ids;
}

// Compares ids and counts with the reference; on a difference, reports where it starts.
void expect_same_as_reference(const std::vector<Sample>& samples) {
  if (qgetenv("KORVEX_PEERS_DIR").isEmpty()) GTEST_SKIP() << "KORVEX_PEERS_DIR is not set (scripts/test sets it)";
  const std::vector<Ids> expected = reference_ids(samples);
  ASSERT_EQ(expected.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Ids ours = encode_tokens(samples[i].text);
    const auto [a, b] = std::mismatch(ours.begin(), ours.end(), expected[i].begin(), expected[i].end());
    EXPECT_TRUE(a == ours.end() && b == expected[i].end())
        << samples[i].name << ": first difference at token " << (a - ours.begin()) << " of " << ours.size()
        << " (reference has " << expected[i].size() << ")";
    EXPECT_EQ(count_tokens(samples[i].text), expected[i].size()) << samples[i].name;
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<Sample> corpus_files() {
  std::vector<Sample> samples;
  for (const auto& entry : fs::directory_iterator(KORVEX_SOURCE_DIR "/tests/data/tokens")) {
    samples.push_back({entry.path().filename().string(), korvex::test::read_file(entry.path().string())});
  }
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
  return samples;
}

// Texts that sit on the edges of the split rules: white space that is and is not Unicode
// White_Space, case-folded contractions, digit runs, pieces long enough for the heap merge.
std::vector<Sample> edge_cases() {
  const std::string nel = "\xC2\x85";      // U+0085, White_Space
  const std::string bom = "\xEF\xBB\xBF";  // U+FEFF, not White_Space
  const std::string nbsp = "\xC2\xA0";
  const std::string mvs = "\xE1\xA0\x8E";  // U+180E, no longer White_Space
  std::string letters;
  for (int i = 0; i < 1000; ++i) letters += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return {
      {"1000-letter word", letters},
      {"1000 same letters", std::string(1000, 'z')},
      {"long Cyrillic word", repeat("щзюжф", 120)},
      {"long digit run", repeat("9876543210", 40)},
      {"long punctuation run", repeat("!?-=+*", 100)},
      {"long emoji run", repeat("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 150)},
      {"upper-case contractions", "DON'T YOU'RE I'M HE'D WE'LL THEY'VE IT'S 'S 'T"},
      {"long s folds to s", "it'\xC5\xBF it'\xC5\xBF\xC5\xBF"},
      {"Kelvin sign", "'\xE2\x84\xAA 'k"},
      {"apostrophe alone", "' '' ''' a' 'a"},
      {"endoftext as text", "<|endoftext|>"},
      {"fim_prefix as text", "<|fim_prefix|>"},
      {"NEL between words", "a" + nel + "b"},
      {"NEL runs", "x" + nel + nel + nel + "y " + nel + " z" + nel},
      {"NEL before newline", "a" + nel + "\nb" + nel + "\r\n"},
      {"NEL at end", "end" + nel},
      {"BOM between words", "a" + bom + "b"},
      {"BOM after blank", "a " + bom + "b " + bom + bom},
      {"BOM at start", bom + "text"},
      {"no-break spaces", "a" + nbsp + nbsp + "b" + nbsp},
      {"Mongolian vowel separator", "a" + mvs + "b ! " + mvs + "a " + mvs},
      {"NEL after blank", "! " + nel + "a " + nel},
      {"only blanks", std::string(100, ' ')},
      {"blanks then word", std::string(17, ' ') + "word"},
      {"CRLF runs", repeat("\r\n", 30) + "x" + repeat(" \r\n", 5)},
      {"tabs and newlines", "\t\t\n\n\t \n \t\t\tx\t\n"},
      {"single byte", "a"},
      {"single newline", "\n"},
      {"combining marks", "e\xCC\x81 a\xCC\x8A\xCC\x81 \xCC\x81\xCC\x81"},
  };
}

// Pseudo-random texts from a pool of characters chosen for the split rules' boundaries.
std::vector<Sample> random_mixed_texts() {
  const std::vector<std::string> pool = {
      "a", "Z", "s", "S", "t", "'", "'", "0", "7", " ", " ", " ", "\t", "\n", "\r", "\r\n", "\xC2\x85",
      "\xC2\xA0", "\xEF\xBB\xBF", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE1\xA0\x8E", "\xE2\x80\x8B", "\x1C", ".", ",", "!", "-", "_", "<|", "|>",
      "\xD0\xB6", "\xD0\x96", "\xE4\xB8\xAD", "\xF0\x9F\x91\x8D", "\xF0\x9F\x8F\xBD", "\xE2\x80\x8D",
      "\xCC\x81", "\xD9\xA3", "\xC2\xBD", "\xE2\x85\xAB", "\xC5\xBF", "\xE2\x80\x99", "\xEF\xBC\x91",
      "the", "ing", "12345", "    ", "\n\n",
  };
  std::mt19937 rng(20240517);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> length(1, 60);
  std::vector<Sample> samples;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pool[pick(rng)];
    samples.push_back({"random #" + std::to_string(i), text});
  }
  return samples;
}

std::string utf8(char32_t cp) {
  std::string out;
  korvex::append_utf8(out, cp);
  return out;
}

// Every code point of the planes in use, in contexts where being a letter, a number, white
// space or none of these gives different tokens: "X's " splits as "X" + "'s" only after a
// letter or number, "X1 " joins X and the digit only when X is a number.
std::vector<Sample> every_code_point() {
  std::vector<Sample> samples;
  for (const char32_t plane : {0x00000, 0x10000, 0x20000, 0x30000, 0xE0000}) {
    for (char32_t block = plane; block < plane + 0x10000; block += 0x100) {
      std::string text;
      for (char32_t cp = block; cp < block + 0x100; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string c = utf8(cp);
        text += c + "'s " + c + "1 ";
      }
      char name[32];
      std::snprintf(name, sizeof name, "U+%04X..U+%04X", static_cast<unsigned>(block),
                    static_cast<unsigned>(block + 0xFF));
      samples.push_back({name, text});
    }
  }
  return samples;
}

}  // namespace

TEST(Tokens, CorpusFilesMatchReference) { expect_same_as_reference(corpus_files()); }

TEST(Tokens, EdgeCasesMatchReference) { expect_same_as_reference(edge_cases()); }

TEST(Tokens, RandomMixedTextsMatchReference) { expect_same_as_reference(random_mixed_texts()); }

// Catches a regex library whose Unicode tables differ from the reference's.
TEST(Tokens, EveryCodePointClassMatchesReference) { expect_same_as_reference(every_code_point()); }

TEST(Tokens, WholeCorpusAsOneTextMatchesReference) {
  std::string all;
  for (const auto& s : corpus_files()) all += s.text;
  for (const auto& s : edge_cases()) all += s.text;
  expect_same_as_reference({{"all texts joined", all}});
}

// Ids taken from the reference encoder, so that the white-space rules stay checked even
// where node is not available.
TEST(Tokens, KnownIds) {
  struct Case {
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"", {}},
      {"hello world", {15339, 1917}},
      {"<|endoftext|>", {27, 91, 8862, 728, 428, 91, 29}},
      {"a\xC2\x85" "b", {64, 126, 227, 65}},
      {"a\xC2\x85\xC2\x85 b", {64, 126, 227, 126, 227, 293}},
      {"a\xEF\xBB\xBF" "b", {64, 3305, 65}},
      {"a \xEF\xBB\xBF" "b", {64, 76880, 65}},
      {"! \xC2\x85" "a", {0, 220, 126, 227, 64}},      // U+0085 is white space
      {"! \xE1\xA0\x8E" "a", {0, 87189, 254, 236, 64}},  // U+180E is not
      {"DON'T", {85741, 17773}},
      {"1234567", {4513, 10961, 22}},
      {"  \r\n\r\nx", {73845, 87}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_tokens(c.text), c.ids) << c.text;
}

TEST(Tokens, BadUtf8CountsAsReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    std::string bad;
    std::string decoded;
  } cases[] = {
      {"a\xFF" "b", "a" + replacement + "b"},
      {"\xC3", replacement},
      {"x \xE2\x82 y", "x " + replacement + " y"},
      {"\xED\xA0\x80", replacement},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_tokens(c.bad), encode_tokens(c.decoded)) << c.decoded;
    EXPECT_EQ(count_tokens(c.bad), count_tokens(c.decoded)) << c.decoded;
  }
}

TEST(Tokens, LongPiecesDoNotExhaustTheSplitter) {
  // One piece each, far longer than any ordinary text holds.
  const std::string letters(1'000'000, 'q');
  const std::string blanks(1'000'000, ' ');
  EXPECT_GT(count_tokens(letters), 0u);
  EXPECT_GT(count_tokens(blanks + "x"), 0u);
  // A run of blanks before a word keeps its last blank for the word.
  EXPECT_EQ(count_tokens(blanks + "x"), count_tokens(blanks.substr(1)) + count_tokens(" x"));
}

TEST(Tokens, SameResultsFromSeveralThreads) {
  std::vector<Sample> samples = corpus_files();
  for (auto& s : random_mixed_texts()) samples.push_back(std::move(s));
  std::vector<Ids> expected;
  for (const auto& s : samples) expected.push_back(encode_tokens(s.text));

  constexpr int THREADS = 4;
  std::vector<int> mismatches(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
          const std::size_t k = (i + static_cast<std::size_t>(t) * 37) % samples.size();
          if (encode_tokens(samples[k].text) != expected[k]) ++mismatches[t];
          if (count_tokens(samples[k].text) != expected[k].size()) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// A missing or damaged rank file is a clear error. The table is loaded once per process, so
// each case runs in a fresh child process of this test.
TEST(TokensDeathTest, MissingOrDamagedRankFileIsClearError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct RestoreDataDir {
    QByteArray saved = qgetenv("KORVEX_DATA_DIR");
    ~RestoreDataDir() { qputenv("KORVEX_DATA_DIR", saved); }
  } restore;
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const int hi = b >> 2, lo = (b & 3) << 4;
    all_bytes += std::string{digits[hi], digits[lo], '=', '='} + " " + std::to_string(b) + "\n";
  }
  const struct {
    const char* name;
    const char* content;  // nullptr: no file at all
    std::string expected;
  } cases[] = {
      {"missing", nullptr, "cannot read the token rank file .*cl100k_base\\.tiktoken"},
      {"bad base64", "IQ== 0\nI*== 1\n", "line 2: bad Base64"},
      {"bad rank", "IQ== zero\n", "line 1: bad rank"},
      {"twice", "IQ== 0\nIQ== 1\n", "line 2: token listed twice"},
      {"lacks a byte", "IQ== 0\n", "lacks the single byte 0"},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    if (c.content) korvex::test::write_file(dir.filePath("cl100k_base.tiktoken").toStdString(), c.content);
    qputenv("KORVEX_DATA_DIR", dir.path().toUtf8());
    EXPECT_EXIT(
        {
          try {
            count_tokens("x");
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            std::exit(3);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(3), c.expected)
        << c.name;
  }
  // A well-formed file loads: every byte is a token of its own.
  QTemporaryDir dir;
  korvex::test::write_file(dir.filePath("cl100k_base.tiktoken").toStdString(), all_bytes);
  qputenv("KORVEX_DATA_DIR", dir.path().toUtf8());
  EXPECT_EXIT(std::exit(static_cast<int>(count_tokens("ab c"))), ::testing::ExitedWithCode(4), "");
}
