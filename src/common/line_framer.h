#pragma once
// Splitting a peer's byte stream into lines: the tool server's input, the tool server's
// output as the client reads it, and the event streams of remote servers and of streamed model
// replies all go through here.
// Each byte is looked at once, whatever the sizes of the pieces that arrive, and no line is
// held beyond its limit: a longer one is dropped, and the caller learns its request id when
// the dropped text carried one, so that the request it belongs to can fail instead of waiting.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace korvex {

// Finds the "id" member of a top-level JSON object in text that arrives piece by piece,
// without keeping the text: the first "{" opens the object (whatever precedes it, such as
// an event stream's "data:", is passed over), nested values and strings are skipped.
class JsonIdSniffer {
 public:
  void feed(std::string_view text);
  // A text or number id, once its value has been read whole.
  const std::optional<Json>& id() const { return id_; }
  void reset() { *this = JsonIdSniffer(); }

 private:
  enum class State { Start, ExpectKey, InKey, ExpectColon, IdStart, IdText, IdScalar, SkipValue, Done };
  void step(char c);
  void finish_id();

  State state_ = State::Start;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  std::string key_;
  std::string value_;
  std::optional<Json> id_;
};

struct DroppedLine {
  std::size_t bytes = 0;     // how long the line was
  std::optional<Json> id;    // the request id it carried, when one could be read
};

class LineFramer {
 public:
  // Newline: lines end at "\n" (JSON-RPC over pipes). Any: at "\n", "\r\n" or a lone "\r"
  // (event streams).
  enum class Ends { Newline, Any };
  using LineSink = std::function<void(std::string_view)>;
  using DropSink = std::function<void(const DroppedLine&)>;

  explicit LineFramer(std::size_t max_line, Ends ends = Ends::Newline) : max_line_(max_line), ends_(ends) {}

  // Every complete line goes to `on_line` without its terminator; a line over the limit goes
  // to `on_drop` once it has ended.
  void feed(std::string_view data, const LineSink& on_line, const DropSink& on_drop);
  // The end of the stream: a last line without its terminator still counts.
  void finish(const LineSink& on_line, const DropSink& on_drop);

  std::size_t max_line() const { return max_line_; }
  // A line has passed the limit and is being passed over until it ends.
  bool passing_over() const { return dropping_; }

 private:
  void take(std::string_view piece);
  void end_line(const LineSink& on_line, const DropSink& on_drop);

  std::size_t max_line_;
  Ends ends_;
  std::string partial_;
  bool dropping_ = false;
  std::size_t dropped_bytes_ = 0;
  bool after_cr_ = false;  // a "\r" ended the last piece: a "\n" opening the next belongs to it
  JsonIdSniffer sniffer_;
};

}  // namespace korvex
