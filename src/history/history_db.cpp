#include "history/history_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>

#include "common/files.h"
#include "common/paths.h"
#include "common/json_text.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex::history {
namespace fs = std::filesystem;
namespace {

// A prepared statement, finalised with the object.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }
  operator sqlite3_stmt*() const { return s_; }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  std::int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3_stmt* s_;
};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// What the first look at an existing file found, before SQLite is let near it.
struct FileLook {
  Problem problem = Problem::None;
  std::string detail;
  bool exists = false;
  bool linked = false;             // the path itself is a link (what follows is about its target)
  bool empty = false;              // no byte yet: SQLite takes it for a new database
  std::int32_t application_id = 0;  // from the header
};

// Checks what SQLite would not check before writing: that the path is a regular file whose
// header is a database's and whose length fits the header. A file cut short would otherwise
// be opened and written to before the missing pages are ever read.
FileLook look_at(const std::string& path) {
  FileLook out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) out.linked = true;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !out.linked) return out;
    if (out.linked) {
      // A link to nothing: SQLite would make the file wherever it points.
      out.problem = Problem::Linked;
      out.detail = path + ": a link to a file that does not exist; it was left as it is";
      return out;
    }
    out.problem = errno == EACCES ? Problem::NoAccess : Problem::Failed;
    out.detail = path + ": " + std::strerror(errno);
    return out;
  }
  out.exists = true;
  if (!S_ISREG(st.st_mode)) {
    out.problem = Problem::NotAFile;
    out.detail = path + ": not a regular file";
    return out;
  }
  if (st.st_size == 0) {
    out.empty = true;  // SQLite takes an empty file for a new database
    return out;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.problem = errno == EACCES ? Problem::NoAccess : Problem::Failed;
    out.detail = path + ": " + std::strerror(errno);
    return out;
  }
  unsigned char h[100] = {};
  const ssize_t n = ::pread(fd, h, sizeof h, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "SQLite format 3", 16) != 0) {
    out.problem = Problem::Damaged;
    out.detail = path + ": not a database";
    return out;
  }
  out.application_id = static_cast<std::int32_t>(be32(h + 68));
  const unsigned raw_page = (unsigned{h[16]} << 8) | h[17];
  const std::uint64_t page = raw_page == 1 ? 65536 : raw_page;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0 || static_cast<std::uint64_t>(st.st_size) % page != 0) {
    out.problem = Problem::Damaged;
    out.detail = path + ": cut short or malformed";
    return out;
  }
  // The page count in the header is valid when the change counter matches the version it was
  // written for. A write-ahead log beside the file may still hold pages a checkpoint had not
  // finished copying, so then the length proves nothing.
  std::error_code ec;
  const bool wal_pending = fs::file_size(path + "-wal", ec) > 0 && !ec;
  const std::uint64_t pages = be32(h + 28);
  if (!wal_pending && pages > 0 && be32(h + 24) == be32(h + 92) && pages * page > static_cast<std::uint64_t>(st.st_size)) {
    out.problem = Problem::Damaged;
    out.detail = path + ": cut short";
  }
  return out;
}

// The files SQLite keeps beside the database: a link there would be written through by any
// connection, even a reading one (the index of the log is written by readers too).
FileLook look_at_logs(const std::string& path) {
  FileLook out;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string log = path + suffix;
    struct stat st {};
    if (::lstat(log.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out.problem = Problem::Linked;
      out.detail = log + ": a link; the history beside it was left as it is";
      return out;
    }
    if (!S_ISREG(st.st_mode)) {
      out.problem = Problem::NotAFile;
      out.detail = log + ": not a regular file";
      return out;
    }
  }
  return out;
}

// Only the owner may read the history and its logs, also a file an older version or another
// tool left open to others. A file of another user is left as it is.
void make_private(const std::string& path) {
  for (const std::string& name : {path, path + "-wal", path + "-shm"}) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      (void)::fchmod(fd, st.st_mode & 0600);
    ::close(fd);
  }
}

