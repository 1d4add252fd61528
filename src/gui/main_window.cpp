// The half of the main window that builds and dresses it: layout, floating toolbar, user
// info, tray, zoom, drops, appearance changes, logout and the bounded close.
#include "gui/main_window.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <QCoro/QCoroTask>

#include "common/text.h"
#include "config/settings.h"
#include "gui/accessible.h"
#include "gui/answer_reveal.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/top_shade.h"
#include "gui/tooltip.h"
#include "gui/translations.h"
#include "gui/widgets/chat_view.h"
#include "gui/widgets/history_panel.h"
#include "gui/widgets/input_area.h"
#include "gui/widgets/settings_page.h"
#include "history/history_store.h"
#include "gui/widgets/tool_servers_section.h"
#include "mcp/registry.h"

#ifndef KORVEX_WEB_URL
// Must stay a plain string literal, also when the build defines it: the avatar button joins it
// with "/account" by literal concatenation, which a variable or a function call would break.
#define KORVEX_WEB_URL "https://korvex.ai"
#endif

namespace korvex {

// Copies the options the session needs; the rest, such as quit_on_close, stay with the window. A
// field added to both structs has no effect on the session until it is copied here too.
ChatSessionOptions MainWindowOptions::session() const {
  ChatSessionOptions out;
  out.tool_server_program = tool_server_program;
  out.remote_servers = remote_servers;
  out.permission_wait_ms = permission_wait_ms;
  out.question_timeout_ms = question_timeout_ms;
  out.history_path = history_path;
  out.user_servers_path = user_servers_path;
  out.user_server_start_limit = user_server_start_limit;
  return out;
}

// The session is borrowed and must not be null, since _setup_ui hands its history to the history
// panel. The destructor only takes the window's prompts off it; disposing of a session is reserved
// for one the window made itself.
MainWindow::MainWindow(ChatSession* session, LocalSettings* local_settings, QWidget* parent, MainWindowOptions options)
    : QMainWindow(parent), _local_settings(local_settings), _options(std::move(options)), _session(session) {
  install_accessible_nodes();
  _setup_ui();
  _connect_session();
}

// Builds a session from the same options and marks it as the window's own, so the destructor
// disposes of it. The options are copied into the delegated call rather than moved: the order in
// which arguments are evaluated is not fixed, and a move could empty them before options.session()
// has read them.
MainWindow::MainWindow(LocalSettings* local_settings, QWidget* parent, MainWindowOptions options)
    : MainWindow(new ChatSession(local_settings, options.session()), local_settings, parent, options) {
  _own_session = _session;
}

// The filter on qApp and the two prompts reach beyond this object, so they are taken back by hand.
// A borrowed session can outlive the window, and its prompts must not lead into a destroyed one.
MainWindow::~MainWindow() {
  _window_token->cancel();
  qApp->removeEventFilter(this);
  if (_session) {
    _session->set_permission_prompt(nullptr);
    _session->set_question_prompt(nullptr);
  }
  // A session of the window's own ends with it (once its tasks have run out).
  if (_own_session) _own_session->dispose();
}

void MainWindow::_setup_ui() {
  setWindowTitle(korvex::tr("window_title"));
  setWindowIcon(get_icon("app_icon"));
  resize(800, 600);
  setMinimumSize(400, 300);
  setAcceptDrops(true);

  // Without a system tray _tray stays null, so each later use has to check it, as _begin_close
  // does.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    _tray = new QSystemTrayIcon(get_icon("app_icon"), this);
    auto* menu = new QMenu(this);
    menu->addAction(korvex::tr("tray_show"), this, &MainWindow::_show_from_tray);
    menu->addSeparator();
    // Leaves through close() and so through closeEvent, which gives the tray's exit the same
    // bounded clean-up as the window's close button.
    menu->addAction(korvex::tr("tray_exit"), this, &QWidget::close);
    _tray->setContextMenu(menu);
    // Only a plain click brings the window back. Other reasons, such as the request for the
    // context menu, arrive through the same signal and must not raise it.
    connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) _show_from_tray();
    });
    connect(_tray, &QSystemTrayIcon::messageClicked, this, &MainWindow::_show_from_tray);
    _tray->show();
  }

  // The managers are shared by the whole program, so settings are attached only where none are
  // yet. From here on a theme change reaches the window as a call of rerender().
  ThemeManager& theme = get_theme_manager(_local_settings);
  if (_local_settings && !theme.has_settings()) theme.attach_settings(_local_settings);
  theme.add_callback(this, &MainWindow::rerender);
  // A first pass for the application-wide palette and style sheet only: the toolbar does not exist
  // yet, so rerender() returns before it touches a widget. The pass near the end of this method
  // dresses the widgets.
  rerender();
  TranslationManager& language = get_translation_manager(_local_settings);
  if (_local_settings && !language.has_settings()) language.attach_settings(_local_settings);
  language.add_callback(this, &MainWindow::_apply_translations);
  // A zoom step changes nearly every size in the window, so it takes the same path as a theme
  // change. The language has its own, lighter callback.
  ScaleManager& scale = get_scale_manager(_local_settings);
  if (_local_settings && !scale.has_settings()) scale.attach_settings(_local_settings);
  scale.add_callback(this, &MainWindow::rerender);

  // The history panel (hidden until asked for) at the left, the chat column beside it.
  auto* central = _central = new QWidget(this);
  auto* row = _row = new QHBoxLayout(central);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  _history_panel = new HistoryPanel(_session->history(), central);
  _history_panel->hide();
  row->addWidget(_history_panel);
  auto* column = new QWidget(central);
  column->setObjectName(QStringLiteral("chat_column"));
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The floating controls are children of this plain area rather than of the stacked widget,
  // which reports only its pages to screen readers; the stack fills the area exactly, so both
  // share one coordinate system.
  _chat_area = new QWidget(column);
  _chat_area->setObjectName(QStringLiteral("chat_area"));
  auto* area_layout = new QVBoxLayout(_chat_area);
  area_layout->setContentsMargins(0, 0, 0, 0);
  area_layout->setSpacing(0);
  _stack = new QStackedWidget(_chat_area);
  row->addWidget(column, 1);
  _chat_view = new ChatView(_stack);
  _reveal = new AnswerReveal(_chat_view, [this] { _hide_thinking_unless_compacting(); }, this);
  _settings_page = new SettingsPage(_stack, _local_settings);
  // The order of these two calls fixes the page numbers that _on_settings_toggle switches between:
  // 0 is the chat, 1 the settings.
  _stack->addWidget(_chat_view);
  _stack->addWidget(_settings_page);
  area_layout->addWidget(_stack);
  _input_area = new InputArea(column);
  // The stretch of 1 gives all spare height to the chat area; the input area below keeps the
  // height it asks for.
  layout->addWidget(_chat_area, 1);
  layout->addWidget(_input_area);
  setCentralWidget(central);
  // These filters are active while the rest of the window is still being built, which is why
  // _place_chrome and _place_history check their widgets before using them.
  _stack->installEventFilter(this);
  central->installEventFilter(this);
  _chat_view->viewport()->installEventFilter(this);
  // Created after the stack, because a later sibling lies above an earlier one: the shade has to
  // cover the chat page.
  _top_shade = new TopShade(_chat_area);
  connect(_settings_page, &SettingsPage::logout_requested, this, &MainWindow::_on_logout);
  connect(_input_area, &InputArea::message_submitted, this, &MainWindow::_on_message_submitted);
  connect(_input_area, &InputArea::message_queued, this, &MainWindow::_on_message_queued);
  connect(_input_area, &InputArea::stop_requested, this, &MainWindow::_on_stop);

  // The order matters: _setup_user_info ends with _place_chrome, which does nothing until the
  // toolbar exists, and _setup_tooltips needs the buttons of both groups.
  _setup_toolbar();
  _setup_user_info();
  _setup_history();
  _setup_tooltips();
  // Keyboard order follows the screen: the user info at the left, then the toolbar.
  QWidget::setTabOrder(_avatar_button, _compact_button);
  QWidget::setTabOrder(_compact_button, _theme_button);
  QWidget::setTabOrder(_theme_button, _language_button);
  QWidget::setTabOrder(_language_button, _history_button);
  QWidget::setTabOrder(_history_button, _clear_button);
  QWidget::setTabOrder(_clear_button, _settings_button);
  rerender();
  _input_area->set_focus();
  // Zoom keys and Ctrl+wheel work wherever the pointer or the focus is inside the window,
  // before a child (the text field, a scroll area) takes them for itself.
  qApp->installEventFilter(this);
}

