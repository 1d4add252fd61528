#include <algorithm>
#include <iostream>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "common/http_get.h"
#include "common/json_text.h"
#include "common/shown_address.h"
#include "common/text.h"
#include "mcp/protocol.h"
#include "mcp/transports.h"

namespace korvex {

namespace {

// A GET stream that ends is reopened after the server's "retry"; without one, after 1 s,
// doubling with each attempt that brought nothing, up to 30 s. Never sooner than 100 ms, so
// that a server answering "retry: 0" and closing at once cannot make us spin.
constexpr std::chrono::milliseconds DEFAULT_RECONNECT_DELAY(1000);
constexpr std::chrono::milliseconds MIN_RECONNECT_DELAY(100);
constexpr std::chrono::milliseconds MAX_RECONNECT_DELAY(30000);
// Attempts in a row that brought no event before a stream is given up.
constexpr int MAX_STREAM_FAILURES = 5;
constexpr std::chrono::milliseconds DELETE_TIMEOUT(2000);
// What is kept of an answer that is not ours to read (an error page), for the message.
constexpr std::size_t ERROR_TEXT_BYTES = 200;
// How long a POST's event stream is read on after its answer came: the server should end it.
constexpr std::chrono::milliseconds AFTER_ANSWER_WAIT(2000);
// What an event may carry beyond its message: field names, an id, blank lines.
constexpr std::size_t EVENT_SLACK_BYTES = 64 * 1024;
// An error answer longer than this is not read to its end.
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;

QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "application/json; charset=utf-8" -> "application/json", of the last answer of a redirect chain.
std::string media_type(const QNetworkReply* reply) {
  std::string type = last_header_value(reply->rawHeader("Content-Type").toStdString());
  if (const auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : lower(type.substr(first, last - first + 1));
}

bool answers(const Json& message, const Json& id) {
  if (!message.is_object() || message.contains("method")) return false;
  const auto it = message.find("id");
  return it != message.end() && *it == id;
}

std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 != 0) return std::to_string(ms.count()) + " ms";
  return std::to_string(ms.count() / 1000) + " s";
}

std::string too_large(std::size_t bytes) {
  return "The server's reply was dropped: " + std::to_string(bytes) + " bytes, over the limit of " +
         std::to_string(mcp::MAX_CLIENT_MESSAGE_BYTES >> 20) + " MB";
}

// What is said of the server on standard error keeps its credentials, query and headers out.
std::string secrets_out(const std::string& text, const QUrl& url, const HttpHeaders& headers) {
  std::vector<std::string> values;
  for (const auto& [name, value] : headers) values.push_back(value);
  return without_secrets(text, sstr(url.toString(QUrl::FullyEncoded)), values);
}

// An event stream that goes on and on without completing an event.
std::string without_end(std::size_t bytes) {
  return "The server's reply was dropped: an event of " + std::to_string(bytes) + " bytes without an end, over the limit of " +
         std::to_string(mcp::MAX_CLIENT_MESSAGE_BYTES >> 20) + " MB";
}

std::string backlog_text(std::size_t limit) {
  return "The server sent faster than its events could be read (over " + std::to_string(limit >> 20) +
         " MB waiting); it was disconnected";
}

// Printable start of an answer that was not what we asked for: one line, control characters gone.
std::string snippet(const std::string& body) {
  std::string out;
  for (char c : body.substr(0, ERROR_TEXT_BYTES)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  const auto last = out.find_last_not_of(' ');
  out.resize(last == std::string::npos ? 0 : last + 1);
  return sanitize_utf8(out);
}

}  // namespace

// One answer being read. Its status and type are decided when the headers come; then JSON is
// gathered within the size limit, or events are passed on as each completes.
struct StreamableHttpTransport::Reading {
  enum class Kind { Unknown, Empty, Json, Events, Other, Failed };
  QNetworkReply* reply = nullptr;
  Kind kind = Kind::Unknown;
  int status = 0;
  std::string failure;  // why the answer cannot be used; empty while it can
  std::string body;     // the JSON, or the start of an answer of another kind
  std::size_t received = 0;
  std::size_t since_event = 0;  // bytes of an event stream since its last complete event
  std::unique_ptr<SseEventReader> events;
  std::size_t max_backlog = 0;  // unread bytes past which the answer is given up
  bool endless = false;  // an event went past every limit without ending
  bool backlog = false;  // more was waiting than we read
  bool gone = false;       // the server no longer knows the session (404 while one was sent)
  bool refused = false;    // 405: the server offers no such stream
  bool timed_out = false;
  std::string challenge;  // WWW-Authenticate of a 401 or 403

