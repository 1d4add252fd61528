#include "mcp/jsonrpc.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include <QObject>
#include <QTimer>

#include "common/async_event.h"
#include "mcp/protocol.h"

namespace korvex {

struct PendingReply {
  enum class Outcome { Waiting, Result, Error, Cancelled, TimedOut };
  Outcome outcome = Outcome::Waiting;
  Json result;
  std::string error;
  std::shared_ptr<AsyncEvent> event = AsyncEvent::create();
  // Set while the request waits and asked for progress.
  std::function<void(const ProgressUpdate&)> progress;
  std::function<void()> renew;

  // Only the first outcome counts: a response that comes after a timeout changes nothing here.
  // Callers store the result or error before calling, because the waiter reads them once the event
  // is set.
  void finish(Outcome o) {
    if (outcome != Outcome::Waiting) return;
    outcome = o;
    event->set();
  }
};

namespace {
// `keep` holds the session, and with it the transport behind the raw pointer, until the send ends.
// A successful send leaves the entry waiting for its response; a failed one must finish it, since
// no response will come.
QCoro::Task<void> send_for(std::shared_ptr<JsonRpcSession> keep, Transport* transport, Json message,
                           std::shared_ptr<PendingReply> pending) {
  try {
    co_await transport->send(std::move(message));
  } catch (const std::exception& e) {
    pending->error = e.what();
    pending->finish(PendingReply::Outcome::Error);
  }
}
}  // namespace

JsonRpcSession::JsonRpcSession(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
  // The callbacks capture a bare `this`, so the destructor has to clear them before the members
  // go.
  transport_->on_message = [this](Json m) { handle_message(std::move(m)); };
  transport_->on_closed = [this](std::string reason) { handle_closed(std::move(reason)); };
  transport_->on_dropped = [this](const DroppedLine& d, std::string reason) { handle_dropped(d, reason); };
}

JsonRpcSession::~JsonRpcSession() {
  transport_->on_message = nullptr;
  transport_->on_closed = nullptr;
  transport_->on_dropped = nullptr;
  fail_all("Connection closed");
}

QCoro::Task<Json> JsonRpcSession::request(std::string method, Json params, CancelTokenPtr cancel,
                                          std::optional<std::chrono::milliseconds> timeout) {
  return request_impl(std::move(method), std::move(params), std::move(cancel), timeout, nullptr, std::nullopt);
}

QCoro::Task<Json> JsonRpcSession::request_with_progress(std::string method, Json params, CancelTokenPtr cancel,
                                                        std::optional<std::chrono::milliseconds> timeout,
                                                        std::function<void(const ProgressUpdate&)> on_progress,
                                                        std::chrono::milliseconds longest) {
  return request_impl(std::move(method), std::move(params), std::move(cancel), timeout, std::move(on_progress),
                      longest);
}

QCoro::Task<Json> JsonRpcSession::request_impl(std::string method, Json params, CancelTokenPtr cancel,
                                               std::optional<std::chrono::milliseconds> timeout,
                                               std::function<void(const ProgressUpdate&)> on_progress,
                                               std::optional<std::chrono::milliseconds> longest) {
  auto self = shared_from_this();  // the session outlives every request it has in flight
  if (!open_) throw McpError(close_reason_);
  if (cancel && cancel->is_cancelled()) throw Cancelled();

  const std::int64_t id = next_id_++;
  auto pending = std::make_shared<PendingReply>();
  pending_[id] = pending;

  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  if (longest) {
    // The id is the token: it is unique among our requests on this session.
    if (!params.is_object()) params = Json::object();
    if (!params.contains("_meta") || !params["_meta"].is_object()) params["_meta"] = Json::object();
    params["_meta"]["progressToken"] = id;
  }
  if (!params.is_null()) message["params"] = std::move(params);

  QObject scope;  // ends the connections below with this frame
  if (cancel)
    QObject::connect(cancel.get(), &CancelToken::cancelled, &scope,
                     [pending] { pending->finish(PendingReply::Outcome::Cancelled); });
  QTimer timer;
  if (timeout) {
    timer.setSingleShot(true);
    // While the server waits for the user to answer one of its questions, our calls to it
    // are not its slowness: their time limit starts again.
    QObject::connect(&timer, &QTimer::timeout, &scope, [this, pending, &timer, timeout] {
      if (!handled_.empty()) {
        timer.start(*timeout);
        return;
      }
      pending->finish(PendingReply::Outcome::TimedOut);
    });
    timer.start(*timeout);
  }
  if (longest) {
    pending->progress = std::move(on_progress);
    if (timeout) {
      // Each sign of life gives the call its limit again, up to the longest it may take.
      const auto deadline = std::chrono::steady_clock::now() + *longest;
      const auto limit = *timeout;
      QTimer* t = &timer;
      pending->renew = [t, deadline, limit] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) t->start(std::min(limit, left));
      };
    }
  }

  // Sent alongside the wait, so that a token or time limit ends the wait even while a
  // slow peer is still taking the message (an HTTP POST).
  send_for(self, transport_.get(), std::move(message), pending);
  co_await pending->event->wait();
  pending_.erase(id);
  pending->progress = nullptr;
  pending->renew = nullptr;

  switch (pending->outcome) {
    case PendingReply::Outcome::Result: co_return std::move(pending->result);
    case PendingReply::Outcome::Error: throw McpError(pending->error);
    case PendingReply::Outcome::Cancelled:
    case PendingReply::Outcome::TimedOut: {
      // The peer may stop the work; its late answer, if any, is dropped by id.
      if (open_) {
        Json note = Json::object();
        note["requestId"] = id;
        note["reason"] = pending->outcome == PendingReply::Outcome::Cancelled ? "Cancelled" : "Request timed out";
        try {
          co_await notify("notifications/cancelled", std::move(note));
        } catch (const std::exception&) {
        }
      }
      if (pending->outcome == PendingReply::Outcome::Cancelled) throw Cancelled();
      throw McpError("Request timed out");
    }
    case PendingReply::Outcome::Waiting: break;
  }
  throw McpError("Internal error: request resumed without an outcome");
}

