// Plain files for the document actions: safe opening, bounded reading, counting, CSV text,
// page ranges and replacing writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <random>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/text_io.h"
#include "skills/builtin/docs_formats.h"
#include "skills/utils/csv_reader.h"

namespace korvex::docs {

namespace {

#ifdef _WIN32
// Reads, counts and replaces files for the document actions, and turns page range texts into page
// indices. The streaming readers take a descriptor from open_regular, hold it in Fd so that a
// throw still closes it, and fill their buffers through read_full, where a short count means the
// end of the file. Text is handled piece by piece, so state such as a half-read character or a
// pending CR is carried from one piece to the next. For a replacing write, the caller makes a
// ReplacingFile, writes to temp() and calls commit() last.
int sys_read(int fd, char* buffer, std::size_t size) { return _read(fd, buffer, static_cast<unsigned>(size)); }
int sys_close(int fd) { return _close(fd); }
#else
ssize_t sys_read(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }
int sys_close(int fd) { return ::close(fd); }
#endif

[[noreturn]] void throw_errno(int err, const std::string& shown) {
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
  if (err == ENOENT || err == ENOTDIR) throw DocError("File not found: " + shown);
  if (err == EACCES || err == EPERM) throw DocError("Permission denied: " + shown);
  throw DocError(std::string(std::strerror(err)) + ": " + shown);
}

// Reads until the buffer is full or the file ends; gives the bytes read.
std::size_t read_full(int fd, char* buffer, std::size_t size, const std::string& shown) {
  std::size_t got = 0;
  // One read may give fewer bytes than asked for before the end, so it repeats until the buffer is
  // full. Callers rely on this to take a short count as the end of the file.
  while (got < size) {
    const auto n = sys_read(fd, buffer + got, size - got);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      throw_errno(errno, shown);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

struct Fd {
  int fd;
  ~Fd() { sys_close(fd); }
};

bool stopped(Stop stop) { return stop && stop->load(); }

}  // namespace

int open_regular(const fs::path& path, const std::string& shown) {
  InputFile file(path);
  if (file.special()) throw DocError("Not a file: " + shown);
  if (!file.is_open()) {
    // A directory shows up as an open error rather than as a special file, but gets the same
    // message.
    if (file.error() == std::errc::is_a_directory) throw DocError("Not a file: " + shown);
    throw_errno(file.error().value(), shown);
  }
  // The caller now owns the descriptor and must close it.
  return file.release();
}

std::string read_prefix(const fs::path& path, const std::string& shown, std::size_t max_bytes, bool* more) {
  const Fd file{open_regular(path, shown)};
  // Asks for one byte more than wanted, to learn whether the file goes on: with a maximum of 100,
  // reading 101 means more and reading 100 means that was all. The cut is by bytes and may split a
  // UTF-8 character.
  std::string bytes(max_bytes + 1, '\0');
  const std::size_t got = read_full(file.fd, bytes.data(), bytes.size(), shown);
  if (more) *more = got > max_bytes;
  bytes.resize(std::min(got, max_bytes));
  return bytes;
}

std::optional<std::string> read_whole_file(const fs::path& path, const std::string& shown, std::size_t max_bytes) {
  FileBytes read = read_file_bounded(path, max_bytes);
  if (read.special) throw DocError("Not a file: " + shown);
  // Only excess length gives an empty result; failures throw.
  if (read.too_large) return std::nullopt;
  if (read.error) {
    if (read.error == std::errc::is_a_directory) throw DocError("Not a file: " + shown);
    throw_errno(read.error.value(), shown);
  }
  return std::move(read.bytes);
}

void WordCounter::feed(std::string_view piece) {
  // Declared out here because `s` may point into it for the rest of the call.
  std::string joined;
  std::string_view s = piece;
  if (!carry_.empty()) {
    joined = carry_ + std::string(piece);
    carry_.clear();
    s = joined;
  }
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      // The first byte tells the length of the sequence. Bytes that cannot start one keep length 1
      // and are read as U+FFFD.
      if (c >= 0xC2 && c <= 0xDF) len = 2;
      else if (c >= 0xE0 && c <= 0xEF) len = 3;
      else if (c >= 0xF0 && c <= 0xF4) len = 4;
      if (len > 1 && i + len > s.size()) {
        // Possibly the first part of a character that the next piece completes.
        bool continuing = true;
        for (std::size_t k = i + 1; k < s.size(); ++k) continuing &= (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
        if (continuing) {
          // At most three bytes wait here. If a piece ends in C3 and the next starts with A9, they
          // are joined and read as one character, U+00E9.
          carry_ = std::string(s.substr(i));
          return;
        }
      }
      cp = 0xFFFD;
      if (len > 1 && valid_utf8(s.substr(i, len))) {
        // Takes the payload bits of the first byte, then six from each following byte: C3 A9 gives
        // 3, then (3 << 6) | 0x29 = 0xE9.
        cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      } else {
        // Skips only the bad byte, so that a good character right after it is still read. U+FFFD
        // is not white space and counts as part of a word.
        len = 1;
      }
    }
    i += len;
    if (is_white_space(cp)) {
      in_word_ = false;
    } else if (!in_word_) {
      in_word_ = true;
      ++count_;
    }
  }
}

TextCounts count_text_file(const fs::path& path, const std::string& shown, Stop stop) {
  const Fd file{open_regular(path, shown)};
  TextCounts counts;
  WordCounter words;
  std::string buffer(1 << 20, '\0');
  bool prev_cr = false;
  char last = 0;
  bool any = false;
  for (;;) {
    if (stopped(stop)) throw DocError("Cancelled");
    const std::size_t got = read_full(file.fd, buffer.data(), buffer.size(), shown);
    if (got == 0) break;
    const std::string_view piece(buffer.data(), got);
    words.feed(piece);
    for (const char c : piece) {
      // A CR counts at once and an LF straight after it does not. `prev_cr` outlives the piece, so
      // a CR LF split between two reads still counts once.
      if (c == '\r') ++counts.line_feeds;
      else if (c == '\n' && !prev_cr) ++counts.line_feeds;
      prev_cr = c == '\r';
    }
    last = piece.back();
    any = true;
    if (got < buffer.size()) break;
  }
  words.boundary();
  counts.words = words.count();
  // "a\r\nb" has one line feed and two lines; "a\r\n" has one of each, and an empty file has none.
  counts.lines = counts.line_feeds + ((any && last != '\n' && last != '\r') ? 1 : 0);
  return counts;
}

std::string read_csv_text(const fs::path& path, const std::string& shown, std::size_t limit, Stop stop) {
  const Fd file{open_regular(path, shown)};
  CsvReader reader;
  std::vector<CsvRecord> records;
  std::string out;
  std::size_t chars = 0;
  bool first = true;
  // Moves the finished records into the text. `first` also records that no record has been seen
  // yet, which is what decides on "(empty CSV)" at the end.
  auto flush = [&] {
    for (const CsvRecord& record : records) {
      std::string line = first ? "" : "\n";
      first = false;
      for (std::size_t i = 0; i < record.size(); ++i) {
        if (i) line += ',';
        line += record[i];
      }
      chars += char_count(line);
      out += line;
    }
    records.clear();
  };
  std::string buffer(1 << 16, '\0');
  for (;;) {
    if (stopped(stop)) throw DocError("Cancelled");
    const std::size_t got = read_full(file.fd, buffer.data(), buffer.size(), shown);
    reader.feed(std::string_view(buffer.data(), got), records);
    if (got < buffer.size()) {
      // Hands over a last record that has no line end; without this call it would be lost.
      reader.finish(records);
      flush();
      break;
    }
    flush();
    if (chars > limit) break;  // the rest cannot change what is kept
  }
  if (first) return "(empty CSV)";
  return out;
}

namespace {

long long parse_page_number(const std::string& part, std::string_view whole) {
  std::size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  // Catches an empty part and a sign with no digits.
  if (i >= part.size()) throw DocError("Invalid page range '" + std::string(whole) + "': '" + part + "' is not a whole number");
  long long value = 0;
  for (; i < part.size(); ++i) {
    const char c = part[i];
    if (c < '0' || c > '9')
      throw DocError("Invalid page range '" + std::string(whole) + "': '" + part + "' is not a whole number");
    // Far past any page count; saturating keeps huge numbers meaning "beyond the end".
    value = std::min(value * 10 + (c - '0'), 1'000'000'000'000LL);
  }
  return negative ? -value : value;
}

DocError too_many(std::string_view whole) {
  return DocError("Invalid page range '" + std::string(whole) + "': it lists more than " +
                  std::to_string(MAX_LISTED_PAGES) + " pages");
}

}  // namespace

std::vector<int> parse_page_range(std::string_view pages, int page_count) {
  std::vector<int> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = pages.find(',', start);
    const std::string part = trim(pages.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Splits at the first dash, even a leading one, so "-3" has an empty left side and throws.
    const std::size_t dash = part.find('-');
    if (dash != std::string::npos) {
      // With 5 pages, "2-100" becomes 2 to 5, giving indices 1 to 4. A reversed range such as
      // "4-2" gives no pages and no error.
      const long long first = std::max(parse_page_number(trim(part.substr(0, dash)), pages), 1LL);
      const long long last = std::min(parse_page_number(trim(part.substr(dash + 1)), pages), static_cast<long long>(page_count));
      // Checked before any page is added, and together with the earlier parts, so the list never
      // grows past the maximum.
      if (last >= first && static_cast<long long>(out.size()) + (last - first + 1) > MAX_LISTED_PAGES) throw too_many(pages);
      for (long long p = first; p <= last; ++p) out.push_back(static_cast<int>(p - 1));
    } else {
      const long long p = parse_page_number(part, pages);
      if (p >= 1 && p <= page_count) {
        if (static_cast<long long>(out.size()) >= MAX_LISTED_PAGES) throw too_many(pages);
        out.push_back(static_cast<int>(p - 1));
      }
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma an empty part is still read, so "3," throws.
    start = comma + 1;
  }
  return out;
}

ReplacingFile::ReplacingFile(const fs::path& target) : target_(target) {
  std::random_device rd;
  const std::string tag = std::to_string(rd()) + std::to_string(rd());
  fs::path name(".");
  name += target.filename();
  name += ".tmp" + tag;
  // In the target's own directory, so that the rename stays within one file system. Only the name
  // is made here; the caller's writer creates the file.
  temp_ = target.parent_path() / name;
}

ReplacingFile::~ReplacingFile() {
  if (committed_) return;
  std::error_code ec;
  // The error code form does not throw, as a destructor must not, and a temporary file that was
  // never created is no error.
  fs::remove(temp_, ec);
}

void ReplacingFile::commit() {
  std::error_code ec;
  if (fs::is_directory(target_, ec)) throw DocError("Is a directory: " + path_text(target_));
  fs::rename(temp_, target_, ec);
  if (ec) throw DocError(ec.message() + ": " + path_text(target_));
  // Set only after the rename has worked, so a failed commit leaves the temporary file for the
  // destructor to remove.
  committed_ = true;
}

}  // namespace korvex::docs
