#include "session/chat_session.h"

#include <iostream>

#include <QDebug>
#include <QTimer>

#include "config/local_settings.h"
#include "config/mcp_servers.h"
#include "config/settings.h"
#include "core/agent.h"
#include "core/attachment_block.h"
#include "core/context.h"
#include "core/conversation_recorder.h"
#include "core/prompts.h"
#include "history/history_store.h"
#include "llm/llm_client.h"
#include "mcp/registry.h"

namespace korvex {

namespace {

// What the model is about to be sent is saved first. A free function: a coroutine lambda's
// captures die with the lambda, before the coroutine ends.
QCoro::Task<void> settle_history(QPointer<ConversationRecorder> recorder) {
  if (recorder) co_await recorder->settled();
}

}  // namespace

ChatSession::TaskGuard::TaskGuard(ChatSession* s) : session(s) {
  if (s) ++s->_live_tasks;
}

ChatSession::TaskGuard::~TaskGuard() {
  if (!session) return;
  --session->_live_tasks;
  session->_maybe_delete();
}

void ChatSession::_maybe_delete() {
  if (_drop_when_idle && _live_tasks == 0) deleteLater();
}

ChatSession::ChatSession(LocalSettings* local_settings, ChatSessionOptions options, QObject* parent)
    : QObject(parent), _local_settings(local_settings), _options(std::move(options)) {
  _llm = std::make_shared<LLMClient>(settings::API_KEY(), settings::API_BASE_URL(), settings::MODEL,
                                     settings::DEBUG_LLM_CALLS, settings::LLM_TIMEOUT, settings::LLM_RETRIES);
  _fast_llm = std::make_shared<LLMClient>(settings::API_KEY(), settings::API_BASE_URL(), settings::FAST_TEXT_MODEL,
                                          settings::DEBUG_LLM_CALLS, settings::FAST_TEXT_LLM_TIMEOUT, 1);
  _history = std::make_unique<history::HistoryStore>(_options.history_path.value_or(history::default_history_path()));
  _recorder = new ConversationRecorder(_history.get(), this);
  _start();
}

ChatSession::~ChatSession() {
  _release_permission_waits();
  if (_agent) _agent->context.set_listener(nullptr);
}

void ChatSession::dispose() {
  begin_close();
  _drop_when_idle = true;
  _maybe_delete();
}

std::string ChatSession::user_servers_path() const {
  return _options.user_servers_path ? *_options.user_servers_path : mcp_servers_path();
}

QCoro::Task<void> ChatSession::_start() {
  TaskGuard guard(this);
  QPointer<ChatSession> self(this);
  std::optional<std::string> failure;
  try {
    const std::optional<std::string> program = _options.tool_server_program;
    const std::optional<std::vector<MCPServerConfig>> remotes = _options.remote_servers;
    std::unique_ptr<MCPRegistry> registry = co_await create_local_registry(program, remotes);
    if (!self || _closing) {
      // The session went away while the server started: the child must not outlive it.
      if (registry) co_await registry->close_all();
      co_return;
    }
    _registry = std::move(registry);
    _registry->set_elicitation_handler(_question_handler());
    auto ask = [this](std::string description, std::string risk, std::string reason, ToolClaims claims) {
      return _ask_permission(std::move(description), std::move(risk), std::move(reason), std::move(claims));
    };
    _agent = std::make_unique<Agent>(_llm, _registry.get(), std::nullopt, _local_settings, ask, _fast_llm);
    _agent->context.set_listener(_recorder);
    _agent->before_model_request = [recorder = QPointer<ConversationRecorder>(_recorder)] {
      return settle_history(recorder);
    };
    _ready = true;
    _start_user_servers();
    Q_EMIT ready();
    if (!self) co_return;
    Q_EMIT token_count_changed(estimate_tokens(get_system_prompt()));
    _phase_maybe_changed();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error";
  }
  if (failure) {
    std::cerr << "Failed to start MCP server: " << *failure << std::endl;
    if (self) Q_EMIT start_failed("Failed to start MCP server: " + *failure);
  }
}

void ChatSession::_start_user_servers() {
  UserServerOptions options;
  options.initialize_timeout = _options.user_server_start_limit;
  QPointer<ChatSession> self(this);
  _registry->on_change = [self] {
    if (self) Q_EMIT self->servers_changed();
  };
  LocalSettings* store = _local_settings;
  auto is_enabled = [store](const std::string& name) -> std::optional<bool> {
    return store ? store->tool_server_enabled(name) : std::nullopt;
  };
  std::vector<std::string> folders = store ? store->tool_server_folders() : std::vector<std::string>{};
  _registry->set_roots(tool_server_roots(settings::KORVEX_HOME(), folders));
  // Sign-ins of remote servers use the build's client ID metadata document, where it names one.
  _registry->oauth_client_metadata_url = settings::get_build_config().oauth_client_metadata_url;
  _registry->set_user_servers(load_user_servers(user_servers_path()), options, std::move(is_enabled));
}

ChatSession::Phase ChatSession::phase() const {
  if (_closing) return Phase::Closing;
  if (!_ready) return Phase::Starting;
  // A compaction under way is one the session started or one inside the running request.
  if (_compact_token || _compaction_shown) return Phase::Compacting;
  if (_request_token) return Phase::Requesting;
  if (_opening_conversation) return Phase::Opening;
  return Phase::Idle;
}

void ChatSession::_phase_maybe_changed() {
  const Phase now = phase();
  if (now == _told_phase) return;
  _told_phase = now;
  Q_EMIT phase_changed(now);
}

// Reading a saved conversation in does not hold the conversation shown: a request or a
// compaction may start meanwhile, and then the open gives way.
bool ChatSession::can_switch_conversation() const {
  const Phase now = phase();
  return now == Phase::Idle || now == Phase::Opening;
}

bool ChatSession::can_compact() const {
  return can_switch_conversation() && _agent && _agent->context.can_compact();
}

// ---- requests ----

bool ChatSession::send(const std::string& text, const std::vector<ContentPart>& content_parts) {
  if (_closing) return false;
  if (!_ready) {
    Q_EMIT error("MCP server is still starting, please wait...");
    return false;
  }
  // One request at a time: the input queues while processing, so this only guards against a
  // send that raced the end of the previous request.
  if (!can_switch_conversation()) return false;
  _start_request(text, content_parts);
  return true;
}

void ChatSession::_start_request(const std::string& text, const std::vector<ContentPart>& content_parts) {
  std::vector<ContentPart> shown;
  for (const auto& part : content_parts)
    if (part.type != "text") shown.push_back(part);
  Q_EMIT request_started(text, shown);
  _request_token = make_cancel_token();
  _phase_maybe_changed();
  if (!content_parts.empty()) {
    std::vector<ContentPart> all;
    if (!text.empty()) all.push_back(ContentPart::from_text(text));
    all.insert(all.end(), content_parts.begin(), content_parts.end());
    _process_rich_message(text, std::move(all));
  } else {
    _process_message(text);
  }
}

QCoro::Task<void> ChatSession::_process_rich_message(std::string text, std::vector<ContentPart> parts) {
  // The model reads attachments through its tools: it gets their paths, never their bytes.
  std::string request = attachment_request_text(text, parts);
  co_await _process_message(std::move(request));
}

QCoro::Task<void> ChatSession::_process_message(std::string text) {
  TaskGuard guard(this);
  QPointer<ChatSession> self(this);
  const CancelTokenPtr token = _request_token;
  std::optional<std::string> failure;
  // The choice is read for each request: a change on the settings page holds from the next one.
  _agent->live_reply = nullptr;
  if (_local_settings ? _local_settings->shows_answers_as_written() : settings::get_build_config().stream_replies) {
    _agent->live_reply = [self](const std::shared_ptr<const LiveReply>& live) {
      if (!self || self->_closing || !self->_request_token || self->_request_token->is_cancelled() || !live) return;
      Q_EMIT self->live_reply(live);
    };
  }
  try {
    auto events = _agent->run(std::move(text));
    for (auto it = co_await events.begin(); it != events.end(); co_await ++it) {
      // A stopped or cleared request shows nothing more; the sequence is still read to its
      // end so the agent winds up its own state.
      if (!self || !token || token->is_cancelled()) continue;
      const AgentEvent event = *it;
      _handle_agent_event(event);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error";
  }
  if (!self || !token || token->is_cancelled()) co_return;  // Stop and Clear have tidied up
  Q_EMIT request_ended(failure ? "Error: " + *failure : std::string());
  if (!self) co_return;
  // A compaction inside this run that never reported its end is wound up with the run.
  if (_compaction_shown && !_compact_token) _wind_up_compaction();
  _request_token.reset();
  _phase_maybe_changed();
  if (_held_message && !_closing) {
    // Queued as the run was ending, too late for the agent to take: it is the next request.
    HeldMessage held = std::move(*_held_message);
    _held_message.reset();
    _auto_compact_pending = false;
    _start_request(held.text, held.parts);
    co_return;
  }
  if (std::exchange(_auto_compact_pending, false) && !_compact_token && !_closing && _agent->context.should_auto_compact())
    _run_compact();
}

void ChatSession::queue(const std::string& text, const std::vector<ContentPart>& content_parts) {
  if (!_agent || _closing) return;
  // Attachments travel with the queued text as the same block a first message gets.
  const std::string request = content_parts.empty() ? text : attachment_request_text(text, content_parts);
  if (_agent->queue_message(request)) {
    Q_EMIT message_queued(text, content_parts);
  } else if (_request_token && !_held_message) {
    // The agent has just ended its turn but the request is still winding up: the message
    // waits for it instead of being lost, and starts the next request.
    _held_message = HeldMessage{text, content_parts};
  }
}

void ChatSession::_cancel_request() {
  _held_message.reset();
  if (!_request_token) return;
  // The request's own token first: cancelling the agent may run the request task on to its
  // end at once, and that end must already see it stopped.
  const CancelTokenPtr token = std::move(_request_token);
  _request_token.reset();
  _auto_compact_pending = false;
  token->cancel();
  if (_agent) _agent->cancel();
  // The run may be waiting for a permission answer: it gets a refusal now; the question stays
  // shown and its later answer is ignored.
  _release_permission_waits();
}

void ChatSession::_release_permission_waits() {
  const auto waits = std::move(_permission_waits);
  _permission_waits.clear();
  for (const auto& wait : waits) wait->set();
}

void ChatSession::stop() {
  if (_request_token) {
    _cancel_request();
    Q_EMIT request_stopped();
    // A compaction inside the stopped request ends with it.
    if (_compaction_shown && !_compact_token) _wind_up_compaction();
  }
  _phase_maybe_changed();
}

void ChatSession::clear() {
  _cancel_request();
  // A compaction of the session's own is abandoned too: it would summarise what is cleared,
  // and the agent's reset keeps it from writing anything when its model call comes back.
  if (const CancelTokenPtr compaction = std::move(_compact_token)) compaction->cancel();
  _compact_token.reset();
  _compaction_shown = false;
  _auto_compact_pending = false;
  if (_agent) _agent->reset();
  Q_EMIT cleared();
  if (_agent) Q_EMIT token_count_changed(_agent->context.get_token_count());
  _phase_maybe_changed();
}

bool ChatSession::compact() {
  // A conversation admits no compaction from outside while a request runs: the button is off
  // then, and a click that raced the start of a request is refused here.
  if (!can_compact()) return false;
  _run_compact();
  return true;
}

void ChatSession::begin_close() {
  if (_closing) return;
  _closing = true;
  _cancel_request();
  if (_compact_token) _compact_token->cancel();
  _release_permission_waits();
  _phase_maybe_changed();
}

QCoro::Task<void> ChatSession::close_services() {
  TaskGuard guard(this);
  QPointer<ChatSession> self(this);
  if (_registry) {
    _registry->on_change = nullptr;
    try {
      co_await _registry->close_all();
    } catch (...) {
    }
  }
  if (self && _llm) {
    try {
      _llm->close();
    } catch (...) {
    }
  }
  if (self && _fast_llm) {
    try {
      _fast_llm->close();
    } catch (...) {
    }
  }
  // Last, once what the ended run still handed over is saved: closing the history folds its
  // log back into the file, so the end leaves no -wal or -shm beside it.
  if (self && _recorder) co_await _recorder->settled();
  if (self && _history) {
    history::HistoryStore* store = _history.get();
    co_await store->close();
  }
}

// ---- events ----

void ChatSession::_handle_agent_event(const AgentEvent& event) {
  using namespace agent_events;
  // What the conversation keeps of each event; the view is told of every one.
  std::visit(Overloaded{
                 [](const ToolLine&) {},
                 [](const ToolProgress&) {},
                 [](const ToolFile&) {},
                 [](const Attachments&) {},
                 [](const Answer&) {},
                 [this](const Failure& e) {
                   // The failure stays in the saved transcript, where the chat showed it.
                   Message shown;
                   shown.role = "error";
                   shown.content = e.text;
                   if (_recorder) _recorder->note_shown(std::move(shown));
                 },
                 [this](const Done&) {
                   // The request is still winding up: a compaction starts once it has (a
                   // conversation admits none from outside while a request runs).
                   if (!_compact_token && _agent && _agent->context.should_auto_compact()) _auto_compact_pending = true;
                 },
                 [](const Queued&) {},
                 [](const TokenCount&) {},
                 [this](const CompactStarted&) { _compaction_shown = true; },
                 [this](const CompactDone&) { _compaction_shown = false; },
             },
             event);
  QPointer<ChatSession> self(this);
  Q_EMIT agent_event(event);
  if (!self) return;
  if (const auto* count = std::get_if<TokenCount>(&event)) Q_EMIT token_count_changed(count->tokens);
  _phase_maybe_changed();
}

// ---- a tool server's questions ----

ElicitationHandler ChatSession::_question_handler() {
  QPointer<ChatSession> session(this);
  return [session](ElicitationRequest request) -> QCoro::Task<ElicitationReply> {
    if (!session) co_return ElicitationReply{};  // nobody to ask: declined
    QCoro::Task<ElicitationReply> asking = session->_ask_question(std::move(request));
    co_return co_await asking;
  };
}

QCoro::Task<ElicitationReply> ChatSession::_ask_question(ElicitationRequest request) {
  TaskGuard guard(this);
  QPointer<ChatSession> self(this);
  const ElicitationReply declined;
  if (_closing || !_ready || !_question_prompt) co_return declined;
  const std::shared_ptr<AsyncEvent> answered = AsyncEvent::create();
  // Stop and closing release it like a permission question, also while it waits for its turn.
  _permission_waits.push_back(answered);
  const std::shared_ptr<DialogTurns> turns = _dialog_turns;
  co_await turns->take();
  DialogTurns::Turn turn(turns);
  if (!self) co_return declined;
  if (_closing || !_question_prompt || answered->is_set() || request.cancel->is_cancelled()) {
    std::erase(_permission_waits, answered);
    co_return _closing || !_question_prompt ? declined : ElicitationReply{ElicitationReply::Action::Cancel, Json::object()};
  }
  auto reply = std::make_shared<ElicitationReply>(ElicitationReply{ElicitationReply::Action::Cancel, Json::object()});
  // The server withdrew it, or its connection ended: nobody waits for the answer any more.
  const QMetaObject::Connection withdrawn =
      connect(request.cancel.get(), &CancelToken::cancelled, this, [answered] { answered->set(); });
  auto* limit = new QTimer(this);
  limit->setSingleShot(true);
  connect(limit, &QTimer::timeout, this, [answered] { answered->set(); });
  limit->start(_options.question_timeout_ms);
  std::function<void()> over = _question_prompt(request, [answered, reply](ElicitationReply given) {
    if (answered->is_set()) return;
    *reply = std::move(given);
    answered->set();
  });

  co_await answered->wait();

  if (!self) co_return declined;
  disconnect(withdrawn);
  limit->stop();
  limit->deleteLater();
  // Released without an answer: the question goes from the screen too.
  if (over) over();
  std::erase(_permission_waits, answered);
  if (_closing) co_return declined;
  co_return *reply;
}

// ---- permission ----

QCoro::Task<PermissionAnswer> ChatSession::_ask_permission(std::string description, std::string risk_level,
                                                           std::string reason, ToolClaims claims) {
  TaskGuard guard(this);
  QPointer<ChatSession> self(this);
  if (_closing || !_prompt) co_return PermissionAnswer{};
  const std::shared_ptr<AsyncEvent> answered = AsyncEvent::create();
  auto answer = std::make_shared<PermissionAnswer>();
  // Stop and closing refuse it from here on, also while it waits for its turn.
  _permission_waits.push_back(answered);
  // After any question of a tool server that is open: one at a time.
  const std::shared_ptr<DialogTurns> turns = _dialog_turns;
  co_await turns->take();
  DialogTurns::Turn turn(turns);
  if (!self) co_return PermissionAnswer{};
  if (_closing || answered->is_set() || !_prompt) {
    std::erase(_permission_waits, answered);
    co_return PermissionAnswer{};
  }
  const PermissionQuestion question{description, risk_level, reason, std::move(claims)};
  std::function<void()> over = _prompt(question, [answered, answer](PermissionAnswer given) {
    if (answered->is_set()) return;
    *answer = given;
    answered->set();
  });
  auto* wait_limit = new QTimer(this);
  wait_limit->setSingleShot(true);
  connect(wait_limit, &QTimer::timeout, this, [answered] { answered->set(); });
  wait_limit->start(_options.permission_wait_ms);

  co_await answered->wait();

  if (!self) co_return PermissionAnswer{};
  wait_limit->stop();
  wait_limit->deleteLater();
  if (over) over();
  std::erase(_permission_waits, answered);
  co_return *answer;
}

// ---- compaction ----

QCoro::Task<void> ChatSession::_run_compact() {
  if (_compact_token || !_agent) co_return;
  TaskGuard guard(this);
  QPointer<ChatSession> self(this);
  const CancelTokenPtr token = make_cancel_token();
  _compact_token = token;
  _phase_maybe_changed();
  std::optional<std::string> failure;
  try {
    auto events = _agent->compact(token);
    for (auto it = co_await events.begin(); it != events.end(); co_await ++it) {
      // An abandoned compaction (Clear, close) shows nothing more.
      if (!self || token->is_cancelled()) continue;
      const AgentEvent event = *it;
      _handle_agent_event(event);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error";
  }
  if (!self || token->is_cancelled()) co_return;  // whoever abandoned it has tidied up
  _compact_token.reset();
  if (failure) {
    std::cout << "Compact error: " << *failure << std::endl;
    Q_EMIT compaction_failed("Compact failed: " + *failure);
    if (!self) co_return;
  }
  if (_compaction_shown) _wind_up_compaction();
  _phase_maybe_changed();
}

void ChatSession::_wind_up_compaction() {
  _compaction_shown = false;
  Q_EMIT compaction_wound_up();
  _phase_maybe_changed();
}

// ---- saved conversations ----

bool ChatSession::new_conversation() {
  if (!can_switch_conversation()) return false;
  clear();
  return true;
}

QCoro::Task<bool> ChatSession::open_conversation(history::ConversationId id) {
  if (!can_switch_conversation() || !_history) co_return false;
  TaskGuard guard(this);
  QPointer<ChatSession> self(this);
  std::optional<history::Conversation> saved;
  try {
    saved = co_await _history->load(id);
  } catch (const std::exception& e) {
    qWarning().noquote() << "history: cannot open conversation" << id << ":" << e.what();
  }
  // A request may have started while the conversation was read: it owns the session then.
  if (!self || !saved || !can_switch_conversation()) co_return false;
  clear();
  _agent->context.restore(history::context_messages(saved->entries));
  _recorder->continue_conversation(id);
  Q_EMIT token_count_changed(_agent->context.get_token_count());
  Q_EMIT conversation_opened(saved->entries);
  if (self) _phase_maybe_changed();
  co_return true;
}

QCoro::Task<ChatSession::OpenResult> ChatSession::open_saved(history::ConversationId id) {
  if (_closing || _opening_conversation || !can_switch_conversation()) co_return OpenResult::Refused;
  TaskGuard guard(this);
  QPointer<ChatSession> self(this);
  _opening_conversation = true;
  _phase_maybe_changed();
  const bool opened = co_await open_conversation(id);
  if (!self) co_return OpenResult::Refused;
  _opening_conversation = false;
  _phase_maybe_changed();
  if (opened) co_return OpenResult::Opened;
  // Not a request that took the conversation over meanwhile: it could not be read.
  if (!_closing && can_switch_conversation()) co_return OpenResult::Failed;
  co_return OpenResult::Refused;
}

}  // namespace korvex
