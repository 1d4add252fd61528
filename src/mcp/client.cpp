/*
 * Runs the client side of an MCP tool server connection: it starts the transport, does the
 * handshake, reads the tool list, passes on tool calls and starts a stopped server again with
 * growing waits. connect_with() stores a launcher, start() runs it and hands the transport to
 * open_session(), and call_tool() goes through ensure_connected(), which may start the server
 * anew. The flags starting_, restarting_ and closed_ and the list start_waiters_ are shared by
 * start(), restart() and close(), so that callers arriving during a start wait for its outcome.
 * Server notices come back through the session's callbacks and may lead to a new listing.
 * RemoteMCPClient differs only in its launcher and in the secrets it registers.
 */
#include "mcp/client.h"

#include <algorithm>
#include <set>

#include <QTimer>
#include <QUrl>

#include "common/json_text.h"
#include "common/shown_address.h"
#include "common/text.h"
#include "common/truncate.h"
#include "mcp/protocol.h"
#include "mcp/transports.h"

namespace korvex {

namespace {
// Used by the constructor that takes a bare URL; a RemoteEndpoint given by the caller brings its
// own connect_timeout.
constexpr std::chrono::milliseconds SSE_CONNECT_TIMEOUT(15000);

// A listing under way: the pages read so far.
struct ToolListing {
  // Tools that can be offered, at most MAX_TOOLS_PER_SERVER of them.
  std::vector<ToolDescriptor> tools;
  // Counts distinct named tools, including unsupported ones and those past the limit, so it can be
  // larger than tools.size().
  std::size_t listed = 0;
  // Names of tools that demand task execution; they never enter `tools`.
  std::vector<std::string> unsupported;
  // Names seen on all pages so far, which is how a repeat on a later page is recognised.
  std::set<std::string> names;
};

// Adds one page of tools/list; gives the cursor of the next page, if the server names one.
std::optional<std::string> read_tool_page(const Json& result, ToolListing& listing) {
  // A result of the wrong shape ends the whole listing, while a single bad item below is merely
  // skipped.
  if (!result.is_object()) throw McpError("Malformed tools/list result");
  const auto list = result.find("tools");
  if (list == result.end() || !list->is_array()) throw McpError("Malformed tools/list result");
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    if (name == item.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    // A tool listed twice (a page sent again) counts once; past a few times what is offered,
    // the names are only counted, not kept.
    if (listing.names.count(name->get_ref<const std::string&>())) continue;
    // Bounds the memory a server can claim with endless names. Once the set is full, an unrecorded
    // name that comes again is counted again, so the count is exact only up to that size.
    if (listing.names.size() < 4 * MAX_TOOLS_PER_SERVER) listing.names.insert(name->get<std::string>());
    ++listing.listed;
    // A tool that must run as a task would only fail when called.
    if (const auto execution = item.find("execution"); execution != item.end() && execution->is_object())
      if (const auto support = execution->find("taskSupport");
          support != execution->end() && support->is_string() && *support == "required") {
        // Sorted out before the size check, so a tool that cannot be used takes no place among the
        // offered ones.
        if (listing.unsupported.size() < MAX_TOOLS_PER_SERVER) listing.unsupported.push_back(name->get<std::string>());
        continue;
      }
    // Goes on instead of stopping, so that the remaining items still reach the counts above.
    if (listing.tools.size() >= MAX_TOOLS_PER_SERVER) continue;
    ToolDescriptor d;
    d.name = name->get<std::string>();
    if (const auto desc = item.find("description"); desc != item.end() && desc->is_string())
      d.description = desc->get<std::string>();
    if (const auto schema = item.find("inputSchema"); schema != item.end() && schema->is_object())
      d.input_schema = *schema;
    if (const auto a = item.find("annotations"); a != item.end() && a->is_object()) d.annotations = *a;
    if (const auto t = item.find("title"); t != item.end() && t->is_string()) d.title = t->get<std::string>();
    // The tool's own title wins; the one in its annotations serves only when the first is missing,
    // not a string or empty.
    if (d.title.empty())
      if (const auto t = d.annotations.find("title"); t != d.annotations.end() && t->is_string())
        d.title = t->get<std::string>();
    // A line of the dialog, not a page.
    d.title = readable_line(d.title, 120);
    listing.tools.push_back(std::move(d));
  }
  const auto next = result.find("nextCursor");
  // An empty cursor counts as none and ends the listing, just as a missing one does.
  if (next == result.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) return std::nullopt;
  return next->get<std::string>();
}

// Only a JSON boolean true is a claim: a missing key, false, or the string "true" all give false.
bool claim(const Json& annotations, const char* key) {
  const auto it = annotations.find(key);
  return it != annotations.end() && it->is_boolean() && it->get<bool>();
}

// A life shorter than SHORT_LIFE, measured from the start's beginning, adds to the run of short
// lives that backoff_at() turns into a wait; LONGEST_WAIT caps that wait.
constexpr std::chrono::seconds SHORT_LIFE(60);
constexpr std::chrono::seconds LONGEST_WAIT(60);

// One log line of a server may not crowd out the rest of its log.
constexpr std::size_t MAX_LOG_LINE = 2000;
constexpr std::string_view INSTRUCTIONS_CUT_MARKER = "\n... (truncated)";

// Meant to be called without awaiting: a QCoro task runs on when its handle is dropped. The
// parameters are by value so the coroutine itself keeps the session alive, and errors end here
// because nobody is left to receive them.
QCoro::Task<void> notify_detached(std::shared_ptr<JsonRpcSession> session, std::string method) {
  try {
    co_await session->notify(std::move(method), Json());
  } catch (const std::exception&) {
  }
}

// Rounds up, so a remaining wait is never shown as shorter than it is: 1500 ms gives (1500 + 999)
// / 1000 = 2, shown as "2 s", and 1 ms gives "1 s".
std::string seconds_text(std::chrono::milliseconds ms) {
  const long long s = (ms.count() + 999) / 1000;
  return std::to_string(s) + " s";
}
}  // namespace

bool ToolDescriptor::claims_read_only() const { return claim(annotations, "readOnlyHint"); }
bool ToolDescriptor::claims_destructive() const {
  // The protocol's default for a tool that does not claim to only read is "may destroy"; we
  // take only an explicit claim as one, and treat every tool with the usual care otherwise.
  return claim(annotations, "destructiveHint");
}

// Reads page after page into a local listing and stores it in the members only at the end, so a
// request that fails midway leaves the earlier tool list as it was. The time limit applies to each
// page, not to the whole listing.
QCoro::Task<void> MCPClient::list_all_tools(std::shared_ptr<JsonRpcSession> session, CancelTokenPtr cancel) {
  ToolListing listing;
  std::string cut;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (int page = 0;; ++page) {
    // Checked before the request, so exactly MAX_LIST_PAGES pages are read at most; what they held
    // is kept and only the cut is noted.
    if (page == MAX_LIST_PAGES) {
      cut = "the server has more than " + std::to_string(MAX_LIST_PAGES) + " pages of tools; the rest were not read";
      break;
    }
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    const Json result = co_await session->request("tools/list", std::move(params), cancel, handshake_timeout_);
    cursor = read_tool_page(result, listing);
    if (!cursor) break;
    // A repeated cursor would lead round in a circle. All earlier cursors are remembered, so a
    // cycle over several pages, such as A, B, A, is noticed as well as an immediate repeat.
    if (!cursors.insert(*cursor).second) {
      cut = "the server gave a page cursor it had given before; the listing was ended there";
      break;
    }
  }
  tools_ = std::move(listing.tools);
  listed_tools_ = listing.listed;
  unsupported_tools_ = std::move(listing.unsupported);
  listing_cut_ = std::move(cut);
}

MCPClient::MCPClient(std::string name) : name_(std::move(name)) {}

// Checks a server's question, lets the handler put it to the user and builds the answer. It is a
// free function with its own copies of everything, so it needs no client while it waits. A bad
// question is refused with PeerRequestError before the handler is called.
QCoro::Task<Json> answer_elicitation(std::string server, ElicitationHandler handler, Json params, CancelTokenPtr cancel) {
  if (!params.is_object()) throw PeerRequestError(mcp::INVALID_PARAMS, "elicitation/create needs its parameters");
  // A missing mode counts as "form"; a mode that is present must be exactly that string.
  if (const auto mode = params.find("mode"); mode != params.end() && !(mode->is_string() && *mode == "form"))
    throw PeerRequestError(mcp::INVALID_PARAMS, "Only form elicitation is supported");
  const auto message = params.find("message");
  if (message == params.end() || !message->is_string())
    throw PeerRequestError(mcp::INVALID_PARAMS, "elicitation/create needs a message");
  const auto schema = params.find("requestedSchema");
  // A missing schema is passed on as null, so that read_elicitation_schema() makes the decision in
  // one place.
  auto read = read_elicitation_schema(schema != params.end() ? *schema : Json());
  if (auto* error = std::get_if<std::string>(&read))
    throw PeerRequestError(mcp::INVALID_PARAMS, "The question was declined: " + *error);
  ElicitationRequest request;
  request.server = std::move(server);
  request.message = char_left(message->get_ref<const std::string&>(), MAX_ELICITATION_MESSAGE);
  request.form = std::get<ElicitationForm>(std::move(read));
  request.cancel = cancel;
  // The request is moved into the handler below, so the form is copied first; the reply is checked
  // against this copy.
  const ElicitationForm form = request.form;
  QCoro::Task<ElicitationReply> asking = handler(std::move(request));
  ElicitationReply reply = co_await asking;
  Json result = Json::object();
  switch (reply.action) {
    case ElicitationReply::Action::Accept: {
      // The handler's content is checked before it goes out. A misfit is reported as an internal
      // error, not as invalid parameters, since the server's question had already passed its
      // checks.
      if (const auto problem = check_elicitation_answer(form, reply.content))
        throw PeerRequestError(mcp::INTERNAL_ERROR, "The answer does not fit the form: " + describe_elicitation_problem(form, *problem));
      result["action"] = "accept";
      result["content"] = std::move(reply.content);
      break;
    }
    // Neither of these two answers carries content, even if the reply holds some.
    case ElicitationReply::Action::Decline: result["action"] = "decline"; break;
    case ElicitationReply::Action::Cancel: result["action"] = "cancel"; break;
  }
  co_return result;
}

void MCPClient::set_elicitation_handler(ElicitationHandler handler) {
  elicitation_handler_ = std::move(handler);
  // A session already open takes questions from now on too (its handshake declared nothing).
  if (session_) install_handlers(*session_);
}

// Called for a new session before its handshake and again whenever the handler changes, so an open
// session follows the current handler.
void MCPClient::install_handlers(JsonRpcSession& session) {
  if (!elicitation_handler_) {
    session.handle_requests("elicitation/create", nullptr);
    return;
  }
  // Copies only: the question may outlive this client (the user still answering).
  session.handle_requests("elicitation/create", [server = name_, handler = elicitation_handler_](Json params, CancelTokenPtr cancel) {
    return answer_elicitation(server, handler, std::move(params), std::move(cancel));
  });
}

// A call or listing still in flight may hold the session longer than the client lives. The
// callbacks capture `this`, so they are taken off here; the elicitation handler can stay because
// it holds copies only.
MCPClient::~MCPClient() {
  if (session_) {
    session_->on_peer_closed = nullptr;
    session_->on_notification = nullptr;
    session_->on_request = nullptr;
  }
}

bool MCPClient::is_connected() const { return session_ && session_->is_open(); }

std::vector<std::string> MCPClient::get_tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& t : tools_) names.push_back(t.name);
  return names;
}

