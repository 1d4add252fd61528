#pragma once
// A one-time event that one coroutine can wait for, set from a signal, a timer or plain code.
// The waiter is resumed on the next pass of the event loop, never inside set(): whoever sets
// the event (a socket's readyRead, a token's cancel) finishes its own work first.
#include <coroutine>
#include <memory>

#include <QCoreApplication>
#include <QMetaObject>

namespace korvex {

class AsyncEvent : public std::enable_shared_from_this<AsyncEvent> {
 public:
  static std::shared_ptr<AsyncEvent> create() { return std::shared_ptr<AsyncEvent>(new AsyncEvent); }

  bool is_set() const { return set_; }
  void set() {
    if (set_) return;
    set_ = true;
    if (!waiter_) return;
    auto h = std::exchange(waiter_, {});
    QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
  }

  struct Awaiter {
    std::shared_ptr<AsyncEvent> event;
    bool await_ready() const noexcept { return event->set_; }
    void await_suspend(std::coroutine_handle<> h) noexcept { event->waiter_ = h; }
    void await_resume() const noexcept {}
  };
  // Only one coroutine may wait at a time.
  Awaiter wait() { return Awaiter{shared_from_this()}; }

 private:
  AsyncEvent() = default;
  bool set_ = false;
  std::coroutine_handle<> waiter_;
};

}  // namespace korvex
