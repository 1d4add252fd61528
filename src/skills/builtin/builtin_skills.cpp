/*
 * Builds the built-in skills as one list of base-class pointers, so callers need none of the
 * concrete skill headers included here.
 */
#include "skills/builtin/builtin_skills.h"

#include "skills/builtin/finish_skill.h"
#include "skills/builtin/local_pc.h"
#include "skills/builtin/message_skill.h"
#include "skills/builtin/python_sandbox.h"
#include "skills/builtin/vision.h"
#include "skills/builtin/web_search.h"

namespace korvex {

// Each call makes a new set of objects that the caller owns; nothing is kept here between calls.
std::vector<std::unique_ptr<BaseSkill>> create_builtin_skills() {
  std::vector<std::unique_ptr<BaseSkill>> skills;
  // Order of the tool list: local_pc, web_search, vision, python, message, finish.
  skills.push_back(std::make_unique<LocalPCSkill>());
  skills.push_back(std::make_unique<WebSearchSkill>());
  skills.push_back(std::make_unique<VisionSkill>());
  skills.push_back(std::make_unique<PythonSandboxSkill>());
  skills.push_back(std::make_unique<MessageSkill>());
  skills.push_back(std::make_unique<FinishSkill>());
  return skills;
}

}  // namespace korvex
