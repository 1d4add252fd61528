/*
 * Builds a scrollable settings card once, then keeps it in step with the theme, language and scale
 * managers and with the optional LocalSettings store. The constructor creates each widget with its
 * current value, connects it, and ends with _apply_translations for texts and rerender for colours
 * and sizes; both can run again at any time. A user's choice goes out to a manager or the store,
 * and its visible result comes back through those two methods. Logout and history deletion are
 * passed on as signals. The account picture arrives later from a coroutine and replaces the name's
 * initial.
 */
#include "gui/widgets/settings_page.h"

#include <algorithm>

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QWheelEvent>
#include <QAbstractScrollArea>
#include <QPainterPath>
#include <QPen>
#include <QPointer>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "common/confinement.h"
#include "common/text.h"
#include "config/api_key_vault.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "gui/accessible.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/web_links.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/widgets/tool_servers_section.h"

namespace korvex {
namespace {

// The position is the combo index: item 0 must be the light theme and item 1 the dark one, in the
// order the constructor adds them. Reordering one side alone would make a choice apply the wrong
// theme.
const char* const THEME_ENTRIES[] = {"light", "dark"};

// Gives a translation key, not a text to show; refresh_key_holder passes it through tr. The none
// case breaks out to the final return, which also catches a value outside the listed ones. With no
// default label, a compiler that checks enum switches can point out a newly added holder.
const char* key_holder_text(KeyHolder holder) {
  switch (holder) {
    case KeyHolder::secret_store: return "settings_key_in_store";
    case KeyHolder::file: return "settings_key_in_file";
    case KeyHolder::session: return "settings_key_session";
    case KeyHolder::none: break;
  }
  return "settings_key_none";
}
// Same pairing by position as the themes: index 0 is the English item of the language combo, index
// 1 the Russian one.
const char* const LANGUAGE_ENTRIES[] = {"en", "ru"};

// Whatever is not the second entry maps to 0, so "dark" gives 1, while "light" and an unknown name
// both give 0 and the combo still has a valid selection. The reference to an array of exactly two
// makes a third entry a compile error here rather than a silent miss.
int entry_index(const char* const (&entries)[2], const std::string& value) { return value == entries[1] ? 1 : 0; }

// The style sheet's arrow area takes the platform's arrow away; this draws ours into it, in
// the palette's text colour, so the list still looks like one.
class ChooserCombo : public QComboBox {
 public:
  explicit ChooserCombo(QWidget* parent) : QComboBox(parent) {
    // Not focused by the wheel: scrolling the page past a chooser must not pick for the user.
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  // Three outcomes: a focused combo changes its selection as usual, an unfocused one inside a
  // scroll area passes the wheel on to that area, and an unfocused one elsewhere ignores the
  // event.
  void wheelEvent(QWheelEvent* event) override {
    // Only a chooser the user has put the focus on takes the wheel; otherwise the page scrolls.
    if (!hasFocus()) {
      // Handed to the scrolling page itself: a wheel event that did not come from the window
      // system (an assistive tool's, a test's) would stop here if only ignored.
      QAbstractScrollArea* area = nullptr;
      // Climbs the parents to the nearest scroll area. On this page the way is _card, _content,
      // the viewport, then _scroll; the viewport itself is a plain widget and does not match the
      // cast.
      for (QWidget* w = parentWidget(); w && !area; w = w->parentWidget()) area = qobject_cast<QAbstractScrollArea*>(w);
      if (!area) {
        // No area to scroll, so ignoring leaves the event to Qt's usual propagation to the parent.
        event->ignore();
        return;
      }
      QWidget* viewport = area->viewport();
      // The local position must be recomputed, since the original one is relative to the combo;
      // the global position and the deltas stay the same. The viewport is the target because a
      // scroll area receives its wheel events through it.
      QWheelEvent forwarded(viewport->mapFromGlobal(event->globalPosition()), event->globalPosition(), event->pixelDelta(),
                            event->angleDelta(), event->buttons(), event->modifiers(), event->phase(), event->inverted(),
                            event->source());
      // sendEvent delivers before it returns, so an event living on the stack is enough; a posted
      // event would have to be on the heap.
      QCoreApplication::sendEvent(viewport, &forwarded);
      // Accepted because the scrolling has been done: left ignored, the original event could
      // propagate upwards and scroll the page a second time.
      event->accept();
      return;
    }
    QComboBox::wheelEvent(event);
  }
  // The base class paints first and closes its own painter, then the chevron goes on top. The
  // colour is read at each paint, so a theme change needs no more than a repaint.
  void paintEvent(QPaintEvent* event) override {
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(to_qcolor(get_theme_manager().colors().text_primary));
    // Scaling 15 and dividing by 10 keeps a fraction that scaling a whole pixel count could lose:
    // a scaled value of 15 gives a 1.5 pixel line. The floor of 1.0 keeps the arrow visible at
    // small scales.
    pen.setWidthF(std::max(1.0, scaled_px(15) / 10.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const double half = scaled_px(4);
    // The 24 is the drop-down width set in rerender's combo style and must change along with it.
    // Unscaled, a combo 200 wide and 36 high has its centre at x = 200 - 12 - 2 = 186, y = 18, and
    // the chevron runs (182,16), (186,20), (190,16).
    const QPointF centre(width() - scaled_px(24) / 2.0 - scaled_px(2), height() / 2.0);
    const QPointF chevron[] = {centre + QPointF(-half, -half / 2), centre + QPointF(0, half / 2),
                               centre + QPointF(half, -half / 2)};
    painter.drawPolyline(chevron, 3);
  }
};

// Turns a logical size into a style sheet length at the current scale. The result is fixed text,
// so style sheets built with it must be set again when the scale changes, which rerender does.
QString px(double logical) { return QString::number(scaled_px(logical)) + QStringLiteral("px"); }

// Runs detached: the page may be gone when the picture arrives, and then nothing is touched.
QCoro::Task<void> download_avatar(QPointer<SettingsPage> page, std::string url) {
  // Both parameters are taken by value so that they live in the coroutine's frame: the caller has
  // returned by the time a suspended fetch resumes.
  std::optional<QPixmap> picture = co_await fetch_avatar(std::move(url));
  // The QPointer turns null when the page is destroyed. An empty result leaves the avatar as it
  // was.
  if (page && picture) page->set_avatar_picture(*picture);
}

}  // namespace

// Changes the outer layout's top margin, while rerender sets the margins of _content, so the inset
// survives a theme or scale change. An unchanged value returns early and spares a new layout pass.
void SettingsPage::set_top_inset(int pixels) {
  QMargins margins = layout()->contentsMargins();
  if (margins.top() == pixels) return;
  margins.setTop(pixels);
  layout()->setContentsMargins(margins);
}

int SettingsPage::top_inset() const { return layout()->contentsMargins().top(); }

// Walks Qt's focus chain, a ring through the whole window, starting at _content and ending when it
// comes round again. If nothing qualifies, the focus stays where it was.
void SettingsPage::focus_first_control() {
  for (QWidget* w = _content->nextInFocusChain(); w && w != _content; w = w->nextInFocusChain()) {
    // The chain also runs through widgets outside the page, such as those of the surrounding
    // window; these are passed over.
    if (!_content->isAncestorOf(w)) continue;
    // Focus policies are bit sets, so the mask accepts Qt::StrongFocus as well as plain tab focus.
    // isVisibleTo(this) asks whether the widget would show once the page does, so the search also
    // works before the page is on screen.
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisibleTo(this)) continue;
    w->setFocus(Qt::TabFocusReason);
    _scroll->ensureWidgetVisible(w);
    return;
  }
}

// local_settings may be null: the switches then start from defaults and their changes are not
// stored. The page keeps the plain pointer and its handlers use it later, so a given store must
// outlive the page.
SettingsPage::SettingsPage(QWidget* parent, LocalSettings* local_settings) : QWidget(parent), _settings(local_settings) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  // Lets _content grow to the viewport's width, without which the card could not be centred in a
  // wide window.
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(_scroll);