// A database name as a URI, for the options only a URI can give.
std::string uri_of(const std::string& path, const char* query) {
  std::string out = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      out += hex[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
  return out + "?" + query;
}

// What a database holds, as far as telling ours from another program's goes.
struct Contents {
  bool read = false;        // the questions below could be asked
  int rc = SQLITE_OK;       // why not
  std::string message;
  std::int32_t application_id = 0;
  int version = 0;
  std::string foreign;      // the first object that is not ours (empty: none)
  bool has_history = false;  // our tables are there
};

bool our_object(const std::string& type, const std::string& name) {
  if (name.rfind("sqlite_", 0) == 0) return type == "table";  // SQLite's own
  if (type != "table") return false;                         // no views or triggers of ours
  static const char* const OURS[] = {"conversations", "entries", "entry_text", "title_text"};
  static const char* const FTS_PARTS[] = {"", "_data", "_idx", "_content", "_docsize", "_config"};
  for (const char* table : OURS) {
    if (name == table) return true;
    if (std::strcmp(table, "entry_text") == 0 || std::strcmp(table, "title_text") == 0)
      for (const char* part : FTS_PARTS)
        if (*part && name == std::string(table) + part) return true;
  }
  return false;
}

Contents read_contents(sqlite3* db) {
  Contents c;
  auto fail = [&](int rc) {
    c.rc = rc;
    c.message = sqlite3_errmsg(db);
    return c;
  };
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &s, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) c.application_id = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) return fail(rc);
  rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) c.version = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) return fail(rc);
  // Reading the schema also finds a damaged first page or schema table.
  rc = sqlite3_prepare_v2(db, "SELECT type, name FROM sqlite_schema WHERE type IN ('table', 'view', 'trigger')", -1,
                          &s, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    const std::string t = type ? type : "", n = name ? name : "";
    if (n == "conversations") c.has_history = true;
    if (c.foreign.empty() && !our_object(t, n)) c.foreign = t + " " + n;
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return fail(rc);
  c.read = true;
  return c;
}

// Why the database is not ours to use, or empty when it is.
std::string foreign_reason(const Contents& c) {
  if (c.application_id == HistoryDb::APPLICATION_ID) return {};
  if (c.application_id != 0) return "another program's database (application id " + std::to_string(c.application_id) + ")";
  if (!c.foreign.empty()) return "another program's database (it holds the " + c.foreign + ")";
  return {};
}

// The contents as they stand in the file itself, read without locking or opening the log
// beside it: a look that leaves no file behind, even beside another program's database.
Contents peek(const std::string& path, bool follow) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | (follow ? 0 : SQLITE_OPEN_NOFOLLOW);
  const int rc = sqlite3_open_v2(uri_of(path, "immutable=1").c_str(), &db, flags, nullptr);
  Contents c;
  if (rc != SQLITE_OK) {
    c.rc = rc;
    c.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  } else {
    c = read_contents(db);
  }
  sqlite3_close_v2(db);
  return c;
}

Problem problem_of(int rc, int sys_errno) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT: return Problem::Damaged;
    case SQLITE_FULL: return Problem::DiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return Problem::NoAccess;
    case SQLITE_CANTOPEN: return sys_errno == EACCES || sys_errno == EPERM || sys_errno == EROFS ? Problem::NoAccess : Problem::Failed;
    case SQLITE_IOERR: return sys_errno == ENOSPC || sys_errno == EFBIG || sys_errno == EDQUOT ? Problem::DiskFull : Problem::Failed;
    default: return Problem::Failed;
  }
}

// Russian writes е for ё as often as not; the tokenizer's folding knows only Latin marks, so
// both the index and the query read ё as е.
std::string fold_yo(std::string text) { return replace_all(replace_all(std::move(text), "ё", "е"), "Ё", "Е"); }

