#include "mcp/tool_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "common/async_event.h"
#include "common/child_process.h"
#include "common/json_text.h"
#include "common/secret_pipe.h"
#include "config/settings.h"
#include "llm/llm_client.h"
#include "common/line_framer.h"
#include "mcp/protocol.h"
#include "skills/builtin/builtin_skills.h"

namespace korvex {

namespace {

// Calls still running when the client goes away get this long to wind down after their
// tokens fire; then the process exits regardless.
constexpr int SHUTDOWN_GRACE_MS = 2000;

// A tool for the protocol tests only: waits the given milliseconds (or until its call is
// cancelled) and answers, with `pad` bytes of filler when asked (no real tool's answer can
// outgrow the client's limit, yet the server must still say so when one does). Served only when KORVEX_MCP_DEBUG_TOOLS=1 is in the environment, so
// that concurrency and cancellation can be tested without depending on any real skill's timing.
class DebugSleepSkill : public BaseSkill {
 public:
  std::string name() const override { return "debug_sleep"; }
  std::string description() const override {
    return "Test only: waits `ms` milliseconds, then answers with `pad` bytes of filler.";
  }
  Json parameters() const override {
    Json ms = Json::object();
    ms["type"] = "integer";
    ms["description"] = "How long to wait";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    schema["properties"]["ms"] = ms;
    Json pad = Json::object();
    pad["type"] = "integer";
    pad["description"] = "Bytes of filler in the answer";
    schema["properties"]["pad"] = pad;
    schema["required"] = Json::array({"ms"});
    return schema;
  }
  QCoro::Task<SkillResult> execute(SkillContext ctx, Json arguments) override {
    const auto it = arguments.find("ms");
    const int ms = it != arguments.end() && it->is_number() ? it->get<int>() : 0;
    auto done = AsyncEvent::create();
    QObject scope;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &scope, [done] { done->set(); });
    if (ctx.cancel) QObject::connect(ctx.cancel.get(), &CancelToken::cancelled, &scope, [done] { done->set(); });
    timer.start(ms);
    co_await done->wait();
    if (ctx.cancel && ctx.cancel->is_cancelled()) co_return SkillResult::failure("Cancelled");
    const auto pad_it = arguments.find("pad");
    const std::int64_t pad = pad_it != arguments.end() && pad_it->is_number_integer() ? pad_it->get<std::int64_t>() : 0;
    std::string output = "slept " + std::to_string(ms) + " ms";
    output.append(static_cast<std::size_t>(std::clamp<std::int64_t>(pad, 0, std::int64_t{256} << 20)), 'x');
    co_return SkillResult(true, std::move(output));
  }
};

// The model clients the skills may use. Absent without an API key: the skills that need a
// model then answer with their own errors.
struct ModelClients {
  std::shared_ptr<BaseLLMClient> text;
  std::shared_ptr<BaseLLMClient> vision;
};

ModelClients create_model_clients(const std::string& api_key) {
  ModelClients clients;
  if (api_key.empty()) return clients;
  // No retries and no request logging here: the desktop's own retry and time-out settings
  // are for the conversation, not for the models the tools consult.
  clients.text = std::make_shared<LLMClient>(api_key, settings::API_BASE_URL(), settings::MODEL, false);
  if (!std::string(settings::VISION_MODEL).empty())
    clients.vision = std::make_shared<LLMClient>(api_key, settings::API_BASE_URL(), settings::VISION_MODEL, false,
                                                 static_cast<double>(settings::VISION_LLM_TIMEOUT), 0);
  return clients;
}

Json encode_result(const SkillResult& r) {
  Json record = Json::object();
  record["success"] = r.success;
  record["output"] = r.output;
  if (r.error && !r.error->empty()) record["error"] = *r.error;
  if (r.metadata.is_object() && !r.metadata.empty()) record["metadata"] = r.metadata;
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = to_json_line(record);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = !r.success;
  return result;
}

Json error_result(const std::string& message) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = message;
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = true;
  return result;
}

// One line per message, written whole.
class ProtocolWriter {
 public:
  explicit ProtocolWriter(int fd) : fd_(fd) {}
  void write_line(std::string line) {
    if (broken_) return;
    line.push_back('\n');
    std::size_t off = 0;
    while (off < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
      } else {
        broken_ = true;  // the client is gone; the end of input follows
        return;
      }
    }
  }

 private:
  int fd_;
  bool broken_ = false;
};

class ToolServer {
 public:
  ToolServer(std::vector<std::unique_ptr<BaseSkill>> skills, ModelClients models, int in_fd, int out_fd)
      : skills_(std::move(skills)), models_(std::move(models)), in_fd_(in_fd), out_(out_fd) {
    Json tools = Json::array();
    for (const auto& s : skills_) {
      Json d = Json::object();
      d["name"] = s->name();
      d["description"] = s->description();
      d["inputSchema"] = s->parameters();
      tools.push_back(std::move(d));
    }
    tool_list_ = Json::object();
    tool_list_["tools"] = std::move(tools);
  }