  // Created without a parent because setWidget below hands it to the scroll area, which then owns
  // it.
  _content = new QWidget();
  auto* content_layout = new QVBoxLayout(_content);
  content_layout->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  _card = new QWidget(_content);
  content_layout->addWidget(_card, 0, Qt::AlignHCenter);
  content_layout->addStretch();
  _scroll->setWidget(_content);

  // rerender casts _card's layout back to QVBoxLayout, so this type must not change on its own.
  auto* card = new QVBoxLayout(_card);

  // Account.
  _account_heading = _heading();
  card->addWidget(_account_heading);
  auto* account_row = _account_row = new QHBoxLayout();
  _avatar_button = new QPushButton(_card);
  _avatar_button->setCursor(Qt::PointingHandCursor);
  set_accessible_key(_avatar_button, "tooltip_avatar");
  connect(_avatar_button, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(web_page_url(QStringLiteral("/account"))); });
  account_row->addWidget(_avatar_button);
  auto* name_column = _name_column = new QVBoxLayout();
  _name_label = new QLabel(qstr(settings::ACCOUNT_NAME()), _card);
  _name_label->setTextFormat(Qt::PlainText);  // the name comes from the service
  _site_link = new QLabel(_card);
  // Rich text is needed for the anchor that _rebuild_site_link writes. A click on it arrives as
  // linkActivated, since the label is not set to open links by itself.
  _site_link->setTextFormat(Qt::RichText);
  _site_link->setCursor(Qt::PointingHandCursor);
  connect(_site_link, &QLabel::linkActivated, this, [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  name_column->addWidget(_name_label);
  name_column->addWidget(_site_link);
  account_row->addLayout(name_column);
  account_row->addStretch();
  card->addLayout(account_row);
  _key_holder_label = new QLabel(_card);
  _key_holder_label->setWordWrap(true);
  _key_holder_label->setTextFormat(Qt::PlainText);
  card->addWidget(_key_holder_label);
  card->addWidget(_separator());

  // Theme.
  _theme_heading = _heading();
  card->addWidget(_theme_heading);
  _theme_combo = new ChooserCombo(_card);
  _theme_combo->addItem(get_icon("sun"), korvex::tr("theme_light"));
  _theme_combo->addItem(get_icon("moon"), korvex::tr("theme_dark"));
  // Selected before the connect below, so setting the initial value does not run _on_theme_chosen
  // as if the user had picked it.
  _theme_combo->setCurrentIndex(entry_index(THEME_ENTRIES, get_theme_manager().theme_name()));
  set_accessible_key(_theme_combo, "settings_theme");
  connect(_theme_combo, &QComboBox::currentIndexChanged, this, &SettingsPage::_on_theme_chosen);
  card->addWidget(_theme_combo);

  // Language: the names of the languages are never translated.
  _language_heading = _heading();
  card->addWidget(_language_heading);
  _language_combo = new ChooserCombo(_card);
  _language_combo->addItem(get_icon("flag_en"), QStringLiteral("English"));
  _language_combo->addItem(get_icon("flag_ru"), QStringLiteral("Русский"));
  // As with the theme, the current language is selected before its handler is connected.
  _language_combo->setCurrentIndex(entry_index(LANGUAGE_ENTRIES, get_translation_manager().language()));
  set_accessible_key(_language_combo, "settings_language");
  connect(_language_combo, &QComboBox::currentIndexChanged, this, &SettingsPage::_on_language_chosen);
  card->addWidget(_language_combo);

  // Scale.
  _scale_heading = _heading();
  card->addWidget(_scale_heading);
  auto* scale_row = _scale_row = new QHBoxLayout();
  _zoom_out_button = new QPushButton(QStringLiteral("\u2212"), _card);
  _scale_label = new QLabel(_card);
  _scale_label->setAlignment(Qt::AlignCenter);
  _zoom_in_button = new QPushButton(QStringLiteral("+"), _card);
  set_accessible_key(_zoom_out_button, "settings_scale");
  set_accessible_key(_zoom_in_button, "settings_scale");
  // The zoom buttons touch nothing on the page; the percentage and the sizes follow when rerender
  // runs after the scale change.
  connect(_zoom_out_button, &QPushButton::clicked, this, [] { get_scale_manager().zoom_out(); });
  connect(_zoom_in_button, &QPushButton::clicked, this, [] { get_scale_manager().zoom_in(); });
  scale_row->addWidget(_zoom_out_button);
  scale_row->addWidget(_scale_label);
  scale_row->addWidget(_zoom_in_button);
  scale_row->addStretch();
  card->addLayout(scale_row);

  // Tool permissions: on without a store, since then nothing could have turned them off.
  _permissions_heading = _heading();
  card->addWidget(_permissions_heading);
  auto* permission_row = new QHBoxLayout();
  permission_row->setSpacing(10);
  _permission_switch = new ToggleSwitch(_settings ? _settings->permissions_enabled() : true, _card);
  set_accessible_key(_permission_switch, "settings_permissions");
  connect(_permission_switch, &ToggleSwitch::toggled, this, &SettingsPage::_on_permissions_toggled);
  _permissions_label = new QLabel(_card);
  permission_row->addWidget(_permission_switch);
  permission_row->addWidget(_permissions_label);
  permission_row->addStretch();
  card->addLayout(permission_row);
  // What the switch does, in sight and not only on hover: turning it off has a cost.
  _permissions_explanation = new QLabel(_card);
  _permissions_explanation->setWordWrap(true);
  card->addWidget(_permissions_explanation);

  // The chat's own preferences under their own heading.
  _chat_heading = _heading();
  card->addWidget(_chat_heading);

  // Answers as they are written: the build's default until the user chooses.
  auto* stream_row = new QHBoxLayout();
  stream_row->setSpacing(10);
  _stream_switch = new ToggleSwitch(_settings ? _settings->shows_answers_as_written() : settings::get_build_config().stream_replies, _card);
  set_accessible_key(_stream_switch, "settings_stream_replies");
  // Without a store the switch still flips on screen, but the choice is kept nowhere else.
  connect(_stream_switch, &ToggleSwitch::toggled, this, [this](bool on) {
    if (_settings) _settings->set_stream_replies(on);
  });
  _stream_label = new QLabel(_card);
  stream_row->addWidget(_stream_switch);
  stream_row->addWidget(_stream_label);
  stream_row->addStretch();
  card->addLayout(stream_row);

  // Confined commands: read by the tool server at each call, so a flip applies to the next one.
  auto* confine_row = new QHBoxLayout();
  confine_row->setSpacing(10);
  _confine_switch = new ToggleSwitch(_settings ? _settings->confine_commands() : true, _card);
  set_accessible_key(_confine_switch, "settings_confine_commands");
  connect(_confine_switch, &ToggleSwitch::toggled, this, [this](bool on) {
    if (_settings) _settings->set_confine_commands(on);
  });
  _confine_label = new QLabel(_card);
  confine_row->addWidget(_confine_switch);
  confine_row->addWidget(_confine_label);
  confine_row->addStretch();
  card->addLayout(confine_row);
  _confine_hint = new QLabel(_card);
  _confine_hint->setWordWrap(true);
  card->addWidget(_confine_hint);
  auto* network_row = new QHBoxLayout();
  network_row->setSpacing(10);
  _network_switch = new ToggleSwitch(_settings ? _settings->commands_use_network() : true, _card);
  set_accessible_key(_network_switch, "settings_commands_network");
  connect(_network_switch, &ToggleSwitch::toggled, this, [this](bool on) {
    if (_settings) _settings->set_commands_use_network(on);
  });
  _network_label = new QLabel(_card);
  network_row->addWidget(_network_switch);
  network_row->addWidget(_network_label);
  network_row->addStretch();
  card->addLayout(network_row);

  // Saved conversations: only their removal lives here; the history panel does the rest.
  _history_heading = _heading();
  card->addWidget(_history_heading);
  _delete_history_button = new QPushButton(_card);
  _delete_history_button->setObjectName(QStringLiteral("delete_history_button"));
  _delete_history_button->setCursor(Qt::PointingHandCursor);
  set_accessible_key(_delete_history_button, "history_delete_all");
  connect(_delete_history_button, &QPushButton::clicked, this, &SettingsPage::delete_history_requested);
  card->addWidget(_delete_history_button);
  // The user's own tool servers.
  card->addWidget(_separator());
  // Gets the same store pointer as the page, which may be null.
  _tool_servers = new ToolServersSection(_card, _settings);
  card->addWidget(_tool_servers);

  card->addStretch();
  card->addWidget(_separator());
  _logout_button = new QPushButton(_card);
  _logout_button->setCursor(Qt::PointingHandCursor);
  set_accessible_key(_logout_button, "settings_logout");
  connect(_logout_button, &QPushButton::clicked, this, &SettingsPage::logout_requested);
  card->addWidget(_logout_button);
  _version_label = new QLabel(qstr(settings::BUILD_NAME() + " " + settings::APP_VERSION), _card);
  _version_label->setAlignment(Qt::AlignCenter);
  card->addWidget(_version_label);

  // The avatar: the name's initial until a picture arrives.
  const QString name = qstr(settings::ACCOUNT_NAME());
  // The check guards name.at(0), which needs at least one character. With an empty name the button
  // stays blank and _avatar_letter stays false.
  if (!name.isEmpty()) {
    // The first character, whole even when it takes two UTF-16 units.
    _avatar_button->setText(name.left(name.at(0).isHighSurrogate() ? 2 : 1).toUpper());
    _avatar_letter = true;
  }
  // Started after the button exists and the initial is set, because the coroutine begins to run at
  // once. An empty address means no download, and the initial stays.
  if (!settings::ACCOUNT_ICON_URL().empty()) _start_avatar_download();

  // From here on a language change runs _apply_translations again. The two calls after it need
  // every widget above to exist, so new widgets belong before this point.
  get_translation_manager().add_callback(this, &SettingsPage::_apply_translations);
  _apply_translations();
  rerender();
}

// Records the label in _headings, from which rerender styles all headings alike. The caller still
// has to put it into the layout, and _apply_translations has to give it a text.
QLabel* SettingsPage::_heading() {
  auto* label = new QLabel(_card);
  _headings.push_back(label);
  return label;
}

// Like _heading, creates and records a widget but leaves placing it to the caller. The line gets
// its colour in rerender.
QFrame* SettingsPage::_separator() {
  auto* line = new QFrame(_card);
  line->setFixedHeight(1);
  _separators.push_back(line);
  return line;
}

// The returned task is dropped on purpose: a QCoro task runs on without its handle, and the
// QPointer covers the page's end.
void SettingsPage::_start_avatar_download() { download_avatar(QPointer<SettingsPage>(this), settings::ACCOUNT_ICON_URL()); }

// Qt reports -1 when a combo loses its selection, hence the range check before the array access.
// Choosing the theme already in use does nothing, which spares a restyle.
void SettingsPage::_on_theme_chosen(int index) {
  if (index < 0 || index > 1) return;
  ThemeManager& theme = get_theme_manager();
  if (theme.theme_name() != THEME_ENTRIES[index]) theme.set_theme(THEME_ENTRIES[index]);
}

// Same checks as for the theme. set_language leads back to _apply_translations through the
// callback registered in the constructor.
void SettingsPage::_on_language_chosen(int index) {
  if (index < 0 || index > 1) return;
  TranslationManager& language = get_translation_manager();
  if (language.language() != LANGUAGE_ENTRIES[index]) language.set_language(LANGUAGE_ENTRIES[index]);
}

void SettingsPage::_on_permissions_toggled(bool enabled) {
  if (_settings) _settings->set_permissions_enabled(enabled);
}

// A null picture is dropped so that it cannot replace the initial with an empty circle. The
// picture is stored as received, which lets each later scale change cut the circle from it instead
// of from an already resized copy.
void SettingsPage::set_avatar_picture(const QPixmap& picture) {
  if (picture.isNull()) return;
  _avatar_pixmap = picture;
  _draw_avatar_circle();
}

// Needs _avatar_pixmap to hold a picture; both callers make sure of that. The 48 matches the
// button and icon size set in rerender, and the device pixel ratio is passed along for
// high-density screens.
void SettingsPage::_draw_avatar_circle() {
  _avatar_button->setIcon(QIcon(circular_picture(*_avatar_pixmap, scaled_px(48), _avatar_button->devicePixelRatioF())));
  _avatar_button->setText(QString());
  _avatar_letter = false;
  _apply_avatar_style(false);
}

// The letter form needs font rules and the fallback colours, the picture form just a round
// background. The radius comes from the same scaled 48 as the button's fixed size, so it has to be
// set anew with each scale.
void SettingsPage::_apply_avatar_style(bool letter) {
  const ThemeColors& c = get_theme_manager().colors();
  const QString radius = QStringLiteral("%1px").arg(circle_radius(scaled_px(48)));
  if (letter) {
    _avatar_button->setStyleSheet(QStringLiteral("QPushButton { border-radius: %1; background: %2; color: white; "
                                                 "font-weight: bold; font-size: %3; border: none; }"
                                                 "QPushButton:hover { background: %4; }")
                                      .arg(radius, c.avatar_fallback_bg, px(16), c.avatar_fallback_hover));
  } else {
    _avatar_button->setStyleSheet(
        QStringLiteral("QPushButton { border-radius: %1; background: %2; border: none; }"
                       "QPushButton:hover { background: %3; }")
            .arg(radius, c.avatar_bg, c.avatar_hover));
  }
}

// The link colour sits inside the HTML, so a new theme requires new text and not just a new style
// sheet. Escaping keeps an & or a quote in the address from breaking the href attribute.
void SettingsPage::_rebuild_site_link() {
  const ThemeColors& c = get_theme_manager().colors();
  _site_link->setText(QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: none;\">%3</a>")
                          .arg(web_site_url().toHtmlEscaped(), c.text_link, web_site_shown().toHtmlEscaped()));
  _site_link->setStyleSheet(QStringLiteral("font-size: %1;").arg(px(12)));
}

// Asks for the current holder on each call, so it serves both a language change and a key that has
// moved.
void SettingsPage::refresh_key_holder() {
  _key_holder_label->setText(korvex::tr(key_holder_text(current_key_holder())));
  // A screen reader reads the sentence itself: it is the information, not a control's name.
  _key_holder_label->setAccessibleName(_key_holder_label->text());
}

void SettingsPage::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  {
    // Brings the combo in line with a theme that may have been changed elsewhere, without
    // reporting it as a user's choice to _on_theme_chosen.
    const QSignalBlocker block(_theme_combo);
    _theme_combo->setCurrentIndex(entry_index(THEME_ENTRIES, get_theme_manager().theme_name()));
  }
  _scale_label->setText(QString::number(get_scale_manager().scale_percent()) + QStringLiteral("%"));

