/*
 * Shows the user's tool servers, with the folders they may see, and passes clicks on to the
 * registry and the settings. The registry holds the truth: refresh copies its state into the
 * widgets, building the rows anew when the list of names changes and otherwise updating them in
 * place. Handlers find their row by name in _rows, because a rebuild replaces the widgets. The
 * registry arrives through set_registry after construction, so code that uses it checks for null
 * first. rerender and _apply_translations renew styles and texts on the existing widgets and end
 * in refresh, which fills in what depends on a server's state.
 */
#include "gui/widgets/tool_servers_section.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollBar>
#include <QUrl>

#include "common/text.h"
#include "common/truncate.h"
#include "config/local_settings.h"
#include "config/mcp_servers.h"
#include "config/settings.h"
#include "gui/accessible.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/toggle_switch.h"
#include "mcp/registry.h"

namespace korvex {
namespace {

QString px(double logical) { return QString::number(scaled_px(logical)) + QStringLiteral("px"); }

// Reasons come from servers and the system: a long one is cut for the row (the log has all).
QString shown_reason(const std::string& reason) {
  // Cleaned before counting, so the count and the cut work on whole characters. A reason of 300
  // characters is shown in full; one of 301 becomes its first 300 and three dots.
  const std::string clean = sanitize_utf8(reason);
  return qstr(char_count(clean) > 300 ? char_left(clean, 300) + "..." : clean);
}

// The back-off's wait, in whole seconds rounded up.
QString restart_wait_text(const ToolServerInfo& info) {
  // 1 ms and 1000 ms both give 1, 1001 ms gives 2, so a wait that is still running does not read
  // as 0 seconds. No wait at all gives 0.
  const long long seconds = info.restart_wait ? (info.restart_wait->count() + 999) / 1000 : 0;
  return korvex::tr("tool_server_restart_wait", {{"seconds", QString::number(seconds)}});
}

}  // namespace

ToolServersSection::ToolServersSection(QWidget* parent, LocalSettings* settings) : QWidget(parent), _settings(settings) {
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _heading = new QLabel(this);
  _layout->addWidget(_heading);
  _problems = new QLabel(this);
  _problems->setTextFormat(Qt::PlainText);  // names and texts from the user's file
  _problems->setWordWrap(true);
  _problems->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _problems->hide();
  _layout->addWidget(_problems);
  _empty = new QLabel(this);
  _empty->setTextFormat(Qt::PlainText);
  _empty->setWordWrap(true);
  _layout->addWidget(_empty);
  _rows_box = new QWidget(this);
  _rows_layout = new QVBoxLayout(_rows_box);
  _rows_layout->setContentsMargins(0, 0, 0, 0);
  _layout->addWidget(_rows_box);
  _buttons_row = new QHBoxLayout();
  _open_button = new QPushButton(this);
  _open_button->setCursor(Qt::PointingHandCursor);
  set_accessible_key(_open_button, "tool_servers_open");
  connect(_open_button, &QPushButton::clicked, this, &ToolServersSection::_on_open);
  _reload_button = new QPushButton(this);
  _reload_button->setCursor(Qt::PointingHandCursor);
  set_accessible_key(_reload_button, "tool_servers_reload");
  connect(_reload_button, &QPushButton::clicked, this, &ToolServersSection::_on_reload);
  _buttons_row->addWidget(_open_button);
  _buttons_row->addWidget(_reload_button);
  _buttons_row->addStretch();
  _layout->addLayout(_buttons_row);

  _folders_heading = new QLabel(this);
  _layout->addWidget(_folders_heading);
  _folders_list = new QListWidget(this);
  _folders_list->setSelectionMode(QAbstractItemView::SingleSelection);
  _layout->addWidget(_folders_list);
  _folder_buttons_row = new QHBoxLayout();
  _add_folder = new QPushButton(this);
  _add_folder->setCursor(Qt::PointingHandCursor);
  _remove_folder = new QPushButton(this);
  _remove_folder->setCursor(Qt::PointingHandCursor);
  _folder_buttons_row->addWidget(_add_folder);
  _folder_buttons_row->addWidget(_remove_folder);
  _folder_buttons_row->addStretch();
  _layout->addLayout(_folder_buttons_row);
  connect(_add_folder, &QPushButton::clicked, this, &ToolServersSection::_on_add_folder);
  connect(_remove_folder, &QPushButton::clicked, this, &ToolServersSection::remove_selected_folder);
  // Row 0 is the workspace and -1 means no selection; neither can be removed.
  connect(_folders_list, &QListWidget::currentRowChanged, this,
          [this](int row) { _remove_folder->setEnabled(row > 0); });

  // Server log lines come without a change notice; an open log looks for them itself.
  _log_timer.setInterval(500);
  // The timer is not started here: opening a log starts it, and _poll_logs stops it once no log is
  // visible.
  connect(&_log_timer, &QTimer::timeout, this, &ToolServersSection::_poll_logs);
  _path = mcp_servers_path();
  get_translation_manager().add_callback(this, &ToolServersSection::_apply_translations);
  _apply_translations();
  // _apply_translations refills the folder list only when it already holds something, so the first
  // fill is done here.
  _show_folders();
  rerender();
}

void ToolServersSection::_show_folders() {
  const std::vector<std::string> folders = _settings ? _settings->tool_server_folders() : std::vector<std::string>{};
  const auto roots = tool_server_roots(settings::KORVEX_HOME(), folders);
  // Read before clear(), which drops the selection.
  const int current = _folders_list->currentRow();
  _folders_list->clear();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto* item = new QListWidgetItem(qstr(roots[i].path), _folders_list);
    // The path is kept apart from the text, because the workspace row shows a translated sentence
    // around it. remove_selected_folder reads the path from here.
    item->setData(Qt::UserRole, qstr(roots[i].path));
    if (i == 0) item->setText(korvex::tr("tool_server_folders_workspace", {{"path", qstr(roots[i].path)}}));
  }
  // The selection comes back by position, not by path. After row 1 of four is removed, the folder
  // that moved up into row 1 is selected; after the last one, row 3, is removed, only rows 0 to 2
  // are left and nothing is selected.
  _folders_list->setCurrentRow(current > 0 && current < _folders_list->count() ? current : -1);
  // Set directly as well, since currentRowChanged stays silent when the row was -1 and still is.
  _remove_folder->setEnabled(_folders_list->currentRow() > 0);
  // Room for at least two rows and at most six; a longer list scrolls.
  _folders_list->setFixedHeight(_folders_list->sizeHintForRow(0) * std::max(2, std::min(_folders_list->count(), 6)) +
                                2 * _folders_list->frameWidth() + scaled_px(4));
}

