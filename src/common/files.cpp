#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <QString>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/text.h"
#include "common/text_io.h"

namespace korvex {
namespace fs = std::filesystem;

OpenedFile open_regular_file(const fs::path& path, const char* mode) {
  OpenedFile out;
  // What exists already must be a regular file before it is touched at all: opening some
  // devices has effects of its own.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::is_other(st)) {  // folders fail on their own, with their own message
    out.special = true;
    return out;
  }
#ifdef _WIN32
  out.file = _wfopen(path.c_str(), QString::fromLatin1(mode).toStdWString().c_str());
  if (!out.file) out.error = std::error_code(errno, std::generic_category());
  return out;
#else
  const bool reading = std::strcmp(mode, "rb") == 0;
  const bool appending = std::strcmp(mode, "ab") == 0;
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= reading ? O_RDONLY : (O_WRONLY | O_CREAT | (appending ? O_APPEND : 0));
  // Non-blocking only for the open: the path may have been swapped for a FIFO since the check.
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    if (errno == ENXIO) out.special = true;  // a FIFO without a reader
    else out.error = std::error_code(errno, std::generic_category());
    return out;
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !(S_ISREG(fst.st_mode) || S_ISDIR(fst.st_mode))) {
    out.special = true;
    ::close(fd);
    return out;
  }
  if (!reading && !appending && ::ftruncate(fd, 0) != 0) {
    out.error = std::error_code(errno, std::generic_category());
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out.file = ::fdopen(fd, reading ? "rb" : (appending ? "ab" : "wb"));
  if (!out.file) {
    out.error = std::error_code(errno, std::generic_category());
    ::close(fd);
  }
  return out;
#endif
}

}  // namespace korvex

namespace korvex {
namespace {

[[noreturn]] void throw_errno(int err, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), path.string());
}

}  // namespace

void make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
#ifdef _WIN32
  std::filesystem::create_directory(dir, ec);
  if (ec) throw std::system_error(ec, dir.string());
#else
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno, dir);
#endif
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
#ifdef _WIN32
  std::filesystem::path tmp = path;
  tmp += L".tmp";
  {
    OpenedFile out = open_regular_file(tmp, "wb");
    if (!out.file) throw std::system_error(out.error ? out.error : std::make_error_code(std::errc::io_error), tmp.string());
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out.file) == bytes.size();
    const bool closed = std::fclose(out.file) == 0;
    if (!ok || !closed) {
      std::filesystem::remove(tmp);
      throw std::system_error(std::make_error_code(std::errc::io_error), tmp.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    throw std::system_error(ec, path.string());
  }
#else
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmp = (dir / ("." + path.filename().string() + "_XXXXXX.tmp")).string();
  const int fd = ::mkstemps(tmp.data(), 4);  // mode 0600
  if (fd < 0) throw_errno(errno, tmp);
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size() && err == 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data must be on disk before the rename makes it the file; otherwise a crash right
  // after the rename can leave an empty file behind the name.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw_errno(err, tmp);
  }
  // Make the rename itself durable; failing here loses nothing already written.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#endif
}

}  // namespace korvex

namespace korvex {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

const char* find_back(const char* p, std::size_t n, char c) {
#ifdef __GLIBC__
  return static_cast<const char*>(::memrchr(p, c, n));
#else
  for (std::size_t i = n; i > 0; --i)
    if (p[i - 1] == c) return p + i - 1;
  return nullptr;
#endif
}

// The last LF or CR among n bytes.
const char* last_line_end(const char* p, std::size_t n) {
  const char* lf = find_back(p, n, '\n');
  const char* from = lf ? lf + 1 : p;
  const char* cr = find_back(from, static_cast<std::size_t>(p + n - from), '\r');
  return cr ? cr : lf;
}

// The first LF or CR among n bytes.
const char* first_line_end(const char* p, std::size_t n) {
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
  const char* cr = static_cast<const char*>(std::memchr(p, '\r', lf ? static_cast<std::size_t>(lf - p) : n));
  return cr ? cr : lf;
}

}  // namespace

InputFile::InputFile(const fs::path& path, bool looked_at) {
#ifdef _WIN32
  std::error_code ec;
  if (!looked_at && fs::is_other(fs::status(path, ec))) {
    special_ = true;
    return;
  }
  const int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    error_ = errno_code(errno);
    return;
  }
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) {
    error_ = errno_code(errno);
    _close(fd);
    return;
  }
  const auto type = st.st_mode & _S_IFMT;
  if (type != _S_IFREG) {
    if (type == _S_IFDIR) error_ = errno_code(EISDIR);
    else special_ = true;
    _close(fd);
    return;
  }
#else
  struct stat st {};
  // Some devices act on being opened at all: what is not a regular file is not opened.
  if (!looked_at && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    special_ = true;
    return;
  }
  // Non-blocking for the open: the name may have been swapped for a FIFO since the look.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error_ = errno_code(errno);
    return;
  }
  if (::fstat(fd, &st) != 0) {
    error_ = errno_code(errno);
    ::close(fd);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) error_ = errno_code(EISDIR);
    else special_ = true;
    ::close(fd);
    return;
  }
  // O_NONBLOCK stays: a regular file's reads never wait on it, and a search of many files
  // is spared a call per file.
#endif
  fd_ = fd;
  size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

