// Our tool server spoken to directly, message by message: framing, ids, errors, shutdown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTemporaryDir>

#include "common/json_text.h"
#include "mcp_test_support.h"
#include "skills/builtin/builtin_skills.h"

using namespace korvex;
using namespace korvex::test;

namespace {
// Starts the tool server as a child process and talks to it through RawToolServer, sending
// JSON-RPC lines and reading the answers from its lines and the error text from its err. The table
// test compares whole answers, while the hostile test checks the id and a fragment of the message.
// Both send a ping with the id "sync" after each case, which gives every case a known number of
// answers to wait for. The later tests cover shutdown, cancellation and the tool list, and count
// the lines again after the server has ended where a late answer must be ruled out.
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
  // An empty expect list means silence: after the three notifications, the ping's answer must be
  // the one line that arrives.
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
    // A new server for each case means that no lines or state carry over and that the answers
    // start at index 0.
    RawToolServer server;
    for (const auto& line : c.send) server.send(line);
    // No case uses the id "sync", so this answer can't be mistaken for an expected one.
    server.send(R"({"jsonrpc": "2.0", "id": "sync", "method": "ping"})");
    // The extra line is the ping's answer. Both checks stop the test on failure, because the loop
    // below indexes lines by position and would run past the end if an answer were missing.
    ASSERT_TRUE(server.wait_lines(c.expect.size() + 1)) << c.label;
    ASSERT_EQ(server.lines.size(), c.expect.size() + 1) << c.label;
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      // The expected text is parsed and dumped again, so its spacing does not matter, but types
      // do: id 7 and id "7" dump differently.
      EXPECT_EQ(server.lines[i].dump(), Json::parse(c.expect[i]).dump()) << c.label;
    }
    EXPECT_EQ(server.lines.back()["id"], "sync") << c.label;
    if (!c.stderr_contains.empty()) {
      // Error text comes on a channel of its own and may lag behind the answers. Ending the server
      // and waiting for its exit lets the rest arrive before err is searched.
      server.process.closeWriteChannel();
      server.process.waitForFinished();
      EXPECT_NE(server.err.find(c.stderr_contains), std::string::npos) << c.label << ": " << server.err;
    }
  }
}

namespace {
// Builds the brackets as plain text: nested(2) gives [[]], and nested(100000) gives 200 000
// characters.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The id is pasted in as JSON text, not quoted: "5" becomes the number 5, and a string id would
// have to bring its own quotes.
std::string local_pc_call(const std::string& id, const Json& arguments) {
  Json params = Json::object();
  params["name"] = "local_pc";
  params["arguments"] = arguments;
  return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "method": "tools/call", "params": )" + to_json_line(params) + "}";
}

// The id is a Json value because the cases expect numbers as well as the string "tail", and the
// comparison must tell the two types apart.
struct HostileCase {
  std::string label;
  std::string line;
  Json id;                  // the answer comes for this id...
  std::string contains;     // ...and its text (error message, or tool result) holds this
};
}  // namespace

