// The half of the main window that shows its conversation session: the session's signals,
// the controls set from its phase, the permission questions, the compaction popup and the
// background notification.
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include "common/text.h"
#include "config/settings.h"
#include "core/agent.h"
#include "mcp/oauth.h"
#include "mcp/registry.h"
#include "core/context.h"
#include "core/conversation_recorder.h"
#include "gui/accessible.h"
#include "gui/answer_reveal.h"
#include "gui/icons.h"
#include "gui/main_window.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/transcript.h"
#include "gui/translations.h"
#include "gui/widgets/chat_view.h"
#include "gui/widgets/history_panel.h"
#include "gui/widgets/input_area.h"
#include "gui/widgets/elicitation_dialog.h"
#include "gui/widgets/permission_dialog.h"
#include "gui/widgets/settings_page.h"
#include "gui/widgets/tool_servers_section.h"

namespace korvex {

MainWindow::TaskGuard::TaskGuard(MainWindow* w) : window(w) {
  if (w) ++w->_live_tasks;
}

MainWindow::TaskGuard::~TaskGuard() {
  if (!window) return;
  --window->_live_tasks;
  window->_maybe_delete();
}

void MainWindow::_maybe_delete() {
  if (_drop_when_idle && _live_tasks == 0) deleteLater();
}

bool MainWindow::is_fake_streaming() const { return _reveal && _reveal->is_fake_streaming(); }

bool MainWindow::is_showing_live_reply() const { return _reveal && _reveal->is_showing_live_reply(); }

void MainWindow::_connect_session() {
  ChatSession* session = _session;
  connect(session, &ChatSession::phase_changed, this, &MainWindow::_apply_phase);
  // The context changing (a request's count, a clear, an open) decides whether it can be
  // compacted: the controls follow it as they follow the phase.
  connect(session, &ChatSession::token_count_changed, this, &MainWindow::_set_context_label);
  connect(session, &ChatSession::token_count_changed, this, &MainWindow::_apply_phase);
  connect(session, &ChatSession::ready, this, &MainWindow::_on_session_ready);
  connect(session, &ChatSession::start_failed, this, [this](const std::string& message) { _chat_view->show_error(message); });
  connect(session, &ChatSession::error, this, [this](const std::string& message) { _chat_view->show_error(message); });
  connect(session, &ChatSession::request_started, this,
          [this](const std::string& text, const std::vector<ContentPart>& shown) {
            _chat_view->add_user_message(text, shown);
            _chat_view->show_thinking();
          });
  connect(session, &ChatSession::message_queued, this,
          [this](const std::string& text, const std::vector<ContentPart>& parts) { _chat_view->add_user_message(text, parts); });
  connect(session, &ChatSession::agent_event, this, &MainWindow::_show_agent_event);
  connect(session, &ChatSession::live_reply, _reveal, &AnswerReveal::on_live_reply);
  connect(session, &ChatSession::request_ended, this, &MainWindow::_on_request_ended);
  connect(session, &ChatSession::request_stopped, this, [this] {
    _hide_thinking_unless_compacting();
    _chat_view->finish_tool_group();
  });
  connect(session, &ChatSession::compaction_wound_up, this, [this] {
    _chat_view->hide_thinking();
    _chat_view->remove_compacting_message();
  });
  connect(session, &ChatSession::compaction_failed, this, [this](const std::string& message) { _chat_view->show_error(message); });
  connect(session, &ChatSession::cleared, this, &MainWindow::_on_cleared);
  connect(session, &ChatSession::conversation_opened, this,
          [this](const std::vector<history::Entry>& entries) { show_transcript(entries); });
  connect(session, &ChatSession::servers_changed, this, [this] {
    if (_settings_page && _settings_page->tool_servers()) _settings_page->tool_servers()->refresh();
  });
  // The panel marks the conversation the recorder writes to (a reply's first save gives a new
  // conversation its id).
  connect(session->recorder(), &ConversationRecorder::conversation_changed, _history_panel,
          [panel = _history_panel](qint64 id) { panel->set_current(id); });
  session->set_permission_prompt([this](const PermissionQuestion& question, PermissionRespond respond) {
    return _show_permission_question(question, std::move(respond));
  });
  session->set_question_prompt([this](const ElicitationRequest& request, QuestionRespond respond) {
    return _show_question(request, std::move(respond));
  });
  if (session->is_ready()) _on_session_ready();
  _apply_phase();
}

void MainWindow::_on_session_ready() {
  if (ToolServersSection* section = _settings_page ? _settings_page->tool_servers() : nullptr)
    section->set_registry(_session->registry(), _session->user_servers_path());
  // A remote server's sign-in ends on a page in the user's language.
  if (MCPRegistry* registry = _session->registry()) {
    registry->oauth_user_agent = [] {
      auto agent = std::make_shared<LoopbackUserAgent>();
      agent->page_title = sstr(korvex::tr("oauth_page_title"));
      agent->page_text = sstr(korvex::tr("oauth_page_text"));
      return agent;
    };
  }
  Q_EMIT mcp_ready_signal();
}

void MainWindow::_set_context_label(long long tokens) {
  if (!_context_label) return;
  _context_label->setText(QStringLiteral("%1 / %2").arg(tokens).arg(settings::COMPACT_TOKEN_THRESHOLD));
  // A longer count needs a wider toolbar now, not at the next resize.
  _place_chrome();
}

// Which controls are usable follows from the session's phase alone: this is the one place
// that switches them.
void MainWindow::_apply_phase() {
  if (!_session) return;
  const Phase now = _session->phase();
  if (_input_area) {
    _input_area->setEnabled(now != Phase::Compacting);
    const bool processing = _session->is_request_running();
    if (_input_area->is_processing() != processing) _input_area->set_processing(processing);
  }
  if (_compact_button) _compact_button->setEnabled(_session->can_compact());
  // Another conversation replaces the context: like a manual compaction, only between requests.
  if (_history_panel) _history_panel->set_switching_allowed(now == Phase::Idle);
}

void MainWindow::_hide_thinking_unless_compacting() {
  if (!_session || !_session->is_compacting()) _chat_view->hide_thinking();
}

// ---- what the user does ----

void MainWindow::_on_message_submitted(const QString& qtext, const std::vector<ContentPart>& content_parts) {
  if (_closing || !_session) return;
  _session->send(sstr(qtext), content_parts);
}

void MainWindow::_on_message_queued(const QString& qtext, const std::vector<ContentPart>& content_parts) {
  if (_closing || !_session) return;
  _session->queue(sstr(qtext), content_parts);
}

void MainWindow::_on_stop() {
  _reveal->stop_fake_stream(true);
  // An answer being written stays as far as it got, marked; the conversation never holds it.
  _reveal->stop_live_entries();
  if (_session) _session->stop();
}

void MainWindow::_on_clear() {
  if (_session) _session->clear();
}

void MainWindow::_on_cleared() {
  _reveal->stop_fake_stream(false);
  _reveal->forget_fake_stream();
  _reveal->forget_live_entries();
  _chat_view->clear();
  // What comes next is a new conversation; the cleared one stays in the history.
  if (_history_panel) _history_panel->set_current(0);
}

void MainWindow::_on_new_conversation() {
  if (_closing || !_session || _session->is_opening() || !_session->new_conversation()) return;
  _input_area->set_focus();
}

void MainWindow::_on_compact() {
  if (_session) _session->compact();
}

// ---- what the session reports ----

void MainWindow::_show_agent_event(const AgentEvent& event) {
  using namespace agent_events;
  std::visit(Overloaded{
                 [this](const ToolLine& e) {
                   _hide_thinking_unless_compacting();
                   _reveal->stop_fake_stream(true);
                   _chat_view->add_tool_message(e.text);
                 },
                 [this](const ToolProgress& e) { _chat_view->set_tool_progress(e.line, e.text); },
                 [this](const ToolFile& e) { _chat_view->add_tool_file(e.card); },
                 [this](const Attachments& e) { _chat_view->add_assistant_attachments(e.attachments); },
                 [this](const Answer& e) {
                   _hide_thinking_unless_compacting();
                   _chat_view->finish_tool_group();
                   // An answer already shown as it was written becomes exactly the finished text, at once.
                   if (!_reveal->adopt_live_entry(e.text)) _reveal->start_fake_stream(e.text);
                   _last_response = e.text;
                 },
                 [this](const Failure& e) {
                   _hide_thinking_unless_compacting();
                   _chat_view->finish_tool_group();
                   _reveal->stop_fake_stream(true);
                   _reveal->drop_live_entries();
                   _chat_view->show_error(e.text);
                 },
                 [this](const Done&) {
                   // What was shown as written and never became an answer (text the conversation
                   // does not show again) goes.
                   _reveal->drop_live_entries();
                   _hide_thinking_unless_compacting();
                   _chat_view->finish_tool_group();
                   _notify_response_complete();
                 },
                 [this](const Queued&) { _chat_view->show_thinking(); },
                 // The count reaches the label through the session's token_count_changed.
                 [](const TokenCount&) {},
                 [this](const CompactStarted&) {
                   _chat_view->add_compacting_message(sstr(korvex::tr("compacting_message")));
                   _chat_view->show_thinking("compacting");
                 },
                 [this](const CompactDone& e) {
                   _chat_view->hide_thinking();
                   _chat_view->remove_compacting_message();
                   _show_compact_popup(e.old_tokens, e.new_tokens);
                   _reveal->forget_live_entries();
                   _rebuild_chat_from_context();
                 },
             },
             event);
}

void MainWindow::_on_request_ended(const std::string& failure) {
  _hide_thinking_unless_compacting();
  _reveal->stop_fake_stream(true);
  _reveal->drop_live_entries();
  if (!failure.empty()) _chat_view->show_error(failure);
}

// ---- notification ----

QString MainWindow::notification_preview(const QString& text) {
  QString preview = text.left(150).trimmed();
  if (text.size() > 150) preview += QStringLiteral("...");
  static const QRegularExpression bold(QStringLiteral("\\*\\*(.+?)\\*\\*"));
  static const QRegularExpression italic(QStringLiteral("\\*(.+?)\\*"));
  static const QRegularExpression code(QStringLiteral("`(.+?)`"));
  static const QRegularExpression heading(QStringLiteral("^#{1,6}[^\\S\\n]*"),
                                          QRegularExpression::MultilineOption);
  preview.replace(bold, QStringLiteral("\\1"));
  preview.replace(italic, QStringLiteral("\\1"));
  preview.replace(code, QStringLiteral("\\1"));
  preview.replace(heading, QString());
  return preview;
}

QStringList MainWindow::notify_send_arguments(const QString& title, const QString& preview, const QString& icon) {
  return {QStringLiteral("--app-name"), title, QStringLiteral("-i"), icon, QStringLiteral("-A"),
          QStringLiteral("default=Open"), QStringLiteral("--"), title, preview};
}

void MainWindow::_notify_response_complete() {
  if (_last_response.empty() || !_tray) return;
  if (isActiveWindow()) {
    _last_response.clear();
    return;
  }
  const QString title = korvex::tr("notification_title");
  const QString preview = notification_preview(qstr(_last_response));
  _last_response.clear();
  bool sent = false;
#if defined(Q_OS_LINUX)
  const QString notify = QStandardPaths::findExecutable(QStringLiteral("notify-send"));
  if (!notify.isEmpty()) {
    const QString icon = qstr(ICONS_DIR()) + QStringLiteral("/app_icon.png");
    QPointer<MainWindow> self(this);
    // notify-send with an action returns only when the notification goes away: it waits on a
    // thread of its own and comes back through a queued call.
    QThread* thread = QThread::create([notify, title, preview, icon, self] {
      QProcess process;
      process.start(notify, notify_send_arguments(title, preview, icon));
      if (!process.waitForStarted(5000)) return;
      process.waitForFinished(-1);
      const QString out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
      if (out != QStringLiteral("default")) return;
      QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {
        if (self) self->_show_from_tray();
      }, Qt::QueuedConnection);
    });
    if (thread) {
      connect(thread, &QThread::finished, thread, &QObject::deleteLater);
      thread->start();
      sent = true;
    }
  }
#endif
  if (!sent) _tray->showMessage(title, preview, QSystemTrayIcon::Information, 5000);
}

