/*
 * Walks a fixed list of font files, chosen at compile time for the platform, and returns the first
 * whose regular file is present. The order of the list is the order of preference.
 */
#include "skills/utils/font_search.h"

#include <filesystem>
#include <vector>

namespace korvex {

namespace {

struct Candidate {
  const char* regular;
  const char* bold;  // nullptr: the family has no bold file here
};

std::vector<Candidate> candidates() {
#if defined(_WIN32)
  return {{"C:\\Windows\\Fonts\\arial.ttf", "C:\\Windows\\Fonts\\arialbd.ttf"},
          {"C:\\Windows\\Fonts\\tahoma.ttf", "C:\\Windows\\Fonts\\tahomabd.ttf"}};
#elif defined(__APPLE__)
  return {{"/System/Library/Fonts/Supplemental/Arial Unicode.ttf", nullptr},
          {"/Library/Fonts/Arial Unicode.ttf", nullptr},
          {"/System/Library/Fonts/Helvetica.ttc", nullptr}};
#elif defined(__linux__)
  return {{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
          {"/usr/share/fonts/TTF/DejaVuSans.ttf", "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf"},
          {"/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
           "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans-Bold.ttf"}};
#else
  // With no candidates the search returns neither file.
  return {};
#endif
}

bool exists(const char* file) {
  // With the error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(file), ec);
}

}  // namespace

FontFiles find_cyrillic_font() {
  for (const Candidate& c : candidates()) {
    if (!exists(c.regular)) continue;
    FontFiles found;
    found.regular = c.regular;
    // A missing bold file does not reject the candidate, and the bold file of another candidate is
    // not mixed in.
    if (c.bold && exists(c.bold)) found.bold = c.bold;
    return found;
  }
  return {};
}

}  // namespace korvex
