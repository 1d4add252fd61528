// Splitting peer streams into lines: every way a stream can be cut into pieces gives the same
// lines, over-size lines are dropped with the id they carried, and memory stays bounded.
#include <gtest/gtest.h>

#include "common/line_framer.h"
#include "common/read_budget.h"
#include "common/sse_reader.h"

using namespace korvex;

namespace {

struct Framed {
  std::vector<std::string> lines;
  std::vector<DroppedLine> dropped;
};

// Feeds `stream` in pieces of `piece` bytes.
Framed frame(const std::string& stream, std::size_t piece, std::size_t max_line, LineFramer::Ends ends) {
  Framed out;
  LineFramer framer(max_line, ends);
  // The view is copied at once, so the result does not lean on the framer's buffer after the
  // callback returns.
  const auto on_line = [&](std::string_view l) { out.lines.emplace_back(l); };
  const auto on_drop = [&](const DroppedLine& d) { out.dropped.push_back(d); };
  for (std::size_t i = 0; i < stream.size(); i += piece) framer.feed(std::string_view(stream).substr(i, piece), on_line, on_drop);
  // Reports a last line that had no end: without it the "ccc" of "a\nbb\n\nccc" would be lost.
  framer.finish(on_line, on_drop);
  return out;
}

// Flattens the drops into one comparable text. The id is dumped as JSON, so 42 and "42" differ,
// and every entry ends in a blank, as in "42/87 ".
std::string ids(const Framed& f) {
  std::string out;
  for (const auto& d : f.dropped) out += (d.id ? d.id->dump() : "none") + "/" + std::to_string(d.bytes) + " ";
  return out;
}

}  // namespace

TEST(LineFramer, SameLinesWhateverThePieces) {
  struct Case {
    const char* label;
    std::string stream;
    LineFramer::Ends ends;
    std::vector<std::string> lines;
    std::string dropped;  // "id/bytes " for each dropped line
  };
  // The nested id 9 comes first and the outer "z" only after the 64-byte limit of this test has
  // passed, so the framer must go on tracking depth and strings in a line it will drop.
  const std::string long_tail = R"({"result": {"x": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "id": 9}, "jsonrpc": "2.0", "id": "z"})";
  // The byte count of a dropped line leaves out its line end: 80 x's and a newline give "none/80
  // ".
  const std::vector<Case> cases = {
      {"newline ends", "a\nbb\n\nccc", LineFramer::Ends::Newline, {"a", "bb", "", "ccc"}, ""},
      {"a CR stays in JSON-RPC lines", "a\r\nb\rc\n", LineFramer::Ends::Newline, {"a\r", "b\rc"}, ""},
      {"event streams end lines at CRLF, LF and a lone CR", "data: 1\r\ndata: 2\rdata: 3\n\r\n", LineFramer::Ends::Any,
       {"data: 1", "data: 2", "data: 3", ""}, ""},
      {"a lone CR at the very end", "x\r", LineFramer::Ends::Any, {"x"}, ""},
      {"over-size line with its id first", R"({"jsonrpc": "2.0", "id": 42, "result": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})" "\nok\n",
       LineFramer::Ends::Newline, {"ok"}, "42/87 "},
      {"over-size line with its id last; a nested id is not it", long_tail + "\nok\n", LineFramer::Ends::Newline,
       {"ok"}, "\"z\"/" + std::to_string(long_tail.size()) + " "},
      {"over-size line without an id", std::string(80, 'x') + "\n", LineFramer::Ends::Newline, {}, "none/80 "},
      {"over-size event line: the field name is passed over", R"(data: {"id": 7, "result": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})" "\r\n",
       LineFramer::Ends::Any, {}, "7/79 "},
      {"an id text with an escaped quote", R"({"id": "a\"b", "result": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})" "\n",
       LineFramer::Ends::Newline, {}, "\"a\\\"b\"/83 "},
  };
  for (const auto& c : cases) {
    // One byte at a time splits CRLF and escape pairs; the whole stream in one piece splits
    // nothing. No stream here is empty, as a piece of 0 would keep frame's loop from moving.
    for (const std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), c.stream.size()}) {
      const Framed f = frame(c.stream, piece, 64, c.ends);
      EXPECT_EQ(f.lines, c.lines) << c.label << ", pieces of " << piece;
      EXPECT_EQ(ids(f), c.dropped) << c.label << ", pieces of " << piece;
    }
  }
}

