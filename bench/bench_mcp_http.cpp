// Round trip of a `finish` call through our registry over streamable HTTP to a server on
// loopback. Prints one JSON line (microseconds); bench/mcp_http.sh sets it beside the SDK's own
// client measured against the same server in the same run.
//   bench_mcp_http URL [calls]
#include <algorithm>
#include <chrono>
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

Json stats(std::vector<double> v) {  // sorts a copy
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]; };
  Json s = Json::object();
  s["median"] = at(0.5);
  s["p90"] = at(0.9);
  s["min"] = v.front();
  return s;
}

QCoro::Task<int> bench(std::string url, int calls) {
  RemoteEndpoint endpoint;
  endpoint.url = std::move(url);
  MCPRegistry registry;
  auto client = std::make_shared<RemoteMCPClient>("bench", endpoint);
  try {
    co_await client->connect();
  } catch (const std::exception& e) {
    std::cerr << "connect failed: " << e.what() << std::endl;
    co_return 1;
  }
  registry.add_client(client);
  for (int i = 0; i < 100; ++i) co_await registry.call_tool("finish", Json::object());  // warm-up
  std::vector<double> trips;
  trips.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    const SkillResult r = co_await registry.call_tool("finish", Json::object());
    trips.push_back(micros(Clock::now() - t0));
    if (!r.success) {
      std::cerr << "finish failed: " << r.error.value_or("") << std::endl;
      co_return 1;
    }
  }
  co_await registry.close_all();
  Json report = Json::object();
  report["round_trip_us"] = stats(trips);
  report["calls"] = calls;
  report["trips_us"] = trips;  // for pooling rounds taken in turn with the peer
  std::cout << to_json_line(report) << std::endl;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::cerr << "usage: bench_mcp_http URL [calls]" << std::endl;
    return 2;
  }
  const int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
  return QCoro::waitFor(bench(argv[1], calls));
}