// Makes a button without size or style; rerender() gives it both, so a new toolbar button must
// also join the list there. A missing picture gives an empty icon, and the button still works.
QPushButton* make_tool_button(QWidget* parent, const char* object_name, const std::string& icon) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(object_name));
  button->setIcon(get_icon(icon));
  button->setCursor(Qt::PointingHandCursor);
  // Reached with Tab; a click leaves the focus in the input field.
  button->setFocusPolicy(Qt::TabFocus);
  return button;
}

void MainWindow::_setup_toolbar() {
  _toolbar = new QWidget(_chat_area);
  _toolbar->setObjectName(QStringLiteral("floating_toolbar"));
  _toolbar->setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QHBoxLayout(_toolbar);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
  // Shows dots in place of the count until a real one is known; the number after the slash is the
  // compaction threshold.
  _context_label = new QLabel(QStringLiteral("... / %1").arg(settings::COMPACT_TOKEN_THRESHOLD), _toolbar);
  _context_label->setObjectName(QStringLiteral("context_label"));
  _context_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  _compact_button = make_tool_button(_toolbar, "compact_button", "compact");
  _compact_button->setEnabled(false);
  // The icon shows the theme in use, not the one a click leads to: a moon while it is dark.
  // rerender() and _apply_translations() make the same choice and have to stay in step with it.
  _theme_button = make_tool_button(_toolbar, "theme_button", get_theme_manager().is_dark() ? "moon" : "sun");
  _language_button = make_tool_button(_toolbar, "language_button",
                                      get_translation_manager().language() == "en" ? "flag_en" : "flag_ru");
  _history_button = make_tool_button(_toolbar, "history_button", "history");
  _clear_button = make_tool_button(_toolbar, "clear_button", "clear");
  _settings_button = make_tool_button(_toolbar, "settings_button", "settings");
  layout->addWidget(_context_label);
  layout->addWidget(_compact_button);
  layout->addWidget(_theme_button);
  layout->addWidget(_language_button);
  layout->addWidget(_history_button);
  layout->addWidget(_clear_button);
  layout->addWidget(_settings_button);
  // Its name is the count it shows; the description says what is counted.
  set_accessible_description_key(_context_label, "tooltip_context");
  set_accessible_key(_compact_button, "tooltip_compact");
  set_accessible_key(_theme_button, "tooltip_theme");
  set_accessible_key(_language_button, "tooltip_language");
  set_accessible_key(_history_button, "tooltip_history");
  set_accessible_key(_clear_button, "tooltip_clear");
  set_accessible_key(_settings_button, "tooltip_settings");
  connect(_compact_button, &QPushButton::clicked, this, &MainWindow::_on_compact);
  // The theme and language buttons only change the shared manager. The window itself follows
  // through the callbacks registered in _setup_ui, so a change made elsewhere has the same effect
  // as a click.
  connect(_theme_button, &QPushButton::clicked, this, [] { get_theme_manager().toggle(); });
  connect(_language_button, &QPushButton::clicked, this, [] { get_translation_manager().cycle_language(); });
  connect(_history_button, &QPushButton::clicked, this, &MainWindow::_on_history_toggle);
  connect(_clear_button, &QPushButton::clicked, this, &MainWindow::_on_clear);
  connect(_settings_button, &QPushButton::clicked, this, &MainWindow::_on_settings_toggle);
  // A text that changes its width (the count, a language) places the toolbar again.
  _toolbar->installEventFilter(this);
  _toolbar->show();
  _toolbar->raise();
}