// Returns a shared pointer so that the caller keeps the session across its awaits, even when a
// restart or close() takes it out of session_ meanwhile.
std::shared_ptr<JsonRpcSession> MCPClient::checked_session() const {
  if (!session_) throw McpError("MCP client '" + name_ + "' is not connected");
  if (!session_->is_open()) throw McpError(session_->close_reason());
  return session_;
}

void MCPClient::changed() {
  if (on_change) on_change();
}

// A start or restart under way takes precedence, so the state does not flicker to Stopped while
// the old session is being replaced.
ServerState MCPClient::state() const {
  if (starting_ || restarting_) return ServerState::Starting;
  if (is_connected()) return ServerState::Connected;
  return ServerState::Stopped;
}

// For text that is to be shown: an error message may quote the address or a header value. With no
// secrets registered the text is returned as it is.
std::string MCPClient::without_secrets(std::string text) const {
  if (secret_address_.empty() && secret_values_.empty()) return text;
  return korvex::without_secrets(std::move(text), secret_address_, secret_values_);
}

// Empty while the server runs or is starting. Otherwise the order decides: a deliberate close
// comes first, then a failed start, then the end of the last session. start() clears start_error_,
// so an old failure does not hide why a later session ended.
std::string MCPClient::state_reason() const {
  if (starting_ || restarting_ || is_connected()) return {};
  if (closed_) return "closed";
  if (!start_error_.empty()) return without_secrets(start_error_);
  if (session_) return without_secrets(session_->close_reason());
  return "not started";
}