// Carries no id, so no response is awaited: it completes when the transport has taken the message,
// and a send failure goes to the caller.
QCoro::Task<void> JsonRpcSession::notify(std::string method, Json params) {
  auto self = shared_from_this();
  if (!open_) throw McpError(close_reason_);
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (!params.is_null()) message["params"] = std::move(params);
  co_await transport_->send(std::move(message));
}

namespace {
// How many of our replies to a server's own requests may be on their way at once. A reply over
// HTTP is a POST of its own: more of them would only take the connections our calls need.
// Requests that come while the replies before them are still on their way are not answered:
// a server that asks faster than it takes the answers gets no more of them, and nothing of
// ours queues up behind it. (Over a child's pipes a reply is taken at once, into a buffer that
// the transport bounds: a child that does not read is stopped there.)
constexpr int MAX_REPLIES_IN_FLIGHT = 2;

QCoro::Task<void> send_reply(std::shared_ptr<JsonRpcSession> keep, Transport* transport, Json message, int* in_flight) {
  try {
    co_await transport->send(std::move(message));
  } catch (const std::exception&) {
  }
  --*in_flight;
}
}  // namespace

void JsonRpcSession::handle_message(Json message) {
  if (!message.is_object()) return;
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method == message.end()) {
    // A response to one of ours. Ids we never sent (or already gave up on) are dropped.
    if (id == message.end() || !id->is_number_integer()) return;
    const auto it = pending_.find(id->get<std::int64_t>());
    if (it == pending_.end()) return;
    auto pending = it->second;
    if (const auto err = message.find("error"); err != message.end()) {
      std::string text = "MCP error";
      if (err->is_object()) {
        const auto code = err->find("code");
        const auto msg = err->find("message");
        if (code != err->end() && code->is_number()) text += " " + code->dump();
        text += ": ";
        text += msg != err->end() && msg->is_string() ? msg->get<std::string>() : std::string("unknown error");
      }
      pending->error = std::move(text);
      pending->finish(PendingReply::Outcome::Error);
    } else if (const auto res = message.find("result"); res != message.end()) {
      pending->result = std::move(*res);
      pending->finish(PendingReply::Outcome::Result);
    } else {
      pending->error = "Malformed response from the server";
      pending->finish(PendingReply::Outcome::Error);
    }
    return;
  }
  // Requests from the server: ping, the methods someone handles at length, the others it may
  // ask, and a refusal for the rest.
  if (!open_ || !method->is_string()) return;
  const std::string& name = method->get_ref<const std::string&>();
  Json params = message.contains("params") ? std::move(message["params"]) : Json();
  if (id == message.end()) {
    if (name == "notifications/progress") {
      handle_progress(params);
      return;
    }
    // The server giving up on a question of its own closes that question.
    if (name == "notifications/cancelled" && params.is_object())
      if (const auto request = params.find("requestId"); request != params.end()) cancel_handled(*request);
    if (on_notification) on_notification(name, params);
    return;
  }
  if (const auto handler = handlers_.find(name); handler != handlers_.end() && (id->is_string() || id->is_number_integer())) {
    start_handled_request(*id, handler->second, params.is_null() ? Json::object() : std::move(params));
    return;
  }
  answer_peer_request(*id, name, std::move(params));
}

