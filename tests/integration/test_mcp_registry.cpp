// The registry against our own tool-server child: routing, failures, a dying child, closing.
#include <csignal>

#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

#include "mcp/registry.h"
#include "mcp_test_support.h"
#include "skills/builtin/builtin_skills.h"

using namespace korvex;
using namespace korvex::test;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("KORVEX_MCP_DEBUG_TOOLS", "1");
    std::vector<MCPServerConfig> none;
    registry = run(create_local_registry(std::string(KORVEX_AGENT_BIN), none));
  }
  void TearDown() override {
    if (registry) run(registry->close_all());
  }
  std::unique_ptr<MCPRegistry> registry;
};

QCoro::Task<std::shared_ptr<MCPClient>> start_child(std::string name) {
  auto client = std::make_shared<MCPClient>(std::move(name));
  std::vector<std::string> args = {"--mcp-server"};
  co_await client->connect_stdio(std::string(KORVEX_AGENT_BIN), std::move(args));
  co_return client;
}

}  // namespace

TEST_F(RegistryTest, SchemasFollowTheServersToolOrder) {
  const auto skills = create_builtin_skills();
  const Json schemas = registry->get_all_schemas();
  ASSERT_EQ(schemas.size(), skills.size() + 1);  // + the debug tool, last
  for (std::size_t i = 0; i < skills.size(); ++i) {
    EXPECT_EQ(schemas[i]["type"], "function");
    EXPECT_EQ(schemas[i]["function"]["name"], skills[i]->name());
    EXPECT_EQ(schemas[i]["function"]["description"], skills[i]->description());
    EXPECT_EQ(schemas[i]["function"]["parameters"].dump(), skills[i]->parameters().dump());
  }
  EXPECT_EQ(registry->list_tools().back(), "debug_sleep");
  EXPECT_TRUE(registry->has_tool("finish"));
  EXPECT_EQ(registry->get_server_for_tool("finish")->name(), "local");
  EXPECT_EQ(registry->get_server_for_tool("nope"), nullptr);
}

TEST_F(RegistryTest, CallsComeBackDecoded) {
  const SkillResult msg = run(registry->call_tool("message", Json{{"text", "Привет"}, {"attachments", {{{"file_path", "/x.png"}}}}}));
  EXPECT_TRUE(msg.success);
  EXPECT_EQ(msg.output, "Message sent");
  EXPECT_EQ(msg.error, std::nullopt);
  EXPECT_EQ(msg.metadata.dump(), Json::parse(R"({"text": "Привет", "attachments": [{"file_path": "/x.png"}]})").dump());

  const SkillResult fail = run(registry->call_tool("message", Json::object()));
  EXPECT_FALSE(fail.success);
  EXPECT_EQ(fail.error, "text is required");

  const SkillResult unknown = run(registry->call_tool("no_such_tool", Json::object()));
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.output, "");
  EXPECT_EQ(unknown.error, "Unknown tool: no_such_tool");
}

TEST_F(RegistryTest, ConcurrentCallsFinishInTheirOwnTime) {
  std::vector<std::string> order;
  auto slow = [&]() -> QCoro::Task<void> {
    Json args = {{"ms", 1000}};
    auto r = co_await registry->call_tool("debug_sleep", args);
    order.push_back(r.success ? "slow" : "slow failed");
  };
  auto quick = [&]() -> QCoro::Task<void> {
    auto r = co_await registry->call_tool("finish", Json::object());
    order.push_back(r.output);
  };
  auto a = slow();
  auto b = quick();
  ASSERT_TRUE(wait_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"Task finished", "slow"}));
}

TEST_F(RegistryTest, CancelledCallReturnsPromptlyAndTheConnectionStaysUsable) {
  auto token = make_cancel_token();
  std::optional<SkillResult> result;
  auto call = [&]() -> QCoro::Task<void> {
    Json args = {{"ms", 600000}};
    result = co_await registry->call_tool("debug_sleep", args, token);
  };
  auto task = call();
  QTimer::singleShot(50, [token] { token->cancel(); });
  ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->error, "MCP call failed: Cancelled");
  EXPECT_TRUE(run(registry->call_tool("finish", Json::object())).success);

  // A token that has already fired sends nothing at all.
  const SkillResult early = run(registry->call_tool("finish", Json::object(), token));
  EXPECT_EQ(early.error, "MCP call failed: Cancelled");
}

