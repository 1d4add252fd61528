#pragma once
// The chat window: the frame (chat, settings page, input area, floating toolbar, user info,
// tray, zoom, drops, close) and the view of one conversation session. The session (below the
// window, no widgets) runs the agent and its services; the window shows what it reports, asks
// its permission questions and sets its controls from the session's phase.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QCoro/QCoroTask>

#include "common/async_event.h"
#include "common/cancel.h"
#include "config/build_config.h"
#include "core/attachment_block.h"
#include "core/agent_event.h"
#include "core/permission_classifier.h"
#include "core/tool_executor.h"
#include "history/history_types.h"
#include "llm/message.h"
#include "gui/answer_reveal.h"
#include "session/chat_session.h"

class QLabel;
class QShortcut;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;

class QHBoxLayout;
class QDialog;

namespace korvex {

class Agent;
class AnswerReveal;
class ChatView;
class ConversationRecorder;
namespace history {
class HistoryStore;
}
class InputArea;
class LocalSettings;
class MCPRegistry;
class SettingsPage;
class TopShade;
class HistoryPanel;

struct MainWindowOptions {
  // The tool-server program (this executable by default) and the remote servers (the build
  // configuration's by default). Tests point these at the built binary and at nothing.
  std::optional<std::string> tool_server_program;
  std::optional<std::vector<MCPServerConfig>> remote_servers;
  // How long an unanswered permission dialog stays open, and the longest wait for its answer.
  int permission_timeout_ms = 120000;
  int permission_wait_ms = 125000;
  // How long a tool server's unanswered question stays open before it is cancelled.
  int question_timeout_ms = 600000;
  // Whether the window's close ends the application (off for windows that tests open).
  bool quit_on_close = true;
  // The saved history's file (history.db in the configuration folder by default).
  std::optional<std::string> history_path;
  // The user's own tool servers: their file (mcp.json in the configuration folder by default)
  // and how long one of them may take to finish its handshake before it is stopped.
  std::optional<std::string> user_servers_path;
  std::chrono::milliseconds user_server_start_limit{60000};

  // What of these the session's services take.
  ChatSessionOptions session() const;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr int CLEANUP_LIMIT_MS = 3000;
  static constexpr int QUIT_LIMIT_MS = 4000;
  static constexpr int COMPACT_POPUP_MS = 15000;
  static constexpr int TITLE_ZOOM_MS = 3000;
  static constexpr int FAKE_STREAM_TICK_MS = AnswerReveal::FAKE_STREAM_TICK_MS;
  static constexpr int FAKE_STREAM_MIN_CHARS = AnswerReveal::FAKE_STREAM_MIN_CHARS;

  // The window of a session built before it (the desktop flow's): the session outlives the
  // window, and its owner ends it once the window is gone.
  MainWindow(ChatSession* session, LocalSettings* local_settings, QWidget* parent = nullptr,
             MainWindowOptions options = {});
  // A window with a session of its own (windows that tests and benchmarks open): the session
  // goes with the window.
  explicit MainWindow(LocalSettings* local_settings, QWidget* parent = nullptr, MainWindowOptions options = {});
  ~MainWindow() override;

  // Closes the window as part of a logout: the same clean-up, but the application goes on and
  // the window deletes itself once nothing of it is running any more.
  void close_for_logout();

  // What the conversation shown is doing, as far as the controls care (the session's phase).
  // Whether the input is usable and what it does follow from this alone.
  using Phase = ChatSession::Phase;
  Phase phase() const { return _session ? _session->phase() : Phase::Closing; }

  // State for the flow and for tests.
  ChatSession* session() const { return _session; }
  bool is_ready() const { return _session && _session->is_ready(); }
  bool is_request_running() const { return _session && _session->is_request_running(); }
  bool is_compacting() const { return _session && _session->is_compacting(); }
  bool is_settings_open() const { return _settings_open; }
  Agent* agent() const { return _session ? _session->agent() : nullptr; }
  MCPRegistry* registry() const { return _session ? _session->registry() : nullptr; }
  // The queue the permission dialogs and the tool servers' questions take turns in.
  const DialogTurns& dialog_turns() const { return _session->dialog_turns(); }
  ChatView* chat_view() const { return _chat_view; }
  InputArea* input_area() const { return _input_area; }
  SettingsPage* settings_page() const { return _settings_page; }
  QLabel* context_label() const { return _context_label; }
  QPushButton* compact_button() const { return _compact_button; }
  QPushButton* clear_button() const { return _clear_button; }
  QPushButton* theme_button() const { return _theme_button; }
  QPushButton* language_button() const { return _language_button; }
  QPushButton* settings_button() const { return _settings_button; }
  QPushButton* history_button() const { return _history_button; }
  HistoryPanel* history_panel() const { return _history_panel; }
  bool is_history_open() const;
  QPushButton* avatar_button() const { return _avatar_button; }
  QLabel* name_label() const { return _name_label; }
  QWidget* toolbar() const { return _toolbar; }
  QWidget* user_info() const { return _user_info; }
  // The chat area: the stacked pages with the toolbar, the user info and the shade behind them
  // floating over their top.
  QWidget* chat_area() const { return _chat_area; }
  TopShade* top_shade() const { return _top_shade; }
  QStackedWidget* stack() const { return _stack; }
  QPushButton* compact_popup() const { return _compact_popup; }
  bool is_fake_streaming() const;
  // Entries showing a reply as it is written that no finished answer has taken over yet.
  bool is_showing_live_reply() const;
  // How often an answer being written is drawn again at most.
  static constexpr int LIVE_TICK_MS = AnswerReveal::LIVE_TICK_MS;