void MainWindow::_setup_user_info() {
  _user_info = new QWidget(_chat_area);
  _user_info->setObjectName(QStringLiteral("user_info"));
  _user_info->setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QHBoxLayout(_user_info);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(6);
  _avatar_button = new QPushButton(_user_info);
  _avatar_button->setObjectName(QStringLiteral("avatar_button"));
  _avatar_button->setCursor(Qt::PointingHandCursor);
  _avatar_button->setFocusPolicy(Qt::TabFocus);
  set_accessible_key(_avatar_button, "tooltip_avatar");
  _name_label = new QLabel(qstr(settings::ACCOUNT_NAME()), _user_info);
  _name_label->setObjectName(QStringLiteral("name_label"));
  _name_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(_avatar_button);
  layout->addWidget(_name_label);
  connect(_avatar_button, &QPushButton::clicked, this, [] {
    QDesktopServices::openUrl(QUrl(QStringLiteral(KORVEX_WEB_URL "/account")));
  });
  // The letter comes first, so the button has a face while the picture loads and keeps it if the
  // download fails.
  _set_avatar_fallback();
  // The task starts running inside this call and goes on by itself after its return value is
  // dropped, so building the window does not wait for the network.
  if (!settings::ACCOUNT_ICON_URL().empty()) _load_avatar();
  _user_info->installEventFilter(this);
  _user_info->show();
  _user_info->raise();
  _place_chrome();
}

