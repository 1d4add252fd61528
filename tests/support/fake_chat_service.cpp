/*
 * Speaks just enough HTTP/1.1 over Qt sockets to play scripted replies to a client. Bytes gather
 * in buffers_ per socket; process() cuts one complete request off, records it and hands it to
 * answer(), which picks a reply and sends it through write_reply() or, for a stream,
 * write_event(), at once or after a gate and a delay. The busy_ flag holds back the next request
 * on a connection until the current reply is out, and the code that finishes a kept-alive reply
 * calls process() again. A socket's entry in buffers_ marks it as live, so delayed steps look
 * there before writing.
 */
#include "fake_chat_service.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "common/json_text.h"

namespace korvex::test {
namespace {

std::string lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 0x7F.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The text is for readers of the response only. A status that is not listed still goes out with
// its own number, so 405 becomes "405 Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// A piece's end: `bytes` on, moved forward to the next character boundary, since a chunk's text
// is JSON and holds whole characters (escapes, such as the halves of a surrogate pair written as
// \u escapes, are split like any other text).
std::size_t piece_end(const std::string& text, std::size_t at, std::size_t bytes) {
  // For the bytes 61 C3 A9 ("aé") with `at` 0 and `bytes` 2, `end` starts at 2, finds the
  // continuation byte A9 and moves to 3, so the piece is the whole text. A piece can therefore be
  // longer than `bytes`.
  std::size_t end = std::min(text.size(), at + bytes);
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end;
}

}  // namespace

FakeReply FakeReply::json(const Json& body, int status) {
  FakeReply r;
  r.status = status;
  r.body = to_json_line(body);
  return r;
}

// Status stays 200. Gates and `cut` are set on the returned value by the caller.
FakeReply FakeReply::streamed(std::vector<std::string> events, int event_interval_ms) {
  FakeReply r;
  r.events = std::move(events);
  r.event_interval_ms = event_interval_ms;
  return r;
}

Json RecordedRequest::json() const {
  // The third argument turns parse exceptions off; a failed parse gives a discarded value, which
  // becomes null here so that callers can test it with is_object() and the like.
  Json v = Json::parse(body, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

// The lookup is exact, so a name with capitals finds nothing. A missing header and an empty one
// both give "".
std::string RecordedRequest::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

FakeChatService::FakeChatService(QObject* parent) : QObject(parent) {}

// stop() has to run while buffers_ and busy_ still exist; the base class would delete the server,
// its child, only after those members are gone.
FakeChatService::~FakeChatService() { stop(); }

bool FakeChatService::start() {
  if (server_) return true;
  server_ = new QTcpServer(this);
  connect(server_, &QTcpServer::newConnection, this, &FakeChatService::on_new_connection);
  // Port 0 lets the system choose a free port, which port() then reports. On failure server_ goes
  // back to null, so start() can be tried again.
  if (!server_->listen(QHostAddress::LocalHost, 0)) {
    delete server_;
    server_ = nullptr;
    return false;
  }
  return true;
}

void FakeChatService::stop() {
  if (!server_) return;
  server_->close();
  for (auto& [socket, _] : buffers_) {
    // Cutting the slots off first matters: abort() emits disconnected, and that slot would erase
    // from buffers_ while this loop walks it. It also means that connections dropped here are not
    // added to connections_closed_.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
  }
  buffers_.clear();
  busy_.clear();
  delete server_;
  server_ = nullptr;
}

// Gives 0 while not listening, so the URLs built from it are useful only after start() has
// succeeded.
int FakeChatService::port() const { return server_ ? server_->serverPort() : 0; }

std::string FakeChatService::root_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string FakeChatService::base_url() const { return root_url() + "/api/v1"; }

void FakeChatService::enqueue(FakeReply reply) { queue_.push_back(std::move(reply)); }

void FakeChatService::enqueue_message(Json assistant_message, std::optional<Json> usage) {
  enqueue(FakeReply::json(completion_body(std::move(assistant_message), std::move(usage))));
}

// While a handler is set the queue is left untouched; setting an empty function goes back to the
// queue.
void FakeChatService::set_handler(std::function<FakeReply(const RecordedRequest&)> handler) {
  handler_ = std::move(handler);
}

Json FakeChatService::completion_body(Json assistant_message, std::optional<Json> usage) {
  // Worked out before assistant_message is moved into the choice below, since it would be empty
  // afterwards.
  const bool calls = assistant_message.is_object() && assistant_message.contains("tool_calls") &&
                     assistant_message["tool_calls"].is_array() && !assistant_message["tool_calls"].empty();
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(assistant_message);
  choice["finish_reason"] = calls ? "tool_calls" : "stop";
  Json body = Json::object();
  body["id"] = "chatcmpl-fake";
  body["object"] = "chat.completion";
  body["created"] = 1700000000;
  body["model"] = "fake-model";
  body["choices"] = Json::array({std::move(choice)});
  if (usage) body["usage"] = std::move(*usage);
  return body;
}

Json FakeChatService::assistant(std::optional<std::string> content, Json tool_calls) {
  Json m = Json::object();
  m["role"] = "assistant";
  // Without content the key is still present, as JSON null. An empty tool_calls array is left out
  // altogether, so the message counts as a plain answer.
  m["content"] = content ? Json(*content) : Json();
  if (tool_calls.is_array() && !tool_calls.empty()) m["tool_calls"] = std::move(tool_calls);
  return m;
}

Json FakeChatService::tool_call(const std::string& id, const std::string& name, const Json& arguments) {
  // The arguments travel as a string holding JSON text, not as a nested object.
  return tool_call_raw(id, name, to_json_line(arguments));
}

Json FakeChatService::tool_call_raw(const std::string& id, const std::string& name, const std::string& arguments_text) {
  Json fn = Json::object();
  fn["name"] = name;
  fn["arguments"] = arguments_text;
  Json call = Json::object();
  call["id"] = id;
  call["type"] = "function";
  call["function"] = std::move(fn);
  return call;
}

std::string FakeChatService::event(const Json& chunk) { return "data: " + to_json_line(chunk) + "\n\n"; }

std::vector<std::string> FakeChatService::stream_events(const Json& assistant_message, std::optional<Json> usage,
                                                        std::size_t piece_bytes) {
  // With 0, piece_end() would return `at` itself and the loops below would not advance.
  if (piece_bytes == 0) piece_bytes = 1;
  auto chunk_of = [](Json delta, Json finish = Json()) {
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish);
    Json chunk = Json::object();
    chunk["id"] = "chatcmpl-fake";
    chunk["object"] = "chat.completion.chunk";
    chunk["model"] = "fake-model";
    chunk["choices"] = Json::array({std::move(choice)});
    return chunk;
  };
  std::vector<std::string> out;
  Json first = Json::object();
  first["role"] = "assistant";
  first["content"] = "";
  out.push_back(event(chunk_of(first)));
  const Json content = assistant_message.value("content", Json());
  // Null, missing or empty content adds no chunk of its own; the role chunk above has already sent
  // an empty string.
  if (content.is_string()) {
    const std::string text = content.get<std::string>();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = piece_end(text, at, piece_bytes);
      Json delta = Json::object();
      delta["content"] = text.substr(at, end - at);
      out.push_back(event(chunk_of(delta)));
      at = end;
    }
  }
  const Json calls = assistant_message.value("tool_calls", Json::array());
  // Each call opens with a chunk that carries its id, name and empty arguments. The pieces after
  // it carry only the index, by which the client joins them: with 4-byte pieces, {"a":1} arrives
  // as {"a" and then :1}.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& call = calls[i];
    Json head = Json::object();
    head["index"] = i;
    head["id"] = call.value("id", "");
    head["type"] = "function";
    head["function"] = Json{{"name", call["function"].value("name", "")}, {"arguments", ""}};
    Json delta = Json::object();
    delta["tool_calls"] = Json::array({head});
    out.push_back(event(chunk_of(delta)));
    const std::string args = call["function"].value("arguments", "");
    for (std::size_t at = 0; at < args.size();) {
      const std::size_t end = piece_end(args, at, piece_bytes);
      Json piece = Json::object();
      piece["index"] = i;
      piece["function"] = Json{{"arguments", args.substr(at, end - at)}};
      at = end;
      Json d = Json::object();
      d["tool_calls"] = Json::array({piece});
      out.push_back(event(chunk_of(d)));
    }
  }
  out.push_back(event(chunk_of(Json::object(), calls.empty() ? "stop" : "tool_calls")));
  // The usage chunk follows the finish chunk and has an empty choices array, so a client that
  // reads choices[0] without looking fails on it.
  if (usage) {
    Json chunk = Json::object();
    chunk["id"] = "chatcmpl-fake";
    chunk["object"] = "chat.completion.chunk";
    chunk["choices"] = Json::array();
    chunk["usage"] = *usage;
    out.push_back(event(chunk));
  }
  out.push_back("data: [DONE]\n\n");
  return out;
}