  _content->layout()->setContentsMargins(scaled_px(20), scaled_px(60), scaled_px(20), scaled_px(20));
  // A fixed width gives the word-wrapped labels a line length: unscaled, 420 less two margins of
  // 24 leaves 372 for them.
  _card->setFixedWidth(scaled_px(420));
  auto* card = static_cast<QVBoxLayout*>(_card->layout());
  card->setContentsMargins(scaled_px(24), scaled_px(24), scaled_px(24), scaled_px(24));
  card->setSpacing(scaled_px(20));
  const QString heading_style =
      QStringLiteral("font-weight: bold; font-size: %1; color: %2;").arg(px(13), c.section_label);
  for (QLabel* heading : _headings) heading->setStyleSheet(heading_style);

  _avatar_button->setFixedSize(scaled_size(48, 48));
  _avatar_button->setIconSize(scaled_size(48, 48));
  _name_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: %1;").arg(px(14)));
  _account_row->setSpacing(scaled_px(12));
  _name_column->setSpacing(scaled_px(2));

  // Filled in two steps: the first arg call takes the eight lowest markers, %1 to %8, and the
  // second the remaining %9 and %10. Adding a marker shifts this pairing, so both lists must be
  // checked. %8 is the arrow area that ChooserCombo draws into.
  const QString combo_style =
      QStringLiteral(
          "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: %4; padding: %5 %6; font-size: %7; }"
          "QComboBox::drop-down { border: none; width: %8; }"
          "QComboBox QAbstractItemView { background: %9; color: %2; border: 1px solid %3; "
          "selection-background-color: %10; selection-color: %2; padding: %5; }")
          .arg(c.input_background, c.text_primary, c.border, px(4), px(4), px(8), px(13), px(24))
          .arg(c.background_secondary, c.hover_overlay);
  for (QComboBox* combo : {_theme_combo, _language_combo}) {
    combo->setFixedHeight(scaled_px(36));
    combo->setIconSize(scaled_size(16, 16));
    combo->setStyleSheet(combo_style);
  }

