#pragma once
#include "skills/skill.h"

namespace korvex {

// The model's only way to speak to the user: the text and attachments travel back in the
// metadata, and the agent loop turns them into chat entries.
class MessageSkill : public BaseSkill {
 public:
  std::string name() const override;
  std::string description() const override;
  Json parameters() const override;
  QCoro::Task<SkillResult> execute(SkillContext ctx, Json arguments) override;
};

}  // namespace korvex
