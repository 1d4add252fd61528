/*
 * Generates the palette struct from a single table of colours and declares the manager that picks
 * one palette by name. Widgets ask the manager for colours() and register a callback through its
 * ChangeNotifier base to hear of changes. Colours stay text so that they can be pasted into style
 * sheets; code that paints converts them with to_qcolor. The current name is the manager's main
 * state, and the settings pointer is optional.
 */
#pragma once
// The light and dark palettes, the shared theme (remembered in the settings store), the
// application palette and the application style sheet.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QColor>
#include <QString>

#include "gui/weak_receivers.h"

// Used here only through a pointer, so a forward declaration is enough.
class QApplication;

namespace korvex {

class LocalSettings;

// Each colour is style-sheet text: "#rrggbb" or "rgba(r, g, b, a)" with a fractional alpha.
// field, light, dark
#define KORVEX_THEME_FIELDS(X)                                                                  \
  X(background, "#ffffff", "#1e1e1e")                                                         \
  X(background_secondary, "#f0f0f0", "#2d2d2d")                                               \
  X(background_hover, "#e0e0e0", "#3d3d3d")                                                   \
  X(text_primary, "#000000", "#e0e0e0")                                                       \
  X(text_muted, "#777777", "#888888")                                                         \
  X(text_link, "#5b9bd5", "#6db3f2")                                                          \
  X(msg_user, "#e3f2fd", "#1a3a5c")                                                           \
  X(msg_assistant, "#f5f5f5", "#2a2a2a")                                                      \
  X(msg_tool, "#fff3e0", "#332b1a")                                                           \
  X(msg_error, "#ffebee", "#3d1c1c")                                                          \
  X(msg_summary, "#e8eaf6", "#2e2e4a")                                                        \
  X(success, "#4caf50", "#66bb6a")                                                            \
  X(error, "#f44336", "#ef5350")                                                              \
  X(warning, "#f57c00", "#ffa726")                                                            \
  X(danger, "#e53935", "#e53935")                                                             \
  X(danger_hover, "#c62828", "#c62828")                                                       \
  X(danger_pressed, "#b71c1c", "#b71c1c")                                                     \
  X(tool_accent, "#f57c00", "#ffa726")                                                        \
  X(tool_content_text, "#555555", "#b0b0b0")                                                  \
  X(hover_overlay, "rgba(128, 128, 128, 0.2)", "rgba(200, 200, 200, 0.15)")                   \
  X(pressed_overlay, "rgba(128, 128, 128, 0.3)", "rgba(200, 200, 200, 0.25)")                 \
  X(disabled_text, "rgba(128, 128, 128, 0.4)", "rgba(200, 200, 200, 0.3)")                    \
  X(disabled_border, "rgba(128, 128, 128, 0.3)", "rgba(200, 200, 200, 0.2)")                  \
  X(border, "#cccccc", "#555555")                                                             \
  X(separator, "rgba(128, 128, 128, 0.2)", "rgba(200, 200, 200, 0.15)")                       \
  X(input_background, "#ffffff", "#2d2d2d")                                                   \
  X(button_background, "#f0f0f0", "#3d3d3d")                                                  \
  X(button_text, "#000000", "#e0e0e0")                                                        \
  X(code_bg, "rgba(0, 0, 0, 0.08)", "rgba(255, 255, 255, 0.08)")                              \
  X(table_header_bg, "rgba(0, 0, 0, 0.05)", "rgba(255, 255, 255, 0.05)")                      \
  X(markdown_border, "#cccccc", "#555555")                                                    \
  X(card_bg, "rgba(0, 0, 0, 0.04)", "rgba(255, 255, 255, 0.06)")                              \
  X(card_border, "rgba(0, 0, 0, 0.10)", "rgba(255, 255, 255, 0.10)")                          \
  X(card_hover_bg, "rgba(0, 0, 0, 0.08)", "rgba(255, 255, 255, 0.12)")                        \
  X(avatar_bg, "rgba(128, 128, 128, 0.3)", "rgba(200, 200, 200, 0.2)")                        \
  X(avatar_hover, "rgba(128, 128, 128, 0.5)", "rgba(200, 200, 200, 0.35)")                    \
  X(avatar_fallback_bg, "rgba(100, 140, 180, 0.5)", "rgba(100, 140, 180, 0.5)")               \
  X(avatar_fallback_hover, "rgba(100, 140, 180, 0.7)", "rgba(100, 140, 180, 0.7)")            \
  X(section_label, "rgba(128, 128, 128, 0.9)", "rgba(200, 200, 200, 0.7)")                    \
  X(compact_bg, "rgba(76, 175, 80, 0.9)", "rgba(76, 175, 80, 0.9)")                           \
  X(compact_hover, "rgba(76, 175, 80, 1.0)", "rgba(76, 175, 80, 1.0)")                        \
  X(context_text, "rgba(128, 128, 128, 0.8)", "rgba(200, 200, 200, 0.6)")                     \
  X(toggle_on, "#4caf50", "#66bb6a")                                                          \
  X(toggle_off, "#cccccc", "#555555")                                                         \
  X(toggle_knob, "#ffffff", "#ffffff")                                                        \
  X(highlight, "#0078d4", "#0078d4")                                                          \
  X(highlight_text, "#ffffff", "#ffffff")

// Must stay an aggregate with the table's fields first and in table order: both palettes are
// brace-initialised by position, so an extra member in front would shift every colour by one.
struct ThemeColors {
// Takes just the field name and drops both values, so the border row becomes the member QString
// border.
#define KORVEX_THEME_MEMBER(name, light, dark) QString name;
  KORVEX_THEME_FIELDS(KORVEX_THEME_MEMBER)
#undef KORVEX_THEME_MEMBER