TEST(LineFramer, ALongLineInManyPiecesIsDroppedOnceWithItsId) {
  // 64 MB arriving 64 KB at a time through a 1 MB limit.
  LineFramer framer(1u << 20);
  std::string piece(1u << 16, 'a');
  // Nine bytes replace nine, so the piece stays 65536 long. The header goes out once; afterwards
  // the a's return, and 1023 more pieces bring the line to 64 MiB.
  piece.replace(0, 9, "{\"id\": 5,");
  std::vector<DroppedLine> dropped;
  std::size_t lines = 0;
  const auto on_line = [&](std::string_view) { ++lines; };
  const auto on_drop = [&](const DroppedLine& d) { dropped.push_back(d); };
  framer.feed(piece, on_line, on_drop);
  piece.replace(0, 9, std::string(9, 'a'));
  for (int i = 1; i < 1024; ++i) framer.feed(piece, on_line, on_drop);
  // The brace ends the long line and adds the 1 to 64 MiB; its newline is not counted. {} is the
  // one line delivered, which shows that framing resumes after a drop.
  framer.feed("}\n{}\n", on_line, on_drop);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].bytes, (64u << 20) + 1);
  EXPECT_EQ(dropped[0].id, Json(5));
  EXPECT_EQ(lines, 1u);
}

// The event stream's "id" and "retry" fields, which a reconnecting reader needs: the last id
// carries over to later events, and what the event-stream rules call invalid is ignored.
TEST(SseEventReader, KeepsTheLastEventIdAndRetry) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string stream;
    const char* last_id;  // nullptr: none was given
    std::optional<long long> retry;
    std::vector<std::string> event_ids;  // as each event saw it
  };
  // An event needs a data field: "retry: 10" and a blank line give none, while an empty data field
  // does give one. The s suffix keeps the text after the NUL, which a plain literal would cut off
  // there.
  const Case cases[] = {
      {"priming event, then a message", "id: p1\nretry: 500\ndata: \n\ndata: {}\n\n", "p1", 500, {"p1", "p1"}},
      {"a later id replaces it", "id: a\ndata: 1\n\nid: b\ndata: 2\n\n", "b", std::nullopt, {"a", "b"}},
      {"an empty id clears it", "id: a\ndata: 1\n\nid\ndata: 2\n\n", nullptr, std::nullopt, {"a", ""}},
      {"an id with NUL is ignored", "id: a\ndata: 1\n\nid: b\0c\ndata: 2\n\n"s, "a", std::nullopt, {"a", "a"}},
      {"retry that is not digits is ignored", "retry: 10x\nretry: -5\ndata: 1\n\n", nullptr, std::nullopt, {""}},
      {"a later retry wins", "retry: 10\n\nretry: 2000\n\n", nullptr, 2000, {}},
      {"an id without data still counts", "id: only\n\n", "only", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte by byte and whole: the same.
    for (std::size_t piece : {std::size_t(1), c.stream.size()}) {
      SseEventReader reader(1024);
      std::vector<std::string> seen;
      for (std::size_t i = 0; i < c.stream.size(); i += piece)
        reader.feed(std::string_view(c.stream).substr(i, piece), [&](SseEvent e) { seen.push_back(e.event_id); });
      // An id cleared by an empty field counts as none: has_event_id() is false and the last id
      // reads as "".
      EXPECT_EQ(reader.has_event_id(), c.last_id != nullptr);
      EXPECT_EQ(reader.last_event_id(), c.last_id ? c.last_id : "");
      EXPECT_EQ(reader.retry_ms(), c.retry);
      EXPECT_EQ(seen, c.event_ids);
    }
  }
}

// What a peer sends unasked is counted over a sliding window: the budget holds up to its limit,
// is spent past it, and comes back as the old bytes leave the window.
TEST(ReadBudget, CountsOverASlidingWindow) {
  using namespace std::chrono;
  const auto t0 = steady_clock::now();
  ReadBudget budget(64u << 20, minutes(1));
  EXPECT_TRUE(budget.take(60u << 20, t0));
  EXPECT_TRUE(budget.take(4u << 20, t0 + seconds(30)));  // exactly the limit
  EXPECT_FALSE(budget.take(1, t0 + seconds(31)));
  // The first 60 MB have left the window; what came at 30 s and 31 s is still in it.
  EXPECT_TRUE(budget.take(50u << 20, t0 + seconds(61)));
  EXPECT_FALSE(budget.take(11u << 20, t0 + seconds(62)));
  EXPECT_EQ(budget.exceeded_text(), "more than 64 MB of events within 1 min");
  EXPECT_EQ(ReadBudget(1000, seconds(10)).exceeded_text(), "more than 1000 bytes of events within 10 s");
}
