#pragma once
// A stand-in for an OpenAI-compatible chat-completions service, on 127.0.0.1 over plain
// HTTP/1.1. Replies are scripted (a queue, or a handler that sees every request), can be
// delayed (by timers: the event loop never blocks) or cut off by closing the connection.
// Connections are kept alive between requests and any number may be open at once.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "common/json.h"

class QTcpServer;
class QTcpSocket;

namespace korvex::test {

// Holds the replies given it until the test opens it: a test answers exactly when it has done
// what it wants to do while the client waits.
class ReplyGate : public QObject {
  Q_OBJECT
 public:
  bool is_open() const { return open_; }
  void open() {
    if (open_) return;
    open_ = true;
    Q_EMIT opened();
  }

 Q_SIGNALS:
  void opened();

 private:
  bool open_ = false;
};

struct FakeReply {
  int status = 200;
  std::string body;
  int delay_ms = 0;                   // answer after this long (a timer, not a sleep)
  // Drop the connection instead of answering. Qt quietly sends a request once more when its
  // connection drops unanswered, so one failed exchange takes two such replies.
  bool close_without_reply = false;
  std::map<std::string, std::string> headers;  // extra response headers, e.g. Location
  std::shared_ptr<ReplyGate> gate;  // when set, the reply waits for it to open (then the delay)
  // The Content-Length sent instead of the body's own (a reply that claims more than it brings).
  std::optional<std::uint64_t> declared_length;

  // A streamed reply: when `events` is not empty the body is an event stream (chunked transfer),
  // one element written every `event_interval_ms`, each as it is (its "data: " and blank line
  // included, so a test can send broken ones). Events from `gate_at` on wait for `mid_gate`;
  // `cut` drops the connection after the last event instead of ending the body.
  std::vector<std::string> events;
  int event_interval_ms = 0;
  std::size_t gate_at = static_cast<std::size_t>(-1);
  std::shared_ptr<ReplyGate> mid_gate;
  bool cut = false;

  static FakeReply json(const Json& body, int status = 200);
  static FakeReply streamed(std::vector<std::string> events, int event_interval_ms = 0);
};

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, query included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The body parsed as JSON; a null value when it is not JSON.
  Json json() const;
  std::string header(const std::string& lower_name) const;
};

class FakeChatService : public QObject {
  Q_OBJECT
 public:
  explicit FakeChatService(QObject* parent = nullptr);
  ~FakeChatService() override;

  // Listens on a free port of 127.0.0.1.
  bool start();
  // Stops listening and drops every open connection.
  void stop();

  int port() const;
  std::string root_url() const;  // "http://127.0.0.1:PORT"
  std::string base_url() const;  // "http://127.0.0.1:PORT/api/v1"

  // Replies are used in order, one per request; an empty queue answers 500.
  void enqueue(FakeReply reply);
  // A 200 chat.completion whose choices[0].message is `assistant_message`.
  void enqueue_message(Json assistant_message, std::optional<Json> usage = std::nullopt);
  // When set, answers every request instead of the queue.
  void set_handler(std::function<FakeReply(const RecordedRequest&)> handler);
  std::size_t pending_replies() const { return queue_.size(); }
  void clear_replies() { queue_.clear(); }

  const std::vector<RecordedRequest>& requests() const { return requests_; }
  void clear_requests() { requests_.clear(); }
  // Connections accepted so far (keep-alive reuse shows as fewer connections than requests).
  int connections_accepted() const { return connections_accepted_; }
  // Connections that have gone, by either side (a client that gives up a request closes its).
  int connections_closed() const { return connections_closed_; }

  // Building blocks for scripted replies.
  static Json completion_body(Json assistant_message, std::optional<Json> usage = std::nullopt);
  static Json assistant(std::optional<std::string> content, Json tool_calls = Json());
  static Json tool_call(const std::string& id, const std::string& name, const Json& arguments);
  // A tool call whose "arguments" text is given verbatim (for malformed arguments).
  static Json tool_call_raw(const std::string& id, const std::string& name, const std::string& arguments_text);
  // The event stream a service writes for `assistant_message`: a first chunk with the role, the
  // content and each call's arguments text in pieces of `piece_bytes` bytes (so pieces end inside
  // escapes and characters), the finish chunk, the usage chunk when given, and "data: [DONE]".
  static std::vector<std::string> stream_events(const Json& assistant_message, std::optional<Json> usage = std::nullopt,
                                                std::size_t piece_bytes = 4);
  static std::string event(const Json& chunk);  // "data: {...}\n\n"

 Q_SIGNALS:
  void request_received();

 private:
  void on_new_connection();
  void on_ready_read(QTcpSocket* socket);
  void process(QTcpSocket* socket);
  void answer(QTcpSocket* socket, const RecordedRequest& request);
  void write_reply(QTcpSocket* socket, const FakeReply& reply, bool keep_alive);
  void write_event(QTcpSocket* socket, std::shared_ptr<FakeReply> reply, std::size_t next, bool keep_alive);

  QTcpServer* server_ = nullptr;
  std::deque<FakeReply> queue_;
  std::function<FakeReply(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  std::map<QTcpSocket*, std::string> buffers_;
  std::map<QTcpSocket*, bool> busy_;
  int connections_accepted_ = 0;
  int connections_closed_ = 0;
  int completion_counter_ = 0;
};

}  // namespace korvex::test