void ToolServersSection::_apply_folders(const std::vector<std::string>& folders) {
  // Saved first, because _show_folders reads the list back from the settings.
  if (_settings) _settings->set_tool_server_folders(folders);
  if (_registry) _registry->set_roots(tool_server_roots(settings::KORVEX_HOME(), folders));
  _show_folders();
}

void ToolServersSection::add_folder(const std::string& path) {
  std::vector<std::string> folders = _settings ? _settings->tool_server_folders() : std::vector<std::string>{};
  // tool_server_roots doubles as the check of a single path: the workspace comes first in its
  // result, and a path it accepts follows as roots[1]. That form is the one compared and stored,
  // not the text passed in.
  const auto roots = tool_server_roots(settings::KORVEX_HOME(), {path});
  // Only an absolute folder that is not there yet (the workspace included).
  if (roots.size() < 2) return;
  const auto shown = tool_server_roots(settings::KORVEX_HOME(), folders);
  for (const auto& r : shown)
    if (r.path == roots[1].path) return;
  // The limit counts the user's own folders, without the workspace. A folder beyond it is dropped
  // without a message.
  if (folders.size() >= LocalSettings::MAX_TOOL_SERVER_FOLDERS) return;
  folders.push_back(roots[1].path);
  _apply_folders(folders);
  _folders_list->setCurrentRow(_folders_list->count() - 1);
}

void ToolServersSection::remove_selected_folder() {
  const int row = _folders_list->currentRow();
  if (row <= 0) return;
  const std::string path = sstr(_folders_list->item(row)->data(Qt::UserRole).toString());
  std::vector<std::string> kept;
  for (const auto& f : _settings ? _settings->tool_server_folders() : std::vector<std::string>{}) {
    // Each stored folder goes through tool_server_roots alone, which gives it the same form as the
    // path kept in the row. A stored entry that yields no second root cannot match a row and is
    // kept as it is.
    const auto r = tool_server_roots(settings::KORVEX_HOME(), {f});
    if (r.size() == 2 && r[1].path == path) continue;
    kept.push_back(f);
  }
  _apply_folders(kept);
}

void ToolServersSection::_on_add_folder() {
  const QString chosen = QFileDialog::getExistingDirectory(this, korvex::tr("tool_server_folders_add"));
  // An empty string means the dialog was cancelled.
  if (!chosen.isEmpty()) add_folder(sstr(chosen));
}