TEST_F(RegistryTest, KilledChildFailsPendingAndLaterCallsThenClosesCleanly) {
  auto client = registry->get_server_for_tool("finish");
  ASSERT_GT(client->process_id(), 0);
  std::optional<SkillResult> pending;
  auto call = [&]() -> QCoro::Task<void> {
    Json args = {{"ms", 600000}};
    pending = co_await registry->call_tool("debug_sleep", args);
  };
  auto task = call();
  // The call is in the child once a later one has been answered.
  ASSERT_TRUE(run(registry->call_tool("finish", Json::object())).success);
  ::kill(static_cast<pid_t>(client->process_id()), SIGKILL);

  ASSERT_TRUE(wait_until([&] { return pending.has_value(); }));
  EXPECT_FALSE(pending->success);
  EXPECT_EQ(pending->output, "");
  EXPECT_EQ(pending->error.value_or("").rfind("MCP call failed: ", 0), 0u) << *pending->error;
  EXPECT_FALSE(client->is_connected());

  const SkillResult later = run(registry->call_tool("finish", Json::object()));
  EXPECT_FALSE(later.success);
  EXPECT_EQ(later.error, pending->error);

  run(registry->close_all());
  EXPECT_TRUE(registry->list_tools().empty());
  EXPECT_EQ(registry->get_all_schemas().size(), 0u);
  EXPECT_EQ(run(registry->call_tool("finish", Json::object())).error, "Unknown tool: finish");
}

TEST_F(RegistryTest, ChildExitsWhenTheRegistryCloses) {
  auto client = registry->get_server_for_tool("finish");
  const pid_t pid = static_cast<pid_t>(client->process_id());
  run(registry->close_all());
  EXPECT_FALSE(client->is_connected());
  EXPECT_TRUE(client->tools().empty());
  // The child is reaped by then: no such process any more.
  EXPECT_NE(::kill(pid, 0), 0);
  run(client->close());  // a second close does nothing
  const SkillResult r = run(registry->call_tool("finish", Json::object()));
  EXPECT_EQ(r.error, "Unknown tool: finish");
  try {
    run(client->call_tool("finish", Json::object()));
    ADD_FAILURE() << "a closed client must refuse calls";
  } catch (const McpError& e) {
    EXPECT_STREQ(e.what(), "MCP client 'local' is not connected");
  }
}

TEST_F(RegistryTest, DuplicateToolNamesGoToTheLastClientAdded) {
  auto second = run(start_child("second"));
  const std::size_t before = registry->get_all_schemas().size();
  registry->add_client(second);
  EXPECT_EQ(registry->get_all_schemas().size(), before * 2);  // listed once per connection
  EXPECT_EQ(registry->get_server_for_tool("finish"), second);
  EXPECT_EQ(registry->list_tools().size(), before);

  // With the first child gone, calls still succeed: they go to the second.
  ::kill(static_cast<pid_t>(registry->clients().front()->process_id()), SIGKILL);
  EXPECT_TRUE(run(registry->call_tool("finish", Json::object())).success);

  // Removing the second forgets the names entirely, even those the first also served.
  EXPECT_EQ(registry->remove_client("second"), second);
  EXPECT_FALSE(registry->has_tool("finish"));
  EXPECT_EQ(registry->clients().size(), 1u);
  EXPECT_TRUE(second->is_connected());  // removed, not closed
  run(second->close());
}

TEST(CreateLocalRegistry, RemoteFailuresAreWarnedAndSkipped) {
  // A port that refuses connections: listen, note it, stop listening.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const std::string dead = "http://127.0.0.1:" + std::to_string(probe.serverPort()) + "/sse";
  probe.close();
  std::vector<MCPServerConfig> remotes = {
      {"off", "http://127.0.0.1:1/never-contacted", false},
      {"dead", dead, true},
      {"bad", "not a url", true},
  };
  testing::internal::CaptureStderr();
  auto registry = run(create_local_registry(std::string(KORVEX_AGENT_BIN), remotes));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(registry->clients().size(), 1u);
  EXPECT_NE(err.find("Warning: Failed to connect to remote MCP server 'dead' at " + dead + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("Warning: Failed to connect to remote MCP server 'bad' at not a url: "), std::string::npos) << err;
  EXPECT_EQ(err.find("'off'"), std::string::npos) << err;
  run(registry->close_all());
}

TEST(CreateLocalRegistry, AProgramThatCannotStartFails) {
  std::vector<MCPServerConfig> none;
  EXPECT_THROW(run(create_local_registry(std::string("/nonexistent/korvex-agent"), none)), McpError);
  // A program that starts but speaks no MCP fails the handshake instead of hanging: it exits.
  EXPECT_THROW(run(create_local_registry(std::string("/bin/true"), none)), McpError);
}
