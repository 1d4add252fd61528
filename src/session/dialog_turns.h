#pragma once
#include <deque>
#include <memory>

#include <QCoro/QCoroTask>

#include "common/async_event.h"

namespace korvex {

// The questions put to the user come one at a time: a permission question and a tool server's
// question wait for each other in the order they came.
class DialogTurns : public std::enable_shared_from_this<DialogTurns> {
 public:
  // Ends the turn when it goes out of scope.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<DialogTurns> owner) : _owner(std::move(owner)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { _owner->_next(); }

   private:
    std::shared_ptr<DialogTurns> _owner;
  };
  // Waits until every question before has ended; the caller then holds the turn with a Turn.
  QCoro::Task<void> take();
  bool busy() const { return _busy; }
  // How many wait behind the one whose turn it is.
  std::size_t waiting() const { return _waiting.size(); }

 private:
  void _next();
  bool _busy = false;
  std::deque<std::shared_ptr<AsyncEvent>> _waiting;
};

}  // namespace korvex
