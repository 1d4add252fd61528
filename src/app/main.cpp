#include <cstring>

#include "mcp/tool_server.h"
#ifdef KORVEX_WITH_GUI
#include "gui/desktop_app.h"
#endif

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--mcp-server") == 0) return korvex::run_tool_server(argc, argv);
#ifdef KORVEX_WITH_GUI
  return korvex::run_desktop_app(argc, argv);
#else
  return 2;
#endif
}
