/*
 * Turns the colour table into two constant palettes and derives from them the application palette
 * and the style sheet. ThemeManager keeps a theme name, not colours, and looks the palette up on
 * each request. toggle and set_theme change the name and then go through _changed, which saves it
 * and notifies the registered callbacks. Loading from the settings takes neither step. Applying
 * the look is left to the caller, who uses apply_to_app for the palette and get_stylesheet for the
 * sheet.
 */
#include "gui/theme.h"

#include <algorithm>
#include <tuple>

#include <QApplication>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>

#include "config/local_settings.h"
#include "gui/scale.h"

namespace korvex {

// Each table row expands to one string and a comma, so both palettes are filled by position, in
// the same order as the struct's members. A new row in the table reaches the struct, both palettes
// and fields() together.
#define KORVEX_THEME_LIGHT(name, light, dark) QStringLiteral(light),
#define KORVEX_THEME_DARK(name, light, dark) QStringLiteral(dark),
const ThemeColors LIGHT_THEME{KORVEX_THEME_FIELDS(KORVEX_THEME_LIGHT)};
const ThemeColors DARK_THEME{KORVEX_THEME_FIELDS(KORVEX_THEME_DARK)};
#undef KORVEX_THEME_LIGHT
#undef KORVEX_THEME_DARK

const std::vector<std::string> AVAILABLE_THEMES = {"light", "dark"};

std::vector<std::pair<std::string, QString>> ThemeColors::fields() const {
  std::vector<std::pair<std::string, QString>> out;
// #name turns the field's identifier into its text, while the plain name reads the member: the
// border row adds {"border", border}.
#define KORVEX_THEME_PAIR(name, light, dark) out.emplace_back(#name, name);
  KORVEX_THEME_FIELDS(KORVEX_THEME_PAIR)
#undef KORVEX_THEME_PAIR
  return out;
}

const ThemeColors* find_theme(const std::string& name) {
  if (name == "light") return &LIGHT_THEME;
  if (name == "dark") return &DARK_THEME;
  return nullptr;
}

QColor to_qcolor(const QString& value) {
  // Built once and kept, since painting code converts colours often. QColor's own parser does not
  // read the rgba(...) form with a fractional alpha, so it is taken apart here: "rgba(128, 128,
  // 128, 0.2)" gives grey 128 with an alpha of about 51 out of 255.
  static const QRegularExpression rgba(
      QStringLiteral("^rgba\\(\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*([0-9.]+)\\s*\\)$"));
  const QRegularExpressionMatch m = rgba.match(value.trimmed());
  if (m.hasMatch()) {
    QColor color(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The pattern accepts numbers above 1, which setAlphaF does not, hence the clamp.
    color.setAlphaF(static_cast<float>(std::clamp(m.captured(4).toDouble(), 0.0, 1.0)));
    return color;
  }
  return QColor::fromString(value.trimmed());
}

namespace {

// Scroll bars are drawn from the palette rather than by the platform style: a slim rounded
// handle on a rounded track, no arrow buttons, a darker handle under the pointer or the mouse.
// Unlike the rest of the sheet they follow the interface scale, so the bar stays slim at 50 %
// and easy to grab at 300 %.
QString scroll_bar_rules(const ThemeColors& c) {
  // At 100 % this gives a 10 px bar, inset 2, track radius 5, handle radius (10 - 4) / 2 = 3 and a
  // handle at least 32 px long. At 50 % the bar is 5 px and the inset 1; the lower limits keep
  // inset and handle radius from reaching 0.
  const int thickness = scaled_px(10);
  const int inset = std::max(1, scaled_px(2));
  const int track_radius = thickness / 2;
  const int handle_radius = std::max(1, (thickness - 2 * inset) / 2);
  const int min_length = scaled_px(32);
  QString s;
  for (const auto& [orientation, thick, length] :
       {std::tuple{QStringLiteral("vertical"), QStringLiteral("width"), QStringLiteral("min-height")},
        std::tuple{QStringLiteral("horizontal"), QStringLiteral("height"), QStringLiteral("min-width")}}) {
    // The arg calls depend on order: the first fills %1 to %3 in one go, and each later one takes
    // the lowest number still left.
    s += QStringLiteral("QScrollBar:%1 { background-color: %2; %3: %4px; border: none; border-radius: %5px; margin: 0px; }\n")
             .arg(orientation, c.background_secondary, thick)
             .arg(thickness)
             .arg(track_radius);
    s += QStringLiteral("QScrollBar::handle:%1 { background-color: %2; border-radius: %3px; %4: %5px; margin: %6px; }\n")
             .arg(orientation, c.border)
             .arg(handle_radius)
             .arg(length)
             .arg(min_length)
             .arg(inset);
    s += QStringLiteral("QScrollBar::handle:%1:hover, QScrollBar::handle:%1:pressed { background-color: %2; }\n")
             .arg(orientation, c.text_muted);
    // Zero-sized line buttons remove the arrows; the empty page areas below let the track's own
    // background show through.
    s += QStringLiteral(
             "QScrollBar::add-line:%1, QScrollBar::sub-line:%1 { width: 0px; height: 0px; border: none; background: none; }\n")
             .arg(orientation);
    s += QStringLiteral("QScrollBar::add-page:%1, QScrollBar::sub-page:%1 { background: none; }\n").arg(orientation);
  }
  return s;
}

}  // namespace

// Rule order matters: between selectors of equal weight the later one wins. The broad QWidget rule
// therefore comes first, and :disabled follows :hover. The #history_ rules win by their object
// names.
QString build_stylesheet(const ThemeColors& c) {
  QString s;
  s += QStringLiteral("QMainWindow, QWidget { background-color: %1; color: %2; }\n").arg(c.background, c.text_primary);
  s += QStringLiteral(
           "QTextEdit, QLineEdit, QPlainTextEdit { background-color: %1; color: %2; border: 1px solid %3; "
           "border-radius: 4px; }\n")
           .arg(c.input_background, c.text_primary, c.border);
  s += QStringLiteral(
           "QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 4px; padding: 4px "
           "12px; }\n")
           .arg(c.button_background, c.button_text, c.border);
  s += QStringLiteral("QPushButton:hover { background-color: %1; }\n").arg(c.border);
  s += QStringLiteral("QPushButton:disabled { background-color: %1; color: %2; border: 1px solid %3; }\n")
           .arg(c.background, c.disabled_text, c.disabled_border);
  s += QStringLiteral("QScrollArea { background-color: %1; border: none; }\n").arg(c.background);
  s += scroll_bar_rules(c);
  s += QStringLiteral("QCheckBox { color: %1; }\n").arg(c.text_primary);
  s += QStringLiteral("QLabel { color: %1; }\n").arg(c.text_primary);
  s += QStringLiteral("QMenu { background-color: %1; color: %2; border: 1px solid %3; padding: 4px; }\n")
           .arg(c.background_secondary, c.text_primary, c.border);
  s += QStringLiteral("QMenu::item { padding: 6px 24px; border-radius: 4px; }\n");
  s += QStringLiteral("QMenu::item:selected { background-color: %1; }\n").arg(c.hover_overlay);
  // The history panel: a side column in the secondary background, its list drawn by its
  // delegate on that background.
  s += QStringLiteral("QWidget#history_panel { background-color: %1; border-right: 1px solid %2; }\n")
           .arg(c.background_secondary, c.separator);
  s += QStringLiteral("QWidget#history_panel QLabel, QWidget#history_panel QListView { background-color: %1; }\n")
           .arg(c.background_secondary);
  s += QStringLiteral("QListView#history_list { border: none; outline: none; }\n");
  s += QStringLiteral("QLabel#history_notice { color: %1; }\n").arg(c.warning);
  s += QStringLiteral("QLabel#history_empty { color: %1; }\n").arg(c.text_muted);
  return s;
}

ThemeManager::ThemeManager(LocalSettings* settings) : _settings(settings) { _load(); }

void ThemeManager::attach_settings(LocalSettings* settings) {
  _settings = settings;
  _load();
}

void ThemeManager::_load() {
  if (!_settings) return;
  // A stored name that find_theme rejects leaves the current theme in place.
  const std::string stored = _settings->theme();
  if (find_theme(stored)) _theme = stored;
}

const ThemeColors& ThemeManager::colors() const {
  const ThemeColors* found = find_theme(_theme);
  return found ? *found : LIGHT_THEME;
}

void ThemeManager::toggle() {
  auto it = std::find(AVAILABLE_THEMES.begin(), AVAILABLE_THEMES.end(), _theme);
  // Steps to the next name and wraps: "light" at 0 gives 1, "dark" at 1 gives 2 % 2 = 0. A name
  // outside the list goes to index 1.
  const std::size_t index =
      it == AVAILABLE_THEMES.end() ? 1 : static_cast<std::size_t>(it - AVAILABLE_THEMES.begin()) + 1;
  _theme = AVAILABLE_THEMES[index % AVAILABLE_THEMES.size()];
  _changed();
}

void ThemeManager::set_theme(const std::string& name) {
  // Setting the current theme again, or an unknown one, neither writes the settings nor notifies.
  if (name == _theme || !find_theme(name)) return;
  _theme = name;
  _changed();
}

void ThemeManager::_changed() {
  // Saved before notifying, so a callback that reads the settings finds the new name.
  if (_settings) _settings->set_theme(_theme);
  notify();
}

void ThemeManager::apply_to_app(QApplication* app) const {
  if (!app) return;
  // The light theme takes the style's standard palette, which also undoes an earlier dark one; its
  // own colours reach widgets through the style sheet.
  if (!is_dark()) {
    QApplication::setPalette(app->style()->standardPalette());
    return;
  }
  const ThemeColors& c = colors();
  QPalette palette;
  const std::pair<QPalette::ColorRole, const QString*> roles[] = {
      {QPalette::Window, &c.background},         {QPalette::WindowText, &c.text_primary},
      {QPalette::Base, &c.input_background},     {QPalette::Text, &c.text_primary},
      {QPalette::Button, &c.button_background},  {QPalette::ButtonText, &c.button_text},
      {QPalette::Highlight, &c.highlight},       {QPalette::HighlightedText, &c.highlight_text},
  };
  // QPalette::All sets the active, inactive and disabled groups alike.
  for (const auto& [role, value] : roles) palette.setColor(QPalette::All, role, to_qcolor(*value));
  QApplication::setPalette(palette);
}

QString ThemeManager::get_stylesheet() const { return build_stylesheet(colors()); }

ThemeManager& get_theme_manager(LocalSettings* settings) {
  static ThemeManager* manager = nullptr;  // never destroyed: widgets call it to the end
  if (!manager) {
    manager = new ThemeManager(settings);
  } else if (settings && !manager->has_settings()) {
    manager->attach_settings(settings);
  }
  return *manager;
}

}  // namespace korvex
