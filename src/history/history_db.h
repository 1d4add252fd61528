#pragma once
// The history database itself: one SQLite connection, used by one thread at a time. The
// window never calls it directly (see HistoryStore, which runs it on a worker thread); the
// benchmarks and the tests do.
//
// The file is private to the user (0600 in a 0700 folder, its logs likewise), in WAL mode,
// marked as ours by its application_id, with its schema version in user_version and a ladder
// of forward migrations. A file this program cannot take as it is (a newer version, damage,
// something other than a file, no access, another program's database, a link) is never
// altered or deleted: the store is then read-only or unavailable, and status() says why.
#include <cstdint>
#include <string>
#include <vector>

#include "history/history_types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvex::history {

class HistoryDb {
 public:
  static constexpr int SCHEMA_VERSION = 2;
  // The mark in the file's header that says the database is this program's history ("KRVX").
  // A file with another mark is another program's; one without a mark (older versions made
  // them) is taken as ours only when it holds nothing but our tables, and gets the mark then.
  static constexpr std::int32_t APPLICATION_ID = 0x4B525658;

  // Opens (or creates) the database at `path`; never throws: see status().
  explicit HistoryDb(std::string path);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  const std::string& path() const { return path_; }
  const Status& status() const { return status_; }

  // Appends entries to a conversation in one transaction, committed when this returns. With
  // id 0 a new conversation is made, titled after its first user message (the title is set
  // by the first append that brings one). Gives the conversation's id. Throws HistoryError.
  ConversationId append(ConversationId id, const std::vector<Entry>& entries);

  // Conversations with at least one entry, newest first (latest update), `limit` from `offset`.
  std::vector<ConversationInfo> list(std::int64_t offset, std::int64_t limit);
  std::int64_t conversation_count();
  // Conversations whose title or one of whose messages holds every word of `query` (case and
  // diacritics folded, Cyrillic and Latin; whole words),
  // the one with the newest match first. An empty query finds nothing.
  std::vector<SearchHit> search(const std::string& query, std::int64_t limit);
  // The conversation with its whole transcript; nothing when there is none with this id.
  std::optional<Conversation> load(ConversationId id);
  std::optional<ConversationInfo> info(ConversationId id);

  // Throw HistoryError when read-only or unavailable. Renaming to blank text is refused.
  void rename(ConversationId id, const std::string& title);
  void remove(ConversationId id);
  void remove_all();

 private:
  void open();
  void create_or_migrate();
  void fail(Problem problem, const std::string& detail, Availability availability = Availability::Unavailable);
  [[noreturn]] void raise(int rc, const std::string& what);
  void require_writable(const char* what) const;
  void require_usable(const char* what) const;
  // Opens the connection with these flags (to `name`: the path, or a URI naming it); on
  // failure records why and gives false.
  bool connect(int flags, const std::string& name);
  bool connect(int flags) { return connect(flags, path_); }
  // A history file reached through a link: read, never written.
  void open_linked(bool ours);
  void exec(const char* sql);
  // Sets the searchable text of a conversation's title (inside the caller's transaction).
  void index_title(ConversationId id, const std::string& title, const char* what);
  sqlite3_stmt* prepare(const char* sql);
  // The time of a write: the clock, but always after the latest one stored, so that the order
  // of the list is the order of the writes even within one millisecond.
  std::int64_t now_ms();

  std::string path_;
  Status status_;
  sqlite3* db_ = nullptr;
};

// Where the program keeps its history: history.db in the per-user configuration folder.
std::string default_history_path();

}  // namespace korvex::history
