#pragma once
// The one conversation of an agent, with its running token count and the thresholds that
// drive compaction.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/truncate.h"
#include "llm/message.h"

namespace korvex {

// Tokens of a text in the cl100k_base encoding; 0 for empty text.
long long estimate_tokens(std::string_view text);
// 4 for the structure, plus content, tool-call names and one-line JSON arguments, plus reasoning.
long long estimate_message_tokens(const Message& message);
// The sum of estimate_message_tokens over the list.
long long estimate_messages_tokens(const std::vector<Message>& messages);

// The text that opens and closes the summary message left by compact().
inline constexpr std::string_view SUMMARY_OPEN_TAG = "<conversation_summary>";
inline constexpr std::string_view SUMMARY_CLOSE_TAG = "</conversation_summary>";
// Whether a user message's text is such a summary.
bool is_summary_text(std::string_view text);
// The text of a summary as the chat shows it (without the tags the model sees).
std::string summary_shown(const std::string& wrapped);
// Appended to a tool result cut to MAX_TOOL_RESULT_LENGTH characters.
inline constexpr std::string_view TOOL_RESULT_TRUNCATION_MARKER = CUT_MARKER;

// Told of every change of a context as it happens, on the thread that makes it (the saved
// history listens here, so that whatever the model is sent has been recorded).
class ContextListener {
 public:
  virtual ~ContextListener() = default;
  // A message appended, exactly as it now stands in the list.
  virtual void message_added(const Message& message) = 0;
  // A compaction replaced the conversation: what it kept besides the system messages.
  virtual void compacted(const std::vector<Message>& kept) = 0;
  // Everything but the system messages was dropped.
  virtual void cleared() = 0;
};

// The count is deliberately not kept in step with the list: it changes only at construction,
// clear(), compact() and the explicit update/estimate calls made after each model reply.
class ContextManager {
 public:
  // With a non-empty prompt the conversation starts with that system message and its estimate.
  explicit ContextManager(std::string system_prompt = {});

  // Appends the record as it is.
  void add_message(Message message);
  // Appends a user message with this text.
  void add_user_message(std::string text);
  // Appends the model's reply as it is.
  void add_assistant_message(Message message);
  // Appends a tool result, cut to MAX_TOOL_RESULT_LENGTH characters plus the truncation marker.
  void add_tool_result(std::string tool_call_id, std::string name, std::string result);

  // The records in order (read-only view; valid until the next change).
  const std::vector<Message>& messages() const { return _messages; }
  // A copy of the records in order; changing it leaves the context alone.
  std::vector<Message> get_messages() const { return _messages; }
  // The number of messages.
  std::size_t len() const { return _messages.size(); }
  // The latest assistant message, if any.
  std::optional<Message> get_last_assistant_message() const;
  // The user-visible text of the latest reply that had one (plain content or the message tool's text).
  std::optional<std::string> get_last_assistant_content() const;
  // Every non-system message, in order.
  std::vector<Message> get_conversation_for_summary() const;

  // The count becomes the total (prompt + completion) the service reported for the last request.
  void update_token_count(const TokenUsage& usage);
  // The count becomes the estimate of the whole conversation.
  void estimate_token_count();
  // The current count.
  long long get_token_count() const { return _total_tokens; }

  // Count at or above COMPACT_TOKEN_THRESHOLD: the window compacts after the request.
  bool should_auto_compact() const;
  // Count at or above FORCE_COMPACT_THRESHOLD: the agent compacts before the next model call.
  bool is_near_limit() const;
  // True when there is at least one assistant message to summarise.
  bool can_compact() const;

  // Keeps only the system messages; the count becomes their estimate.
  void clear();
  // Replaces the conversation by system messages + the summary message + the last shown text.
  void compact(const std::string& summary);
  // Replaces everything but the system messages by a conversation saved earlier (its system
  // messages are passed over); the count becomes the estimate. The listener is not told: the
  // messages are already where they came from.
  void restore(std::vector<Message> conversation);

  // Who is told of changes (none by default); borrowed, and must outlive the context or be
  // taken away first.
  void set_listener(ContextListener* listener) { _listener = listener; }

 private:
  void _push(Message message);

  std::vector<Message> _messages;
  ContextListener* _listener = nullptr;
  long long _total_tokens = 0;
};

}  // namespace korvex
