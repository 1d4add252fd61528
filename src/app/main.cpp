#include "config/entry.h"
#include "mcp/tool_server.h"
#ifdef KORVEX_WITH_GUI
#include "gui/desktop_app.h"
#endif

int main(int argc, char** argv) {
  if (korvex::selects_tool_server(argc, argv)) return korvex::run_tool_server(argc, argv);
#ifdef KORVEX_WITH_GUI
  return korvex::run_desktop_app(argc, argv);
#else
  return 2;
#endif
}