QCoro::Task<void> MCPClient::connect_stdio(std::string command, std::vector<std::string> args,
                                           std::optional<std::map<std::string, std::string>> env,
                                           std::optional<HandedSecret> secret) {
  StdioOptions options;
  return connect_stdio(std::move(command), std::move(args), std::move(env), std::move(secret), std::move(options));
}

QCoro::Task<void> MCPClient::connect_stdio(std::string command, std::vector<std::string> args,
                                           std::optional<std::map<std::string, std::string>> env,
                                           std::optional<HandedSecret> secret, StdioOptions options) {
  // Every restart runs the same command again. Not a coroutine itself: g++ 12 destroys a
  // coroutine's by-value parameters that a lambda has copied twice.
  Launcher launcher = [command, args, env, secret, options]() -> QCoro::Task<std::unique_ptr<Transport>> {
    auto transport = co_await StdioTransport::start(command, args, env, secret, options);
    co_return std::unique_ptr<Transport>(std::move(transport));
  };
  // The launcher must be stored before it runs: its coroutine reads the captured values from the
  // lambda object, which lives on in launcher_.
  return connect_with(std::move(launcher));
}

QCoro::Task<void> MCPClient::connect_with(Launcher launcher) {
  launcher_ = std::move(launcher);
  co_await start();
}

