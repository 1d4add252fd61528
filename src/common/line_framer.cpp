/*
 * Cuts a stream that arrives in pieces of any size into lines, and searches overlong lines for a
 * request id without storing them. The framer's feed finds the terminators, take collects a line's
 * text or switches to dropping once the limit is passed, and end_line hands the result to the
 * matching sink. Partial text and flags carry over between calls, so pieces must come in stream
 * order, with finish after the last one.
 */
#include "common/line_framer.h"

namespace korvex {

namespace {
// Ids are short; anything longer is not one we sent.
constexpr std::size_t MAX_ID_TEXT = 256;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

void JsonIdSniffer::feed(std::string_view text) {
  for (const char c : text) {
    if (state_ == State::Done) return;
    step(c);
  }
}

// Parsing the collected text undoes escapes and weeds out what is no id: null, true or the start
// of an array leave `id_` empty. The search ends either way.
void JsonIdSniffer::finish_id() {
  std::optional<Json> v = parse_json(value_);
  if (v && (v->is_string() || v->is_number())) id_ = std::move(*v);
  state_ = State::Done;
}

void JsonIdSniffer::step(char c) {
  switch (state_) {
    case State::Start:
      if (c == '{') {
        depth_ = 1;
        state_ = State::ExpectKey;
      }
      return;
    case State::ExpectKey:
      if (c == '"') {
        key_.clear();
        state_ = State::InKey;
      } else if (c == '}') {
        state_ = State::Done;
      }
      return;
    case State::InKey:
      if (escaped_) {
        escaped_ = false;
        key_ += '\\';  // an escaped key is never the plain "id"
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        state_ = State::ExpectColon;
      } else if (key_.size() < 3) {
        key_ += c;
      } else {
        // Three characters are enough to rule out "id", so a long key takes no more room: "index"
        // grows to "ind", then becomes "..." and stays so.
        key_ = "...";
      }
      return;
    case State::ExpectColon:
      if (c == ':') state_ = key_ == "id" ? State::IdStart : State::SkipValue;
      return;
    case State::IdStart:
      if (blank(c)) return;
      value_.assign(1, c);
      state_ = c == '"' ? State::IdText : State::IdScalar;
      return;
    case State::IdText:
      value_ += c;
      if (value_.size() > MAX_ID_TEXT) {
        state_ = State::Done;
      } else if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        finish_id();
      }
      return;
    case State::IdScalar:
      // A number has no closing mark, so it counts as whole only once the character after it is
      // seen; a line that ends right after the digits yields no id.
      if (c == ',' || c == '}' || blank(c)) {
        finish_id();
      } else if (value_.size() < MAX_ID_TEXT) {
        value_ += c;
      } else {
        state_ = State::Done;
      }
      return;
    case State::SkipValue:
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        // Depth 1 is the top-level object itself, so reaching 0 means it has closed without an id.
        if (--depth_ == 0) state_ = State::Done;
      } else if (c == ',' && depth_ == 1) {
        state_ = State::ExpectKey;
      }
      return;
    case State::Done:
      return;
  }
}

void LineFramer::take(std::string_view piece) {
  if (dropping_) {
    dropped_bytes_ += piece.size();
    sniffer_.feed(piece);
    return;
  }
  if (partial_.size() + piece.size() <= max_line_) {
    partial_.append(piece);
    return;
  }
  // Over the limit: from here on the line is only counted and searched for its id.
  dropping_ = true;
  dropped_bytes_ = partial_.size() + piece.size();
  // The sniffer may still hold the id of an earlier dropped line. It then needs the buffered start
  // of this line before the new piece.
  sniffer_.reset();
  sniffer_.feed(partial_);
  sniffer_.feed(piece);
  // Swapping with an empty string gives the buffer's memory back, which clear() need not do.
  std::string().swap(partial_);
}

void LineFramer::end_line(const LineSink& on_line, const DropSink& on_drop) {
  if (dropping_) {
    DroppedLine dropped{dropped_bytes_, sniffer_.id()};
    dropping_ = false;
    dropped_bytes_ = 0;
    on_drop(dropped);
    return;
  }
  std::string line;
  // The buffer is emptied before the sink runs, so the next line starts clean even if the sink
  // throws.
  line.swap(partial_);
  on_line(line);
}

void LineFramer::feed(std::string_view data, const LineSink& on_line, const DropSink& on_drop) {
  std::size_t pos = 0;
  if (after_cr_ && !data.empty()) {
    after_cr_ = false;
    // With "a\r" and then "\nb", the "\n" is skipped here; otherwise it would end an extra empty
    // line.
    if (data[0] == '\n') pos = 1;
  }
  while (pos < data.size()) {
    const std::size_t stop = ends_ == Ends::Newline ? data.find('\n', pos) : data.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos) {
      take(data.substr(pos));
      return;
    }
    std::size_t next = stop + 1;
    if (data[stop] == '\r') {
      if (next < data.size()) {
        if (data[next] == '\n') ++next;
      } else {
        after_cr_ = true;
      }
    }
    if (partial_.empty() && !dropping_ && stop - pos <= max_line_) {
      on_line(data.substr(pos, stop - pos));  // the whole line is in this piece: no copy
    } else {
      take(data.substr(pos, stop - pos));
      end_line(on_line, on_drop);
    }
    pos = next;
  }
}

void LineFramer::finish(const LineSink& on_line, const DropSink& on_drop) {
  after_cr_ = false;
  // While dropping, `partial_` is empty, so the flag has to be tested as well.
  if (dropping_ || !partial_.empty()) end_line(on_line, on_drop);
}

}  // namespace korvex
