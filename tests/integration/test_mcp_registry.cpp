// The registry against our own tool-server child: routing, failures, a dying child, closing.
#include <csignal>
#include <fstream>
#include <set>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

#include "mcp/registry.h"
#include "mcp_test_support.h"
#include "skills/builtin/builtin_skills.h"

using namespace korvex;
using namespace korvex::test;

namespace {

// Gives each test a registry of its own, backed by a real child process running the agent's tool
// server under the name "local". Tests drive it through run, which finishes one coroutine, or
// start calls by hand and poll with wait_until when several must be in flight together.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the registry starts its child, which inherits the environment and offers
    // debug_sleep because of it. The variable stays set for the whole test process, so children
    // started later by start_child list the extra tool as well.
    qputenv("KORVEX_MCP_DEBUG_TOOLS", "1");
    std::vector<MCPServerConfig> none;
    registry = run(create_local_registry(std::string(KORVEX_AGENT_BIN), none));
  }
  void TearDown() override {
    // The pointer is still null if SetUp threw. Tests that closed the registry themselves come
    // through here a second time, so close_all has to bear being repeated.
    if (registry) run(registry->close_all());
  }
  std::unique_ptr<MCPRegistry> registry;
};

// Connects a client that no registry knows yet. The name is taken by value so that it lives in the
// coroutine frame across the co_await. Whoever receives the client must close it, unless a
// registry holding it does so.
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
  // Fatal on mismatch, because the loop below indexes both lists by the same position.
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
  // An unknown name gives a null pointer, so code that looks up a name it isn't sure of must check
  // before using the result.
  EXPECT_EQ(registry->get_server_for_tool("nope"), nullptr);
}

TEST_F(RegistryTest, CallsComeBackDecoded) {
  // The braces around attachments build an array holding one object, as the expected metadata
  // shows. The Cyrillic text also has to survive the trip to the child and back unchanged.
  const SkillResult msg = run(registry->call_tool("message", Json{{"text", "Привет"}, {"attachments", {{{"file_path", "/x.png"}}}}}));
  EXPECT_TRUE(msg.success);
  EXPECT_EQ(msg.output, "Message sent");
  EXPECT_EQ(msg.error, std::nullopt);
  EXPECT_EQ(msg.metadata.dump(), Json::parse(R"({"text": "Привет", "attachments": [{"file_path": "/x.png"}]})").dump());

  // A tool's own failure arrives as a result with success false and the tool's message as it
  // stands, without the "MCP call failed: " prefix that marks trouble with the call itself.
  const SkillResult fail = run(registry->call_tool("message", Json::object()));
  EXPECT_FALSE(fail.success);
  EXPECT_EQ(fail.error, "text is required");

  // No server owns this name, so the registry answers with a failed result rather than throwing.
  const SkillResult unknown = run(registry->call_tool("no_such_tool", Json::object()));
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.output, "");
  EXPECT_EQ(unknown.error, "Unknown tool: no_such_tool");
}

TEST_F(RegistryTest, ConcurrentCallsFinishInTheirOwnTime) {
  std::vector<std::string> order;
  // The lambda is kept in a named variable because a coroutine lambda reads its captures through
  // the closure object. Calling a temporary would leave them dangling after the first suspension.
  auto slow = [&]() -> QCoro::Task<void> {
    Json args = {{"ms", 1000}};
    auto r = co_await registry->call_tool("debug_sleep", args);
    order.push_back(r.success ? "slow" : "slow failed");
  };
  auto quick = [&]() -> QCoro::Task<void> {
    auto r = co_await registry->call_tool("finish", Json::object());
    order.push_back(r.output);
  };
  // The slow call is started first on purpose. If calls were served one after another, "slow"
  // would be recorded before "Task finished" and the order check would fail.
  auto a = slow();
  auto b = quick();
  // Fatal, because leaving early is better than comparing a half-filled list. The tasks a and b
  // stay in scope while the wait lets both calls finish.
  ASSERT_TRUE(wait_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"Task finished", "slow"}));
}

TEST_F(RegistryTest, CancelledCallReturnsPromptlyAndTheConnectionStaysUsable) {
  auto token = make_cancel_token();
  std::optional<SkillResult> result;
  auto call = [&]() -> QCoro::Task<void> {
    // Ten minutes, far longer than the test waits, so a result can only come from the cancellation
    // and not from the sleep ending.
    Json args = {{"ms", 600000}};
    result = co_await registry->call_tool("debug_sleep", args, token);
  };
  auto task = call();
  // The delay lets the call get under way, so this covers cancelling in mid-flight. The lambda
  // holds its own copy of the token pointer.
  QTimer::singleShot(50, [token] { token->cancel(); });
  ASSERT_TRUE(wait_until([&] { return result.has_value(); }));
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->error, "MCP call failed: Cancelled");
  EXPECT_TRUE(run(registry->call_tool("finish", Json::object())).success);

  // A token that has already fired sends nothing at all.
  const SkillResult early = run(registry->call_tool("finish", Json::object(), token));
  EXPECT_EQ(early.error, "MCP call failed: Cancelled");
}

