#include "llm/llm_client.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>

#include "common/diagnostics.h"
#include "common/read_budget.h"
#include "common/sse_reader.h"
#include "common/json_text.h"
#include "common/text.h"
#include "common/truncate.h"
#include "llm/reply_stream.h"

namespace korvex {
namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

int timeout_ms(double seconds) {
  if (!(seconds > 0)) return 0;  // Qt reads 0 as "no time-out"
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Replies belong to their manager, which close() may take down first; the guard only
// deletes a reply that still exists.
struct ReplyGuard {
  QPointer<QNetworkReply> reply;
  explicit ReplyGuard(QNetworkReply* r) : reply(r) {}
  ~ReplyGuard() {
    if (reply) reply->deleteLater();
  }
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
};

const char* const CLOSED = "The client was closed while the request was in flight";

// Waits, or less when either token fires.
QCoro::Task<void> wait_unless(std::chrono::milliseconds delay, CancelTokenPtr cancel, CancelTokenPtr closed) {
  if ((cancel && cancel->is_cancelled()) || closed->is_cancelled()) co_return;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  if (cancel) QObject::connect(cancel.get(), &CancelToken::cancelled, &timer, [&timer] { timer.start(0); });
  QObject::connect(closed.get(), &CancelToken::cancelled, &timer, [&timer] { timer.start(0); });
  timer.start(delay);
  co_await &timer;
}

// A cancelled call ends with Cancelled, one whose client was closed with the closing error.
void check_live(const CancelTokenPtr& cancel, const CancelTokenPtr& closed) {
  if (cancel && cancel->is_cancelled()) throw Cancelled();
  if (closed->is_cancelled()) throw LLMError(CLOSED, false);
}

// Whether a failure before any HTTP status arrived may pass on another attempt.
bool transport_error_retryable(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
      return false;  // a malformed address: no attempt will do better
    default:
      return true;  // time-outs, refused or dropped connections, TLS, protocol trouble
  }
}

// A reply body as people read it in an error entry: one line, a few hundred characters.
constexpr std::size_t SHOWN_BODY_CHARS = 300;
// Larger error bodies are not worth parsing for their message; their head is shown as it is.
constexpr std::size_t MAX_PARSED_ERROR_BODY = 1 << 20;

std::string_view body_view(const QByteArray& data) { return {data.constData(), static_cast<std::size_t>(data.size())}; }

std::string shown_body(const QByteArray& data) { return readable_line(body_view(data), SHOWN_BODY_CHARS); }

// The service's own words in an error body: "error" when it is text, else "error"."message",
// else "message", else "detail"; only members that are non-blank text count.
std::optional<std::string> service_message(std::string_view body) {
  if (body.size() > MAX_PARSED_ERROR_BODY) return std::nullopt;
  const std::optional<Json> parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto text_of = [](const Json& object, const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string line = readable_line(it->get_ref<const std::string&>(), SHOWN_BODY_CHARS);
    if (line.empty()) return std::nullopt;
    return line;
  };
  if (const auto error = parsed->find("error"); error != parsed->end()) {
    std::optional<std::string> found = error->is_object() ? text_of(*error, "message") : text_of(*parsed, "error");
    if (found) return found;
  }
  if (std::optional<std::string> found = text_of(*parsed, "message")) return found;
  return text_of(*parsed, "detail");
}

// The one text of a failed status: "HTTP 500: The server had an error"; the body itself only
// when it names no message, and nothing after the status when it is empty.
std::string http_error_text(int status, const QByteArray& data) {
  std::string shown = service_message(body_view(data)).value_or(shown_body(data));
  std::string text = "HTTP " + std::to_string(status);
  if (!shown.empty()) text += ": " + shown;
  return text;
}

// The failure of a finished exchange, if it failed: no answer, a broken transfer, or a status
// outside 2xx.
void throw_failure(QNetworkReply* raw, const QByteArray& data, double timeout) {
  const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QNetworkReply::NetworkError error = raw->error();
  if (status == 0 || (status >= 200 && status < 300 && error != QNetworkReply::NoError)) {
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", timeout);
      throw LLMError(std::string("Request timed out (no progress for ") + secs + "s)", true, status);
    }
    throw LLMError("Network error: " + sstr(raw->errorString()), transport_error_retryable(error), status);
  }
  if (status < 200 || status >= 300) throw LLMError(http_error_text(status, data), status >= 500, status);
}

