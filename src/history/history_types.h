#pragma once
// What the conversation history holds, as its readers and writers see it. No widgets, no
// database types: the panel, the recorder and the benchmarks share these.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "common/json.h"
#include "llm/message.h"

namespace korvex::history {

using ConversationId = std::int64_t;  // 0: none (a conversation not yet saved)

// What one stored entry of a conversation is.
enum class EntryKind {
  Message,         // a message the context received (user, assistant with tool calls, tool result)
  Summary,         // a message a compaction put into the context (the summary, the last shown text)
  Divider,         // where a compaction happened: what follows replaced what came before it
  TranscriptOnly,  // something the chat showed that never was a message of the context
};
const char* kind_name(EntryKind kind);                    // "message", "summary", "divider", "transcript"
std::optional<EntryKind> kind_from_name(std::string_view name);

struct Entry {
  EntryKind kind = EntryKind::Message;
  Message message;  // empty for a divider
  std::int64_t created_ms = 0;  // milliseconds since 1970 UTC; 0 when appending: the store's clock
};

struct ConversationInfo {
  ConversationId id = 0;
  std::string title;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;  // time of the latest entry or rename
  std::int64_t entry_count = 0;
};

struct SearchHit {
  ConversationInfo conversation;
  // Words around the newest match; the matched words stand between SNIPPET_MARK_OPEN and
  // SNIPPET_MARK_CLOSE (control characters that no message text carries).
  std::string snippet;
};
inline constexpr char SNIPPET_MARK_OPEN = '\x02';
inline constexpr char SNIPPET_MARK_CLOSE = '\x03';
// A search lists the conversations of the newest matches, at most this many: each needs its
// snippet, and a word common enough to find more asks for a second word rather than scrolling.
inline constexpr int SEARCH_RESULTS = 50;

struct Conversation {
  ConversationInfo info;
  std::vector<Entry> entries;  // the whole transcript in order, dividers included
};

// What a loaded transcript gives back to the model: the messages after the last divider
// (summary and later messages), without transcript-only entries. Equal to what the context
// held when it was last saved (system messages are never stored: the caller puts its own
// system prompt first).
std::vector<Message> context_messages(const std::vector<Entry>& entries);

// The title a conversation gets from its first user message: the first non-blank line,
// trimmed, at most TITLE_MAX_CHARS characters; the first attachment's name when it has no text.
inline constexpr std::size_t TITLE_MAX_CHARS = 80;
std::string title_for(const Message& first_user_message);

// The stored form of a message: its members as JSON (attachments by the path of their file;
// picture bytes only for a picture that has no file). Reading back accepts only that form.
Json message_to_record(const Message& message);
std::optional<Message> message_from_record(const Json& record);
// The words the search finds a message by: its text, the names and arguments of its tool calls.
std::string searchable_text(const Message& message);

// Whether the store can be used, and why not.
enum class Availability {
  Writable,
  ReadOnly,     // readable, never written (a newer program's database)
  Unavailable,  // no history this run
};
enum class Problem {
  None,
  NewerVersion,  // made by a newer program: read-only
  Damaged,       // not a database, cut short, or malformed
  NotAFile,      // a folder, FIFO or device at the path
  NoAccess,      // no permission to read or write the file or its folder
  Linked,        // the path (or its log beside it) is a link: never written through, at most read
  Foreign,       // another program's SQLite database: left alone
  DiskFull,      // a write failed for lack of space
  Failed,        // another error (see the detail)
};
struct Status {
  Availability availability = Availability::Unavailable;
  Problem problem = Problem::None;
  std::string detail;  // English text for the log: the path and the error
  bool usable() const { return availability != Availability::Unavailable; }
  bool writable() const { return availability == Availability::Writable; }
};

// Raised by a store operation that cannot be done (store unavailable or read-only, a
// conversation that does not exist, a write that failed); the store's status says more.
struct HistoryError : std::runtime_error {
  HistoryError(Problem p, const std::string& what) : std::runtime_error(what), problem(p) {}
  Problem problem;
};

}  // namespace korvex::history