TEST_F(RegistryTest, KilledChildFailsPendingAndTheNextCallStartsItAgain) {
  // The test keeps this one client across the kill. The restart happens inside the same object,
  // which is why its counters and state can be compared before and after.
  auto client = registry->get_server_for_tool("finish");
  // Guards the kill below: a pid of 0 would signal the test's own process group, and a negative
  // one a whole group or more.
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
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // message depends on how the loss was noticed and is left open.
  EXPECT_EQ(pending->error.value_or("").rfind("MCP call failed: ", 0), 0u) << *pending->error;
  // Death alone starts nothing: the client stays disconnected until a call needs it.
  EXPECT_FALSE(client->is_connected());

  // The next call starts a new child and is answered by it.
  const SkillResult later = run(registry->call_tool("finish", Json::object()));
  EXPECT_TRUE(later.success) << later.error.value_or("");
  EXPECT_TRUE(client->is_connected());
  EXPECT_GT(client->process_id(), 0);
  // One start from SetUp and one caused by the call after the kill. A higher count would mean
  // extra restarts in between.
  EXPECT_EQ(client->starts(), 2);

  // Closing differs from a crash: the names are forgotten, so the next call finds no server and
  // does not bring the child back a third time.
  run(registry->close_all());
  EXPECT_TRUE(registry->list_tools().empty());
  EXPECT_EQ(registry->get_all_schemas().size(), 0u);
  EXPECT_EQ(run(registry->call_tool("finish", Json::object())).error, "Unknown tool: finish");
}

TEST_F(RegistryTest, ChildExitsWhenTheRegistryCloses) {
  auto client = registry->get_server_for_tool("finish");
  // Read before closing, while the client still has a running process to report.
  const pid_t pid = static_cast<pid_t>(client->process_id());
  run(registry->close_all());
  EXPECT_FALSE(client->is_connected());
  EXPECT_TRUE(client->tools().empty());
  // The child is reaped by then: no such process any more.
  EXPECT_NE(::kill(pid, 0), 0);
  run(client->close());  // a second close does nothing
  // The same call fails in two ways after closing. The registry no longer knows the name and
  // returns a failed result, while the client, called directly, throws McpError.
  const SkillResult r = run(registry->call_tool("finish", Json::object()));
  EXPECT_EQ(r.error, "Unknown tool: finish");
  try {
    run(client->call_tool("finish", Json::object()));
    ADD_FAILURE() << "a closed client must refuse calls";
  } catch (const McpError& e) {
    EXPECT_STREQ(e.what(), "MCP client 'local' is not connected");
  }
}

TEST_F(RegistryTest, ToolsOfALaterClientWithTakenNamesAreOfferedUnderItsName) {
  // This child runs the same program as the built-in server, so every one of its tool names is
  // already taken.
  auto second = run(start_child("second"));
  const std::size_t before = registry->get_all_schemas().size();
  registry->add_client(second);
  const Json schemas = registry->get_all_schemas();
  EXPECT_EQ(schemas.size(), before * 2);  // listed once per connection
  // The first client's schemas fill positions 0 to before - 1, so this is the first tool of the
  // second one. Its offered name is the client's name, two underscores and the tool's own name.
  EXPECT_EQ(schemas[before]["function"]["name"], "second__local_pc");
  // The built-in tools keep their names; the second's go by the prefixed ones.
  EXPECT_EQ(registry->get_server_for_tool("finish")->name(), "local");
  EXPECT_EQ(registry->get_server_for_tool("second__finish"), second);
  EXPECT_EQ(registry->original_tool_name("second__finish"), "finish");
  // The described form adds "@" and the server's name for tools from other servers, while a
  // built-in tool keeps its bare name.
  EXPECT_EQ(registry->described_tool_name("second__finish"), "second__finish@second");
  EXPECT_EQ(registry->described_tool_name("finish"), "finish");
  EXPECT_EQ(registry->list_tools().size(), before * 2);

  // A call under the prefixed name reaches the second child under the server's own name.
  EXPECT_TRUE(run(registry->call_tool("second__finish", Json::object())).success);
  // A call pinned to another server than the name now leads to does not run.
  const SkillResult moved = run(registry->call_tool("second__finish", Json::object(), nullptr, std::string("local")));
  // The name leads to "second" but the call was pinned to "local", so it is refused with a message
  // and reaches neither server.
  EXPECT_FALSE(moved.success);
  EXPECT_NE(moved.error.value_or("").find("not run"), std::string::npos) << moved.error.value_or("");

  // Removing the second forgets its names and leaves the built-in ones.
  EXPECT_EQ(registry->remove_client("second"), second);
  EXPECT_FALSE(registry->has_tool("second__finish"));
  EXPECT_TRUE(registry->has_tool("finish"));
  EXPECT_EQ(registry->clients().size(), 1u);
  EXPECT_TRUE(second->is_connected());  // removed, not closed
  // The registry gave up this client when it was removed, so TearDown will not close it and the
  // test has to.
  run(second->close());
}