  // %2 serves as both minimum width and minimum height, which makes the buttons square at 36
  // scaled pixels.
  const QString scale_button_style =
      QStringLiteral("QPushButton { font-weight: bold; font-size: %1; min-width: %2; min-height: %2; border-radius: %3; }")
          .arg(px(16), px(36), px(4));
  _zoom_out_button->setStyleSheet(scale_button_style);
  _zoom_in_button->setStyleSheet(scale_button_style);
  _scale_label->setFixedWidth(scaled_px(60));
  _scale_label->setStyleSheet(QStringLiteral("font-weight: bold; font-size: %1;").arg(px(14)));
  _scale_row->setSpacing(scaled_px(8));

  _permission_switch->rerender();
  _permissions_label->setStyleSheet(QStringLiteral("font-size: %1;").arg(px(13)));
  _tool_servers->rerender();
  _stream_switch->rerender();
  _stream_label->setStyleSheet(QStringLiteral("font-size: %1;").arg(px(13)));
  _confine_switch->rerender();
  _confine_label->setStyleSheet(QStringLiteral("font-size: %1;").arg(px(13)));
  _confine_hint->setStyleSheet(QStringLiteral("font-size: %1;").arg(px(12)));
  _network_switch->rerender();
  _network_label->setStyleSheet(QStringLiteral("font-size: %1;").arg(px(13)));

