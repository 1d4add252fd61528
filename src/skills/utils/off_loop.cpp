/*
 * Runs a blocking action on a Qt pool thread while the coroutine awaits its future, and carries
 * cancellation across through an atomic flag.
 */
#include "skills/utils/off_loop.h"

#include <memory>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace korvex {

QCoro::Task<SkillResult> run_off_loop(SkillContext ctx, OffLoopAction action, Json args) {
  // Shared by the signal handler and the worker, so the flag lives as long as either needs it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  QMetaObject::Connection connection;
  if (ctx.cancel) {
    // Checked before connecting, since a signal that has already fired would be missed.
    if (ctx.cancel->is_cancelled()) co_return SkillResult::failure("Cancelled");
    connection = QObject::connect(ctx.cancel.get(), &CancelToken::cancelled, [stop] { stop->store(true); });
  }
  QFuture<SkillResult> future = QtConcurrent::run([action = std::move(action), args = std::move(args), stop]() -> SkillResult {
    try {
      return action(args, stop.get());
    } catch (const std::exception& e) {
      return SkillResult::failure(e.what());
    } catch (...) {
      return SkillResult::failure("Unexpected error");
    }
  });
  SkillResult result = co_await future;
  QObject::disconnect(connection);
  co_return result;
}

}  // namespace korvex