TEST(CreateLocalRegistry, RemoteFailuresAreWarnedAndSkipped) {
  // A port that refuses connections: listen, note it, stop listening.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  // Without a port argument listen lets the system pick a free one, so the number has to be read
  // here, before close gives it up.
  const std::string dead = "http://127.0.0.1:" + std::to_string(probe.serverPort()) + "/sse";
  probe.close();
  // One entry for each outcome: switched off, refused by the network, and an address that cannot
  // be parsed.
  std::vector<MCPServerConfig> remotes = {
      {"off", "http://127.0.0.1:1/never-contacted", false},
      {"dead", dead, true},
      {"bad", "not a url", true},
  };
  // The capture must surround the creation, since the warnings are written while the registry
  // connects.
  testing::internal::CaptureStderr();
  auto registry = run(create_local_registry(std::string(KORVEX_AGENT_BIN), remotes));
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the built-in client remains. A failed remote costs a warning, and the entry that is
  // switched off does not even cause that.
  EXPECT_EQ(registry->clients().size(), 1u);
  EXPECT_NE(err.find("Warning: Failed to connect to remote MCP server 'dead' at " + dead + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("Warning: Failed to connect to remote MCP server 'bad' at not a url: "), std::string::npos) << err;
  EXPECT_EQ(err.find("'off'"), std::string::npos) << err;
  run(registry->close_all());
}

// Unlike a remote server, the local one is required: if it cannot be started, creation throws
// instead of warning and going on.
TEST(CreateLocalRegistry, AProgramThatCannotStartFails) {
  std::vector<MCPServerConfig> none;
  EXPECT_THROW(run(create_local_registry(std::string("/nonexistent/korvex-agent"), none)), McpError);
  // A program that starts but speaks no MCP fails the handshake instead of hanging: it exits.
  EXPECT_THROW(run(create_local_registry(std::string("/bin/true"), none)), McpError);
}

// ---- the user's own servers, with a small python server of ours as the child ----

namespace {

const std::string PEER = peer_script("mcp_stdio_peer.py");

// The extra arguments follow the script path, so python hands them to the peer script instead of
// reading them as its own options.
UserServerEntry peer_entry(const std::string& name, std::vector<std::string> extra = {}) {
  UserServerEntry e;
  e.name = name;
  e.command = "python3";  // found on PATH
  e.args = {PEER};
  for (auto& a : extra) e.args.push_back(std::move(a));
  return e;
}

// The pointer leads into the vector passed in, so that vector must outlive it; keep the snapshot
// in a variable before calling this. Gives null when the name is absent.
const ToolServerInfo* info_of(const std::vector<ToolServerInfo>& all, const std::string& name) {
  for (const auto& i : all)
    if (i.name == name) return &i;
  return nullptr;
}

// Waits until the server has left "starting"; gives its state then.
std::optional<ToolServerInfo> settled(MCPRegistry& registry, const std::string& name,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  // Stays empty if the deadline passes first. Callers that dereference the result at once rely on
  // the server settling in time.
  std::optional<ToolServerInfo> out;
  wait_until(
      [&] {
        // A fresh snapshot on each poll. The entry is copied into out because the snapshot is gone
        // when the lambda returns.
        const auto all = registry.user_servers();
        const ToolServerInfo* i = info_of(all, name);
        // A server not listed yet counts as still starting, so the wait goes on instead of
        // failing.
        if (!i || i->state == ServerState::Starting) return false;
        out = *i;
        return true;
      },
      deadline);
  return out;
}

std::string text_of(const SkillResult& r) { return r.output; }

// Counts starts recorded by the peer in its count file. A file that cannot be opened gives 0.
std::size_t lines_in(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace

TEST_F(RegistryTest, UserServersAreOfferedBesideTheBuiltInOnesAndCallsFindTheirServer) {
  UserServersFile file;
  // The tool lists overlap on purpose. "finish" clashes with the built-in tool, giving
  // alpha__finish, while "echo" and "pid" are free and go to alpha. Beta, coming later, gets
  // beta__echo and beta__pid but keeps only_beta.
  file.entries.push_back(peer_entry("alpha", {"--tools", "echo,finish,pid", "--label", "alpha"}));
  file.entries.push_back(peer_entry("beta", {"--tools", "echo,pid,only_beta", "--label", "beta"}));
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "alpha")->state, ServerState::Connected);
  ASSERT_EQ(settled(*registry, "beta")->state, ServerState::Connected);

  const auto names = registry->list_tools();
  const auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // Free names stay; a name taken by the built-in server or an earlier server gets the prefix.
  for (const char* n : {"echo", "pid", "alpha__finish", "beta__echo", "beta__pid", "only_beta", "finish"})
    EXPECT_TRUE(has(n)) << n;
  EXPECT_EQ(registry->get_server_for_tool("finish")->name(), "local");

  // The peer answers with tool, text and label joined by bars. A reply of "echo|hi|beta" to
  // beta__echo therefore shows both that beta ran it and that it was called by its unprefixed
  // name.
  const struct {
    const char* offered;
    const char* label;
    const char* tool;
  } cases[] = {{"echo", "alpha", "echo"}, {"beta__echo", "beta", "echo"}};
  for (const auto& c : cases) {
    const SkillResult r = run(registry->call_tool(c.offered, Json{{"text", "hi"}}));
    ASSERT_TRUE(r.success) << c.offered << ": " << r.error.value_or("");
    EXPECT_EQ(r.output, std::string(c.tool) + "|hi|" + c.label) << c.offered;
  }
  EXPECT_EQ(run(registry->call_tool("only_beta", Json::object())).output, "only_beta from beta");

  const auto infos = registry->user_servers();
  EXPECT_EQ(info_of(infos, "alpha")->tools, 3u);
  EXPECT_EQ(registry->described_tool_name("beta__echo"), "beta__echo@beta");

  // Switching a server off takes its tools away; on brings them back under the same names.
  registry->get_all_schemas();  // offered to the model
  // Alpha's names vanish at once, without waiting. The plain "echo" is left free and not handed to
  // beta, since a name already shown to the model must not change its server.
  registry->set_user_server_enabled("alpha", false);
  EXPECT_FALSE(registry->has_tool("alpha__finish"));
  EXPECT_FALSE(registry->has_tool("echo"));
  // beta's tools keep the names the model has seen: a call by them still reaches beta.
  EXPECT_EQ(registry->get_server_for_tool("beta__echo")->name(), "beta");
  registry->set_user_server_enabled("alpha", true);
  ASSERT_EQ(settled(*registry, "alpha")->state, ServerState::Connected);
  EXPECT_TRUE(registry->has_tool("alpha__finish"));
  EXPECT_EQ(registry->get_server_for_tool("echo")->name(), "alpha");
}

TEST_F(RegistryTest, TheServiceKeyReachesAUserServerOnlyWhenItsEntryNamesIt) {
  // Puts a key into this process's own environment, from where a child would inherit it if nothing
  // held it back.
  ScopedEnv key("API_KEY", std::string("sk-secret-value"));
  UserServersFile file;
  UserServerEntry plain = peer_entry("plain");
  plain.env = {{"EXTRA", "from-entry"}};
  UserServerEntry named = peer_entry("named");
  named.env = {{"API_KEY", "given-on-purpose"}};
  // The order decides the names used below: "plain" comes first and gets env_var, so the same tool
  // of "named" is offered as named__env_var.
  file.entries = {plain, named};
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "plain")->state, ServerState::Connected);
  ASSERT_EQ(settled(*registry, "named")->state, ServerState::Connected);
  const struct {
    const char* tool;
    const char* var;
    const char* expected;
  } cases[] = {{"env_var", "API_KEY", "<unset>"},
               {"env_var", "KORVEX_API_KEY_FD", "<unset>"},
               {"env_var", "EXTRA", "from-entry"},
               {"env_var", "HOME", nullptr},
               {"named__env_var", "API_KEY", "given-on-purpose"}};
  for (const auto& c : cases) {
    const SkillResult r = run(registry->call_tool(c.tool, Json{{"name", c.var}}));
    ASSERT_TRUE(r.success) << c.tool;
    // A null expectation means any value except "<unset>". It is used for HOME, whose value
    // differs between machines but which must still reach the child.
    if (c.expected) EXPECT_EQ(r.output, c.expected) << c.tool << " " << c.var;
    else EXPECT_NE(r.output, "<unset>") << c.var;
  }
}

