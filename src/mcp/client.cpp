#include "mcp/client.h"

#include "mcp/protocol.h"
#include "mcp/transports.h"

namespace korvex {

namespace {
// A server that does not finish its handshake in this time is treated as not started.
constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT(30000);
constexpr std::chrono::milliseconds SSE_CONNECT_TIMEOUT(15000);

std::vector<ToolDescriptor> parse_tool_list(const Json& result) {
  std::vector<ToolDescriptor> tools;
  if (!result.is_object()) throw McpError("Malformed tools/list result");
  const auto list = result.find("tools");
  if (list == result.end() || !list->is_array()) throw McpError("Malformed tools/list result");
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string()) continue;
    ToolDescriptor d;
    d.name = name->get<std::string>();
    if (const auto desc = item.find("description"); desc != item.end() && desc->is_string())
      d.description = desc->get<std::string>();
    if (const auto schema = item.find("inputSchema"); schema != item.end() && schema->is_object())
      d.input_schema = *schema;
    tools.push_back(std::move(d));
  }
  return tools;
}
}  // namespace

MCPClient::MCPClient(std::string name) : name_(std::move(name)) {}

MCPClient::~MCPClient() = default;

bool MCPClient::is_connected() const { return session_ && session_->is_open(); }

std::vector<std::string> MCPClient::get_tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& t : tools_) names.push_back(t.name);
  return names;
}

std::shared_ptr<JsonRpcSession> MCPClient::checked_session() const {
  if (!session_) throw McpError("MCP client '" + name_ + "' is not connected");
  if (!session_->is_open()) throw McpError(session_->close_reason());
  return session_;
}

QCoro::Task<void> MCPClient::connect_stdio(std::string command, std::vector<std::string> args,
                                           std::optional<std::map<std::string, std::string>> env,
                                           std::optional<HandedSecret> secret) {
  auto transport = co_await StdioTransport::start(std::move(command), std::move(args), std::move(env), std::move(secret));
  const qint64 pid = transport->process_id();
  co_await open_session(std::move(transport));
  process_id_ = pid;
}

QCoro::Task<void> MCPClient::open_session(std::unique_ptr<Transport> transport) {
  if (session_) co_await close();
  auto session = std::make_shared<JsonRpcSession>(std::move(transport));
  std::exception_ptr failure;
  try {
    Json client_info = Json::object();
    client_info["name"] = mcp::CLIENT_NAME;
    client_info["version"] = mcp::CLIENT_VERSION;
    Json params = Json::object();
    params["protocolVersion"] = mcp::LATEST_PROTOCOL_VERSION;
    params["capabilities"] = Json::object();
    params["clientInfo"] = std::move(client_info);
    const Json init = co_await session->request("initialize", std::move(params), nullptr, HANDSHAKE_TIMEOUT);
    const auto version = init.is_object() ? init.find("protocolVersion") : init.end();
    if (!init.is_object() || version == init.end() || !version->is_string())
      throw McpError("Malformed initialize result");
    if (!mcp::is_supported_protocol_version(version->get<std::string>()))
      throw McpError("Unsupported protocol version: " + version->get<std::string>());
    co_await session->notify("notifications/initialized", Json());
    // Only the first page: our servers list everything at once.
    const Json listed = co_await session->request("tools/list", Json::object(), nullptr, HANDSHAKE_TIMEOUT);
    tools_ = parse_tool_list(listed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tools_.clear();
    co_await session->close();
    std::rethrow_exception(failure);
  }
  session_ = std::move(session);
}

QCoro::Task<Json> MCPClient::call_tool(std::string name, Json arguments, CancelTokenPtr cancel) {
  auto session = checked_session();
  Json params = Json::object();
  params["name"] = std::move(name);
  params["arguments"] = arguments.is_object() ? std::move(arguments) : Json::object();
  Json result = co_await session->request("tools/call", std::move(params), std::move(cancel));
  if (!result.is_object()) throw McpError("Malformed tools/call result");
  co_return result;
}

QCoro::Task<void> MCPClient::refresh_tools() {
  auto session = checked_session();
  const Json listed = co_await session->request("tools/list", Json::object(), nullptr, HANDSHAKE_TIMEOUT);
  tools_ = parse_tool_list(listed);
}

QCoro::Task<void> MCPClient::close() {
  tools_.clear();
  process_id_ = 0;
  if (!session_) co_return;
  auto session = std::move(session_);
  session_.reset();
  co_await session->close();
}

RemoteMCPClient::RemoteMCPClient(std::string name, std::string url) : MCPClient(std::move(name)) {
  endpoint_.type = RemoteEndpoint::Type::Sse;
  endpoint_.url = std::move(url);
  endpoint_.connect_timeout = SSE_CONNECT_TIMEOUT;
}

RemoteMCPClient::RemoteMCPClient(std::string name, RemoteEndpoint endpoint)
    : MCPClient(std::move(name)), endpoint_(std::move(endpoint)) {}

QCoro::Task<void> RemoteMCPClient::connect() {
  RemoteEndpoint endpoint = endpoint_;
  auto transport = co_await connect_remote(std::move(endpoint));
  co_await open_session(std::move(transport));
}

QCoro::Task<std::shared_ptr<RemoteMCPClient>> connect_remote_server(std::string name, std::string url) {
  auto client = std::make_shared<RemoteMCPClient>(std::move(name), std::move(url));
  co_await client->connect();
  co_return client;
}

}  // namespace korvex