void ToolServersSection::_poll_logs() {
  bool open = false;
  for (const auto& [name, row] : _rows) open = open || row.log->isVisible();
  if (!open) {
    _log_timer.stop();
    return;
  }
  // A full refresh, yet cheap for the logs: _update_row loads a log's text again only when its
  // version has moved.
  refresh();
}

void ToolServersSection::set_registry(MCPRegistry* registry, const std::string& path) {
  // The pointer is kept but not owned, and the row handlers read it at each click, so it has to
  // stay valid until another one, or null, is set here. With null, refresh removes the rows and
  // shows the waiting text.
  _registry = registry;
  _path = path;
  refresh();
}

// The first case that fits decides the text: switched off, then the sign-in, then the connection.
// An enabled server that is stopped and also needs a sign-in therefore reads as needing the
// sign-in, not as stopped.
QString ToolServersSection::state_text(const ToolServerInfo& info) {
  if (!info.enabled)
    return info.disabled_in_file ? korvex::tr("tool_server_disabled_in_file") : korvex::tr("tool_server_off");
  // A sign-in stands before the connection: a server that needs one cannot be used.
  if (info.signing_in) return korvex::tr("tool_server_signing_in");
  if (info.sign_in_needed) {
    // A missing client id goes before the error of an earlier attempt.
    if (info.needs_client_id) return korvex::tr("tool_server_needs_client_id");
    if (!info.sign_in_error.empty()) return korvex::tr("tool_server_sign_in_failed", {{"reason", shown_reason(info.sign_in_error)}});
    return korvex::tr("tool_server_sign_in_needed");
  }
  switch (info.state) {
    case ServerState::Starting: return korvex::tr("tool_server_starting");
    case ServerState::Connected: {
      QString text = korvex::tr("tool_server_connected", {{"count", QString::number(info.tools)}});
      // Tools the server listed, less those named as unsupported further down, so that these are
      // not reported twice. With 10 listed, 3 unsupported and 5 in use, 7 could be offered and the
      // note about left-out tools appears; with 7 in use it does not. The min keeps the unsigned
      // subtraction from wrapping when more names are unsupported than listed.
      const std::size_t offerable = info.listed - std::min(info.listed, info.unsupported.size());
      if (offerable > info.tools)
        text += QStringLiteral(" ") + korvex::tr("tool_server_tools_left_out", {{"listed", QString::number(info.listed)}});
      if (!info.listing_cut.empty()) text += QStringLiteral(" ") + korvex::tr("tool_server_listing_cut");
      if (!info.unsupported.empty()) {
        // The server's names, a few of them, each on one line's worth.
        QStringList names;
        for (std::size_t i = 0; i < info.unsupported.size() && i < 8; ++i)
          names << qstr(readable_line(info.unsupported[i], 60));
        if (info.unsupported.size() > 8) names << QStringLiteral("…");
        text += QStringLiteral("; ") + korvex::tr("tool_server_unsupported", {{"names", names.join(QStringLiteral(", "))}});
      }
      return text;
    }
    case ServerState::Stopped: break;
  }
  QString text = korvex::tr("tool_server_stopped", {{"reason", shown_reason(info.reason)}});
  if (info.restart_wait) text += QStringLiteral("; ") + restart_wait_text(info);
  return text;
}

void ToolServersSection::refresh() {
  const std::vector<ToolServerInfo> servers = _registry ? _registry->user_servers() : std::vector<ToolServerInfo>{};
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s.name);
  // The comparison includes the order, so a mere reordering rebuilds too. With the same names the
  // widgets stay, and with them an open log, its scroll position and the keyboard focus.
  if (names != _order) _rebuild_rows(servers);
  for (const auto& info : servers) _update_row(_rows[info.name], info);

  QStringList problems;
  if (_registry)
    for (const auto& p : _registry->user_server_problems()) problems << shown_reason(p);
  _problems->setText(problems.join(QStringLiteral("\n")));
  _problems->setVisible(!problems.isEmpty());
  _fit_height(_problems);
  _empty->setVisible(servers.empty());
  // Without a registry nothing is known yet, so the text says to wait; with one, an empty list
  // means the file names no servers, and the text says where that file is.
  _empty->setText(_registry ? korvex::tr("tool_servers_none", {{"path", qstr(_path)}}) : korvex::tr("tool_servers_waiting"));
  _fit_height(_empty);
  _reload_button->setEnabled(_registry != nullptr);
}

