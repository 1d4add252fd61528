#pragma once
#include <string>

namespace korvex {

// Whether the command line asks for the tool server: some argument is exactly "--mcp-server"
// ("--mcp-server=1" or "--mcp-serverx" are not it). Anything else starts the desktop.
bool selects_tool_server(int argc, const char* const* argv);

// What the command line asks for, decided before any application object exists, so that
// asking for the usage or the version needs no display.
struct Launch {
  enum class Kind { tool_server, desktop, help, version, error };
  Kind kind = Kind::desktop;
  std::string message;  // for an error: one line naming the argument that was not understood
};

// "--mcp-server" anywhere wins, whatever else is given (the desktop starts its tool server with
// arguments of its own). Otherwise the arguments are read in order: "--help"/"-h" and
// "--version" decide at once; Qt's own options (-platform, -style, ...) are left to Qt; anything
// else is an error.
Launch read_command_line(int argc, const char* const* argv);

std::string version_text();  // "korvex-agent 3.0\n"
std::string usage_text();    // the options, the environment variables read and the files

// Exit status for a command line that was not understood.
inline constexpr int USAGE_ERROR_STATUS = 2;

}  // namespace korvex