void MainWindow::_setup_history() {
  // Ctrl+H and Ctrl+N are free in the chat's text field, so they work wherever the focus is.
  _history_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
  _history_shortcut->setContext(Qt::WindowShortcut);
  connect(_history_shortcut, &QShortcut::activated, this, &MainWindow::_on_history_toggle);
  _new_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
  _new_shortcut->setContext(Qt::WindowShortcut);
  connect(_new_shortcut, &QShortcut::activated, this, &MainWindow::_on_new_conversation);
  connect(_history_panel, &HistoryPanel::new_requested, this, &MainWindow::_on_new_conversation);
  connect(_history_panel, &HistoryPanel::open_requested, this,
          [this](history::ConversationId id) { _open_conversation(id); });
  connect(_history_panel, &HistoryPanel::current_deleted, this, [this] {
    // What the window shows is gone from the history: it goes on as a new conversation.
    if (can_switch_conversation()) _on_clear();
  });
  connect(_history_panel, &HistoryPanel::error, this,
          [this](const QString& message) { _chat_view->show_error(message.toStdString()); });
  // The settings page only asks; the confirmation and what follows belong to the history panel,
  // which works on the store.
  connect(_settings_page, &SettingsPage::delete_history_requested, _history_panel, &HistoryPanel::confirm_delete_all);
}

// isVisible() is also false while the window itself is hidden, so a panel left open in a window
// that is out of sight counts as closed.
bool MainWindow::is_history_open() const { return _history_panel && _history_panel->isVisible(); }

void MainWindow::_on_history_toggle() {
  const bool open = !_history_panel->isVisible();
  _history_panel->setVisible(open);
  // Placed right after the switch, so the panel gets its width, and its place beside or over the
  // chat, from the room there is now.
  _place_history();
  if (open) {
    _history_panel->reload();
    _history_panel->search_field()->setFocus();
  } else {
    _input_area->set_focus();
  }
}

// The buttons use the same text keys here as for their accessible names. A new button needs both
// registrations, and a place in the tab order set in _setup_ui.
void MainWindow::_setup_tooltips() {
  TooltipManager& tips = get_tooltip_manager();
  tips.register_key(_avatar_button, QStringLiteral("tooltip_avatar"));
  tips.register_key(_context_label, QStringLiteral("tooltip_context"));
  tips.register_key(_compact_button, QStringLiteral("tooltip_compact"));
  tips.register_key(_theme_button, QStringLiteral("tooltip_theme"));
  tips.register_key(_language_button, QStringLiteral("tooltip_language"));
  tips.register_key(_settings_button, QStringLiteral("tooltip_settings"));
  tips.register_key(_clear_button, QStringLiteral("tooltip_clear"));
  tips.register_key(_history_button, QStringLiteral("tooltip_history"));
  tips.register_key(_history_panel->new_button(), QStringLiteral("tooltip_history_new"));
  tips.register_key(_input_area->send_button, QStringLiteral("tooltip_send"));
  tips.register_key(_input_area->stop_button, QStringLiteral("tooltip_stop"));
}

// ---- avatar ----

namespace {
// One rounded size for the picture, the button and its corners.
int avatar_size() { return scaled_px(32); }
// The keyboard focus ring around the floating buttons.
int focus_ring_px() { return std::max(1, scaled_px(2)); }
}  // namespace

void MainWindow::_set_avatar_fallback() {
  const QString name = qstr(settings::ACCOUNT_NAME());
  // Without a name there is no letter to show: both the letter flag and the picture stay unset,
  // and _apply_avatar_style falls through to its plain background.
  if (name.isEmpty()) return;
  _avatar_letter = true;
  _avatar_button->setIcon(QIcon());
  // The first character in upper case, so an account named "anna" shows "A".
  _avatar_button->setText(name.left(1).toUpper());
  _apply_avatar_style();
}

QCoro::Task<void> MainWindow::_load_avatar() {
  TaskGuard guard(this);
  QPointer<MainWindow> self(this);
  std::optional<QPixmap> picture = co_await fetch_avatar(settings::ACCOUNT_ICON_URL());
  // The window may have been destroyed while the download ran, so self is checked before any
  // member is touched. No picture means any kind of failure, and the letter then simply stays.
  if (!self || !picture) co_return;
  _avatar = std::move(picture);
  _render_circular_avatar();
}

