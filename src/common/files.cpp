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
