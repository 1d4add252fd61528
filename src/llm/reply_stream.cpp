/*
 * Rebuilds a streamed chat-completions reply from its events and extracts the text a user may read
 * before the reply is complete. ReplyStreamAssembler::take() parses one event's data and adds its
 * pieces to the collected text, reasoning and tool calls. Each call also feeds its argument pieces
 * to a PartialJsonText, a character-by-character scanner that decodes one string member of
 * unfinished JSON. update_live() copies what has become readable into the shown record, using the
 * changed_ flag that take() sets. reply_body() finally gives the collected parts the shape of an
 * unstreamed reply.
 */
#include "llm/reply_stream.h"

#include "common/json_text.h"
#include "common/text.h"
#include "common/truncate.h"
#include "llm/llm_client.h"

namespace korvex {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many bytes at the end of `s` belong to a UTF-8 sequence that has not arrived whole.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The lead byte tells the length of the sequence. For a string ending in E2 82, the loop skips
    // 82 and finds E2 at back = 2; it needs 3 bytes, so 2 are reported as incomplete. An ASCII
    // byte needs 1 and gives 0.
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Text under each of these names is collected separately and goes back under the same name in
// reply_body().
const char* const REASONING_KEYS[] = {"reasoning_content", "reasoning", "thinking"};

}  // namespace

// ---- PartialJsonText ----

PartialJsonText::PartialJsonText(std::string key, std::size_t max_bytes) : key_(std::move(key)), max_bytes_(max_bytes) {}

// All progress is held in members, so a piece may end anywhere, even in the middle of an escape,
// and the next one carries on from there.
void PartialJsonText::feed(std::string_view piece) {
  for (char c : piece) {
    if (state_ == State::Done) return;
    step(c);
  }
}

std::string_view PartialJsonText::text() const {
  // An unfinished character at the end is held back, not dropped: its bytes stay in value_ and
  // show up once the rest has come. The view points into value_, so it must not be kept across a
  // feed().
  const std::string_view all(value_);
  return all.substr(0, all.size() - incomplete_tail(all));
}

void PartialJsonText::flush_high_surrogate(std::string& out) {
  // A high surrogate still waiting here found no partner. Callers run this before they add
  // anything else, so the replacement character lands where the lone half stood.
  if (high_) {
    high_.reset();
    append_utf8(out, 0xFFFD);
  }
}

void PartialJsonText::decode_into(std::string& out, char c, bool bounded) {
  if (bounded && out.size() >= max_bytes_) return;
  if (hex_left_ > 0) {
    const int v = hex_value(c);
    if (v < 0) {  // a broken escape: one replacement character, the escape is over
      hex_left_ = 0;
      flush_high_surrogate(out);
      append_utf8(out, 0xFFFD);
      return;
    }
    hex_ = hex_ * 16 + static_cast<std::uint32_t>(v);
    if (--hex_left_ > 0) return;
    const std::uint32_t unit = hex_;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      flush_high_surrogate(out);
      // Nothing is written yet, because the low half may follow in the next escape, possibly in a
      // later piece.
      high_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high_) {
        const char32_t cp = 0x10000 + ((*high_ - 0xD800) << 10) + (unit - 0xDC00);
        high_.reset();
        append_utf8(out, cp);
      } else {
        append_utf8(out, 0xFFFD);
      }
    } else {
      flush_high_surrogate(out);
      append_utf8(out, unit);
    }
    return;
  }
  if (escape_) {
    escape_ = false;
    char decoded = c;
    switch (c) {
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u':
        hex_left_ = 4;
        hex_ = 0;
        return;
      default: break;  // \" \\ \/ and anything else stand for themselves
    }
    flush_high_surrogate(out);
    out.push_back(decoded);
    return;
  }
  if (c == '\\') {
    // A waiting high surrogate is left alone here, since this escape may turn out to be its low
    // half.
    escape_ = true;
    return;
  }
  flush_high_surrogate(out);
  out.push_back(c);
}

