#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTemporaryDir>

namespace korvex::test {

// Runs a task to completion on the test's event loop and gives its value (exceptions pass on).
// QCoro's own waitFor never returns when the task throws, so the exception is caught inside.
template <typename T>
T run(QCoro::Task<T>&& task) {
  std::exception_ptr error;
  auto guarded = [](QCoro::Task<T> t, std::exception_ptr* err) -> QCoro::Task<std::optional<T>> {
    try {
      co_return co_await std::move(t);
    } catch (...) {
      *err = std::current_exception();
    }
    co_return std::nullopt;
  };
  std::optional<T> value = QCoro::waitFor(guarded(std::move(task), &error));
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}
inline void run(QCoro::Task<void>&& task) {
  std::exception_ptr error;
  auto guarded = [](QCoro::Task<void> t, std::exception_ptr* err) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      *err = std::current_exception();
    }
  };
  QCoro::waitFor(guarded(std::move(task), &error));
  if (error) std::rethrow_exception(error);
}

// Spins the event loop until `done` holds or the deadline passes; gives whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Sets (or, with nothing, removes) an environment variable for a scope; the old state returns.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name).toStdString();
    if (value) qputenv(name, QByteArray::fromStdString(*value));
    else qunsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) qputenv(name_, QByteArray::fromStdString(*old_));
    else qunsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const std::string& path);
inline void write_file(const std::string& path, const std::string& bytes);

}  // namespace korvex::test

#include <fstream>
#include <sstream>
namespace korvex::test {
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}
}  // namespace korvex::test
