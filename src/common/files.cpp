#include "common/files.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <QString>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
