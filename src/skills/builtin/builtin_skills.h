#pragma once
#include <memory>
#include <vector>

#include "skills/skill.h"

namespace korvex {

// The tool server's skill table, created once per process. The order is the order of the tool
// list the model sees.
std::vector<std::unique_ptr<BaseSkill>> create_builtin_skills();

}  // namespace korvex