void JsonRpcSession::handle_requests(std::string method, PeerRequestHandler handler) {
  if (handler)
    handlers_[std::move(method)] = std::move(handler);
  else
    handlers_.erase(method);
}

void JsonRpcSession::start_handled_request(const Json& id, const PeerRequestHandler& handler, Json params) {
  const std::string key = id.dump();
  if (handled_.size() >= static_cast<std::size_t>(MAX_HANDLED_PEER_REQUESTS) || handled_.count(key)) {
    // A server that asks again before we have answered gets its refusal like any other reply.
    if (replies_in_flight_ >= MAX_REPLIES_IN_FLIGHT) return;
    Json err = Json::object();
    err["code"] = mcp::INTERNAL_ERROR;
    err["message"] = handled_.count(key) ? "A request with this id is already being answered"
                                         : "Too many requests are waiting for an answer";
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = std::move(err);
    ++replies_in_flight_;
    send_reply(shared_from_this(), transport_.get(), std::move(reply), &replies_in_flight_);
    return;
  }
  CancelTokenPtr cancel = make_cancel_token();
  handled_[key] = cancel;
  run_handled(shared_from_this(), handler, id, std::move(params), cancel);
}

void JsonRpcSession::cancel_handled(const Json& request_id) {
  const auto it = handled_.find(request_id.dump());
  if (it == handled_.end()) return;
  const CancelTokenPtr cancel = it->second;
  handled_.erase(it);
  cancel->cancel();
}

namespace {
// The response to one of the server's requests: the handler's value as its result, its
// PeerRequestError (or any other failure) as the error.
QCoro::Task<Json> reply_of(Json id, QCoro::Task<Json> work) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = std::move(id);
  try {
    Json result = co_await std::move(work);
    reply["result"] = std::move(result);
  } catch (const PeerRequestError& e) {
    Json err = Json::object();
    err["code"] = e.code();
    err["message"] = e.what();
    reply["error"] = std::move(err);
  } catch (const std::exception& e) {
    Json err = Json::object();
    err["code"] = mcp::INTERNAL_ERROR;
    err["message"] = e.what();
    reply["error"] = std::move(err);
  }
  co_return reply;
}
}  // namespace

// Its reply is not counted with the immediate ones: their bound keeps a fast asker from
// queueing sends, and these are already bounded by how many may wait at once.
QCoro::Task<void> JsonRpcSession::run_handled(std::shared_ptr<JsonRpcSession> self, PeerRequestHandler handler, Json id,
                                              Json params, CancelTokenPtr cancel) {
  QCoro::Task<Json> work = handler(std::move(params), cancel);
  Json reply = co_await reply_of(id, std::move(work));
  const std::string key = id.dump();
  if (const auto it = self->handled_.find(key); it != self->handled_.end() && it->second == cancel) self->handled_.erase(it);
  // A cancelled request is not answered; a closed session has no one to answer.
  if (cancel->is_cancelled() || !self->open_) co_return;
  try {
    co_await self->transport_->send(std::move(reply));
  } catch (const std::exception&) {
  }
}

