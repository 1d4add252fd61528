#pragma once
// The shared appearance managers live for the whole test process: each test starts from
// English, the light theme and 100 %, whatever the test before it switched.
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"

namespace korvex::test {

inline void reset_appearance() {
  get_translation_manager().set_language("en");
  get_theme_manager().set_theme("light");
  get_scale_manager().reset();
}

}  // namespace korvex::test
