#pragma once
// One connection to a tool server: the local child over its pipes, or a remote server over SSE.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QtGlobal>

class QTimer;

#include "common/async_event.h"
#include "common/cancel.h"
#include "common/json.h"
#include "mcp/elicitation.h"
#include "mcp/jsonrpc.h"
#include "mcp/transports.h"

namespace korvex {

// What a server's tool listing gives for one tool.
struct ToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  Json input_schema = Json::object();
  // The name a person reads (the server's "title", else its annotations' "title"); may be empty.
  std::string title;
  // The server's "annotations" as it sent them (an object, else empty). They are its claims
  // about the tool: shown to the user, never a reason to ask less.
  Json annotations = Json::object();
  bool claims_read_only() const;
  bool claims_destructive() const;
};

// How many pages of a listing are read, at most; a server with more is cut off there.
inline constexpr int MAX_LIST_PAGES = 16;

// Where a connection stands, as the settings page shows it.
enum class ServerState { Starting, Connected, Stopped };

// More tools than this from one server are left out (and counted): a list of thousands would
// only fill the model's context and the request.
inline constexpr std::size_t MAX_TOOLS_PER_SERVER = 256;
// A server's instructions beyond this many characters are cut (with the usual marker).
inline constexpr std::size_t MAX_SERVER_INSTRUCTIONS = 8 * 1024;
// However often a server says its tools changed, they are listed at most this often.
inline constexpr std::chrono::milliseconds TOOL_LISTING_INTERVAL{1000};
// A call that keeps reporting progress may run this long in all.
inline constexpr std::chrono::minutes LONGEST_CALL_WITH_PROGRESS{30};

// A folder the servers may see, as roots/list gives it.
struct RootFolder {
  std::string path;  // absolute, in the platform's form
  std::string name;
};

// A question a server puts to the user (elicitation/create), its form already read and bounded.
struct ElicitationRequest {
  std::string server;  // the connection's name
  std::string message;
  ElicitationForm form;
  // Fires when the server withdraws the question or the connection ends: the answer is then
  // no longer sent, and whoever asks the user stops asking.
  CancelTokenPtr cancel;
};

struct ElicitationReply {
  enum class Action { Accept, Decline, Cancel };
  Action action = Action::Decline;
  Json content = Json::object();  // with Accept: the answer, checked against the form again
};

// Asks the user; may take as long as the person does. Whoever sets it must stay safe to call
// after it has gone (the window may close while a server waits): decline then.
using ElicitationHandler = std::function<QCoro::Task<ElicitationReply>(ElicitationRequest)>;

// Answers one elicitation/create request through `handler`: an unreadable or oversized form
// is refused with an error (the handler is not asked), an accepted answer that does not fit
// the form too.
QCoro::Task<Json> answer_elicitation(std::string server, ElicitationHandler handler, Json params, CancelTokenPtr cancel);

class MCPClient {
 public:
  // Makes a fresh transport to the server: a new child, a new stream.
  using Launcher = std::function<QCoro::Task<std::unique_ptr<Transport>>()>;

  explicit MCPClient(std::string name);
  virtual ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  const std::string& name() const { return name_; }
  // True from a completed handshake until close() or the peer going away.
  bool is_connected() const;
  const std::vector<ToolDescriptor>& tools() const { return tools_; }
  std::vector<std::string> get_tool_names() const;
  // The child's process id for a connection made by connect_stdio, 0 otherwise.
  qint64 process_id() const { return process_id_; }

  // Starts `command` with `args`, its standard error passed through to ours (or into
  // `options.log`), performs the handshake and caches the tool list. `env` replaces the
  // child's environment when given; `secret` reaches the child through an inherited pipe
  // instead. Throws on any failure (the half-started child is ended). The same command is
  // run again when a call finds the child gone.
  QCoro::Task<void> connect_stdio(std::string command, std::vector<std::string> args = {},
                                  std::optional<std::map<std::string, std::string>> env = std::nullopt,
                                  std::optional<HandedSecret> secret = std::nullopt);
  // No default for the options: g++ 12 destroys a defaulted aggregate argument of a call inside
  // a co_await twice.
  QCoro::Task<void> connect_stdio(std::string command, std::vector<std::string> args,
                                  std::optional<std::map<std::string, std::string>> env,
                                  std::optional<HandedSecret> secret, StdioOptions options);
  // Remembers how to reach the server, then start().
  QCoro::Task<void> connect_with(Launcher launcher);
  // Remembers how to reach the server; the first call (or start()) connects.
  void set_launcher(Launcher launcher) { launcher_ = std::move(launcher); }

