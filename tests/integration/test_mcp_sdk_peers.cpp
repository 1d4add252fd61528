// Interoperation with the official MCP TypeScript SDK: its stdio client against our tool server,
// and our SSE client against a server written with it on 127.0.0.1.
#include <QProcess>
#include <gtest/gtest.h>

#include "mcp/registry.h"
#include "mcp_test_support.h"

using namespace korvex;
using namespace korvex::test;

namespace {

// The SDK's SSE server as a child; stops when its stdin closes.
class SdkSseServer {
 public:
  explicit SdkSseServer(const std::string& mode = "normal") {
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { out += sstr(process.readAllStandardOutput()); });
    process.start("node", {QString::fromStdString(peer_script("mcp_sse_server.mjs")), QString::fromStdString(mode)});
    ok = wait_until([this] { return out.find('\n') != std::string::npos || process.state() == QProcess::NotRunning; });
    const auto at = out.find("LISTENING ");
    ok = ok && at != std::string::npos;
    if (ok) port = std::stoi(out.substr(at + 10));
  }
  ~SdkSseServer() {
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) process.kill();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/sse"; }

  QProcess process;
  std::string out;
  bool ok = false;
  int port = 0;
};

class SdkPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers_dir()) GTEST_SKIP() << "KORVEX_PEERS_DIR is not set (scripts/test sets it)";
  }
};

}  // namespace

TEST_F(SdkPeers, SdkStdioClientAgainstOurServer) {
  QProcess node;
  node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  node.start("node", {QString::fromStdString(peer_script("mcp_stdio_client.mjs")), KORVEX_AGENT_BIN});
  ASSERT_TRUE(node.waitForFinished(120000));
  ASSERT_EQ(node.exitCode(), 0);
  const Json report = Json::parse(node.readAllStandardOutput().toStdString());

  EXPECT_EQ(report["serverVersion"].dump(), R"({"name":"korvex-local","version":"2.0"})");
  EXPECT_EQ(report["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(report["ping"].dump(), "{}");
  const Json& tools = report["tools"];
  ASSERT_GE(tools.size(), 3u);
  EXPECT_EQ(tools[tools.size() - 3], "message");
  EXPECT_EQ(tools[tools.size() - 2], "finish");
  EXPECT_EQ(report["messageSchema"]["required"].dump(), R"(["text"])");

  EXPECT_EQ(report["finish"]["isError"], false);
  EXPECT_EQ(report["finish"]["text"], R"({"success": true, "output": "Task finished"})");
  EXPECT_EQ(report["message"]["text"], R"({"success": true, "output": "Message sent", "metadata": {"text": "Привет, мир ✓"}})");
  EXPECT_EQ(report["emptyMessage"]["isError"], true);
  EXPECT_EQ(report["unknown"]["isError"], true);
  EXPECT_EQ(report["unknown"]["text"], "Unknown tool: no_such_tool");

  EXPECT_EQ(report["order"].dump(), R"(["quick","slow"])");
  EXPECT_GE(report["big"]["sent"].get<int>(), 1 << 20);
  EXPECT_EQ(report["big"]["same"], true);
  EXPECT_EQ(report["big"]["isError"], false);
  EXPECT_EQ(report["fifty"], 50);
  EXPECT_EQ(report["abort"], "rejected");
  EXPECT_EQ(report["afterAbort"]["isError"], false);
  EXPECT_EQ(report["closed"], true);
}

TEST_F(SdkPeers, RemoteClientAgainstSdkSseServer) {
  SdkSseServer server;
  ASSERT_TRUE(server.ok) << server.out;
  auto client = run(connect_remote_server("remote", server.url()));
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(client->url(), server.url());
  EXPECT_EQ(client->get_tool_names(), (std::vector<std::string>{"echo", "plain", "finish", "wait", "drop"}));

  MCPRegistry registry;
  registry.add_client(client);
  const Json schemas = registry.get_all_schemas();
  EXPECT_EQ(schemas[1]["function"]["description"], "Answers plain text");
  // A tool without a description gets empty text for it.
  EXPECT_EQ(schemas[2]["function"].dump(), R"({"name":"finish","description":"","parameters":{"type":"object"}})");

  const SkillResult echo = run(registry.call_tool("echo", Json{{"text", "héllo ✓"}}));
  EXPECT_TRUE(echo.success);
  EXPECT_EQ(echo.output, "héllo ✓");
  EXPECT_EQ(echo.metadata.dump(), R"({"via":"sse"})");

  const SkillResult plain = run(registry.call_tool("plain", Json::object()));
  EXPECT_TRUE(plain.success);
  EXPECT_EQ(plain.output, "hello");
  EXPECT_EQ(plain.error, std::nullopt);
  const SkillResult plain_error = run(registry.call_tool("plain", Json{{"isError", true}}));
  EXPECT_FALSE(plain_error.success);
  EXPECT_EQ(plain_error.output, "hello");
  EXPECT_EQ(plain_error.error, "hello");

  // Responses on the one stream are matched to their requests by id, whatever their order.
  std::vector<std::string> order;
  auto call = [&](int ms) -> QCoro::Task<void> {
    Json args = {{"ms", ms}};
    auto r = co_await registry.call_tool("wait", args);
    order.push_back(r.output);
  };
  auto a = call(600);
  auto b = call(0);
  ASSERT_TRUE(wait_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"waited 0", "waited 600"}));

  run(registry.close_all());
  EXPECT_FALSE(client->is_connected());
}

