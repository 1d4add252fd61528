#pragma once
// JSON-RPC 2.0 client session over a message transport (the child's pipes or an SSE stream).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>

#include "common/cancel.h"
#include "common/json.h"
#include "common/line_framer.h"


namespace korvex {

// Any failure on a connection: transport gone, error response, handshake refused.
class McpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a handler of a server's request: the error response it is answered with.
class PeerRequestError : public McpError {
 public:
  PeerRequestError(int code, const std::string& message) : McpError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A notifications/progress for one of our requests.
struct ProgressUpdate {
  double progress = 0;
  std::optional<double> total;
  std::string message;  // as the server sent it (callers bound it for showing)
};

// Moves whole JSON-RPC messages. Messages arrive through on_message; on_closed fires once,
// with the reason, when the peer is gone for good.
class Transport {
 public:
  virtual ~Transport() = default;
  // Throws McpError when the message cannot be handed over.
  virtual QCoro::Task<void> send(Json message) = 0;
  // Ends the connection (for a child: closes its input and waits for it to exit, then kills it).
  // Never throws; on_closed is not called for a close we asked for.
  virtual QCoro::Task<void> close() = 0;

  std::function<void(Json)> on_message;
  std::function<void(std::string)> on_closed;
  // A message too large to take: the request it answers (or, without a readable id, every
  // request still waiting) must fail rather than wait for a reply that will never come.
  std::function<void(const DroppedLine&, std::string reason)> on_dropped;
};

struct PendingReply;

class JsonRpcSession : public std::enable_shared_from_this<JsonRpcSession> {
 public:
  explicit JsonRpcSession(std::unique_ptr<Transport> transport);
  ~JsonRpcSession();

  // Sends a request and waits for its response: gives the "result" member, throws McpError with
  // "MCP error {code}: {message}" for an error response, the closing reason when the peer goes
  // away, "Request timed out" after `timeout`, and korvex::Cancelled when `cancel` fires (the
  // peer is then told with notifications/cancelled). While a handler of the server's own
  // requests is at work (a person answering its question) the time limit keeps starting again.
  QCoro::Task<Json> request(std::string method, Json params, CancelTokenPtr cancel = nullptr,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The same with a progress token (the request's id) in its "_meta": every notifications/progress
  // for it reaches `on_progress` and starts the time limit afresh, but never past `longest`
  // from the start.
  QCoro::Task<Json> request_with_progress(std::string method, Json params, CancelTokenPtr cancel,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          std::function<void(const ProgressUpdate&)> on_progress,
                                          std::chrono::milliseconds longest);
  QCoro::Task<void> notify(std::string method, Json params);

  // The server's notifications other than progress (method, params; params may be null).
  std::function<void(const std::string&, const Json&)> on_notification;
  // The server's requests other than ping: gives the result or throws PeerRequestError. While
  // it runs it counts among the replies on their way. Empty: every such request gets
  // "Method not found".
  std::function<QCoro::Task<Json>(std::string method, Json params)> on_request;

  // Answers the server's requests of one method: the handler's value is the result, a
  // PeerRequestError (or any other exception) the error. A handler may take minutes (a person
  // answering): it waits beside our own calls and ping, and its token fires when the server
  // cancels the request or the session ends, after which nothing is sent. At most
  // MAX_HANDLED_PEER_REQUESTS wait at once; more are refused at once.
  using PeerRequestHandler = std::function<QCoro::Task<Json>(Json params, CancelTokenPtr cancel)>;
  void handle_requests(std::string method, PeerRequestHandler handler);
  static constexpr int MAX_HANDLED_PEER_REQUESTS = 4;
  int handled_peer_requests() const { return static_cast<int>(handled_.size()); }

  bool is_open() const { return open_; }
  // Called once when the peer's side ends the session (not for a close we asked for).
  std::function<void()> on_peer_closed;
  const std::string& close_reason() const { return close_reason_; }
  QCoro::Task<void> close();

 private:
  void handle_message(Json message);
  void handle_closed(std::string reason);
  void handle_dropped(const DroppedLine& dropped, const std::string& reason);
  void fail_all(const std::string& reason);
  void answer_peer_request(const Json& id, const std::string& method, Json params);
  void handle_progress(const Json& params);
  QCoro::Task<Json> request_impl(std::string method, Json params, CancelTokenPtr cancel,
                                 std::optional<std::chrono::milliseconds> timeout,
                                 std::function<void(const ProgressUpdate&)> on_progress,
                                 std::optional<std::chrono::milliseconds> longest);
  void start_handled_request(const Json& id, const PeerRequestHandler& handler, Json params);
  void cancel_handled(const Json& request_id);
  static QCoro::Task<void> run_handled(std::shared_ptr<JsonRpcSession> self, PeerRequestHandler handler, Json id,
                                       Json params, CancelTokenPtr cancel);

  std::unique_ptr<Transport> transport_;
  std::map<std::int64_t, std::shared_ptr<PendingReply>> pending_;
  std::int64_t next_id_ = 1;
  // Our replies to the server's requests that its transport has not taken yet (a POST in
  // flight); bounded, so that a server cannot make us queue work without end.
  int replies_in_flight_ = 0;
  bool told_unanswered_ = false;
  std::map<std::string, PeerRequestHandler> handlers_;
  // The server's requests a handler is working on, by the id's JSON text.
  std::map<std::string, CancelTokenPtr> handled_;
  bool open_ = true;
  std::string close_reason_;
};

}  // namespace korvex
