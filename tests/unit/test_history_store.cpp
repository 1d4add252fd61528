// The conversation history's database: what it keeps and gives back, its search, the files it
// refuses to touch, and its worker-thread front.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QFile>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/context.h"
#include "core/conversation_recorder.h"
#include "history/history_db.h"
#include "history/history_store.h"
#include "support/kill_loop.h"
#include "support/test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace korvex;
using namespace korvex::history;
using korvex::test::read_file;
using korvex::test::write_file;

namespace {

std::string numbered(std::int64_t n) { return "message " + std::to_string(n) + " " + std::string(n % 7 * 300, 'p'); }

// The number of messages committed, written by the writer after each commit beside the file.
std::string count_file_of(const std::string& path) { return path + ".committed"; }

[[noreturn]] void append_loop(const std::string& path, int reply_fd) {
  korvex::history::HistoryDb db(path);
  if (!db.status().writable()) ::_exit(3);
  const int count_fd = ::open(count_file_of(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto info = db.info(1);
  std::int64_t n = info ? info->entry_count : 0;
  bool told = false;
  for (;;) {
    std::vector<korvex::history::Entry> one(1);
    one[0].message = korvex::Message::user(numbered(n));
    db.append(n == 0 ? 0 : 1, one);
    ++n;
    (void)!::pwrite(count_fd, &n, sizeof n, 0);
    if (!told) {
      korvex::test::announce_writer(reply_fd);
      told = true;
    }
  }
}

[[maybe_unused]] const bool append_loop_server = korvex::test::serve_kill_loop("history-append", append_loop);

Entry msg(Message m, EntryKind kind = EntryKind::Message) {
  Entry e;
  e.kind = kind;
  e.message = std::move(m);
  return e;
}

Entry divider() {
  Entry e;
  e.kind = EntryKind::Divider;
  return e;
}

class History : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  std::string dir() const { return tmp.path().toStdString() + "/home/.korvex"; }
  std::string file() const { return dir() + "/history.db"; }
  static int mode_of(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
};

TEST_F(History, NewFileIsPrivateWalAndVersioned) {
  {
    // Private whatever the process's mask would allow: the logs beside the file too.
    const mode_t mask = ::umask(0);
    HistoryDb db(file());
    ::umask(mask);
    ASSERT_TRUE(db.status().writable()) << db.status().detail;
    EXPECT_EQ(db.status().problem, Problem::None);
    db.append(0, {msg(Message::user("hello"))});
    EXPECT_EQ(mode_of(file() + "-wal"), 0600);
    EXPECT_EQ(mode_of(file() + "-shm"), 0600);
  }
  EXPECT_EQ(mode_of(dir()), 0700);
  EXPECT_EQ(mode_of(file()), 0600);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto one = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &s, nullptr);
    std::string v;
    if (sqlite3_step(s) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return v;
  };
  EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one("PRAGMA user_version"), std::to_string(HistoryDb::SCHEMA_VERSION));
  EXPECT_EQ(one("PRAGMA application_id"), std::to_string(HistoryDb::APPLICATION_ID));
  sqlite3_close(raw);
}

namespace {

// Runs SQL on a file as another program would; gives the first column of the last row.
std::string raw_sql(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  std::string last;
  auto row = [](void* out, int n, char** values, char**) {
    if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
    return 0;
  };
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), row, &last, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(raw);
  return last;
}

// Every name in a folder with each file's bytes: what "left as it is" is checked against.
std::map<std::string, std::string> folder_state(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    out[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                : e.is_regular_file() ? read_file(e.path().string()) : std::string("(other)");
  }
  return out;
}

}  // namespace

