#pragma once
// The tool that runs the model's Python code in an interpreter of the program's own (a venv
// under ~/korvex, or the embedded runtime on Windows), installs packages into it and wipes it.
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "skills/skill.h"

namespace korvex {

// A first-come, first-served turn for work that must not overlap. Whoever holds a `Turn`
// has the queue to itself; the turn passes on when the holder lets go of it.
class TurnQueue {
 public:
  class Turn {
   public:
    Turn() = default;
    explicit Turn(TurnQueue* queue) : queue_(queue) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        queue_ = std::exchange(other.queue_, nullptr);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    explicit operator bool() const { return queue_ != nullptr; }

   private:
    void release() {
      if (queue_) std::exchange(queue_, nullptr)->_pass_on();
    }
    TurnQueue* queue_ = nullptr;
  };

  bool busy() const { return busy_; }
  // Waits for the turn; an empty Turn when the token fired first.
  QCoro::Task<Turn> take(CancelTokenPtr cancel);

 private:
  struct Waiter;
  void _pass_on();

  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class PythonSandboxSkill : public BaseSkill {
 public:
  std::string name() const override { return "python"; }
  std::string description() const override;
  Json parameters() const override;
  QCoro::Task<SkillResult> execute(SkillContext ctx, Json arguments) override;

 private:
  QCoro::Task<SkillResult> _execute_code(SkillContext ctx, Json args);
  QCoro::Task<SkillResult> _install(SkillContext ctx, Json args);
  QCoro::Task<SkillResult> _reset(SkillContext ctx);

  // The failure text when the sandbox cannot be made ready; nothing when it is.
  QCoro::Task<std::optional<std::string>> _ready_for_run(SkillContext ctx);
  // Only with the turn held.
  static QCoro::Task<std::optional<std::string>> _make_ready(SkillContext ctx);
  static QCoro::Task<std::optional<std::string>> _create_venv(SkillContext ctx);
#ifdef _WIN32
  static QCoro::Task<std::optional<std::string>> _unpack_runtime(SkillContext ctx);
  static QCoro::Task<std::optional<std::string>> _bootstrap_pip(SkillContext ctx);
#endif

  // Set-up, pip bootstrap, install and reset work on the same folders: one at a time.
  TurnQueue turns_;
};

}  // namespace korvex
