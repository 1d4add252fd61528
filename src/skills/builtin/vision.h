#pragma once
// Lets the text-only conversation see pictures: an image file and a question go to the
// vision model, whose answer comes back as text.
#include "skills/skill.h"

namespace korvex {

class VisionSkill : public BaseSkill {
 public:
  std::string name() const override { return "vision"; }
  std::string description() const override;
  Json parameters() const override;
  QCoro::Task<SkillResult> execute(SkillContext ctx, Json arguments) override;

  // The media type for a file name's extension; "application/octet-stream" when unknown.
  static std::string media_type(const std::string& file_name);
};

}  // namespace korvex