// The index holds the folded text, so its snippet reads е where the message had ё. Folding
// keeps every byte offset (both letters are two bytes), so the snippet's stretch of the folded
// text is found again and the original's bytes put in its place, marks and ellipses kept.
std::string unfold_snippet(const std::string& snippet, const std::string& original) {
  const std::string folded = fold_yo(original);
  if (folded == original) return snippet;
  std::string plain;
  std::vector<std::pair<std::size_t, char>> marks;  // position in `plain`, the mark
  for (char c : snippet) {
    if (c == '\x02' || c == '\x03') marks.emplace_back(plain.size(), c);
    else plain += c;
  }
  static const std::string ELLIPSIS = "…";
  // The snippet's ellipses are its own, not the message's: try the stretch with and without them.
  for (int cut_front = 0; cut_front < 2; ++cut_front) {
    for (int cut_back = 0; cut_back < 2; ++cut_back) {
      std::size_t begin = 0, end = plain.size();
      if (cut_front) {
        if (plain.compare(0, ELLIPSIS.size(), ELLIPSIS) != 0) continue;
        begin = ELLIPSIS.size();
      }
      if (cut_back) {
        if (end - begin < ELLIPSIS.size() || plain.compare(end - ELLIPSIS.size(), ELLIPSIS.size(), ELLIPSIS) != 0) continue;
        end -= ELLIPSIS.size();
      }
      const std::size_t at = folded.find(std::string_view(plain).substr(begin, end - begin));
      if (at == std::string::npos) continue;
      std::string restored = plain;
      restored.replace(begin, end - begin, original, at, end - begin);
      std::string out;
      std::size_t from = 0;
      for (const auto& [pos, mark] : marks) {
        out.append(restored, from, pos - from);
        out += mark;
        from = pos;
      }
      out.append(restored, from, std::string::npos);
      return out;
    }
  }
  return snippet;
}

// Words of a search as an FTS5 query: each word a quoted phrase, all of them required. Whole
// words only: a prefix query merges the lists of every word it starts before the first row
// comes out (seconds for a common start over a million messages). Words without a letter or digit are left out:
// the tokenizer would make nothing of them.
std::string fts_query(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    bool has_word_char = false;
    for (unsigned char c : word)
      if (c >= 0x80 || std::isalnum(c)) has_word_char = true;
    if (has_word_char) words.push_back(word);
    word.clear();
  };
  const std::string clean = fold_yo(sanitize_utf8(text));
  for (std::size_t i = 0; i < clean.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(clean, i, &cp);
    const std::size_t step = len ? len : 1;
    if (len && is_white_space(cp)) flush();
    else word.append(clean, i, step);
    i += step;
  }
  flush();
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!out.empty()) out += " AND ";
    out += '"' + replace_all(words[i], "\"", "\"\"") + '"';
  }
  return out;
}

}  // namespace

std::string default_history_path() { return settings::KORVEX_CONFIG() + "/history.db"; }

HistoryDb::HistoryDb(std::string path) : path_(std::move(path)) {
  try {
    open();
  } catch (const HistoryError&) {
    // status_ says why
  }
  if (!status_.usable() && db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  if (status_.problem != Problem::None) qWarning().noquote() << "history:" << qstr(status_.detail);
}

HistoryDb::~HistoryDb() {
  if (db_) sqlite3_close_v2(db_);
}

void HistoryDb::fail(Problem problem, const std::string& detail, Availability availability) {
  status_.problem = problem;
  status_.detail = detail;
  if (availability < status_.availability || status_.availability == Availability::Writable ||
      availability == Availability::Unavailable)
    status_.availability = availability;
}

void HistoryDb::raise(int rc, const std::string& what) {
  // SQLite keeps the error number of a failed open, not always of a failed write: the one the
  // failing call left is the better witness then.
  const int last_errno = errno;
  int sys = db_ ? sqlite3_system_errno(db_) : 0;
  if (sys == 0) sys = last_errno;
  const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  const Problem problem = problem_of(rc, sys);
  const std::string detail = path_ + ": " + what + ": " + message;
  // Damage found while working ends the history for this run: nothing more is written into a
  // file that may be damaged further. A full disk or a refused write leaves what is there readable.
  if (problem == Problem::Damaged) fail(problem, detail, Availability::Unavailable);
  else if (problem == Problem::DiskFull || problem == Problem::NoAccess || (rc & 0xff) == SQLITE_IOERR)
    fail(problem, detail, Availability::ReadOnly);
  else if (status_.problem == Problem::None) status_.detail = detail;
  throw HistoryError(problem, detail);
}

bool HistoryDb::connect(int flags, const std::string& name) {
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const int sys = db_ ? sqlite3_system_errno(db_) : 0;
    fail(problem_of(rc, sys), path_ + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  return true;
}

void HistoryDb::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) raise(rc, sql);
}