  _delete_history_button->setFixedHeight(scaled_px(36));
  // %1 colours both text and border. The disabled rule replaces both, so the button looks inactive
  // while it is disabled.
  _delete_history_button->setStyleSheet(
      QStringLiteral("QPushButton { background: transparent; color: %1; font-size: %2; border: 1px solid %1; "
                     "border-radius: %3; }"
                     "QPushButton:hover { background: %4; }"
                     "QPushButton:disabled { color: %5; border-color: %6; }")
          .arg(c.danger, px(13), px(6), c.hover_overlay, c.disabled_text, c.disabled_border));

  _logout_button->setFixedHeight(scaled_px(40));
  _logout_button->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: white; font-weight: bold; font-size: %2; border: none; "
                     "border-radius: %3; }"
                     "QPushButton:hover { background: %4; }"
                     "QPushButton:pressed { background: %5; }")
          .arg(c.danger, px(14), px(6), c.danger_hover, c.danger_pressed));
  _version_label->setStyleSheet(QStringLiteral("font-size: %1; color: %2;").arg(px(11), c.disabled_text));
  _key_holder_label->setStyleSheet(QStringLiteral("font-size: %1; color: %2;").arg(px(12), c.text_muted));
  _permissions_explanation->setStyleSheet(QStringLiteral("font-size: %1; color: %2;").arg(px(12), c.text_muted));
  // The one-pixel frame is visible through its background alone; its border is switched off.
  for (QFrame* line : _separators) line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(c.separator));

  // A picture is cut again for the new scale. Otherwise the flag picks the style: with neither
  // picture nor name it is false, and the empty button gets the picture's background.
  if (_avatar_pixmap) _draw_avatar_circle();
  else _apply_avatar_style(_avatar_letter);
  _rebuild_site_link();
}