// ---- permission ----

// The session waits for the answer; the dialog closes by itself when unanswered, which refuses
// and remembers nothing.
std::function<void()> MainWindow::_show_permission_question(const PermissionQuestion& question, PermissionRespond respond) {
  QPointer<PermissionDialog> dialog =
      new PermissionDialog(question.description, question.risk_level, question.reason, this, question.claims);
  connect(dialog, &QDialog::finished, this, [dialog, respond] {
    respond(dialog ? PermissionAnswer{dialog->granted() ? Decision::Allow : Decision::Deny, dialog->always()}
                   : PermissionAnswer{});
    if (dialog) dialog->deleteLater();
  });
  dialog->setWindowModality(Qt::WindowModal);
  _show_waiting_for_user(dialog);
  dialog->open();
  QPointer<QTimer> limit = new QTimer(this);
  limit->setSingleShot(true);
  connect(limit, &QTimer::timeout, this, [dialog] {
    if (dialog) dialog->reject();
  });
  limit->start(_options.permission_timeout_ms);
  // Once the wait is over (answered, or released by Stop or Clear) the dialog no longer times
  // out: a released one stays until its user answers, and that answer is ignored.
  return [limit] {
    if (!limit) return;
    limit->stop();
    limit->deleteLater();
  };
}

// While a question of ours is open the indicator says whose turn it is; once the question is
// gone (answered, timed out, released) it goes back to the agent's own work.
void MainWindow::_show_waiting_for_user(QDialog* dialog) {
  if (!_chat_view) return;
  // The busy line is the running tool group's header once tools run, else the indicator.
  QPointer<ToolGroupWidget> group = _chat_view->current_tool_group();
  if (group && group->is_working()) {
    group->set_waiting(true);
  } else if (_chat_view->thinking()) {
    _chat_view->show_thinking("waiting");
    group = nullptr;
  } else {
    return;
  }
  QPointer<ChatView> view(_chat_view);
  connect(dialog, &QObject::destroyed, this, [view, group] {
    if (group) group->set_waiting(false);
    if (view && view->thinking() && view->thinking()->mode() == "waiting") view->show_thinking();
  });
}

