#include "mcp/registry.h"

#include <algorithm>
#include <iostream>

#include <QCoreApplication>
#include <QProcessEnvironment>

#include "common/json_text.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex {

SkillResult parse_tool_result(const Json& result) {
  std::string text;
  bool first = true;
  const auto content = result.is_object() ? result.find("content") : result.end();
  if (result.is_object() && content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      const auto type = item.find("type");
      const auto t = item.find("text");
      if (type == item.end() || *type != "text" || t == item.end() || !t->is_string()) continue;
      if (!first) text.push_back('\n');
      text += t->get_ref<const std::string&>();
      first = false;
    }
  }
  bool is_error = false;
  if (result.is_object())
    if (const auto e = result.find("isError"); e != result.end() && e->is_boolean()) is_error = e->get<bool>();

  const Json record = parse_json(text).value_or(Json());
  if (record.is_object()) {
    SkillResult r;
    const auto success = record.find("success");
    r.success = success != record.end() && success->is_boolean() ? success->get<bool>() : !is_error;
    if (const auto o = record.find("output"); o != record.end() && !o->is_null())
      r.output = o->is_string() ? o->get<std::string>() : to_json_line(*o);
    if (const auto e = record.find("error"); e != record.end() && !e->is_null())
      r.error = e->is_string() ? e->get<std::string>() : to_json_line(*e);
    if (const auto m = record.find("metadata"); m != record.end() && m->is_object()) r.metadata = *m;
    return r;
  }
  SkillResult r;
  r.success = !is_error;
  r.output = text;
  if (is_error) r.error = text;
  return r;
}

void MCPRegistry::add_client(std::shared_ptr<MCPClient> client) {
  const std::string name = client->name();
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.first == name; });
  if (it != clients_.end()) it->second = client;
  else clients_.emplace_back(name, client);
  for (const auto& tool : client->get_tool_names()) {
    auto r = std::find_if(routes_.begin(), routes_.end(), [&](const auto& e) { return e.first == tool; });
    if (r != routes_.end()) r->second = name;
    else routes_.emplace_back(tool, name);
  }
}

std::shared_ptr<MCPClient> MCPRegistry::remove_client(const std::string& name) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.first == name; });
  if (it == clients_.end()) return nullptr;
  auto client = it->second;
  for (const auto& tool : client->get_tool_names())
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(), [&](const auto& e) { return e.first == tool; }),
                  routes_.end());
  clients_.erase(it);
  return client;
}

Json MCPRegistry::get_all_schemas() const {
  Json schemas = Json::array();
  for (const auto& [name, client] : clients_) {
    for (const auto& tool : client->tools()) {
      Json fn = Json::object();
      fn["name"] = tool.name;
      fn["description"] = tool.description.value_or("");
      if (tool.input_schema.is_object() && !tool.input_schema.empty()) {
        fn["parameters"] = tool.input_schema;
      } else {
        Json empty = Json::object();
        empty["type"] = "object";
        empty["properties"] = Json::object();
        fn["parameters"] = std::move(empty);
      }
      Json entry = Json::object();
      entry["type"] = "function";
      entry["function"] = std::move(fn);
      schemas.push_back(std::move(entry));
    }
  }
  return schemas;
}

std::shared_ptr<MCPClient> MCPRegistry::get_server_for_tool(const std::string& tool_name) const {
  auto r = std::find_if(routes_.begin(), routes_.end(), [&](const auto& e) { return e.first == tool_name; });
  if (r == routes_.end()) return nullptr;
  auto c = std::find_if(clients_.begin(), clients_.end(), [&](const auto& e) { return e.first == r->second; });
  return c == clients_.end() ? nullptr : c->second;
}

std::vector<std::string> MCPRegistry::list_tools() const {
  std::vector<std::string> names;
  for (const auto& [tool, server] : routes_) names.push_back(tool);
  return names;
}

bool MCPRegistry::has_tool(const std::string& name) const {
  return std::any_of(routes_.begin(), routes_.end(), [&](const auto& e) { return e.first == name; });
}

std::vector<std::shared_ptr<MCPClient>> MCPRegistry::clients() const {
  std::vector<std::shared_ptr<MCPClient>> out;
  for (const auto& [name, client] : clients_) out.push_back(client);
  return out;
}

QCoro::Task<SkillResult> MCPRegistry::call_tool(std::string tool_name, Json arguments, CancelTokenPtr cancel) {
  // The client is held by this frame: the registry may be closed while the call is in flight.
  std::shared_ptr<MCPClient> client = get_server_for_tool(tool_name);
  if (!client) co_return SkillResult(false, "", "Unknown tool: " + tool_name);
  std::string failure;
  try {
    const Json result = co_await client->call_tool(tool_name, std::move(arguments), std::move(cancel));
    co_return parse_tool_result(result);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return SkillResult(false, "", "MCP call failed: " + failure);
}

QCoro::Task<void> MCPRegistry::close_all() {
  auto clients = std::move(clients_);
  clients_.clear();
  routes_.clear();
  for (auto& [name, client] : clients) {
    try {
      co_await client->close();
    } catch (...) {
    }
  }
}

QCoro::Task<std::unique_ptr<MCPRegistry>> create_local_registry(std::optional<std::string> program,
                                                                 std::optional<std::vector<MCPServerConfig>> remote_servers) {
  auto registry = std::make_unique<MCPRegistry>();
  auto local = std::make_shared<MCPClient>("local");

  std::map<std::string, std::string> env;
  const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
  for (const QString& key : system.keys()) env[sstr(key)] = sstr(system.value(key));
  // The key stays out of the child's environment, which the commands it runs could read
  // in /proc as long as it lives: it goes through a pipe.
  env.erase("API_KEY");
  env.erase(settings::API_KEY_FD_VARIABLE);
  std::optional<HandedSecret> key;
#ifdef Q_OS_WIN
  env["API_KEY"] = settings::API_KEY();
#else
  if (!settings::API_KEY().empty()) key = HandedSecret{settings::API_KEY_FD_VARIABLE, settings::API_KEY()};
#endif

  const std::string exe = program ? *program : sstr(QCoreApplication::applicationFilePath());
  std::vector<std::string> args = {"--mcp-server"};
  co_await local->connect_stdio(exe, std::move(args), std::move(env), std::move(key));
  registry->add_client(local);

  const std::vector<MCPServerConfig> remotes = remote_servers ? *remote_servers : settings::get_build_config().mcp_servers;
  for (const auto& server : remotes) {
    if (!server.enabled) continue;
    std::optional<std::string> failure;
    try {
      auto client = co_await connect_remote_server(server.name, server.url);
      registry->add_client(client);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (failure)
      std::cerr << "Warning: Failed to connect to remote MCP server '" << server.name << "' at " << server.url << ": "
                << *failure << std::endl;
  }
  co_return registry;
}

}  // namespace korvex
