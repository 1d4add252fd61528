#pragma once
#include "skills/skill.h"

namespace korvex {

// Ends the task: a fixed success that the agent loop recognises.
class FinishSkill : public BaseSkill {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  QCoro::Task<SkillResult> execute(SkillContext ctx, Json arguments) override;
};

}  // namespace korvex