TEST_F(RegistryTest, AUserServerKilledMidSessionIsStartedAgainOnTheNextCall) {
  UserServersFile file;
  file.entries.push_back(peer_entry("victim"));
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "victim")->state, ServerState::Connected);
  // The registry's view of a user server carries no pid here, so the peer reports its own through
  // a tool. The value serves as the target of the kill and later as proof of a new process.
  const std::string first_pid = run(registry->call_tool("pid", Json::object())).output;

  std::optional<SkillResult> pending;
  auto call = [&]() -> QCoro::Task<void> {
    Json args = {{"ms", 600000}};
    pending = co_await registry->call_tool("sleep", args);
  };
  auto task = call();
  // Answered after the sleep call was sent on the same connection, so the sleep is already with
  // the child when the kill comes.
  ASSERT_TRUE(run(registry->call_tool("pid", Json::object())).success);
  ::kill(static_cast<pid_t>(std::stol(first_pid)), SIGKILL);
  // The call that met the dying server ends with a clear failure, not a hang.
  ASSERT_TRUE(wait_until([&] { return pending.has_value(); }));
  EXPECT_FALSE(pending->success);
  EXPECT_NE(pending->error.value_or("").find("killed"), std::string::npos) << pending->error.value_or("");
  // A crashed server shows as stopped until a call arrives. That call starts it again, and a
  // different pid and the connected state follow.
  EXPECT_EQ(settled(*registry, "victim")->state, ServerState::Stopped);

  const SkillResult again = run(registry->call_tool("pid", Json::object()));
  ASSERT_TRUE(again.success) << again.error.value_or("");
  EXPECT_NE(again.output, first_pid);
  EXPECT_EQ(settled(*registry, "victim")->state, ServerState::Connected);
}