  // Decides what the answer is once its headers are here; false while they are not.
  bool examine(bool session_sent) {
    if (kind != Kind::Unknown) return true;
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid()) return false;
    status = code.toInt();
    // A redirect is Qt's to follow (same origin only) or to refuse: aborting it here would
    // cut into that, so it is judged when the reply has finished.
    if (status >= 300 && status < 400) return false;
    if (status < 200 || status >= 300) {
      kind = Kind::Failed;
      gone = status == 404 && session_sent;
      refused = status == 405;
      if (status == 401 || status == 403) challenge = reply->rawHeader("WWW-Authenticate").toStdString();
      const std::string reason = sstr(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
      failure = "HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + " from the server";
      return true;
    }
    if (status == 202 || status == 204) {
      kind = Kind::Empty;
      return true;
    }
    const std::string type = media_type(reply);
    if (type == "application/json" || (type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0)) {
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toULongLong() > mcp::MAX_CLIENT_MESSAGE_BYTES) {
        fail(too_large(length.toULongLong()));
        return true;
      }
      kind = Kind::Json;
    } else if (type == "text/event-stream") {
      kind = Kind::Events;
      events = std::make_unique<SseEventReader>(mcp::MAX_CLIENT_MESSAGE_BYTES);
    } else {
      kind = Kind::Other;
    }
    return true;
  }

  void fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    kind = Kind::Failed;
    if (reply->isRunning()) reply->abort();
  }

  // Takes what has arrived; events go to `on_event`. False when the answer gave nothing new.
  bool take(const std::function<void(SseEvent)>& on_event) {
    if (!reply->isOpen()) return false;
    // The reply's read buffer is bounded: a backlog past this means that bound did not hold.
    if (max_backlog && static_cast<std::size_t>(reply->bytesAvailable()) > max_backlog) {
      backlog = true;
      fail(backlog_text(max_backlog));
      return false;
    }
    const QByteArray data = reply->readAll();
    if (data.isEmpty()) return false;
    received += static_cast<std::size_t>(data.size());
    switch (kind) {
      case Kind::Json:
        if (received > mcp::MAX_CLIENT_MESSAGE_BYTES) {
          std::string().swap(body);
          fail(too_large(received));
          return false;
        }
        body.append(data.constData(), static_cast<std::size_t>(data.size()));
        return true;
      case Kind::Events: {
        since_event += static_cast<std::size_t>(data.size());
        events->feed(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), [&](SseEvent e) {
          since_event = 0;
          on_event(std::move(e));
        });
        // A line that never ends is never an event: its bytes are dropped as they come, but a
        // stream that gives nothing else is not worth reading on.
        if (since_event > mcp::MAX_CLIENT_MESSAGE_BYTES + EVENT_SLACK_BYTES) {
          endless = true;
          fail(without_end(since_event));
        }
        return true;
      }
      case Kind::Other:
      case Kind::Failed:
        if (body.size() < ERROR_TEXT_BYTES)
          body.append(data.constData(), std::min<std::size_t>(static_cast<std::size_t>(data.size()), ERROR_TEXT_BYTES));
        if (received > ERROR_BODY_LIMIT && reply->isRunning()) reply->abort();
        return false;
      case Kind::Empty:
      case Kind::Unknown: return false;
    }
    return false;
  }

  // After the reply finished: the reason it failed, or empty.
  std::string outcome() {
    if (!failure.empty()) {
      if (kind == Kind::Failed && !body.empty() && status >= 400) return failure + ": " + snippet(body);
      return failure;
    }
    const auto error = reply->error();
    if (kind == Kind::Unknown) {
      if (error == QNetworkReply::InsecureRedirectError || error == QNetworkReply::TooManyRedirectsError ||
          (status >= 300 && status < 400)) {
        std::string to = last_header_value(reply->rawHeader("Location").toStdString());
        if (to.empty()) to = sstr(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().toString());
        return "The server redirected to " + (to.empty() ? std::string("another address") : shown_address(to)) +
               ", which is not the same scheme, host and port; not followed";
      }
      return "Cannot reach the server: " + sstr(reply->errorString());
    }
    if (kind == Kind::Other && received > 0) {
      const std::string type = media_type(reply);
      return "The server answered with " + (type.empty() ? std::string("no content type") : type) +
             ", not JSON or an event stream: " + snippet(body);
    }
    if (kind == Kind::Other) kind = Kind::Empty;
    if (error != QNetworkReply::NoError && kind == Kind::Json)
      return "The server's answer broke off: " + sstr(reply->errorString());
    return {};
  }
};

