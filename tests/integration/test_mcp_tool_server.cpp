// Our tool server spoken to directly, message by message: framing, ids, errors, shutdown.
#include <gtest/gtest.h>

#include "mcp_test_support.h"
#include "skills/builtin/builtin_skills.h"

using namespace korvex;
using namespace korvex::test;

namespace {
struct ProtocolCase {
  const char* label;
  std::vector<std::string> send;      // lines, in order
  std::vector<std::string> expect;    // the answers, in order (exact JSON, member order included)
  std::string stderr_contains;        // when non-empty
};
}  // namespace

// Every case ends with a ping: anything the server answered (or wrongly answered) before it
// shows up ahead of the ping's answer.
TEST(ToolServerProtocol, Table) {
  const std::vector<ProtocolCase> cases = {
      {"ping with a number id", {R"({"jsonrpc": "2.0", "id": 7, "method": "ping"})"},
       {R"({"jsonrpc": "2.0", "id": 7, "result": {}})"}, ""},
      {"string id comes back a string", {R"({"jsonrpc": "2.0", "id": "7", "method": "ping"})"},
       {R"({"jsonrpc": "2.0", "id": "7", "result": {}})"}, ""},
      {"initialize answers identity and tools only",
       {R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})"},
       {R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "korvex-local", "version": "2.0"}}})"},
       ""},
      {"an unknown revision gets ours",
       {R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "1999-01-01"}})"},
       {R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}}, "serverInfo": {"name": "korvex-local", "version": "2.0"}}})"},
       ""},
      {"unknown method", {R"({"jsonrpc": "2.0", "id": "x", "method": "resources/list"})"},
       {R"({"jsonrpc": "2.0", "id": "x", "error": {"code": -32601, "message": "Method not found: resources/list"}})"}, ""},
      {"notifications are never answered",
       {R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", R"({"jsonrpc": "2.0", "method": "no/such"})",
        R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 99}})"},
       {},
       ""},
      {"a line that is not JSON is skipped", {"this is not json", "{\"jsonrpc\": "}, {}, "not JSON"},
      {"a response from the client is ignored", {R"({"jsonrpc": "2.0", "id": 5, "result": {}})"}, {}, ""},
      {"unknown tool", {R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "nope", "arguments": {}}})"},
       {R"({"jsonrpc": "2.0", "id": 2, "result": {"content": [{"type": "text", "text": "Unknown tool: nope"}], "isError": true}})"},
       ""},
      {"arguments must be an object",
       {R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "finish", "arguments": [1]}})"},
       {R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "Invalid params: \"arguments\" must be an object"}})"},
       ""},
      {"missing arguments mean none", {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "finish"}})"},
       {R"({"jsonrpc": "2.0", "id": 4, "result": {"content": [{"type": "text", "text": "{\"success\": true, \"output\": \"Task finished\"}"}], "isError": false}})"},
       ""},
      {"failed result: error kept, empty metadata dropped",
       {R"({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": {"name": "message", "arguments": {"text": ""}}})"},
       {R"({"jsonrpc": "2.0", "id": 5, "result": {"content": [{"type": "text", "text": "{\"success\": false, \"output\": \"\", \"error\": \"text is required\"}"}], "isError": true}})"},
       ""},
      {"non-ASCII travels raw",
       {R"({"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {"name": "message", "arguments": {"text": "Ж😀"}}})"},
       {R"({"jsonrpc": "2.0", "id": 6, "result": {"content": [{"type": "text", "text": "{\"success\": true, \"output\": \"Message sent\", \"metadata\": {\"text\": \"Ж😀\"}}"}], "isError": false}})"},
       ""},
  };
  for (const auto& c : cases) {
    RawToolServer server;
    for (const auto& line : c.send) server.send(line);
    server.send(R"({"jsonrpc": "2.0", "id": "sync", "method": "ping"})");
    ASSERT_TRUE(server.wait_lines(c.expect.size() + 1)) << c.label;
    ASSERT_EQ(server.lines.size(), c.expect.size() + 1) << c.label;
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(server.lines[i].dump(), Json::parse(c.expect[i]).dump()) << c.label;
    }
    EXPECT_EQ(server.lines.back()["id"], "sync") << c.label;
    if (!c.stderr_contains.empty()) {
      server.process.closeWriteChannel();
      server.process.waitForFinished();
      EXPECT_NE(server.err.find(c.stderr_contains), std::string::npos) << c.label << ": " << server.err;
    }
  }
}

TEST(ToolServerProtocol, OverSizeMessageIsSkippedAndServingGoesOn) {
  RawToolServer server;
  const std::string huge = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "message", "arguments": {"text": ")" +
                           std::string(9u << 20, 'a') + "\"}}}";
  server.send(huge);
  server.send(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})");
  ASSERT_TRUE(server.wait_lines(1));
  EXPECT_EQ(server.lines[0]["id"], 2);
  server.process.closeWriteChannel();
  ASSERT_TRUE(server.process.waitForFinished());
  EXPECT_EQ(server.process.exitCode(), 0);
  EXPECT_EQ(server.lines.size(), 1u);
  EXPECT_NE(server.err.find("MB was skipped"), std::string::npos) << server.err;
}

TEST(ToolServerProtocol, EndOfInputEndsTheServerWithCallsStillRunning) {
  RawToolServer server;
  server.send(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "debug_sleep", "arguments": {"ms": 600000}}})");
  server.send(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})");
  ASSERT_TRUE(server.wait_lines(1));  // the sleep is running by now
  server.process.closeWriteChannel();
  ASSERT_TRUE(server.process.waitForFinished(10000));
  EXPECT_EQ(server.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server.process.exitCode(), 0);
  EXPECT_EQ(server.lines.size(), 1u);  // the abandoned call is not answered
}

TEST(ToolServerProtocol, CancelledCallIsDroppedAndTheNextOneAnswered) {
  RawToolServer server;
  server.send(R"({"jsonrpc": "2.0", "id": "slow", "method": "tools/call", "params": {"name": "debug_sleep", "arguments": {"ms": 600000}}})");
  server.send(R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "slow", "reason": "user"}})");
  server.send(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "finish", "arguments": {}}})");
  ASSERT_TRUE(server.wait_lines(1));
  EXPECT_EQ(server.lines[0]["id"], 2);
  server.process.closeWriteChannel();
  ASSERT_TRUE(server.process.waitForFinished());
  EXPECT_EQ(server.lines.size(), 1u);
}

TEST(ToolServerProtocol, ListsEveryBuiltinSkillInTableOrderWithAndWithoutAnApiKey) {
  for (const QString key : {"", "test-key"}) {
    RawToolServer server(/*debug_tools=*/false, key);
    server.send(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})");
    ASSERT_TRUE(server.wait_lines(1));
    const Json& tools = server.lines[0]["result"]["tools"];
    const auto skills = create_builtin_skills();
    ASSERT_EQ(tools.size(), skills.size());
    for (std::size_t i = 0; i < skills.size(); ++i) {
      EXPECT_EQ(tools[i]["name"], skills[i]->name());
      EXPECT_EQ(tools[i]["description"], skills[i]->description());
      EXPECT_EQ(tools[i]["inputSchema"].dump(), skills[i]->parameters().dump());
      EXPECT_EQ(tools[i].size(), 3u);
    }
  }
}