// ---- a tool server's questions ----

// The session waits for the answer, the server's withdrawal and the time limit; the dialog
// goes as soon as the wait is over.
std::function<void()> MainWindow::_show_question(const ElicitationRequest& request, QuestionRespond respond) {
  QPointer<ElicitationDialog> dialog = new ElicitationDialog(request.server, request.message, request.form, this);
  _show_waiting_for_user(dialog);
  connect(dialog, &QDialog::finished, this, [dialog, respond] {
    if (dialog) {
      respond(dialog->reply());
      dialog->deleteLater();
    }
  });
  dialog->open();
  return [dialog] {
    if (dialog) dialog->reject();
  };
}

// ---- compaction ----

void MainWindow::_show_compact_popup(long long old_tokens, long long new_tokens) {
  if (_compact_popup) dispose_widget(_compact_popup, true);
  const ThemeColors& c = get_theme_manager().colors();
  const QString text = korvex::tr("compacted", {{QStringLiteral("old_tokens"), QString::number(old_tokens)},
                                                {QStringLiteral("count"), QString::number(new_tokens)}});
  auto* popup = new QPushButton(text, this);
  popup->setObjectName(QStringLiteral("compact_popup"));
  popup->setCursor(Qt::PointingHandCursor);
  popup->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; padding: %2px %3px; "
                                      "border-radius: %4px; font-size: %5px; border: none; }"
                                      "QPushButton:hover { background: %6; }")
                           .arg(c.compact_bg)
                           .arg(scaled_px(8))
                           .arg(scaled_px(12))
                           .arg(scaled_px(4))
                           .arg(scaled_px(12))
                           .arg(c.compact_hover));
  popup->adjustSize();
  const QPoint toolbar_pos = _toolbar->mapTo(this, QPoint(0, 0));
  popup->move(toolbar_pos.x() + _context_label->x(), toolbar_pos.y() + _toolbar->height() + 4);
  popup->show();
  popup->raise();
  connect(popup, &QPushButton::clicked, popup, [popup] { dispose_widget(popup, true); });
  QTimer::singleShot(COMPACT_POPUP_MS, popup, [popup] { dispose_widget(popup, true); });
  _compact_popup = popup;
}

