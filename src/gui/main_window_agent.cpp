// The half of the main window that drives the agent: requests, events, the fake stream,
// permission questions, compaction and the background notification.
#include <QApplication>
#include <QDebug>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QCoro/QCoroSignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include "common/size_text.h"
#include "common/text.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "core/agent.h"
#include "core/context.h"
#include "core/conversation_recorder.h"
#include "common/json.h"
#include "history/history_store.h"
#include "core/prompts.h"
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
#include "llm/llm_client.h"
#include "config/local_settings.h"
#include "config/mcp_servers.h"
#include "gui/widgets/settings_page.h"
#include "gui/widgets/tool_servers_section.h"
#include "mcp/registry.h"

namespace korvex {

namespace {

std::string data_text(const Json& data, const char* key = nullptr) {
  const Json* value = &data;
  if (key) {
    if (!data.is_object() || !data.contains(key)) return {};
    value = &data[key];
  }
  return value->is_string() ? value->get<std::string>() : std::string();
}

// The answer as characters, so that a chunk never splits one; bytes that are not UTF-8 count
// as one replacement character each.
std::u32string characters_of(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, i, &cp);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

long long data_count(const Json& data, const char* key) {
  if (!data.is_object() || !data.contains(key)) return 0;
  const Json& v = data[key];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return 0;
}

// What the model is about to be sent is saved first. A free function: a coroutine lambda's
// captures die with the lambda, before the coroutine ends.
QCoro::Task<void> settle_history(QPointer<ConversationRecorder> recorder) {
  if (recorder) co_await recorder->settled();
}

}  // namespace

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

void MainWindow::_setup_agent_sync() {
  _llm = std::make_shared<LLMClient>(settings::API_KEY(), settings::API_BASE_URL(), settings::MODEL,
                                     settings::DEBUG_LLM_CALLS, settings::LLM_TIMEOUT, settings::LLM_RETRIES);
  _fast_llm = std::make_shared<LLMClient>(settings::API_KEY(), settings::API_BASE_URL(), settings::FAST_TEXT_MODEL,
                                          settings::DEBUG_LLM_CALLS, settings::FAST_TEXT_LLM_TIMEOUT, 1);
}

QCoro::Task<void> MainWindow::_setup_mcp() {
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  std::optional<std::string> failure;
  try {
    const std::optional<std::string> program = _options.tool_server_program;
    const std::optional<std::vector<MCPServerConfig>> remotes = _options.remote_servers;
    std::unique_ptr<MCPRegistry> registry = co_await create_local_registry(program, remotes);
    if (!self || _closing) {
      // The window went away while the server started: the child must not outlive it.
      if (registry) co_await registry->close_all();
      co_return;
    }
    _registry = std::move(registry);
    _registry->set_elicitation_handler(_question_handler());
    auto ask = [this](std::string description, std::string risk, std::string reason) {
      return _ask_permission(std::move(description), std::move(risk), std::move(reason));
    };
    _agent = std::make_unique<Agent>(_llm, _registry.get(), std::nullopt, _local_settings, ask, _fast_llm);
    _agent->context.set_listener(_recorder);
    _agent->before_model_request = [recorder = QPointer<ConversationRecorder>(_recorder)] {
      return settle_history(recorder);
    };
    _ready = true;
    _start_user_servers();
    Q_EMIT mcp_ready_signal();
    if (!self) co_return;
    _set_context_label(estimate_tokens(get_system_prompt()));
    _update_controls();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error";
  }
  if (failure) {
    std::cerr << "Failed to start MCP server: " << *failure << std::endl;
    if (self && _chat_view) _chat_view->show_error("Failed to start MCP server: " + *failure);
  }
}

void MainWindow::_start_user_servers() {
  const std::string path = _options.user_servers_path ? *_options.user_servers_path : mcp_servers_path();
  UserServerOptions options;
  options.initialize_timeout = _options.user_server_start_limit;
  QPointer<ToolServersSection> section(_settings_page ? _settings_page->tool_servers() : nullptr);
  _registry->on_change = [section] {
    if (section) section->refresh();
  };
  LocalSettings* store = _local_settings;
  auto is_enabled = [store](const std::string& name) -> std::optional<bool> {
    return store ? store->tool_server_enabled(name) : std::nullopt;
  };
  _registry->set_user_servers(load_user_servers(path), options, std::move(is_enabled));
  if (section) section->set_registry(_registry.get(), path);
}

void MainWindow::_set_context_label(long long tokens) {
  if (!_context_label) return;
  _context_label->setText(QStringLiteral("%1 / %2").arg(tokens).arg(settings::COMPACT_TOKEN_THRESHOLD));
  // A longer count needs a wider toolbar now, not at the next resize.
  _place_chrome();
}

MainWindow::Phase MainWindow::phase() const {
  if (!_ready) return Phase::Starting;
  // A compaction on screen is one the window started or one inside the running request.
  if (_compact_token || _compaction_shown) return Phase::Compacting;
  if (_request_token) return Phase::Requesting;
  return Phase::Idle;
}

// Which controls are usable follows from the phase alone, so every handler ends here rather
// than switching widgets itself.
void MainWindow::_update_controls() {
  const Phase now = phase();
  if (_input_area) {
    _input_area->setEnabled(now != Phase::Compacting);
    const bool processing = _request_token != nullptr;
    if (_input_area->is_processing() != processing) _input_area->set_processing(processing);
  }
  if (_compact_button) _compact_button->setEnabled(now == Phase::Idle && _agent && _agent->context.can_compact());
  // Another conversation replaces the context: like a manual compaction, only between requests.
  if (_history_panel) _history_panel->set_switching_allowed(now == Phase::Idle && !_opening_conversation);
}

void MainWindow::_hide_thinking_unless_compacting() {
  if (!_compact_token) _chat_view->hide_thinking();
}

// ---- sending ----

void MainWindow::_on_message_submitted(const QString& qtext, const std::vector<ContentPart>& content_parts) {
  if (_closing) return;
  if (!_ready) {
    _chat_view->show_error("MCP server is still starting, please wait...");
    return;
  }
  // One request at a time: the input area queues while processing, so this only guards
  // against a send that raced the end of the previous request.
  if (phase() != Phase::Idle) return;
  _start_request(sstr(qtext), content_parts);
}

void MainWindow::_start_request(const std::string& text, const std::vector<ContentPart>& content_parts) {
  std::vector<ContentPart> shown;
  for (const auto& part : content_parts)
    if (part.type != "text") shown.push_back(part);
  _chat_view->add_user_message(text, shown);
  _chat_view->show_thinking();
  _request_token = make_cancel_token();
  _update_controls();
  if (!content_parts.empty()) {
    std::vector<ContentPart> all;
    if (!text.empty()) all.push_back(ContentPart::from_text(text));
    all.insert(all.end(), content_parts.begin(), content_parts.end());
    _process_rich_message(text, std::move(all));
  } else {
    _process_message(text);
  }
}

std::string MainWindow::attachment_request_text(const std::string& text, const std::vector<ContentPart>& parts) {
  auto size_of = [](const std::optional<std::string>& path) -> std::uint64_t {
    if (!path) return 0;
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(*path), ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
  };
  auto last_component = [](const std::string& path) { return sstr(QFileInfo(qstr(path)).fileName()); };
  std::vector<std::string> lines;
  for (const auto& part : parts) {
    if (part.type == "image") {
      const std::string path = part.image_path ? *part.image_path : _save_temp_image(part);
      lines.push_back("- " + last_component(path) + " (image, " + format_size(size_of(path)) + ", path: " + path + ")");
    } else if (part.type == "file") {
      const std::string path = part.file_path.value_or("");
      const std::string name = part.file_name && !part.file_name->empty() ? *part.file_name : last_component(path);
      lines.push_back("- " + name + " (" + format_size(size_of(part.file_path)) + ", path: " + path + ")");
    }
  }
  if (lines.empty()) return text;
  std::string block = text + "\n\n[Attachments:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) block += "\n";
    block += lines[i];
  }
  block += "]";
  return trim(block);
}