void FakeChatService::on_new_connection() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    ++connections_accepted_;
    // Creates the empty buffer whose presence marks the connection as live.
    buffers_[socket];
    busy_[socket] = false;
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      buffers_.erase(socket);
      busy_.erase(socket);
      // The socket is still emitting its signal here, so it must be deleted later from the event
      // loop, not at once.
      socket->deleteLater();
      ++connections_closed_;
    });
  }
}

// One request may arrive in several reads, so the bytes are only appended here and process()
// decides whether they are enough. Bytes that come while a reply is under way wait in the buffer.
void FakeChatService::on_ready_read(QTcpSocket* socket) {
  auto it = buffers_.find(socket);
  if (it == buffers_.end()) return;
  const QByteArray data = socket->readAll();
  it->second.append(data.constData(), static_cast<std::size_t>(data.size()));
  process(socket);
}

// Takes one complete request off the connection's buffer, when there is one and the
// connection is not still answering an earlier request (no pipelining).
void FakeChatService::process(QTcpSocket* socket) {
  auto it = buffers_.find(socket);
  // The buffers_ check comes first, so busy_[socket] does not create an entry for a forgotten
  // socket.
  if (it == buffers_.end() || busy_[socket]) return;
  std::string& buf = it->second;
  const auto head_end = buf.find("\r\n\r\n");
  if (head_end == std::string::npos) return;

  RecordedRequest req;
  const std::string head = buf.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  const std::string request_line = head.substr(0, pos);
  {
    // For "GET /mcp HTTP/1.1", sp1 is 3 and sp2 is 8, so the path is the 4 characters from 4 on.
    // Without a space the whole line becomes the method and the path stays empty.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    req.method = request_line.substr(0, sp1);
    if (sp1 != std::string::npos) req.path = request_line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  }
  // `pos` stands on the line break before the header, hence the + 2. Splitting at the first colon
  // keeps a port in a Host value; a line without a colon is skipped, and a repeated name keeps its
  // last value.
  while (pos != std::string::npos && pos < head.size()) {
    const auto next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = next;
  }

  std::size_t length = 0;
  if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
    try {
      length = std::stoul(cl->second);
    } catch (...) {
      length = 0;
    }
  }
  // The 4 is the blank line's "\r\n\r\n". With head_end 100 and length 20, parsing waits for 124
  // bytes; the buffer is left as it was, so the next read starts over from the request line.
  if (buf.size() < head_end + 4 + length) return;  // body not complete yet
  req.body = buf.substr(head_end + 4, length);
  buf.erase(0, head_end + 4 + length);

  // Recorded before the signal, so a directly connected slot finds the request in requests() and
  // can still enqueue the reply that answer() takes. busy_ is set before answer() because a reply
  // without a delay clears it inside that call.
  requests_.push_back(req);
  busy_[socket] = true;
  Q_EMIT request_received();
  answer(socket, req);
}