  // The saved history and the recorder of the conversation shown (the history panel's).
  history::HistoryStore* history() const { return _session ? _session->history() : nullptr; }
  ConversationRecorder* recorder() const { return _session ? _session->recorder() : nullptr; }
  // Switching to another conversation is offered only while the session is idle (as manual
  // compaction): a running request or compaction belongs to the conversation shown.
  bool can_switch_conversation() const { return _session && _session->can_switch_conversation(); }
  // Opens a saved conversation: the chat shows its whole transcript (a divider where it was
  // compacted), the agent's context becomes what the model saw last, and what follows is
  // added to it. False when not idle, or when it cannot be loaded (the chat is left as it was).
  QCoro::Task<bool> open_conversation(history::ConversationId id);
  // Starts a new conversation, as Clear does (the one shown stays in the history). False when
  // not idle.
  bool new_conversation() { return _session && _session->new_conversation(); }
  // Shows a saved transcript in the chat (what open_conversation draws).
  void show_transcript(const std::vector<history::Entry>& entries);

  // Preview text of the background notification: 150 characters, Markdown marks removed.
  static QString notification_preview(const QString& text);
  // The command line of notify-send for a finished answer. The texts come after "--": an
  // answer that starts with "-" (a Markdown list) must not be read as options.
  static QStringList notify_send_arguments(const QString& title, const QString& preview, const QString& icon);
  // The text that reaches the agent for a message with attachments.
  static std::string attachment_request_text(const std::string& text, const std::vector<ContentPart>& parts) {
    return korvex::attachment_request_text(text, parts);
  }

  void rerender();

 Q_SIGNALS:
  void mcp_ready_signal();
  void logout_requested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Frame.
  void _setup_ui();
  void _setup_toolbar();
  void _setup_user_info();
  void _setup_tooltips();
  void _set_avatar_fallback();
  QCoro::Task<void> _load_avatar();
  void _render_circular_avatar();
  void _apply_avatar_style();
  void _on_settings_toggle();
  void _on_history_toggle();
  void _setup_history();
  void _on_logout();
  void _apply_translations();
  void _place_chrome();
  void _place_history();
  void _show_waiting_for_user(QDialog* dialog);
  void _after_zoom();
  void _show_from_tray();
  QCoro::Task<void> _cleanup();
  void _begin_close(bool quit_application);

  // The view of the session: every signal it gives is connected in one place, and the
  // controls are set from its phase in one slot.
  void _connect_session();
  void _apply_phase();
  void _on_session_ready();
  void _on_message_submitted(const QString& text, const std::vector<ContentPart>& content_parts);
  void _on_message_queued(const QString& text, const std::vector<ContentPart>& content_parts);
  void _on_stop();
  void _on_clear();
  void _on_cleared();
  // New conversation (the panel's button, Ctrl+N): not while a request runs.
  void _on_new_conversation();
  QCoro::Task<void> _open_conversation(std::int64_t id);
  void _on_compact();
  std::function<void()> _show_permission_question(const PermissionQuestion& question, PermissionRespond respond);
  void _show_agent_event(const AgentEvent& event);
  void _on_request_ended(const std::string& failure);
  // A tool server's question (elicitation), shown when its turn has come.
  std::function<void()> _show_question(const ElicitationRequest& request, QuestionRespond respond);
  void _notify_response_complete();
  void _show_compact_popup(long long old_tokens, long long new_tokens);
  void _rebuild_chat_from_context();
  void _set_context_label(long long tokens);
  void _hide_thinking_unless_compacting();

  // Keeps the window alive while one of its coroutines runs; a window dropped after a logout
  // is deleted only when the last of them has ended.
  struct TaskGuard {
    QPointer<MainWindow> window;
    explicit TaskGuard(MainWindow* w);
    ~TaskGuard();
  };
  void _maybe_delete();

  LocalSettings* _local_settings;
  MainWindowOptions _options;

  // The conversation shown, and the one this window built for itself (when it did).
  QPointer<ChatSession> _session;
  QPointer<ChatSession> _own_session;
  AnswerReveal* _reveal = nullptr;
  std::string _last_response;

  // Widgets.
  ChatView* _chat_view = nullptr;
  SettingsPage* _settings_page = nullptr;
  InputArea* _input_area = nullptr;
  QWidget* _chat_area = nullptr;
  QStackedWidget* _stack = nullptr;
  TopShade* _top_shade = nullptr;
  bool _settings_open = false;
  QWidget* _toolbar = nullptr;
  QLabel* _context_label = nullptr;
  QPushButton* _compact_button = nullptr;
  QPushButton* _theme_button = nullptr;
  QPushButton* _language_button = nullptr;
  QPushButton* _clear_button = nullptr;
  QPushButton* _settings_button = nullptr;
  QPushButton* _history_button = nullptr;
  HistoryPanel* _history_panel = nullptr;
  QWidget* _central = nullptr;
  QHBoxLayout* _row = nullptr;
  // The narrowest chat area that holds the floating groups side by side.
  int _chrome_least = 400;
  bool _history_overlay = false;
  QShortcut* _history_shortcut = nullptr;
  QShortcut* _new_shortcut = nullptr;
  QWidget* _user_info = nullptr;
  QPushButton* _avatar_button = nullptr;
  QLabel* _name_label = nullptr;
  std::optional<QPixmap> _avatar;
  bool _avatar_letter = false;
  QSystemTrayIcon* _tray = nullptr;
  QPointer<QPushButton> _compact_popup;
  QTimer* _title_timer = nullptr;

  // Closing.
  bool _closing = false;
  bool _drop_when_idle = false;
  int _live_tasks = 0;
  CancelTokenPtr _window_token = make_cancel_token();
};

}  // namespace korvex
