#pragma once

namespace korvex {

// Runs the desktop application: the start-up flow on one event loop. It ends the process
// itself when the loop stops.
int run_desktop_app(int argc, char** argv);

}  // namespace korvex