void PartialJsonText::step(char c) {
  switch (state_) {
    case State::BeforeObject:
      if (is_space(c)) return;
      state_ = c == '{' ? State::ExpectKey : State::Done;
      return;
    case State::ExpectKey:
      if (is_space(c) || c == ',') return;
      if (c == '"') {
        state_ = State::InKey;
        current_key_.clear();
        key_too_long_ = false;
        escape_ = false;
        hex_left_ = 0;
        high_.reset();
        return;
      }
      state_ = State::Done;  // "}" or text that is not an object member
      return;
    case State::InKey:
      // Only a quote outside an escape closes the name. The flush comes first so that a lone
      // surrogate at the end still counts in the comparison with key_.
      if (!escape_ && hex_left_ == 0 && c == '"') {
        flush_high_surrogate(current_key_);
        state_ = State::AfterKey;
        return;
      }
      // A name longer than the wanted one cannot be it; it is not kept.
      if (current_key_.size() > key_.size() + 8) key_too_long_ = true;
      if (key_too_long_) {
        // The name is no longer stored, but escapes are still followed so that an escaped quote
        // does not pass for its end.
        if (escape_) escape_ = false;
        else if (hex_left_ > 0) --hex_left_;
        else if (c == '\\') escape_ = true;
        return;
      }
      decode_into(current_key_, c, false);
      return;
    case State::AfterKey:
      if (is_space(c)) return;
      state_ = c == ':' ? State::BeforeValue : State::Done;
      return;
    case State::BeforeValue:
      if (is_space(c)) return;
      // Only the first string value under the wanted name is taken; a later duplicate is skipped.
      // A value of another type does not set taken_, so {"text":1,"text":"hi"} still yields "hi".
      if (c == '"' && !key_too_long_ && !taken_ && current_key_ == key_) {
        state_ = State::InValue;
        found_ = true;
        taken_ = true;
        escape_ = false;
        hex_left_ = 0;
        high_.reset();
      } else if (c == '"') {
        state_ = State::SkipString;
        skip_escape_ = false;
      } else {
        state_ = State::SkipValue;
        skip_in_string_ = false;
        skip_escape_ = false;
        // Counts open brackets, the first one included; 0 marks a number or a literal. For
        // {"b":[1]} it goes 1, 2, 1, 0, and at 0 the value is over. Members of nested objects are
        // thus passed over, even those with the wanted name.
        depth_ = c == '{' || c == '[' ? 1 : 0;
      }
      return;
    case State::InValue:
      if (!escape_ && hex_left_ == 0 && c == '"') {
        flush_high_surrogate(value_);
        state_ = State::AfterValue;
        return;
      }
      decode_into(value_, c, true);
      return;
    case State::SkipString:
      if (skip_escape_) skip_escape_ = false;
      else if (c == '\\') skip_escape_ = true;
      else if (c == '"') state_ = State::AfterValue;
      return;
    case State::SkipValue:
      if (depth_ == 0) {  // a number or a literal: it ends where the object goes on
        if (c == ',') state_ = State::ExpectKey;
        else if (c == '}') state_ = State::Done;
        return;
      }
      // Brackets inside a nested string must not change the depth, so strings are tracked here as
      // well.
      if (skip_in_string_) {
        if (skip_escape_) skip_escape_ = false;
        else if (c == '\\') skip_escape_ = true;
        else if (c == '"') skip_in_string_ = false;
        return;
      }
      if (c == '"') skip_in_string_ = true;
      else if (c == '{' || c == '[') ++depth_;
      else if ((c == '}' || c == ']') && --depth_ == 0) state_ = State::AfterValue;
      return;
    case State::AfterValue:
      if (is_space(c)) return;
      state_ = c == ',' ? State::ExpectKey : State::Done;
      return;
    case State::Done:
      return;
  }
}

// ---- ReplyStreamAssembler ----

void ReplyStreamAssembler::append_bounded(std::string& to, const std::string& piece, const char* what) {
  // Checked before appending, so the target does not pass the limit. The limit holds for each
  // collected string on its own, not for their sum.
  if (to.size() + piece.size() > MAX_TEXT_BYTES)
    throw LLMError(std::string("The reply's ") + what + " is longer than " + std::to_string(MAX_TEXT_BYTES >> 20) +
                       " MB",
                   false);
  to += piece;
}