void MainWindow::_rebuild_chat_from_context() {
  _chat_view->clear();
  if (!agent()) return;
  for (const Message& message : agent()->context.get_messages()) {
    if (message.role == "system") continue;
    if (message.role == "user") {
      const std::string text = message.text_content();
      if (is_summary_text(text)) {
        _chat_view->add_summary_message(summary_shown(text));
      } else {
        _chat_view->add_user_message(text);
      }
    } else if (message.role == "assistant" && message.content && !message.content->empty()) {
      const std::string id = _chat_view->start_assistant_message();
      _chat_view->append_stream(id, *message.content);
      _chat_view->finish_message(id);
    }
  }
}

// ---- saved conversations ----

QCoro::Task<bool> MainWindow::open_conversation(history::ConversationId id) {
  if (!_session) return [] () -> QCoro::Task<bool> { co_return false; }();
  return _session->open_conversation(id);
}

void MainWindow::show_transcript(const std::vector<history::Entry>& entries) {
  korvex::show_transcript(*_chat_view, entries);
}

// The panel's open: the conversation is read in while the panel offers no other switch.
QCoro::Task<void> MainWindow::_open_conversation(std::int64_t id) {
  if (_closing || !_session) co_return;
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  QCoro::Task<ChatSession::OpenResult> opening = _session->open_saved(id);
  const ChatSession::OpenResult result = co_await std::move(opening);
  if (!self) co_return;
  if (result == ChatSession::OpenResult::Opened) {
    _history_panel->set_current(id);
  } else if (result == ChatSession::OpenResult::Failed) {
    _chat_view->show_error(korvex::tr("history_error").toStdString());
    _history_panel->reload();
  }
}

}  // namespace korvex
