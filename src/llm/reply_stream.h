#pragma once
// A chat-completions reply written as the model generates it: the event stream's chunks put
// together into the very body the service sends when it answers whole, and, while they arrive,
// the part of the reply a person may already read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "llm/message.h"

namespace korvex {

// The value of one text member ("text") of a JSON object whose text arrives piece by piece, as
// far as it is known: escapes decoded, and only whole characters (a UTF-8 sequence, a \u escape
// or a surrogate pair cut by a piece's end waits for the next piece). Only the object's own
// member counts: the same name inside another member's value is passed over. The value is not
// kept beyond `max_bytes`.
class PartialJsonText {
 public:
  explicit PartialJsonText(std::string key = "text", std::size_t max_bytes = 16 << 20);

  void feed(std::string_view piece);
  // The decoded text so far, whole characters only.
  std::string_view text() const;
  // The member's string value has begun.
  bool found() const { return found_; }

 private:
  enum class State { BeforeObject, ExpectKey, InKey, AfterKey, BeforeValue, InValue, SkipString, SkipValue, AfterValue, Done };
  void step(char c);
  // Escapes of a key or of the wanted value: false while the escape is still incomplete.
  void decode_into(std::string& out, char c, bool bounded);
  void flush_high_surrogate(std::string& out);

  std::string key_;
  std::size_t max_bytes_;
  State state_ = State::BeforeObject;
  bool found_ = false;
  bool taken_ = false;  // the member was read once; a repeated name is passed over
  std::string current_key_;
  bool key_too_long_ = false;
  std::string value_;
  // String decoding.
  bool escape_ = false;
  int hex_left_ = 0;
  std::uint32_t hex_ = 0;
  std::optional<std::uint32_t> high_;  // a high surrogate waiting for its low half
  // Skipping another member's value.
  int depth_ = 0;
  bool skip_in_string_ = false;
  bool skip_escape_ = false;
};

class ReplyStreamAssembler {
 public:
  static constexpr std::size_t MAX_TOOL_CALLS = 128;
  static constexpr std::size_t MAX_TEXT_BYTES = 16 << 20;  // content, reasoning, each call's name and arguments

  enum class Took { Chunk, Done, Malformed };
  // One event's data. A chunk that is not a JSON object is Malformed (the caller warns and goes
  // on). Throws LLMError when the reply cannot be put together (too many calls, a text past its
  // bound, a call index that is not one) or when the stream reports an error.
  Took take(std::string_view data, std::string* why = nullptr);

  // A choice has ended (its "finish_reason" arrived): what follows is only the usage.
  bool finished() const { return finish_reason_.has_value(); }
  bool saw_done() const { return done_; }
  // The reply as the service would have sent it whole. Throws LLMError when a tool call cannot
  // be assembled (no name).
  Json reply_body() const;

  // Brings `live` up to what may be read now; false when nothing changed. Texts only grow while
  // they keep their source, so each call costs what arrived since the last.
  bool update_live(LiveReply& live);

 private:
  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
    PartialJsonText text;
  };
  void take_call_piece(const Json& piece);
  void append_bounded(std::string& to, const std::string& piece, const char* what);

  std::string content_;
  bool has_content_ = false;
  std::map<std::string, std::string> reasoning_;
  std::map<long long, Call> calls_;
  long long last_index_ = -1;
  std::optional<std::string> finish_reason_;
  std::optional<Json> usage_;
  bool done_ = false;
  bool changed_ = false;
  bool live_from_calls_ = false;
};

}  // namespace korvex
