#pragma once
#include <string>

namespace korvex {

// The folder of the program's data files (token ranks, icons, build configurations).
// Found once per process, in this order:
//   1. the environment variable KORVEX_DATA_DIR, when set and an existing folder;
//   2. "data" beside the executable (the build tree links it there);
//   3. "../share/korvex-agent" from the executable's folder (after `cmake --install`).
// Empty text when none exists.
std::string resource_dir();

// resource_dir() joined with a relative path (no check that it exists).
std::string resource_path(const std::string& relative);

// True when the data folder is the installed one (the program runs as a packaged build).
bool is_packaged_build();

}  // namespace korvex
