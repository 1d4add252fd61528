#pragma once
// One conversation and the services it runs on: the model clients, the tool registry, the
// saved history with its recorder, and the agent. It runs requests (queueing, Stop, Clear),
// compaction (from the button and after a request that grew the context), opening and starting
// conversations and the wait for permission answers, and says what happened through signals.
// No widgets: whoever shows it (the main window) connects to the signals, asks the permission
// questions through the prompt it sets, and sets its controls from phase().
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "common/async_event.h"
#include "common/cancel.h"
#include "config/build_config.h"
#include "core/agent_event.h"
#include "core/tool_executor.h"
#include "history/history_types.h"
#include "llm/message.h"
#include "mcp/client.h"
#include "session/dialog_turns.h"

namespace korvex {

class Agent;
class ConversationRecorder;
class LLMClient;
class LocalSettings;
class MCPRegistry;
namespace history {
class HistoryStore;
}

struct ChatSessionOptions {
  // The tool-server program (this executable by default) and the remote servers (the build
  // configuration's by default).
  std::optional<std::string> tool_server_program;
  std::optional<std::vector<MCPServerConfig>> remote_servers;
  // The longest wait for a permission answer; no answer by then is a refusal.
  int permission_wait_ms = 125000;
  // How long a tool server's question waits for its answer before it is cancelled.
  int question_timeout_ms = 600000;
  // The saved history's file (history.db in the configuration folder by default).
  std::optional<std::string> history_path;
  // The user's own tool servers: their file (mcp.json in the configuration folder by default)
  // and how long one of them may take to finish its handshake before it is stopped.
  std::optional<std::string> user_servers_path;
  std::chrono::milliseconds user_server_start_limit{60000};
};

// A permission question as the agent asks it.
struct PermissionQuestion {
  std::string description;
  std::string risk_level;
  std::string reason;
  ToolClaims claims;  // what the tool's server says of it
};
// Answers a question; only the first call counts, and none after the wait was released.
using PermissionRespond = std::function<void(PermissionAnswer)>;
// Shows a question and answers it later through `respond`. Gives what to call once the wait is
// over (answered, timed out, or released by Stop or Clear), or nothing.
using PermissionPrompt = std::function<std::function<void()>(const PermissionQuestion&, PermissionRespond respond)>;
// Shows a tool server's question and answers it later through `respond` (only the first call
// counts). Gives what to call once the wait is over (answered, withdrawn, timed out, or released
// by Stop, Clear or closing): the question then goes from the screen unanswered.
using QuestionRespond = std::function<void(ElicitationReply)>;
using QuestionPrompt = std::function<std::function<void()>(const ElicitationRequest&, QuestionRespond respond)>;

class ChatSession : public QObject {
  Q_OBJECT
 public:
  // What the conversation is doing, as far as the controls that drive it care: starting its
  // tool server, idle, running a request, compacting (one of its own, or one inside the
  // running request), reading a saved conversation in, or closing.
  enum class Phase { Starting, Idle, Requesting, Compacting, Opening, Closing };
  Q_ENUM(Phase)

  // The panel's open of a saved conversation: refused (not the time for it), opened, or the
  // conversation could not be read.
  enum class OpenResult { Refused, Opened, Failed };

  // Builds the clients and the history at once and starts the tool server; ready() follows.
  explicit ChatSession(LocalSettings* local_settings, ChatSessionOptions options = {}, QObject* parent = nullptr);
  ~ChatSession() override;

  Phase phase() const;
  bool is_ready() const { return _ready; }
  bool is_request_running() const { return _request_token != nullptr; }
  // A compaction of the session's own (the button's, or the one after a request) is running.
  bool is_compacting() const { return _compact_token != nullptr; }
  bool is_closing() const { return _closing; }
  bool is_opening() const { return _opening_conversation; }
  // Whether a compaction from outside would be taken now.
  bool can_compact() const;
  // Switching to another conversation is offered only between requests and compactions: a
  // running one belongs to the conversation shown.
  bool can_switch_conversation() const;

  Agent* agent() const { return _agent.get(); }
  MCPRegistry* registry() const { return _registry.get(); }
  history::HistoryStore* history() const { return _history.get(); }
  ConversationRecorder* recorder() const { return _recorder; }
  // The file the user's own servers are read from.
  std::string user_servers_path() const;

  void set_permission_prompt(PermissionPrompt prompt) { _prompt = std::move(prompt); }
  // Where a tool server's questions are shown; without one they are declined.
  void set_question_prompt(QuestionPrompt prompt) { _question_prompt = std::move(prompt); }
  // The queue the permission questions and the tool servers' questions take turns in.
  const DialogTurns& dialog_turns() const { return *_dialog_turns; }