// What an event may carry beyond its data: field names, an id, blank lines.
constexpr std::size_t EVENT_SLACK_BYTES = 64 * 1024;

std::string too_large_text() {
  return "The reply is larger than " + std::to_string(LLMClient::MAX_STREAM_BYTES >> 20) + " MB";
}

// A connection to a reply that refers to the reading coroutine's frame: it must end with the
// frame, since the reply itself is only deleted later and may still signal.
struct FrameConnection {
  QMetaObject::Connection connection;
  FrameConnection(QMetaObject::Connection c) : connection(std::move(c)) {}  // NOLINT: wraps a connection
  FrameConnection(const FrameConnection&) = delete;
  FrameConnection& operator=(const FrameConnection&) = delete;
  ~FrameConnection() { QObject::disconnect(connection); }
};

// A reply that says it is too large fails before its body is read.
QMetaObject::Connection refuse_declared_oversize(QNetworkReply* raw, std::optional<LLMError>& failure) {
  return QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, &failure] {
    const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
    if (failure || !length.isValid() || length.toULongLong() <= LLMClient::MAX_STREAM_BYTES) return;
    failure = LLMError(too_large_text() + " (it declares " + std::to_string(length.toULongLong()) + " bytes)", false);
    raw->abort();
  });
}

std::string number_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return to_json_line(v);
}

long long count_of(const Json& usage, const char* key) {
  const auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return it->get<long long>();
}

std::string metrics_line(double elapsed, const Json& body) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", elapsed);
  std::string line = std::string("[LLM METRICS] elapsed=") + buf + "s";
  const auto usage_it = body.is_object() ? body.find("usage") : body.end();
  if (body.is_object() && usage_it != body.end() && usage_it->is_object()) {
    const Json& usage = *usage_it;
    const auto prompt = usage.find("prompt_tokens");
    if (prompt != usage.end() && !prompt->is_null()) line += " | prompt=" + number_text(*prompt);
    const auto gen = usage.find("completion_tokens");
    if (gen != usage.end() && !gen->is_null()) {
      line += " | generated=" + number_text(*gen);
      if (gen->is_number() && elapsed > 0) {
        std::snprintf(buf, sizeof buf, "%.1f", gen->get<double>() / elapsed);
        line += std::string(" | tps=") + buf;
      }
    }
  }
  return line;
}

}  // namespace

LLMClient::LLMClient(std::string api_key, std::string base_url, std::string model, bool debug_llm_calls, double timeout,
                     int retries)
    : api_key_(trim(api_key)),
      base_url_(without_trailing_slashes(std::move(base_url))),
      model_(std::move(model)),
      debug_llm_calls_(debug_llm_calls),
      print_bodies_(debug_llm_calls && qEnvironmentVariable(LLM_BODIES_VARIABLE) == QLatin1String("1")),
      timeout_(timeout),
      retries_(retries < 0 ? 0 : retries) {
  if (api_key_.empty()) throw std::invalid_argument("API key is required");
}

LLMClient::~LLMClient() { close(); }

QNetworkAccessManager* LLMClient::network() {
  // No suspension between the check and the creation: concurrent first calls share one pool.
  if (!network_) network_ = new QNetworkAccessManager();
  return network_;
}

void LLMClient::close() {
  // Requests in flight are aborted and waits between attempts end; their coroutines resume
  // and leave normally with the closing error.
  const CancelTokenPtr closed = std::exchange(closed_, make_cancel_token());
  closed->cancel();
  QNetworkAccessManager* nam = std::exchange(network_, nullptr);
  if (nam) nam->deleteLater();
}

Json LLMClient::build_body(const std::vector<Message>& messages, const std::optional<Json>& tools,
                           const std::optional<Json>& extra_params, bool stream) const {
  Json wire = Json::array();
  for (const auto& m : messages) wire.push_back(m.to_wire());
  Json body = Json::object();
  body["model"] = model_;
  body["messages"] = std::move(wire);
  body["stream"] = stream;
  if (stream) body["stream_options"] = Json{{"include_usage", true}};
  if (tools && tools->is_array() && !tools->empty()) body["tools"] = *tools;
  if (extra_params && extra_params->is_object())
    for (auto it = extra_params->begin(); it != extra_params->end(); ++it) body[it.key()] = it.value();
  return body;
}

