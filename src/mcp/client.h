#pragma once
// One connection to a tool server: the local child over its pipes, or a remote server over SSE.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QtGlobal>

#include "common/cancel.h"
#include "common/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/transports.h"

namespace korvex {

// What a server's tool listing gives for one tool.
struct ToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  Json input_schema = Json::object();
};

class MCPClient {
 public:
  explicit MCPClient(std::string name);
  virtual ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  const std::string& name() const { return name_; }
  // True from a completed handshake until close() or the peer going away.
  bool is_connected() const;
  const std::vector<ToolDescriptor>& tools() const { return tools_; }
  std::vector<std::string> get_tool_names() const;
  // The child's process id for a connection made by connect_stdio, 0 otherwise.
  qint64 process_id() const { return process_id_; }

  // Starts `command` with `args`, its standard error passed through to ours, performs the
  // handshake and caches the tool list. `env` replaces the child's environment when given;
  // `secret` reaches the child through an inherited pipe instead.
  // Throws on any failure (the half-started child is ended).
  QCoro::Task<void> connect_stdio(std::string command, std::vector<std::string> args = {},
                                  std::optional<std::map<std::string, std::string>> env = std::nullopt,
                                  std::optional<HandedSecret> secret = std::nullopt);

  // The protocol's call result ({"content": [...], "isError": bool}). Throws McpError
  // ("MCP client '{name}' is not connected", the peer's error, the closing reason) and
  // korvex::Cancelled when `cancel` fires.
  QCoro::Task<Json> call_tool(std::string name, Json arguments, CancelTokenPtr cancel = nullptr);
  QCoro::Task<void> refresh_tools();
  // Ends the session and the transport (the local child exits) and empties the tool cache.
  // Never throws; does nothing on a closed client.
  QCoro::Task<void> close();

 protected:
  QCoro::Task<void> open_session(std::unique_ptr<Transport> transport);
  std::shared_ptr<JsonRpcSession> checked_session() const;

  std::string name_;
  std::shared_ptr<JsonRpcSession> session_;
  std::vector<ToolDescriptor> tools_;
  qint64 process_id_ = 0;
};

// A remote tool server: over the HTTP + Server-Sent Events transport (the build configuration's
// servers), or over streamable HTTP or SSE as a RemoteEndpoint says (the user's servers).
class RemoteMCPClient : public MCPClient {
 public:
  RemoteMCPClient(std::string name, std::string url);
  RemoteMCPClient(std::string name, RemoteEndpoint endpoint);
  const std::string& url() const { return endpoint_.url; }
  const RemoteEndpoint& endpoint() const { return endpoint_; }
  // Opens the transport (for SSE: the event stream and its "endpoint" event), then the same
  // handshake and tool listing as stdio. Throws on any failure.
  QCoro::Task<void> connect();

 private:
  RemoteEndpoint endpoint_;
};

// Creates a RemoteMCPClient and connects it; failures propagate.
QCoro::Task<std::shared_ptr<RemoteMCPClient>> connect_remote_server(std::string name, std::string url);

}  // namespace korvex