struct StreamableHttpTransport::PostResult {
  std::string failure;
  int status = 0;
  std::string challenge;       // WWW-Authenticate of a 401 or 403
  std::string authorization;   // what the request was signed with
  bool gone = false;
  bool events = false;    // the answer came as an event stream
  bool answered = false;  // the request's answer was seen (or dropped as too large)
  std::string last_event_id;
  bool has_event_id = false;
};

// A GET event stream: the server's own messages, or the rest of a POST's stream resumed.
struct StreamableHttpTransport::EventStream {
  std::optional<Json> awaiting;  // the request whose answer this stream resumes
  bool resumes = false;          // opened for a POST's answer: not reopened once it came
  std::string last_event_id;
  bool has_event_id = false;
  int failures = 0;  // attempts in a row that brought no event
  bool got_event = false;
  Reading reading;
  std::unique_ptr<QTimer> timer;  // the wait before reopening, or the wait for an awaited answer
};

std::unique_ptr<StreamableHttpTransport> StreamableHttpTransport::create(RemoteEndpoint endpoint) {
  std::unique_ptr<StreamableHttpTransport> t(new StreamableHttpTransport);
  t->url_ = QUrl(qstr(endpoint.url), QUrl::StrictMode);
  if (!t->url_.isValid() || (t->url_.scheme() != "http" && t->url_.scheme() != "https") || t->url_.host().isEmpty())
    throw McpError("Invalid server URL: " + shown_address(endpoint.url));
  t->headers_ = std::move(endpoint.headers);
  t->authorizer_ = std::move(endpoint.authorizer);
  t->read_timeout_ = endpoint.read_timeout;
  t->limits_ = endpoint.read_limits;
  t->budget_ = ReadBudget(t->limits_);
  return t;
}

StreamableHttpTransport::StreamableHttpTransport()
    : scope_(std::make_unique<QObject>()), network_(new QNetworkAccessManager()) {}

StreamableHttpTransport::~StreamableHttpTransport() {
  scope_.reset();
  for (auto& s : streams_) {
    s->timer.reset();
    if (s->reading.reply) s->reading.reply->abort();
  }
  for (QNetworkReply* r : posts_) r->abort();
  network_->deleteLater();  // takes the replies with it
}

QNetworkRequest StreamableHttpTransport::request(const char* accept) const {
  QNetworkRequest r(url_);
  for (const auto& [name, value] : headers_) r.setRawHeader(bytes(name), bytes(value));
  if (authorizer_) {
    // A token is sent as a header only, never in the address.
    if (const std::string token = authorizer_->authorization(); !token.empty()) r.setRawHeader("Authorization", bytes(token));
  }
  r.setRawHeader("Accept", accept);
  if (!session_id_.empty()) r.setRawHeader("Mcp-Session-Id", bytes(session_id_));
  if (!protocol_version_.empty()) r.setRawHeader("MCP-Protocol-Version", bytes(protocol_version_));
  // A redirect may move the path, never the scheme, host or port: our session and headers
  // must not go elsewhere.
  r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return r;
}

void StreamableHttpTransport::deliver(Json message) {
  if (init_message_ && answers(message, (*init_message_)["id"])) {
    const Json& result = message.contains("result") ? message["result"] : Json();
    if (result.is_object() && result.contains("protocolVersion") && result["protocolVersion"].is_string())
      protocol_version_ = result["protocolVersion"].get<std::string>();
  }
  if (on_message) on_message(std::move(message));
}