// The list is taken over first, so that a waiter which runs inside set() and queues itself again
// lands in the fresh list and does not disturb this loop. A moved-from vector has no guaranteed
// content, hence the clear().
void MCPClient::wake_start_waiters() {
  auto waiters = std::move(start_waiters_);
  start_waiters_.clear();
  for (auto& w : waiters) w->set();
}

// Makes one attempt to start, or joins the one under way. The outcome is recorded in the members
// before the waiters are woken, since they read is_connected() and start_error_ to learn it. No
// wait is enforced here; that is done by restart() and ensure_connected().
QCoro::Task<void> MCPClient::start() {
  if (!launcher_) throw McpError("MCP client '" + name_ + "' has nothing to start");
  if (starting_) {
    // One start at a time: the others wait for its outcome.
    auto done = AsyncEvent::create();
    start_waiters_.push_back(done);
    co_await done->wait();
    if (!is_connected()) throw McpError(start_error_.empty() ? "MCP client '" + name_ + "' is not connected" : start_error_);
    co_return;
  }
  starting_ = true;
  // An explicit start makes a closed client usable again.
  closed_ = false;
  start_error_.clear();
  ++starts_;
  last_start_ = std::chrono::steady_clock::now();
  // Opens the account for the new life, so that count_stop() will count its end once.
  stop_counted_ = false;
  // A fresh token for each start; close() fires it to end this one attempt.
  start_cancel_ = make_cancel_token();
  CancelTokenPtr cancel = start_cancel_;
  changed();
  std::exception_ptr failure;
  try {
    if (session_) {
      // The old session's transport still holds the dead child: reap it.
      auto old = std::move(session_);
      session_.reset();
      co_await old->close();
    }
    std::unique_ptr<Transport> transport = co_await launcher_();
    // Each start is a fresh child; the process id is the newest one's.
    if (auto* stdio = dynamic_cast<StdioTransport*>(transport.get())) process_id_ = stdio->process_id();
    // The launcher does not get the token, so a close() during the launch shows only here. The
    // transport belongs to no session yet and has to be closed by hand.
    if (cancel->is_cancelled()) {
      co_await transport->close();
      throw McpError("MCP client '" + name_ + "' was closed while it started");
    }
    co_await open_session(std::move(transport), cancel);
  } catch (const Cancelled&) {
    // Callers and waiters see a cancelled start as an ordinary McpError with a reason that can be
    // shown.
    failure = std::make_exception_ptr(McpError("MCP client '" + name_ + "' was closed while it started"));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before count_stop(), the waiters and the change notice, so that all of them see the
  // start as over.
  starting_ = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      start_error_ = e.what();
    } catch (...) {
      start_error_ = "unknown error";
    }
    // A start that failed has ended its life now: the wait it calls for is known (and shown).
    count_stop(std::chrono::steady_clock::now());
  }
  wake_start_waiters();
  changed();
  // Thrown last, after all state is settled; the caller that began the start gets the original
  // exception, the waiters only its text.
  if (failure) std::rethrow_exception(failure);
}