  int running() const { return running_; }

  void start() {
    const int flags = ::fcntl(in_fd_, F_GETFL);
    if (flags >= 0) ::fcntl(in_fd_, F_SETFL, flags | O_NONBLOCK);
    notifier_ = std::make_unique<QSocketNotifier>(in_fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { read_input(); });
  }

 private:
  void read_input() {
    char chunk[65536];
    bool eof = false;
    while (true) {
      const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
      if (n > 0) {
        take_bytes(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      eof = true;
      break;
    }
    if (eof) end_of_input();
  }

  void take_bytes(const char* data, std::size_t size) {
    framer_.feed(
        std::string_view(data, size), [this](std::string_view line) { handle_line(line); },
        [this](const DroppedLine& d) { refuse_dropped(d); });
  }

  // A request we could not take is answered, when its id could be read, so that its caller
  // does not wait for it.
  void refuse_dropped(const DroppedLine& d) {
    std::cerr << "[MCP] a message of " << d.bytes << " bytes is over the limit of "
              << (mcp::MAX_SERVER_MESSAGE_BYTES >> 20) << " MB; skipped" << std::endl;
    if (d.id)
      send_error(*d.id, mcp::INVALID_REQUEST,
                 "Request too large: the limit is " + std::to_string(mcp::MAX_SERVER_MESSAGE_BYTES >> 20) + " MB");
  }

  void handle_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    std::string error;
    std::optional<Json> message = parse_json(line, &error);
    if (!message) {
      std::cerr << "[MCP] skipped a line that is not JSON (" << line.size() << " bytes: " << error << ")" << std::endl;
      // A well-formed request that only nests too deep still has an id to answer.
      JsonIdSniffer sniffer;
      sniffer.feed(line);
      if (sniffer.id()) send_error(*sniffer.id(), mcp::PARSE_ERROR, "Parse error: " + error);
      return;
    }
    handle_message(std::move(*message));
  }

  void handle_message(Json m) {
    if (!m.is_object()) {
      std::cerr << "[MCP] skipped a message that is not a JSON object" << std::endl;
      return;
    }
    const auto method = m.find("method");
    const auto id = m.find("id");
    const bool has_id = id != m.end() && (id->is_string() || id->is_number());
    if (method == m.end() || !method->is_string()) {
      if (m.contains("result") || m.contains("error")) return;  // a response; we send no requests
      if (has_id) send_error(*id, mcp::INVALID_REQUEST, "Invalid Request");
      else std::cerr << "[MCP] skipped a message without a method" << std::endl;
      return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    const auto p = m.find("params");
    const Json params = p != m.end() ? *p : Json();

    if (!has_id) {
      // Notifications are never answered.
      if (name == "notifications/cancelled" && params.is_object()) {
        if (const auto rid = params.find("requestId"); rid != params.end()) {
          const auto it = in_flight_.find(to_json_line(*rid));
          if (it != in_flight_.end()) it->second->cancel();
        }
      }
      return;
    }

    if (name == "initialize") {
      std::string version = mcp::LATEST_PROTOCOL_VERSION;
      if (params.is_object())
        if (const auto v = params.find("protocolVersion"); v != params.end() && v->is_string() &&
                                                           mcp::is_supported_protocol_version(v->get<std::string>()))
          version = v->get<std::string>();
      Json info = Json::object();
      info["name"] = mcp::SERVER_NAME;
      info["version"] = mcp::SERVER_VERSION;
      Json caps = Json::object();
      caps["tools"] = Json::object();
      Json result = Json::object();
      result["protocolVersion"] = version;
      result["capabilities"] = std::move(caps);
      result["serverInfo"] = std::move(info);
      send_result(*id, std::move(result));
    } else if (name == "ping") {
      send_result(*id, Json::object());
    } else if (name == "tools/list") {
      send_result(*id, tool_list_);
    } else if (name == "tools/call") {
      const auto tool = params.is_object() ? params.find("name") : params.end();
      if (!params.is_object() || tool == params.end() || !tool->is_string()) {
        send_error(*id, mcp::INVALID_PARAMS, "Invalid params: \"name\" must be a string");
        return;
      }
      Json arguments = Json::object();
      if (const auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
        if (!a->is_object()) {
          send_error(*id, mcp::INVALID_PARAMS, "Invalid params: \"arguments\" must be an object");
          return;
        }
        arguments = *a;
      }
      auto token = make_cancel_token();
      in_flight_[to_json_line(*id)] = token;
      ++running_;
      // Detached: the task ends itself when the call is answered, so calls finish in any order.
      run_call(*id, tool->get<std::string>(), std::move(arguments), token);
    } else {
      send_error(*id, mcp::METHOD_NOT_FOUND, "Method not found: " + name);
    }
  }

  QCoro::Task<void> run_call(Json id, std::string name, Json arguments, CancelTokenPtr token) {
    Json result;
    BaseSkill* skill = nullptr;
    for (const auto& s : skills_)
      if (s->name() == name) skill = s.get();
    if (!skill) {
      result = error_result("Unknown tool: " + name);
    } else {
      SkillContext ctx;
      ctx.llm = models_.text;
      ctx.vision_llm = models_.vision;
      ctx.cancel = token;
      std::optional<std::string> failure;
      try {
        SkillResult r = co_await skill->execute(std::move(ctx), std::move(arguments));
        result = encode_result(r);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "Unknown error";
      }
      if (failure) result = error_result(failure->empty() ? std::string("Unknown error") : *failure);
    }
    const auto key = to_json_line(id);
    if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == token) in_flight_.erase(it);
    --running_;
    // A call the client cancelled is not answered: it has stopped waiting for it.
    if (!token->is_cancelled()) send_result(id, std::move(result));
    if (input_closed_ && running_ == 0) QCoreApplication::exit(0);
  }

  void send_result(const Json& id, Json result) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = std::move(result);
    std::string line = to_json_line(m);
    if (line.size() > mcp::MAX_CLIENT_MESSAGE_BYTES) {
      // The client would drop it: an answer it can read says why instead.
      m["result"] = error_result("The result is too large to send: " + std::to_string(line.size() >> 20) +
                                 " MB, the limit is " + std::to_string(mcp::MAX_CLIENT_MESSAGE_BYTES >> 20) + " MB");
      line = to_json_line(m);
    }
    out_.write_line(std::move(line));
  }