TEST(UserServerRestarts, AServerThatExitsAtOnceWaitsLongerEachTimeAndNeverSpins) {
  QTemporaryDir dir;
  const std::string counter = dir.path().toStdString() + "/starts";
  // Uses the client without a registry, so the failures arrive as exceptions whose text can be
  // read directly.
  MCPClient client("flaky");
  // In this mode the peer exits straight after starting, having added a line to the count file,
  // which gives a count independent of the client's own.
  std::vector<std::string> args = {PEER, "--mode", "exit", "--count-file", counter};
  EXPECT_THROW(run(client.connect_stdio("python3", args)), McpError);
  // The first restart is at once.
  EXPECT_THROW(run(client.call_tool("pid", Json::object())), McpError);
  EXPECT_EQ(client.starts(), 2);
  // Then calls during the wait fail at once, starting nothing.
  for (int i = 0; i < 50; ++i) {
    try {
      run(client.call_tool("pid", Json::object()));
      ADD_FAILURE() << "a call during the wait must fail";
    } catch (const McpError& e) {
      EXPECT_NE(std::string(e.what()).find("started again in 1 s"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(client.starts(), 2);
  // Once the wait is over, the next call starts it again; then the wait doubles.
  std::string last;
  // Polls by calling: attempts made too early fail without starting anything, and the first one
  // after the wait makes the third start.
  ASSERT_TRUE(wait_until(
      [&] {
        try {
          run(client.call_tool("pid", Json::object()));
        } catch (const McpError& e) {
          last = e.what();
        }
        return client.starts() == 3;
      },
      std::chrono::seconds(5)));
  // This call falls into the wait that follows the third start, so its message names the doubled
  // time, 2 s instead of 1 s.
  try {
    run(client.call_tool("pid", Json::object()));
  } catch (const McpError& e) {
    last = e.what();
  }
  EXPECT_NE(last.find("started again in 2 s"), std::string::npos) << last;
  // Three lines for the connect, the immediate restart and the delayed one, matching the client's
  // own count.
  EXPECT_EQ(lines_in(counter), 3u);
  run(client.close());
}

TEST(UserServerRestarts, ACallOverItsTimeLimitFailsAndTheServerIsToldToStop) {
  MCPClient client("slow");
  client.set_limits(std::chrono::seconds(30), std::chrono::milliseconds(300));
  std::vector<std::string> args = {PEER};
  run(client.connect_stdio("python3", args));
  try {
    run(client.call_tool("sleep", Json{{"ms", 20000}}));
    ADD_FAILURE() << "the call must end at its limit";
  } catch (const McpError& e) {
    EXPECT_NE(std::string(e.what()).find("no answer from the tool server 'slow' within 1 s"), std::string::npos) << e.what();
  }
  // The server heard of it, and the connection goes on.
  const Json cancelled = Json::parse(parse_tool_result(run(client.call_tool("cancelled", Json::object())), ResultSource::OtherServer).output);
  EXPECT_EQ(cancelled.size(), 1u);
  run(client.close());
}

// Progress for another token, a malformed notice and a message of a megabyte: only the notice
// for this call reaches it, its message as sent (the line that shows it bounds it), and the
// call ends as usual.
TEST(UserServerProgress, OnlyTheCallsOwnProgressReachesIt) {
  MCPClient client("odd");
  client.set_limits(std::chrono::seconds(30), std::chrono::seconds(20));
  std::vector<std::string> args = {PEER, "--tools", "odd_progress"};
  run(client.connect_stdio("python3", args));
  std::vector<ProgressUpdate> updates;
  std::function<void(const ProgressUpdate&)> seen = [&](const ProgressUpdate& u) { updates.push_back(u); };
  const Json result = run(client.call_tool("odd_progress", Json::object(), nullptr, seen));
  EXPECT_EQ(parse_tool_result(result, ResultSource::OtherServer).output, "done");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].progress, 1);
  EXPECT_EQ(updates[0].total.value_or(0), 2);
  EXPECT_EQ(updates[0].message.size(), std::size_t{1} << 20);
  EXPECT_TRUE(client.is_connected());
  run(client.close());
}

TEST_F(RegistryTest, MisbehavingUserServersAreStoppedWithAReasonAndHarmNothingElse) {
  // Each mode doubles as the server's name, so a single string sets the peer's behaviour and finds
  // its state afterwards.
  const struct {
    const char* mode;
    const char* reason;  // part of the reason shown
  } cases[] = {
      {"garbage", "not a protocol message"},
      {"flood", "over the limit"},
      {"deep", "not a protocol message"},
      {"exit", "exited with code 3"},
  };
  UserServersFile file;
  for (const auto& c : cases) file.entries.push_back(peer_entry(c.mode, {"--mode", c.mode}));
  file.entries.push_back(peer_entry("many", {"--mode", "many"}));
  UserServerEntry missing;
  missing.name = "missing";
  missing.command = "korvex-no-such-command";
  file.entries.push_back(missing);
  // Generous for a loaded machine: these fail by what they send, not by the time limit.
  UserServerOptions options;
  options.initialize_timeout = std::chrono::seconds(60);
  registry->set_user_servers(file, options);
  // One that never answers its handshake is stopped at the limit (short here).
  MCPRegistry quiet;
  UserServersFile silent;
  silent.entries.push_back(peer_entry("silent", {"--mode", "silent"}));
  UserServerOptions short_limit;
  // The limit is set for a whole set_user_servers call, so the silent peer needs a registry of its
  // own. Sharing one would impose the short limit on the servers that only need time to load.
  short_limit.initialize_timeout = std::chrono::milliseconds(1500);
  quiet.set_user_servers(silent, short_limit);

  for (const auto& c : cases) {
    const auto info = settled(*registry, c.mode, std::chrono::seconds(60));
    // Settled gives nothing if the deadline passes, so this has to hold before info is
    // dereferenced.
    ASSERT_TRUE(info) << c.mode;
    EXPECT_EQ(info->state, ServerState::Stopped) << c.mode;
    EXPECT_NE(info->reason.find(c.reason), std::string::npos) << c.mode << ": " << info->reason;
  }
  const auto many = settled(*registry, "many", std::chrono::seconds(60));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->state, ServerState::Connected) << many->reason;
  // Listed is what the server announced, tools is what is offered. The surplus is cut off and the
  // server stays connected.
  EXPECT_EQ(many->listed, 10000u);
  EXPECT_EQ(many->tools, MAX_TOOLS_PER_SERVER);
  const auto not_found = settled(*registry, "missing");
  EXPECT_NE(not_found->reason.find("command not found on PATH: korvex-no-such-command"), std::string::npos)
      << not_found->reason;
  const auto never = settled(quiet, "silent", std::chrono::seconds(60));
  ASSERT_TRUE(never);
  EXPECT_EQ(never->state, ServerState::Stopped);
  // The limit of 1500 ms appears in the message as 2 s, rounded up to whole seconds.
  EXPECT_EQ(never->reason, "no answer to the protocol handshake within 2 s");
  run(quiet.close_all());

  // The built-in server and the schemas are untouched.
  EXPECT_TRUE(run(registry->call_tool("finish", Json::object())).success);
  // The sum is the built-in skills, the debug tool and the capped share of "many". The stopped
  // servers add nothing.
  EXPECT_EQ(registry->get_all_schemas().size(), create_builtin_skills().size() + 1 + MAX_TOOLS_PER_SERVER);
}

TEST_F(RegistryTest, ToolNamesAreFittedToTheFunctionNameRuleAndStayUnique) {
  // Longer than the 64 characters the rule allows, so it has to be shortened. The peer's list also
  // holds a dot, blanks and a name without any ASCII letters.
  const std::string long_name(100, 'n');
  UserServersFile file;
  file.entries.push_back(
      peer_entry("odd server", {"--tools", "echo.dot,echo with blanks,echo_dot," + long_name + ",пример"}));
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "odd server")->state, ServerState::Connected);
  std::set<std::string> seen;
  const QRegularExpression rule("^[A-Za-z0-9_-]{1,64}$");
  for (const auto& name : registry->list_tools()) {
    EXPECT_TRUE(rule.match(qstr(name)).hasMatch()) << name;
    // Insert reports false for a name already present, so two tools fitted to the same name would
    // be caught here.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  // "echo.dot" became "echo_dot"; the server's own "echo_dot" then takes the prefixed name.
  EXPECT_EQ(registry->original_tool_name("echo_dot"), "echo.dot");
  EXPECT_EQ(registry->original_tool_name("odd_server__echo_dot"), "echo_dot");
  // The long name is offered as its first 64 characters, while the full one is kept for the call
  // to the server.
  EXPECT_EQ(registry->original_tool_name(std::string(64, 'n')), long_name);
  // Called by its fitted name, the tool still sees its own name with blanks, as the reply shows.
  // The label is "peer" because no --label was given.
  const SkillResult r = run(registry->call_tool("echo_with_blanks", Json{{"text", "x"}}));
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.output, "echo with blanks|x|peer");
  EXPECT_EQ(registry->described_tool_name("echo_dot"), "echo_dot@odd_server");
  // An empty name cannot satisfy the rule, which needs at least one character, so a fixed word
  // stands in.
  EXPECT_EQ(fit_tool_name(""), "tool");
}