std::string MainWindow::_save_temp_image(const ContentPart& part) {
  const QString folder = qstr(settings::KORVEX_HOME()) + QStringLiteral("/attachments");
  QDir().mkpath(folder);
  const QString hex = QUuid::createUuid().toString(QUuid::Id128).left(6);
  const QString path = folder + QStringLiteral("/paste_%1_%2.png").arg(QDateTime::currentSecsSinceEpoch()).arg(hex);
  if (part.image_data && !part.image_data->empty()) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(QByteArray::fromBase64(QByteArray::fromStdString(*part.image_data)));
  }
  return sstr(path);
}

QCoro::Task<void> MainWindow::_process_rich_message(std::string text, std::vector<ContentPart> parts) {
  // The model reads attachments through its tools: it gets their paths, never their bytes.
  std::string request = attachment_request_text(text, parts);
  co_await _process_message(std::move(request));
}

QCoro::Task<void> MainWindow::_process_message(std::string text) {
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  const CancelTokenPtr token = _request_token;
  std::optional<std::string> failure;
  // The choice is read for each request: a change on the settings page holds from the next one.
  _agent->live_reply = nullptr;
  if (_local_settings ? _local_settings->shows_answers_as_written() : settings::get_build_config().stream_replies) {
    _agent->live_reply = [self](const std::shared_ptr<const LiveReply>& live) {
      if (self) self->_on_live_reply(live);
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
  _hide_thinking_unless_compacting();
  _stop_fake_stream(true);
  _drop_live_entries();
  if (failure) {
    _chat_view->show_error("Error: " + *failure);
  }
  // A compaction inside this run that never reported its end is wound up with the run.
  if (_compaction_shown && !_compact_token) _wind_up_compaction();
  _request_token.reset();
  _update_controls();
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

void MainWindow::_on_message_queued(const QString& qtext, const std::vector<ContentPart>& content_parts) {
  if (!_agent || _closing) return;
  const std::string text = sstr(qtext);
  // Attachments travel with the queued text as the same block a first message gets.
  const std::string request = content_parts.empty() ? text : attachment_request_text(text, content_parts);
  if (_agent->queue_message(request)) {
    _chat_view->add_user_message(text, content_parts);
  } else if (_request_token && !_held_message) {
    // The agent has just ended its turn but the request is still winding up: the message
    // waits for it instead of being lost, and starts the next request.
    _held_message = HeldMessage{text, content_parts};
  }
}

void MainWindow::_cancel_request() {
  _held_message.reset();
  if (!_request_token) return;
  // The request's own token first: cancelling the agent may run the request task on to its
  // end at once, and that end must already see it stopped.
  const CancelTokenPtr token = std::move(_request_token);
  _request_token.reset();
  _auto_compact_pending = false;
  token->cancel();
  if (_agent) _agent->cancel();
  // The run may be waiting for a permission answer: it gets a refusal now; the dialog stays
  // open and its later answer is ignored.
  _release_permission_waits();
}

void MainWindow::_release_permission_waits() {
  const auto waits = std::move(_permission_waits);
  _permission_waits.clear();
  for (const auto& wait : waits) wait->set();
}

void MainWindow::_on_stop() {
  _stop_fake_stream(true);
  // An answer being written stays as far as it got, marked; the conversation never holds it.
  _stop_live_entries();
  if (_request_token) {
    _cancel_request();
    _hide_thinking_unless_compacting();
    _chat_view->finish_tool_group();
    // A compaction inside the stopped request ends with it.
    if (_compaction_shown && !_compact_token) _wind_up_compaction();
  }
  _update_controls();
}

void MainWindow::_on_clear() {
  _stop_fake_stream(false);
  _cancel_request();
  // A compaction of the window's own is abandoned too: it would summarise what is cleared,
  // and the agent's reset keeps it from writing anything when its model call comes back.
  if (const CancelTokenPtr compaction = std::move(_compact_token)) compaction->cancel();
  _compact_token.reset();
  _compaction_shown = false;
  _auto_compact_pending = false;
  _stream_id.reset();
  _forget_live_entries();
  _chat_view->clear();
  if (_agent) {
    _agent->reset();
    _set_context_label(_agent->context.get_token_count());
  }
  // What comes next is a new conversation; the cleared one stays in the history.
  if (_history_panel) _history_panel->set_current(0);
  _update_controls();
}

void MainWindow::_on_new_conversation() {
  if (_closing || _opening_conversation || !new_conversation()) return;
  _input_area->set_focus();
}

void MainWindow::_on_compact() {
  // A conversation admits no compaction from outside while a request runs: the button is off
  // then, and a click that raced the start of a request is refused here.
  if (phase() != Phase::Idle || !_agent->context.can_compact()) return;
  _run_compact();
}

// ---- events ----

void MainWindow::_handle_agent_event(const AgentEvent& event) {
  const std::string& type = event.type;
  const Json& data = event.data;
  if (type == "tool_message") {
    _hide_thinking_unless_compacting();
    _stop_fake_stream(true);
    _chat_view->add_tool_message(data_text(data));
  } else if (type == "tool_file") {
    _chat_view->add_tool_file(data);
  } else if (type == "response_attachments") {
    _chat_view->add_assistant_attachments(data);
  } else if (type == "response_complete") {
    _hide_thinking_unless_compacting();
    _chat_view->finish_tool_group();
    const std::string answer = data_text(data);
    // An answer already shown as it was written becomes exactly the finished text, at once.
    if (!_adopt_live_entry(answer)) _start_fake_stream(answer);
    _last_response = answer;
  } else if (type == "error") {
    _hide_thinking_unless_compacting();
    _chat_view->finish_tool_group();
    _stop_fake_stream(true);
    _drop_live_entries();
    _chat_view->show_error(data_text(data));
    // The failure stays in the saved transcript, where the chat showed it.
    Message shown;
    shown.role = "error";
    shown.content = data_text(data);
    if (_recorder) _recorder->note_shown(std::move(shown));
  } else if (type == "done") {
    // What was shown as written and never became an answer (text the conversation does not show
    // again) goes.
    _drop_live_entries();
    _hide_thinking_unless_compacting();
    _chat_view->finish_tool_group();
    _notify_response_complete();
    // The request is still winding up: a compaction starts once it has (a conversation
    // admits none from outside while a request runs).
    if (!_compact_token && _agent && _agent->context.should_auto_compact()) _auto_compact_pending = true;
  } else if (type == "queued_message") {
    _chat_view->show_thinking();
  } else if (type == "token_count_updated") {
    _set_context_label(data_count(data, "tokens"));
  } else if (type == "compact_started") {
    _compaction_shown = true;
    _chat_view->add_compacting_message(sstr(korvex::tr("compacting_message")));
    _chat_view->show_thinking("compacting");
  } else if (type == "compact_done") {
    _compaction_shown = false;
    _chat_view->hide_thinking();
    _chat_view->remove_compacting_message();
    _show_compact_popup(data_count(data, "old_tokens"), data_count(data, "new_tokens"));
    _forget_live_entries();
    _rebuild_chat_from_context();
  }
  _update_controls();
}

// ---- fake stream ----

void MainWindow::_start_fake_stream(const std::string& text) {
  _stop_fake_stream(true);
  const std::u32string chars = characters_of(text);
  if (chars.size() < FAKE_STREAM_MIN_CHARS) {
    const std::string id = _chat_view->start_assistant_message();
    _chat_view->append_stream(id, text);
    _chat_view->finish_message(id);
    return;
  }
  _stream_id = _chat_view->start_assistant_message();
  _stream_text = chars;
  _stream_pos = 0;
  _chars_per_tick = std::max(1, static_cast<int>(settings::FAKE_STREAM_CHARS_PER_SEC * 0.05));
  _stream_timer = new QTimer(this);
  _stream_timer->setInterval(FAKE_STREAM_TICK_MS);
  connect(_stream_timer, &QTimer::timeout, this, &MainWindow::_fake_stream_tick);
  _stream_timer->start();
}

void MainWindow::_fake_stream_tick() {
  if (!_stream_id || _stream_text.empty()) {
    _stop_fake_stream(false);
    return;
  }
  const std::size_t n = std::min<std::size_t>(_chars_per_tick, _stream_text.size() - _stream_pos);
  std::string chunk;
  for (std::size_t i = 0; i < n; ++i) append_utf8(chunk, _stream_text[_stream_pos + i]);
  _stream_pos += n;
  _chat_view->append_stream(*_stream_id, chunk);
  if (_stream_pos >= _stream_text.size()) {
    _chat_view->finish_message(*_stream_id);
    _stream_id.reset();
    _stop_fake_stream(false);
  }
}

void MainWindow::_stop_fake_stream(bool show_full) {
  if (_stream_timer) {
    _stream_timer->stop();
    _stream_timer->deleteLater();
    _stream_timer = nullptr;
  }
  if (show_full && _stream_id && !_stream_text.empty()) {
    if (_stream_pos < _stream_text.size()) {
      std::string rest;
      for (std::size_t i = _stream_pos; i < _stream_text.size(); ++i) append_utf8(rest, _stream_text[i]);
      _chat_view->append_stream(*_stream_id, rest);
    }
    _chat_view->finish_message(*_stream_id);
    _stream_id.reset();
  }
  _stream_text.clear();
  _stream_pos = 0;
}

// ---- answers as they are written ----

void MainWindow::_on_live_reply(const std::shared_ptr<const LiveReply>& live) {
  if (_closing || !_request_token || _request_token->is_cancelled() || !live) return;
  if (live != _live_reply) {
    // A new reply, or an attempt that starts over: what the last one showed and no answer took
    // over is replaced, never doubled.
    const bool withdrawn = !_live_pending.empty();
    _drop_live_entries();
    if (withdrawn) _chat_view->show_thinking();
    _live_reply = live;
  }
  if (!_live_timer) {
    _live_timer = new QTimer(this);
    _live_timer->setSingleShot(true);
    _live_timer->setTimerType(Qt::PreciseTimer);
    connect(_live_timer, &QTimer::timeout, this, &MainWindow::_render_live);
  }
  if (_live_timer->isActive()) return;
  // The first text at once; after that at most one drawing per tick, however fast pieces come.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _live_drawn_at);
  _live_timer->start(std::max<int>(0, LIVE_TICK_MS - static_cast<int>(std::min<long long>(since.count(), LIVE_TICK_MS))));
}

void MainWindow::_render_live() {
  if (_live_timer) _live_timer->stop();
  if (!_live_reply) return;
  _live_drawn_at = std::chrono::steady_clock::now();
  const std::vector<std::string>& texts = _live_reply->texts;
  // Texts that went (the plain text giving way to a message call) take their entries with them.
  while (_live_ids.size() > texts.size()) {
    if (const std::optional<std::string> id = _live_ids.back()) {
      if (std::erase(_live_pending, *id)) _chat_view->remove_message(*id);
    }
    _live_ids.pop_back();
  }
  _live_ids.resize(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!_live_ids[i]) {
      if (texts[i].empty()) continue;
      if (_live_pending.empty()) {
        // The first text of the reply: it takes the place of the indicator, below what came before.
        _hide_thinking_unless_compacting();
        _chat_view->finish_tool_group();
        _stop_fake_stream(true);
      }
      _live_ids[i] = _chat_view->start_assistant_message();
      _live_pending.push_back(*_live_ids[i]);
    }
    if (std::find(_live_pending.begin(), _live_pending.end(), *_live_ids[i]) != _live_pending.end())
      _chat_view->set_stream_text(*_live_ids[i], texts[i]);
  }
}

bool MainWindow::_adopt_live_entry(const std::string& answer) {
  if (_live_timer && _live_timer->isActive()) _render_live();
  if (_live_pending.empty()) return false;
  const std::string id = _live_pending.front();
  _live_pending.erase(_live_pending.begin());
  _chat_view->set_stream_text(id, answer);
  _chat_view->finish_message(id);
  return true;
}

void MainWindow::_drop_live_entries() {
  for (const std::string& id : _live_pending) _chat_view->remove_message(id);
  _forget_live_entries();
}

void MainWindow::_stop_live_entries() {
  if (_live_timer && _live_timer->isActive()) _render_live();
  for (const std::string& id : _live_pending) {
    _chat_view->mark_stopped(id);
    _chat_view->finish_message(id);
  }
  _forget_live_entries();
}

void MainWindow::_forget_live_entries() {
  if (_live_timer) _live_timer->stop();
  _live_reply.reset();
  _live_ids.clear();
  _live_pending.clear();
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

QCoro::Task<std::pair<bool, bool>> MainWindow::_ask_permission(std::string action_description, std::string risk_level,
                                                              std::string reason) {
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  if (_closing) co_return std::pair<bool, bool>{false, false};
  const std::shared_ptr<AsyncEvent> answered = AsyncEvent::create();
  auto answer = std::make_shared<std::pair<bool, bool>>(false, false);
  // Stop and closing refuse it from here on, also while it waits for its turn.
  _permission_waits.push_back(answered);
  // After any question of a tool server that is open: one dialog at a time.
  const std::shared_ptr<DialogTurns> turns = _dialog_turns;
  co_await turns->take();
  DialogTurns::Turn turn(turns);
  if (!self) co_return std::pair<bool, bool>{false, false};
  if (_closing || answered->is_set()) {
    std::erase(_permission_waits, answered);
    co_return std::pair<bool, bool>{false, false};
  }
  QPointer<PermissionDialog> dialog = new PermissionDialog(action_description, risk_level, reason, this);
  connect(dialog, &QDialog::finished, this, [dialog, answered, answer] {
    if (!answered->is_set() && dialog) *answer = {dialog->granted(), dialog->always()};
    answered->set();
    if (dialog) dialog->deleteLater();
  });
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  // Unanswered: the dialog closes by itself, which refuses and remembers nothing.
  auto* limit = new QTimer(this);
  limit->setSingleShot(true);
  connect(limit, &QTimer::timeout, this, [dialog] {
    if (dialog) dialog->reject();
  });
  limit->start(_options.permission_timeout_ms);
  auto* wait_limit = new QTimer(this);
  wait_limit->setSingleShot(true);
  connect(wait_limit, &QTimer::timeout, this, [answered] { answered->set(); });
  wait_limit->start(_options.permission_wait_ms);

  co_await answered->wait();

  if (!self) co_return std::pair<bool, bool>{false, false};
  limit->stop();
  limit->deleteLater();
  wait_limit->stop();
  wait_limit->deleteLater();
  std::erase(_permission_waits, answered);
  co_return *answer;
}

// ---- a tool server's questions ----

ElicitationHandler MainWindow::_question_handler() {
  QPointer<MainWindow> window(this);
  return [window](ElicitationRequest request) -> QCoro::Task<ElicitationReply> {
    if (!window) co_return ElicitationReply{};  // no window to ask in: declined
    QCoro::Task<ElicitationReply> asking = window->_ask_question(std::move(request));
    co_return co_await asking;
  };
}

QCoro::Task<ElicitationReply> MainWindow::_ask_question(ElicitationRequest request) {
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  const ElicitationReply declined;
  if (_closing || !_ready) co_return declined;
  const std::shared_ptr<AsyncEvent> answered = AsyncEvent::create();
  // Stop and closing release it like a permission's, also while it waits for its turn.
  _permission_waits.push_back(answered);
  const std::shared_ptr<DialogTurns> turns = _dialog_turns;
  co_await turns->take();
  DialogTurns::Turn turn(turns);
  if (!self) co_return declined;
  if (_closing || answered->is_set() || request.cancel->is_cancelled()) {
    std::erase(_permission_waits, answered);
    co_return _closing ? declined : ElicitationReply{ElicitationReply::Action::Cancel, Json::object()};
  }
  auto reply = std::make_shared<ElicitationReply>(ElicitationReply{ElicitationReply::Action::Cancel, Json::object()});
  QPointer<ElicitationDialog> dialog = new ElicitationDialog(request.server, request.message, request.form, this);
  connect(dialog, &QDialog::finished, this, [dialog, answered, reply] {
    if (!answered->is_set() && dialog) *reply = dialog->reply();
    answered->set();
    if (dialog) dialog->deleteLater();
  });
  // The server withdrew it, or its connection ended: nobody waits for the answer any more.
  connect(request.cancel.get(), &CancelToken::cancelled, dialog, [dialog] {
    if (dialog) dialog->reject();
  });
  auto* limit = new QTimer(dialog);
  limit->setSingleShot(true);
  connect(limit, &QTimer::timeout, dialog, [dialog] {
    if (dialog) dialog->reject();
  });
  limit->start(_options.question_timeout_ms);
  dialog->open();

  co_await answered->wait();

  if (!self) co_return declined;
  std::erase(_permission_waits, answered);
  if (dialog) dialog->reject();  // released without an answer: the dialog goes too
  if (_closing) co_return declined;
  co_return *reply;
}

// ---- compaction ----

QCoro::Task<void> MainWindow::_run_compact() {
  if (_compact_token || !_agent) co_return;
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  const CancelTokenPtr token = make_cancel_token();
  _compact_token = token;
  _update_controls();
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
    _chat_view->show_error("Compact failed: " + *failure);
  }
  if (_compaction_shown) _wind_up_compaction();
  _update_controls();
}

void MainWindow::_wind_up_compaction() {
  _compaction_shown = false;
  _chat_view->hide_thinking();
  _chat_view->remove_compacting_message();
  _update_controls();
}

void MainWindow::_show_compact_popup(long long old_tokens, long long new_tokens) {
  if (_compact_popup) _compact_popup->deleteLater();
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
  connect(popup, &QPushButton::clicked, popup, &QObject::deleteLater);
  QTimer::singleShot(COMPACT_POPUP_MS, popup, &QObject::deleteLater);
  _compact_popup = popup;
}

void MainWindow::_rebuild_chat_from_context() {
  _chat_view->clear();
  if (!_agent) return;
  for (const Message& message : _agent->context.get_messages()) {
    if (message.role == "system") continue;
    if (message.role == "user") {
      const std::string text = message.text_content();
      if (text.rfind("<conversation_summary>", 0) == 0) {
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

bool MainWindow::new_conversation() {
  if (!can_switch_conversation()) return false;
  _on_clear();
  return true;
}

QCoro::Task<bool> MainWindow::open_conversation(history::ConversationId id) {
  if (!can_switch_conversation() || !_history) co_return false;
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  std::optional<history::Conversation> saved;
  try {
    saved = co_await _history->load(id);
  } catch (const std::exception& e) {
    qWarning().noquote() << "history: cannot open conversation" << id << ":" << e.what();
  }
  // A request may have started while the conversation was read: it owns the window then.
  if (!self || !saved || !can_switch_conversation()) co_return false;
  _on_clear();
  _agent->context.restore(history::context_messages(saved->entries));
  _recorder->continue_conversation(id);
  _set_context_label(_agent->context.get_token_count());
  show_transcript(saved->entries);
  _update_controls();
  co_return true;
}

void MainWindow::show_transcript(const std::vector<history::Entry>& entries) {
  korvex::show_transcript(*_chat_view, entries);
}

// The panel's open: the conversation is read in while the panel offers no other switch.
QCoro::Task<void> MainWindow::_open_conversation(std::int64_t id) {
  if (_closing || _opening_conversation || !can_switch_conversation()) co_return;
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  _opening_conversation = true;
  _update_controls();
  const bool opened = co_await open_conversation(id);
  if (!self) co_return;
  _opening_conversation = false;
  if (opened) {
    _history_panel->set_current(id);
  } else if (!_closing && can_switch_conversation()) {
    // Not a request that took the window over meanwhile: the conversation could not be read.
    _chat_view->show_error(korvex::tr("history_error").toStdString());
    _history_panel->reload();
  }
  _update_controls();
}

}  // namespace korvex