ReplyStreamAssembler::Took ReplyStreamAssembler::take(std::string_view data, std::string* why) {
  // The end marker is not JSON and has to be recognized before parsing.
  if (trimmed(data) == "[DONE]") {
    done_ = true;
    return Took::Done;
  }
  std::string error;
  const std::optional<Json> parsed = parse_json(data, &error);
  if (!parsed || !parsed->is_object()) {
    if (why) *why = parsed ? "not a JSON object" : error;
    return Took::Malformed;
  }
  const Json& chunk = *parsed;
  const auto choices = chunk.find("choices");
  // An error counts as the service's failure only when the event has no choices. It is thrown as
  // retryable, unlike the size and tool-call errors below.
  if (const auto err = chunk.find("error"); err != chunk.end() && !err->is_null() && choices == chunk.end()) {
    std::string message = "no message";
    if (err->is_string()) message = err->get<std::string>();
    else if (err->is_object() && err->contains("message") && (*err)["message"].is_string())
      message = (*err)["message"].get<std::string>();
    throw LLMError("The service failed while answering: " + readable_line(message, 300), true);
  }
  if (choices != chunk.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const Json& choice = (*choices)[0];
    if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
      if (const auto c = delta->find("content"); c != delta->end() && c->is_string()) {
        const std::string& piece = c->get_ref<const std::string&>();
        append_bounded(content_, piece, "text");
        has_content_ = true;
        // An empty piece shows nothing new, so it does not cause a live update.
        if (!piece.empty()) changed_ = true;
      }
      for (const char* key : REASONING_KEYS) {
        const auto r = delta->find(key);
        if (r != delta->end() && r->is_string()) append_bounded(reasoning_[key], r->get_ref<const std::string&>(), "reasoning");
      }
      if (const auto tc = delta->find("tool_calls"); tc != delta->end() && tc->is_array())
        for (const Json& piece : *tc) take_call_piece(piece);
    }
    if (const auto fr = choice.find("finish_reason"); fr != choice.end() && !fr->is_null())
      finish_reason_ = fr->is_string() ? fr->get<std::string>() : to_json_line(*fr);
  }
  // Read outside the choices block, because the usage may come in an event whose choices array is
  // empty. A later non-empty usage object replaces an earlier one.
  if (const auto u = chunk.find("usage"); u != chunk.end() && u->is_object() && !u->empty()) usage_ = *u;
  return Took::Chunk;
}

// Finds the call this piece belongs to, by its index or else by its id, creates it if it is new,
// and appends the name and argument fragments.
void ReplyStreamAssembler::take_call_piece(const Json& piece) {
  if (!piece.is_object()) return;
  std::string id;
  if (const auto i = piece.find("id"); i != piece.end() && !i->is_null())
    id = i->is_string() ? i->get<std::string>() : to_json_line(*i);
  long long index = 0;
  if (const auto i = piece.find("index"); i != piece.end() && !i->is_null()) {
    if (!i->is_number_integer() || i->get<long long>() < 0)
      throw LLMError("The reply's tool calls cannot be put together: a piece has the index " + to_json_line(*i), false);
    index = i->get<long long>();
  } else if (last_index_ < 0) {
    index = 0;
  } else {
    // Without indexes a new id starts the next call; pieces without one continue the last.
    const Call& last = calls_.at(last_index_);
    // Pieces with the ids "a", none, "b" go to calls 0, 0 and 1. If the last call has no id yet, a
    // piece that brings one still belongs to that call.
    index = !id.empty() && !last.id.empty() && id != last.id ? last_index_ + 1 : last_index_;
  }
  auto it = calls_.find(index);
  if (it == calls_.end()) {
    // This bounds the number of distinct calls, not the index itself; gaps between indexes are
    // accepted.
    if (calls_.size() >= MAX_TOOL_CALLS)
      throw LLMError("The reply has more than " + std::to_string(MAX_TOOL_CALLS) + " tool calls", false);
    it = calls_.emplace(index, Call{{}, {}, {}, PartialJsonText("text", MAX_TEXT_BYTES)}).first;
  }
  last_index_ = index;
  Call& call = it->second;
  // The first id that is not empty stays; later pieces cannot change it.
  if (call.id.empty()) call.id = id;
  const auto fn = piece.find("function");
  if (fn == piece.end() || !fn->is_object()) return;
  if (const auto name = fn->find("name"); name != fn->end() && name->is_string()) {
    append_bounded(call.name, name->get_ref<const std::string&>(), "tool name");
    changed_ = true;
  }
  if (const auto args = fn->find("arguments"); args != fn->end() && !args->is_null()) {
    const std::string text = args->is_string() ? args->get<std::string>() : to_json_line(*args);
    append_bounded(call.arguments, text, "tool arguments");
    // The scanner gets exactly the text appended to arguments, so the shown text keeps pace with
    // the stored JSON.
    call.text.feed(text);
    if (!text.empty()) changed_ = true;
  }
}