InputFile::~InputFile() {
  if (fd_ < 0) return;
#ifdef _WIN32
  _close(fd_);
#else
  ::close(fd_);
#endif
}

int InputFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::size_t InputFile::read(char* buffer, std::size_t size) {
  if (fd_ < 0 || error_) return 0;
  if (size_ > 0) {
    if (done_ >= size_) return 0;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - done_));
  }
  size = std::min<std::size_t>(size, std::size_t{1} << 30);
  for (;;) {
#ifdef _WIN32
    const int got = _read(fd_, buffer, static_cast<unsigned>(size));
#else
    const ssize_t got = ::read(fd_, buffer, size);
#endif
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = errno_code(errno);
      return 0;
    }
    done_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

FileBytes read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  FileBytes out;
  InputFile file(path);
  if (file.special()) {
    out.special = true;
    return out;
  }
  if (!file.is_open()) {
    out.error = file.error();
    return out;
  }
  if (file.size_at_open() > max_bytes) {
    out.too_large = true;
    return out;
  }
  // The known size in one piece; a file of unknown size (0) in growing pieces up to the bound.
  const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::size_t length = 0;
  out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
      file.size_at_open() > 0 ? file.size_at_open() : std::uint64_t{1} << 16, limit)));
  for (;;) {
    if (length == out.bytes.size()) {
      if (length >= limit) break;
      out.bytes.resize(std::min(limit, std::max<std::size_t>(length * 2, 1 << 16)));
    }
    const std::size_t got = file.read(out.bytes.data() + length, out.bytes.size() - length);
    if (got == 0) break;
    length += got;
  }
  out.bytes.resize(length);
  if (file.error()) {
    out.error = file.error();
    out.bytes.clear();
  } else if (length > max_bytes) {
    out.too_large = true;
    out.bytes.clear();
    out.bytes.shrink_to_fit();
  }
  return out;
}

TextLineReader::TextLineReader(std::size_t max_line) : capacity_(std::max<std::size_t>(max_line, 8)) {}

TextLineReader::~TextLineReader() = default;

void TextLineReader::start(InputFile& file, const std::atomic<bool>* stop) {
  file_ = &file;
  stop_ = stop;
  begin_ = end_ = 0;
  eof_ = !file.is_open();
  pending_cr_ = false;
  // Pages of the buffer are touched only as far as files reach: small files cost little.
  if (!buffer_) buffer_.reset(new char[capacity_]);
}

bool TextLineReader::stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

bool TextLineReader::done() const {
  if (!eof_) return false;
  if (begin_ == end_) return true;
  return pending_cr_ && end_ - begin_ == 1 && buffer_[begin_] == '\n';
}

void TextLineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t got = end_ < capacity_ ? file_->read(buffer_.get() + end_, capacity_ - end_) : 0;
  end_ += got;
  if (got == 0 || file_->at_end()) eof_ = true;
}

TextLineReader::Block TextLineReader::cut_line() {
  char* const buf = buffer_.get();
  // Cut before a character that does not fit whole.
  std::size_t cut = capacity_;
  std::size_t lead = cut - 1;
  while (lead > 0 && cut - lead < 4 && (static_cast<unsigned char>(buf[lead]) & 0xC0) == 0x80) --lead;
  char32_t unused;
  if (decode_utf8(std::string_view(buf, capacity_), lead, &unused) != cut - lead) cut = lead;
  std::string scratch;
  head_ = std::string(decode_text_view(std::string_view(buf, cut), scratch));
  // Pass over the rest of the line without holding it.
  begin_ = cut;
  bool skipped = false;
  bool line_end = false;
  for (;;) {
    if (const char* p = first_line_end(buf + begin_, end_ - begin_)) {
      skipped |= p > buf + begin_;
      begin_ = static_cast<std::size_t>(p - buf) + 1;
      pending_cr_ = *p == '\r';
      line_end = true;
      break;
    }
    skipped |= end_ > begin_;
    begin_ = end_ = 0;
    if (eof_ || stopped()) break;
    fill();
  }
  Block block;
  if (!skipped) {
    // The line just fitted: nothing of it was left out.
    if (line_end) head_ += '\n';
    block.text = head_;
    return block;
  }
  block.text = head_;
  block.cut = true;
  block.line_end = line_end;
  return block;
}

bool TextLineReader::next(Block& block) {
  if (!file_) return false;
  for (;;) {
    if (stopped()) return false;
    if (pending_cr_) {
      if (begin_ == end_ && !eof_) {
        fill();
        continue;
      }
      if (begin_ < end_ && buffer_[begin_] == '\n') ++begin_;
      pending_cr_ = false;
    }
    if (begin_ < end_) {
      const char* data = buffer_.get();
      if (const char* last = last_line_end(data + begin_, end_ - begin_)) {
        const std::size_t to = static_cast<std::size_t>(last - data) + 1;
        pending_cr_ = *last == '\r';
        block = Block{decode_text_view(std::string_view(data + begin_, to - begin_), scratch_), false, true};
        begin_ = to;
        return true;
      }
      if (eof_) {
        block = Block{decode_text_view(std::string_view(data + begin_, end_ - begin_), scratch_), false, false};
        begin_ = end_;
        return true;
      }
      if (begin_ == 0 && end_ == capacity_) {
        block = cut_line();
        return !stopped();
      }
    } else if (eof_) {
      return false;
    }
    fill();
  }
}

}  // namespace korvex
