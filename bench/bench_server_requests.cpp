// The real main window with a user's stdio tool server that sends ping requests without end:
// one that never reads its input (it must be stopped and cost nothing), and one that reads
// (it is answered, and calls go on). Over 10 s of each: the window's resident memory (idle,
// highest, last) and the longest round trip of a built-in `finish` call made every 100 ms.
// Offscreen, a private home folder; nothing is sent to any service.
//   bench_server_requests <korvex-agent> <mcp_stdio_peer.py> [seconds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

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

// The second field of statm counts resident pages, so it is multiplied by the page size and
// divided by 2^20: 25600 pages of 4096 bytes give 100 MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Runs the Qt event loop until `done` holds, and returns false once `limit_ms` has passed. The
// condition is tested before the clock, so one that already holds succeeds without handling
// events.
bool spin_until(const std::function<bool()>& done, double limit_ms) {
  const auto start = Clock::now();
  while (!done()) {
    if (ms_since(start) > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void one_run(LocalSettings& store, const std::string& agent, const std::string& mcp_path, const char* label,
             double seconds) {
  MainWindowOptions options;
  options.tool_server_program = agent;
  options.remote_servers = std::vector<MCPServerConfig>{};
  options.quit_on_close = false;
  options.user_servers_path = mcp_path;
  QPointer<MainWindow> window = new MainWindow(&store, nullptr, options);
  window->show();
  spin_until([&] { return window->is_ready(); }, 60000);
  // The emptiness test must come first, since indexing an empty list is undefined. Any state but
  // Starting ends the wait, so a server that failed counts as settled too.
  spin_until([&] { return !window->registry()->user_servers().empty() &&
                          window->registry()->user_servers()[0].state != ServerState::Starting; }, 60000);
  const double idle = resident_mb();
  double highest = idle;
  double longest_call = 0;
  int calls = 0;
  const auto start = Clock::now();
  while (ms_since(start) < seconds * 1000) {
    const auto t0 = Clock::now();
    bool done = false;
    // The coroutine reaches its captures through this closure even after it suspends, so the
    // closure needs a name and must outlive the call.
    auto call = [&]() -> QCoro::Task<void> {
      co_await window->registry()->call_tool("finish", Json::object());
      done = true;
    };
    auto task = call();
    spin_until([&] { return done; }, 60000);
    longest_call = std::max(longest_call, ms_since(t0));
    ++calls;
    // The condition never holds, so this is a 100 ms pause that keeps events flowing. It follows
    // the call: a 20 ms round trip puts calls about 120 ms apart, some 83 in 10 s.
    spin_until([] { return false; }, 100);
    highest = std::max(highest, resident_mb());
  }
  const auto info = window->registry()->user_servers()[0];
  std::printf("%s\n  memory: idle %.1f MB, highest %.1f MB, last %.1f MB\n", label, idle, highest, resident_mb());
  std::printf("  built-in calls: %d, longest round trip %.1f ms\n", calls, longest_call);
  std::printf("  the server: %s%s\n", info.state == ServerState::Connected ? "connected" : "stopped: ",
              info.state == ServerState::Connected ? "" : info.reason.c_str());
  // The QPointer turns null when the window is destroyed, which keeps the next run from
  // overlapping this one.
  window->close_for_logout();
  spin_until([&] { return window.isNull(); }, 30000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_server_requests <korvex-agent> <mcp_stdio_peer.py> [seconds]\n");
    return 2;
  }
  QTemporaryDir home;
  // Set before the application and the settings start, so that whatever they look up under HOME
  // lands in the temporary folder.
  qputenv("HOME", home.path().toUtf8());
  qputenv("API_KEY", "bench-key");
  QApplication app(argc, argv);
  settings::initialize();
  LocalSettings store(home.filePath("settings.json").toStdString());
  const std::string agent = argv[1];
  const std::string peer = argv[2];
  // Text that is not a number reads as 0 and is raised to 1 second.
  const double seconds = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 10.0;
  const struct {
    const char* mode;
    const char* label;
  } runs[] = {{"ping_flood", "a server that pings without end and never reads its input"},
              {"ping_reads", "a server that pings 10,000 times a second and reads the answers"}};
  for (const auto& run : runs) {
    const std::string path = home.filePath(QString::fromLatin1(run.mode) + ".json").toStdString();
    Json servers = Json::object();
    servers["pinger"] = {{"command", "python3"}, {"args", {peer, "--mode", run.mode, "--tools", "t"}}};
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // window is given its path.
    std::ofstream(path) << Json{{"mcpServers", servers}}.dump();
    one_run(store, agent, path, run.label, seconds);
  }
  return 0;
}