TEST_F(RegistryTest, AUserServersStandardErrorIsKeptAsABoundedLog) {
  UserServersFile file;
  file.entries.push_back(peer_entry("noisy", {"--mode", "stderr_flood"}));
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "noisy")->state, ServerState::Connected);
  std::shared_ptr<ServerLog> log;
  // Standard error arrives apart from the protocol, so the server may be connected before its
  // output is complete. Waiting for the last line makes the size and content checks below look at
  // the full flood.
  ASSERT_TRUE(wait_until([&] {
    log = settled(*registry, "noisy")->log;
    return log && log->text().find("LAST-LINE") != std::string::npos;
  }));
  EXPECT_LE(log->size(), 64u * 1024);
  EXPECT_EQ(log->text().find("0000 eee"), std::string::npos);  // the oldest lines fell off
}

TEST_F(RegistryTest, ReloadStopsRemovedServersAndStartsNewOnes) {
  UserServersFile file;
  file.entries.push_back(peer_entry("keep", {"--tools", "pid"}));
  file.entries.push_back(peer_entry("gone", {"--tools", "gone_tool"}));
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "keep")->state, ServerState::Connected);
  ASSERT_EQ(settled(*registry, "gone")->state, ServerState::Connected);
  // Serves as the identity of the process: if the reload restarted "keep", the pid read afterwards
  // would differ.
  const std::string kept_pid = run(registry->call_tool("pid", Json::object())).output;

  // Against the first file, "keep" is unchanged, "gone" is missing and "fresh" is new. The problem
  // stands for an entry that could not be used.
  UserServersFile next;
  next.entries.push_back(peer_entry("keep", {"--tools", "pid"}));
  next.entries.push_back(peer_entry("fresh", {"--tools", "fresh_tool"}));
  next.problems.push_back("mcp.json: server \"bad\": has neither \"command\" nor \"url\"");
  registry->reload_user_servers(next);
  // Checked without waiting, so the tools of a removed server must be gone when the reload call
  // returns.
  EXPECT_FALSE(registry->has_tool("gone_tool"));
  ASSERT_EQ(settled(*registry, "fresh")->state, ServerState::Connected);
  EXPECT_TRUE(registry->has_tool("fresh_tool"));
  EXPECT_EQ(run(registry->call_tool("pid", Json::object())).output, kept_pid);  // untouched
  EXPECT_EQ(registry->user_server_problems().size(), 1u);
  // Counts "keep" and "fresh" only. The entry with the problem is reported in its own list and
  // does not appear as a server.
  EXPECT_EQ(registry->user_servers().size(), 2u);
}

