#pragma once
// File and document work can take long (a large tree, PDF or workbook): it runs on the thread
// pool so that the server keeps answering other calls. A cancelled call turns `stop` true; the
// work looks at it between files, pages or rows and returns early.
#include <atomic>
#include <functional>

#include <QCoro/QCoroTask>

#include "common/json.h"
#include "skills/skill.h"

namespace korvex {

using OffLoopAction = std::function<SkillResult(const Json& args, const std::atomic<bool>* stop)>;

// An exception escaping the action becomes a failed result with its message.
QCoro::Task<SkillResult> run_off_loop(SkillContext ctx, OffLoopAction action, Json args);

}  // namespace korvex
