// Peers that send more than can be taken: a reply too large fails the request it answers at once
// with a clear error (or every waiting request, when the reply names no id), and the connection
// goes on; a remote server that floods its event stream, or sends an event without an end, is
// held back by the reading and then disconnected with the reason, and nothing else suffers.
#include <fstream>
#include <map>
#include <iostream>
#include <limits>

#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/registry.h"
#include "mcp/protocol.h"
#include "mcp/transports.h"
#include "mcp_test_support.h"
#include "support/test_util.h"

using namespace korvex;

namespace {

// A peer that answers like the MCP SDK does, id last: "big" with a reply over the client's
// limit, "anonymous" with an over-size line that carries no id, anything else with {}.
const char* const PEER = R"PY(
import json, sys
limit = int(sys.argv[1])
for line in sys.stdin:
    m = json.loads(line)
    method, rid = m.get("method"), m.get("id")
    if method == "big":
        out = '{"result": {"x": "' + "a" * (limit + 1) + '"}, "jsonrpc": "2.0", "id": ' + json.dumps(rid) + '}'
    elif method == "anonymous":
        out = '{"result": "' + "a" * (limit + 1) + '"}'
    elif rid is not None:
        out = json.dumps({"result": {}, "jsonrpc": "2.0", "id": rid})
    else:
        continue
    sys.stdout.write(out + "\n")
    sys.stdout.flush()
)PY";

QCoro::Task<std::string> outcome(std::shared_ptr<JsonRpcSession> session, std::string method) {
  try {
    const Json result = co_await session->request(method, Json::object());
    co_return "result " + result.dump();
  } catch (const McpError& e) {
    co_return std::string("error ") + e.what();
  }
}

QCoro::Task<std::pair<std::string, std::string>> two_at_once(std::shared_ptr<JsonRpcSession> session) {
  // Both are sent before the over-size line arrives, so both are waiting when it is dropped.
  auto anonymous = outcome(session, "anonymous");
  auto ping = outcome(session, "ping");
  std::string first = co_await std::move(anonymous);
  std::string second = co_await std::move(ping);
  co_return std::make_pair(first, second);
}

}  // namespace

TEST(McpOversizeReplies, DroppedReplyFailsItsRequestAndTheSessionGoesOn) {
  std::vector<std::string> args = {"-c", PEER, std::to_string(mcp::MAX_CLIENT_MESSAGE_BYTES)};
  auto transport = test::run(StdioTransport::start("python3", std::move(args), std::nullopt));
  auto session = std::make_shared<JsonRpcSession>(std::move(transport));

  const std::string big = test::run(outcome(session, "big"));
  EXPECT_NE(big.find("error The server's reply was dropped: 671089"), std::string::npos) << big;
  EXPECT_NE(big.find("bytes, over the limit of 64 MB"), std::string::npos) << big;
  EXPECT_EQ(test::run(outcome(session, "ping")), "result {}");

  // Without an id every request still waiting fails: none of them can know it was not theirs.
  const auto both = test::run(two_at_once(session));
  EXPECT_EQ(both.first.rfind("error The server's reply was dropped", 0), 0u) << both.first;
  EXPECT_EQ(both.second.rfind("error The server's reply was dropped", 0), 0u) << both.second;
  EXPECT_EQ(test::run(outcome(session, "ping")), "result {}");
  test::run(session->close());
}

// ---- Remote servers that send more than anyone asked for ----

namespace {

const std::string FLOOD_PEER = std::string(KORVEX_SOURCE_DIR) + "/tests/peers/mcp_http_flood.py";

// The flooding server as a child process of its own, so that its memory is not ours.
class FloodPeer {
 public:
  explicit FloodPeer(std::vector<std::string> args) {
    QStringList list = {QString::fromStdString(FLOOD_PEER)};
    for (const auto& a : args) list << QString::fromStdString(a);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
      out += process.readAllStandardOutput().toStdString();
      std::size_t nl;
      while ((nl = out.find('\n')) != std::string::npos) {
        const std::string line = out.substr(0, nl);
        out.erase(0, nl + 1);
        if (line.rfind("port ", 0) == 0) port = std::stoi(line.substr(5));
        if (line.rfind("sent ", 0) == 0) sent.push_back(std::stoll(line.substr(5)));
      }
    });
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("python3", list);
    test::wait_until([&] { return port != 0 || process.state() == QProcess::NotRunning; });
  }
  ~FloodPeer() { stop(); }
  void stop() {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished();
  }
  std::string url(const char* path = "/mcp") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  QProcess process;
  std::string out;
  int port = 0;
  std::vector<long long> sent;  // one figure per stream that has ended its flood
};