  // How long the handshake may take, and each call (none: as long as the server needs).
  void set_limits(std::chrono::milliseconds handshake, std::optional<std::chrono::milliseconds> call) {
    handshake_timeout_ = handshake;
    call_timeout_ = call;
  }
  // One start now, whatever the back-off says (the first one, or a switch turned on).
  // Throws on failure; the cached tools stay until a start succeeds. While a start is under
  // way, another call waits for its outcome instead of starting a second one.
  QCoro::Task<void> start();
  // The user's Restart. A connected server is stopped and started again; one that has stopped
  // is started as the back-off allows: a server that keeps dying keeps its wait, so presses
  // cannot start it more often than calls could (the wait is thrown as McpError). Presses
  // while a start (or the stop before it) is under way join it.
  QCoro::Task<void> restart();
  // How long before the back-off lets the stopped server start again (nothing: it may now).
  std::optional<std::chrono::milliseconds> start_wait() const;

  ServerState state() const;
  // Why it stopped (empty while starting or connected).
  std::string state_reason() const;
  int starts() const { return starts_; }
  // How many tools the server listed, including any beyond MAX_TOOLS_PER_SERVER and those
  // that cannot be offered.
  std::size_t listed_tools() const { return listed_tools_; }
  // Listed tools that cannot be offered: they must be run as tasks, which this client does
  // not do.
  const std::vector<std::string>& unsupported_tools() const { return unsupported_tools_; }
  // Why the last listing stopped before the server's end (too many pages, a repeated cursor);
  // empty when it was read to its end.
  const std::string& listing_cut() const { return listing_cut_; }
  // Called after every change of state or tools.
  std::function<void()> on_change;

  // What the server's initialize result said about using it (cut to MAX_SERVER_INSTRUCTIONS),
  // empty when nothing; kept from the last completed handshake.
  const std::string& instructions() const { return instructions_; }
  // The folders roots/list answers with. A change tells a connected server at once.
  void set_roots(std::vector<RootFolder> roots);
  const std::vector<RootFolder>& roots() const { return roots_; }
  // Where the server's log lines (notifications/message) go; none: they are dropped.
  void set_log(std::shared_ptr<ServerLog> log) { log_ = std::move(log); }
  // Where the server's questions to the user go. With one set, the handshake declares form
  // elicitation; without, a question is refused as a method we do not know.
  void set_elicitation_handler(ElicitationHandler handler);

  // The server's address and the values of its headers: kept out of every reason and error
  // this client gives (see common/shown_address).
  void set_secrets(std::string address, std::vector<std::string> header_values) {
    secret_address_ = std::move(address);
    secret_values_ = std::move(header_values);
  }
  // `text` with those secrets left out.
  std::string without_secrets(std::string text) const;

  // The protocol's call result ({"content": [...], "isError": bool}). A server that has gone
  // away is started again first: at once the first time, then, while it keeps dying within a
  // minute of its start, only after 1 s, 2 s, ... up to 60 s, and a call during that wait
  // fails at once. Throws McpError ("MCP client '{name}' is not connected", the peer's error,
  // the closing reason, the wait, the time limit) and korvex::Cancelled when `cancel` fires.
  // Every call carries a progress token; the server's progress for it reaches `on_progress`
  // and renews the time limit, up to LONGEST_CALL_WITH_PROGRESS in all.
  QCoro::Task<Json> call_tool(std::string name, Json arguments, CancelTokenPtr cancel = nullptr,
                              std::function<void(const ProgressUpdate&)> on_progress = nullptr);
  QCoro::Task<void> refresh_tools();
  // Ends the session and the transport (the local child exits) and empties the tool cache.
  // Never throws; does nothing on a closed client.
  QCoro::Task<void> close();