QCoro::Task<StreamableHttpTransport::PostResult> StreamableHttpTransport::post(std::string body, std::optional<Json> id,
                                                                               std::function<void(Json)> sink) {
  PostResult result;
  QNetworkRequest req = request("application/json, text/event-stream");
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  // Our requests go before our answers to the server's own: those must never hold a call up.
  req.setPriority(id ? QNetworkRequest::HighPriority : QNetworkRequest::LowPriority);
  const bool session_sent = !session_id_.empty();
  const bool is_initialize = !session_sent && init_message_ && id && *id == (*init_message_)["id"];

  Reading reading;
  result.authorization = sstr(req.rawHeader("Authorization"));
  reading.reply = network_->post(req, bytes(body));
  bound_read_buffer(reading.reply);
  reading.max_backlog = limits_.max_backlog_bytes;
  QNetworkReply* reply = reading.reply;
  posts_.insert(reply);
  if (id) post_ids_.emplace_back(*id, reply);

  auto done = AsyncEvent::create();
  QObject scope;
  QTimer idle;
  idle.setSingleShot(true);
  QObject::connect(&idle, &QTimer::timeout, &scope, [&reading, limit = read_timeout_] {
    reading.timed_out = true;
    reading.fail("No answer from the server within " + duration_text(limit));
  });
  idle.start(read_timeout_);

  auto on_event = [&](SseEvent event) {
    if (!cut_off_.empty()) return;
    if (event.oversize) {
      if (!charge(event, std::nullopt, id)) return;
      std::cerr << "[MCP] a remote tool server sent an event of " << event.bytes << " bytes; skipped" << std::endl;
      const bool ours = id && event.id && *event.id == *id;
      if (on_dropped) on_dropped(DroppedLine{event.bytes, event.id}, too_large(event.bytes));
      if (ours) {
        // The answer is lost; what follows on this stream is not worth reading.
        result.answered = true;
        reading.reply->abort();
      }
      return;
    }
    idle.start(read_timeout_);
    std::string error;
    std::optional<Json> message;
    const bool wanted = event.name == "message" && event.data.find_first_not_of(" \t\r\n") != std::string::npos;
    if (wanted) message = parse_json(event.data, &error);
    if (!charge(event, message, id)) {
      reading.fail(cut_off_);
      return;
    }
    if (!wanted) return;
    if (!message) {
      // Within this POST's stream the only request is ours: it fails rather than waits.
      reading.fail("The server sent an event that is not JSON (" + error + ")");
      return;
    }
    if (id && answers(*message, *id)) {
      result.answered = true;
      // The stream has done its work; one the server then leaves open is not waited on long.
      idle.start(std::min(read_timeout_, AFTER_ANSWER_WAIT));
    }
    sink(std::move(*message));
  };

  auto on_headers = [&] {
    if (!reading.examine(session_sent)) return;
    if (is_initialize && reading.kind != Reading::Kind::Failed) {
      const std::string sid = last_header_value(reply->rawHeader("Mcp-Session-Id").toStdString());
      if (!sid.empty()) session_id_ = sid;
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &scope, [&] {
    on_headers();
    idle.start(read_timeout_);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, &scope, [&] {
    on_headers();
    if (reading.take(on_event) && reading.kind == Reading::Kind::Json) idle.start(read_timeout_);
    if (reading.backlog) cut_off(reading.failure);
  });
  QObject::connect(reply, &QNetworkReply::finished, &scope, [&, done] {
    on_headers();
    reading.take(on_event);
    done->set();
  });
  co_await done->wait();
  idle.stop();
  posts_.erase(reply);
  std::erase_if(post_ids_, [reply](const auto& p) { return p.second == reply; });

  result.failure = cut_off_.empty() ? reading.outcome() : cut_off_;
  result.gone = reading.gone;
  result.status = reading.status;
  result.challenge = reading.challenge;
  // A notification or a response of ours needs only to be taken: whatever body comes with
  // the 2xx (some servers say "Accepted" in words) is not read.
  const bool taken = !id && reading.status >= 200 && reading.status < 300;
  if (taken && reading.kind == Reading::Kind::Other) result.failure.clear();
  if (result.failure.empty() && reading.kind == Reading::Kind::Json) {
    std::string error;
    std::optional<Json> value = parse_json(reading.body, &error);
    if (!value) {
      if (!taken) result.failure = "The server's answer is not JSON (" + error + ")";
    } else {
      Json messages = value->is_array() ? std::move(*value) : Json::array({std::move(*value)});
      for (auto& m : messages) {
        if (id && answers(m, *id)) result.answered = true;
        sink(std::move(m));
      }
    }
  }
  if (reading.kind == Reading::Kind::Events) {
    result.events = true;
    result.last_event_id = reading.events->last_event_id();
    result.has_event_id = reading.events->has_event_id();
    if (reading.events->retry_ms()) server_retry_ms_ = reading.events->retry_ms();
  }
  if (result.answered && reading.timed_out) result.failure.clear();
  reply->deleteLater();
  co_return result;
}

QCoro::Task<void> StreamableHttpTransport::wait_for_restart() {
  while (restarting_) {
    auto event = AsyncEvent::create();
    restart_waiters_.push_back(event);
    co_await event->wait();
  }
}

QCoro::Task<void> StreamableHttpTransport::restart_session(std::string forgotten) {
  co_await wait_for_restart();
  if (session_id_ != forgotten || closing_) co_return;  // another message has started a new one
  restarting_ = true;
  end_streams();
  session_id_.clear();
  protocol_version_.clear();
  std::string failure;
  // The handshake as the session above made it; its answer is ours alone.
  Json init = *init_message_;
  std::optional<Json> answer;
  PostResult r = co_await post(to_json_line(init), init["id"], [&answer, &init](Json m) {
    if (answers(m, init["id"])) answer = std::move(m);
  });
  if (!r.failure.empty()) failure = r.failure;
  else if (!answer || !answer->contains("result")) failure = "the server did not accept the initialize request";
  else if (session_id_.empty()) failure = "the server named no session";
  if (failure.empty()) {
    if (const Json& res = (*answer)["result"]; res.is_object() && res.contains("protocolVersion") && res["protocolVersion"].is_string())
      protocol_version_ = res["protocolVersion"].get<std::string>();
    Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    PostResult n = co_await post(to_json_line(note), std::nullopt, [this](Json m) { deliver(std::move(m)); });
    if (!n.failure.empty()) failure = n.failure;
  }
  if (failure.empty()) {
    ++sessions_started_;
    std::cerr << "[MCP] the server at " << shown_address(url_) << " had forgotten our session; a new one was started"
              << std::endl;
    stream_lost_ = false;
    if (!get_refused_ && !closing_) open_stream(std::make_shared<EventStream>());
  }
  restarting_ = false;
  for (auto& w : std::exchange(restart_waiters_, {})) w->set();
  if (!failure.empty()) throw McpError("The server forgot the session and a new one could not be started: " + failure);
}

bool StreamableHttpTransport::charge(const SseEvent& event, const std::optional<Json>& message,
                                     const std::optional<Json>& answering) {
  if (!cut_off_.empty()) return false;
  // The answer we wait for is ours to read whatever its size; everything else counts.
  if (answering && event.oversize && event.id && *event.id == *answering) return true;
  if (answering && message && answers(*message, *answering)) return true;
  if (budget_.take(std::max<std::size_t>(event.bytes, 1))) return true;
  cut_off("The server sent " + budget_.exceeded_text() + "; it was disconnected");
  return false;
}

void StreamableHttpTransport::cut_off(const std::string& reason) {
  if (!cut_off_.empty() || closing_) return;
  cut_off_ = reason;
  std::cerr << "[MCP] a remote tool server was disconnected: " << reason << std::endl;
  // In a turn of its own: this may run inside the reading of a stream it ends.
  QTimer::singleShot(0, scope_.get(), [this] {
    end_streams(cut_off_);
    for (QNetworkReply* r : std::set<QNetworkReply*>(posts_)) r->abort();
    const std::string why = cut_off_;
    if (on_closed) on_closed(why);
  });
}

void StreamableHttpTransport::take_post_note(const Json& message) {
  // A request given up above: its POST need not be read any longer.
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object() || !params->contains("requestId")) return;
  const Json& id = (*params)["requestId"];
  for (const auto& [pid, reply] : post_ids_) {
    if (pid != id) continue;
    given_up_.push_back(id);  // its stream is not to be resumed either
    if (reply->isRunning()) reply->abort();
  }
}

QCoro::Task<void> StreamableHttpTransport::send(Json message) {
  if (closing_) throw McpError("Connection closed");
  if (!cut_off_.empty()) throw McpError(cut_off_);
  const auto method_it = message.find("method");
  const std::string method = method_it != message.end() && method_it->is_string() ? method_it->get<std::string>() : "";
  const auto id_it = message.find("id");
  std::optional<Json> id;
  if (!method.empty() && id_it != message.end()) id = *id_it;

  if (method == "initialize" && id) {
    // A new handshake starts a new session: the old one's headers no longer apply.
    init_message_ = message;
    initialized_ = false;
    session_id_.clear();
    protocol_version_.clear();
    end_streams();
  }
  if (method == "notifications/cancelled") take_post_note(message);
  if (method != "initialize") co_await wait_for_restart();

  const std::string body = to_json_line(message);
  PostResult r;
  int authorizations = 0;
  for (int attempt = 0;; ++attempt) {
    const std::string sent_session = session_id_;
    r = co_await post(body, id, [this](Json m) { deliver(std::move(m)); });
    if (closing_) throw McpError("Connection closed");
    if (!cut_off_.empty()) throw McpError(cut_off_);
    // The server wants a token, or one with more scopes: the authorizer gets one (it bounds
    // how often in a row) and the message goes again, as often as that gives a new token.
    const bool step_up = r.status == 403 && lower(r.challenge).find("insufficient_scope") != std::string::npos;
    if (authorizer_ && (r.status == 401 || step_up) && authorizations < 3) {
      ++authorizations;
      const int status = r.status;
      std::string challenge = r.challenge;
      std::string sent = r.authorization;
      const bool again = co_await authorizer_->challenged(status, std::move(challenge), std::move(sent));
      if (closing_) throw McpError("Connection closed");
      if (again) {
        --attempt;
        continue;
      }
      if (std::string why = authorizer_->problem(); !why.empty()) throw McpError(why);
    }
    const bool can_restart = r.gone && attempt == 0 && init_message_ && initialized_ && method != "initialize";
    if (!can_restart) break;
    co_await restart_session(sent_session);
  }
  if (!r.failure.empty()) {
    if (id) std::erase(given_up_, *id);
    if (r.gone) throw McpError("The server has forgotten the session (HTTP 404)");
    throw McpError(r.failure);
  }
  if (id) {
    const auto given_up = std::find(given_up_.begin(), given_up_.end(), *id);
    if (given_up != given_up_.end()) {
      given_up_.erase(given_up);
      co_return;
    }
  }
  if (id && !r.answered) {
    if (r.events && r.has_event_id) {
      // The server closed the stream before the answer: it comes on a GET stream that
      // picks up after the last event, once the server's retry time has passed.
      auto stream = std::make_shared<EventStream>();
      stream->awaiting = id;
      stream->resumes = true;
      stream->last_event_id = r.last_event_id;
      stream->has_event_id = true;
      schedule_stream(std::move(stream), reconnect_delay(0));
      co_return;
    }
    throw McpError(r.events ? "The server's event stream ended before the answer"
                            : "The server accepted the request without answering it");
  }
  if (method == "notifications/initialized") {
    initialized_ = true;
    ++sessions_started_;
    stream_lost_ = false;
    if (!get_refused_) open_stream(std::make_shared<EventStream>());
  } else if (stream_lost_ && initialized_ && !get_refused_ && !closing_) {
    stream_lost_ = false;
    open_stream(std::make_shared<EventStream>());
  }
}

std::chrono::milliseconds StreamableHttpTransport::reconnect_delay(int failures) const {
  // The server's retry after a stream it ended; twice as long for each attempt in a row that
  // brought nothing, so that a server that is down is not asked in a tight loop.
  std::chrono::milliseconds delay = server_retry_ms_ ? std::chrono::milliseconds(*server_retry_ms_) : DEFAULT_RECONNECT_DELAY;
  delay = std::clamp(delay, MIN_RECONNECT_DELAY, MAX_RECONNECT_DELAY);
  for (int i = 1; i < failures && delay < MAX_RECONNECT_DELAY; ++i) delay *= 2;
  return std::min(delay, MAX_RECONNECT_DELAY);
}

void StreamableHttpTransport::schedule_stream(std::shared_ptr<EventStream> stream, std::chrono::milliseconds delay) {
  if (closing_ || !cut_off_.empty()) return;
  if (std::find(streams_.begin(), streams_.end(), stream) == streams_.end()) streams_.push_back(stream);
  stream->reading = Reading();
  stream->timer = std::make_unique<QTimer>();
  stream->timer->setSingleShot(true);
  stream->timer->setTimerType(Qt::PreciseTimer);
  std::weak_ptr<EventStream> weak = stream;
  QObject::connect(stream->timer.get(), &QTimer::timeout, scope_.get(), [this, weak] {
    if (auto s = weak.lock()) open_stream(s);
  });
  stream->timer->start(delay);
}

void StreamableHttpTransport::open_stream(std::shared_ptr<EventStream> stream) {
  if (closing_ || !cut_off_.empty()) {
    std::erase(streams_, stream);
    return;
  }
  if (std::find(streams_.begin(), streams_.end(), stream) == streams_.end()) streams_.push_back(stream);
  QNetworkRequest req = request("text/event-stream");
  req.setRawHeader("Cache-Control", "no-cache");
  if (stream->has_event_id) req.setRawHeader("Last-Event-ID", bytes(stream->last_event_id));
  stream->reading = Reading();
  stream->got_event = false;
  stream->reading.reply = network_->get(req);
  bound_read_buffer(stream->reading.reply);
  stream->reading.max_backlog = limits_.max_backlog_bytes;
  ++streams_opened_;
  QNetworkReply* reply = stream->reading.reply;
  std::weak_ptr<EventStream> weak = stream;
  QObject::connect(reply, &QNetworkReply::metaDataChanged, scope_.get(), [this, weak, reply] {
    if (auto s = weak.lock(); s && s->reading.reply == reply) stream_read(s);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, scope_.get(), [this, weak, reply] {
    if (auto s = weak.lock(); s && s->reading.reply == reply) stream_read(s);
  });
  // Queued: an abort while its bytes are being read finishes the reply inside that reading.
  QObject::connect(
      reply, &QNetworkReply::finished, scope_.get(),
      [this, weak, reply] {
        if (auto s = weak.lock(); s && s->reading.reply == reply) stream_finished(s);
      },
      Qt::QueuedConnection);
  // Only an answer we wait for has a time limit; the server's own stream may stay quiet.
  stream->timer.reset();
  if (stream->awaiting) {
    stream->timer = std::make_unique<QTimer>();
    stream->timer->setSingleShot(true);
    QObject::connect(stream->timer.get(), &QTimer::timeout, scope_.get(), [this, weak] {
      if (auto s = weak.lock()) {
        s->reading.timed_out = true;
        give_up_stream(s, "No answer from the server within " + duration_text(read_timeout_));
      }
    });
    stream->timer->start(read_timeout_);
  }
}

void StreamableHttpTransport::stream_read(const std::shared_ptr<EventStream>& stream) {
  Reading& reading = stream->reading;
  if (!cut_off_.empty() || !reading.reply || !reading.examine(true)) return;
  if (reading.kind == Reading::Kind::Other) {
    reading.fail("The server's GET stream is " + media_type(reading.reply) + ", not an event stream");
    return;
  }
  if (reading.kind != Reading::Kind::Events) {
    reading.take([](SseEvent) {});
    return;
  }
  std::vector<Json> messages;
  reading.take([&](SseEvent event) {
    if (!cut_off_.empty()) return;
    stream->got_event = true;
    stream->failures = 0;
    if (event.oversize) {
      if (!charge(event, std::nullopt, stream->awaiting)) return;
      std::cerr << "[MCP] a remote tool server sent an event of " << event.bytes << " bytes; skipped" << std::endl;
      if (on_dropped && event.id) on_dropped(DroppedLine{event.bytes, event.id}, too_large(event.bytes));
      if (stream->awaiting && event.id && *event.id == *stream->awaiting) stream->awaiting.reset();
      return;
    }
    std::string error;
    std::optional<Json> message;
    const bool wanted = event.name == "message" && event.data.find_first_not_of(" \t\r\n") != std::string::npos;
    if (wanted) message = parse_json(event.data, &error);
    if (!charge(event, message, stream->awaiting) || !wanted) return;
    if (!message) {
      std::cerr << "[MCP] a remote tool server sent an event that is not JSON (" << error << "); skipped" << std::endl;
      return;
    }
    messages.push_back(std::move(*message));
  });
  stream->has_event_id = reading.events->has_event_id() || stream->has_event_id;
  if (reading.events->has_event_id()) stream->last_event_id = reading.events->last_event_id();
  if (reading.events->retry_ms()) server_retry_ms_ = reading.events->retry_ms();
  // The server's own stream is the connection's: what cannot be read of it ends the connection.
  if (reading.endless)
    cut_off("The server sent an event of more than " + std::to_string(mcp::MAX_CLIENT_MESSAGE_BYTES >> 20) +
            " MB without an end; it was disconnected");
  if (reading.backlog) cut_off(reading.failure);
  if (!cut_off_.empty()) return;
  // Delivered after the reading is done with: a message may end this transport's streams.
  for (auto& m : messages) {
    if (stream->awaiting && answers(m, *stream->awaiting)) {
      stream->awaiting.reset();
      stream->timer.reset();
    }
    deliver(std::move(m));
  }
}

void StreamableHttpTransport::give_up_stream(const std::shared_ptr<EventStream>& stream, const std::string& reason) {
  std::erase(streams_, stream);
  if (stream->awaiting && on_dropped && !closing_) {
    const Json id = *stream->awaiting;
    stream->awaiting.reset();
    on_dropped(DroppedLine{0, id}, reason);
  }
  stream->timer.reset();
  if (stream->reading.reply) {
    QNetworkReply* reply = std::exchange(stream->reading.reply, nullptr);
    reply->disconnect(scope_.get());
    reply->abort();
    reply->deleteLater();
  }
}

void StreamableHttpTransport::stream_finished(const std::shared_ptr<EventStream>& stream) {
  stream_read(stream);
  Reading& reading = stream->reading;
  if (!reading.reply) return;
  if (closing_) {
    give_up_stream(stream, "Connection closed");
    return;
  }
  if (!cut_off_.empty()) {
    give_up_stream(stream, cut_off_);
    return;
  }
  const std::string failure = reading.outcome();
  if (reading.refused) {
    // The server has no stream of its own to offer: nothing to reopen, and no resuming.
    if (!stream->resumes) get_refused_ = true;
    give_up_stream(stream, "The server closed the answer's stream and cannot resume it (" + failure + ")");
    return;
  }
  if (reading.gone) {
    give_up_stream(stream, "The server has forgotten the session (HTTP 404)");
    return;
  }
  if (stream->resumes && !stream->awaiting) {  // its answer came
    give_up_stream(stream, "");
    return;
  }
  if (!stream->got_event) ++stream->failures;
  if (stream->failures >= MAX_STREAM_FAILURES) {
    // The next message that goes through opens the server's stream again.
    if (!stream->resumes) stream_lost_ = true;
    std::cerr << "[MCP] the event stream of " << shown_address(url_) << " was given up after "
              << MAX_STREAM_FAILURES << " attempts" << (failure.empty() ? "" : ": " + secrets_out(failure, url_, headers_))
              << std::endl;
    give_up_stream(stream, "The server's event stream was lost" + (failure.empty() ? "" : ": " + failure));
    return;
  }
  QNetworkReply* reply = std::exchange(reading.reply, nullptr);
  reply->disconnect(scope_.get());
  reply->deleteLater();
  schedule_stream(stream, reconnect_delay(stream->failures));
}

void StreamableHttpTransport::end_streams(const std::string& reason) {
  for (auto& s : std::vector<std::shared_ptr<EventStream>>(streams_)) give_up_stream(s, reason);
  streams_.clear();
}

QCoro::Task<void> StreamableHttpTransport::close() {
  if (closing_) co_return;
  closing_ = true;
  end_streams();
  for (QNetworkReply* r : std::set<QNetworkReply*>(posts_)) r->abort();
  for (auto& w : std::exchange(restart_waiters_, {})) w->set();
  if (session_id_.empty()) co_return;
  // The server may free the session now; one that does not take DELETE (405) keeps it.
  QNetworkRequest req = request("application/json, text/event-stream");
  req.setTransferTimeout(static_cast<int>(DELETE_TIMEOUT.count()));
  QNetworkReply* reply = network_->deleteResource(req);
  bound_read_buffer(reply);  // its body is not read: the server cannot make us keep it
  auto done = AsyncEvent::create();
  QObject scope;
  QObject::connect(reply, &QNetworkReply::finished, &scope, [done] { done->set(); });
  co_await done->wait();
  reply->deleteLater();
}

// ---------------------------------------------------------------------------------------------

QCoro::Task<std::unique_ptr<Transport>> connect_remote(RemoteEndpoint endpoint) {
  if (endpoint.type == RemoteEndpoint::Type::Sse) {
    const auto timeout = endpoint.connect_timeout;
    std::string url = endpoint.url;
    HttpHeaders headers = std::move(endpoint.headers);
    // The older transport keeps one stream open: it carries the token it had when it opened.
    if (endpoint.authorizer) {
      if (std::string token = endpoint.authorizer->authorization(); !token.empty()) headers.emplace_back("Authorization", token);
    }
    ReadLimits limits = endpoint.read_limits;
    std::unique_ptr<Transport> t = co_await SseTransport::open(std::move(url), timeout, std::move(headers), limits);
    co_return t;
  }
  std::unique_ptr<Transport> t = StreamableHttpTransport::create(std::move(endpoint));
  co_return t;
}

}  // namespace korvex
