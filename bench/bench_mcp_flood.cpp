// A remote server flooding its event stream with 1 KB notifications at loopback speed, and what
// that costs the rest: round trips of calls to another server meanwhile, and this process's
// memory before and at its peak. Prints one JSON line; bench/mcp_flood.sh runs the servers.
//   bench_mcp_flood CALM_URL FLOOD_URL [seconds]
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "common/json_text.h"
#include "mcp/client.h"

using namespace korvex;
using Clock = std::chrono::steady_clock;

namespace {

long long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return -1;
}

Json stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]; };
  return Json{{"median", at(0.5)}, {"p90", at(0.9)}, {"p99", at(0.99)}, {"max", v.back()}};
}

RemoteEndpoint endpoint_of(std::string url) {
  RemoteEndpoint e;
  e.url = std::move(url);
  return e;
}

QCoro::Task<int> bench(std::string calm_url, std::string flood_url, int seconds) {
  auto calm = std::make_shared<RemoteMCPClient>("calm", endpoint_of(calm_url));
  RemoteEndpoint flooding = endpoint_of(flood_url);
  // Lifted, so that the whole flood is read and only the bounded reading holds it back.
  flooding.read_limits.budget_bytes = std::numeric_limits<std::size_t>::max();
  auto flood = std::make_shared<RemoteMCPClient>("flood", flooding);
  try {
    co_await calm->connect();
    for (int i = 0; i < 50; ++i) co_await calm->call_tool("ok", Json::object());  // warm-up
  } catch (const std::exception& e) {
    std::cerr << "calm server: " << e.what() << std::endl;
    co_return 1;
  }
  const long long idle = status_kb("VmRSS:");
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  co_await flood->connect();
  std::vector<double> trips;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    co_await calm->call_tool("ok", Json::object());
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Json report = Json::object();
  report["calls_during_flood"] = trips.size();
  report["round_trip_us"] = stats(trips);
  report["rss_idle_kb"] = idle;
  report["rss_peak_kb"] = std::max(status_kb("VmHWM:"), status_kb("VmRSS:"));
  report["flood_still_connected"] = flood->is_connected();
  std::cout << to_json_line(report) << std::endl;
  co_await flood->close();
  co_await calm->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::cerr << "usage: bench_mcp_flood CALM_URL FLOOD_URL [seconds]" << std::endl;
    return 2;
  }
  return QCoro::waitFor(bench(argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 10));
}