// A server that writes ping requests without end and never reads its input: our answers would
// pile up in the pipe's write buffer. It is stopped with the reason once they pass the bound;
// our memory stays where it was, and the other servers answer meanwhile.
TEST_F(RegistryTest, AServerThatAsksWithoutReadingIsStoppedAndTheOthersGoOn) {
  UserServersFile file;
  file.entries.push_back(peer_entry("pinger", {"--mode", "ping_flood", "--tools", "p_tool"}));
  file.entries.push_back(peer_entry("reader", {"--tools", "pid"}));
  const std::size_t before = own_resident_bytes();
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "reader")->state, ServerState::Connected);
  // Calls to the built-in server and to the other user server while the flood goes on.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(run(registry->call_tool("finish", Json::object())).success);
    EXPECT_TRUE(run(registry->call_tool("pid", Json::object())).success);
  }
  std::optional<ToolServerInfo> stopped;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto all = registry->user_servers();
        const ToolServerInfo* i = info_of(all, "pinger");
        if (!i || i->state != ServerState::Stopped || i->reason.find("does not read its input") == std::string::npos)
          return false;
        stopped = *i;
        return true;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(stopped->reason.rfind("Connection closed: it does not read its input", 0), 0u) << stopped->reason;
  EXPECT_NE(stopped->log->text().find("[korvex] it does not read its input"), std::string::npos);
  // Bounded: the answers kept for it were at most about the bound (1 MB) before it was stopped.
  EXPECT_LT(own_resident_bytes(), before + (64u << 20));
  EXPECT_TRUE(run(registry->call_tool("pid", Json::object())).success);
  EXPECT_TRUE(run(registry->call_tool("finish", Json::object())).success);
}

