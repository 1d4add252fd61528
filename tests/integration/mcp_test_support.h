#pragma once
// Helpers shared by the MCP tests: our tool server as a raw child, and node peers.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>

#include "common/json.h"
#include "common/text.h"
#include "support/test_util.h"

namespace korvex::test {

inline std::optional<std::string> peers_dir() {
  const char* d = std::getenv("KORVEX_PEERS_DIR");
  if (!d || !*d) return std::nullopt;
  return std::string(d);
}

// A figure of this process's memory from the kernel's own accounting, in kB: "VmRSS:" what it
// holds now, "VmHWM:" the most it has held since the mark was last reset; -1 when absent.
inline long long own_status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return -1;
}

// This process's resident memory.
inline std::size_t own_resident_bytes() { return static_cast<std::size_t>(std::max(0LL, own_status_kb("VmRSS:"))) * 1024; }

inline std::string peer_script(const std::string& name) { return std::string(KORVEX_SOURCE_DIR) + "/tests/peers/" + name; }

// Our tool server spoken to line by line, with its stdout and stderr kept apart.
class RawToolServer {
 public:
  explicit RawToolServer(bool debug_tools = true, const QString& api_key = "") {
    auto env = QProcessEnvironment::systemEnvironment();
    if (debug_tools) env.insert("KORVEX_MCP_DEBUG_TOOLS", "1");
    env.insert("API_KEY", api_key);
    process.setProcessEnvironment(env);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
      out += sstr(process.readAllStandardOutput());
      std::size_t nl;
      while ((nl = out.find('\n')) != std::string::npos) {
        lines.push_back(Json::parse(out.substr(0, nl)));
        out.erase(0, nl + 1);
      }
    });
    QObject::connect(&process, &QProcess::readyReadStandardError, [this] { err += sstr(process.readAllStandardError()); });
    process.start(KORVEX_AGENT_BIN, {"--mcp-server"});
    process.waitForStarted();
  }
  ~RawToolServer() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished();
    }
  }
  void send(const std::string& line) { process.write(QByteArray::fromStdString(line + "\n")); }
  // Waits until `n` lines have come (or the deadline); gives whether they did.
  bool wait_lines(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return wait_until([&] { return lines.size() >= n; }, deadline);
  }

  QProcess process;
  std::vector<Json> lines;
  std::string out;
  std::string err;
};

}  // namespace korvex::test
