/*
 * Parses the command line once, then starts the tool server or the desktop, or prints a text and
 * ends. Help and version go to stdout and errors to stderr.
 */
#include <cstdio>

#include "config/entry.h"
#include "mcp/tool_server.h"
#ifdef KORVEX_WITH_GUI
#include "gui/desktop_app.h"
#endif

int main(int argc, char** argv) {
  // Decided before any application object exists: the usage and the version need no display.
  const korvex::Launch launch = korvex::read_command_line(argc, argv);
  switch (launch.kind) {
    case korvex::Launch::Kind::tool_server:
      return korvex::run_tool_server(argc, argv);
    case korvex::Launch::Kind::help:
      std::fputs(korvex::usage_text().c_str(), stdout);
      // Output to a file or pipe may still sit in the buffer after fputs, so flushing here turns a
      // failed write into status 1.
      return std::fflush(stdout) == 0 ? 0 : 1;
    case korvex::Launch::Kind::version:
      std::fputs(korvex::version_text().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case korvex::Launch::Kind::error:
      std::fprintf(stderr, "%s\n", launch.message.c_str());
      return korvex::USAGE_ERROR_STATUS;
    case korvex::Launch::Kind::desktop:
      break;
  }
#ifdef KORVEX_WITH_GUI
  return korvex::run_desktop_app(argc, argv);
#else
  std::fputs("korvex-agent: this build has no desktop; run it with --mcp-server\n", stderr);
  return korvex::USAGE_ERROR_STATUS;
#endif
}