 protected:
  QCoro::Task<void> open_session(std::unique_ptr<Transport> transport, CancelTokenPtr cancel);
  QCoro::Task<void> ensure_connected();
  std::shared_ptr<JsonRpcSession> checked_session() const;
  void changed();
  // Every page of tools/list (bounded) into the cache.
  QCoro::Task<void> list_all_tools(std::shared_ptr<JsonRpcSession> session, CancelTokenPtr cancel);
  void install_handlers(JsonRpcSession& session);
  void wake_start_waiters();
  // The starts in a row that ended soon after they began, and the wait they call for, if the
  // last start ended at `now`.
  std::pair<int, std::chrono::milliseconds> backoff_at(std::chrono::steady_clock::time_point now) const;
  // Puts the end of the last start into the back-off (once per start).
  void count_stop(std::chrono::steady_clock::time_point now);
  std::string wait_message(std::chrono::milliseconds left) const;
  void handle_notification(const std::string& method, const Json& params);
  QCoro::Task<Json> handle_request(std::string method, Json params);
  // A list_changed notice: lists the tools again, at most once per TOOL_LISTING_INTERVAL.
  void tools_changed();
  QCoro::Task<void> list_tools_again();
  void append_log_line(const Json& params);
  Json roots_result() const;

  std::string name_;
  std::string secret_address_;
  std::vector<std::string> secret_values_;
  std::shared_ptr<JsonRpcSession> session_;
  std::vector<ToolDescriptor> tools_;
  std::size_t listed_tools_ = 0;
  std::vector<std::string> unsupported_tools_;
  std::string listing_cut_;
  qint64 process_id_ = 0;
  Launcher launcher_;
  std::chrono::milliseconds handshake_timeout_{30000};
  std::optional<std::chrono::milliseconds> call_timeout_;
  ElicitationHandler elicitation_handler_;

  // Starting and restarting.
  bool starting_ = false;
  bool restarting_ = false;  // a Restart is ending the old connection before its start
  bool closed_ = false;  // by close(): no restarts until start() is asked for
  int starts_ = 0;
  std::string start_error_;
  CancelTokenPtr start_cancel_;
  std::vector<std::shared_ptr<AsyncEvent>> start_waiters_;
  std::chrono::steady_clock::time_point last_start_{};
  bool stop_counted_ = true;  // the end of the last start has gone into the back-off
  int short_lives_ = 0;       // starts in a row that ended within a minute
  std::chrono::steady_clock::time_point next_start_{};
  std::unique_ptr<QTimer> wait_timer_;  // tells the page when the wait is over

  std::string instructions_;
  std::vector<RootFolder> roots_;
  std::shared_ptr<ServerLog> log_;
  // Listing again after list_changed.
  bool listing_ = false;
  bool list_again_ = false;
  std::chrono::steady_clock::time_point last_listing_{};
  std::unique_ptr<QTimer> listing_timer_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // detached listings check it
};

// A remote tool server: over the HTTP + Server-Sent Events transport (the build configuration's
// servers), or over streamable HTTP or SSE as a RemoteEndpoint says (the user's servers).
class RemoteMCPClient : public MCPClient {
 public:
  RemoteMCPClient(std::string name, std::string url);
  RemoteMCPClient(std::string name, RemoteEndpoint endpoint);
  const std::string& url() const { return endpoint_.url; }
  const RemoteEndpoint& endpoint() const { return endpoint_; }
  // Opens the transport (for SSE: the event stream and its "endpoint" event), then the same
  // handshake and tool listing as stdio. Throws on any failure.
  QCoro::Task<void> connect();
  // The same over another transport to the same address (the user's servers).
  QCoro::Task<void> connect(Launcher launcher) { return connect_with(std::move(launcher)); }

 private:
  RemoteEndpoint endpoint_;
};

// Creates a RemoteMCPClient and connects it; failures propagate.
QCoro::Task<std::shared_ptr<RemoteMCPClient>> connect_remote_server(std::string name, std::string url);

}  // namespace korvex
