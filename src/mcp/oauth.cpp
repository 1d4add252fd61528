/*
 * Signs in to a tool server with OAuth: it finds the authorization server, obtains a client
 * identity, sends the user through the browser, and keeps and renews the tokens. An HTTP 401 or
 * 403 enters through challenged(), which tries a token that is already there, then a refresh, and
 * then run_flow(); the user's own sign-in goes straight to run_flow(). These entry points take
 * turns through wait_turn() and end_turn(), so two refused requests do not open two browser
 * windows. Requests of the flow go through FlowHttp, which checks each address before connecting.
 * The stores keep tokens by server and registered clients by issuer, while the user agents supply
 * the redirect address and bring back the address the browser returned to.
 */
#include "mcp/oauth.h"

#include <algorithm>
#include <iostream>
#include <set>

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "common/address_policy.h"
#include "common/http_get.h"
#include "common/json_text.h"
#include "common/shown_address.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex {

namespace {

// Metadata, registrations and token answers are small; anything larger is not one.
constexpr std::size_t MAX_ANSWER_BYTES = 256 * 1024;
// Redirects followed during discovery (same host only).
constexpr int MAX_REDIRECTS = 3;
// Authorizations in a row that the server's 403s may ask for before the request fails.
constexpr int MAX_STEP_UPS = 3;

QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char holding a byte above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The buffer starts uninitialized and is filled in 4-byte words, so bytes_count must be a multiple
// of 4 or its last bytes would not be random. 48 bytes are 12 words and give 64 base64url
// characters; 24 bytes give 32.
std::string random_token(int bytes_count) {
  QByteArray raw(bytes_count, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes_count / 4);
  return sstr(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The PKCE challenge is the unpadded base64url of the 32-byte digest, 43 characters. It hashes the
// verifier's text as it is later sent in the token request, not the random bytes behind it.
std::string s256(const std::string& verifier) {
  const QByteArray digest = QCryptographicHash::hash(bytes(verifier), QCryptographicHash::Sha256);
  return sstr(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// application/x-www-form-urlencoded, as the token endpoint and an authorization query take it.
using Form = std::vector<std::pair<std::string, std::string>>;
// Names and values are both percent-encoded, so an & or = inside a value cannot split a field; a
// space becomes %20. Fields keep their order and may repeat.
std::string form_text(const Form& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += sstr(QUrl::toPercentEncoding(qstr(name))) + "=" + sstr(QUrl::toPercentEncoding(qstr(value)));
  }
  return out;
}

// Puts the client's identity where the method wants it, in the headers or in the form. Shared by
// the code exchange and refresh(), which must identify the same client in the same way.
void client_authentication(Form& form, std::vector<std::pair<std::string, std::string>>& headers, const std::string& method,
                           const std::string& id, const std::string& secret) {
  if (method == "client_secret_basic") {
    // Both halves are encoded before they are joined, so a colon inside the id becomes %3A and the
    // first plain colon is the separator. This way client_id stays out of the form.
    const QByteArray pair = QUrl::toPercentEncoding(qstr(id)) + ":" + QUrl::toPercentEncoding(qstr(secret));
    headers.emplace_back("Authorization", "Basic " + sstr(pair.toBase64()));
    return;
  }
  // Everything but Basic names the client in the body. With "none" the id goes alone, without a
  // secret.
  form.emplace_back("client_id", id);
  if (method == "client_secret_post") form.emplace_back("client_secret", secret);
}

// Splits at spaces and tabs and drops repeats, keeping the first place of each: "read write read"
// gives read, write.
std::vector<std::string> split_scopes(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The added space ends the last word, so it needs no handling after the loop.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t') {
      if (!cur.empty() && std::find(out.begin(), out.end(), cur) == out.end()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

// A missing key, a value that is not an array and an empty array all give an empty list, and
// members that are not strings are skipped. A caller for whom absence means something else has to
// ask contains() first, as run_flow does for the authentication methods.
std::vector<std::string> string_list(const Json& object, const char* key) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Gives an empty string for a missing key, another type or a value that is not an object, so
// callers need one emptiness test for all of them.
std::string string_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Accepts localhost, names below it such as app.localhost, and numeric loopback addresses. The dot
// in the suffix keeps a name like mylocalhost out.
bool is_loopback_host(const QString& host) {
  const QString h = host.toLower();
  if (h == "localhost" || h.endsWith(".localhost")) return true;
  const auto address = numeric_host(h);
  return address && address->isLoopback();
}

// Scheme, host and port only: path, query and user info are left behind. A port written in the
// address stays even when it is the scheme's default, so resource_covers() canonicalises both
// sides before it compares origins.
std::string origin_of(const QUrl& url) {
  QUrl o;
  o.setScheme(url.scheme().toLower());
  o.setHost(url.host().toLower());
  o.setPort(url.port());
  return sstr(o.toString(QUrl::FullyEncoded));
}

// One answer of the authorization side, read within the size limit.
struct Answer {
  // 0 when no HTTP status was received.
  int status = 0;
  std::string body;
  std::string location;
  std::string error;  // no usable answer at all
  std::string url;    // after the redirects that were followed
  // Gives nothing for text that does not parse and also for JSON that is not an object, so callers
  // may look up members directly.
  std::optional<Json> json() const {
    std::optional<Json> v = parse_json(body);
    if (v && !v->is_object()) return std::nullopt;
    return v;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

Json to_json(const OAuthTokens& t) {
  // These member names are the stored format: tokens_from_json() must read the same ones, or a
  // kept sign-in loses the field.
  return Json{{"access_token", t.access_token}, {"refresh_token", t.refresh_token}, {"scope", t.scope},
              {"expires_at", t.expires_at},     {"token_endpoint", t.token_endpoint}, {"resource", t.resource},
              {"client_id", t.client_id},       {"client_secret", t.client_secret},   {"auth_method", t.auth_method},
              {"issuer", t.issuer}};
}

// Missing or mistyped members become empty strings instead of failing, so text written with fewer
// fields still loads; callers then test the fields they need.
OAuthTokens tokens_from_json(const Json& v) {
  OAuthTokens t;
  t.access_token = string_of(v, "access_token");
  t.refresh_token = string_of(v, "refresh_token");
  t.scope = string_of(v, "scope");
  // The key is checked before operator[], which on a const object requires that it exists. A value
  // that is not an integer leaves the default.
  if (v.is_object() && v.contains("expires_at") && v["expires_at"].is_number_integer()) t.expires_at = v["expires_at"].get<long long>();
  t.token_endpoint = string_of(v, "token_endpoint");
  t.resource = string_of(v, "resource");
  t.client_id = string_of(v, "client_id");
  t.client_secret = string_of(v, "client_secret");
  t.auth_method = string_of(v, "auth_method");
  t.issuer = string_of(v, "issuer");
  return t;
}

Json to_json(const OAuthClient& c) {
  return Json{{"client_id", c.client_id}, {"client_secret", c.client_secret}, {"auth_method", c.auth_method},
              {"redirect_uri", c.redirect_uri}};
}

// The values are matched by position, so their order here has to follow the order of the struct's
// members.
OAuthClient client_from_json(const Json& v) {
  return OAuthClient{string_of(v, "client_id"), string_of(v, "client_secret"), string_of(v, "auth_method"),
                     string_of(v, "redirect_uri")};
}

// Looks the key up exactly as given; OAuthAuthorizer passes the canonical address, so two
// spellings of one server meet here.
QCoro::Task<std::optional<OAuthTokens>> MemoryOAuthStore::load_tokens(std::string server) {
  const auto it = tokens.find(server);
  if (it == tokens.end()) co_return std::nullopt;
  co_return it->second;
}
QCoro::Task<void> MemoryOAuthStore::save_tokens(std::string server, OAuthTokens t) {
  tokens[server] = std::move(t);
  co_return;
}
QCoro::Task<std::optional<OAuthClient>> MemoryOAuthStore::load_client(std::string issuer) {
  const auto it = clients.find(issuer);
  if (it == clients.end()) co_return std::nullopt;
  co_return it->second;
}
QCoro::Task<void> MemoryOAuthStore::save_client(std::string issuer, OAuthClient client) {
  clients[issuer] = std::move(client);
  co_return;
}
// The client is erased first because its key, the issuer, is known only from the tokens. Without
// tokens for this server nothing happens.
QCoro::Task<void> MemoryOAuthStore::forget(std::string server) {
  if (const auto it = tokens.find(server); it != tokens.end()) {
    clients.erase(it->second.issuer);
    tokens.erase(it);
  }
  co_return;
}

// An empty folder selects the default under the configuration directory. base_ is the template
// that options_for() copies for each account.
VaultOAuthStore::VaultOAuthStore(KeyVaultOptions base, std::string folder)
    : base_(std::move(base)), folder_(folder.empty() ? settings::KORVEX_CONFIG() + "/oauth" : std::move(folder)) {}

std::string VaultOAuthStore::file_of(const std::string& account) const {
  // The address is not in the file's name: a name tells nothing of where the user signs in.
  const QByteArray digest = QCryptographicHash::hash(bytes(account), QCryptographicHash::Sha256).toHex().left(24);
  // 24 hex digits are the first 96 bits of the SHA-256 digest. The name has to stay a pure
  // function of the account, since it is how a later run finds the file again.
  return folder_ + "/" + sstr(digest) + ".key";
}

// Each entry gets its own account name and its own file; the other options are those of base_.
KeyVaultOptions VaultOAuthStore::options_for(const std::string& account) const {
  KeyVaultOptions o = base_;
  o.account = account;
  o.file_path = file_of(account);
  return o;
}

namespace {
// The two prefixes keep tokens and clients apart even when a server is its own issuer.
// Canonicalising here lets other spellings of the address reach the same entry, and doing it to an
// address that is already canonical changes nothing.
std::string tokens_account(const std::string& server) { return "oauth " + canonical_resource(server); }
std::string client_account(const std::string& issuer) { return "oauth-client " + issuer; }
}  // namespace

// No entry, text that does not parse and JSON that is not an object all count as not signed in, so
// a damaged entry leads to a new sign-in and not to an error here.
QCoro::Task<std::optional<OAuthTokens>> VaultOAuthStore::load_tokens(std::string server) {
  StoredKey kept = co_await load_stored_key(options_for(tokens_account(server)));
  if (!kept.key) co_return std::nullopt;
  const std::optional<Json> value = parse_json(*kept.key);
  if (!value || !value->is_object()) co_return std::nullopt;
  co_return tokens_from_json(*value);
}

// Tokens and the client details that refresh() needs are stored as one text under one account, so
// they are replaced together.
QCoro::Task<void> VaultOAuthStore::save_tokens(std::string server, OAuthTokens tokens) {
  std::string text = to_json_line(to_json(tokens));
  co_await save_stored_key(std::move(text), options_for(tokens_account(server)));
}

QCoro::Task<std::optional<OAuthClient>> VaultOAuthStore::load_client(std::string issuer) {
  StoredKey kept = co_await load_stored_key(options_for(client_account(issuer)));
  if (!kept.key) co_return std::nullopt;
  const std::optional<Json> value = parse_json(*kept.key);
  if (!value || !value->is_object()) co_return std::nullopt;
  co_return client_from_json(*value);
}

QCoro::Task<void> VaultOAuthStore::save_client(std::string issuer, OAuthClient client) {
  std::string text = to_json_line(to_json(client));
  co_await save_stored_key(std::move(text), options_for(client_account(issuer)));
}

// Reads the tokens before clearing them, because only they name the issuer under which the client
// is kept. The client is shared by servers with the same issuer, so those need a client again at
// their next full sign-in.
QCoro::Task<void> VaultOAuthStore::forget(std::string server) {
  std::optional<OAuthTokens> kept = co_await load_tokens(server);
  if (kept && !kept->issuer.empty()) co_await clear_stored_key(options_for(client_account(kept->issuer)));
  co_await clear_stored_key(options_for(tokens_account(server)));
}

// ---------------------------------------------------------------------------------------------

std::map<std::string, std::string> bearer_challenge(const std::string& header) {
  // Picks the Bearer parameters out of a WWW-Authenticate header that may hold several challenges.
  // For example, Bearer scope="a b", error=x gives scheme, scope "a b" and error "x". An empty map
  // means there is no Bearer challenge.
  std::map<std::string, std::string> out;
  const std::string low = lower(header);
  std::size_t pos = std::string::npos;
  for (std::size_t at = low.find("bearer"); at != std::string::npos; at = low.find("bearer", at + 1)) {
    // The word must stand alone, after the start, a space or a comma and before a space or the
    // end, so "bearer" inside a longer word is passed over.
    const bool starts = at == 0 || low[at - 1] == ' ' || low[at - 1] == ',';
    const bool ends = at + 6 == low.size() || low[at + 6] == ' ';
    if (starts && ends) {
      pos = at + 6;
      break;
    }
  }
  if (pos == std::string::npos) return out;
  // Marks that a Bearer challenge was found even when it has no parameters. Its one entry is also
  // why the test for the next scheme below asks for a size above 1.
  out["scheme"] = "bearer";
  std::size_t i = pos;
  const std::size_t n = header.size();
  while (i < n) {
    while (i < n && (header[i] == ' ' || header[i] == ',' || header[i] == '\t')) ++i;
    std::size_t name_start = i;
    while (i < n && header[i] != '=' && header[i] != ' ' && header[i] != ',') ++i;
    // Names are lowered so that lookups such as "resource_metadata" work whatever case the server
    // used. Values keep theirs, since scopes and paths may depend on it.
    std::string name = lower(header.substr(name_start, i - name_start));
    while (i < n && header[i] == ' ') ++i;
    if (i >= n || header[i] != '=') {
      // A bare word after the parameters is the next challenge's scheme: ours has ended.
      if (!name.empty() && out.size() > 1) break;
      // A bare word before the first parameter is skipped; the scan has already moved past it, so
      // the loop still advances.
      continue;
    }
    ++i;
    while (i < n && header[i] == ' ') ++i;
    std::string value;
    if (i < n && header[i] == '"') {
      ++i;
      while (i < n && header[i] != '"') {
        // A backslash takes the next character literally, so \" does not end the quoted value.
        if (header[i] == '\\' && i + 1 < n) ++i;
        value.push_back(header[i++]);
      }
      // Steps over the closing quote. With an unterminated value this moves i past n, which is
      // harmless because each read is guarded by i < n.
      ++i;
    } else {
      while (i < n && header[i] != ',' && header[i] != ' ') value.push_back(header[i++]);
    }
    // The first value of a repeated parameter wins, and a parameter called scheme cannot replace
    // the entry set above.
    if (!name.empty() && !out.contains(name)) out[name] = value;
  }
  return out;
}

// One spelling per server, used as the store key and, when there is no resource metadata, as the
// resource parameter. Scheme and host are lowered, and a default port, user info, query and
// fragment are dropped. Text that is no valid URL comes back unchanged.
std::string canonical_resource(const std::string& url_text) {
  QUrl url(qstr(url_text));
  if (!url.isValid()) return url_text;
  url.setScheme(url.scheme().toLower());
  url.setHost(url.host().toLower());
  if ((url.scheme() == "https" && url.port() == 443) || (url.scheme() == "http" && url.port() == 80)) url.setPort(-1);
  url.setFragment(QString());
  url.setQuery(QString());
  url.setUserInfo(QString());
  // A lone slash means the same as no path. A trailing slash after a longer path stays, so /mcp
  // and /mcp/ are different keys.
  if (url.path() == "/") url.setPath(QString());
  return sstr(url.toString(QUrl::FullyEncoded));
}

// Tells whether the resource that the metadata names includes the server being called: same
// origin, and the same path or one above it.
bool resource_covers(const std::string& resource, const std::string& server) {
  const QUrl r(qstr(canonical_resource(resource)));
  const QUrl s(qstr(canonical_resource(server)));
  if (!r.isValid() || !s.isValid() || r.host().isEmpty()) return false;
  if (origin_of(r) != origin_of(s)) return false;
  QString rp = r.path(QUrl::FullyEncoded);
  const QString sp = s.path(QUrl::FullyEncoded);
  if (rp.endsWith('/')) rp.chop(1);
  // The added slash makes the prefix end at a path segment: /mcp covers /mcp and /mcp/a but not
  // /mcpx. An empty path covers the whole origin.
  return rp.isEmpty() || sp == rp || sp.startsWith(rp + "/");
}

// ---------------------------------------------------------------------------------------------

namespace {

// Requests of the flow. Redirects are never left to Qt: discovery follows only those that stay
// on the same host; the authorization request's redirect is the answer itself.
class FlowHttp {
 public:
  // Holds the manager by reference, so the manager must outlive this object and its requests. The
  // server address is the user's own entry, against which refused() judges other addresses.
  FlowHttp(QNetworkAccessManager& network, std::chrono::milliseconds timeout, QUrl server)
      : network_(network), timeout_(timeout), server_(std::move(server)) {}

  // Why the flow must not go to this address, or empty.
  std::string refused(const QUrl& url) const {
    if (!url.isValid() || url.host().isEmpty()) return "not a valid address";
    const QString scheme = url.scheme().toLower();
    const bool server_local = is_loopback_host(server_.host());
    if (scheme == "http") {
      // Plain HTTP needs both ends on this machine: a local server may use a local authorization
      // server, while a remote one cannot send the flow to a local HTTP port.
      if (!(server_local && is_loopback_host(url.host()))) return "not HTTPS";
      return {};
    }
    if (scheme != "https") return "not HTTPS";
    // A private address is reached only when the user's own entry names that host.
    if (const auto numeric = numeric_host(url.host())) {
      // A non-public numeric address passes in two cases: it is the very host the user entered, or
      // both it and the user's server are loopback.
      if (const auto kind = non_public_address_kind(*numeric);
          kind && url.host().toLower() != server_.host().toLower() && !(server_local && numeric->isLoopback()))
        return address_kind_phrase(*kind);
    }
    return {};
  }

  // Follows same-origin redirects unless told otherwise. Failures come back in Answer::error and
  // are not thrown, so callers test that before the status.
  QCoro::Task<Answer> get(std::string url, bool follow_same_host = true) {
    Answer a = co_await exchange(QUrl(qstr(url)), std::nullopt, {}, follow_same_host);
    co_return a;
  }

  // Redirects are not followed, so the code, refresh token or client secret in the body goes to
  // the checked endpoint and nowhere else. A 3xx arrives as a status, which the callers treat as a
  // failure.
  QCoro::Task<Answer> post(std::string url, QByteArray body, std::string content_type,
                           std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Content-Type", std::move(content_type));
    Answer a = co_await exchange(QUrl(qstr(url)), std::move(body), std::move(headers), false);
    co_return a;
  }

 private:
  QCoro::Task<Answer> exchange(QUrl url, std::optional<QByteArray> body, std::vector<std::pair<std::string, std::string>> headers,
                               bool follow) {
    Answer answer;
    // Each hop is checked again by refused(). With a limit of 3, hops 0 to 3 make at most four
    // requests, and a fourth redirect is the error.
    for (int hop = 0;; ++hop) {
      if (const std::string why = refused(url); !why.empty()) {
        answer.error = "refused " + shown_address(url) + " (" + why + ")";
        co_return answer;
      }
      QNetworkRequest req(url);
      req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
      req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
      req.setRawHeader("Accept", "application/json");
      for (const auto& [name, value] : headers) req.setRawHeader(bytes(name), bytes(value));
      QNetworkReply* reply = body ? network_.post(req, *body) : network_.get(req);
      auto done = AsyncEvent::create();
      // Context of the connections below, whose handlers refer to locals of this iteration: when
      // scope goes, the connections go with it.
      QObject scope;
      QTimer idle;
      idle.setSingleShot(true);
      bool timed_out = false;
      bool too_big = false;
      std::string data;
      QObject::connect(&idle, &QTimer::timeout, &scope, [&] {
        // Set before abort(), which makes the reply emit finished and so ends the wait; the code
        // after it then knows why.
        timed_out = true;
        reply->abort();
      });
      QObject::connect(reply, &QNetworkReply::readyRead, &scope, [&] {
        // Each arriving chunk restarts the timer, so the timeout bounds silence and not the whole
        // transfer. The length is bounded by the size limit.
        idle.start(timeout_);
        const QByteArray chunk = reply->readAll();
        if (data.size() + static_cast<std::size_t>(chunk.size()) > MAX_ANSWER_BYTES) {
          too_big = true;
          reply->abort();
          return;
        }
        data.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
      });
      QObject::connect(reply, &QNetworkReply::finished, &scope, [done] { done->set(); });
      idle.start(timeout_);
      co_await done->wait();
      idle.stop();
      // Takes what is still buffered once the reply has finished, under the same limit as in the
      // handler.
      if (!too_big && reply->bytesAvailable() > 0) {
        const QByteArray rest = reply->readAll();
        if (data.size() + static_cast<std::size_t>(rest.size()) > MAX_ANSWER_BYTES) too_big = true;
        else data.append(rest.constData(), static_cast<std::size_t>(rest.size()));
      }
      answer.url = sstr(url.toString(QUrl::FullyEncoded));
      const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      // Without an HTTP response the attribute is invalid, and 0 stands for unreachable below.
      answer.status = code.isValid() ? code.toInt() : 0;
      answer.location = sstr(reply->rawHeader("Location"));
      const QString error_text = reply->errorString();
      reply->deleteLater();
      // The order matters: an abort of ours also leaves an error text on the reply, so the two
      // flags are looked at before the general "cannot reach".
      if (timed_out) answer.error = "no answer from " + shown_address(url) + " in time";
      else if (too_big) answer.error = "the answer of " + shown_address(url) + " is too large";
      else if (answer.status == 0) answer.error = "cannot reach " + shown_address(url) + ": " + sstr(error_text);
      if (!answer.error.empty()) co_return answer;
      answer.body = std::move(data);
      // A 3xx without a Location, such as 304, is handed back as an ordinary answer.
      const bool redirect = answer.status >= 300 && answer.status < 400 && !answer.location.empty();
      if (!redirect || !follow) co_return answer;
      // Location may be relative, so it is resolved against the address that was just asked.
      const QUrl next = url.resolved(QUrl(qstr(answer.location)));
      // The comparison covers scheme and port too, so a step from HTTPS to HTTP on one host is
      // refused here as well.
      if (origin_of(next) != origin_of(url)) {
        answer.error = "refused the redirect from " + shown_address(url) + " to another host (" + shown_address(next) + ")";
        co_return answer;
      }
      if (hop >= MAX_REDIRECTS) {
        answer.error = "too many redirects from " + shown_address(url);
        co_return answer;
      }
      url = next;
    }
  }

  QNetworkAccessManager& network_;
  std::chrono::milliseconds timeout_;
  QUrl server_;
};

// RFC 8414 and OIDC discovery addresses of an issuer, in the order they are asked.
std::vector<std::string> metadata_addresses(const std::string& issuer) {
  // The well-known part goes between host and path, with a last OpenID form that appends it. An
  // issuer with path /t1 gives /.well-known/oauth-authorization-server/t1,
  // /.well-known/openid-configuration/t1 and /t1/.well-known/openid-configuration; one without a
  // path gives the first two, with nothing after them.
  QUrl url(qstr(issuer));
  QString path = url.path();
  while (path.endsWith('/')) path.chop(1);
  const std::string origin = origin_of(url);
  if (path.isEmpty())
    return {origin + "/.well-known/oauth-authorization-server", origin + "/.well-known/openid-configuration"};
  const std::string p = sstr(path);
  return {origin + "/.well-known/oauth-authorization-server" + p, origin + "/.well-known/openid-configuration" + p,
          origin + p + "/.well-known/openid-configuration"};
}

}  // namespace

// What discovery found: where to send the user and the tokens, and what the server allows.
struct OAuthAuthorizer::Discovery {
  std::string resource;  // the resource parameter
  // Selects the metadata addresses, and is the key under which the registered client is stored.
  std::string issuer;
  Json metadata = Json::object();  // the authorization server's, or empty for the old defaults
  std::string authorization_endpoint;
  std::string token_endpoint;
  // May be empty: the server then offers no registration, and a client has to come from elsewhere.
  std::string registration_endpoint;
  // Asked for only when the challenge names no scope itself.
  std::vector<std::string> prm_scopes;
};

OAuthAuthorizer::OAuthAuthorizer(OAuthOptions options)
    : options_(std::move(options)), network_(std::make_unique<QNetworkAccessManager>()) {
  // A missing store or agent is replaced here, so the rest of the class uses both without a null
  // check. With the memory store a sign-in lasts no longer than that object.
  if (!options_.store) options_.store = std::make_shared<MemoryOAuthStore>();
  if (!options_.user_agent) options_.user_agent = std::make_shared<DirectUserAgent>();
}

OAuthAuthorizer::~OAuthAuthorizer() = default;

std::string OAuthAuthorizer::problem() const {
  // What a tool call that met the challenge says in the chat: where the user can act on it.
  if (last_error_ == "Sign in needed")
    return "Sign in needed: the tool server asks you to sign in (Settings, Tool servers, Sign in)";
  return last_error_;
}

// The whole header value, or empty without a token. challenged() compares it with the value a
// refused request carried, so both must have this exact form. The expiry time plays no part here:
// renewal starts from the server's 401.
std::string OAuthAuthorizer::authorization() const {
  if (!tokens_ || tokens_->access_token.empty()) return {};
  return "Bearer " + tokens_->access_token;
}

QCoro::Task<void> OAuthAuthorizer::load() {
  loaded_ = true;
  std::optional<OAuthTokens> kept = co_await options_.store->load_tokens(canonical_resource(options_.server_url));
  // An entry without an access token is ignored, leaving tokens_ as it was.
  if (kept && !kept->access_token.empty()) tokens_ = std::move(kept);
}

// Lets one flow run at a time. end_turn() wakes all waiters at once, so each must look at busy_
// again: the first to resume takes the turn and the others queue anew. There is no suspension
// between the test and setting busy_.
QCoro::Task<void> OAuthAuthorizer::wait_turn() {
  while (busy_) {
    auto event = AsyncEvent::create();
    waiters_.push_back(event);
    co_await event->wait();
  }
  busy_ = true;
}

// Each path that took a turn must end here exactly once, early returns and exceptions included, or
// later callers wait for good. The list is emptied before the waiters wake, so one that queues
// again goes into a fresh list.
void OAuthAuthorizer::end_turn() {
  busy_ = false;
  if (on_change) on_change();
  for (auto& w : std::exchange(waiters_, {})) w->set();
}

// Answers a refused request: true means send it again with the present authorization(), false
// leaves the reason in last_error_. `sent` is the header value the refused request carried, empty
// when it had none.
QCoro::Task<bool> OAuthAuthorizer::challenged(int status, std::string www_authenticate, std::string sent) {
  auto self = shared_from_this();  // the flow outlives neither its caller nor this object
  co_await wait_turn();
  bool ok = false;
  try {
    // Another request has got a new token meanwhile: go again with it.
    if (!authorization().empty() && authorization() != sent) {
      end_turn();
      co_return true;
    }
    // A sign-in kept from an earlier run is read when the server first asks for one: a server
    // that never does costs no look into the secret store.
    if (!loaded_) {
      loaded_ = true;
      co_await load();
      // The kept token is tried before anything else. If the server refuses that one too, the next
      // call finds loaded_ set and goes on to refresh or sign in.
      if (!authorization().empty()) {
        end_turn();
        co_return true;
      }
    }
    std::map<std::string, std::string> challenge = bearer_challenge(www_authenticate);
    // Kept for sign_in(), which the user may start much later and which needs the same metadata
    // address and scope.
    last_challenge_ = challenge;
    std::vector<std::string> extra;
    if (status == 403) {
      // Three 403s may each lead to a sign-in; the fourth gives up and starts the count again at
      // 0. Without the limit, a server that refuses every token would send the user to the browser
      // again and again.
      if (++step_ups_ > MAX_STEP_UPS) {
        last_error_ = "The server still refuses the request after " + std::to_string(MAX_STEP_UPS) +
                      " sign-ins with more permissions (insufficient_scope)";
        step_ups_ = 0;
        end_turn();
        co_return false;
      }
      // Step-up: everything held so far and what the server now names.
      if (tokens_) extra = split_scopes(tokens_->scope);
    } else {
      step_ups_ = 0;
      // A refresh makes sense only when the refused request carried a token. The 403 branch has
      // none, since the refresh request names no scope and so does not ask for more permissions.
      if (tokens_ && !tokens_->refresh_token.empty() && !sent.empty()) {
        const bool refreshed = co_await refresh();
        if (refreshed) {
          end_turn();
          co_return true;
        }
      }
    }
    // Without permission to open the browser unasked, the state is only recorded, and the user
    // starts sign_in() later.
    if (!options_.sign_in_on_challenge) {
      sign_in_needed_ = true;
      last_error_ = "Sign in needed";
      end_turn();
      co_return false;
    }
    // Returns normally only when the sign-in is complete and throws otherwise, so ok stays false
    // on failure.
    co_await run_flow(std::move(challenge), std::move(extra));
    ok = true;
  } catch (const OAuthError& e) {
    last_error_ = e.what();
    // Tells that the failure can be cured by entering a client ID, which only an OAuthError
    // carries.
    needs_client_id_ = e.needs_client_id();
    std::cerr << "[MCP] signing in to " << shown_address(options_.server_url) << " failed: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    std::cerr << "[MCP] signing in to " << shown_address(options_.server_url) << " failed: " << e.what() << std::endl;
  }
  end_turn();
  co_return ok;
}

// The sign-in the user starts. Unlike challenged() it passes the failure on to its caller, after
// recording it and giving up the turn. Without an earlier challenge the map is empty and run_flow
// looks at the well-known addresses.
QCoro::Task<void> OAuthAuthorizer::sign_in() {
  auto self = shared_from_this();
  co_await wait_turn();
  try {
    std::map<std::string, std::string> challenge = last_challenge_;
    co_await run_flow(std::move(challenge), {});
  } catch (const OAuthError& e) {
    last_error_ = e.what();
    needs_client_id_ = e.needs_client_id();
    end_turn();
    throw;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    end_turn();
    throw;
  }
  end_turn();
}

QCoro::Task<void> OAuthAuthorizer::sign_out() {
  auto self = shared_from_this();
  // Memory is cleared before the store is awaited, so authorization() is empty at once even while
  // the store is still working.
  tokens_.reset();
  sign_in_needed_ = true;
  // problem() compares with this exact text to give its longer advice; change it in all three
  // places or in none.
  last_error_ = "Sign in needed";
  if (on_change) on_change();
  co_await options_.store->forget(canonical_resource(options_.server_url));
}

// Renews the access token without the user. The endpoint, resource and client details were saved
// with the tokens, so no discovery is needed. The caller must hold the turn.
QCoro::Task<bool> OAuthAuthorizer::refresh() {
  if (!tokens_ || tokens_->refresh_token.empty() || tokens_->token_endpoint.empty()) co_return false;
  FlowHttp http(*network_, options_.request_timeout, QUrl(qstr(options_.server_url)));
  Form form{{"grant_type", "refresh_token"}, {"refresh_token", tokens_->refresh_token}};
  if (!tokens_->resource.empty()) form.emplace_back("resource", tokens_->resource);
  std::vector<std::pair<std::string, std::string>> headers;
  client_authentication(form, headers, tokens_->auth_method, tokens_->client_id, tokens_->client_secret);
  std::string endpoint = tokens_->token_endpoint;
  QByteArray body = bytes(form_text(form));
  Answer a = co_await http.post(std::move(endpoint), std::move(body), "application/x-www-form-urlencoded", std::move(headers));
  const std::optional<Json> json = a.json();
  if (!a.error.empty() || a.status != 200 || !json || string_of(*json, "access_token").empty()) {
    // The refresh token is spent or refused: only a new sign-in helps.
    tokens_->refresh_token.clear();
    tokens_->access_token.clear();
    co_return false;
  }
  tokens_->access_token = string_of(*json, "access_token");
  // A server may answer without a new refresh token; the old one then stays in use.
  if (const std::string r = string_of(*json, "refresh_token"); !r.empty()) tokens_->refresh_token = r;
  // expires_in counts seconds from now and is stored as a point in time: 3600 received at second
  // 1000000 gives 1003600. Without it the earlier value stays.
  if (json->contains("expires_in") && (*json)["expires_in"].is_number())
    tokens_->expires_at = QDateTime::currentSecsSinceEpoch() + (*json)["expires_in"].get<long long>();
  // The store takes its argument by value, so a copy is moved in and tokens_ stays whole.
  OAuthTokens copy = *tokens_;
  co_await options_.store->save_tokens(canonical_resource(options_.server_url), std::move(copy));
  co_return true;
}

// The full sign-in: resource metadata, authorization server metadata, scopes, client, browser,
// token request. A failing step throws. tokens_ is replaced only after the token answer has been
// accepted, so a failure before that leaves the earlier tokens in place. The caller must hold the
// turn.
QCoro::Task<void> OAuthAuthorizer::run_flow(std::map<std::string, std::string> challenge, std::vector<std::string> extra_scopes) {
  const QUrl server(qstr(options_.server_url));
  FlowHttp http(*network_, options_.request_timeout, server);
  const std::string server_key = canonical_resource(options_.server_url);
  Discovery d;

  // Protected resource metadata: the challenge's address, else the path-based one, then the root.
  std::vector<std::string> prm_addresses;
  const std::string origin = origin_of(server);
  if (const auto it = challenge.find("resource_metadata"); it != challenge.end() && !it->second.empty()) {
    // The challenge may give a relative address. It is then the only one asked, without a fall
    // back to the well-known ones.
    prm_addresses.push_back(sstr(server.resolved(QUrl(qstr(it->second))).toString(QUrl::FullyEncoded)));
  } else {
    QString path = server.path();
    while (path.endsWith('/')) path.chop(1);
    // Path /mcp is asked first as /.well-known/oauth-protected-resource/mcp, then without the
    // suffix.
    if (!path.isEmpty()) prm_addresses.push_back(origin + "/.well-known/oauth-protected-resource" + sstr(path));
    prm_addresses.push_back(origin + "/.well-known/oauth-protected-resource");
  }
  std::optional<Json> prm;
  for (const auto& address : prm_addresses) {
    Answer a = co_await http.get(address);
    // A failed connection or refused address ends the flow, while a status other than 200 only
    // moves on to the next address.
    if (!a.error.empty()) throw OAuthError("Protected resource metadata: " + a.error);
    if (a.status == 200) {
      prm = a.json();
      if (!prm) throw OAuthError("The protected resource metadata at " + shown_address(address) + " is not a JSON object");
      break;
    }
  }
  if (prm) {
    const std::string resource = string_of(*prm, "resource");
    // The token will be requested for this resource, so it must include the server the user
    // entered; metadata that describes something else ends the flow.
    if (resource.empty() || !resource_covers(resource, options_.server_url))
      throw OAuthError("The server's protected resource metadata names another resource (" + shown_address(resource) +
                       "), not " + shown_address(server_key) + "; not signed in");
    d.resource = resource;
    const std::vector<std::string> servers = string_list(*prm, "authorization_servers");
    if (servers.empty()) throw OAuthError("The server's protected resource metadata names no authorization server");
    // Only the first authorization server listed is used.
    d.issuer = servers[0];
    d.prm_scopes = string_list(*prm, "scopes_supported");
  } else {
    // An older server: its own origin is the authorization server.
    d.resource = server_key;
    // Discovery then continues at the tool server's own origin.
    d.issuer = origin;
  }

  // Authorization server metadata.
  std::optional<Json> metadata;
  for (const auto& address : metadata_addresses(d.issuer)) {
    Answer a = co_await http.get(address);
    // As above: an error ends the flow, and another status tries the next address.
    if (!a.error.empty()) throw OAuthError("Authorization server metadata: " + a.error);
    if (a.status == 200) {
      metadata = a.json();
      if (!metadata) throw OAuthError("The authorization server metadata at " + shown_address(address) + " is not a JSON object");
      break;
    }
  }
  if (metadata) {
    d.metadata = *metadata;
    d.authorization_endpoint = string_of(*metadata, "authorization_endpoint");
    d.token_endpoint = string_of(*metadata, "token_endpoint");
    d.registration_endpoint = string_of(*metadata, "registration_endpoint");
    if (d.authorization_endpoint.empty() || d.token_endpoint.empty())
      throw OAuthError("The authorization server's metadata names no authorization or token endpoint");
    // A missing list counts as not offered, since string_list() gives an empty one. PKCE ties the
    // code to the verifier held here, so the flow does not go on without it.
    if (!contains(string_list(*metadata, "code_challenge_methods_supported"), "S256"))
      throw OAuthError("The authorization server does not offer PKCE with S256; not signed in");
  } else if (!prm) {
    // Fixed paths are assumed only when neither metadata document exists. A server that did name
    // an issuer must have metadata for it, or the flow ends below.
    d.authorization_endpoint = origin + "/authorize";
    d.token_endpoint = origin + "/token";
    d.registration_endpoint = origin + "/register";
  } else {
    throw OAuthError("No metadata found for the authorization server " + shown_address(d.issuer));
  }
  // Checked here as well as in FlowHttp, because the authorization endpoint is opened by the user
  // agent and does not pass through FlowHttp. An empty registration endpoint is allowed.
  for (const std::string* endpoint : {&d.authorization_endpoint, &d.token_endpoint, &d.registration_endpoint}) {
    if (endpoint->empty()) continue;
    if (const std::string why = http.refused(QUrl(qstr(*endpoint))); !why.empty())
      throw OAuthError("The authorization server's endpoint " + shown_address(*endpoint) + " is refused (" + why + ")");
  }

  // Scopes: the challenge's, else what the resource supports, else none; a step-up adds what
  // was held. offline_access where the authorization server offers it, for a refresh token.
  std::vector<std::string> scopes = extra_scopes;
  // For example, held "read" and a challenge for "write" ask for "read write", so the new token
  // does not lose what the old one could do.
  std::vector<std::string> wanted;
  if (const auto it = challenge.find("scope"); it != challenge.end() && !it->second.empty()) wanted = split_scopes(it->second);
  else wanted = d.prm_scopes;
  for (const auto& s : wanted)
    if (!contains(scopes, s)) scopes.push_back(s);
  const std::vector<std::string> as_scopes = string_list(d.metadata, "scopes_supported");
  // Not added to an empty list: the scope parameter is then left out altogether, and
  // offline_access alone would ask for nothing but that.
  if (!scopes.empty() && contains(as_scopes, "offline_access") && !contains(scopes, "offline_access")) scopes.push_back("offline_access");

  // The client: the user's own, one registered before, a metadata document, or a new one.
  const std::vector<std::string> methods = d.metadata.contains("token_endpoint_auth_methods_supported")
                                               ? string_list(d.metadata, "token_endpoint_auth_methods_supported")
                                               : std::vector<std::string>{"client_secret_basic"};
  // Needed before registration: the loopback agent learns its port only by listening, and the
  // registration, the authorization request and the token request have to name the same address.
  std::string redirect_uri = co_await options_.user_agent->redirect_uri();
  OAuthClient client;
  bool have_client = false;
  // The order of the choices matters: the user's own client overrides a stored one, and
  // registering a new one comes last.
  if (options_.preregistered && !options_.preregistered->client_id.empty()) {
    client = *options_.preregistered;
    have_client = true;
  }
  if (!have_client) {
    // Looked up by issuer, so tool servers behind one authorization server share a registration.
    std::optional<OAuthClient> kept = co_await options_.store->load_client(d.issuer);
    if (kept && !kept->client_id.empty()) {
      client = *kept;
      have_client = true;
    }
  }
  if (!have_client && !options_.client_metadata_url.empty() &&
      d.metadata.contains("client_id_metadata_document_supported") &&
      d.metadata["client_id_metadata_document_supported"] == Json(true) &&
      QUrl(qstr(options_.client_metadata_url)).scheme() == "https") {
    // The address of the metadata document is itself the client id. Such a client has no secret,
    // hence "none".
    client.client_id = options_.client_metadata_url;
    client.auth_method = "none";
    have_client = true;
  }
  if (!have_client && !d.registration_endpoint.empty()) {
    // A client without a secret is preferred when offered, then Basic, then the body. Basic is
    // also the answer when the list names none of the three.
    std::string method = contains(methods, "none") ? "none"
                         : contains(methods, "client_secret_basic") ? "client_secret_basic"
                         : contains(methods, "client_secret_post") ? "client_secret_post"
                                                                     : "client_secret_basic";
    Json request = {{"client_name", options_.client_name},
                    {"redirect_uris", Json::array({redirect_uri})},
                    {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                    {"response_types", Json::array({"code"})},
                    {"token_endpoint_auth_method", method},
                    {"application_type", "native"}};
    if (!scopes.empty()) request["scope"] = join_scopes(scopes);
    std::string endpoint = d.registration_endpoint;
    Answer a = co_await http.post(std::move(endpoint), bytes(to_json_line(request)), "application/json", {});
    if (!a.error.empty()) throw OAuthError("Client registration: " + a.error);
    const std::optional<Json> json = a.json();
    // 200 is accepted beside 201, but in either case only with a client_id in the answer.
    if ((a.status != 200 && a.status != 201) || !json || string_of(*json, "client_id").empty())
      throw OAuthError("The authorization server refused to register this client (HTTP " + std::to_string(a.status) + ")");
    client.client_id = string_of(*json, "client_id");
    client.client_secret = string_of(*json, "client_secret");
    client.auth_method = string_of(*json, "token_endpoint_auth_method");
    // When the answer names no method, no secret means "none"; with a secret the method stays
    // empty and is chosen below from what the server supports.
    if (client.auth_method.empty()) client.auth_method = client.client_secret.empty() ? "none" : "";
    client.redirect_uri = redirect_uri;
    OAuthClient copy = client;
    // Saved before the browser opens, so a sign-in the user abandons does not cause another
    // registration next time.
    co_await options_.store->save_client(d.issuer, std::move(copy));
    have_client = true;
  }
  // The true marks the error as one that a client ID entered by the user would solve.
  if (!have_client)
    throw OAuthError("The authorization server offers no registration: enter a client ID for this server", true);
  std::string auth_method = client.auth_method;
  // A client may come without a method, such as one the user entered. With a secret and a server
  // that lists only client_secret_post, that one is taken; without a secret it is "none".
  if (auth_method.empty()) {
    if (client.client_secret.empty()) auth_method = "none";
    else if (contains(methods, "client_secret_basic")) auth_method = "client_secret_basic";
    else if (contains(methods, "client_secret_post")) auth_method = "client_secret_post";
    else if (contains(methods, "none")) auth_method = "none";
    else auth_method = "client_secret_basic";
  }

  // The browser leg, with PKCE and a state of its own.
  const std::string verifier = random_token(48);
  const std::string state = random_token(24);
  QUrl authorize(qstr(d.authorization_endpoint));
  Form query{{"response_type", "code"},          {"client_id", client.client_id},
             {"redirect_uri", redirect_uri},     {"state", state},
             {"code_challenge", s256(verifier)}, {"code_challenge_method", "S256"}};
  if (!scopes.empty()) query.emplace_back("scope", join_scopes(scopes));
  query.emplace_back("resource", d.resource);
  // The endpoint may have a query of its own, which must survive: tenant=a becomes
  // tenant=a&response_type=code and so on.
  const std::string existing = sstr(authorize.query(QUrl::FullyEncoded));
  authorize.setQuery(qstr((existing.empty() ? "" : existing + "&") + form_text(query)), QUrl::StrictMode);
  std::string authorize_url = sstr(authorize.toString(QUrl::FullyEncoded));
  // Suspends until the agent has the returned address, or throws when the agent gives up, for
  // example on a timeout or a cancel.
  const std::string came_back = co_await options_.user_agent->authorize(std::move(authorize_url));
  const QUrlQuery back(QUrl(qstr(came_back)).query(QUrl::FullyEncoded));
  // Checked before anything else in the answer is read: an address without this flow's state does
  // not belong to this request, so neither its code nor its error text is used.
  if (back.queryItemValue("state", QUrl::FullyDecoded) != qstr(state))
    throw OAuthError("The sign-in came back with another state than it was sent with; refused");
  if (back.hasQueryItem("error")) {
    std::string why = sstr(back.queryItemValue("error", QUrl::FullyDecoded));
    if (const QString desc = back.queryItemValue("error_description", QUrl::FullyDecoded); !desc.isEmpty()) why += ": " + sstr(desc);
    // The text comes from the address, so its length is bounded. The cut counts bytes and may
    // split a character, which is why sanitize_utf8() comes after it.
    throw OAuthError("The authorization server refused the sign-in (" + sanitize_utf8(why.substr(0, 300)) + ")");
  }
  const QString code = back.queryItemValue("code", QUrl::FullyDecoded);
  if (code.isEmpty()) throw OAuthError("The sign-in came back without an authorization code");

  // The token request.
  Form form{{"grant_type", "authorization_code"},
            {"code", sstr(code)},
            {"redirect_uri", redirect_uri},
            {"code_verifier", verifier},
            {"resource", d.resource}};
  std::vector<std::pair<std::string, std::string>> headers;
  // Uses the resolved auth_method and not client.auth_method, which may still be empty.
  client_authentication(form, headers, auth_method, client.client_id, client.client_secret);
  std::string token_endpoint = d.token_endpoint;
  QByteArray body = bytes(form_text(form));
  Answer a = co_await http.post(std::move(token_endpoint), std::move(body), "application/x-www-form-urlencoded", std::move(headers));
  if (!a.error.empty()) throw OAuthError("Token request: " + a.error);
  const std::optional<Json> json = a.json();
  if (a.status != 200 || !json || string_of(*json, "access_token").empty()) {
    const std::string error = json ? string_of(*json, "error") : std::string();
    throw OAuthError("The authorization server gave no token (HTTP " + std::to_string(a.status) +
                     (error.empty() ? std::string() : ", " + sanitize_utf8(error.substr(0, 100))) + ")");
  }
  OAuthTokens t;
  t.access_token = string_of(*json, "access_token");
  t.refresh_token = string_of(*json, "refresh_token");
  // Stores the scopes that were asked for; a later 403 splits this text again and adds to it.
  t.scope = join_scopes(scopes);
  if (json->contains("expires_in") && (*json)["expires_in"].is_number())
    t.expires_at = QDateTime::currentSecsSinceEpoch() + (*json)["expires_in"].get<long long>();
  // From here on, the fields are what refresh() needs to work without discovery; the issuer lets a
  // store's forget() find the client.
  t.token_endpoint = d.token_endpoint;
  t.resource = d.resource;
  t.issuer = d.issuer;
  t.client_id = client.client_id;
  t.client_secret = client.client_secret;
  t.auth_method = auth_method;
  // Set before the save suspends, so requests made meanwhile already carry the new token.
  tokens_ = t;
  sign_in_needed_ = false;
  needs_client_id_ = false;
  last_error_.clear();
  co_await options_.store->save_tokens(server_key, std::move(t));
}

// ---------------------------------------------------------------------------------------------

QCoro::Task<std::string> DirectUserAgent::redirect_uri() { co_return "http://127.0.0.1/callback"; }

// Asks the authorization endpoint itself, with no browser, and takes its redirect as the result.
// This works only where the server redirects at once, without a page for the user to fill in.
QCoro::Task<std::string> DirectUserAgent::authorize(std::string authorization_url) {
  QNetworkAccessManager network;
  QNetworkRequest req{QUrl(qstr(authorization_url))};
  // Following the redirect would call the callback address, where nothing of this agent listens;
  // the Location header is all that is needed.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = network.get(req);
  auto done = AsyncEvent::create();
  QObject scope;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &scope, [reply] { reply->abort(); });
  QObject::connect(reply, &QNetworkReply::finished, &scope, [done] { done->set(); });
  // A limit of 30 seconds on the whole request, as nothing restarts this timer.
  limit.start(30000);
  co_await done->wait();
  const std::string location = sstr(reply->rawHeader("Location"));
  const QUrl target = reply->url().resolved(QUrl(qstr(location)));
  reply->deleteLater();
  // A timeout or an unreachable server leaves no Location either and is reported in the same way.
  if (location.empty()) throw OAuthError("The authorization server did not send the browser back");
  co_return sstr(target.toString(QUrl::FullyEncoded));
}

// ---------------------------------------------------------------------------------------------

struct LoopbackUserAgent::Listener {
  // One listener serves one sign-in. `done` is set by the callback, cancel() or the time limit,
  // whichever comes first, and the others then leave the result alone. An empty `failure`
  // afterwards means `came_back` holds the answer.
  QTcpServer server;
  std::shared_ptr<AsyncEvent> done = AsyncEvent::create();
  std::string came_back;  // the callback's address
  std::string failure;
  // What has arrived so far on each connection, until its request header is complete.
  std::map<QTcpSocket*, std::string> buffers;
};

LoopbackUserAgent::LoopbackUserAgent() {
  // Replaceable by the owner; its false return makes authorize() fail at once instead of waiting
  // for a browser that did not start.
  open_url = [](const std::string& url) { return QProcess::startDetached("xdg-open", {qstr(url)}); };
}

LoopbackUserAgent::~LoopbackUserAgent() = default;

void LoopbackUserAgent::cancel() {
  // A sign-in cancelled before the browser was opened ends as soon as it gets there.
  cancelled_ = true;
  // Once the result is in, it stands: a late cancel does not turn a finished sign-in into a
  // failure.
  if (!listener_ || listener_->done->is_set()) return;
  listener_->failure = "Sign-in cancelled";
  listener_->done->set();
}

// Starts listening and must run before authorize(), which throws without a listener. Calling it
// again replaces the earlier listener.
QCoro::Task<std::string> LoopbackUserAgent::redirect_uri() {
  if (cancelled_) throw OAuthError("Sign-in cancelled");
  listener_ = std::make_unique<Listener>();
  // Port 0 lets the system pick a free one; binding to LocalHost keeps other machines from
  // connecting.
  if (!listener_->server.listen(QHostAddress::LocalHost, 0))
    throw OAuthError("Cannot listen on 127.0.0.1 for the browser's return: " + sstr(listener_->server.errorString()));
  Listener* l = listener_.get();
  // Copied into the handlers, so these depend on the listener alone and not on the agent's
  // members.
  const std::string title = page_title;
  const std::string text = page_text;
  QObject::connect(&l->server, &QTcpServer::newConnection, &l->server, [l, title, text] {
    // One signal may stand for several connections, so the queue is drained.
    while (QTcpSocket* socket = l->server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [l, socket, title, text] {
        std::string& buffer = l->buffers[socket];
        buffer += sstr(socket->readAll());
        // Bounds what a connection can make us hold while the end of its header does not come.
        if (buffer.size() > 16 * 1024) {
          l->buffers.erase(socket);
          socket->abort();
          return;
        }
        // The request may arrive in pieces; until the blank line is there, the handler leaves the
        // buffer and waits for more.
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) return;
        const std::string line = buffer.substr(0, buffer.find("\r\n"));
        l->buffers.erase(socket);
        // "GET /callback?code=...&state=... HTTP/1.1"
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        // The part between the two spaces: "/callback?code=a&state=b" from the line above. Without
        // a second space it runs to the end of the line.
        const std::string target = first == std::string::npos ? std::string() : line.substr(first + 1, second - first - 1);
        // The question mark in the prefix keeps paths such as /callbackx out. Other requests a
        // browser makes, an icon for instance, get a 404 and the listener goes on waiting.
        const bool ours = line.rfind("GET ", 0) == 0 && (target == "/callback" || target.rfind("/callback?", 0) == 0);
        std::string body;
        std::string status = "200 OK";
        if (ours && !l->done->is_set()) {
          // Only the first callback counts. It is not judged here: run_flow checks the state and
          // reads the code or error.
          l->came_back = "http://127.0.0.1:" + std::to_string(l->server.serverPort()) + target;
          auto escape = [](const std::string& t) {
            return sstr(qstr(t).toHtmlEscaped());
          };
          body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escape(title) + "</title></head><body><h1>" +
                 escape(title) + "</h1><p>" + escape(text) + "</p></body></html>";
          l->done->set();
        } else {
          status = "404 Not Found";
          body = "Not found";
        }
        // Content-Length counts the bytes of the UTF-8 body, which is what size() gives.
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
        socket->write(reply.data(), static_cast<qint64>(reply.size()));
        // Closes after the pending bytes are written, unlike the abort() above, which would
        // discard the page.
        socket->disconnectFromHost();
      });
    }
  });
  co_return "http://127.0.0.1:" + std::to_string(listener_->server.serverPort()) + "/callback";
}

// Opens the browser and waits for the callback, a cancel or the time limit. The listener is
// already running, so a browser that returns at once is not missed.
QCoro::Task<std::string> LoopbackUserAgent::authorize(std::string authorization_url) {
  if (!listener_) throw OAuthError("The browser's return is not being listened for");
  if (cancelled_) throw OAuthError("Sign-in cancelled");
  Listener* l = listener_.get();
  if (!open_url || !open_url(authorization_url)) throw OAuthError("Cannot open the browser for the sign-in");
  QObject scope;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &scope, [l] {
    if (l->done->is_set()) return;
    l->failure = "The sign-in was not completed in time: the browser did not come back";
    l->done->set();
  });
  timer.start(limit);
  // A reference of its own keeps the event alive through the wait, whatever becomes of the
  // listener.
  auto done = l->done;
  co_await done->wait();
  timer.stop();
  if (!l->failure.empty()) {
    // Copied before the reset, which destroys the listener that owns the text and closes its port.
    const std::string failure = l->failure;
    listener_.reset();
    throw OAuthError(failure);
  }
  std::string back = l->came_back;
  // The page is being written to the browser: the listener closes with this agent.
  co_return back;
}

}  // namespace korvex