void HistoryDb::index_title(ConversationId id, const std::string& title, const char* what) {
  Stmt t(prepare("INSERT OR REPLACE INTO title_text(rowid, title) VALUES(?1, ?2)"));
  t.bind(1, id);
  t.bind(2, fold_yo(title));
  const int rc = sqlite3_step(t);
  if (rc != SQLITE_DONE) raise(rc, what);
}

sqlite3_stmt* HistoryDb::prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) raise(rc, "prepare");
  return s;
}

std::int64_t HistoryDb::now_ms() {
  const std::int64_t clock =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Stmt latest(prepare("SELECT COALESCE(MAX(updated), 0) FROM conversations"));
  const int rc = sqlite3_step(latest);
  if (rc != SQLITE_ROW) raise(rc, "reading the latest time");
  return std::max(clock, static_cast<std::int64_t>(sqlite3_column_int64(latest, 0)) + 1);
}

void HistoryDb::require_usable(const char* what) const {
  if (!status_.usable() || !db_) throw HistoryError(status_.problem, std::string("history unavailable: ") + what);
}

void HistoryDb::require_writable(const char* what) const {
  require_usable(what);
  if (!status_.writable()) throw HistoryError(status_.problem, std::string("history is read-only: ") + what);
}

void HistoryDb::open() {
  const fs::path file = path_from_text(path_);
  if (file.has_parent_path()) {
    try {
      make_private_dirs(file.parent_path());
    } catch (const std::system_error& e) {
      fail(e.code() == std::errc::permission_denied ? Problem::NoAccess : Problem::Failed, path_ + ": " + e.what());
      return;
    }
  }
  const FileLook look = look_at(path_);
  if (look.problem != Problem::None) {
    fail(look.problem, look.detail);
    return;
  }
  const FileLook logs = look_at_logs(path_);
  if (logs.problem != Problem::None) {
    fail(logs.problem, logs.detail);
    return;
  }
  // Another program's database, or one whose mark says nothing and whose tables are not ours,
  // is never opened for writing: that would add our tables and switch it to a log of ours.
  if (look.exists && !look.empty) {
    std::string foreign;
    if (look.application_id != APPLICATION_ID && look.application_id != 0) {
      foreign = "another program's database (application id " + std::to_string(look.application_id) + ")";
    } else {
      const Contents c = peek(path_, look.linked);
      if (c.read) foreign = foreign_reason(c);
      else if (look.linked) {
        fail(problem_of(c.rc, 0), path_ + ": a link to a file that cannot be read: " + c.message);
        return;
      }
      // Otherwise the reading connection below says what is wrong.
    }
    if (!foreign.empty()) {
      fail(look.linked ? Problem::Linked : Problem::Foreign,
           path_ + (look.linked ? ": a link to " : ": ") + foreign + "; it was left as it is");
      return;
    }
  }
  if (look.linked) {
    open_linked(look.exists && !look.empty);
    return;
  }
  if (!look.exists) {
    // Made here, private from its first byte; SQLite gives its log files the same mode.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      fail(errno == EACCES || errno == EROFS ? Problem::NoAccess : Problem::Failed, path_ + ": " + std::strerror(errno));
      return;
    }
    if (fd >= 0) ::close(fd);
  }

  // First a reading connection: it never checkpoints or rolls anything back, so a file that
  // turns out to be a newer program's, another program's or damaged is left exactly as it
  // was. It sees what the log beside the file holds too, which the first look did not.
  int version = 0;
  {
    if (!connect(SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW)) return;
    const Contents c = read_contents(db_);
    if (!c.read) raise(c.rc, "reading the schema");
    version = c.version;
    if (const std::string foreign = foreign_reason(c); !foreign.empty()) {
      fail(Problem::Foreign, path_ + ": " + foreign + "; it was left as it is");
      return;
    }
  }
  if (version > SCHEMA_VERSION) {
    status_.availability = Availability::ReadOnly;
    status_.problem = Problem::NewerVersion;
    status_.detail = path_ + ": made by a newer version of the program (schema " + std::to_string(version) +
                     ", this one knows " + std::to_string(SCHEMA_VERSION) + "); history is read-only";
    return;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;

  make_private(path_);
  if (!connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW)) return;
  status_.availability = Availability::Writable;
  try {
    {
      Stmt s(prepare("PRAGMA journal_mode=WAL"));
      const int step = sqlite3_step(s);
      if (step != SQLITE_ROW) raise(step, "choosing the journal");
      if (to_lower_unicode(s.text(0)) != "wal") raise(SQLITE_CANTOPEN, "no write-ahead log possible");
    }
    // A commit is on the disk when it returns: an append is the user's words.
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA secure_delete=FAST");
    create_or_migrate();
  } catch (const HistoryError& e) {
    // A folder the program may not write to still lets it show what is there.
    if (e.problem == Problem::NoAccess) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      const std::string why = status_.detail;
      if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
        // Reading a log-mode file without the right to make its index beside it may fail
        // only at the first real query: that is the one tried.
        sqlite3_stmt* probe = nullptr;
        const bool readable = sqlite3_prepare_v2(db_, "SELECT count(*) FROM conversations", -1, &probe, nullptr) == SQLITE_OK &&
                              sqlite3_step(probe) == SQLITE_ROW;
        sqlite3_finalize(probe);
        if (readable) {
          fail(Problem::NoAccess, why, Availability::ReadOnly);
          return;
        }
      }
      fail(Problem::NoAccess, why, Availability::Unavailable);
      return;
    }
    throw;
  }
}

