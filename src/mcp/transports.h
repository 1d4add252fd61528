#pragma once
// The ways we reach a tool server: a child process's pipes, HTTP with Server-Sent Events, and
// streamable HTTP (one POST per message, answers as JSON or as an event stream).
#include <chrono>
#include <functional>
#include <set>
#include <utility>
#include <cstdint>
#include <deque>
#include <string_view>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include "common/async_event.h"
#include "mcp/jsonrpc.h"
#include "common/read_budget.h"
#include "common/sse_reader.h"

class QProcess;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace korvex {

// Extra request headers of a remote server's entry (an authorisation token, say): sent with
// every request the transport makes.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Who signs our requests to a server that asks for a bearer token (mcp/oauth). The transport
// sends `authorization()` with every request; on a 401, or a 403 naming insufficient_scope, it
// asks `challenged` with the status, the WWW-Authenticate header and the authorization it had
// sent, and sends the message again when that gives true.
class HttpAuthorizer {
 public:
  virtual ~HttpAuthorizer() = default;
  virtual std::string authorization() const = 0;  // "Bearer ..." or empty
  virtual QCoro::Task<bool> challenged(int status, std::string www_authenticate, std::string sent) = 0;
  // Why the last challenge could not be answered ("Sign in needed", ...); empty when it was.
  virtual std::string problem() const { return {}; }
};

// A remote tool server as the user's file or the build configuration names it.
struct RemoteEndpoint {
  enum class Type { Http, Sse };
  Type type = Type::Http;  // "http" (streamable HTTP) unless the entry says "sse"
  std::string url;
  HttpHeaders headers;
  // How long one request may wait for its answer's next sign of life (a byte of a JSON answer,
  // an event of a stream) before it fails: keep it at least as long as the call's own limit.
  std::chrono::milliseconds read_timeout{300000};
  // How long an "sse" server may take to announce where messages go.
  std::chrono::milliseconds connect_timeout{15000};
  // What the server may make us read unasked before it is disconnected.
  ReadLimits read_limits;
  // Signs the requests of a server that asks for it; none: a 401 fails the request.
  std::shared_ptr<HttpAuthorizer> authorizer;
};

// The one way in for a remote entry (type http or sse). "http" is ready at once: nothing goes
// over the network before the first message, the initialize request. "sse" is ready once the
// stream has announced its endpoint. Throws McpError for an address that is not http(s) with a
// host, or an event stream that cannot be opened. Remote servers the user configured may be on
// this machine or the local network: no address policy applies, as for the build's servers.
//   QCoro::Task<std::unique_ptr<Transport>> connect_remote(RemoteEndpoint endpoint);
QCoro::Task<std::unique_ptr<Transport>> connect_remote(RemoteEndpoint endpoint);

// A secret for the child that must stay out of its environment: it reads it from an
// inherited pipe whose descriptor number the variable holds (common/secret_pipe).
struct HandedSecret {
  std::string fd_variable;
  std::string value;
};

// The last bytes a child wrote to its standard error: older text falls off the front, so a
// chatty or runaway server costs at most `limit` bytes. Shared between the successive
// children of one server, so a restart keeps what the one before said.
class ServerLog {
 public:
  explicit ServerLog(std::size_t limit = 64 * 1024) : limit_(limit) {}
  void append(std::string_view bytes);
  // The kept text, valid UTF-8 (a character cut at the front is dropped).
  std::string text() const;
  std::size_t size() const { return data_.size(); }
  // Counts every append, so a viewer can tell whether anything new came.
  std::uint64_t version() const { return version_; }