// A history file older versions made (no mark in its header, mode 0644) is still ours: it
// opens writable, is marked, and becomes private with its logs.
TEST_F(History, UnmarkedFileOfOursIsMarkedAndMadePrivate) {
  ConversationId id = 0;
  {
    HistoryDb db(file());
    id = db.append(0, {msg(Message::user("from an older version"))});
  }
  raw_sql(file(), "PRAGMA application_id=0");
  ASSERT_EQ(raw_sql(file(), "PRAGMA application_id"), "0");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  {
    HistoryDb db(file());
    ASSERT_TRUE(db.status().writable()) << db.status().detail;
    EXPECT_EQ(db.load(id)->entries.size(), 1u);
    db.append(id, {msg(Message::assistant("still here"))});
    EXPECT_EQ(mode_of(file()), 0600);
    EXPECT_EQ(mode_of(file() + "-wal"), 0600);
  }
  EXPECT_EQ(raw_sql(file(), "PRAGMA application_id"), std::to_string(HistoryDb::APPLICATION_ID));
}

// A history path that is a link, or a database that is not ours (another program's mark, or no
// mark and tables of its own), is never written: no tables, no log mode, not a byte, and no
// file beside it. A link to a history of ours is read; anything else gives no history. The
// reason names the path.
TEST_F(History, LinkedOrForeignDatabasesAreLeftUntouched) {
  const std::string elsewhere = tmp.path().toStdString() + "/elsewhere";
  fs::create_directories(elsewhere);
  const std::string ours = elsewhere + "/kept-history.db";
  {
    HistoryDb db(ours);
    db.append(0, {msg(Message::user("kept elsewhere"))});
  }
  const std::string accounts = elsewhere + "/accounts.db";  // another program's, journal mode
  raw_sql(accounts, "CREATE TABLE accounts(name TEXT); INSERT INTO accounts VALUES('alice');");
  const std::string marked = elsewhere + "/marked.db";  // another program's mark, in log mode
  raw_sql(marked, "PRAGMA journal_mode=WAL; PRAGMA application_id=1234; CREATE TABLE t(x);");

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    Availability availability;
    Problem problem;
  };
  const std::vector<Case> cases{
      {"a link to another program's database", [&](const std::string& p) { fs::create_symlink(accounts, p); },
       Availability::Unavailable, Problem::Linked},
      {"a link to a database of another mark", [&](const std::string& p) { fs::create_symlink(marked, p); },
       Availability::Unavailable, Problem::Linked},
      {"a link to nothing", [&](const std::string& p) { fs::create_symlink(elsewhere + "/none.db", p); },
       Availability::Unavailable, Problem::Linked},
      {"a link to a history of ours", [&](const std::string& p) { fs::create_symlink(ours, p); },
       Availability::ReadOnly, Problem::Linked},
      {"another program's database", [&](const std::string& p) { fs::copy_file(accounts, p); },
       Availability::Unavailable, Problem::Foreign},
      {"a database of another mark", [&](const std::string& p) { fs::copy_file(marked, p); },
       Availability::Unavailable, Problem::Foreign},
      {"a history whose log is a link",
       [&](const std::string& p) {
         fs::copy_file(ours, p);
         fs::create_symlink(accounts, p + "-wal");
       },
       Availability::Unavailable, Problem::Linked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir home;
    const std::string folder = home.path().toStdString() + "/.korvex";
    const std::string path = folder + "/history.db";
    fs::create_directories(folder);
    c.make(path);
    const auto before_here = folder_state(folder);
    const auto before_there = folder_state(elsewhere);
    {
      HistoryDb db(path);
      EXPECT_EQ(db.status().availability, c.availability);
      EXPECT_EQ(db.status().problem, c.problem);
      EXPECT_NE(db.status().detail.find(path), std::string::npos) << db.status().detail;
      EXPECT_THROW(db.append(0, {msg(Message::user("x"))}), HistoryError);
      if (c.availability == Availability::ReadOnly) {
        const auto listed = db.list(0, 10);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].title, "kept elsewhere");
        EXPECT_EQ(db.search("elsewhere", 5).size(), 1u);
        EXPECT_THROW(db.remove_all(), HistoryError);
      } else {
        EXPECT_THROW(db.list(0, 10), HistoryError);
      }
    }
    {
      HistoryStore store(path);
      const Status s = test::run(store.opened());
      EXPECT_EQ(s.problem, c.problem);
      EXPECT_THROW(test::run(store.append(store.new_conversation(), {msg(Message::user("x"))})), HistoryError);
    }
    EXPECT_EQ(folder_state(folder), before_here);
    EXPECT_EQ(folder_state(elsewhere), before_there);
  }
  EXPECT_EQ(raw_sql(accounts, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(raw_sql(accounts, "SELECT count(*) FROM sqlite_schema"), "1");
}

// A file of the first version is brought up to date on opening, keeping what it holds; a
// first-version file that cannot be changed still answers searches.
TEST_F(History, FirstVersionFileIsMigratedAndSearchable) {
  ConversationId id = 0;
  auto make_first_version = [&] {
    {
      HistoryDb db(file());
      id = db.append(0, {msg(Message::user("Напиши отчёт")), msg(Message::assistant("Готово, отчёт здесь"))});
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP INDEX entries_conversation; PRAGMA user_version=1;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  };
  auto index_exists = [&] {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_schema WHERE name = 'entries_conversation'", -1, &s, nullptr);
    const bool found = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
    sqlite3_finalize(s);
    sqlite3_close(raw);
    return found;
  };
  make_first_version();
  ASSERT_FALSE(index_exists());
  {
    HistoryDb db(file());
    ASSERT_TRUE(db.status().writable()) << db.status().detail;
    const auto hits = db.search("ОТЧЕТ", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].conversation.id, id);
    EXPECT_EQ(db.load(id)->entries.size(), 2u);
  }
  EXPECT_TRUE(index_exists());

  // A file this program may not change (here a newer program's) and without the index is
  // still searched.
  QFile::remove(QString::fromStdString(file()));
  make_first_version();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::string newer = "PRAGMA user_version=" + std::to_string(HistoryDb::SCHEMA_VERSION + 1);
  ASSERT_EQ(sqlite3_exec(raw, newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  HistoryDb db(file());
  ASSERT_TRUE(db.status().usable()) << db.status().detail;
  EXPECT_FALSE(db.status().writable());
  ASSERT_EQ(db.search("отчет", 5).size(), 1u);
  EXPECT_FALSE(index_exists());
}

// Everything a context holds comes back as it went in, in order, and a compacted transcript
// gives the model only what followed the last divider.
TEST_F(History, AppendAndLoadKeepOrderKindsAndTheCompactedContext) {
  HistoryDb db(file());
  Message user = Message::user("Draw a chart\nof the sales", {ContentPart::from_file("/home/u/korvex/sales.xlsx", "sales.xlsx")});
  ToolCall call{"call_1", "local_pc", Json{{"action", "read"}, {"path", "sales.xlsx"}}};
  Message assistant = Message::assistant(std::nullopt, {call}, "thinking");
  Message result = Message::tool_result("call_1", "local_pc", "a,b\n1,2");
  const ConversationId id = db.append(0, {msg(user), msg(assistant)});
  ASSERT_GT(id, 0);
  EXPECT_EQ(db.append(id, {msg(result)}), id);
  Message summary = Message::user("<conversation_summary>\nsales\n</conversation_summary>");
  db.append(id, {divider(), msg(summary, EntryKind::Summary), msg(Message::assistant("Here it is"), EntryKind::Summary)});
  Message shown;
  shown.role = "notice";
  shown.content = "Request failed";
  db.append(id, {msg(shown, EntryKind::TranscriptOnly), msg(Message::user("and now by month"))});

  const auto c = db.load(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->info.title, "Draw a chart");
  ASSERT_EQ(c->entries.size(), 8u);
  EXPECT_EQ(c->info.entry_count, 8);
  const std::vector<EntryKind> kinds{EntryKind::Message, EntryKind::Message, EntryKind::Message, EntryKind::Divider,
                                     EntryKind::Summary, EntryKind::Summary, EntryKind::TranscriptOnly, EntryKind::Message};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(c->entries[i].kind, kinds[i]) << i;
  EXPECT_EQ(message_to_record(c->entries[0].message), message_to_record(user));
  EXPECT_EQ(c->entries[0].message.content_parts.at(0).file_path, "/home/u/korvex/sales.xlsx");
  EXPECT_EQ(c->entries[1].message.tool_calls.at(0).arguments, call.arguments);
  EXPECT_EQ(c->entries[1].message.reasoning_content, "thinking");
  EXPECT_EQ(c->entries[2].message.tool_call_id, "call_1");

  const auto context = context_messages(c->entries);
  ASSERT_EQ(context.size(), 3u);
  EXPECT_EQ(context[0].text_content(), summary.text_content());
  EXPECT_EQ(context[1].text_content(), "Here it is");
  EXPECT_EQ(context[2].text_content(), "and now by month");
  EXPECT_FALSE(db.load(id + 100));
}

TEST_F(History, TitlesComeFromTheFirstUserLine) {
  struct Case {
    Message first;
    std::string title;
  };
  const std::string long_line(100, 'x');
  const std::vector<Case> cases{
      {Message::user("  \n  Привет, мир  \nsecond"), "Привет, мир"},
      {Message::user(long_line), std::string(80, 'x')},
      {Message::user(std::string(90, 'e') + "ё"), std::string(80, 'e')},
      {Message::user(std::string(79, 'a') + "ёжик"), std::string(79, 'a') + "ё"},
      {Message::user("", {ContentPart::from_image_path("/tmp/shot.png")}), "shot.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_for(c.first), c.title);
  // The first user message sets the title even when it comes after others.
  HistoryDb db(file());
  const auto id = db.append(0, {msg(Message::assistant("Hi"))});
  EXPECT_EQ(db.info(id)->title, "");
  db.append(id, {msg(Message::user("Second thoughts"))});
  db.append(id, {msg(Message::user("Later words"))});
  EXPECT_EQ(db.info(id)->title, "Second thoughts");
}

TEST_F(History, ListIsNewestFirstAndPaged) {
  HistoryDb db(file());
  std::vector<ConversationId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(db.append(0, {msg(Message::user("conversation " + std::to_string(i)))}));
  db.append(ids[1], {msg(Message::assistant("later"))});  // now the newest
  const auto first = db.list(0, 3);
  const auto rest = db.list(3, 3);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(first[0].id, ids[1]);
  EXPECT_EQ(first[1].id, ids[4]);
  EXPECT_EQ(first[2].id, ids[3]);
  EXPECT_EQ(rest[0].id, ids[2]);
  EXPECT_EQ(rest[1].id, ids[0]);
  EXPECT_EQ(db.conversation_count(), 5);
}

TEST_F(History, SearchFoldsCaseAndDiacriticsInCyrillicAndLatin) {
  HistoryDb db(file());
  const auto ru = db.append(0, {msg(Message::user("Напиши ОТЧЁТ о продажах")), msg(Message::assistant("Готово"))});
  const auto en = db.append(0, {msg(Message::user("Café menu")), msg(Message::assistant(std::nullopt,
      {ToolCall{"c1", "message", Json{{"text", "The **quarterly** numbers"}}}}))});
  const auto other = db.append(0, {msg(Message::user("nothing to see"))});
  db.rename(other, "Renamed Zebra");
  struct Case {
    std::string query;
    std::vector<ConversationId> found;
  };
  const std::vector<Case> cases{
      {"отчет", {ru}},          // ё folds to е, upper to lower
      {"ПРОДАЖАХ", {ru}},
      {"продаж", {}},            // whole words only
      {"отчёт О продажах", {ru}},
      {"готово отчёт", {}},      // all words within one message, as the user saw it
      {"cafe", {en}},
      {"QUARTERLY", {en}},      // the text of the message tool's arguments
      {"zebra", {other}},       // a renamed title
      {"отчет cafe", {}},
      {"\"", {}},
      {"   ", {}},
      {"\"quarterly\" OR", {}},  // query syntax is only words
  };
  for (const auto& c : cases) {
    std::vector<ConversationId> got;
    for (const auto& hit : db.search(c.query, 20)) got.push_back(hit.conversation.id);
    EXPECT_EQ(got, c.found) << c.query;
  }
  const auto hits = db.search("quarterly", 20);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].snippet.find(std::string(1, SNIPPET_MARK_OPEN) + "quarterly" + SNIPPET_MARK_CLOSE), std::string::npos)
      << hits[0].snippet;

  // The snippet shows the words as written (ё stays ё), also when it is cut with ellipses.
  const std::string open(1, SNIPPET_MARK_OPEN), close(1, SNIPPET_MARK_CLOSE);
  const auto long_one = db.append(0, {msg(Message::user(
      "раз два три четыре пять шесть семь восемь девять десять Ёлка и её отчёт здесь одиннадцать двенадцать "
      "тринадцать четырнадцать пятнадцать шестнадцать семнадцать восемнадцать"))});
  const auto ru_hits = db.search("отчет", 20);
  ASSERT_EQ(ru_hits.size(), 2u);
  EXPECT_EQ(ru_hits[0].conversation.id, long_one);
  EXPECT_NE(ru_hits[0].snippet.find("Ёлка и её " + open + "отчёт" + close), std::string::npos) << ru_hits[0].snippet;
  EXPECT_EQ(ru_hits[0].snippet.rfind("…", 0), 0u) << ru_hits[0].snippet;
  EXPECT_EQ(ru_hits[1].snippet, "Напиши " + open + "ОТЧЁТ" + close + " о продажах");
}

TEST_F(History, RenameDeleteAndDeleteAll) {
  HistoryDb db(file());
  const auto a = db.append(0, {msg(Message::user("alpha words"))});
  const auto b = db.append(0, {msg(Message::user("beta words"))});
  db.rename(a, "  New name  ");
  EXPECT_EQ(db.info(a)->title, "New name");
  EXPECT_THROW(db.rename(a, " \n "), HistoryError);
  EXPECT_THROW(db.rename(b + 10, "x"), HistoryError);
  db.remove(a);
  EXPECT_FALSE(db.load(a));
  ASSERT_EQ(db.search("words", 10).size(), 1u);
  EXPECT_EQ(db.search("words", 10)[0].conversation.id, b);
  db.remove_all();
  EXPECT_EQ(db.conversation_count(), 0);
  EXPECT_TRUE(db.search("beta", 10).empty());
  EXPECT_TRUE(db.status().writable());
  // Deleted words do not stay readable in the file.
  EXPECT_EQ(read_file(file()).find("beta words"), std::string::npos);
}

// A newer program's database is read, never written: the file stays byte for byte.
TEST_F(History, NewerVersionIsReadOnlyAndUntouched) {
  ConversationId id = 0;
  {
    HistoryDb db(file());
    id = db.append(0, {msg(Message::user("from the future"))});
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string before = read_file(file());
  {
    HistoryDb db(file());
    EXPECT_EQ(db.status().availability, Availability::ReadOnly);
    EXPECT_EQ(db.status().problem, Problem::NewerVersion);
    EXPECT_NE(db.status().detail.find("newer"), std::string::npos);
    ASSERT_EQ(db.list(0, 10).size(), 1u);
    EXPECT_EQ(db.load(id)->entries.size(), 1u);
    EXPECT_THROW(db.append(id, {msg(Message::user("x"))}), HistoryError);
    EXPECT_THROW(db.remove_all(), HistoryError);
  }
  EXPECT_EQ(read_file(file()), before);
}

// The front runs on its worker and reports through signals; a failed operation throws.
TEST_F(History, StoreRunsOperationsInOrderOnItsWorker) {
  HistoryStore store(file());
  const Status s = test::run(store.opened());
  EXPECT_TRUE(s.writable());
  EXPECT_TRUE(store.status().writable());
  QSignalSpy changed(&store, &HistoryStore::conversations_changed);
  const ConversationId id = test::run(store.append(0, {msg(Message::user("first"))}));
  test::run(store.append(id, {msg(Message::assistant("second"))}));
  EXPECT_EQ(changed.count(), 2);
  const auto c = test::run(store.load(id));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->entries.size(), 2u);
  EXPECT_EQ(test::run(store.list(0, 10)).size(), 1u);
  EXPECT_EQ(test::run(store.search("SECOND", 10)).size(), 1u);
  EXPECT_THROW(test::run(store.rename(id, "")), HistoryError);
  test::run(store.remove(id));
  EXPECT_EQ(test::run(store.count()), 0);
}

// Closing the store folds its log back into the file: nothing is left beside it, what was
// handed over before is saved, and later operations fail without changing what status() said.
TEST_F(History, ClosedStoreLeavesOnlyTheFile) {
  HistoryStore store(file());
  ASSERT_TRUE(test::run(store.opened()).writable());
  const ConversationId unsaved = store.new_conversation();
  auto append = store.append(unsaved, {msg(Message::user("saved before the close"))});
  ASSERT_TRUE(fs::exists(file() + "-wal"));
  test::run(store.close());
  const ConversationId id = test::run(std::move(append));
  EXPECT_FALSE(fs::exists(file() + "-wal"));
  EXPECT_FALSE(fs::exists(file() + "-shm"));
  EXPECT_THROW(test::run(store.list(0, 10)), HistoryError);
  EXPECT_TRUE(store.status().writable());
  HistoryDb again(file());
  EXPECT_EQ(again.load(id)->entries.size(), 1u);
}

// The recorder saves every message a context receives, in order, marks a compaction with a
// divider followed by what the compaction kept, and starts a new conversation on a clear; what
// it saved restores a context equal to the one it recorded.
TEST_F(History, RecorderSavesTheContextAsItChangesAndRestoresIt) {
  HistoryStore store(file());
  ConversationRecorder recorder(&store);
  QSignalSpy changed(&recorder, &ConversationRecorder::conversation_changed);
  ContextManager context("the system prompt");
  context.set_listener(&recorder);
  context.add_user_message("What is in the folder?");
  context.add_assistant_message(Message::assistant(std::nullopt, {ToolCall{"c1", "shell", Json{{"command", "ls"}}}}));
  context.add_tool_result("c1", "shell", std::string(3000, 'r'));  // cut by the context: the cut form is saved
  context.add_assistant_message(Message::assistant("Two files."));
  test::run(recorder.settled());
  const ConversationId id = recorder.conversation_id();
  ASSERT_GT(id, 0);
  EXPECT_EQ(changed.count(), 1);
  context.compact("the user listed a folder");
  context.add_user_message("Thanks");
  test::run(recorder.settled());
  EXPECT_EQ(recorder.conversation_id(), id);

  const auto saved = test::run(store.load(id));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->info.title, "What is in the folder?");
  std::vector<EntryKind> kinds;
  for (const auto& e : saved->entries) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<EntryKind>{EntryKind::Message, EntryKind::Message, EntryKind::Message, EntryKind::Message,
                                           EntryKind::Divider, EntryKind::Summary, EntryKind::Summary, EntryKind::Message}));
  EXPECT_EQ(saved->entries[2].message.text_content(), std::string(2000, 'r') + std::string(TOOL_RESULT_TRUNCATION_MARKER));

  ContextManager restored("the system prompt");
  restored.restore(context_messages(saved->entries));
  ASSERT_EQ(restored.len(), context.len());
  for (std::size_t i = 0; i < context.len(); ++i)
    EXPECT_EQ(message_to_record(restored.messages()[i]), message_to_record(context.messages()[i])) << i;
  EXPECT_EQ(restored.get_token_count(), estimate_messages_tokens(context.messages()));

  context.clear();
  EXPECT_EQ(recorder.conversation_id(), 0);
  context.add_user_message("A new subject");
  test::run(recorder.settled());
  EXPECT_NE(recorder.conversation_id(), id);
  EXPECT_GT(recorder.conversation_id(), 0);
  EXPECT_EQ(test::run(store.count()), 2);
  context.set_listener(nullptr);
}