// Works out the run of short lives and the wait if the server's end were counted at `now`,
// changing nothing. The first short life costs no wait, the second 1 s, then 2, 4, 8, 16 and 32 s;
// the eighth would give 64 s and is cut to 60. A life of 60 s or more sets the run back to 1.
std::pair<int, std::chrono::milliseconds> MCPClient::backoff_at(std::chrono::steady_clock::time_point now) const {
  const int lives = now - last_start_ < SHORT_LIFE ? short_lives_ + 1 : 1;
  std::chrono::milliseconds wait(0);
  if (lives >= 2)
    wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << std::min(lives - 2, 6)), LONGEST_WAIT);
  return {lives, wait};
}

// Records the end of a life once per start, however many callers notice it. Without that guard
// each tool call to a stopped server would lengthen the run and push next_start_ further away.
void MCPClient::count_stop(std::chrono::steady_clock::time_point now) {
  if (stop_counted_) return;
  // One that ended soon after it began makes the next wait longer.
  stop_counted_ = true;
  const auto [lives, wait] = backoff_at(now);
  short_lives_ = lives;
  next_start_ = now + wait;
  if (wait.count() > 0) {
    // Created on first need and owned by the client, so the captured `this` cannot outlast it.
    if (!wait_timer_) {
      wait_timer_ = std::make_unique<QTimer>();
      wait_timer_->setSingleShot(true);
      wait_timer_->setTimerType(Qt::PreciseTimer);
      QObject::connect(wait_timer_.get(), &QTimer::timeout, [this] {
        // A timer may come a little early: the page is told once the wait is really over.
        if (const auto left = start_wait()) wait_timer_->start(*left);
        else changed();
      });
    }
    wait_timer_->start(wait);
  }
}

