/*
 * Builds the environment for window tests once per process and lets a test put the shared settings
 * store back to known values. The first gui_env() call redirects the home and runtime folders,
 * starts the fake service, writes a build configuration with its address and only then initializes
 * the settings; fresh_settings() goes through it, so either call may come first. A separate scan
 * of /proc finds the tool servers that are direct children of this process.
 */
#include "support/gui_env.h"

#include <unistd.h>

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/settings.h"

namespace korvex::test {

GuiEnv& gui_env() {
  // Never deleted, so the store and the service stay usable while other static objects are
  // destroyed at exit.
  static GuiEnv* env = [] {
    auto* e = new GuiEnv;
    qputenv("HOME", e->home.path().toUtf8());
    // No test reaches the user's own session bus, and with it their keyring: a test that wants
    // a secret store brings its own (support/secret_service.h).
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const QString runtime = e->home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    // The service has to listen before the configuration is written, because the port in its URLs
    // is known only then.
    e->service.start();
    e->build_config_path = e->home.filePath("test-build.yaml").toStdString();
    std::ofstream(e->build_config_path) << "name: Korvex\nmode: b2c\napi_base_url: " << e->service.base_url()
                                        << "\nsearch_base_url: " << e->service.root_url()
                                        << "\nmcp_servers: []\nfeatures:\n  web_search: true\n  local_pc: true\n"
                                           "  vision: true\n  python_sandbox: true\n";
    qputenv("BUILD_CONFIG", QByteArray::fromStdString(e->build_config_path));
    qputenv("API_KEY", "test-key");
    settings::initialize();
    e->settings = std::make_unique<LocalSettings>(e->home.filePath("test-settings.json").toStdString());
    return e;
  }();
  return *env;
}

LocalSettings& fresh_settings() {
  LocalSettings& s = *gui_env().settings;
  for (const auto& rule : s.allow_rules()) s.remove_allow_rule(rule);
  for (const auto& rule : s.deny_rules()) s.remove_deny_rule(rule);
  s.set_permissions_enabled(true);
  s.set_theme("light");
  s.set_language("en");
  s.set_gui_scale(1.0);
  return s;
}

std::set<long> tool_servers_of_this_process() {
  std::set<long> found;
  const pid_t me = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // In /proc only the folders with all-digit names are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // Parsing starts after the last parenthesis: "12 (a) b) S 7" gives state S and parent 7.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    // A zombie has ended and only waits to be reaped, so it does not count as running.
    if (ppid != me || state == 'Z') continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(std::string("--mcp-server") + '\0') != std::string::npos || args.find("--mcp-server") != std::string::npos)
      found.insert(std::stol(name));
  }
  return found;
}

}  // namespace korvex::test