void MainWindow::_render_circular_avatar() {
  if (!_avatar || !_avatar_button) return;
  _avatar_letter = false;
  _avatar_button->setText(QString());
  // Drawn anew from the kept original on each call, so repeated zooming never scales an already
  // scaled picture. With a size of 32 and a device ratio of 2 the circle is rendered at 64 pixels
  // and shown at 32.
  _avatar_button->setIcon(QIcon(circular_picture(*_avatar, avatar_size(), devicePixelRatioF())));
  _apply_avatar_style();
}

// Picks one of three looks in a fixed order: a loaded picture wins over the letter, and the letter
// over the plain background. The radius is half the rounded size, rounded down: 16 for a size of
// 33, so it never exceeds half the button.
void MainWindow::_apply_avatar_style() {
  const ThemeColors& c = get_theme_manager().colors();
  const int radius = circle_radius(avatar_size());
  // A ring while it has the keyboard focus, inside the circle.
  const QString focus = QStringLiteral("QPushButton:focus { border: %1px solid %2; }").arg(focus_ring_px()).arg(c.highlight);
  if (_avatar) {
    _avatar_button->setStyleSheet(QStringLiteral("QPushButton { border-radius: %1px; border: none; background: transparent; }"
                                                 "QPushButton:hover { background: %2; }")
                                      .arg(radius)
                                      .arg(c.hover_overlay) +
                                  focus);
  } else if (_avatar_letter) {
    _avatar_button->setStyleSheet(QStringLiteral("QPushButton { border-radius: %1px; background: %2; color: white; "
                                                 "font-size: %3px; font-weight: bold; border: none; }"
                                                 "QPushButton:hover { background: %4; }")
                                      .arg(radius)
                                      .arg(c.avatar_fallback_bg)
                                      .arg(scaled_px(14))
                                      .arg(c.avatar_fallback_hover) +
                                  focus);
  } else {
    _avatar_button->setStyleSheet(QStringLiteral("QPushButton { border-radius: %1px; background: %2; border: none; }"
                                                 "QPushButton:hover { background: %3; }")
                                      .arg(radius)
                                      .arg(c.avatar_bg)
                                      .arg(c.avatar_hover) +
                                  focus);
  }
}

// ---- appearance ----

void MainWindow::_place_chrome() {
  if (!_toolbar || !_user_info || !_stack || !_top_shade) return;
  // The size has to be brought up to date first, since the toolbar is placed from its right edge:
  // a longer count or a hidden button changes its width and with it the left edge.
  _toolbar->adjustSize();
  _toolbar->move(_stack->width() - _toolbar->width() - 8, 8);
  _user_info->adjustSize();
  _user_info->move(scaled_px(8), scaled_px(8));
  // The window never gets narrower than the two floating groups side by side, so the toolbar's
  // texts are never pushed out of the window nor under the user info at a large scale.
  const int gap = scaled_px(8);
  // The last 8 is the toolbar's right margin, which is not scaled. With a user info at 8 that is
  // 120 wide, a gap of 8 and a toolbar of 330, the sum is 8 + 120 + 8 + 330 + 8 = 474, which
  // replaces the floor of 400.
  const int least = std::max(400, _user_info->x() + _user_info->width() + gap + _toolbar->width() + 8);
  // Raising the minimum can widen the window, which resizes the stack and leads back here through
  // eventFilter. That pass finds the same minimum and ends.
  if (minimumWidth() != least) setMinimumWidth(least);
  // _place_history measures the free room against this width, so it has to run again when the
  // width changes, even if the window keeps its size.
  if (_chrome_least != least) {
    _chrome_least = least;
    _place_history();
  }
  // The shade covers the chat's viewport (its scroll bar stays in sight) down to the lower
  // edge of the floating groups, and fades out below it; the chat's first entry starts below it.
  const int solid = std::max(_toolbar->geometry().bottom(), _user_info->geometry().bottom()) + 1;
  const int fade = scaled_px(16);
  _top_shade->setGeometry(0, 0, _chat_view->viewport()->width(), solid + fade);
  _top_shade->set_band(solid, fade);
  _top_shade->setVisible(!_settings_open);
  _chat_view->set_top_inset(solid + fade);
  // The settings page has no shade of its own: it starts below the toolbar, so nothing of it
  // ever scrolls under the see-through bar.
  _settings_page->set_top_inset(_toolbar->geometry().bottom() + 1 + scaled_px(4));
  _top_shade->stackUnder(_user_info);
  _user_info->stackUnder(_toolbar);
}