void FakeChatService::answer(QTcpSocket* socket, const RecordedRequest& request) {
  FakeReply reply;
  if (handler_) {
    reply = handler_(request);
  } else if (!queue_.empty()) {
    // The reply is taken when the request arrives, not when it is sent, so delays and gates do not
    // change which request gets which reply.
    reply = std::move(queue_.front());
    queue_.pop_front();
  } else {
    reply.status = 500;
    reply.body = R"({"error": {"message": "fake chat service: no reply queued for )" + request.method + " " +
                 request.path + R"("}})";
  }
  const bool keep_alive = lower(request.header("connection")) != "close";
  QPointer<QTcpSocket> guard(socket);
  // A gate that is destroyed unopened leaves its request unanswered, so the test has to keep its
  // own pointer.
  std::shared_ptr<ReplyGate> gate = std::move(reply.gate);  // the waiting slot must not own it
  auto send = [this, guard, reply, keep_alive] {
    // The guard covers a deleted socket, the lookup one that has disconnected but still awaits
    // deletion.
    if (!guard || !buffers_.count(guard.data())) return;  // the client went away meanwhile
    write_reply(guard.data(), reply, keep_alive);
  };
  auto after_delay = [this, send, delay = reply.delay_ms] {
    if (delay > 0)
      QTimer::singleShot(delay, Qt::PreciseTimer, this, send);
    else
      send();
  };
  // A gate that is already open will not emit again, so waiting for its signal would hang. The
  // delay counts from the opening, not from the request's arrival.
  if (gate && !gate->is_open())
    connect(gate.get(), &ReplyGate::opened, this, after_delay, Qt::SingleShotConnection);
  else
    after_delay();
}