// Expects the same record on each call, since live_from_calls_ remembers what its texts were taken
// from. Returns true only if the visible texts changed.
bool ReplyStreamAssembler::update_live(LiveReply& live) {
  if (!changed_) return false;
  changed_ = false;
  std::vector<std::string_view> now;
  bool from_calls = false;
  for (const auto& entry : calls_) {
    // Names can arrive in fragments: "mes" does not match yet, and the call counts once "sage" has
    // been added. From then on the plain content is hidden, even while the call's text is still
    // empty.
    if (trim(entry.second.name) != "message") continue;
    from_calls = true;
    now.push_back(entry.second.text.text());
  }
  if (!from_calls && !content_.empty()) now.push_back(content_);
  bool changed = false;
  // After a change of source the old texts are not prefixes of the new ones, so they are dropped
  // instead of extended.
  if (from_calls != live_from_calls_ || now.size() < live.texts.size()) {
    live.texts.clear();
    live_from_calls_ = from_calls;
    changed = true;
  }
  live.texts.resize(now.size());
  for (std::size_t i = 0; i < now.size(); ++i) {
    std::string& shown = live.texts[i];
    // Comparing lengths is enough, because a text from an unchanged source is only appended to:
    // with "Hel" shown and "Hello" collected, just "lo" is copied.
    if (now[i].size() == shown.size()) continue;
    // A text only grows while its source stays the same.
    if (now[i].size() > shown.size()) shown.append(now[i].substr(shown.size()));
    else shown.assign(now[i]);
    changed = true;
  }
  return changed;
}

Json ReplyStreamAssembler::reply_body() const {
  Json message = Json::object();
  message["role"] = "assistant";
  // A reply without text, such as one made only of tool calls, gets a null content.
  message["content"] = content_.empty() ? Json() : Json(content_);
  if (!calls_.empty()) {
    Json calls = Json::array();
    for (const auto& [index, call] : calls_) {
      // Names are checked here and not in take(), because a name may come in a later piece than
      // the one that opened the call.
      if (trim(call.name).empty())
        throw LLMError("The reply's tool calls cannot be put together: call " + std::to_string(index) + " has no name",
                       false);
      Json fn = Json::object();
      fn["name"] = call.name;
      // Arguments stay the raw text as received; whether it is valid JSON is not checked here.
      fn["arguments"] = call.arguments;
      Json entry = Json::object();
      if (!call.id.empty()) entry["id"] = call.id;
      entry["type"] = "function";
      entry["function"] = std::move(fn);
      calls.push_back(std::move(entry));
    }
    message["tool_calls"] = std::move(calls);
  }
  for (const char* key : REASONING_KEYS) {
    const auto it = reasoning_.find(key);
    if (it != reasoning_.end() && !it->second.empty()) message[key] = it->second;
  }
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  // Stays null if the stream gave no finish reason; otherwise it is the last one that was not
  // null.
  choice["finish_reason"] = finish_reason_ ? Json(*finish_reason_) : Json();
  Json body = Json::object();
  body["choices"] = Json::array({std::move(choice)});
  if (usage_) body["usage"] = *usage_;
  return body;
}

}  // namespace korvex