// A writer killed with SIGKILL at random moments: after every kill the database opens for
// writing and holds every message the writer had committed, in order, and nothing torn.
TEST_F(History, KilledWriterLosesNoCommittedMessage) {
  // A kill tests what reached the file system, not the flush to the disk: on a memory file
  // system the rounds take seconds instead of waiting for the disk each commit.
  QTemporaryDir shm(QString("/dev/shm/korvex-history-XXXXXX"));
  const std::string base = shm.isValid() ? shm.path().toStdString() : tmp.path().toStdString();
  const std::string path = base + "/history.db";
  const std::string count_file = count_file_of(path);
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  korvex::test::KillLoop loop("history-append", path);
  ASSERT_TRUE(loop.valid());

  std::int64_t previous = 0;
  const int kills = 100;
  for (int round = 0; round < kills; ++round) {
    const pid_t child = loop.start_writer();
    ASSERT_GT(child, 0) << "the writer did not commit its first message";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(loop.kill_writer(child));

    std::int64_t committed = 0;
    const std::string count = read_file(count_file);
    ASSERT_EQ(count.size(), sizeof committed);
    std::memcpy(&committed, count.data(), sizeof committed);
    HistoryDb db(path);
    ASSERT_TRUE(db.status().writable()) << "round " << round << ": " << db.status().detail;
    const auto c = db.load(1);
    ASSERT_TRUE(c) << "round " << round;
    const auto n = static_cast<std::int64_t>(c->entries.size());
    // The count is written after the commit: a kill in between leaves one more message saved.
    ASSERT_GE(n, committed) << "round " << round << ": committed messages were lost";
    ASSERT_LE(n, committed + 1) << "round " << round;
    ASSERT_GT(n, previous) << "round " << round << ": the writer's first commit was lost";
    for (std::int64_t i = 0; i < n; ++i)
      ASSERT_EQ(c->entries[static_cast<std::size_t>(i)].message.text_content(), numbered(i)) << "round " << round;
    previous = n;
  }
  EXPECT_GT(previous, kills);
}