long long resident_kb() { return test::own_status_kb("VmRSS:"); }
// Starts the high-water mark afresh from what is held now; false where the kernel does not let us.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

RemoteEndpoint endpoint_of(RemoteEndpoint::Type type, const std::string& url) {
  RemoteEndpoint e;
  e.type = type;
  e.url = url;
  e.read_timeout = std::chrono::minutes(2);
  return e;
}

QCoro::Task<std::string> call_text(std::shared_ptr<RemoteMCPClient> client, std::string tool) {
  try {
    const Json result = co_await client->call_tool(tool, Json::object());
    co_return result["content"][0].value("text", "");
  } catch (const std::exception& e) {
    co_return std::string("error ") + e.what();
  }
}

}  // namespace

// A server that writes 1 KB notifications at loopback speed for 10 s: what it writes waits in
// the kernel, not in us. The client's memory stays near its idle figure, and calls to another
// server go through while the flood runs. The budget is lifted here, so that the flood runs its
// whole length and only the bounded reading keeps the memory down.
TEST(McpFloods, EventsFasterThanTheyAreReadKeepTheMemoryBoundedAndOtherCallsGoOn) {
  FloodPeer calm({"--get", "none"});
  ASSERT_NE(calm.port, 0);
  auto other = std::make_shared<RemoteMCPClient>("calm", endpoint_of(RemoteEndpoint::Type::Http, calm.url()));
  test::run(other->connect());
  ASSERT_EQ(test::run(call_text(other, "ok")), "fine");

  FloodPeer flood({"--get", "flood", "--seconds", "10", "--limit", std::to_string(4LL << 30)});
  ASSERT_NE(flood.port, 0);
  RemoteEndpoint endpoint = endpoint_of(RemoteEndpoint::Type::Http, flood.url());
  endpoint.read_limits.budget_bytes = std::numeric_limits<std::size_t>::max();
  auto flooding = std::make_shared<RemoteMCPClient>("flood", endpoint);
  const long long idle = resident_kb();
  ASSERT_GT(idle, 0);
  // The kernel's own peak catches what a sample between two turns of a busy loop could miss.
  const bool peak_kept = reset_peak();

  // A generous bound for a loaded machine: the point is that the flood's gigabytes stay out.
  // Under the address sanitizer freed memory is held back in its quarantine (256 MB) and the
  // reading is slow: there the memory says little, and only the rest is checked.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool MEMORY_TELLS = false;
  constexpr long long BOUND_KB = (100 + 400) * 1024;
#else
  constexpr bool MEMORY_TELLS = true;
  constexpr long long BOUND_KB = 100 * 1024;
#endif
  long long peak = idle;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    peak = std::max(peak, resident_kb());
    // Without a bound the machine would be the limit: stop the flood once the test has failed.
    if (peak - idle > BOUND_KB) flood.stop();
  });
  sampler.start(20);
  test::run(flooding->connect());

  // Calls to the other server, one after another, for as long as the flood runs.
  int calls_during_flood = 0;
  while (flood.sent.empty() && flood.process.state() == QProcess::Running) {
    const std::string text = test::run(call_text(other, "ok"));
    ASSERT_EQ(text, "fine");
    if (flood.sent.empty()) ++calls_during_flood;
  }
  sampler.stop();
  peak = std::max(peak, resident_kb());
  if (peak_kept) peak = std::max(peak, test::own_status_kb("VmHWM:"));
  ASSERT_FALSE(flood.sent.empty()) << "the flood was stopped: the client grew by " << (peak - idle) / 1024 << " MB";
  if (MEMORY_TELLS) EXPECT_LT(peak - idle, BOUND_KB) << "idle " << idle << " kB, peak " << peak << " kB";
  std::cout << "flood of " << (flood.sent[0] >> 20) << " MB: idle " << idle / 1024 << " MB, peak " << peak / 1024
            << " MB, " << calls_during_flood << " calls to the other server meanwhile" << std::endl;
  // The flood was real: far more than the bound went through the client.
  if (MEMORY_TELLS) EXPECT_GT(flood.sent[0], 200LL << 20);
  EXPECT_GE(calls_during_flood, 3);
  EXPECT_TRUE(flooding->is_connected()) << flooding->state_reason();
  EXPECT_EQ(test::run(call_text(flooding, "ok")), "fine");
  test::run(flooding->close());
  test::run(other->close());
}

