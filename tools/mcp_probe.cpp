// A small client of ours for protocol test suites: connects to the streamable HTTP address it is
// given, lists the tools, calls each once with arguments made up from its input schema, prints
// one line per call and closes the session. A question the server puts (elicitation) is
// answered as a person who changes nothing would: accepted with the form's defaults, or
// declined when those do not make a valid answer. A server that asks for a sign-in gets one
// without a browser: the probe follows the authorization address itself and takes the code
// from where it is sent back. Exit status 0 when every step went through.
//   korvex-mcp-probe URL
#include <cstdlib>
#include <iostream>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "common/json_text.h"
#include "common/json.h"
#include "mcp/client.h"
#include "mcp/registry.h"
#include "mcp/oauth.h"

using namespace korvex;

namespace {

// A value of the schema's type: enough for a tool to run, as a person trying it would type.
Json sample(const Json& schema, int depth = 0) {
  if (!schema.is_object() || depth > 8) return Json();
  if (const auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) return (*e)[0];
  if (const auto d = schema.find("default"); d != schema.end()) return *d;
  const std::string type = schema.contains("type") && schema["type"].is_string() ? schema["type"].get<std::string>() : "";
  if (type == "number" || type == "integer") return 2;
  if (type == "boolean") return true;
  if (type == "array") return Json::array();
  if (type == "object") {
    Json out = Json::object();
    const auto props = schema.find("properties");
    const auto required = schema.find("required");
    if (props == schema.end() || !props->is_object() || required == schema.end() || !required->is_array()) return out;
    for (const auto& name : *required) {
      if (!name.is_string() || !props->contains(name.get<std::string>())) continue;
      out[name.get<std::string>()] = sample((*props)[name.get<std::string>()], depth + 1);
    }
    return out;
  }
  return "test";
}

QCoro::Task<int> probe(std::string url) {
  RemoteEndpoint endpoint;
  endpoint.type = RemoteEndpoint::Type::Http;
  endpoint.url = std::move(url);
  endpoint.read_timeout = std::chrono::seconds(20);
  OAuthOptions oauth;
  oauth.server_url = endpoint.url;
  oauth.client_name = "korvex-mcp-probe";
  // A test suite hands over the client it registered beforehand, and expects its own
  // client ID metadata document to be named.
  if (const char* context = std::getenv("MCP_CONFORMANCE_CONTEXT")) {
    const std::optional<Json> value = parse_json(context);
    if (value && value->is_object() && value->contains("client_id") && (*value)["client_id"].is_string()) {
      OAuthClient client;
      client.client_id = (*value)["client_id"].get<std::string>();
      if (value->contains("client_secret") && (*value)["client_secret"].is_string())
        client.client_secret = (*value)["client_secret"].get<std::string>();
      oauth.preregistered = client;
    }
  }
  if (std::getenv("MCP_CONFORMANCE_SCENARIO")) oauth.client_metadata_url = "https://conformance-test.local/client-metadata.json";
  endpoint.authorizer = std::make_shared<OAuthAuthorizer>(std::move(oauth));
  RemoteMCPClient client("probe", endpoint);
  client.set_elicitation_handler([](ElicitationRequest request) -> QCoro::Task<ElicitationReply> {
    ElicitationReply reply;
    reply.content = elicitation_defaults(request.form);
    reply.action = check_elicitation_answer(request.form, reply.content) ? ElicitationReply::Action::Decline
                                                                          : ElicitationReply::Action::Accept;
    std::cout << "question from " << request.server << ": " << request.message << " -> "
              << (reply.action == ElicitationReply::Action::Accept ? "accept " + to_json_line(reply.content) : "decline")
              << std::endl;
    co_return reply;
  });
  int status = 0;
  try {
    co_await client.connect();
    std::cout << "tools: " << client.tools().size() << std::endl;
    const std::vector<ToolDescriptor> tools = client.tools();
    for (const auto& tool : tools) {
      Json args = sample(tool.input_schema);
      if (!args.is_object()) args = Json::object();
      const std::string shown = to_json_line(args);
      const Json result = co_await client.call_tool(tool.name, std::move(args));
      // Read as the window reads another server's result (its content of every kind, its
      // structured content, its error flag); nothing is saved here.
      const SkillResult read = parse_tool_result(result, ResultSource::OtherServer);
      std::cout << tool.name << " " << shown << " -> " << (read.success ? "ok: " + read.output : "failed: " + read.error.value_or(""))
                << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "korvex-mcp-probe: " << e.what() << std::endl;
    status = 1;
  }
  co_await client.close();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::cerr << "usage: korvex-mcp-probe URL" << std::endl;
    return 2;
  }
  // Only the last argument is the address: a suite may put its own words before it.
  return QCoro::waitFor(probe(argv[argc - 1]));
}
