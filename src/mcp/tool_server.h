#pragma once

namespace korvex {

// Serves the built-in tools over MCP on stdin/stdout until stdin closes; returns the exit status.
int run_tool_server(int argc, char** argv);

}  // namespace korvex