void HistoryDb::open_linked(bool has_contents) {
  // Nothing is written through a link, not even the log's index: the file is read as it
  // stands, without locks or files beside it. What it shows is what was last checkpointed.
  const std::string target = [&] {
    std::error_code ec;
    const fs::path t = fs::canonical(path_from_text(path_), ec);
    return ec ? std::string("another file") : path_text(t);
  }();
  if (!has_contents) {
    fail(Problem::Linked, path_ + ": a link to " + target + ", which holds no history; it was left as it is");
    return;
  }
  if (!connect(SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, uri_of(path_, "immutable=1"))) return;
  const Contents c = read_contents(db_);
  if (!c.read) raise(c.rc, "reading the schema");
  if (!c.has_history) {
    fail(Problem::Linked, path_ + ": a link to " + target + ", which holds no history; it was left as it is");
    return;
  }
  fail(Problem::Linked, path_ + ": a link to " + target + "; history is read-only, nothing is written through a link",
       Availability::ReadOnly);
}

void HistoryDb::create_or_migrate() {
  exec("BEGIN IMMEDIATE");
  try {
    Stmt s(prepare("PRAGMA user_version"));
    if (sqlite3_step(s) != SQLITE_ROW) raise(sqlite3_errcode(db_), "reading the version");
    const int version = static_cast<int>(s.int64(0));
    if (version > SCHEMA_VERSION) raise(SQLITE_READONLY, "a newer program changed the file meanwhile");
    // Marked as ours in the same transaction that makes or climbs the schema: a file older
    // versions made gets the mark the first time this one opens it.
    Stmt id(prepare("PRAGMA application_id"));
    if (sqlite3_step(id) != SQLITE_ROW) raise(sqlite3_errcode(db_), "reading the application id");
    const std::int64_t mark = id.int64(0);
    if (mark != APPLICATION_ID) {
      if (mark != 0) raise(SQLITE_READONLY, "another program marked the file meanwhile");
      exec(("PRAGMA application_id=" + std::to_string(APPLICATION_ID)).c_str());
    }
    // One step per version, oldest first; a file of any older version climbs to the current one.
    if (version < 1) {
      exec(
          "CREATE TABLE conversations("
          "  id INTEGER PRIMARY KEY,"
          "  title TEXT NOT NULL DEFAULT '',"
          "  created INTEGER NOT NULL,"
          "  updated INTEGER NOT NULL,"
          "  entry_count INTEGER NOT NULL DEFAULT 0,"
          "  next_seq INTEGER NOT NULL DEFAULT 0);"
          "CREATE INDEX conversations_by_update ON conversations(updated DESC, id DESC);"
          "CREATE TABLE entries("
          "  id INTEGER PRIMARY KEY,"
          "  conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,"
          "  seq INTEGER NOT NULL,"
          "  kind TEXT NOT NULL,"
          "  role TEXT NOT NULL,"
          "  created INTEGER NOT NULL,"
          "  record TEXT NOT NULL);"
          "CREATE UNIQUE INDEX entries_in_order ON entries(conversation_id, seq);"
          "CREATE VIRTUAL TABLE entry_text USING fts5(body, conversation_id UNINDEXED,"
          "  tokenize='unicode61 remove_diacritics 2');"
          "CREATE VIRTUAL TABLE title_text USING fts5(title, tokenize='unicode61 remove_diacritics 2');");
    }
    if (version < 2) {
      // Which conversation a found entry belongs to, from a few bytes per entry: the search walks
      // thousands of matches, and reading each entry's row (or the index's stored text) to learn
      // it costs most of a search.
      exec("CREATE INDEX entries_conversation ON entries(id, conversation_id);");
    }
    exec(("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

ConversationId HistoryDb::append(ConversationId id, const std::vector<Entry>& entries) {
  require_writable("append");
  exec("BEGIN IMMEDIATE");
  try {
    const std::int64_t now = now_ms();
    std::string title;
    std::int64_t seq = 0, count = 0;
    if (id == 0) {
      Stmt ins(prepare("INSERT INTO conversations(created, updated) VALUES(?1, ?1)"));
      ins.bind(1, now);
      const int rc = sqlite3_step(ins);
      if (rc != SQLITE_DONE) raise(rc, "new conversation");
      id = sqlite3_last_insert_rowid(db_);
    } else {
      Stmt q(prepare("SELECT title, next_seq, entry_count FROM conversations WHERE id = ?1"));
      q.bind(1, id);
      const int rc = sqlite3_step(q);
      if (rc == SQLITE_DONE) throw HistoryError(Problem::None, "no conversation " + std::to_string(id));
      if (rc != SQLITE_ROW) raise(rc, "append");
      title = q.text(0);
      seq = q.int64(1);
      count = q.int64(2);
    }
    const bool had_title = !title.empty();
    Stmt ins(prepare("INSERT INTO entries(conversation_id, seq, kind, role, created, record) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
    Stmt text(prepare("INSERT INTO entry_text(rowid, body, conversation_id) VALUES(?1, ?2, ?3)"));
    for (const Entry& e : entries) {
      const std::string record = e.kind == EntryKind::Divider ? std::string("{}") : to_json_line(message_to_record(e.message));
      sqlite3_reset(ins);
      ins.bind(1, id);
      ins.bind(2, seq++);
      ins.bind(3, std::string(kind_name(e.kind)));
      ins.bind(4, e.kind == EntryKind::Divider ? std::string() : e.message.role);
      ins.bind(5, e.created_ms ? e.created_ms : now);
      ins.bind(6, record);
      int rc = sqlite3_step(ins);
      if (rc != SQLITE_DONE) raise(rc, "append");
      ++count;
      if (e.kind == EntryKind::Divider) continue;
      const std::string body = fold_yo(sanitize_utf8(searchable_text(e.message)));
      if (!body.empty()) {
        sqlite3_reset(text);
        text.bind(1, sqlite3_last_insert_rowid(db_));
        text.bind(2, body);
        text.bind(3, id);
        rc = sqlite3_step(text);
        if (rc != SQLITE_DONE) raise(rc, "indexing");
      }
      if (title.empty() && e.kind == EntryKind::Message && e.message.role == "user") title = title_for(e.message);
    }
    Stmt up(prepare("UPDATE conversations SET title = ?2, updated = ?3, next_seq = ?4, entry_count = ?5 WHERE id = ?1"));
    up.bind(1, id);
    up.bind(2, title);
    up.bind(3, now);
    up.bind(4, seq);
    up.bind(5, count);
    int rc = sqlite3_step(up);
    if (rc != SQLITE_DONE) raise(rc, "append");
    if (!had_title && !title.empty()) {
      index_title(id, title, "indexing the title");
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return id;
}

namespace {
ConversationInfo info_from(const Stmt& s) {
  ConversationInfo c;
  c.id = s.int64(0);
  c.title = s.text(1);
  c.created_ms = s.int64(2);
  c.updated_ms = s.int64(3);
  c.entry_count = s.int64(4);
  return c;
}
}  // namespace

std::vector<ConversationInfo> HistoryDb::list(std::int64_t offset, std::int64_t limit) {
  require_usable("list");
  Stmt s(prepare(
      "SELECT id, title, created, updated, entry_count FROM conversations WHERE entry_count > 0 "
      "ORDER BY updated DESC, id DESC LIMIT ?1 OFFSET ?2"));
  s.bind(1, limit);
  s.bind(2, offset);
  std::vector<ConversationInfo> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(info_from(s));
  if (rc != SQLITE_DONE) raise(rc, "list");
  return out;
}

std::int64_t HistoryDb::conversation_count() {
  require_usable("count");
  Stmt s(prepare("SELECT count(*) FROM conversations WHERE entry_count > 0"));
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) raise(rc, "count");
  return s.int64(0);
}

std::optional<ConversationInfo> HistoryDb::info(ConversationId id) {
  require_usable("info");
  Stmt s(prepare("SELECT id, title, created, updated, entry_count FROM conversations WHERE id = ?1"));
  s.bind(1, id);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) raise(rc, "info");
  return info_from(s);
}

std::vector<SearchHit> HistoryDb::search(const std::string& query, std::int64_t limit) {
  require_usable("search");
  const std::string match = fts_query(query);
  if (match.empty() || limit <= 0) return {};
  // Newest matching entries first; the walk stops once enough conversations are found, so a
  // common word costs no more than a rare one.
  std::vector<std::pair<ConversationId, std::int64_t>> found;  // conversation, newest matching entry
  std::unordered_set<ConversationId> seen;
  {
    // A file of the first version that could not be brought up to date (a folder the program
    // may only read) lacks the small index: the entries' own rows answer then, more slowly.
    sqlite3_stmt* walk = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT t.rowid, e.conversation_id FROM entry_text t JOIN entries e INDEXED BY "
                           "entries_conversation ON e.id = t.rowid WHERE entry_text MATCH ?1 ORDER BY t.rowid DESC",
                           -1, &walk, nullptr) != SQLITE_OK) {
      sqlite3_finalize(walk);
      walk = prepare(
          "SELECT t.rowid, e.conversation_id FROM entry_text t JOIN entries e ON e.id = t.rowid "
          "WHERE entry_text MATCH ?1 ORDER BY t.rowid DESC");
    }
    Stmt s(walk);
    s.bind(1, match);
    int rc;
    while (static_cast<std::int64_t>(found.size()) < limit && (rc = sqlite3_step(s)) == SQLITE_ROW)
      if (seen.insert(s.int64(1)).second) found.emplace_back(s.int64(1), s.int64(0));
    if (static_cast<std::int64_t>(found.size()) < limit && rc != SQLITE_DONE) raise(rc, "search");
  }
  {
    Stmt s(prepare("SELECT rowid FROM title_text WHERE title_text MATCH ?1"));
    s.bind(1, match);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
      if (seen.insert(s.int64(0)).second) found.emplace_back(s.int64(0), 0);
    if (rc != SQLITE_DONE) raise(rc, "search");
  }
  std::vector<SearchHit> out;
  Stmt info_q(prepare("SELECT id, title, created, updated, entry_count FROM conversations WHERE id = ?1 AND entry_count > 0"));
  Stmt snip(prepare("SELECT snippet(entry_text, 0, char(2), char(3), '…', 12) FROM entry_text WHERE entry_text MATCH ?1 AND rowid = ?2"));
  Stmt record_q(prepare("SELECT record FROM entries WHERE id = ?1"));
  for (const auto& [conversation, entry] : found) {
    sqlite3_reset(info_q);
    info_q.bind(1, conversation);
    int rc = sqlite3_step(info_q);
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) raise(rc, "search");
    SearchHit hit;
    hit.conversation = info_from(info_q);
    if (entry) {
      sqlite3_reset(snip);
      snip.bind(1, match);
      snip.bind(2, entry);
      rc = sqlite3_step(snip);
      if (rc == SQLITE_ROW) hit.snippet = snip.text(0);
      else if (rc != SQLITE_DONE) raise(rc, "search");
      if (hit.snippet.find("\xd0\xb5") != std::string::npos || hit.snippet.find("\xd0\x95") != std::string::npos) {
        sqlite3_reset(record_q);
        record_q.bind(1, entry);
        if (sqlite3_step(record_q) == SQLITE_ROW) {
          const auto record = parse_json(record_q.text(0));
          const std::optional<Message> m = record ? message_from_record(*record) : std::nullopt;
          if (m) hit.snippet = unfold_snippet(hit.snippet, sanitize_utf8(searchable_text(*m)));
        }
      }
    }
    out.push_back(std::move(hit));
  }
  std::stable_sort(out.begin(), out.end(), [](const SearchHit& a, const SearchHit& b) {
    return a.conversation.updated_ms != b.conversation.updated_ms ? a.conversation.updated_ms > b.conversation.updated_ms
                                                                  : a.conversation.id > b.conversation.id;
  });
  if (static_cast<std::int64_t>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

std::optional<Conversation> HistoryDb::load(ConversationId id) {
  require_usable("load");
  exec("BEGIN");
  try {
    std::optional<Conversation> out;
    auto i = info(id);
    if (i) {
      out.emplace();
      out->info = std::move(*i);
      Stmt s(prepare("SELECT kind, created, record FROM entries WHERE conversation_id = ?1 ORDER BY seq"));
      s.bind(1, id);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto kind = kind_from_name(s.text(0));
        Entry e;
        e.created_ms = s.int64(1);
        if (kind == EntryKind::Divider) {
          e.kind = EntryKind::Divider;
          out->entries.push_back(std::move(e));
          continue;
        }
        const auto record = parse_json(s.text(2));
        std::optional<Message> m = record ? message_from_record(*record) : std::nullopt;
        if (!kind || !m) {
          // A row this program cannot read is passed over; the rest of the conversation stands.
          qWarning().noquote() << "history: an unreadable entry of conversation" << id << "was passed over";
          continue;
        }
        e.kind = *kind;
        e.message = std::move(*m);
        out->entries.push_back(std::move(e));
      }
      if (rc != SQLITE_DONE) raise(rc, "load");
    }
    exec("COMMIT");
    return out;
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryDb::rename(ConversationId id, const std::string& title) {
  require_writable("rename");
  const std::string clean = char_left(sanitize_utf8(trim(title)), 1000);
  if (clean.empty()) throw HistoryError(Problem::None, "a title cannot be blank");
  exec("BEGIN IMMEDIATE");
  try {
    Stmt s(prepare("UPDATE conversations SET title = ?2, updated = ?3 WHERE id = ?1"));
    s.bind(1, id);
    s.bind(2, clean);
    s.bind(3, now_ms());
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) raise(rc, "rename");
    if (sqlite3_changes(db_) == 0) throw HistoryError(Problem::None, "no conversation " + std::to_string(id));
    index_title(id, clean, "rename");
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryDb::remove(ConversationId id) {
  require_writable("delete");
  exec("BEGIN IMMEDIATE");
  try {
    for (const char* sql : {"DELETE FROM entry_text WHERE rowid IN (SELECT id FROM entries WHERE conversation_id = ?1)",
                            "DELETE FROM entries WHERE conversation_id = ?1", "DELETE FROM title_text WHERE rowid = ?1",
                            "DELETE FROM conversations WHERE id = ?1"}) {
      Stmt s(prepare(sql));
      s.bind(1, id);
      const int rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) raise(rc, "delete");
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryDb::remove_all() {
  require_writable("delete all");
  exec("BEGIN IMMEDIATE");
  try {
    exec("DELETE FROM entry_text; DELETE FROM title_text; DELETE FROM entries; DELETE FROM conversations;");
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // The words are gone from the file too, not only from its tables.
  exec("VACUUM");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace korvex::history