void ToolServersSection::_rebuild_rows(const std::vector<ToolServerInfo>& servers) {
  for (auto& [name, row] : _rows) {
    // A row may be rebuilt from inside one of its own buttons' handlers.
    row.box->hide();
    // Deletion waits for the event loop, because the signal being handled may come from a widget
    // inside this box. Hiding it first takes the old row off the page at once.
    row.box->deleteLater();
  }
  _rows.clear();
  _order.clear();
  for (const auto& info : servers) {
    Row row;
    row.box = new QWidget(_rows_box);
    auto* box = new QVBoxLayout(row.box);
    box->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout();
    // Created in its final state and connected further down, so building a row does not report a
    // change to the settings or the registry.
    row.enable = new ToggleSwitch(info.enabled, row.box);
    row.name = new QLabel(qstr(info.name), row.box);
    row.name->setTextFormat(Qt::PlainText);
    row.restart = new QPushButton(row.box);
    row.restart->setCursor(Qt::PointingHandCursor);
    row.sign_in = new QPushButton(row.box);
    row.sign_in->setCursor(Qt::PointingHandCursor);
    row.sign_in->hide();
    row.log_button = new QPushButton(row.box);
    row.log_button->setCheckable(true);
    row.log_button->setCursor(Qt::PointingHandCursor);
    row.log_button->setEnabled(info.log != nullptr);
    top->addWidget(row.enable);
    top->addWidget(row.name, 1);
    top->addWidget(row.sign_in);
    top->addWidget(row.restart);
    top->addWidget(row.log_button);
    box->addLayout(top);
    row.state = new QLabel(row.box);
    row.state->setTextFormat(Qt::PlainText);
    row.state->setWordWrap(true);
    row.state->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->addWidget(row.state);
    row.log = new QPlainTextEdit(row.box);
    row.log->setReadOnly(true);
    row.log->setLineWrapMode(QPlainTextEdit::NoWrap);
    row.log->hide();
    box->addWidget(row.log);
    _rows_layout->addWidget(row.box);

    // Copied for the handlers, which outlive info. They hold the name and not the row, since the
    // local Row ends with this pass of the loop and the map's entries go at the next rebuild.
    const std::string name = info.name;
    QPointer<ToolServersSection> self(this);
    // Runs for the user's own flips; _update_row sets the switch through set_checked, which does
    // not emit toggled. The choice is saved and then passed to the registry.
    connect(row.enable, &ToggleSwitch::toggled, this, [this, name](bool on) {
      if (_settings) _settings->set_tool_server_enabled(name, on);
      if (_registry) _registry->set_user_server_enabled(name, on);
    });
    connect(row.restart, &QPushButton::clicked, this, [this, name] {
      if (_registry) _registry->restart_user_server(name);
    });
    connect(row.sign_in, &QPushButton::clicked, this, [this, name] {
      auto it = _rows.find(name);
      if (!_registry || it == _rows.end()) return;
      // The mode is read at the moment of the click, so one connection serves all three meanings
      // of the button.
      switch (it->second.sign_in_mode) {
        case Row::SignIn::SignIn: _registry->sign_in_user_server(name); break;
        case Row::SignIn::Cancel: _registry->cancel_sign_in(name); break;
        case Row::SignIn::SignOut: _registry->sign_out_user_server(name); break;
        case Row::SignIn::None: break;
      }
    });
    connect(row.log_button, &QPushButton::toggled, this, [this, name](bool shown) {
      auto it = _rows.find(name);
      if (it == _rows.end()) return;
      it->second.log->setVisible(shown);
      // All bits set stands for "nothing loaded": it makes the refresh below fill the log on
      // opening, even if its version has not moved since it was last shown.
      it->second.log_version = ~std::uint64_t{0};
      // Hiding a log does not stop the timer here, as another row's log may still be open;
      // _poll_logs decides that.
      if (shown) _log_timer.start();
      refresh();
    });
    // The map keeps a copy of the row. Styling and translating work on that copy, because a later
    // change of sign_in_mode or log_version has to land there.
    _rows[info.name] = row;
    _order.push_back(info.name);
    _style_row(_rows[info.name]);
    _translate_row(info.name, _rows[info.name]);
  }
}