 private:
  std::size_t limit_;
  std::string data_;
  std::uint64_t version_ = 0;
};

// How a child other than our own tool server is run.
struct StdioOptions {
  std::string cwd;  // empty: ours
  // A session (process group) of its own: closing it ends everything it started.
  bool own_group = false;
  // Its standard error goes here instead of ours.
  std::shared_ptr<ServerLog> log;
  // A line that is not JSON, or a message over the limit, ends the connection with the reason
  // (a peer that writes anything else on the protocol channel cannot be trusted with it).
  bool strict = false;
  std::size_t max_message = 0;  // 0: the client's usual limit
};

// One JSON object per line on the child's stdin/stdout; the child's stderr goes to ours.
class StdioTransport : public Transport {
 public:
  // Throws McpError when the program cannot be started.
  static QCoro::Task<std::unique_ptr<StdioTransport>> start(std::string command, std::vector<std::string> args,
                                                            std::optional<std::map<std::string, std::string>> env,
                                                            std::optional<HandedSecret> secret,
                                                            StdioOptions options);
  // Our own tool server's way: standard error passed through, no group of its own.
  static QCoro::Task<std::unique_ptr<StdioTransport>> start(std::string command, std::vector<std::string> args,
                                                            std::optional<std::map<std::string, std::string>> env,
                                                            std::optional<HandedSecret> secret = std::nullopt) {
    StdioOptions options;
    return start(std::move(command), std::move(args), std::move(env), std::move(secret), std::move(options));
  }
  ~StdioTransport() override;

  QCoro::Task<void> send(Json message) override;
  QCoro::Task<void> close() override;
  qint64 process_id() const;
  // What we have written that the child has not read yet, beyond the message it is reading.
  std::uint64_t waiting_bytes() const;

 private:
  StdioTransport();
  void written(qint64 bytes);
  void read_output();
  void take_line(std::string_view line);
  void handle_finished(int code, bool crashed);
  // Ends the connection from our side because of what the child sent.
  void fail(const std::string& reason);
  void signal_group(int sig);

  std::unique_ptr<QObject> scope_;  // context of every connection; destroyed first
  QProcess* process_ = nullptr;
  StdioOptions options_;
  qint64 group_ = 0;  // the child's process group when it has its own
  bool failed_ = false;
  LineFramer framer_;
  bool closing_ = false;
  bool finished_ = false;
  std::string exit_reason_;
  // Where each message we wrote ends in the stream of our bytes, and how far the child has read.
  std::deque<std::uint64_t> message_ends_;
  std::uint64_t queued_ = 0;
  std::uint64_t taken_ = 0;
};

// More of our bytes than this waiting for a child to read them (beyond the message it is
// reading) stops it: it does not read its input, and what we write would only pile up.
inline constexpr std::uint64_t MAX_STDIO_WRITE_BACKLOG = 1 << 20;

// GET the event stream, wait for the "endpoint" event, POST every message there; the server's
// messages arrive as "message" events on the stream.
class SseTransport : public Transport {
 public:
  // Throws McpError when the stream cannot be opened or announces no usable endpoint in time.
  static QCoro::Task<std::unique_ptr<SseTransport>> open(std::string url, std::chrono::milliseconds connect_timeout,
                                                         HttpHeaders headers, ReadLimits limits);
  ~SseTransport() override;

  QCoro::Task<void> send(Json message) override;
  QCoro::Task<void> close() override;

 private:
  SseTransport();
  void read_stream();
  void take_event(SseEvent event);
  void stream_ended();
  // Counts an event; the answer to one of our requests (`answer_id`) is not counted. False once
  // the budget is spent and the connection is being ended.
  bool charge(std::size_t bytes, const std::optional<Json>& answer_id);
  // Ends the connection from our side because of what the server sent.
  void cut_off(const std::string& reason);