void MainWindow::_place_history() {
  if (!_history_panel || !_central || !_row) return;
  // Beside the chat while both fit, narrowed down to a point; below that it lies over the chat,
  // so the chat keeps the width its floating bar needs and the bar never runs into itself.
  const int full = scaled_px(260);
  const int narrowest = scaled_px(200);
  // What is left beside the chat at its least width. With that width at 474 and the panel's limits
  // at 260 and 200: a central width of 800 leaves 326 and the panel is 260 wide; 700 leaves 226
  // and it narrows to 226; 600 leaves 126, so it lies over the chat, 260 wide again.
  const int room = _central->width() - _chrome_least;
  const bool overlay = room < narrowest;
  // The layout is touched only when the mode changes. While the panel lies over the chat no layout
  // manages it, so its geometry is set by hand below on each call; when it returns it goes in at
  // index 0, left of the chat column.
  if (overlay != _history_overlay) {
    _history_overlay = overlay;
    if (overlay) {
      _row->removeWidget(_history_panel);
    } else {
      _row->insertWidget(0, _history_panel);
    }
  }
  const int width = overlay ? std::min(full, _central->width()) : std::min(full, room);
  _history_panel->setFixedWidth(width);
  if (overlay) {
    _history_panel->setGeometry(0, 0, width, _central->height());
    _history_panel->raise();
  }
}

// Applies theme and scale to the whole window, and can be called at any time. Sizes come first and
// placing last, because _place_chrome measures the widgets as they have just been styled.
void MainWindow::rerender() {
  ThemeManager& theme = get_theme_manager();
  theme.apply_to_app(qApp);
  qApp->setStyleSheet(theme.get_stylesheet());
  if (!_toolbar) return;
  const ThemeColors& c = theme.colors();
  _theme_button->setIcon(get_icon(theme.is_dark() ? "moon" : "sun"));
  // The focus ring takes its width from the padding, so the icon does not move.
  const int ring = focus_ring_px();
  // One .arg() fills every place with its number, so %3 serves both the hover and the focus rule.
  // With a padding of 4 and a ring of 2 the focused button has 2 + 2, the same 4 as before; the
  // max() keeps the padding from going negative when rounding makes the ring the wider one.
  const QString button_style =
      QStringLiteral("QPushButton { background: transparent; border: none; padding: %1px; }"
                     "QPushButton:hover { background: %2; border-radius: %3px; }"
                     "QPushButton:pressed { background: %4; }"
                     "QPushButton:focus { border: %5px solid %6; border-radius: %3px; padding: %7px; }")
          .arg(scaled_px(4))
          .arg(c.hover_overlay)
          .arg(scaled_px(4))
          .arg(c.pressed_overlay)
          .arg(ring)
          .arg(c.highlight)
          .arg(std::max(0, scaled_px(4) - ring));
  for (QPushButton* b : {_compact_button, _theme_button, _language_button, _history_button, _settings_button, _clear_button}) {
    b->setFixedSize(scaled_px(32), scaled_px(32));
    b->setIconSize(QSize(scaled_px(24), scaled_px(24)));
    b->setStyleSheet(button_style);
  }
  _context_label->setMinimumWidth(scaled_px(100));
  _context_label->setFixedHeight(scaled_px(32));
  _context_label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; padding: 0px %3px; background: transparent; }")
                                    .arg(c.context_text)
                                    .arg(scaled_px(11))
                                    .arg(scaled_px(8)));
  _avatar_button->setFixedSize(avatar_size(), avatar_size());
  _avatar_button->setIconSize(QSize(avatar_size(), avatar_size()));
  // The picture has to be drawn again for the new size, and that call applies the style itself;
  // the other two looks need only the style.
  if (_avatar) {
    _render_circular_avatar();
  } else {
    _apply_avatar_style();
  }
  _name_label->setFixedHeight(scaled_px(32));
  _name_label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; padding: 0px %3px; background: transparent; }")
                                 .arg(c.context_text)
                                 .arg(scaled_px(12))
                                 .arg(scaled_px(4)));
  _input_area->rerender();
  _chat_view->rerender();
  _settings_page->rerender();
  _place_chrome();
  _top_shade->update();
  _history_panel->rerender();
  // Called directly although _place_chrome may have done it: that happens only when the least
  // width changed, while the panel's own limits depend on the scale as well.
  _place_history();
}

void MainWindow::_apply_translations() {
  setWindowTitle(korvex::tr("window_title"));
  _theme_button->setIcon(get_icon(get_theme_manager().is_dark() ? "moon" : "sun"));
  _language_button->setIcon(get_icon(get_translation_manager().language() == "en" ? "flag_en" : "flag_ru"));
  _input_area->apply_translations();
  _chat_view->apply_translations();
  _settings_page->_apply_translations();
  // Texts in another language have other widths, so the floating groups are measured and placed
  // again.
  _place_chrome();
}