// Time left until a start is allowed, or nothing when no wait applies. An end nobody has counted
// yet is only estimated through backoff_at(), since a query must not change the count.
std::optional<std::chrono::milliseconds> MCPClient::start_wait() const {
  if (!launcher_ || closed_ || starting_ || restarting_ || is_connected()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto next = stop_counted_ ? next_start_ : now + backoff_at(now).second;
  if (now >= next) return std::nullopt;
  // Rounded up, so a fraction of a millisecond does not become a zero wait.
  return std::chrono::ceil<std::chrono::milliseconds>(next - now);
}

// Meant for a stopped client: while it is starting or connected, state_reason() is empty and the
// brackets would be too.
std::string MCPClient::wait_message(std::chrono::milliseconds left) const {
  return "The tool server '" + name_ + "' stopped (" + state_reason() + "); it is started again in " +
         seconds_text(left) + ", try again then";
}

// The user's restart. A running server is closed and started at once; a stopped one must still sit
// out its wait, and the call throws with the time left. Unlike ensure_connected(), this also
// starts a client that was closed.
QCoro::Task<void> MCPClient::restart() {
  if (!launcher_) throw McpError("MCP client '" + name_ + "' has nothing to start");
  if (starting_ || restarting_) {
    // One start at a time: this press joins the one under way.
    auto done = AsyncEvent::create();
    start_waiters_.push_back(done);
    co_await done->wait();
    if (!is_connected()) throw McpError(start_error_.empty() ? "MCP client '" + name_ + "' is not connected" : start_error_);
    co_return;
  }
  if (is_connected()) {
    // A working server stopped at the user's word: that end is no death of its own.
    stop_counted_ = true;
    // Covers the time in which the old session closes and starting_ is not yet set, so that a
    // second restart() queues up and state() reports Starting.
    restarting_ = true;
    changed();
    auto old = std::move(session_);
    session_.reset();
    co_await old->close();
    restarting_ = false;
    // Has to be asked before start(), which clears closed_. The waiters are woken here because
    // start(), which otherwise does it, is not reached.
    if (closed_) {
      // Closed meanwhile: nothing is started again.
      wake_start_waiters();
      throw McpError("MCP client '" + name_ + "' was closed while it restarted");
    }
  } else {
    const auto now = std::chrono::steady_clock::now();
    count_stop(now);
    if (now < next_start_) {
      changed();
      throw McpError(wait_message(std::chrono::duration_cast<std::chrono::milliseconds>(next_start_ - now)));
    }
  }
  co_await start();
}

// Lets a tool call bring a stopped server back. A client that was closed, or never had a launcher,
// is refused, and during the backoff wait the call fails at once instead of sleeping.
QCoro::Task<void> MCPClient::ensure_connected() {
  if (is_connected()) co_return;
  if (!launcher_ || closed_) throw McpError("MCP client '" + name_ + "' is not connected");
  if (starting_ || restarting_) {
    co_await start();
    co_return;
  }
  const auto now = std::chrono::steady_clock::now();
  count_stop(now);
  if (now < next_start_) throw McpError(wait_message(std::chrono::duration_cast<std::chrono::milliseconds>(next_start_ - now)));
  co_await start();
}

// Does the handshake in the protocol's order: initialize, the initialized notice, an optional log
// level, then the tool list. The session is stored in session_ only after all of it worked, so
// is_connected() stays false until the tools are known.
QCoro::Task<void> MCPClient::open_session(std::unique_ptr<Transport> transport, CancelTokenPtr cancel) {
  auto session = std::make_shared<JsonRpcSession>(std::move(transport));
  // A session that is closed (a restart, a failed start) hears nothing more, so these never
  // reach a client through a session it no longer holds.
  session->on_notification = [this](const std::string& method, const Json& params) {
    handle_notification(method, params);
  };
  session->on_request = [this](std::string method, Json params) {
    return handle_request(std::move(method), std::move(params));
  };
  // Kept for later because C++ does not allow co_await inside a catch block, and the session must
  // be closed before the error goes on.
  std::exception_ptr failure;
  try {
    Json client_info = Json::object();
    client_info["name"] = mcp::CLIENT_NAME;
    client_info["version"] = mcp::CLIENT_VERSION;
    Json roots = Json::object();
    roots["listChanged"] = true;
    Json elicitation = Json::object();
    elicitation["form"] = Json::object();
    Json capabilities = Json::object();
    capabilities["roots"] = std::move(roots);
    Json params = Json::object();
    params["protocolVersion"] = mcp::LATEST_PROTOCOL_VERSION;
    // What this client really does with a server's requests and notices: it answers roots/list
    // always, and a server's questions when someone can put them to the user.
    if (elicitation_handler_) capabilities["elicitation"] = std::move(elicitation);
    params["capabilities"] = std::move(capabilities);
    // Installed before the first request goes out, so a question arriving early finds its handler.
    install_handlers(*session);
    params["clientInfo"] = std::move(client_info);
    const Json init = co_await session->request("initialize", std::move(params), cancel, handshake_timeout_);
    // The member is looked up only in an object; any other result falls through to the "Malformed"
    // error.
    const auto version = init.is_object() ? init.find("protocolVersion") : init.end();
    if (!init.is_object() || version == init.end() || !version->is_string())
      throw McpError("Malformed initialize result");
    if (!mcp::is_supported_protocol_version(version->get<std::string>()))
      throw McpError("Unsupported protocol version: " + version->get<std::string>());
    co_await session->notify("notifications/initialized", Json());
    std::string instructions;
    if (const auto it = init.find("instructions"); it != init.end() && it->is_string())
      instructions = cut_head(sanitize_utf8(it->get_ref<const std::string&>()), MAX_SERVER_INSTRUCTIONS,
                              INSTRUCTIONS_CUT_MARKER);
    // The text is made valid UTF-8 before it is cut, and trimmed only after that.
    instructions_ = trim(instructions);
    const auto caps = init.find("capabilities");
    // The level is requested only when there is a log to write to and the server declared logging
    // as an object.
    if (log_ && caps != init.end() && caps->is_object() && caps->contains("logging") && (*caps)["logging"].is_object()) {
      // Its notices of level info and above go into its log; a server that refuses the level
      // still works.
      Json level = Json::object();
      level["level"] = "info";
      try {
        co_await session->request("logging/setLevel", std::move(level), cancel, handshake_timeout_);
      } catch (const McpError& e) {
        log_->append("[korvex] the server did not take the log level: " + std::string(e.what()) + "\n");
      }
    }
    co_await list_all_tools(session, cancel);
  } catch (const McpError& e) {
    // The handshake's own time limit reads better with the limit named.
    if (std::string(e.what()) == "Request timed out")
      failure = std::make_exception_ptr(
          McpError("no answer to the protocol handshake within " + seconds_text(handshake_timeout_)));
    else
      failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await session->close();
    std::rethrow_exception(failure);
  }
  // A server that ends the session itself (or that we cut off for what it sent) is shown
  // stopped, with its reason, at once.
  session->on_peer_closed = [this] { changed(); };
  session_ = std::move(session);
  // The handshake's listing counts as the latest one, so a change notice right after it waits out
  // the interval in tools_changed().
  last_listing_ = std::chrono::steady_clock::now();
}

void MCPClient::handle_notification(const std::string& method, const Json& params) {
  if (method == "notifications/tools/list_changed") tools_changed();
  else if (method == "notifications/message") append_log_line(params);
}

// Answers from roots_ as it is at that moment, so a server that asks after a change notice gets
// the new folders. Other methods arriving here are refused by exception.
QCoro::Task<Json> MCPClient::handle_request(std::string method, Json params) {
  if (method == "roots/list") co_return roots_result();
  throw PeerRequestError(mcp::METHOD_NOT_FOUND, "Method not found");
}

Json MCPClient::roots_result() const {
  Json list = Json::array();
  for (const auto& root : roots_) {
    Json item = Json::object();
    item["uri"] = sstr(QUrl::fromLocalFile(qstr(root.path)).toEncoded());
    if (!root.name.empty()) item["name"] = root.name;
    list.push_back(std::move(item));
  }
  Json result = Json::object();
  result["roots"] = std::move(list);
  return result;
}

// The new list is stored in any case, but the server is told only of a real change. Folders are
// compared in order, so the same ones in another order count as a change.
void MCPClient::set_roots(std::vector<RootFolder> roots) {
  const bool same = roots.size() == roots_.size() &&
                    std::equal(roots.begin(), roots.end(), roots_.begin(), [](const RootFolder& a, const RootFolder& b) {
                      return a.path == b.path && a.name == b.name;
                    });
  roots_ = std::move(roots);
  if (same || !is_connected()) return;
  notify_detached(session_, "notifications/roots/list_changed");
}

// Builds a line such as "[warning] db: slow" from level, logger and data. A missing level gives
// "[log]", and data that is not a string is written as JSON.
void MCPClient::append_log_line(const Json& params) {
  if (!log_ || !params.is_object()) return;
  std::string line = "[";
  const auto level = params.find("level");
  line += level != params.end() && level->is_string() ? readable_line(level->get_ref<const std::string&>(), 16) : "log";
  line += "] ";
  if (const auto logger = params.find("logger"); logger != params.end() && logger->is_string())
    line += readable_line(logger->get_ref<const std::string&>(), 64) + ": ";
  if (const auto data = params.find("data"); data != params.end())
    line += data->is_string() ? data->get<std::string>() : to_json_line(*data);
  // No change notice: a chatty server would make every line rebuild the routes. A shown log
  // looks for new lines itself.
  log_->append(readable_line(line, MAX_LOG_LINE) + "\n");
}

// Turns any number of change notices into few listings. During a listing only a flag is set, soon
// after one a single timer is started, and otherwise the listing begins at once. A notice that
// comes during the handshake is dropped because the client is not connected yet.
void MCPClient::tools_changed() {
  if (!is_connected()) return;
  if (listing_) {
    list_again_ = true;
    return;
  }
  const auto since = std::chrono::steady_clock::now() - last_listing_;
  if (since >= TOOL_LISTING_INTERVAL) {
    list_tools_again();
    return;
  }
  if (!listing_timer_) {
    listing_timer_ = std::make_unique<QTimer>();
    listing_timer_->setSingleShot(true);
    QObject::connect(listing_timer_.get(), &QTimer::timeout, [this] { tools_changed(); });
  }
  // A timer already running covers later notices as well; starting it again would let a steady
  // stream of them put the listing off for ever.
  if (!listing_timer_->isActive())
    listing_timer_->start(std::chrono::ceil<std::chrono::milliseconds>(TOOL_LISTING_INTERVAL - since) +
                          std::chrono::milliseconds(1));
}

// Runs without being awaited by tools_changed(), so errors go to the log. The weak pointer is
// taken before the first await and tells afterwards whether the client still exists; only then may
// members be touched.
QCoro::Task<void> MCPClient::list_tools_again() {
  std::weak_ptr<char> alive = alive_;
  listing_ = true;
  try {
    co_await refresh_tools();
  } catch (const std::exception& e) {
    if (!alive.expired() && log_) log_->append("[korvex] listing the tools again failed: " + std::string(e.what()) + "\n");
  }
  if (alive.expired()) co_return;
  listing_ = false;
  // Set after a failed listing too, so that failures are spaced by the same interval.
  last_listing_ = std::chrono::steady_clock::now();
  // A notice that came during the listing may concern a page already read, so one more is asked
  // for; as last_listing_ is fresh, it goes through the timer.
  if (list_again_) {
    list_again_ = false;
    tools_changed();
  }
}

// Starts a stopped server first if its wait is over. Timeouts get a message that names the limit;
// other errors pass through unchanged.
QCoro::Task<Json> MCPClient::call_tool(std::string name, Json arguments, CancelTokenPtr cancel,
                                       std::function<void(const ProgressUpdate&)> on_progress) {
  co_await ensure_connected();
  auto session = checked_session();
  Json params = Json::object();
  params["name"] = std::move(name);
  // Arguments that are not an object, null among them, are sent as an empty object.
  params["arguments"] = arguments.is_object() ? std::move(arguments) : Json::object();
  Json result;
  const auto started = std::chrono::steady_clock::now();
  try {
    result = co_await session->request_with_progress("tools/call", std::move(params), std::move(cancel), call_timeout_,
                                                     std::move(on_progress), LONGEST_CALL_WITH_PROGRESS);
  } catch (const McpError& e) {
    // Both limits end with the same message text, so the elapsed time tells them apart. The longer
    // limit has to be tested first, since the general case below would match it as well.
    if (call_timeout_ && std::string(e.what()) == "Request timed out" &&
        std::chrono::steady_clock::now() - started >= LONGEST_CALL_WITH_PROGRESS)
      throw McpError("the tool server '" + name_ + "' still reported progress after " +
                     std::to_string(LONGEST_CALL_WITH_PROGRESS.count()) +
                     " minutes, the longest a call may take; the call was cancelled");
    if (call_timeout_ && std::string(e.what()) == "Request timed out")
      throw McpError("no answer from the tool server '" + name_ + "' within " + seconds_text(*call_timeout_) +
                     "; the call was cancelled");
    throw;
  }
  if (!result.is_object()) throw McpError("Malformed tools/call result");
  co_return result;
}

// Throws when there is no open session; it does not start the server. The change notice follows
// only after a complete listing.
QCoro::Task<void> MCPClient::refresh_tools() {
  auto session = checked_session();
  co_await list_all_tools(session, nullptr);
  changed();
}

// Ends the connection and keeps ensure_connected() from starting it again. closed_ is set before
// the first await, so a restart that is just closing its old session sees it and gives up.
QCoro::Task<void> MCPClient::close() {
  closed_ = true;
  if (listing_timer_) listing_timer_->stop();
  tools_.clear();
  listed_tools_ = 0;
  unsupported_tools_.clear();
  listing_cut_.clear();
  if (starting_) {
    // The start ends its half-open connection itself once it sees the token.
    if (start_cancel_) start_cancel_->cancel();
    // start() wakes this waiter once it has ended. If it got through before the token took effect,
    // it has left an open session, which is closed below.
    auto done = AsyncEvent::create();
    start_waiters_.push_back(done);
    co_await done->wait();
    // The start may have stored its listing after the first clear.
    tools_.clear();
  }
  process_id_ = 0;
  if (!session_) co_return;
  // Taken out before the await, so the client already counts as not connected while the session
  // closes.
  auto session = std::move(session_);
  session_.reset();
  co_await session->close();
}

RemoteMCPClient::RemoteMCPClient(std::string name, std::string url) : MCPClient(std::move(name)) {
  endpoint_.type = RemoteEndpoint::Type::Sse;
  endpoint_.url = std::move(url);
  endpoint_.connect_timeout = SSE_CONNECT_TIMEOUT;
  // The whole address is registered as a secret, so without_secrets() can keep it out of shown
  // reasons.
  set_secrets(endpoint_.url, {});
}

RemoteMCPClient::RemoteMCPClient(std::string name, RemoteEndpoint endpoint)
    : MCPClient(std::move(name)), endpoint_(std::move(endpoint)) {
  std::vector<std::string> values;
  // Every header value is treated as secret, whatever the header's name.
  for (const auto& [header, value] : endpoint_.headers) values.push_back(value);
  set_secrets(endpoint_.url, std::move(values));
}

QCoro::Task<void> RemoteMCPClient::connect() {
  RemoteEndpoint endpoint = endpoint_;
  Launcher launcher = [endpoint]() -> QCoro::Task<std::unique_ptr<Transport>> {
    // connect_remote() is given a copy to consume, so the captured endpoint stays whole for the
    // next restart.
    RemoteEndpoint copy = endpoint;
    co_return co_await connect_remote(std::move(copy));
  };
  return connect_with(std::move(launcher));
}

// Gives back a client only once it is connected. If connect() throws, the client is released here
// and the caller gets the exception.
QCoro::Task<std::shared_ptr<RemoteMCPClient>> connect_remote_server(std::string name, std::string url) {
  auto client = std::make_shared<RemoteMCPClient>(std::move(name), std::move(url));
  co_await client->connect();
  co_return client;
}

}  // namespace korvex
