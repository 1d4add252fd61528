// Round trip of `finish` through our registry to our tool-server child, and the cold start of
// `korvex-agent --mcp-server` to an answered tools/list. Prints one JSON line (microseconds);
// bench/mcp.sh sets it beside the SDK pair measured in the same run.
//   bench_mcp [path/to/korvex-agent] [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "common/json_text.h"
#include "mcp/registry.h"

using namespace korvex;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Json stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]; };
  Json s = Json::object();
  s["median"] = at(0.5);
  s["p90"] = at(0.9);
  s["min"] = v.front();
  return s;
}

QCoro::Task<int> bench(std::string program, int calls) {
  Json report = Json::object();

  // Cold start: process launch, handshake and the tool listing, as the desktop does it.
  std::vector<double> starts;
  for (int i = 0; i < 20; ++i) {
    MCPClient client("local");
    std::vector<std::string> args = {"--mcp-server"};
    const auto t0 = Clock::now();
    co_await client.connect_stdio(program, std::move(args));
    starts.push_back(micros(Clock::now() - t0));
    co_await client.close();
  }
  report["cold_start_us"] = stats(starts);

  std::vector<MCPServerConfig> none;
  auto registry = co_await create_local_registry(program, none);
  for (int i = 0; i < 100; ++i) co_await registry->call_tool("finish", Json::object());  // warm-up
  std::vector<double> trips;
  trips.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    const SkillResult r = co_await registry->call_tool("finish", Json::object());
    trips.push_back(micros(Clock::now() - t0));
    if (!r.success) {
      std::cerr << "finish failed: " << r.error.value_or("") << std::endl;
      co_return 1;
    }
  }
  co_await registry->close_all();
  report["round_trip_us"] = stats(trips);
  report["calls"] = calls;
  std::cout << to_json_line(report) << std::endl;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string program =
      argc > 1 ? argv[1] : (QCoreApplication::applicationDirPath() + "/korvex-agent").toStdString();
  const int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
  return QCoro::waitFor(bench(program, calls));
}
