#include "config/entry.h"

#include <string_view>

namespace korvex {

bool selects_tool_server(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::string_view(argv[i]) == "--mcp-server") return true;
  return false;
}

}  // namespace korvex