void ToolServersSection::_update_row(Row& row, const ToolServerInfo& info) {
  if (row.enable->is_checked() != info.enabled) row.enable->set_checked(info.enabled);
  row.state->setText(state_text(info));
  const ThemeColors& c = get_theme_manager().colors();
  // A server that is switched off is stopped as well, but by choice, so it does not count as
  // failed.
  const bool failed = info.enabled && info.state == ServerState::Stopped;
  row.state->setStyleSheet(QStringLiteral("font-size: %1; color: %2;").arg(px(12), failed ? c.error : c.text_muted));
  row.state->setProperty("failed", failed);
  // The switch and its state line read as one statement: a screen reader hears the state with
  // the switch, and a failed server's switch is not drawn as a healthy "on".
  row.enable->setAccessibleDescription(row.state->text());
  row.enable->set_troubled(failed);
  // One start at a time, and none before the back-off allows it: the button says so by being
  // unavailable (the state line says for how long).
  row.restart->setEnabled(info.enabled && info.state != ServerState::Starting && !info.restart_wait);
  row.restart->setAccessibleDescription(info.restart_wait ? restart_wait_text(info) : QString());
  // The order matters: a sign-in under way offers Cancel even if the server is already signed in.
  // Cancel and Sign out are also offered for a server that is switched off, Sign in only for an
  // enabled one.
  const Row::SignIn mode = info.signing_in                       ? Row::SignIn::Cancel
                           : info.signed_in                      ? Row::SignIn::SignOut
                           : info.sign_in_needed && info.enabled ? Row::SignIn::SignIn
                                                                 : Row::SignIn::None;
  // The button's texts are set again only when its meaning changes; a change of language goes
  // through _translate_row instead. A new row starts as None with the button hidden, so the two
  // agree from the start.
  if (mode != row.sign_in_mode) {
    row.sign_in_mode = mode;
    _translate_sign_in(info.name, row);
  }
  // After the text and the style sheet, since both the words and the font size decide the height.
  _fit_height(row.state);
  if (info.log && row.log->isVisible() && info.log->version() != row.log_version) {
    // The version is taken before the text. A line that arrives between the two calls leaves an
    // older version noted here, and the next look loads the log again instead of missing it.
    row.log_version = info.log->version();
    QScrollBar* bar = row.log->verticalScrollBar();
    // Replacing the text loses the scroll position, so whether the view stood at the end is noted
    // first. A reader at the end keeps following new lines. An empty log counts as being at its
    // end, so a first fill shows the newest lines.
    const bool at_end = bar->value() == bar->maximum();
    row.log->setPlainText(qstr(info.log->text()));
    if (at_end) bar->setValue(bar->maximum());
  }
}

// The page centres its card, which then gets the height its size hint asks for: a wrapped
// label's hint guesses at a width, so its height is worked out here for the width the card
// gives it (the card's fixed width less its margins).
void ToolServersSection::_fit_height(QLabel* label) {
  // At a scale of 1 this is 420 - 2 * 24 = 372. It has to change together with the card's width
  // and margins.
  const int width = scaled_px(420) - 2 * scaled_px(24);
  // Zero lifts the earlier minimum, so a label that has become empty does not keep the room of its
  // old text.
  label->setMinimumHeight(label->text().isEmpty() ? 0 : label->heightForWidth(width));
}

void ToolServersSection::_style_row(Row& row) {
  const ThemeColors& c = get_theme_manager().colors();
  // Item 0 is the line with the switch and the buttons, because _rebuild_rows adds it to the box
  // first.
  if (auto* top = row.box->layout()->itemAt(0)->layout()) top->setSpacing(scaled_px(8));
  row.enable->rerender();
  row.name->setStyleSheet(QStringLiteral("font-weight: bold; font-size: %1;").arg(px(13)));
  const QString button = QStringLiteral("QPushButton { font-size: %1; padding: %2 %3; border-radius: %4; }")
                             .arg(px(12), px(3), px(8), px(4));
  row.restart->setStyleSheet(button);
  row.sign_in->setStyleSheet(button);
  row.log_button->setStyleSheet(button);
  row.log->setFixedHeight(scaled_px(140));
  row.log->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                        "border-radius: %4; font-family: monospace; font-size: %5; }")
                             .arg(c.code_bg, c.text_primary, c.border, px(4), px(11)));
  row.box->layout()->setSpacing(scaled_px(4));
}

