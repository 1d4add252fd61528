#pragma once
// Signing in to a remote tool server that answers 401 with a Bearer challenge: discovery of the
// protected resource and of its authorization server, client registration, the authorization
// code grant with PKCE (S256) and resource indicators, refresh, and scope step-up on 403.
//
// No widgets here: the desktop and the command-line probe run the same flow and differ only in
// how the browser leg happens (OAuthUserAgent) and where tokens are kept (OAuthStore).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/async_event.h"
#include "common/json.h"
#include "config/api_key_vault.h"
#include "mcp/transports.h"

class QNetworkAccessManager;

namespace korvex {

// What went wrong in a sign-in, in words a person can act on. `needs_client_id` when the
// authorization server offers no way to register and the entry names no client.
class OAuthError : public McpError {
 public:
  explicit OAuthError(const std::string& what, bool needs_client_id = false)
      : McpError(what), needs_client_id_(needs_client_id) {}
  bool needs_client_id() const { return needs_client_id_; }

 private:
  bool needs_client_id_;
};

// A client as registered (or pre-registered by the user) at one authorization server.
struct OAuthClient {
  std::string client_id;
  std::string client_secret;
  std::string auth_method;   // token endpoint authentication as registered; empty: choose
  std::string redirect_uri;  // what it was registered with (dynamic registration only)
};

struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::string scope;           // what was asked for, space separated
  long long expires_at = 0;    // seconds since the epoch; 0 when the server did not say
  std::string token_endpoint;  // where the refresh goes
  std::string resource;        // the resource the tokens are for
  std::string issuer;          // the authorization server that issued them
  std::string client_id;       // the client that holds them (and its secret, if any)
  std::string client_secret;
  std::string auth_method;
};

Json to_json(const OAuthTokens& tokens);
OAuthTokens tokens_from_json(const Json& value);
Json to_json(const OAuthClient& client);
OAuthClient client_from_json(const Json& value);

// Where tokens (one entry per server address) and registrations (one per authorization server)
// live between requests and runs. Never logs what it holds.
class OAuthStore {
 public:
  virtual ~OAuthStore() = default;
  virtual QCoro::Task<std::optional<OAuthTokens>> load_tokens(std::string server) = 0;
  virtual QCoro::Task<void> save_tokens(std::string server, OAuthTokens tokens) = 0;
  virtual QCoro::Task<std::optional<OAuthClient>> load_client(std::string issuer) = 0;
  virtual QCoro::Task<void> save_client(std::string issuer, OAuthClient client) = 0;
  // Forgets the server's tokens and the registration its tokens were issued to.
  virtual QCoro::Task<void> forget(std::string server) = 0;
};

// Kept in memory only: the probe's store, and the tests'.
class MemoryOAuthStore : public OAuthStore {
 public:
  QCoro::Task<std::optional<OAuthTokens>> load_tokens(std::string server) override;
  QCoro::Task<void> save_tokens(std::string server, OAuthTokens tokens) override;
  QCoro::Task<std::optional<OAuthClient>> load_client(std::string issuer) override;
  QCoro::Task<void> save_client(std::string issuer, OAuthClient client) override;
  QCoro::Task<void> forget(std::string server) override;

  std::map<std::string, OAuthTokens> tokens;
  std::map<std::string, OAuthClient> clients;
};

// The desktop's: each server's sign-in in the platform's secret store (the API key's service,
// one entry per server address, one per authorization server for its registration), or in a
// machine-bound encrypted file of `folder` where no store answers, as the API key is kept.
class VaultOAuthStore : public OAuthStore {
 public:
  // `base`: the service, identity and limits (tests name their own); `folder`: where the
  // files go when no store answers (empty: the configuration folder's "oauth").
  explicit VaultOAuthStore(KeyVaultOptions base = {}, std::string folder = {});
  QCoro::Task<std::optional<OAuthTokens>> load_tokens(std::string server) override;
  QCoro::Task<void> save_tokens(std::string server, OAuthTokens tokens) override;
  QCoro::Task<std::optional<OAuthClient>> load_client(std::string issuer) override;
  QCoro::Task<void> save_client(std::string issuer, OAuthClient client) override;
  QCoro::Task<void> forget(std::string server) override;
  // Where an entry is kept when no store answers.
  std::string file_of(const std::string& account) const;

 private:
  KeyVaultOptions options_for(const std::string& account) const;
  KeyVaultOptions base_;
  std::string folder_;
};

// The browser leg. `redirect_uri` is where the authorization server sends the browser back
// (asked before registration, which names it); `authorize` opens the authorization address and
// gives back the address the browser came back to, with its code and state. Throws OAuthError
// when it is cancelled or takes too long.
class OAuthUserAgent {
 public:
  virtual ~OAuthUserAgent() = default;
  virtual QCoro::Task<std::string> redirect_uri() = 0;
  virtual QCoro::Task<std::string> authorize(std::string authorization_url) = 0;
};