  // Field name -> value, in record order (for tests and tools).
  std::vector<std::pair<std::string, QString>> fields() const;
};

// Parses a palette value for painting: "#rrggbb" directly; "rgba(r, g, b, a)" with a
// fractional alpha. An unreadable text gives an invalid colour.
QColor to_qcolor(const QString& value);

// extern is needed because a const at namespace scope is otherwise private to each source file.
// Every user sees the same two objects, and pointers to them stay valid while the program runs.
extern const ThemeColors LIGHT_THEME;
extern const ThemeColors DARK_THEME;
// The order is the order toggle steps through. Each name also needs a branch in find_theme, or
// colors() falls back to the light palette for it.
extern const std::vector<std::string> AVAILABLE_THEMES;  // "light", "dark"
// Points at one of the shared palettes, so the caller must not delete it. Names match exactly,
// including case.
const ThemeColors* find_theme(const std::string& name);  // null outside THEMES

// Holds the current theme by name and tells its callbacks when toggle or set_theme changes it.
class ThemeManager : public ChangeNotifier {
 public:
  // With settings, the stored theme is loaded at once; with null the manager starts light and
  // changes are not saved.
  explicit ThemeManager(LocalSettings* settings = nullptr);

  const std::string& theme_name() const { return _theme; }
  // Compares the name, not the colours; apply_to_app relies on it to choose between the standard
  // palette and one built from the theme.
  bool is_dark() const { return _theme == "dark"; }
  // The reference is to a constant palette and does not follow later changes: one taken under
  // "light" stays light after toggle, so fetch it again in the callback.
  const ThemeColors& colors() const;
  void toggle();
  void set_theme(const std::string& name);


  // Sets the palette and nothing else; a null app is ignored.
  void apply_to_app(QApplication* app) const;
  // Builds the text anew for the theme and interface scale at the time of the call, so it has to
  // be fetched and set again after either changes.
  QString get_stylesheet() const;

  bool has_settings() const { return _settings != nullptr; }
  void attach_settings(LocalSettings* settings);  // loads the stored theme, no notification

 private:
  // Reads the stored name without saving or notifying.
  void _load();
  // Call after _theme holds its new value: this saves that value and then notifies.
  void _changed();

  // Not owned. A store must outlive the manager's use of it, and the shared manager is never
  // destroyed.
  LocalSettings* _settings = nullptr;
  // Starts as a valid name; _load and set_theme replace it only with names find_theme knows.
  std::string _theme = "light";
};

// The first call creates the manager. Settings may be passed then or later, and the first store
// given is kept.
ThemeManager& get_theme_manager(LocalSettings* settings = nullptr);

// The style sheet of a palette: fixed pixel sizes, except the scroll bars, which follow the
// current interface scale.
QString build_stylesheet(const ThemeColors& c);

}  // namespace korvex