QCoro::Task<Completion> LLMClient::complete(std::vector<Message> messages, std::optional<Json> tools,
                                            std::optional<Json> extra_params, CancelTokenPtr cancel) {
  std::string text = to_json_line(build_body(messages, tools, extra_params));
  co_return co_await request(std::move(text), std::move(cancel), false, nullptr);
}

QCoro::Task<Completion> LLMClient::complete_live(std::vector<Message> messages, std::optional<Json> tools,
                                                 std::optional<Json> extra_params, CancelTokenPtr cancel,
                                                 LiveReplySink live) {
  std::string text = to_json_line(build_body(messages, tools, extra_params, true));
  co_return co_await request(std::move(text), std::move(cancel), true, std::move(live));
}

QCoro::Task<Completion> LLMClient::request(std::string text, CancelTokenPtr cancel, bool streamed, LiveReplySink live) {
  if (print_bodies_) write_diagnostic("\n[LLM REQUEST]\n" + text + "\n\n");

  const CancelTokenPtr closed = closed_;
  const int total = retries_ + 1;
  for (int n = 1;; ++n) {
    if (n >= 2) {
      const long long delay = 1LL << std::min(n - 2, 40);
      if (debug_llm_calls_)
        write_diagnostic("[LLM RETRY] Attempt " + std::to_string(n) + "/" + std::to_string(total) + " after " +
                         std::to_string(delay) + "s delay\n");
      co_await wait_unless(retry_unit_ * delay, cancel, closed);
      check_live(cancel, closed);
    }
    const auto started = std::chrono::steady_clock::now();
    Json reply;
    try {
      if (streamed) {
        reply = co_await attempt_streamed(text, cancel, closed, live);
      } else {
        reply = co_await attempt(text, cancel, closed);
      }
    } catch (const LLMError& e) {
      if (!e.retryable() || n >= total) throw;
      // What the failed attempt showed goes: the next one starts its reply afresh.
      if (live) live(std::make_shared<const LiveReply>());
      continue;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (print_bodies_) write_diagnostic("\n[LLM RESPONSE]\n" + to_json_indented(reply, 2) + "\n\n");
    if (debug_llm_calls_) write_diagnostic(metrics_line(elapsed, reply) + "\n\n");
    co_return parse_reply(reply);
  }
}

QNetworkRequest LLMClient::chat_request() const {
  QNetworkRequest request(QUrl(qstr(base_url_ + "/chat/completions")));
  request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + api_key_));
  request.setRawHeader("Content-Type", "application/json");
  request.setTransferTimeout(timeout_ms(timeout_));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  return request;
}

QCoro::Task<Json> LLMClient::attempt(std::string body, CancelTokenPtr cancel, CancelTokenPtr closed) {
  check_live(cancel, closed);
  QNetworkReply* raw = network()->post(chat_request(), QByteArray::fromStdString(body));
  const ReplyGuard guard(raw);
  bound_read_buffer(raw);
  if (cancel) QObject::connect(cancel.get(), &CancelToken::cancelled, raw, [raw] { raw->abort(); });
  QObject::connect(closed.get(), &CancelToken::cancelled, raw, [raw] { raw->abort(); });
  // Taken as it arrives, within the same bound as a streamed reply.
  std::optional<LLMError> failure;
  QByteArray data;
  const FrameConnection declared = refuse_declared_oversize(raw, failure);
  auto take = [&] {
    if (failure || !raw->isOpen()) return;
    data += raw->readAll();
    if (static_cast<std::size_t>(data.size()) <= MAX_STREAM_BYTES) return;
    failure = LLMError(too_large_text(), false);
    QByteArray().swap(data);
    raw->abort();
  };
  const FrameConnection reading = QObject::connect(raw, &QNetworkReply::readyRead, raw, take);
  co_await raw;
  QObject::disconnect(reading.connection);
  check_live(cancel, closed);
  if (failure) throw *failure;

  const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // A reply that timed out is closed; reading it unopened only draws a warning.
  take();
  if (failure) throw *failure;
  throw_failure(raw, data, timeout_);

  std::string why;
  std::optional<Json> parsed = parse_json(body_view(data), &why);
  if (!parsed) throw LLMError("The reply is not JSON (" + why + "): " + shown_body(data), false, status);
  co_return std::move(*parsed);
}