  std::unique_ptr<QObject> scope_;
  QNetworkAccessManager* network_ = nullptr;
  QNetworkReply* stream_ = nullptr;
  QUrl url_;
  HttpHeaders headers_;
  QUrl endpoint_;
  std::string setup_error_;  // why the stream failed before the endpoint came
  SseEventReader events_;
  ReadLimits limits_;
  ReadBudget budget_{limits_};
  std::size_t since_event_ = 0;  // bytes of the stream since its last complete event
  std::vector<Json> awaited_;    // ids of our requests whose answers have not come
  std::string cut_off_;          // why we ended the connection, once we have
  bool closing_ = false;
  bool ended_ = false;
  std::function<void()> on_endpoint_;
};

// Streamable HTTP: every message is POSTed to the one address; a request's answer comes back as
// JSON or on an event stream of that POST. The session the server names at initialize is sent
// with every later request; the optional GET stream carries the server's own messages and is
// reopened (after the server's "retry", with Last-Event-ID) when it ends. A POST stream that
// ends before its answer is resumed the same way. When the server has forgotten the session
// (404), the transport starts a new one itself, repeating the handshake it saw, and sends the
// message again: the session above it never notices. A failed POST fails only its own message;
// the next one connects again.
class StreamableHttpTransport : public Transport {
 public:
  // Throws McpError for an address that is not http(s) with a host.
  static std::unique_ptr<StreamableHttpTransport> create(RemoteEndpoint endpoint);
  ~StreamableHttpTransport() override;

  QCoro::Task<void> send(Json message) override;
  // Ends the streams and, when a session was started, DELETEs it (the answer is not awaited
  // for long, and a refusal is fine).
  QCoro::Task<void> close() override;

  const std::string& session_id() const { return session_id_; }
  // 1 after the first handshake, one more for each session started after the server forgot one.
  int sessions_started() const { return sessions_started_; }
  // How many GET streams were opened (first opening and reconnections).
  int event_streams_opened() const { return streams_opened_; }

 private:
  struct Reading;
  struct EventStream;
  struct PostResult;

  StreamableHttpTransport();
  QNetworkRequest request(const char* accept) const;
  QCoro::Task<PostResult> post(std::string body, std::optional<Json> id, std::function<void(Json)> sink);
  QCoro::Task<void> restart_session(std::string forgotten);
  QCoro::Task<void> wait_for_restart();
  void deliver(Json message);
  void take_post_note(const Json& message);
  void open_stream(std::shared_ptr<EventStream> stream);
  void stream_read(const std::shared_ptr<EventStream>& stream);
  void stream_finished(const std::shared_ptr<EventStream>& stream);
  void schedule_stream(std::shared_ptr<EventStream> stream, std::chrono::milliseconds delay);
  void give_up_stream(const std::shared_ptr<EventStream>& stream, const std::string& reason);
  void end_streams(const std::string& reason = "The server has forgotten the session (HTTP 404)");
  std::chrono::milliseconds reconnect_delay(int failures) const;
  // Counts an event the server sent unasked (not the answer `answering` waits for); past the
  // budget the connection is ended. False once it has been.
  bool charge(const SseEvent& event, const std::optional<Json>& message, const std::optional<Json>& answering);
  // Ends every stream and request, and the connection, because of what the server sent.
  void cut_off(const std::string& reason);

  std::unique_ptr<QObject> scope_;
  QNetworkAccessManager* network_ = nullptr;
  QUrl url_;
  HttpHeaders headers_;
  std::shared_ptr<HttpAuthorizer> authorizer_;
  std::chrono::milliseconds read_timeout_{300000};
  ReadLimits limits_;
  ReadBudget budget_{limits_};
  std::string cut_off_;  // why we ended the connection, once we have
  std::string session_id_;
  std::string protocol_version_;
  std::optional<Json> init_message_;  // the handshake as the session above sent it
  bool initialized_ = false;          // the handshake's closing notification went through
  bool closing_ = false;
  bool restarting_ = false;
  std::vector<std::shared_ptr<AsyncEvent>> restart_waiters_;
  std::set<QNetworkReply*> posts_;                    // in flight, aborted on close
  std::vector<std::pair<Json, QNetworkReply*>> post_ids_;  // request id -> its POST
  std::vector<Json> given_up_;  // requests cancelled above while their POST was read
  std::vector<std::shared_ptr<EventStream>> streams_;
  bool get_refused_ = false;  // the server offers no GET stream (405)
  bool stream_lost_ = false;  // the server's stream was given up after failed attempts
  std::optional<long long> server_retry_ms_;
  int sessions_started_ = 0;
  int streams_opened_ = 0;
};

}  // namespace korvex