// Without a browser: asks for the authorization address itself and takes the code from the
// redirect's Location (an authorization server that decides at once, as test servers do).
class DirectUserAgent : public OAuthUserAgent {
 public:
  QCoro::Task<std::string> redirect_uri() override;
  QCoro::Task<std::string> authorize(std::string authorization_url) override;
};

// The desktop's browser leg: listens on 127.0.0.1 on a free port for the browser to come back
// to /callback, opens the authorization address in the system browser, and waits at most
// `limit` for it. The page the browser lands on says it can be closed.
class LoopbackUserAgent : public OAuthUserAgent {
 public:
  LoopbackUserAgent();
  ~LoopbackUserAgent() override;
  QCoro::Task<std::string> redirect_uri() override;
  QCoro::Task<std::string> authorize(std::string authorization_url) override;
  // Ends the wait: authorize throws "Sign-in cancelled".
  void cancel();

  // Opens an address in the browser; false when nothing could. Default: xdg-open.
  std::function<bool(const std::string&)> open_url;
  std::chrono::milliseconds limit{std::chrono::minutes(5)};
  std::string page_title = "Signed in";
  std::string page_text = "You can close this page and return to Korvex.";

 private:
  struct Listener;
  std::unique_ptr<Listener> listener_;
  bool cancelled_ = false;
};

// A challenge's Bearer parameters ("resource_metadata", "scope", "error", ...), names in lower
// case. Empty when the header has no Bearer challenge.
std::map<std::string, std::string> bearer_challenge(const std::string& www_authenticate);

// The server address as an audience: lower-case scheme and host, no default port, no fragment
// or query, no trailing slash on a bare origin.
std::string canonical_resource(const std::string& url);

// Whether protected resource metadata naming `resource` may speak for `server`: the same
// origin, and the server's path at or below the resource's.
bool resource_covers(const std::string& resource, const std::string& server);

struct OAuthOptions {
  std::string server_url;
  std::optional<OAuthClient> preregistered;  // from the entry (client_id, client_secret)
  std::string client_metadata_url;           // an HTTPS client ID metadata document, or empty
  std::string client_name = "Korvex";
  std::shared_ptr<OAuthStore> store;
  std::shared_ptr<OAuthUserAgent> user_agent;
  // False in the window until the user asks to sign in: a challenge then only marks the
  // server as needing it. The probe signs in whenever asked.
  bool sign_in_on_challenge = true;
  std::chrono::milliseconds request_timeout{30000};
};

// One server's authorization: the bearer token for its requests, and what to do on a 401 or
// a 403 with insufficient_scope. One flow at a time; requests that meet a challenge meanwhile
// wait for it and go again with its token.
class OAuthAuthorizer : public HttpAuthorizer, public std::enable_shared_from_this<OAuthAuthorizer> {
 public:
  explicit OAuthAuthorizer(OAuthOptions options);
  ~OAuthAuthorizer() override;

  std::string authorization() const override;
  QCoro::Task<bool> challenged(int status, std::string www_authenticate, std::string sent) override;
  std::string problem() const override;

  // Reads the kept tokens, if any (done by itself at the first challenge).
  QCoro::Task<void> load();
  // Runs the whole flow now, with the challenge seen last (or none). Throws OAuthError.
  QCoro::Task<void> sign_in();
  // Forgets the tokens and the registration they came from.
  QCoro::Task<void> sign_out();
  // The server asked for a sign-in that has not happened yet.
  bool sign_in_needed() const { return sign_in_needed_; }
  const std::string& last_error() const { return last_error_; }
  // The last sign-in found no way to register a client: the user must name one.
  bool needs_client_id() const { return needs_client_id_; }
  void set_sign_in_on_challenge(bool on) { options_.sign_in_on_challenge = on; }
  void set_user_agent(std::shared_ptr<OAuthUserAgent> agent) { options_.user_agent = std::move(agent); }
  bool signed_in() const { return !authorization().empty(); }
  const OAuthOptions& options() const { return options_; }
  // Called when the sign-in's state changes (signed in, refreshed away, needed, failed).
  std::function<void()> on_change;

 private:
  struct Discovery;
  QCoro::Task<bool> refresh();
  QCoro::Task<void> run_flow(std::map<std::string, std::string> challenge, std::vector<std::string> extra_scopes);
  QCoro::Task<void> wait_turn();
  void end_turn();

  OAuthOptions options_;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::optional<OAuthTokens> tokens_;
  std::map<std::string, std::string> last_challenge_;
  bool busy_ = false;
  std::vector<std::shared_ptr<AsyncEvent>> waiters_;
  bool sign_in_needed_ = false;
  std::string last_error_;
  bool needs_client_id_ = false;
  bool loaded_ = false;  // the store has been asked for a kept sign-in
  int step_ups_ = 0;  // authorizations in a row that a 403 asked for
};

}  // namespace korvex
