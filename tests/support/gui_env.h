#pragma once
// The process-wide setting for tests of whole windows: a private home folder, a build
// configuration that points the model service at a fake one on loopback, and a key. Made on
// first use, before anything reads the settings.
#include <QTemporaryDir>

#include <memory>
#include <set>
#include <string>

#include "config/local_settings.h"

#include "support/fake_chat_service.h"

namespace korvex::test {

struct GuiEnv {
  QTemporaryDir home;
  FakeChatService service;
  std::string build_config_path;
  // The process's one settings store: the shared appearance managers attach to the first store
  // they see and keep it, as in the desktop process.
  std::unique_ptr<LocalSettings> settings;
};

// The shared store back at its defaults: permissions on, no rules, English, light, 100 %.
LocalSettings& fresh_settings();

GuiEnv& gui_env();

// Process ids of the tool servers (children started with --mcp-server) this process has now.
std::set<long> tool_servers_of_this_process();

}  // namespace korvex::test
