#pragma once

namespace korvex {

// Whether the command line asks for the tool server: some argument is exactly "--mcp-server"
// ("--mcp-server=1" or "--mcp-serverx" are not it). Anything else starts the desktop.
bool selects_tool_server(int argc, const char* const* argv);

}  // namespace korvex