QCoro::Task<Json> LLMClient::attempt_streamed(std::string body, CancelTokenPtr cancel, CancelTokenPtr closed,
                                              LiveReplySink live) {
  check_live(cancel, closed);
  QNetworkReply* raw = network()->post(chat_request(), QByteArray::fromStdString(body));
  const ReplyGuard guard(raw);
  bound_read_buffer(raw);
  if (cancel) QObject::connect(cancel.get(), &CancelToken::cancelled, raw, [raw] { raw->abort(); });
  QObject::connect(closed.get(), &CancelToken::cancelled, raw, [raw] { raw->abort(); });

  // Read as it arrives: an event stream chunk by chunk, anything else (an error body, or a
  // service that answers the whole reply at once) kept until the end, both within bounds.
  auto live_reply = std::make_shared<LiveReply>();
  ReplyStreamAssembler assembler;
  SseEventReader events(MAX_STREAM_EVENT_BYTES);
  QByteArray whole;
  std::size_t received = 0;
  std::size_t since_event = 0;  // bytes of the stream since its last complete event
  std::optional<bool> streamed;  // decided by the first bytes' headers
  std::optional<LLMError> failure;
  const FrameConnection declared = refuse_declared_oversize(raw, failure);
  bool live_changed = false;
  const auto oversize_event = [] {
    return LLMError("The reply stream has an event larger than " + std::to_string(MAX_STREAM_EVENT_BYTES >> 20) + " MB",
                    false);
  };
  auto take_event = [&](SseEvent event) {
    since_event = 0;
    if (failure || assembler.saw_done()) return;
    if (event.oversize) {
      failure = oversize_event();
      return;
    }
    if (!valid_utf8(event.data)) {
      // Its text cannot be shown or kept as it is: the reply is not passed on with a hole in it.
      failure = LLMError("The reply stream has a piece that is not valid UTF-8 text: " + readable_line(event.data, 100),
                         false);
      return;
    }
    std::string why;
    if (assembler.take(event.data, &why) == ReplyStreamAssembler::Took::Malformed) {
      // One bad chunk costs only what it carried; the call's arguments are checked whole later.
      write_diagnostic("[LLM WARNING] Skipped a malformed stream chunk (" + why + "): " +
                       readable_line(event.data, 100) + "\n");
      return;
    }
    if (assembler.update_live(*live_reply)) live_changed = true;
  };
  auto on_ready = [&] {
    if (failure) return;
    const QByteArray data = raw->readAll();
    received += static_cast<std::size_t>(data.size());
    if (received > MAX_STREAM_BYTES) {
      failure = LLMError("The reply is larger than " + std::to_string(MAX_STREAM_BYTES >> 20) + " MB", false);
      raw->abort();
      return;
    }
    if (!streamed) {
      const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const QString type = raw->header(QNetworkRequest::ContentTypeHeader).toString();
      streamed = status >= 200 && status < 300 && type.contains(QLatin1String("text/event-stream"), Qt::CaseInsensitive);
    }
    if (!*streamed) {
      whole += data;
      return;
    }
    since_event += static_cast<std::size_t>(data.size());
    try {
      events.feed(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), take_event);
    } catch (const LLMError& e) {
      failure = e;
    }
    // An event that never ends is never delivered: it fails once it is past the bound.
    if (!failure && since_event > MAX_STREAM_EVENT_BYTES + EVENT_SLACK_BYTES) failure = oversize_event();
    if (failure) {
      raw->abort();
      return;
    }
    if (!std::exchange(live_changed, false) || !live) return;
    // Last, and with copies: whoever is shown the text may cancel, which aborts the reply and can
    // finish this coroutine, frame and all, before the call returns.
    const LiveReplySink show = live;
    const std::shared_ptr<const LiveReply> shown = live_reply;
    show(shown);
  };
  const FrameConnection reading = QObject::connect(raw, &QNetworkReply::readyRead, raw, on_ready);
  co_await raw;
  QObject::disconnect(reading.connection);
  check_live(cancel, closed);
  if (raw->isOpen() && raw->bytesAvailable() > 0) on_ready();
  if (failure) throw *failure;

  if (streamed && *streamed) {
    // The reply is whole once its choice has finished, whether or not "[DONE]" followed and
    // however the connection ended after it.
    if (assembler.finished()) co_return assembler.reply_body();
    // A stall is reported as the time-out it is; a dropped or a cleanly closed connection alike
    // as a reply cut short.
    const QNetworkReply::NetworkError error = raw->error();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
      throw_failure(raw, QByteArray(), timeout_);
    throw LLMError("The reply stream ended before the reply was complete", true,
                   raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
  }
  throw_failure(raw, whole, timeout_);
  const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  std::string why;
  std::optional<Json> parsed = parse_json(body_view(whole), &why);
  if (!parsed) throw LLMError("The reply is not JSON (" + why + "): " + shown_body(whole), false, status);
  co_return std::move(*parsed);
}