  // A new request, when the session is idle: false otherwise (error() says why while the tool
  // server is still starting).
  bool send(const std::string& text, const std::vector<ContentPart>& content_parts);
  // A message typed while a request runs: it joins the conversation when the model ends its
  // turn, or starts the next request when it came as the request was winding up.
  void queue(const std::string& text, const std::vector<ContentPart>& content_parts);
  // Ends the running request (a compaction of the session's own goes on).
  void stop();
  // Abandons everything running and starts a new conversation (the one shown stays saved).
  void clear();
  // A compaction from outside: only when idle and there is something to compact.
  bool compact();
  // Opens a saved conversation: the agent's context becomes what the model saw last, and what
  // follows is added to it. False when not idle or when it cannot be loaded.
  QCoro::Task<bool> open_conversation(history::ConversationId id);
  // The same, for the history panel: no other switch is offered while it reads.
  QCoro::Task<OpenResult> open_saved(history::ConversationId id);
  // Starts a new conversation, as Clear does. False when not idle.
  bool new_conversation();

  // The start of the close: everything running is abandoned, permission waits get refusals.
  void begin_close();
  // Ends the services: the tool servers, the model clients, and last the history (what the
  // ended run handed over is saved first). Unbounded: the caller bounds its wait.
  QCoro::Task<void> close_services();
  // The owner is done with the session: it deletes itself once none of its tasks runs.
  void dispose();

 Q_SIGNALS:
  void phase_changed(korvex::ChatSession::Phase phase);
  // The tool server is up and the agent exists.
  void ready();
  void start_failed(const std::string& message);
  // A message for the user that belongs to no request (the tool server is still starting).
  void error(const std::string& message);
  // A request began with this text and these attachments (what the chat shows of it).
  void request_started(const std::string& text, const std::vector<ContentPart>& shown);
  // A message typed during a request was taken into it.
  void message_queued(const std::string& text, const std::vector<ContentPart>& parts);
  // What the running request or compaction reported (nothing after Stop or Clear).
  void agent_event(const korvex::AgentEvent& event);
  // The readable part of a reply as it is written.
  void live_reply(const std::shared_ptr<const korvex::LiveReply>& live);
  // The request ended on its own; `failure` is what went wrong, empty when nothing did.
  void request_ended(const std::string& failure);
  // The request was stopped.
  void request_stopped();
  // A compaction that was shown has ended (done, failed, or with the request it ran in).
  void compaction_wound_up();
  void compaction_failed(const std::string& message);
  // The conversation was cleared: a new one follows.
  void cleared();
  void token_count_changed(long long tokens);
  // A saved conversation was opened; these are its entries.
  void conversation_opened(const std::vector<korvex::history::Entry>& entries);
  // The user's servers changed state.
  void servers_changed();

 private:
  QCoro::Task<void> _start();
  void _start_user_servers();
  void _start_request(const std::string& text, const std::vector<ContentPart>& content_parts);
  QCoro::Task<void> _process_message(std::string text);
  QCoro::Task<void> _process_rich_message(std::string text, std::vector<ContentPart> parts);
  void _handle_agent_event(const AgentEvent& event);
  QCoro::Task<PermissionAnswer> _ask_permission(std::string description, std::string risk_level, std::string reason,
                                                ToolClaims claims);
  // A tool server's question: the handler the registry calls (safe to call after the session
  // has gone: declined then), and the wait for its answer in turn with the permission questions.
  ElicitationHandler _question_handler();
  QCoro::Task<ElicitationReply> _ask_question(ElicitationRequest request);
  QCoro::Task<void> _run_compact();
  void _wind_up_compaction();
  void _cancel_request();
  void _release_permission_waits();
  // Emits phase_changed when the phase differs from the last one told.
  void _phase_maybe_changed();

  // Keeps the session alive while one of its coroutines runs; a disposed session is deleted
  // only when the last of them has ended.
  struct TaskGuard {
    QPointer<ChatSession> session;
    explicit TaskGuard(ChatSession* s);
    ~TaskGuard();
  };
  void _maybe_delete();

  LocalSettings* _local_settings;
  ChatSessionOptions _options;
  PermissionPrompt _prompt;
  QuestionPrompt _question_prompt;
  std::shared_ptr<DialogTurns> _dialog_turns = std::make_shared<DialogTurns>();  // one question at a time

  std::shared_ptr<LLMClient> _llm;
  std::shared_ptr<LLMClient> _fast_llm;
  std::unique_ptr<MCPRegistry> _registry;
  std::unique_ptr<history::HistoryStore> _history;
  ConversationRecorder* _recorder = nullptr;  // a child of the session; outlives the agent
  std::unique_ptr<Agent> _agent;
  bool _ready = false;
  bool _closing = false;
  bool _opening_conversation = false;  // a stored conversation is being read in
  CancelTokenPtr _request_token;  // set while a request task runs
  CancelTokenPtr _compact_token;  // set while a compaction task of the session's own runs
  bool _auto_compact_pending = false;
  bool _compaction_shown = false;  // a compaction reported its start and not yet its end
  std::vector<std::shared_ptr<AsyncEvent>> _permission_waits;
  // A message queued after the agent ended its turn but before the request wound up.
  struct HeldMessage {
    std::string text;
    std::vector<ContentPart> parts;
  };
  std::optional<HeldMessage> _held_message;
  Phase _told_phase = Phase::Starting;

  bool _drop_when_idle = false;
  int _live_tasks = 0;
};

}  // namespace korvex