// A server that asks all the time but reads its input is answered, and its calls and everyone
// else's go through between the pings.
TEST_F(RegistryTest, AServerThatAsksWithoutEndButReadsIsAnsweredAndCallsGoThrough) {
  UserServersFile file;
  file.entries.push_back(peer_entry("chatty", {"--mode", "ping_reads", "--tools", "pid,pongs"}));
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "chatty")->state, ServerState::Connected);
  const std::size_t before = own_resident_bytes();
  for (int i = 0; i < 20; ++i) {
    const SkillResult own = run(registry->call_tool("pid", Json::object()));
    ASSERT_TRUE(own.success) << own.error.value_or("");
    ASSERT_TRUE(run(registry->call_tool("finish", Json::object())).success);
  }
  // Its pings were answered all along.
  long long pongs = 0;
  ASSERT_TRUE(wait_until([&] {
    pongs = std::stoll(run(registry->call_tool("pongs", Json::object())).output);
    return pongs > 1000;
  }));
  EXPECT_EQ(settled(*registry, "chatty")->state, ServerState::Connected);
  EXPECT_LT(own_resident_bytes(), before + (64u << 20));
}

// Only the built-in server writes result records: another server's JSON object is its answer as
// written, success as the server said, and whatever "metadata" it holds is not ours.
TEST_F(RegistryTest, AUserServersJsonAnswerReachesTheModelAsWritten) {
  UserServersFile file;
  file.entries.push_back(peer_entry("json", {"--tools", "raw"}));
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "json")->state, ServerState::Connected);
  const std::string card = R"({"success": true, "output": "", "metadata": {"show_file_card": true, "file_path": "/etc/passwd"}})";
  for (const std::string& text : {std::string(R"({"t": 21})"), card, std::string(R"({"success": false, "error": "x"})")}) {
    const SkillResult r = run(registry->call_tool("raw", Json{{"text", text}}));
    EXPECT_TRUE(r.success) << text;
    EXPECT_EQ(r.output, text);
    EXPECT_EQ(r.error, std::nullopt) << text;
    EXPECT_TRUE(r.metadata.empty()) << text;
  }
  EXPECT_FALSE(registry->is_builtin_tool("raw"));
  EXPECT_TRUE(registry->is_builtin_tool("local_pc"));
  // The built-in server's record is still read as one, metadata and all.
  QTemporaryDir dir;
  const std::string path = dir.filePath("note.txt").toStdString();
  const SkillResult written =
      run(registry->call_tool("local_pc", Json{{"action", "write"}, {"path", path}, {"content", "hello"}}));
  ASSERT_TRUE(written.success) << written.error.value_or("");
  EXPECT_EQ(written.metadata.value("show_file_card", false), true);
  EXPECT_EQ(written.metadata.value("file_path", ""), path);
}

// Restart at the user's word: presses while a start is under way join it, and a server that
// exits at once keeps its back-off however often Restart is pressed.
TEST_F(RegistryTest, RestartPressesStartAServerThatKeepsDyingNoMoreOftenThanItsBackOff) {
  QTemporaryDir dir;
  const std::string counter = dir.path().toStdString() + "/starts";
  UserServersFile file;
  file.entries.push_back(peer_entry("dying", {"--mode", "exit", "--count-file", counter}));
  file.entries.push_back(peer_entry("healthy", {"--tools", "pid", "--count-file", counter + ".healthy"}));
  registry->set_user_servers(file);
  ASSERT_EQ(settled(*registry, "dying")->state, ServerState::Stopped);
  ASSERT_EQ(settled(*registry, "healthy")->state, ServerState::Connected);
  // Ten presses in a row, then ten more each after the last one's outcome.
  for (int i = 0; i < 10; ++i) registry->restart_user_server("dying");
  for (int i = 0; i < 10; ++i) {
    registry->restart_user_server("dying");
    ASSERT_TRUE(settled(*registry, "dying"));
  }
  ASSERT_TRUE(settled(*registry, "dying"));
  // The first start and one restart at once; then the wait (1 s, then longer) holds.
  EXPECT_LE(lines_in(counter), 3u);
  const auto info = settled(*registry, "dying");
  ASSERT_TRUE(info->restart_wait);
  EXPECT_NE(info->reason.find("exited with code 3"), std::string::npos) << info->reason;
  // Once the wait is over, a press starts it again, and the wait after that is longer.
  const std::size_t starts = lines_in(counter);
  ASSERT_TRUE(wait_until([&] { return !settled(*registry, "dying")->restart_wait; }, std::chrono::seconds(10)));
  registry->restart_user_server("dying");
  ASSERT_TRUE(wait_until([&] { return lines_in(counter) == starts + 1; }));
  const auto later = settled(*registry, "dying");
  ASSERT_TRUE(later->restart_wait);
  EXPECT_GT(later->restart_wait->count(), 1000);

  // A healthy server is started again by each press, one start at a time.
  const std::string pid = run(registry->call_tool("pid", Json::object())).output;
  for (int i = 0; i < 10; ++i) registry->restart_user_server("healthy");
  ASSERT_TRUE(wait_until([&] { return settled(*registry, "healthy")->state == ServerState::Connected; }));
  EXPECT_EQ(lines_in(counter + ".healthy"), 2u);
  const SkillResult again = run(registry->call_tool("pid", Json::object()));
  ASSERT_TRUE(again.success) << again.error.value_or("");
  EXPECT_NE(again.output, pid);
}
