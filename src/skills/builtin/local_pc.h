#pragma once
// The tool through which the model works on the user's computer: files, shell commands and
// documents, one action per call.
#include "skills/skill.h"

namespace korvex {

class LocalPCSkill : public BaseSkill {
 public:
  std::string name() const override { return "local_pc"; }
  std::string description() const override;
  Json parameters() const override;
  QCoro::Task<SkillResult> execute(SkillContext ctx, Json arguments) override;

 private:
  static QCoro::Task<SkillResult> _shell(SkillContext ctx, Json args);

  // Document actions (local_pc_docs.cpp).
  static QCoro::Task<SkillResult> _read_doc(SkillContext ctx, Json args);
  static QCoro::Task<SkillResult> _create_doc(SkillContext ctx, Json args);
  static QCoro::Task<SkillResult> _convert(SkillContext ctx, Json args);
  static QCoro::Task<SkillResult> _info(SkillContext ctx, Json args);
};

}  // namespace korvex
