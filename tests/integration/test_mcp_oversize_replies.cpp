// A peer whose reply is too large to take: the request it answers fails at once with a clear
// error (or every waiting request, when the reply names no id), and the connection goes on.
#include <gtest/gtest.h>

#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"
#include "mcp/transports.h"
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
