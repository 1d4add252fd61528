/*
 * Keeps the message list and a separate token count, and rebuilds the list on clear, compact and
 * restore while holding on to the system messages. Appends go through _push, which tells the
 * listener but leaves the count alone, so the threshold checks see the value last set by a usage
 * report, an estimate or a rebuild. Listener calls come after the list has changed, so a listener
 * sees the finished state.
 */
#include "core/context.h"

#include "common/json_text.h"
#include "common/text.h"
#include "common/truncate.h"
#include "config/settings.h"
#include "core/tokens.h"

namespace korvex {

bool is_summary_text(std::string_view text) { return text.substr(0, SUMMARY_OPEN_TAG.size()) == SUMMARY_OPEN_TAG; }

// Each tag goes together with the newline compact() put beside it, so
// "<conversation_summary>\nHi\n</conversation_summary>" becomes "Hi".
std::string summary_shown(const std::string& wrapped) {
  return replace_all(replace_all(wrapped, std::string(SUMMARY_OPEN_TAG) + "\n", ""), "\n" + std::string(SUMMARY_CLOSE_TAG), "");
}

long long estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<long long>(count_tokens(text));
}

// A reply with 10 tokens of content and one call whose name takes 1 and arguments 5 comes to 4 +
// 10 + 1 + 5 = 20.
long long estimate_message_tokens(const Message& message) {
  long long tokens = 4;
  if (message.content && !message.content->empty()) tokens += estimate_tokens(*message.content);
  for (const auto& call : message.tool_calls) {
    tokens += estimate_tokens(call.name);
    tokens += estimate_tokens(to_json_line(call.arguments));
  }
  if (message.reasoning_content && !message.reasoning_content->empty())
    tokens += estimate_tokens(*message.reasoning_content);
  return tokens;
}

long long estimate_messages_tokens(const std::vector<Message>& messages) {
  long long total = 0;
  for (const auto& m : messages) total += estimate_message_tokens(m);
  return total;
}

ContextManager::ContextManager(std::string system_prompt) {
  if (!system_prompt.empty()) {
    _messages.push_back(Message::system(std::move(system_prompt)));
    _total_tokens = estimate_message_tokens(_messages.front());
  }
}

void ContextManager::_push(Message message) {
  _messages.push_back(std::move(message));
  // The listener gets the stored element, since the parameter has been moved from; the reference
  // holds until the list next changes.
  if (_listener) _listener->message_added(_messages.back());
}

void ContextManager::add_message(Message message) { _push(std::move(message)); }

void ContextManager::add_user_message(std::string text) { _push(Message::user(std::move(text))); }

void ContextManager::add_assistant_message(Message message) { _push(std::move(message)); }

// The cut happens before the push, so the listener and later requests get the same shortened text.
void ContextManager::add_tool_result(std::string tool_call_id, std::string name, std::string result) {
  const auto limit = static_cast<std::size_t>(settings::MAX_TOOL_RESULT_LENGTH);
  _push(Message::tool_result(std::move(tool_call_id), std::move(name),
                             cut_head(result, limit, TOOL_RESULT_TRUNCATION_MARKER)));
}

std::optional<Message> ContextManager::get_last_assistant_message() const {
  for (auto it = _messages.rbegin(); it != _messages.rend(); ++it)
    if (it->role == "assistant") return *it;
  return std::nullopt;
}

// Walks from the newest message back. A reply with neither content nor a "message" call is passed
// over, so the text may come from an older one.
std::optional<std::string> ContextManager::get_last_assistant_content() const {
  for (auto it = _messages.rbegin(); it != _messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    if (it->content && !it->content->empty()) return *it->content;
    for (const auto& call : it->tool_calls) {
      if (call.name != "message") continue;
      // The first message call decides, even when it carries no text: an older reply's text
      // is not what the user saw last.
      if (!call.arguments.is_object()) return std::nullopt;
      const auto text = call.arguments.find("text");
      if (text == call.arguments.end() || text->is_null()) return std::nullopt;
      if (text->is_string()) return text->get<std::string>();
      // A value that is not a string is shown as its JSON, so the number 42 gives "42".
      return to_json_line(*text);
    }
  }
  return std::nullopt;
}

// A summary left by an earlier compact() is a user message, so it is included and the next summary
// can build on it.
std::vector<Message> ContextManager::get_conversation_for_summary() const {
  std::vector<Message> out;
  for (const auto& m : _messages)
    if (m.role != "system") out.push_back(m);
  return out;
}

// Assigned rather than added: the prompt part of the usage already covers the earlier
// conversation, which adding would count again.
void ContextManager::update_token_count(const TokenUsage& usage) { _total_tokens = usage.total(); }

void ContextManager::estimate_token_count() { _total_tokens = estimate_messages_tokens(_messages); }

bool ContextManager::should_auto_compact() const { return _total_tokens >= settings::COMPACT_TOKEN_THRESHOLD; }

bool ContextManager::is_near_limit() const { return _total_tokens >= settings::FORCE_COMPACT_THRESHOLD; }

// Right after compact() this holds only if a last shown text was carried over, as that is the one
// assistant message kept.
bool ContextManager::can_compact() const {
  for (const auto& m : _messages)
    if (m.role == "assistant") return true;
  return false;
}

void ContextManager::clear() {
  std::vector<Message> kept;
  for (auto& m : _messages)
    if (m.role == "system") kept.push_back(std::move(m));
  _messages = std::move(kept);
  _total_tokens = estimate_messages_tokens(_messages);
  if (_listener) _listener->cleared();
}

// The last shown text must be read before the list is replaced. It returns as plain assistant
// content even when it came from a "message" call, so system, user, reply becomes system, summary,
// reply text.
void ContextManager::compact(const std::string& summary) {
  const std::optional<std::string> last_shown = get_last_assistant_content();
  std::vector<Message> next;
  for (const auto& m : _messages)
    if (m.role == "system") next.push_back(m);
  next.push_back(Message::user(std::string(SUMMARY_OPEN_TAG) + "\n" + summary + "\n" + std::string(SUMMARY_CLOSE_TAG)));
  if (last_shown && !last_shown->empty()) next.push_back(Message::assistant(*last_shown));
  _messages = std::move(next);
  _total_tokens = estimate_messages_tokens(_messages);
  if (_listener) {
    std::vector<Message> kept;
    for (const auto& m : _messages)
      if (m.role != "system") kept.push_back(m);
    _listener->compacted(kept);
  }
}

// The context's own system messages go first and those in the argument are skipped, so a saved
// conversation cannot bring back an older prompt.
void ContextManager::restore(std::vector<Message> conversation) {
  std::vector<Message> next;
  for (auto& m : _messages)
    if (m.role == "system") next.push_back(std::move(m));
  for (auto& m : conversation)
    if (m.role != "system") next.push_back(std::move(m));
  _messages = std::move(next);
  _total_tokens = estimate_messages_tokens(_messages);
}

}  // namespace korvex
