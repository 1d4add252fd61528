#pragma once

namespace korvex {

// Runs the desktop application; returns its exit status.
int run_desktop_app(int argc, char** argv);

}  // namespace korvex