void ToolServersSection::_translate_sign_in(const std::string& name, Row& row) {
  const TrValues values = {{"name", qstr(name)}};
  const char* text = nullptr;
  const char* named = nullptr;
  switch (row.sign_in_mode) {
    case Row::SignIn::SignIn: text = "tool_server_sign_in", named = "tool_server_sign_in_named"; break;
    case Row::SignIn::Cancel: text = "tool_server_sign_in_cancel", named = "tool_server_sign_in_cancel_named"; break;
    case Row::SignIn::SignOut: text = "tool_server_sign_out", named = "tool_server_sign_out_named"; break;
    case Row::SignIn::None: break;
  }
  // No text means there is nothing to offer: the button is hidden and keeps its old words, which
  // are replaced before it is shown again.
  row.sign_in->setVisible(text != nullptr);
  if (!text) return;
  row.sign_in->setText(korvex::tr(text));
  row.sign_in->setAccessibleName(korvex::tr(named, values));
}

void ToolServersSection::_translate_row(const std::string& name, Row& row) {
  _translate_sign_in(name, row);
  const TrValues values = {{"name", qstr(name)}};
  row.restart->setText(korvex::tr("tool_server_restart"));
  row.log_button->setText(korvex::tr("tool_server_log"));
  row.enable->setAccessibleName(korvex::tr("tool_server_enable", values));
  row.restart->setAccessibleName(korvex::tr("tool_server_restart_named", values));
  row.log_button->setAccessibleName(korvex::tr("tool_server_log_named", values));
  row.log->setAccessibleName(korvex::tr("tool_server_log_named", values));
  row.enable->setToolTip(korvex::tr("tool_server_enable", values));
}

void ToolServersSection::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  _heading->setStyleSheet(QStringLiteral("font-weight: bold; font-size: %1; color: %2;").arg(px(13), c.section_label));
  _problems->setStyleSheet(QStringLiteral("font-size: %1; color: %2;").arg(px(12), c.error));
  _empty->setStyleSheet(QStringLiteral("font-size: %1; color: %2;").arg(px(12), c.text_muted));
  _layout->setSpacing(scaled_px(10));
  _rows_layout->setSpacing(scaled_px(12));
  _buttons_row->setSpacing(scaled_px(8));
  const QString button = QStringLiteral("QPushButton { font-size: %1; padding: %2 %3; border-radius: %4; }")
                             .arg(px(13), px(6), px(12), px(4));
  _open_button->setStyleSheet(button);
  _reload_button->setStyleSheet(button);
  _add_folder->setStyleSheet(button);
  _remove_folder->setStyleSheet(button);
  _folder_buttons_row->setSpacing(scaled_px(8));
  _folders_heading->setStyleSheet(QStringLiteral("font-weight: bold; font-size: %1; color: %2;").arg(px(13), c.section_label));
  _folders_list->setStyleSheet(QStringLiteral("QListWidget { font-size: %1; border: 1px solid %2; border-radius: %3; }")
                                   .arg(px(12), c.border, px(4)));
  for (auto& [name, row] : _rows) _style_row(row);
  // The state lines get their font size, colour and height in _update_row, so they take on a new
  // scale or palette only through this call.
  refresh();
}

void ToolServersSection::_apply_translations() {
  _heading->setText(korvex::tr("settings_tool_servers"));
  _open_button->setText(korvex::tr("tool_servers_open"));
  _reload_button->setText(korvex::tr("tool_servers_reload"));
  _folders_heading->setText(korvex::tr("tool_server_folders"));
  _folders_list->setAccessibleName(korvex::tr("tool_server_folders"));
  _folders_list->setAccessibleDescription(korvex::tr("tool_server_folders_hint"));
  _add_folder->setText(korvex::tr("tool_server_folders_add"));
  _add_folder->setAccessibleName(korvex::tr("tool_server_folders_add"));
  _remove_folder->setText(korvex::tr("tool_server_folders_remove"));
  _remove_folder->setAccessibleName(korvex::tr("tool_server_folders_remove"));
  // The workspace row holds a translated sentence, so the list is filled again. During
  // construction it is still empty and is left to the constructor.
  if (_folders_list->count() > 0) _show_folders();
  for (auto& [name, row] : _rows) _translate_row(name, row);
  refresh();
}

void ToolServersSection::_on_open() {
  if (const auto failure = create_user_servers_file(_path)) {
    // refresh writes the registry's problems into this same label, so the message stands until the
    // next refresh.
    _problems->setText(qstr(_path + ": " + *failure));
    _problems->show();
    return;
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(qstr(_path)));
}

void ToolServersSection::_on_reload() {
  if (!_registry) return;
  // The file is read anew from _path and its servers handed to the registry. The refresh that
  // follows shows the result at once, without waiting for a change notice.
  _registry->reload_user_servers(load_user_servers(_path));
  refresh();
}

}  // namespace korvex
