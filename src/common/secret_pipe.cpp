#include "common/secret_pipe.h"

#include <QByteArray>
#include <QtGlobal>

#ifndef Q_OS_WIN
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace korvex {

#ifndef Q_OS_WIN

namespace {
constexpr std::chrono::milliseconds SECRET_WAIT{2000};
}

std::optional<int> secret_pipe(const std::string& secret) {
  if (secret.size() > MAX_SECRET_BYTES) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // A pipe holds far more than the limit: the whole secret goes in before anyone reads.
  std::size_t written = 0;
  while (written < secret.size()) {
    const ssize_t n = ::write(fds[1], secret.data() + written, secret.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  return fds[0];
}

void keep_across_exec(int fd) noexcept { ::fcntl(fd, F_SETFD, 0); }

std::optional<std::string> take_secret_from_descriptor(const char* variable) {
  if (!qEnvironmentVariableIsSet(variable)) return std::nullopt;
  const QByteArray text = qgetenv(variable);
  qunsetenv(variable);
  bool ok = false;
  const int fd = text.toInt(&ok);
  if (!ok || fd <= STDERR_FILENO) return std::nullopt;
  struct stat st {};
  // Only a pipe: a terminal or a file named by mistake is neither read nor closed.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string secret;
  char buf[512];
  bool complete = false;
  // The desktop writes the whole secret and closes its end before the start; a shell's
  // process substitution may still be writing. Either way the wait is bounded.
  const auto deadline = std::chrono::steady_clock::now() + SECRET_WAIT;
  while (secret.size() <= MAX_SECRET_BYTES) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    if (n == 0) complete = true;
    if (n <= 0) break;
    secret.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!complete || secret.size() > MAX_SECRET_BYTES) return std::nullopt;
  return secret;
}

#else

std::optional<int> secret_pipe(const std::string&) { return std::nullopt; }
void keep_across_exec(int) noexcept {}
std::optional<std::string> take_secret_from_descriptor(const char* variable) {
  qunsetenv(variable);
  return std::nullopt;
}

#endif

void deny_inspection() noexcept {
#ifdef __linux__
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace korvex