void JsonRpcSession::handle_progress(const Json& params) {
  if (!params.is_object()) return;
  const auto token = params.find("progressToken");
  const auto progress = params.find("progress");
  if (token == params.end() || !token->is_number_integer() || progress == params.end() || !progress->is_number())
    return;
  const auto it = pending_.find(token->get<std::int64_t>());
  if (it == pending_.end()) return;  // a token of ours that is over, or one we never gave
  auto pending = it->second;
  ProgressUpdate update;
  update.progress = progress->get<double>();
  if (const auto total = params.find("total"); total != params.end() && total->is_number())
    update.total = total->get<double>();
  if (const auto text = params.find("message"); text != params.end() && text->is_string())
    update.message = text->get<std::string>();
  if (pending->renew) pending->renew();
  if (pending->progress) pending->progress(update);
}

namespace {
QCoro::Task<void> handle_and_reply(std::shared_ptr<JsonRpcSession> keep, Transport* transport, Json id,
                                   std::string method, Json params,
                                   std::function<QCoro::Task<Json>(std::string, Json)> handler, int* in_flight,
                                   const bool* open) {
  QCoro::Task<Json> answer = handler(std::move(method), std::move(params));
  Json reply = co_await reply_of(id, std::move(answer));
  if (*open) {
    try {
      co_await transport->send(std::move(reply));
    } catch (const std::exception&) {
    }
  }
  --*in_flight;
}
}  // namespace

void JsonRpcSession::answer_peer_request(const Json& id, const std::string& method, Json params) {
  const bool is_ping = method == "ping";
  if (replies_in_flight_ >= MAX_REPLIES_IN_FLIGHT) {
    if (!told_unanswered_)
      std::cerr << "[MCP] a tool server asks faster than it takes our answers: its requests beyond "
                << MAX_REPLIES_IN_FLIGHT << " answers on their way are left unanswered" << std::endl;
    told_unanswered_ = true;
    return;
  }
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  if (is_ping) {
    reply["result"] = Json::object();
  } else if (on_request) {
    ++replies_in_flight_;
    handle_and_reply(shared_from_this(), transport_.get(), id, method, std::move(params), on_request,
                     &replies_in_flight_, &open_);
    return;
  } else {
    Json err = Json::object();
    err["code"] = -32601;
    err["message"] = "Method not found";
    reply["error"] = std::move(err);
  }
  ++replies_in_flight_;
  send_reply(shared_from_this(), transport_.get(), std::move(reply), &replies_in_flight_);
}

void JsonRpcSession::handle_closed(std::string reason) {
  if (!open_) return;
  open_ = false;
  close_reason_ = std::move(reason);
  fail_all(close_reason_);
  if (on_peer_closed) {
    const auto notify = std::exchange(on_peer_closed, nullptr);
    notify();
  }
}

// With an id, at most that one request fails; without one, all waiting requests do. The session
// stays open either way.
void JsonRpcSession::handle_dropped(const DroppedLine& dropped, const std::string& reason) {
  if (dropped.id) {
    const auto it = dropped.id->is_number_integer() ? pending_.find(dropped.id->get<std::int64_t>()) : pending_.end();
    if (it != pending_.end()) {
      it->second->error = reason;
      it->second->finish(PendingReply::Outcome::Error);
    }
    return;  // an id we are not waiting for: a late answer, or a request of the peer's own
  }
  fail_all(reason);
}

void JsonRpcSession::fail_all(const std::string& reason) {
  // The questions the server asked end with the session.
  auto handled = std::move(handled_);
  handled_.clear();
  for (auto& [key, cancel] : handled) cancel->cancel();
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) {
    p->error = reason;
    p->finish(PendingReply::Outcome::Error);
  }
}

QCoro::Task<void> JsonRpcSession::close() {
  auto self = shared_from_this();
  // Makes handle_closed() ignore a later report from the transport, and a reason recorded earlier
  // is kept.
  open_ = false;
  if (close_reason_.empty()) close_reason_ = "Connection closed";
  fail_all(close_reason_);
  // Also after the peer went away: the transport still reaps the child.
  co_await transport_->close();
}

}  // namespace korvex