TEST_F(SdkPeers, DroppedStreamFailsPendingAndLaterCalls) {
  SdkSseServer server;
  ASSERT_TRUE(server.ok) << server.out;
  MCPRegistry registry;
  registry.add_client(run(connect_remote_server("remote", server.url())));
  std::optional<SkillResult> pending;
  auto call = [&]() -> QCoro::Task<void> {
    Json args = {{"ms", 600000}};
    pending = co_await registry.call_tool("wait", args);
  };
  auto task = call();
  EXPECT_TRUE(run(registry.call_tool("drop", Json::object())).success);
  ASSERT_TRUE(wait_until([&] { return pending.has_value(); }));
  EXPECT_FALSE(pending->success);
  EXPECT_EQ(pending->error.value_or("").rfind("MCP call failed: Connection closed", 0), 0u) << *pending->error;
  const SkillResult later = run(registry.call_tool("echo", Json{{"text", "x"}}));
  EXPECT_EQ(later.error, pending->error);
  run(registry.close_all());
}

TEST_F(SdkPeers, LocalAndRemoteTogetherWithTheSameToolName) {
  SdkSseServer server;
  ASSERT_TRUE(server.ok) << server.out;
  qputenv("KORVEX_MCP_DEBUG_TOOLS", "0");
  std::vector<MCPServerConfig> remotes = {{"remote", server.url(), true}};
  auto registry = run(create_local_registry(std::string(KORVEX_AGENT_BIN), remotes));
  ASSERT_EQ(registry->clients().size(), 2u);
  EXPECT_EQ(registry->clients()[1]->name(), "remote");
  // "finish" is served by both; the connection added last takes the calls.
  EXPECT_EQ(run(registry->call_tool("finish", Json::object())).output, "remote finish");
  EXPECT_EQ(run(registry->call_tool("message", Json{{"text", "hi"}})).output, "Message sent");
  const auto names = registry->list_tools();
  EXPECT_EQ(std::count(names.begin(), names.end(), "finish"), 1);
  run(registry->close_all());
}

TEST_F(SdkPeers, StreamsThatCannotServeAreRefused) {
  struct Case {
    const char* mode;
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"foreign", "/sse", "not on the same origin"},  // our messages would go to another host
      {"normal", "/nope", "HTTP 404"},
  };
  for (const auto& c : cases) {
    SdkSseServer server(c.mode);
    ASSERT_TRUE(server.ok) << server.out;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + c.path;
    try {
      run(connect_remote_server("remote", url));
      ADD_FAILURE() << c.mode << c.path << ": connected";
    } catch (const McpError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}
