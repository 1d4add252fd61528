/*
 * Runs both ends of a crash test from one binary: the KillLoop object in the test, and the fork
 * server that serve_kill_loop() becomes when the environment names it. One pipe carries a command
 * byte for each writer wanted; the other brings back the writer's pid and, after its death, one
 * result byte. Both answers share that pipe, so each start_writer() must be followed by its
 * kill_writer() before the next start.
 */
#include "support/kill_loop.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvex::test {
namespace {

const char* const NAME_ENV = "KORVEX_TEST_KILL_LOOP";
const char* const PATH_ENV = "KORVEX_TEST_KILL_LOOP_PATH";
const char* const COMMAND_FD_ENV = "KORVEX_TEST_KILL_LOOP_COMMAND_FD";
const char* const REPLY_FD_ENV = "KORVEX_TEST_KILL_LOOP_REPLY_FD";

}  // namespace

bool serve_kill_loop(const char* name, KillLoopWriter writer) {
  const char* wanted = std::getenv(NAME_ENV);
  if (!wanted || std::string(wanted) != name) return false;
  // Neither the server nor its writers may outlive the test that started them.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* path = std::getenv(PATH_ENV);
  const char* command_text = std::getenv(COMMAND_FD_ENV);
  const char* reply_text = std::getenv(REPLY_FD_ENV);
  if (!path || !command_text || !reply_text) ::_exit(2);
  const int command_fd = std::atoi(command_text);
  const int reply_fd = std::atoi(reply_text);
  char command = 0;
  // The read returns 0 once the test's end of the command pipe is closed, which leads to the exit
  // with code 0.
  while (::read(command_fd, &command, 1) == 1) {
    const pid_t child = ::fork();
    // A forked child does not inherit the parent-death signal, so the writer sets its own.
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      writer(path, reply_fd);
      ::_exit(3);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) ::_exit(1);
    // A writer that returns exits with code 3 and is reported as 'x', as is one ended by another
    // signal.
    const char done = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 'k' : 'x';
    (void)!::write(reply_fd, &done, 1);
  }
  ::_exit(0);
}

void announce_writer(int reply_fd) {
  const pid_t me = ::getpid();
  (void)!::write(reply_fd, &me, sizeof me);
}

KillLoop::KillLoop(const char* name, const std::string& path) {
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  // readlink() does not terminate the text it stores; one byte of the buffer was kept back for
  // this.
  self[len] = 0;
  int command[2], reply[2];
  if (::pipe(command) != 0) return;
  if (::pipe(reply) != 0) {
    ::close(command[0]);
    ::close(command[1]);
    return;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(NAME_ENV) + "=" + name);
  env_text.push_back(std::string(PATH_ENV) + "=" + path);
  env_text.push_back(std::string(COMMAND_FD_ENV) + "=" + std::to_string(command[0]));
  env_text.push_back(std::string(REPLY_FD_ENV) + "=" + std::to_string(reply[1]));
  // The pointers go into env_text's strings, so they are taken only after its last push_back,
  // which could move them.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // If the server kept its copy of the command pipe's write end, it would never see end of file
  // and the destructor would wait forever.
  posix_spawn_file_actions_addclose(&actions, command[1]);
  posix_spawn_file_actions_addclose(&actions, reply[0]);
  pid_t server = 0;
  const int rc = ::posix_spawn(&server, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(command[0]);
  ::close(reply[1]);
  _command_fd = command[1];
  _reply_fd = reply[0];
  if (rc == 0) _server = server;
}

KillLoop::~KillLoop() {
  // Closing the command pipe ends the server's loop.
  if (_command_fd >= 0) ::close(_command_fd);
  if (_reply_fd >= 0) ::close(_reply_fd);
  if (_server > 0) {
    int status = 0;
    ::waitpid(_server, &status, 0);
  }
}

pid_t KillLoop::start_writer() {
  const char go = 'g';
  if (!valid() || ::write(_command_fd, &go, 1) != 1) return -1;
  pid_t writer = 0;
  // A writer that dies before announcing itself leaves only the server's one-byte result here,
  // shorter than a pid, so the answer is -1.
  if (::read(_reply_fd, &writer, sizeof writer) != static_cast<ssize_t>(sizeof writer)) return -1;
  return writer;
}

bool KillLoop::kill_writer(pid_t writer) {
  if (::kill(writer, SIGKILL) != 0) return false;
  char done = 0;
  // Blocks until the server has reaped the writer, so after this the dead writer can no longer
  // touch the files under test.
  return ::read(_reply_fd, &done, 1) == 1 && done == 'k';
}

}  // namespace korvex::test
