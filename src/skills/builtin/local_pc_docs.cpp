// Document actions: reading PDF, DOCX, XLSX and the like, creating and converting documents.
#include "skills/builtin/local_pc.h"

namespace korvex {

namespace {
SkillResult not_available(const char* action) {
  return SkillResult::failure(std::string("The ") + action +
                              " action is not available in this version yet; use read, write or shell instead");
}
}  // namespace

QCoro::Task<SkillResult> LocalPCSkill::_read_doc(SkillContext, Json) { co_return not_available("read_doc"); }
QCoro::Task<SkillResult> LocalPCSkill::_create_doc(SkillContext, Json) { co_return not_available("create_doc"); }
QCoro::Task<SkillResult> LocalPCSkill::_convert(SkillContext, Json) { co_return not_available("convert"); }
QCoro::Task<SkillResult> LocalPCSkill::_info(SkillContext, Json) { co_return not_available("info"); }

}  // namespace korvex