  void send_error(const Json& id, int code, std::string message) {
    Json err = Json::object();
    err["code"] = code;
    err["message"] = std::move(message);
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["error"] = std::move(err);
    out_.write_line(to_json_line(m));
  }

  void end_of_input() {
    if (input_closed_) return;
    input_closed_ = true;
    notifier_->setEnabled(false);
    // A last message without its newline still counts.
    framer_.finish([this](std::string_view line) { handle_line(line); },
                   [this](const DroppedLine& d) { refuse_dropped(d); });
    auto tokens = in_flight_;
    for (auto& [key, token] : tokens) token->cancel();
    if (running_ == 0) {
      QCoreApplication::exit(0);
      return;
    }
    QTimer::singleShot(SHUTDOWN_GRACE_MS, [] { QCoreApplication::exit(0); });
  }

  std::vector<std::unique_ptr<BaseSkill>> skills_;
  ModelClients models_;
  int in_fd_;
  Json tool_list_;
  std::unique_ptr<QSocketNotifier> notifier_;
  LineFramer framer_{mcp::MAX_SERVER_MESSAGE_BYTES};
  bool input_closed_ = false;
  std::map<std::string, CancelTokenPtr> in_flight_;  // by the request id's JSON text
  int running_ = 0;
  ProtocolWriter out_;
};

}  // namespace

namespace {
// The protocol gets private copies of stdin and stdout; the standard descriptors become
// /dev/null and stderr. A stray print (a library, a skill, a child process that inherits
// them) then lands in the diagnostics instead of corrupting the protocol or eating its input.
bool take_protocol_channels(int* in_fd, int* out_fd) {
  *in_fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  *out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (*in_fd < 0 || *out_fd < 0 || null_fd < 0) return false;
  std::fflush(stdout);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  ::close(null_fd);
  return true;
}
}  // namespace

namespace {
// Asked to end (or orphaned): the commands and interpreters of calls in flight run in their
// own sessions and would outlive us, so they are ended first.
void end_with_children(int) {
  korvex::kill_running_children();
  ::_exit(0);
}
}  // namespace

int run_tool_server(int argc, char** argv) {
  // The key is about to be read into memory; the commands the tools run are processes of
  // the same user, who could otherwise read it from /proc/PPID/mem.
  deny_inspection();
  // A client that goes away must not kill us in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, end_with_children);
  std::signal(SIGHUP, end_with_children);
  std::signal(SIGINT, end_with_children);
#ifdef __linux__
  // However the desktop ends, we end with it.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) end_with_children(SIGTERM);
#endif
  int in_fd = -1;
  int out_fd = -1;
  if (!take_protocol_channels(&in_fd, &out_fd)) {
    std::perror("korvex-agent --mcp-server: cannot set up the protocol channels");
    return 1;
  }
  QCoreApplication app(argc, argv);
  try {
    settings::initialize();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  auto skills = create_builtin_skills();
  if (qEnvironmentVariable("KORVEX_MCP_DEBUG_TOOLS") == "1") skills.push_back(std::make_unique<DebugSleepSkill>());

  auto server =
      std::make_unique<ToolServer>(std::move(skills), create_model_clients(settings::API_KEY()), in_fd, out_fd);
  server->start();
  const int status = app.exec();
  if (server->running() > 0) {
    // Calls that ignored their cancellation still hold frames and perhaps threads: leave
    // without running destructors under them, and end what they still have running.
    kill_running_children();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace korvex