// What the program finds at the path when it cannot take it as history: it says why, works on
// without (operations fail with an error, nothing crashes), and leaves the file byte for byte.
TEST_F(History, DamagedOrUnusablePathsAreReportedAndLeftAlone) {
  // A real history with some entries, closed (its log folded back into the file).
  const std::string good = tmp.path().toStdString() + "/good.db";
  {
    HistoryDb db(good);
    std::vector<Entry> entries;
    for (int i = 0; i < 300; ++i) entries.push_back(msg(Message::user("words " + std::to_string(i) + std::string(200, 'w'))));
    db.append(0, entries);
  }
  const std::string good_bytes = read_file(good);
  ASSERT_GT(good_bytes.size(), 8192u);
  std::mt19937 rng(5);
  std::string random_bytes(24576, '\0');
  for (auto& c : random_bytes) c = static_cast<char>(rng());

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    Availability availability;
    Problem problem;
  };
  const std::vector<Case> cases{
      {"random bytes", [&](const std::string& p) { write_file(p, random_bytes); }, Availability::Unavailable, Problem::Damaged},
      {"cut in half", [&](const std::string& p) { write_file(p, good_bytes.substr(0, good_bytes.size() / 2)); },
       Availability::Unavailable, Problem::Damaged},
      {"cut at an odd length", [&](const std::string& p) { write_file(p, good_bytes.substr(0, good_bytes.size() - 100)); },
       Availability::Unavailable, Problem::Damaged},
      {"header only", [&](const std::string& p) { write_file(p, good_bytes.substr(0, 100)); }, Availability::Unavailable,
       Problem::Damaged},
      {"a folder", [&](const std::string& p) { fs::create_directories(p); }, Availability::Unavailable, Problem::NotAFile},
      {"a FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Availability::Unavailable,
       Problem::NotAFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir home;
    const std::string path = home.path().toStdString() + "/.korvex/history.db";
    fs::create_directories(fs::path(path).parent_path());
    c.make(path);
    const bool regular = fs::is_regular_file(path);
    const std::string before = regular ? read_file(path) : std::string();
    {
      HistoryDb db(path);
      EXPECT_EQ(db.status().availability, c.availability);
      EXPECT_EQ(db.status().problem, c.problem);
      EXPECT_NE(db.status().detail.find(path), std::string::npos) << db.status().detail;
      EXPECT_THROW(db.append(0, {msg(Message::user("x"))}), HistoryError);
      EXPECT_THROW(db.list(0, 10), HistoryError);
    }
    {
      // The front reports the same and fails each operation on its own.
      HistoryStore store(path);
      const Status s = test::run(store.opened());
      EXPECT_EQ(s.problem, c.problem);
      EXPECT_EQ(store.status().problem, c.problem);
      EXPECT_THROW(test::run(store.append(store.new_conversation(), {msg(Message::user("x"))})), HistoryError);
      EXPECT_THROW(test::run(store.search("x", 5)), HistoryError);
    }
    if (regular) EXPECT_EQ(read_file(path), before);
    else EXPECT_EQ(fs::is_directory(path), c.problem == Problem::NotAFile && c.name == "a folder");
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }
}

