#pragma once
// Running a child program to completion without blocking the event loop. The child gets
// its own process group (a session on POSIX systems), so that a time-out or a cancellation
// ends everything it started, not only the first process.
#include <chrono>
#include <optional>
#include <string>

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/confinement.h"

namespace korvex {

struct ChildRequest {
  QString program;
  QStringList arguments;
  QString native_arguments;  // Windows: the command line after the program, passed as is
  QString working_directory;  // empty: the current folder
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  std::chrono::milliseconds timeout{30000};
  CancelTokenPtr cancel;
  // Of each output stream at most this many bytes are kept at its start and as many at its
  // end; what lies between is dropped (and `*_cut` set), so a flood of output cannot fill
  // the memory.
  std::size_t keep_bytes = 256 * 1024;
  // When set, the stream goes to this file instead of a pipe (Windows: a child that writes
  // much must never stall on a pipe its console host holds). The file is read back within
  // `keep_bytes` as a pipe would be, and deleted in every case.
  QString output_file;
  QString error_file;
  // Windows: give the child a console of its own, created hidden, instead of none, for
  // programs that expect console handles.
  bool hidden_console = false;
  // When it holds a ruleset, the child applies it to itself before the program starts.
  std::shared_ptr<const Confinement> confinement;
};

struct ChildOutcome {
  enum class End { exited, timed_out, cancelled, failed_to_start };
  End end = End::failed_to_start;
  // The exit status; a child ended by a signal gives the negated signal number.
  int exit_code = 0;
  std::string out;  // raw bytes of standard output (start and end when cut)
  std::string err;
  bool out_cut = false;
  bool err_cut = false;
  std::string start_error;  // why it could not start
};

// Standard input is the null device. Standard output and error are captured separately.
QCoro::Task<ChildOutcome> run_child(ChildRequest request);

// Ends every child that run_child has running now, with all it started. Safe to call from a
// signal handler (POSIX); a no-op on Windows, where the caller ends the process tree.
void kill_running_children() noexcept;

}  // namespace korvex
