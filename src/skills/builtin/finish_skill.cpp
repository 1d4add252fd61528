/*
 * Offers the model a tool without arguments whose call reads and changes nothing: it ignores the
 * context and arguments it is given and returns the same success text each time.
 */
#include "skills/builtin/finish_skill.h"

namespace korvex {

std::string FinishSkill::name() const { return "finish"; }

std::string FinishSkill::description() const {
  return "Call this tool to indicate you have finished the current task and no further action is needed.";
}

Json FinishSkill::parameters() const {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["required"] = Json::array();
  return schema;
}

QCoro::Task<SkillResult> FinishSkill::execute(SkillContext, Json) { co_return SkillResult(true, "Task finished"); }

}  // namespace korvex