// A folder the program may not write to: history is read-only or unavailable with the reason,
// a missing file is not made, and nothing in the folder changes.
TEST_F(History, ReadOnlyFolderRefusesWritesAndLeavesTheFileAlone) {
  ConversationId id = 0;
  {
    HistoryDb db(file());
    id = db.append(0, {msg(Message::user("kept words"))});
  }
  const std::string before = read_file(file());
  const std::string missing = dir() + "/other.db";
  // What a user without write access to the folder sees; the reason of the first check that
  // fails, or nothing.
  auto look = [&]() -> std::string {
    HistoryDb db(file());
    if (db.status().writable()) return "writable";
    if (db.status().problem != Problem::NoAccess) return "problem: " + db.status().detail;
    // Reading may still be refused by SQLite (a log-mode file whose index cannot be made
    // beside it): then each read fails with its error, and nothing crashes.
    if (db.status().usable()) {
      try {
        if (db.load(id)->entries.size() != 1u) return "not loaded";
        if (db.search("kept", 5).size() != 1u) return "not found";
      } catch (const HistoryError&) {
      }
    }
    try {
      db.append(id, {msg(Message::user("more"))});
      return "appended";
    } catch (const HistoryError&) {
    }
    HistoryDb none(missing);
    if (none.status().availability != Availability::Unavailable || none.status().problem != Problem::NoAccess)
      return "missing file: " + none.status().detail;
    return {};
  };
  // Permissions do not bind the superuser: then the look is taken by a child that has become
  // an ordinary user, owner of the folder.
  const bool root = ::geteuid() == 0;
  const uid_t nobody = 65534;
  if (root)
    for (const auto& p : {tmp.path().toStdString(), tmp.path().toStdString() + "/home", dir(), file()})
      ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0) << p;
  ASSERT_EQ(::chmod(dir().c_str(), 0500), 0);
  struct Restore {
    std::string d;
    ~Restore() { ::chmod(d.c_str(), 0700); }
  } restore{dir()};
  if (!root) {
    try {
      EXPECT_EQ(look(), "");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  } else {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      std::string why;
      try {
        why = ::setgid(nobody) == 0 && ::setuid(nobody) == 0 ? look() : std::string("could not become a user");
      } catch (const std::exception& e) {
        why = std::string("threw: ") + e.what();
      }
      if (why.empty()) why = "ok";
      (void)!::write(out[1], why.data(), why.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string why;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) why.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(why, "ok");
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_FALSE(fs::exists(missing));
}

// A disk that fills up: the append fails with the reason, what was saved stays readable and
// whole, and history stops writing for the run.
TEST_F(History, FullDiskFailsTheAppendAndKeepsWhatWasSaved) {
  // A small memory file system needs the right to mount one; without it the per-process file
  // size limit gives the same failed writes (EFBIG where a full disk gives ENOSPC).
  HistoryDb db(file());
  const ConversationId id = db.append(0, {msg(Message::user("before the disk filled"))});
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(fs::file_size(file()) + fs::file_size(file() + "-wal") + 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    db.append(id, {msg(Message::user(std::string(256 * 1024, 'z')))});
  } catch (const HistoryError& e) {
    threw = true;
    EXPECT_EQ(e.problem, Problem::DiskFull) << e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(db.status().problem, Problem::DiskFull);
  EXPECT_FALSE(db.status().writable());
  ASSERT_TRUE(db.status().usable());
  EXPECT_EQ(db.load(id)->entries.size(), 1u);
  HistoryDb again(file());
  EXPECT_TRUE(again.status().writable()) << again.status().detail;
  EXPECT_EQ(again.load(id)->entries.size(), 1u);
}

}  // namespace
