#include "common/child_process.h"

#include <atomic>
#include <memory>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QTimer>

#include "common/async_event.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace korvex {
namespace {

// Keeps the start and the end of a stream; the middle of a long one is dropped.
struct Capture {
  std::size_t keep = 0;
  std::string head;
  std::string tail;
  bool dropped = false;

  void add(const QByteArray& bytes) {
    std::string_view data(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (head.size() < keep) {
      const std::size_t take = std::min(keep - head.size(), data.size());
      head.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    if (data.empty()) return;
    tail.append(data);
    if (tail.size() > 2 * keep) {
      tail.erase(0, tail.size() - keep);
      dropped = true;
    }
  }
  std::string text() const { return head + tail; }
};

// A capture file read back like a pipe: its start and its end, never the whole of a huge file.
void read_capture(const QString& path, Capture& capture) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  const qint64 size = file.size();
  const auto keep = static_cast<qint64>(capture.keep);
  if (size <= 3 * keep) {
    capture.add(file.readAll());
    return;
  }
  capture.add(file.read(keep));
  if (file.seek(size - keep)) capture.add(file.read(keep));
  capture.dropped = true;
}

#ifndef Q_OS_WIN
// The process groups of the children running now, for a process that must end them all from a
// signal handler: plain atomics, since nothing else may be touched there.
constexpr int MAX_TRACKED_GROUPS = 1024;
std::atomic<pid_t> tracked_groups[MAX_TRACKED_GROUPS];

void track_group(pid_t pid) {
  for (auto& slot : tracked_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void untrack_group(pid_t pid) {
  for (auto& slot : tracked_groups) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}
#endif

void kill_group(QProcess* process) {
  if (process->state() == QProcess::NotRunning) return;
  const qint64 pid = process->processId();
#ifdef Q_OS_WIN
  // taskkill ends the whole tree the command interpreter started.
  QProcess::startDetached("taskkill", {"/F", "/T", "/PID", QString::number(pid)});
  process->kill();
#else
  if (pid > 0) ::kill(static_cast<pid_t>(-pid), SIGKILL);
  process->kill();
#endif
}

}  // namespace

QCoro::Task<ChildOutcome> run_child(ChildRequest request) {
  ChildOutcome outcome;
  Capture out;
  Capture err;
  out.keep = err.keep = request.keep_bytes;
  bool timed_out = false;
  bool cancelled = false;

  // Deleted later: its own signal handlers may still be on the stack when we are done.
  QProcess* process = new QProcess();
  std::vector<QMetaObject::Connection> connections;
  process->setProgram(request.program);
  process->setArguments(request.arguments);
  if (!request.working_directory.isEmpty()) process->setWorkingDirectory(request.working_directory);
  process->setProcessEnvironment(request.environment);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->setStandardInputFile(QProcess::nullDevice());
  if (!request.output_file.isEmpty()) process->setStandardOutputFile(request.output_file);
  if (!request.error_file.isEmpty()) process->setStandardErrorFile(request.error_file);
#ifdef Q_OS_WIN
  if (!request.native_arguments.isEmpty()) process->setNativeArguments(request.native_arguments);
  const bool hidden_console = request.hidden_console;
  process->setCreateProcessArgumentsModifier([hidden_console](QProcess::CreateProcessArguments* args) {
    if (hidden_console) {
      args->flags |= CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP;
      args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
      args->startupInfo->wShowWindow = SW_HIDE;
    } else {
      args->flags |= CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    }
  });
#else
  // Only the descriptor crosses into the child: the ruleset was built here, in the parent.
  const int ruleset_fd = request.confinement ? request.confinement->ruleset_fd() : -1;
  process->setChildProcessModifier([ruleset_fd] {
    ::setsid();
#ifdef __linux__
    // Until the parent has noted the new group, only this covers a parent that ends at once.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    apply_confinement_in_child(ruleset_fd);
  });
#endif
  connections.push_back(QObject::connect(process, &QProcess::readyReadStandardOutput,
                                         [&] { out.add(process->readAllStandardOutput()); }));
  connections.push_back(QObject::connect(process, &QProcess::readyReadStandardError,
                                         [&] { err.add(process->readAllStandardError()); }));

  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  connections.push_back(QObject::connect(&timer, &QTimer::timeout, [&] {
    timed_out = true;
    kill_group(process);
  }));
  if (request.cancel) {
    connections.push_back(QObject::connect(request.cancel.get(), &CancelToken::cancelled, [&] {
      cancelled = true;
      kill_group(process);
    }));
  }
  // The time limit counts from the moment the child runs. A missing program or folder never
  // gets there: the state simply falls back to NotRunning.
  bool started = false;
#ifndef Q_OS_WIN
  pid_t child_pid = 0;
#endif
  connections.push_back(QObject::connect(process, &QProcess::started, [&] {
    started = true;
    timer.start(request.timeout);
    if (cancelled) kill_group(process);
  }));
  auto done = AsyncEvent::create();
  connections.push_back(QObject::connect(process, &QProcess::stateChanged, [done](QProcess::ProcessState state) {
    if (state == QProcess::NotRunning) done->set();
  }));

  if (request.cancel && request.cancel->is_cancelled()) {
    outcome.end = ChildOutcome::End::cancelled;
  } else {
    process->start();
#ifndef Q_OS_WIN
    // Noted as soon as the child exists, not when the event loop hears that it started: an
    // ending signal in between would otherwise leave the command running.
    child_pid = static_cast<pid_t>(process->processId());
    if (child_pid > 0) track_group(child_pid);
#endif
    if (process->state() == QProcess::NotRunning) done->set();
    co_await done->wait();
    timer.stop();
#ifndef Q_OS_WIN
    if (child_pid > 0) untrack_group(child_pid);
#endif
    if (started) {
      out.add(process->readAllStandardOutput());
      err.add(process->readAllStandardError());
      if (!request.output_file.isEmpty()) read_capture(request.output_file, out);
      if (!request.error_file.isEmpty()) read_capture(request.error_file, err);
      if (timed_out) {
        outcome.end = ChildOutcome::End::timed_out;
      } else if (cancelled) {
        outcome.end = ChildOutcome::End::cancelled;
      } else {
        outcome.end = ChildOutcome::End::exited;
        outcome.exit_code =
            process->exitStatus() == QProcess::CrashExit ? -process->exitCode() : process->exitCode();
      }
    } else {
      outcome.end = ChildOutcome::End::failed_to_start;
      outcome.start_error = process->errorString().toStdString();
    }
  }
  for (const auto& c : connections) QObject::disconnect(c);
  process->deleteLater();
  if (!request.output_file.isEmpty()) QFile::remove(request.output_file);
  if (!request.error_file.isEmpty()) QFile::remove(request.error_file);

  outcome.out = out.text();
  outcome.err = err.text();
  outcome.out_cut = out.dropped;
  outcome.err_cut = err.dropped;
  co_return outcome;
}

void kill_running_children() noexcept {
#ifndef Q_OS_WIN
  for (auto& slot : tracked_groups) {
    const pid_t pid = slot.load();
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      // A child that has not reached its own session yet is not a group leader.
      ::kill(pid, SIGKILL);
    }
  }
#endif
}

}  // namespace korvex
