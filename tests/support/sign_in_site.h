/*
 * Plays both sides of an OAuth sign-in from a single FakeChatService handler that chooses its
 * reply by path. A client without a token gets a 401 from /mcp that names the resource metadata;
 * that leads to the authorization server's metadata, then to /register, /authorize and /token, and
 * back to /mcp with a token. The two sides meet in `accepted`, which /token fills and /mcp checks.
 * The public fields are read afresh for each request, so a test can change them between steps.
 */
#pragma once
// A tool server that asks for a sign-in, with its authorization server, on 127.0.0.1 (see below).
#include <set>
#include <string>
#include <vector>

#include <QUrl>
#include <QUrlQuery>

#include "support/fake_chat_service.h"

namespace korvex::test {

// A tool server that asks for a sign-in, with its authorization server, on one port of
// 127.0.0.1: protected resource metadata, authorization server metadata, registration, an
// authorization endpoint that decides at once, and a token endpoint. Each part can be made to
// misbehave as a case needs.
class SignInStandIn {
 public:
  std::string prm_resource;            // empty: the server's own address
  // Only advertised in the metadata; neither /authorize nor /token looks at a challenge or
  // verifier.
  std::vector<std::string> pkce = {"S256"};
  bool wrong_state = false;            // the authorization answer comes back with another state
  std::string prm_redirect;            // the resource metadata redirects here
  std::string authorization_server;    // empty: this one
  bool refuse_refresh = false;         // the token endpoint refuses refresh tokens
  // Issuing a token replaces the whole set. A test that empties it makes the next /mcp request
  // come back with 401, as if the token had expired.
  std::set<std::string> accepted;      // tokens the tool server takes
  int tokens_issued = 0;

  bool start() {
    // Set before listening, so that even the first request reaches answer() and not the empty
    // queue's 500.
    server.set_handler([this](const RecordedRequest& r) { return answer(r); });
    return server.start();
  }
  std::string url() const { return server.root_url() + "/mcp"; }
  // Matches the start of the path, query included, so "/authorize" also counts
  // "/authorize?state=x".
  std::size_t hits(const std::string& prefix) const {
    return std::count_if(server.requests().begin(), server.requests().end(),
                         [&](const RecordedRequest& r) { return r.path.rfind(prefix, 0) == 0; });
  }
  // Gives the newest match, or null. The pointer leads into the server's request list, so it must
  // not be kept across further requests or clear_requests().
  const RecordedRequest* last(const std::string& prefix) const {
    for (auto it = server.requests().rbegin(); it != server.requests().rend(); ++it)
      if (it->path.rfind(prefix, 0) == 0) return &*it;
    return nullptr;
  }

  FakeChatService server;

 private:
  static std::string query_value(const std::string& text, const std::string& name) {
    return QUrlQuery(QString::fromStdString(text)).queryItemValue(QString::fromStdString(name), QUrl::FullyDecoded).toStdString();
  }

  FakeReply answer(const RecordedRequest& r) {
    const std::string root = server.root_url();
    if (r.path == "/.well-known/oauth-protected-resource/mcp") {
      if (!prm_redirect.empty()) {
        FakeReply redirect = FakeReply::json(Json::object(), 302);
        redirect.headers["Location"] = prm_redirect;
        return redirect;
      }
      return FakeReply::json({{"resource", prm_resource.empty() ? url() : prm_resource},
                              {"authorization_servers", {authorization_server.empty() ? root : authorization_server}}});
    }
    if (r.path == "/.well-known/oauth-authorization-server")
      return FakeReply::json({{"issuer", root},
                              {"authorization_endpoint", root + "/authorize"},
                              {"token_endpoint", root + "/token"},
                              {"registration_endpoint", root + "/register"},
                              {"code_challenge_methods_supported", pkce},
                              {"token_endpoint_auth_methods_supported", {"none"}}});
    if (r.path == "/register") return FakeReply::json({{"client_id", "client-7"}}, 201);
    // Approves at once, with no page to click through: the 302 sends the browser straight back to
    // redirect_uri with a code and the state it brought. Without a query the path falls through to
    // 404.
    if (r.path.rfind("/authorize?", 0) == 0) {
      const std::string query = r.path.substr(r.path.find('?') + 1);
      QUrl back(QString::fromStdString(query_value(query, "redirect_uri")));
      QUrlQuery q;
      q.addQueryItem("code", "code-1");
      q.addQueryItem("state", wrong_state ? "forged" : QString::fromStdString(query_value(query, "state")));
      back.setQuery(q);
      FakeReply redirect = FakeReply::json(Json::object(), 302);
      redirect.headers["Location"] = back.toString(QUrl::FullyEncoded).toStdString();
      return redirect;
    }
    if (r.path == "/token") {
      // Looks for the grant type in the form body, so exchanging an authorization code still works
      // while refreshes are refused.
      if (refuse_refresh && r.body.find("grant_type=refresh_token") != std::string::npos)
        return FakeReply::json({{"error", "invalid_grant"}}, 400);
      const std::string token = "access-" + std::to_string(++tokens_issued);
      // Only the newest token counts: after a refresh access-2 is accepted and access-1 gets 401.
      accepted = {token};
      return FakeReply::json({{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600},
                              {"refresh_token", "refresh-" + std::to_string(tokens_issued)}});
    }
    if (r.path == "/mcp") {
      const std::string auth = r.header("authorization");
      // 7 is the length of "Bearer ", so substr(7) leaves the bare token.
      if (auth.rfind("Bearer ", 0) != 0 || !accepted.count(auth.substr(7))) {
        FakeReply refused = FakeReply::json({{"error", "invalid_token"}}, 401);
        refused.headers["WWW-Authenticate"] =
            "Bearer error=\"invalid_token\", resource_metadata=\"" + root + "/.well-known/oauth-protected-resource/mcp\"";
        return refused;
      }
      const Json message = r.json();
      // json() gives null for a body that is not JSON, so such a POST is answered with 405 as
      // well.
      if (r.method != "POST" || !message.is_object()) return FakeReply::json(Json::object(), 405);  // no GET stream
      const std::string method = message.value("method", "");
      // A JSON-RPC message without an id is a notification: it is acknowledged with 202 and gets
      // no result.
      if (!message.contains("id")) return FakeReply::json(Json::object(), 202);
      Json result = Json::object();
      if (method == "initialize")
        result = {{"protocolVersion", "2025-11-25"}, {"capabilities", {{"tools", Json::object()}}},
                  {"serverInfo", {{"name", "stand-in"}, {"version", "1"}}}};
      else if (method == "tools/list")
        result = {{"tools", {{{"name", "whoami"}, {"inputSchema", {{"type", "object"}}}}}}};
      else if (method == "tools/call")
        result = {{"content", {{{"type", "text"}, {"text", "signed in"}}}}};
      // The id is echoed so that the client can match the answer to its call. A method not handled
      // above gets an empty result, not an error.
      return FakeReply::json({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}});
    }
    return FakeReply::json({{"error", "not_found"}}, 404);
  }
};

}  // namespace korvex::test