void MainWindow::_on_settings_toggle() {
  // Switched before anything else, because _place_chrome reads the flag to decide whether the
  // shade is shown.
  _settings_open = !_settings_open;
  _stack->setCurrentIndex(_settings_open ? 1 : 0);
  _toolbar->raise();
  _user_info->setVisible(!_settings_open);
  if (!_settings_open) _user_info->raise();
  _input_area->setVisible(!_settings_open);
  // Compacting and clearing act on the chat, which the settings page hides.
  _compact_button->setVisible(!_settings_open);
  _clear_button->setVisible(!_settings_open);
  // Runs after the buttons are shown or hidden: without two of them the toolbar is narrower and
  // has to move to stay at the right edge.
  _place_chrome();
  if (_settings_open) {
    _settings_page->focus_first_control();
  } else {
    _input_area->text_edit()->setFocus(Qt::OtherFocusReason);
  }
}

// Clears the key and the account in memory before the signal goes out, so a directly connected
// receiver already finds them gone. The window does not close here; close_for_logout() does that.
void MainWindow::_on_logout() {
  // The stored key goes with the start-up flow, which owns where it is kept.
  settings::set_api_key("");
  settings::set_account_info("", "");
  Q_EMIT logout_requested();
}

void MainWindow::_show_from_tray() {
  show();
  raise();
  activateWindow();
}

// ---- zoom, keys, drops ----

void MainWindow::_after_zoom() {
  // Only %1 is replaced and the second percent sign stays, so the title ends in, for example, "
  // (110%)".
  setWindowTitle(korvex::tr("window_title") + QStringLiteral(" (%1%)").arg(get_scale_manager().scale_percent()));
  if (!_title_timer) {
    _title_timer = new QTimer(this);
    _title_timer->setSingleShot(true);
    connect(_title_timer, &QTimer::timeout, this, [this] { setWindowTitle(korvex::tr("window_title")); });
  }
  // Starting a running timer restarts it, so during a burst of zoom steps the percentage stays
  // until TITLE_ZOOM_MS after the last one.
  _title_timer->start(TITLE_ZOOM_MS);
}

void MainWindow::wheelEvent(QWheelEvent* event) {
  if (event->modifiers() & Qt::ControlModifier) {
    if (event->angleDelta().y() > 0) {
      get_scale_manager().zoom_in();
    } else {
      get_scale_manager().zoom_out();
    }
    _after_zoom();
    event->accept();
    return;
  }
  QMainWindow::wheelEvent(event);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() & Qt::ControlModifier) {
    switch (event->key()) {
      // Plus and equals share a key on many keyboards, as do minus and underscore, so both halves
      // of each pair are accepted and zooming works with or without Shift.
      case Qt::Key_Plus:
      case Qt::Key_Equal:
        get_scale_manager().zoom_in();
        _after_zoom();
        event->accept();
        return;
      case Qt::Key_Minus:
      case Qt::Key_Underscore:
        get_scale_manager().zoom_out();
        _after_zoom();
        event->accept();
        return;
      case Qt::Key_0:
        get_scale_manager().reset();
        _after_zoom();
        event->accept();
        return;
      default:
        break;
    }
  }
  QMainWindow::keyPressEvent(event);
}

// Serves two uses: filters on single widgets that keep the floating parts in place, and the filter
// on qApp that catches zoom input for the whole window. The placing branches return false, so the
// widget still handles its own event; only a zoom event is consumed.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _stack && event->type() == QEvent::Resize) {
    // Placed before the stack's own resize handling, so it never shows in the old place.
    _place_chrome();
    return false;
  }
  if (watched == _central && event->type() == QEvent::Resize) {
    _place_history();
    return false;
  }
  if ((watched == _toolbar || watched == _user_info) && event->type() == QEvent::LayoutRequest) {
    _place_chrome();
    return false;
  }
  // The viewport can change its width while the stack does not, for instance when the scroll bar
  // appears, and the shade is as wide as the viewport.
  if (_chat_view && watched == _chat_view->viewport() && event->type() == QEvent::Resize) {
    _place_chrome();
    return false;
  }
  const QEvent::Type type = event->type();
  if (type != QEvent::Wheel && type != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  // The filter on qApp sees the events of every object in the program. Objects that are not
  // widgets and widgets of other windows are left alone, and so is this window itself, which gets
  // its own events through wheelEvent and keyPressEvent.
  if (!widget || widget == this || widget->window() != this) return false;
  if (type == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    if (!(wheel->modifiers() & Qt::ControlModifier)) return false;
    wheelEvent(wheel);
    return true;
  }
  auto* key = static_cast<QKeyEvent*>(event);
  if (!(key->modifiers() & Qt::ControlModifier)) return false;
  // The same keys as in keyPressEvent. One added only there would not work while a child that
  // takes the key for itself has the focus.
  switch (key->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
    case Qt::Key_Minus:
    case Qt::Key_Underscore:
    case Qt::Key_0:
      keyPressEvent(key);
      return true;
    default:
      return false;
  }
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* mime = event->mimeData();
  // A coarse test that is enough to show the drop as possible; dropEvent looks at what the data
  // really holds.
  if (mime->hasUrls() || mime->hasImage()) {
    event->acceptProposedAction();
    return;
  }
  QMainWindow::dragEnterEvent(event);
}

