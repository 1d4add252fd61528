#pragma once
// Where the PDF writer finds a system font that can print Cyrillic (and most other
// non-Latin) text.
#include <optional>
#include <string>

namespace korvex {

struct FontFiles {
  std::optional<std::string> regular;
  std::optional<std::string> bold;  // only with a regular file
};

// The first candidate of this system whose regular file exists, with its bold file when that
// exists too; neither when no candidate is installed.
FontFiles find_cyrillic_font();

}  // namespace korvex
