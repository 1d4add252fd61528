#pragma once
// Crash tests of the stores: a writer that repeats its write forever, killed with SIGKILL at
// random moments, after which the test checks what is on disk.
//
// The test binary starts itself again as a small fork server (KillLoop's constructor does
// that). The server forks before main, while the process has a single thread, and a fork is far
// cheaper than starting the binary again for each of the many kills. For every writer the test
// asks for, the server forks a child that runs the writer; the writer announces its pid after
// its first durable write; once the test has killed it, the server reaps it and answers with
// one byte ('k' for SIGKILL).
#include <string>

#include <sys/types.h>

namespace korvex::test {

// Runs in the forked child with the path the test named; calls announce_writer(reply_fd) after
// its first durable write, then writes forever.
using KillLoopWriter = void (*)(const std::string& path, int reply_fd);

// Call from a namespace-scope initializer of the test file. When this process was started as
// the fork server named `name`, it serves and never returns; otherwise it returns false.
bool serve_kill_loop(const char* name, KillLoopWriter writer);

void announce_writer(int reply_fd);

class KillLoop {
 public:
  // Starts the fork server `name` (this binary again) for writers of `path`. valid() says
  // whether it started.
  KillLoop(const char* name, const std::string& path);
  ~KillLoop();
  KillLoop(const KillLoop&) = delete;
  KillLoop& operator=(const KillLoop&) = delete;

  bool valid() const { return _server > 0; }
  // Forks a writer and waits until its first write: its pid, or -1 when it never got there.
  pid_t start_writer();
  // Kills the writer with SIGKILL and waits until it is reaped: true when SIGKILL ended it.
  bool kill_writer(pid_t writer);

 private:
  int _command_fd = -1;
  int _reply_fd = -1;
  pid_t _server = -1;
};

}  // namespace korvex::test