void MainWindow::dropEvent(QDropEvent* event) {
  const QMimeData* mime = event->mimeData();
  QStringList paths;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  // Local files win over picture data when a drag carries both, so a file keeps its path. A
  // picture dragged from a web page has no local path and goes on to the image branch.
  if (!paths.isEmpty()) {
    _input_area->handle_dropped_files(paths);
    event->acceptProposedAction();
    return;
  }
  if (mime->hasImage()) {
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    if (!image.isNull()) {
      _input_area->handle_dropped_image(image);
      event->acceptProposedAction();
      return;
    }
  }
  QMainWindow::dropEvent(event);
}

// ---- closing ----

void MainWindow::closeEvent(QCloseEvent* event) {
  _begin_close(_options.quit_on_close);
  // The event is refused because the window is already hidden and the clean-up still needs the
  // object; _begin_close carries the closing on from here.
  event->ignore();
}

void MainWindow::close_for_logout() {
  // Set before the call, because _begin_close starts the clean-up at once. The close itself is the
  // usual one, but the application keeps running.
  _drop_when_idle = true;
  _begin_close(false);
}

void MainWindow::_begin_close(bool quit_application) {
  if (_tray) _tray->hide();
  hide();
  // A second call still hides the window and the tray icon but starts nothing new, so the clean-up
  // runs once however often closing is asked for.
  if (_closing) return;
  _closing = true;
  _reveal->stop_fake_stream(false);
  if (_session) _session->begin_close();
  if (quit_application) {
    // Whatever the clean-up is doing, the application ends within the limit.
    QTimer::singleShot(QUIT_LIMIT_MS, qApp, &QCoreApplication::quit);
  }
  // The lambda takes its values as parameters and captures nothing: parameters are copied into the
  // coroutine and live as long as it does, while captures would go with the lambda object when
  // this method returns.
  auto run = [](QPointer<MainWindow> self, bool quit) -> QCoro::Task<void> {
    if (self) co_await self->_cleanup();
    if (quit) QCoreApplication::quit();
  };
  run(QPointer<MainWindow>(this), quit_application);
}

QCoro::Task<void> MainWindow::_cleanup() {
  TaskGuard guard(this);
  // Shared by this wait, the steps and the timer, because any of them may be the last to use it:
  // steps that outlast the limit still set it afterwards.
  const std::shared_ptr<AsyncEvent> ended = AsyncEvent::create();
  // The steps run as their own task, so that a peer that never answers cannot hold the close:
  // after the limit the clean-up simply ends.
  auto steps = [](QPointer<MainWindow> self, QPointer<ChatSession> session,
                  std::shared_ptr<AsyncEvent> ended) -> QCoro::Task<void> {
    TaskGuard inner(self.data());
    // The page must not reach into a registry that is closing.
    if (self && session && session->registry() && self->_settings_page && self->_settings_page->tool_servers())
      self->_settings_page->tool_servers()->set_registry(nullptr, self->_settings_page->tool_servers()->path());
    // The session may be gone already, as it is held only by a QPointer. The event is set in that
    // case too, so the clean-up does not sit out the whole limit for nothing.
    if (session) {
      QCoro::Task<void> closing = session->close_services();
      co_await std::move(closing);
    }
    ended->set();
  };
  steps(QPointer<MainWindow>(this), _session, ended);
  // The steps and this timer race to set the event, and the first one ends the wait. With qApp as
  // its context the timer fires even when the window no longer exists.
  QTimer::singleShot(CLEANUP_LIMIT_MS, qApp, [ended] { ended->set(); });
  co_await ended->wait();
}

}  // namespace korvex
