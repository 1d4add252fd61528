// Time from the main window shown to the first request being possible, with no user tool
// servers and with five that each take 2 s to start (python children of ours): the user's
// servers connect beside the window, so the two should be the same. Also how long the five take
// until all are connected (in parallel: about 2 s, not 10 s). Runs under offscreen Qt with a
// private home folder; nothing is sent to any service.
//   bench_user_servers <korvex-agent> <mcp_stdio_peer.py> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>

#include "common/json.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "gui/main_window.h"
#include "mcp/registry.h"

using namespace korvex;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }
double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

bool spin_until(const std::function<bool()>& done, double limit_ms) {
  const auto start = Clock::now();
  while (!done()) {
    if (ms_since(start) > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

struct Figures {
  double ready_ms = 0;
  double all_connected_ms = 0;
};

Figures one_run(LocalSettings& store, const std::string& agent, const std::string& mcp_path, std::size_t servers) {
  MainWindowOptions options;
  options.tool_server_program = agent;
  options.remote_servers = std::vector<MCPServerConfig>{};
  options.quit_on_close = false;
  options.user_servers_path = mcp_path;
  QPointer<MainWindow> window = new MainWindow(&store, nullptr, options);
  window->show();
  const auto shown = Clock::now();
  Figures f;
  if (!spin_until([&] { return window->is_ready(); }, 60000)) std::fprintf(stderr, "the window never became ready\n");
  f.ready_ms = ms_since(shown);
  spin_until(
      [&] {
        std::size_t connected = 0;
        for (const auto& info : window->registry()->user_servers()) connected += info.state == ServerState::Connected;
        return connected == servers;
      },
      60000);
  f.all_connected_ms = ms_since(shown);
  window->close_for_logout();
  spin_until([&] { return window.isNull(); }, 30000);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_user_servers <korvex-agent> <mcp_stdio_peer.py> [runs]\n");
    return 2;
  }
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("API_KEY", "bench-key");
  QApplication app(argc, argv);
  settings::initialize();
  LocalSettings store(home.filePath("settings.json").toStdString());
  const std::string agent = argv[1];
  const std::string peer = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  const std::string none = home.filePath("none.json").toStdString();
  std::ofstream(none) << R"({"mcpServers": {}})";
  const std::string five = home.filePath("five.json").toStdString();
  Json servers = Json::object();
  for (int i = 0; i < 5; ++i)
    servers["slow" + std::to_string(i)] = {{"command", "python3"},
                                           {"args", {peer, "--start-delay-ms", "2000", "--tools", "t" + std::to_string(i)}}};
  std::ofstream(five) << Json{{"mcpServers", servers}}.dump();

  std::vector<double> ready_none, ready_five, all_five;
  for (int r = 0; r < runs; ++r) {
    ready_none.push_back(one_run(store, agent, none, 0).ready_ms);
    const Figures f = one_run(store, agent, five, 5);
    ready_five.push_back(f.ready_ms);
    all_five.push_back(f.all_connected_ms);
  }
  std::printf("window shown -> first request possible (best of %d)\n", runs);
  std::printf("  no user servers:                  %8.1f ms\n", best(ready_none));
  std::printf("  five servers taking 2 s to start: %8.1f ms  (ratio %.2f; goal: 1.0)\n", best(ready_five),
              best(ready_five) / best(ready_none));
  std::printf("  ... all five connected after:     %8.1f ms  (in parallel: about 2000 ms, one after another: 10000)\n",
              best(all_five));
  return 0;
}
