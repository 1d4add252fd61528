#include "mcp/tool_server.h"

#include <iostream>
#include <string>

#include <QCoreApplication>

#include "config/settings.h"

namespace korvex {

int run_tool_server(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    settings::initialize();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  // Placeholder until the protocol is served: drain stdin and end cleanly when it closes.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace korvex