void SettingsPage::_apply_translations() {
  _account_heading->setText(korvex::tr("settings_account"));
  _theme_heading->setText(korvex::tr("settings_theme"));
  _language_heading->setText(korvex::tr("settings_language"));
  _scale_heading->setText(korvex::tr("settings_scale"));
  _permissions_heading->setText(korvex::tr("settings_permissions"));
  const QString scale_hint = korvex::tr("settings_scale_hint");
  // The list type is spelled out because buttons and a label have different pointer types, from
  // which no common one would be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{_zoom_out_button, _scale_label, _zoom_in_button}) w->setToolTip(scale_hint);
  _permissions_label->setText(korvex::tr("settings_permissions"));
  const QString permission_hint = korvex::tr("settings_permissions_hint");
  _permission_switch->setToolTip(permission_hint);
  // The same hint also goes to screen readers and, below, into the visible explanation.
  _permission_switch->setAccessibleDescription(permission_hint);
  _permissions_explanation->setText(permission_hint);
  _chat_heading->setText(korvex::tr("settings_chat"));
  _permissions_label->setToolTip(permission_hint);
  _history_heading->setText(korvex::tr("history_title"));
  _delete_history_button->setText(korvex::tr("history_delete_all"));
  _stream_label->setText(korvex::tr("settings_stream_replies"));
  _confine_label->setText(korvex::tr("settings_confine_commands"));
  // Said where the choice is made: without Landlock the switch changes nothing.
  _confine_hint->setText(korvex::tr(landlock_abi() > 0 ? "settings_confine_commands_hint" : "settings_confine_unavailable"));
  // Copies the text just set on the hint label, so it must come after that line.
  _confine_switch->setToolTip(_confine_hint->text());
  _network_label->setText(korvex::tr("settings_commands_network"));
  // Closing the network takes the kernel's fourth Landlock version.
  const QString network_hint = korvex::tr(landlock_abi() >= 4 ? "settings_commands_network_hint" : "settings_commands_network_unavailable");
  // The two thresholds can disagree: with version 3 the confinement hint is the regular one while
  // this one takes the unavailable text; with 0 both do.
  _network_switch->setToolTip(network_hint);
  _network_label->setToolTip(network_hint);
  _logout_button->setText(korvex::tr("settings_logout"));
  // The sentence depends on the language as well as on the holder, so it is built again here.
  refresh_key_holder();
  {
    // The item texts are replaced in place, which keeps the selected index; the blocker keeps the
    // change from reaching listeners as a choice.
    const QSignalBlocker block(_theme_combo);
    _theme_combo->setItemText(0, korvex::tr("theme_light"));
    _theme_combo->setItemText(1, korvex::tr("theme_dark"));
  }
  {
    // This also runs inside the language manager's callback, so the blocker keeps the selection
    // from calling back into _on_language_chosen during a change.
    const QSignalBlocker block(_language_combo);
    _language_combo->setCurrentIndex(entry_index(LANGUAGE_ENTRIES, get_translation_manager().language()));
  }
}

}  // namespace korvex