Completion LLMClient::parse_reply(const Json& body) {
  if (!body.is_object()) throw LLMError("The reply is not a JSON object", false);
  const auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array()) throw LLMError("The reply has no \"choices\"", false);
  if (choices->empty()) throw LLMError("The reply has no first choice", false);
  const Json& choice = (*choices)[0];
  const auto msg_it = choice.is_object() ? choice.find("message") : choice.end();
  if (!choice.is_object() || msg_it == choice.end() || !msg_it->is_object())
    throw LLMError("The reply's first choice has no \"message\"", false);
  const Json& msg = *msg_it;

  std::vector<ToolCall> calls;
  if (const auto tc = msg.find("tool_calls"); tc != msg.end() && tc->is_array()) {
    for (const Json& entry : *tc) {
      if (!entry.is_object()) continue;
      ToolCall call;
      if (const auto id = entry.find("id"); id != entry.end() && !id->is_null())
        call.id = id->is_string() ? id->get<std::string>() : to_json_line(*id);
      const Json fn = entry.contains("function") && entry["function"].is_object() ? entry["function"] : Json::object();
      if (const auto name = fn.find("name"); name != fn.end() && name->is_string()) call.name = trim(name->get<std::string>());
      const auto args = fn.find("arguments");
      if (args == fn.end() || args->is_null())
        call.arguments = Json::object();
      else if (args->is_string())
        call.arguments = parse_json_safe(args->get_ref<const std::string&>());
      else  // some services send the object itself
        call.arguments = args->is_object() ? *args : Json::object();
      calls.push_back(std::move(call));
    }
  }

  std::optional<std::string> reasoning;
  for (const char* key : {"reasoning_content", "reasoning", "thinking"}) {
    const auto it = msg.find(key);
    if (it != msg.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      reasoning = it->get<std::string>();
      break;
    }
  }

  std::optional<std::string> content;
  if (const auto c = msg.find("content"); c != msg.end() && !c->is_null())
    content = c->is_string() ? c->get<std::string>() : to_json_line(*c);

  Completion out;
  out.message = Message::assistant(std::move(content), std::move(calls), std::move(reasoning));
  if (const auto u = body.find("usage"); u != body.end() && u->is_object() && !u->empty())
    out.usage = TokenUsage{count_of(*u, "prompt_tokens"), count_of(*u, "completion_tokens")};
  return out;
}

QCoro::Task<std::pair<std::string, std::optional<Json>>> validate_api_key(std::string api_key, std::string base_url,
                                                                          CancelTokenPtr cancel) {
  using Result = std::pair<std::string, std::optional<Json>>;
  if (cancel && cancel->is_cancelled()) throw Cancelled();
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(qstr(without_trailing_slashes(base_url) + "/account")));
  request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + trim(api_key)));
  request.setTransferTimeout(15000);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* raw = network.get(request);  // deleted with the manager
  if (cancel) QObject::connect(cancel.get(), &CancelToken::cancelled, raw, [raw] { raw->abort(); });
  // The account is a few fields; a reply far larger than that is not one, and is not kept.
  constexpr qint64 MAX_ACCOUNT_BYTES = 1 << 20;
  QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw](qint64 received, qint64) {
    if (received > MAX_ACCOUNT_BYTES) raw->abort();
  });
  co_await raw;
  if (cancel && cancel->is_cancelled()) throw Cancelled();

  const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status == 401 || status == 403) co_return Result{"invalid_key", std::nullopt};
  if (status == 200 && raw->error() == QNetworkReply::NoError && raw->isOpen() &&
      raw->bytesAvailable() <= MAX_ACCOUNT_BYTES) {
    const QByteArray data = raw->readAll();
    std::optional<Json> account =
        parse_json(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
    // A 200 that is not an account object is no proof either way.
    if (account && account->is_object()) co_return Result{"ok", std::move(*account)};
  }
  co_return Result{"server_unavailable", std::nullopt};
}

}  // namespace korvex
