#include "session/dialog_turns.h"

namespace korvex {

QCoro::Task<void> DialogTurns::take() {
  if (!_busy) {
    _busy = true;
    co_return;
  }
  auto turn = AsyncEvent::create();
  _waiting.push_back(turn);
  co_await turn->wait();
}

void DialogTurns::_next() {
  if (_waiting.empty()) {
    _busy = false;
    return;
  }
  auto next = _waiting.front();
  _waiting.pop_front();
  next->set();  // the turn passes straight on: busy stays set
}

}  // namespace korvex