// Each hostile line fails only its own request, with a clear error; the server stays up and
// answers the ping that follows.
TEST(ToolServerProtocol, HostileLinesFailOnlyTheirOwnRequest) {
  QTemporaryDir dir;
  const std::string root = dir.path().toStdString();
  const std::string fifo = root + "/pipe";
  // Nothing ever opens the other end of this FIFO, so a tool that opened it in the ordinary
  // blocking way would hang. The test stops if it can't be made, since the FIFO cases would then
  // be about a missing path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 9u << 20 is 9 437 184 bytes, which is over the 8 MB limit that the server names in its answer.
  const std::string filler(9u << 20, 'a');

  // The first two cases put the id before and after the filler: the server has to find it on
  // either side of a request it refuses, or the error could not be matched to its sender.
  const std::vector<HostileCase> cases = {
      {"over-size request, id first",
       R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "message", "arguments": {"text": ")" +
           filler + "\"}}}",
       1, "Request too large: the limit is 8 MB"},
      {"over-size request, id last",
       R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "message", "arguments": {"text": ")" + filler +
           R"("}}, "id": "tail"})",
       "tail", "Request too large"},
      {"arguments nested 100 000 deep",
       R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "finish", "arguments": {"a": )" +
           nested(100000) + "}}}",
       3, "nested deeper than 512 levels"},
      {"a result too large to send",
       R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "debug_sleep", "arguments": {"ms": 0, "pad": 70000000}}})",
       4, "The result is too large to send"},
      {"grep on a device", local_pc_call("5", {{"action", "grep"}, {"pattern", "x"}, {"path", "/dev/zero"}}), 5,
       "Not a regular file or folder: /dev/zero"},
      {"grep on a FIFO", local_pc_call("6", {{"action", "grep"}, {"pattern", "x"}, {"path", fifo}}), 6,
       "Not a regular file or folder: " + fifo},
      {"read of a FIFO", local_pc_call("7", {{"action", "read"}, {"path", fifo}}), 7, "Not a file: " + fifo},
      {"write to a FIFO", local_pc_call("8", {{"action", "write"}, {"path", fifo}, {"content", "x"}}), 8,
       "Not a regular file: " + fifo},
      {"read of a terminal", local_pc_call("9", {{"action", "read"}, {"path", "/dev/tty"}}), 9, "/dev/tty"},
  };
  // One server takes all the cases in turn, so a line that stopped or blocked it would also fail
  // the cases after it.
  RawToolServer server;
  for (const auto& c : cases) {
    // Lines pile up over the cases. With 4 lines already in, this case's two answers are at
    // indexes 4 and 5, in either order.
    const std::size_t before = server.lines.size();
    server.send(c.line);
    server.send(R"({"jsonrpc": "2.0", "id": "sync", "method": "ping"})");
    // Tool calls run alongside the server's loop: the ping may be answered first. The deadline
    // is generous: the sanitizer build takes a while to encode the 70 MB answer.
    ASSERT_TRUE(server.wait_lines(before + 2, std::chrono::seconds(120))) << c.label << "\n" << server.err;
    // If the ping's answer is at index 4, the case's own is at 5, and the other way round. The id
    // checks below confirm the choice.
    const bool ping_first = server.lines[before]["id"] == "sync";
    const Json& answer = server.lines[ping_first ? before + 1 : before];
    ASSERT_EQ(answer["id"], c.id) << c.label;
    EXPECT_EQ(server.lines[ping_first ? before : before + 1]["id"], "sync") << c.label;
    // A refused request carries its text in error.message, while a tool that ran and failed
    // carries it in the first content item of a normal result.
    const std::string text = answer.contains("error") ? answer["error"]["message"].get<std::string>()
                                                      : answer["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.label << ": " << text;
    if (answer.contains("result")) EXPECT_EQ(answer["result"]["isError"], true) << c.label;
  }
  // After all the hostile lines the server must still end in the orderly way, with exit code 0,
  // once its input closes.
  server.process.closeWriteChannel();
  ASSERT_TRUE(server.process.waitForFinished());
  EXPECT_EQ(server.process.exitCode(), 0);
}

// The sleep lasts 600 000 ms, or ten minutes, and the wait for the exit ten seconds. A server that
// let its calls finish first would fail the test.
TEST(ToolServerProtocol, EndOfInputEndsTheServerWithCallsStillRunning) {
  RawToolServer server;
  server.send(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "debug_sleep", "arguments": {"ms": 600000}}})");
  server.send(R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})");
  ASSERT_TRUE(server.wait_lines(1));  // the sleep is running by now
  server.process.closeWriteChannel();
  ASSERT_TRUE(server.process.waitForFinished(10000));
  // Checked before the exit code, which means nothing after a crash.
  EXPECT_EQ(server.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server.process.exitCode(), 0);
  EXPECT_EQ(server.lines.size(), 1u);  // the abandoned call is not answered
}

// The cancel follows the call at once and names it by the same string id. The next call must get
// through although the slow one had ten minutes to run.
TEST(ToolServerProtocol, CancelledCallIsDroppedAndTheNextOneAnswered) {
  RawToolServer server;
  server.send(R"({"jsonrpc": "2.0", "id": "slow", "method": "tools/call", "params": {"name": "debug_sleep", "arguments": {"ms": 600000}}})");
  server.send(R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "slow", "reason": "user"}})");
  server.send(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "finish", "arguments": {}}})");
  ASSERT_TRUE(server.wait_lines(1));
  EXPECT_EQ(server.lines[0]["id"], 2);
  server.process.closeWriteChannel();
  ASSERT_TRUE(server.process.waitForFinished());
  // Counted again after the exit, so an answer to the cancelled call sent while shutting down
  // would show up here.
  EXPECT_EQ(server.lines.size(), 1u);
}

// The skills created in the test's own process are the reference for what the child lists. Debug
// tools are off, because an extra tool would break the equal counts.
TEST(ToolServerProtocol, ListsEveryBuiltinSkillInTableOrderWithAndWithoutAnApiKey) {
  for (const QString key : {"", "test-key"}) {
    RawToolServer server(/*debug_tools=*/false, key);
    server.send(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})");
    ASSERT_TRUE(server.wait_lines(1));
    const Json& tools = server.lines[0]["result"]["tools"];
    const auto skills = create_builtin_skills();
    // Stops the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(tools.size(), skills.size());
    for (std::size_t i = 0; i < skills.size(); ++i) {
      EXPECT_EQ(tools[i]["name"], skills[i]->name());
      EXPECT_EQ(tools[i]["description"], skills[i]->description());
      EXPECT_EQ(tools[i]["inputSchema"].dump(), skills[i]->parameters().dump());
      // Exactly the three members compared above, so a new one added to the listing fails here.
      EXPECT_EQ(tools[i].size(), 3u);
    }
  }
}
