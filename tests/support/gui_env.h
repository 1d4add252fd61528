#pragma once
// The process-wide setting for tests of whole windows: a private home folder, a build
// configuration that points the model service at a fake one on loopback, and a key. Made on
// first use, before anything reads the settings.
#include <QTemporaryDir>

#include <set>
#include <string>

#include "support/fake_chat_service.h"

namespace korvex::test {

struct GuiEnv {
  QTemporaryDir home;
  FakeChatService service;
  std::string build_config_path;
};

GuiEnv& gui_env();

// Process ids of the tool servers (children started with --mcp-server) this process has now.
std::set<long> tool_servers_of_this_process();

}  // namespace korvex::test
