#pragma once
// The desktop's view of every tool server: which connection serves which tool, the schemas
// for the model, and calls that always end in a SkillResult.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/json.h"
#include "config/build_config.h"
#include "mcp/client.h"
#include "skills/skill.h"

namespace korvex {

// Decodes a tools/call result ({"content": [...], "isError": bool}) into a SkillResult.
SkillResult parse_tool_result(const Json& result);

class MCPRegistry {
 public:
  MCPRegistry() = default;
  MCPRegistry(const MCPRegistry&) = delete;
  MCPRegistry& operator=(const MCPRegistry&) = delete;

  // Stores the client under its name (replacing one of the same name in place) and routes its
  // tools to it; a tool name already routed elsewhere is taken over.
  void add_client(std::shared_ptr<MCPClient> client);
  // Forgets the client and its routes without closing it; gives it back (null when absent).
  std::shared_ptr<MCPClient> remove_client(const std::string& name);

  // One {"type": "function", "function": {"name", "description", "parameters"}} per cached tool,
  // clients in order, tools in their server's order. Reads the caches only.
  Json get_all_schemas() const;
  std::shared_ptr<MCPClient> get_server_for_tool(const std::string& tool_name) const;
  std::vector<std::string> list_tools() const;
  bool has_tool(const std::string& name) const;
  std::vector<std::shared_ptr<MCPClient>> clients() const;

  // Never throws: an unknown tool, a dead peer, an error response or a fired `cancel` all come
  // back as a failed result ("Unknown tool: {name}", "MCP call failed: {message}").
  QCoro::Task<SkillResult> call_tool(std::string tool_name, Json arguments, CancelTokenPtr cancel = nullptr);

  // Closes every client in order, ignoring their errors, then empties the registry.
  QCoro::Task<void> close_all();

 private:
  std::vector<std::pair<std::string, std::shared_ptr<MCPClient>>> clients_;
  std::vector<std::pair<std::string, std::string>> routes_;  // tool name -> connection name
};

// Starts the local tool server (`program --mcp-server`, the running executable by default) with
// API_KEY in its environment, then connects the enabled remote servers in order (the build
// configuration's list by default); a remote server that fails is reported on stderr and
// skipped. Throws when the local server cannot be started.
QCoro::Task<std::unique_ptr<MCPRegistry>> create_local_registry(
    std::optional<std::string> program = std::nullopt,
    std::optional<std::vector<MCPServerConfig>> remote_servers = std::nullopt);

}  // namespace korvex
