#include "mcp/transports.h"

#include <algorithm>
#include <iostream>
#include <set>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#ifndef Q_OS_WIN
#include <csignal>
#include <unistd.h>
#else
// Only named for the process-group calls, which do nothing here.
#define SIGKILL 9
#define SIGTERM 15
#endif

#include "common/async_event.h"
#include "common/json_text.h"
#include "common/secret_pipe.h"
#include "common/shown_address.h"
#include "common/text.h"
#include "mcp/protocol.h"

namespace korvex {

namespace {

// Arms a timer that sets `event` after `ms`; lives as long as the returned object.
std::unique_ptr<QTimer> arm_timer(const std::shared_ptr<AsyncEvent>& event, std::chrono::milliseconds ms) {
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  // The lambda holds its own reference to the event. A waiter cannot tell a timeout from the real
  // event, so callers check the process state or the endpoint after waking.
  QObject::connect(timer.get(), &QTimer::timeout, [event] { event->set(); });
  timer->start(ms);
  return timer;
}

// Parses one line of a peer's output; a line that is not JSON is reported and skipped.
std::optional<Json> parse_line(std::string_view line, const char* peer) {
  // Blank lines are skipped without a report. The caller gets nullopt for them just as for bad
  // JSON.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  std::string error;
  std::optional<Json> value = parse_json(line, &error);
  if (!value) std::cerr << "[MCP] " << peer << " sent a line that is not JSON (" << error << "); skipped" << std::endl;
  return value;
}

// What an event may carry beyond its message: field names, an id, blank lines.
constexpr std::size_t EVENT_SLACK_BYTES = 64 * 1024;
constexpr std::size_t MAX_AWAITED_IDS = 4096;
// What is read of the answer to a message we POSTed before the rest is given up.
constexpr std::size_t ACCEPTED_BODY_BYTES = 64 * 1024;

std::string too_large(std::size_t bytes) {
  return "The server's reply was dropped: " + std::to_string(bytes) + " bytes, over the limit of " +
         std::to_string(mcp::MAX_CLIENT_MESSAGE_BYTES >> 20) + " MB";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ServerLog

void ServerLog::append(std::string_view bytes) {
  ++version_;
  // A chunk that fills the limit alone replaces everything held: with a limit of 10, a chunk of 12
  // bytes keeps its last 10.
  if (bytes.size() >= limit_) {
    data_.assign(bytes.substr(bytes.size() - limit_));
    return;
  }
  // Drops just the overflow from the front: with a limit of 10, 8 bytes held and 5 new, 3 go and
  // 10 remain. The check above keeps the erased count below the size held.
  if (data_.size() + bytes.size() > limit_) data_.erase(0, data_.size() + bytes.size() - limit_);
  data_.append(bytes);
}

// Up to three bytes are skipped because a UTF-8 character has at most three continuation bytes. A
// front of 0x82 0xAC, the tail of a three-byte character, is passed over whole; data_ itself is
// not changed.
std::string ServerLog::text() const {
  // The front may start inside a character that fell off: skip its continuation bytes.
  std::size_t start = 0;
  while (start < data_.size() && start < 3 && (static_cast<unsigned char>(data_[start]) & 0xC0) == 0x80) ++start;
  return sanitize_utf8(std::string_view(data_).substr(start));
}

// ---------------------------------------------------------------------------------------------
// StdioTransport

StdioTransport::StdioTransport()
    : scope_(std::make_unique<QObject>()), framer_(mcp::MAX_CLIENT_MESSAGE_BYTES) {}

StdioTransport::~StdioTransport() {
  // Must come first: killing the process below could otherwise raise signals that call into a
  // half-destroyed transport.
  scope_.reset();
  if (process_) {
    if (process_->state() != QProcess::NotRunning) process_->kill();
    signal_group(SIGKILL);
    process_->deleteLater();
  }
}

// The negative id addresses a process group. The test for a positive group_ matters because kill
// with 0 would signal our own group.
void StdioTransport::signal_group(int sig) {
#ifndef Q_OS_WIN
  // The whole group: what the server started goes with it. A group that is gone already
  // gives ESRCH, which is what we want.
  if (group_ > 0) ::kill(-static_cast<pid_t>(group_), sig);
#else
  (void)sig;
#endif
}

qint64 StdioTransport::process_id() const { return process_ ? process_->processId() : 0; }

QCoro::Task<std::unique_ptr<StdioTransport>> StdioTransport::start(
    std::string command, std::vector<std::string> args, std::optional<std::map<std::string, std::string>> env,
    std::optional<HandedSecret> secret, StdioOptions options) {
  std::unique_ptr<StdioTransport> t(new StdioTransport);
  if (options.max_message) t->framer_ = LineFramer(options.max_message);
  auto* process = new QProcess();
  t->process_ = process;
  t->options_ = options;
  process->setProgram(qstr(command));
  QStringList qargs;
  for (const auto& a : args) qargs << qstr(a);
  process->setArguments(qargs);
  if (!options.cwd.empty()) process->setWorkingDirectory(qstr(options.cwd));
  process->setProcessChannelMode(options.log ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  if (env) {
    e.clear();
    for (const auto& [k, v] : *env) e.insert(qstr(k), qstr(v));
  }
  std::optional<int> secret_fd;
#ifndef Q_OS_WIN
  if (secret) {
    secret_fd = secret_pipe(secret->value);
    if (!secret_fd) {
      delete process;
      t->process_ = nullptr;
      throw McpError("Failed to start " + command + ": cannot hand over its key");
    }
    e.insert(qstr(secret->fd_variable), QString::number(*secret_fd));
  }
  {
    const int fd = secret_fd ? *secret_fd : -1;
    const bool own_group = options.own_group;
    if (fd >= 0 || own_group)
      process->setChildProcessModifier([fd, own_group] {
        if (fd >= 0) keep_across_exec(fd);
        if (own_group) ::setsid();
      });
  }
#else
  // Windows hands no descriptors to a child this way; its caller passes the key otherwise.
  if (secret) {
    delete process;
    t->process_ = nullptr;
    throw McpError("Failed to start " + command + ": a key cannot be handed over through a pipe here");
  }
#endif
  if (env || secret) process->setProcessEnvironment(e);

  StdioTransport* raw = t.get();
  QObject::connect(process, &QProcess::readyReadStandardOutput, raw->scope_.get(), [raw] { raw->read_output(); });
  QObject::connect(process, &QProcess::bytesWritten, raw->scope_.get(), [raw](qint64 n) { raw->written(n); });
  if (options.log)
    QObject::connect(process, &QProcess::readyReadStandardError, raw->scope_.get(), [raw] {
      const QByteArray data = raw->process_->readAllStandardError();
      raw->options_.log->append(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
    });
  QObject::connect(process, &QProcess::finished, raw->scope_.get(),
                   [raw](int code, QProcess::ExitStatus status) { raw->handle_finished(code, status == QProcess::CrashExit); });

  // A program that does not exist must fail at once, not after QProcess's own 30 s wait.
  auto started = AsyncEvent::create();
  QObject scope;
  QObject::connect(process, &QProcess::started, &scope, [started] { started->set(); });
  QObject::connect(process, &QProcess::errorOccurred, &scope, [started](QProcess::ProcessError) { started->set(); });
  process->start();
  // The child has its copy (or none, when it did not start).
#ifndef Q_OS_WIN
  if (secret_fd) ::close(*secret_fd);
#endif
  co_await started->wait();
  if (process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart)
    throw McpError("Failed to start " + command + ": " + sstr(process->errorString()));
  if (options.own_group) t->group_ = process->processId();
  co_return t;
}

// Outside strict mode a bad line is reported and skipped; in strict mode it ends the connection.
void StdioTransport::take_line(std::string_view line) {
  // One chunk can hold several lines, and those after the one that failed still arrive here.
  if (failed_) return;
  if (!options_.strict) {
    if (auto msg = parse_line(line, "the tool server"); msg && on_message) on_message(std::move(*msg));
    return;
  }
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  std::string error;
  std::optional<Json> value = parse_json(line, &error);
  if (!value) {
    // Cutting to 400 bytes first avoids converting a huge line just to quote its start. The cut
    // may split a character, hence the sanitizing.
    fail("the server wrote a line that is not a protocol message (" + error + "): " +
         sanitize_utf8(char_left(sanitize_utf8(line.substr(0, 400)), 80)));
    return;
  }
  if (on_message) on_message(std::move(*value));
}

// Ends a connection whose server broke the protocol. finished_ is set before the kill, so that
// handle_finished() returns early when the exit is signalled and the reason recorded here stands.
void StdioTransport::fail(const std::string& reason) {
  if (failed_ || finished_ || closing_) return;
  failed_ = true;
  finished_ = true;
  exit_reason_ = "Connection closed: " + reason;
  if (options_.log) options_.log->append("[korvex] " + reason + "\n");
  if (process_ && process_->state() != QProcess::NotRunning) process_->kill();
  signal_group(SIGKILL);
  if (on_closed) on_closed(exit_reason_);
}

void StdioTransport::read_output() {
  // Read even after a failure, so that the process's buffer is emptied.
  const QByteArray data = process_->readAllStandardOutput();
  if (failed_) return;
  framer_.feed(
      std::string_view(data.constData(), static_cast<std::size_t>(data.size())),
      [this](std::string_view line) { take_line(line); },
      [this](const DroppedLine& d) {
        if (options_.strict) {
          fail("the server sent a message of " + std::to_string(d.bytes) + " bytes, over the limit of " +
               std::to_string(framer_.max_line()) + " bytes");
          return;
        }
        std::cerr << "[MCP] the tool server sent a message of " << d.bytes << " bytes; skipped" << std::endl;
        if (on_dropped) on_dropped(d, too_large(d.bytes));
      });
  // A peer that keeps writing one endless line is stopped at the limit, not at its end.
  if (options_.strict && framer_.passing_over())
    fail("the server sent a message over the limit of " + std::to_string(framer_.max_line()) + " bytes");
}

void StdioTransport::handle_finished(int code, bool crashed) {
  // The rest of its group goes with it.
  signal_group(SIGKILL);
  if (finished_) return;
  // Output written just before the exit is delivered first, then a last line without its newline,
  // and only then is the closing reported.
  read_output();
  framer_.finish([this](std::string_view line) { take_line(line); }, [](const DroppedLine&) {});
  finished_ = true;
  exit_reason_ = crashed ? "Connection closed: the server process was killed"
                         : "Connection closed: the server process exited with code " + std::to_string(code);
  if (!closing_ && on_closed) on_closed(exit_reason_);
}

void StdioTransport::written(qint64 bytes) {
  taken_ += static_cast<std::uint64_t>(bytes);
  while (!message_ends_.empty() && message_ends_.front() <= taken_) message_ends_.pop_front();
}

std::uint64_t StdioTransport::waiting_bytes() const {
  // The message being read may be as long as a call needs; what waits behind it is the backlog.
  return message_ends_.empty() ? 0 : queued_ - message_ends_.front();
}

QCoro::Task<void> StdioTransport::send(Json message) {
  if (closing_ || finished_ || !process_ || process_->state() != QProcess::Running)
    throw McpError(exit_reason_.empty() ? std::string("Connection closed") : exit_reason_);
  std::string line = to_json_line(message);
  line.push_back('\n');
  // QProcess queues what the pipe cannot take yet and writes it as the child reads.
  process_->write(line.data(), static_cast<qint64>(line.size()));
  queued_ += line.size();
  message_ends_.push_back(queued_);
  if (waiting_bytes() > MAX_STDIO_WRITE_BACKLOG) {
    fail("it does not read its input (" + std::to_string(waiting_bytes() >> 10) +
         " KB of messages are waiting for it)");
    throw McpError(exit_reason_);
  }
  co_return;
}

// Closes in stages, each ended by the exit or by a timer: end of input, then terminate, then kill.
// With its own group that takes at most about 1 + 1 + 1 = 3 seconds, otherwise 2 + 1 + 1 = 4.
// Setting closing_ first makes send() throw and keeps our own closing out of on_closed.
QCoro::Task<void> StdioTransport::close() {
  if (closing_) co_return;
  closing_ = true;
  if (!process_ || process_->state() == QProcess::NotRunning) {
    // The server may be gone while processes it started still run in its group.
    signal_group(SIGKILL);
    co_return;
  }

  // End of input asks the server to exit; one that does not is killed.
  auto exited = AsyncEvent::create();
  QObject scope;
  QObject::connect(process_, &QProcess::finished, &scope, [exited] { exited->set(); });
  process_->closeWriteChannel();
  {
    // Someone else's server gets less time: several of them close together within the
    // window's own limit.
    auto timer = arm_timer(exited, std::chrono::milliseconds(options_.own_group ? 1000 : 2000));
    co_await exited->wait();
  }
  // Tells an exit from a timeout, since both set the event.
  if (process_->state() != QProcess::NotRunning) {
    // Asked first, so that it can end what it started; killed when it does not go.
    auto terminated = AsyncEvent::create();
    QObject::connect(process_, &QProcess::finished, &scope, [terminated] { terminated->set(); });
    process_->terminate();
    signal_group(SIGTERM);
    auto timer = arm_timer(terminated, std::chrono::milliseconds(1000));
    co_await terminated->wait();
  }
  if (process_->state() != QProcess::NotRunning) {
    auto killed = AsyncEvent::create();
    QObject::connect(process_, &QProcess::finished, &scope, [killed] { killed->set(); });
    process_->kill();
    signal_group(SIGKILL);
    auto timer = arm_timer(killed, std::chrono::milliseconds(1000));
    co_await killed->wait();
  }
  // Sweeps up group members that outlived the server, also when it left by itself at the first
  // stage.
  signal_group(SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// SseTransport

namespace {
int default_port(const QUrl& u) { return u.port(u.scheme() == "https" ? 443 : 80); }
// Ports are compared after filling in the scheme's default, so an https URL without a port matches
// one with port 443, while http and https on the same host differ.
bool same_origin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         default_port(a) == default_port(b);
}
}  // namespace

SseTransport::SseTransport()
    : scope_(std::make_unique<QObject>()),
      network_(new QNetworkAccessManager()),
      events_(mcp::MAX_CLIENT_MESSAGE_BYTES) {}

SseTransport::~SseTransport() {
  // Goes first because abort() emits finished, which would otherwise run stream_ended() during
  // destruction.
  scope_.reset();
  if (stream_) stream_->abort();
  network_->deleteLater();  // takes the replies with it
}

QCoro::Task<std::unique_ptr<SseTransport>> SseTransport::open(std::string url, std::chrono::milliseconds connect_timeout,
                                                              HttpHeaders headers, ReadLimits limits) {
  std::unique_ptr<SseTransport> t(new SseTransport);
  t->headers_ = std::move(headers);
  t->limits_ = limits;
  t->budget_ = ReadBudget(limits);
  t->url_ = QUrl(qstr(url), QUrl::StrictMode);
  if (!t->url_.isValid() || (t->url_.scheme() != "http" && t->url_.scheme() != "https") || t->url_.host().isEmpty())
    throw McpError("Invalid server URL: " + shown_address(url));

  QNetworkRequest request(t->url_);
  for (const auto& [name, value] : t->headers_) request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  request.setRawHeader("Accept", "text/event-stream");
  request.setRawHeader("Cache-Control", "no-cache");
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);

  auto ready = AsyncEvent::create();
  t->on_endpoint_ = [ready] { ready->set(); };
  SseTransport* raw = t.get();
  t->stream_ = t->network_->get(request);
  bound_read_buffer(t->stream_);
  QObject::connect(t->stream_, &QNetworkReply::readyRead, raw->scope_.get(), [raw] { raw->read_stream(); });
  QObject::connect(t->stream_, &QNetworkReply::finished, raw->scope_.get(), [raw] { raw->stream_ended(); });
  {
    auto timer = arm_timer(ready, connect_timeout);
    co_await ready->wait();
  }
  t->on_endpoint_ = nullptr;
  if (t->endpoint_.isEmpty()) {
    std::string reason = t->setup_error_.empty() ? "Timed out waiting for the server's endpoint event" : t->setup_error_;
    co_await t->close();
    throw McpError(reason);
  }
  co_return t;
}

void SseTransport::read_stream() {
  if (!stream_ || !cut_off_.empty()) return;
  const QVariant status = stream_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && status.toInt() != 200) {
    if (setup_error_.empty()) setup_error_ = "HTTP " + std::to_string(status.toInt()) + " from the event stream";
    stream_->abort();
    return;
  }
  // The reply's read buffer is bounded: a backlog past this means that bound did not hold.
  if (static_cast<std::size_t>(stream_->bytesAvailable()) > limits_.max_backlog_bytes) {
    cut_off("The server sent faster than its events could be read (over " +
            std::to_string(limits_.max_backlog_bytes >> 20) + " MB waiting); it was disconnected");
    return;
  }
  const QByteArray data = stream_->readAll();
  since_event_ += static_cast<std::size_t>(data.size());
  events_.feed(std::string_view(data.constData(), static_cast<std::size_t>(data.size())), [this](SseEvent event) {
    since_event_ = 0;
    take_event(std::move(event));
  });
  // An event that never ends is never one: its bytes are dropped as they come, but the one
  // stream of the connection gives nothing else.
  if (since_event_ > mcp::MAX_CLIENT_MESSAGE_BYTES + EVENT_SLACK_BYTES)
    cut_off("The server sent an event of more than " + std::to_string(mcp::MAX_CLIENT_MESSAGE_BYTES >> 20) +
            " MB without an end; it was disconnected");
}

bool SseTransport::charge(std::size_t bytes, const std::optional<Json>& answer_id) {
  if (!cut_off_.empty()) return false;
  // The answers to our own requests are ours to read whatever their size; everything else counts.
  if (answer_id) {
    if (const auto it = std::find(awaited_.begin(), awaited_.end(), *answer_id); it != awaited_.end()) {
      awaited_.erase(it);
      return true;
    }
  }
  if (budget_.take(std::max<std::size_t>(bytes, 1))) return true;
  cut_off("The server sent " + budget_.exceeded_text() + "; it was disconnected");
  return false;
}

void SseTransport::cut_off(const std::string& reason) {
  if (!cut_off_.empty() || closing_ || ended_) return;
  cut_off_ = reason;
  if (endpoint_.isEmpty() && setup_error_.empty()) setup_error_ = reason;
  std::cerr << "[MCP] a remote tool server was disconnected: " << reason << std::endl;
  // In a turn of its own: this runs inside the reading of the stream it ends.
  QTimer::singleShot(0, scope_.get(), [this] {
    if (stream_ && !ended_) stream_->abort();
  });
}

void SseTransport::take_event(SseEvent event) {
  const std::string& name = event.name;
  const std::string& data = event.data;
  if (!cut_off_.empty()) return;
  if (event.oversize) {
    if (!charge(event.bytes, name == "message" ? event.id : std::nullopt)) return;
    std::cerr << "[MCP] a remote tool server sent an event of " << event.bytes << " bytes; skipped" << std::endl;
    if (name == "message" && on_dropped) on_dropped(DroppedLine{event.bytes, event.id}, too_large(event.bytes));
    else if (name == "endpoint" && endpoint_.isEmpty()) setup_error_ = "The server sent an over-size endpoint event";
    return;
  }

  if (name != "message") {
    if (!charge(event.bytes, std::nullopt)) return;
  }
  if (name == "endpoint") {
    if (!endpoint_.isEmpty()) return;
    const QUrl resolved = url_.resolved(QUrl(qstr(data)));
    // Our messages go where the stream says; a stream must not send them to another host.
    if (!resolved.isValid() || !same_origin(resolved, url_)) {
      setup_error_ = "The server's endpoint " + shown_address(data) + " is not on the same origin as " + shown_address(url_);
      stream_->abort();
      return;
    }
    endpoint_ = resolved;
    if (on_endpoint_) on_endpoint_();
    return;
  }
  if (name != "message") return;
  std::optional<Json> msg = parse_line(data, "a remote tool server");
  std::optional<Json> answer_id;
  if (msg && msg->is_object() && !msg->contains("method") && msg->contains("id")) answer_id = (*msg)["id"];
  if (!charge(event.bytes, answer_id)) return;
  if (msg && on_message) on_message(std::move(*msg));
}

void SseTransport::stream_ended() {
  if (ended_) return;
  ended_ = true;
  std::string reason = setup_error_;
  if (reason.empty() && stream_) {
    const QVariant status = stream_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
      reason = "HTTP " + std::to_string(status.toInt()) + " from the event stream";
    else if (stream_->error() != QNetworkReply::NoError)
      reason = sstr(stream_->errorString());
  }
  if (endpoint_.isEmpty()) {
    if (setup_error_.empty()) setup_error_ = reason.empty() ? "The event stream ended before the endpoint event" : reason;
    if (on_endpoint_) on_endpoint_();
    return;
  }
  if (!cut_off_.empty()) {
    if (!closing_ && on_closed) on_closed(cut_off_);
    return;
  }
  if (!closing_ && on_closed) on_closed("Connection closed: the event stream ended" + (reason.empty() ? "" : " (" + reason + ")"));
}

QCoro::Task<void> SseTransport::send(Json message) {
  if (!cut_off_.empty()) throw McpError(cut_off_);
  if (closing_ || ended_) throw McpError("Connection closed");
  if (message.contains("method") && message.contains("id")) {
    // Its answer comes on the stream; ids of requests given up on are not kept for ever.
    if (awaited_.size() >= MAX_AWAITED_IDS) awaited_.erase(awaited_.begin());
    awaited_.push_back(message["id"]);
  }
  QNetworkRequest request(endpoint_);
  for (const auto& [name, value] : headers_) request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  request.setTransferTimeout(30000);
  // Our requests go before our answers to the server's own: those must never hold a call up.
  request.setPriority(message.contains("method") && message.contains("id") ? QNetworkRequest::HighPriority
                                                                            : QNetworkRequest::LowPriority);
  const std::string body = to_json_line(message);
  QNetworkReply* reply = network_->post(request, QByteArray(body.data(), static_cast<qsizetype>(body.size())));
  // Only the status counts: what comes with it is passed over, and a long one is not waited for.
  bound_read_buffer(reply);
  auto passed_over = std::make_shared<std::size_t>(0);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, passed_over] {
    *passed_over += static_cast<std::size_t>(reply->readAll().size());
    if (*passed_over > ACCEPTED_BODY_BYTES) reply->abort();
  });

  auto done = AsyncEvent::create();
  QObject scope;
  QObject::connect(reply, &QNetworkReply::finished, &scope, [done] { done->set(); });
  co_await done->wait();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const auto error = reply->error();
  const std::string error_text = sstr(reply->errorString());
  reply->deleteLater();
  if (error != QNetworkReply::NoError && status == 0) throw McpError("Sending to the server failed: " + error_text);
  if (status < 200 || status >= 300) throw McpError("Sending to the server failed: HTTP " + std::to_string(status));
}

QCoro::Task<void> SseTransport::close() {
  if (closing_) co_return;
  closing_ = true;
  // With closing_ already set, the finished signal from this abort does not reach on_closed.
  if (stream_ && !ended_) stream_->abort();
  // Posts still in flight finish with an error as the manager goes away with this transport.
  co_return;
}

}  // namespace korvex