void FakeChatService::write_reply(QTcpSocket* socket, const FakeReply& reply, bool keep_alive) {
  if (reply.close_without_reply) {
    socket->abort();  // emits disconnected, which forgets the connection
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  if (!reply.events.empty()) {
    out += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    socket->write(out.data(), static_cast<qint64>(out.size()));
    // The timer steps share one copy of the reply, which lives until the last of them is done.
    write_event(socket, std::make_shared<FakeReply>(reply), 0, keep_alive);
    return;
  }
  bool has_type = false;
  for (const auto& [name, value] : reply.headers) {
    if (lower(name) == "content-type") has_type = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_type) out += "Content-Type: application/json\r\n";
  // With a 2-byte body and a declared length of 10, the client is left waiting for 8 more bytes.
  out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  out += reply.body;
  socket->write(out.data(), static_cast<qint64>(out.size()));
  if (!keep_alive) {
    // Unlike abort(), this sends what is still queued before closing. busy_ stays true, so nothing
    // more is answered on this connection.
    socket->disconnectFromHost();
    return;
  }
  busy_[socket] = false;
  process(socket);  // a request that arrived meanwhile
}

// Writes event `next` and schedules the one after it: the stream drips on timers, never blocking.
void FakeChatService::write_event(QTcpSocket* socket, std::shared_ptr<FakeReply> reply, std::size_t next,
                                  bool keep_alive) {
  if (!buffers_.count(socket)) return;  // the client went away
  if (next >= reply->events.size()) {
    // Dropping the connection without the closing chunk is what lets the client tell a cut stream
    // from a finished one.
    if (reply->cut) {
      socket->abort();
      return;
    }
    // The zero-length chunk ends the chunked body; on a kept-alive connection the client has no
    // other sign of the end.
    socket->write("0\r\n\r\n");
    if (!keep_alive) {
      socket->disconnectFromHost();
      return;
    }
    busy_[socket] = false;
    process(socket);
    return;
  }
  const std::string& text = reply->events[next];
  char size[32];
  // Chunk sizes are hexadecimal and leave out the line breaks around the text: the 14 bytes of the
  // [DONE] event are announced as "e".
  std::snprintf(size, sizeof size, "%zx\r\n", text.size());
  const std::string chunk = std::string(size) + text + "\r\n";
  socket->write(chunk.data(), static_cast<qint64>(chunk.size()));
  socket->flush();
  QPointer<QTcpSocket> guard(socket);
  auto go_on = [this, guard, reply, next, keep_alive] {
    if (guard) write_event(guard.data(), reply, next + 1, keep_alive);
  };
  auto after_interval = [this, go_on, interval = reply->event_interval_ms] {
    // Even an interval of 0 goes through the event loop, so a long stream does not nest calls and
    // the client's own events get their turn.
    QTimer::singleShot(std::max(0, interval), Qt::PreciseTimer, this, go_on);
  };
  // Checked after a write, for the event that comes next: with gate_at 2, events 0 and 1 go out
  // and event 2 waits. A gate_at equal to the number of events holds back the end of the body, and
  // the default, the largest size_t, matches no event.
  if (next + 1 == reply->gate_at && reply->mid_gate && !reply->mid_gate->is_open())
    connect(reply->mid_gate.get(), &ReplyGate::opened, this, after_interval, Qt::SingleShotConnection);
  else
    after_interval();
}

}  // namespace korvex::test