// Each hostile stream ends its connection with the reason the settings page shows, well before
// the server has written what it meant to; the server next to it is untouched.
TEST(McpFloods, AStreamPastItsBudgetOrAnEventWithoutEndStopsItsServerWithTheReason) {
  using Kind = UserServerEntry::Kind;
  const struct Case {
    const char* name;
    Kind kind;
    const char* mode;
    const char* path;
    const char* call;  // a tool called while it floods, or none
    const char* reason;
  } cases[] = {
      {"http_flood", Kind::Http, "flood", "/mcp", nullptr, "more than 64 MB of events within 1 min"},
      {"http_endless", Kind::Http, "endless", "/mcp", nullptr, "an event of more than 64 MB without an end"},
      {"http_noisy_answer", Kind::Http, "flood", "/mcp", "noisy", "more than 64 MB of events within 1 min"},
      {"sse_flood", Kind::Sse, "flood", "/sse", nullptr, "more than 64 MB of events within 1 min"},
      {"sse_endless", Kind::Sse, "endless", "/sse", nullptr, "an event of more than 64 MB without an end"},
  };
  FloodPeer calm({"--get", "none"});
  std::vector<std::unique_ptr<FloodPeer>> peers;
  UserServersFile file;
  for (const auto& c : cases) {
    // The noisy answer floods on its own POST stream; its server has no GET stream.
    const bool on_get = c.call == nullptr;
    peers.push_back(std::make_unique<FloodPeer>(
        std::vector<std::string>{"--get", on_get ? c.mode : "none", "--noisy", c.mode, "--seconds", "60", "--limit", std::to_string(1LL << 30)}));
    ASSERT_NE(peers.back()->port, 0) << c.name;
    UserServerEntry e;
    e.name = c.name;
    e.kind = c.kind;
    e.url = peers.back()->url(c.path);
    file.entries.push_back(e);
  }
  UserServerEntry good;
  good.name = "calm";
  good.kind = Kind::Http;
  good.url = calm.url();
  file.entries.push_back(good);

  MCPRegistry registry;
  // What the settings page would show at each change notice it is given.
  std::map<std::string, std::string> shown_stopped;
  registry.on_change = [&] {
    for (const auto& i : registry.user_servers())
      if (i.state == ServerState::Stopped && !i.reason.empty()) shown_stopped[i.name] = i.reason;
  };
  registry.set_user_servers(file);
  const auto info = [&](const std::string& name) -> std::optional<ToolServerInfo> {
    for (const auto& i : registry.user_servers())
      if (i.name == name) return i;
    return std::nullopt;
  };
  ASSERT_TRUE(test::wait_until([&] { return info("calm")->state == ServerState::Connected; }, std::chrono::seconds(30)));
  ASSERT_TRUE(test::wait_until([&] { return info("http_noisy_answer")->state == ServerState::Connected; }, std::chrono::seconds(30)));
  // The name a server's tool is offered under depends on which server was ready first.
  const auto offered = [&](const std::string& server, const std::string& tool) {
    for (const auto& name : registry.list_tools())
      if (registry.get_server_for_tool(name)->name() == server && registry.original_tool_name(name) == tool) return name;
    return std::string("none");
  };
  const SkillResult noisy = test::run(registry.call_tool(offered("http_noisy_answer", "noisy"), Json::object()));
  EXPECT_FALSE(noisy.success);
  EXPECT_NE(noisy.error.value_or("").find("more than 64 MB of events within 1 min"), std::string::npos)
      << noisy.error.value_or("");

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::optional<ToolServerInfo> seen;
    const bool stopped = test::wait_until(
        [&] {
          seen = info(c.name);
          return seen && seen->state == ServerState::Stopped && !seen->reason.empty();
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(stopped) << (seen ? seen->reason : std::string("gone"));
    EXPECT_NE(seen->reason.find(c.reason), std::string::npos) << seen->reason;
    // The page learns of it when it happens, not at some later change.
    EXPECT_EQ(shown_stopped[c.name], seen->reason);
    // Cut off near the budget, not at the server's own end (1 GB).
    ASSERT_TRUE(test::wait_until([&] { return !peers[i]->sent.empty(); }, std::chrono::seconds(30)));
    EXPECT_LT(peers[i]->sent[0], 512LL << 20);
  }
  const SkillResult ok = test::run(registry.call_tool(offered("calm", "ok"), Json::object()));
  EXPECT_EQ(ok.output, "fine") << ok.error.value_or("");
  EXPECT_EQ(info("calm")->state, ServerState::Connected);
  test::run(registry.close_all());
}
