/*
 * Suspends a coroutine on a single-shot timer that cancellation restarts with zero delay, so one
 * co_await serves both endings and the token is asked afterwards.
 */
#include "common/sleep.h"

#include <QTimer>
#include <QCoro/QCoroTimer>

namespace korvex {

QCoro::Task<bool> sleep_or_cancel(std::chrono::milliseconds delay, CancelTokenPtr cancel) {
  if (cancel && cancel->is_cancelled()) co_return true;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  if (cancel) QObject::connect(cancel.get(), &CancelToken::cancelled, &timer, [&timer] { timer.start(0); });
  timer.start(delay);
  co_await &timer;
  co_return cancel && cancel->is_cancelled();
}

}  // namespace korvex
