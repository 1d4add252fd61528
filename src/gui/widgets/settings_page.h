#pragma once
// The settings page shown in the main window in place of the chat: the signed-in account,
// theme, language, interface scale, the tool permission switch, deleting the saved
// conversations and logout.
#include <optional>
#include <vector>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace korvex {

class LocalSettings;
class ToggleSwitch;
class ToolServersSection;

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPage(QWidget* parent = nullptr, LocalSettings* local_settings = nullptr);

  // Theme colours and scaled sizes again; the main window calls it on theme and scale changes.
  void rerender();
  // Every text again, in the current language.
  void _apply_translations();

  // The parts tests and the main window look at.
  QScrollArea* scroll_area() const { return _scroll; }
  // Room left above the page for the window's floating toolbar.
  void set_top_inset(int pixels);
  int top_inset() const;
  // Puts the keyboard focus on the page's first control, as the page is opened.
  void focus_first_control();
  QComboBox* theme_combo() const { return _theme_combo; }
  QComboBox* language_combo() const { return _language_combo; }
  QPushButton* zoom_out_button() const { return _zoom_out_button; }
  QPushButton* zoom_in_button() const { return _zoom_in_button; }
  QLabel* scale_label() const { return _scale_label; }
  ToggleSwitch* permission_switch() const { return _permission_switch; }
  ToggleSwitch* stream_switch() const { return _stream_switch; }
  QLabel* stream_label() const { return _stream_label; }
  ToggleSwitch* confine_switch() const { return _confine_switch; }
  QLabel* confine_hint() const { return _confine_hint; }
  ToggleSwitch* network_switch() const { return _network_switch; }
  QLabel* chat_heading() const { return _chat_heading; }
  QLabel* permissions_explanation() const { return _permissions_explanation; }
  QPushButton* avatar_button() const { return _avatar_button; }
  QLabel* name_label() const { return _name_label; }
  QLabel* site_link() const { return _site_link; }
  QPushButton* logout_button() const { return _logout_button; }
  QPushButton* delete_history_button() const { return _delete_history_button; }
  QLabel* version_label() const { return _version_label; }
  // Which one holds the API key: the system keyring, the key file, or neither.
  QLabel* key_holder_label() const { return _key_holder_label; }
  // Shows the holder anew (the start-up flow calls it when a save has ended).
  void refresh_key_holder();
  ToolServersSection* tool_servers() const { return _tool_servers; }
  bool has_avatar_picture() const { return _avatar_pixmap.has_value(); }

  // Applies a downloaded account picture (what the download at construction does on success).
  void set_avatar_picture(const QPixmap& picture);

 Q_SIGNALS:
  void logout_requested();
  // "Delete all history": the window asks for confirmation.
  void delete_history_requested();

 private:
  QLabel* _heading();
  QFrame* _separator();
  void _on_theme_chosen(int index);
  void _on_language_chosen(int index);
  void _on_permissions_toggled(bool enabled);
  void _draw_avatar_circle();
  void _apply_avatar_style(bool letter);
  void _rebuild_site_link();
  void _start_avatar_download();

  LocalSettings* _settings;
  std::optional<QPixmap> _avatar_pixmap;
  bool _avatar_letter = false;

  QHBoxLayout* _account_row;
  QVBoxLayout* _name_column;
  QHBoxLayout* _scale_row;
  QScrollArea* _scroll;
  QWidget* _content;
  QWidget* _card;
  QLabel* _account_heading;
  QPushButton* _avatar_button;
  QLabel* _name_label;
  QLabel* _site_link;
  QLabel* _key_holder_label;
  QLabel* _theme_heading;
  QComboBox* _theme_combo;
  QLabel* _language_heading;
  QComboBox* _language_combo;
  QLabel* _scale_heading;
  QPushButton* _zoom_out_button;
  QLabel* _scale_label;
  QPushButton* _zoom_in_button;
  QLabel* _permissions_heading;
  ToggleSwitch* _permission_switch;
  QLabel* _permissions_label;
  ToggleSwitch* _stream_switch;
  QLabel* _stream_label;
  ToggleSwitch* _confine_switch;
  QLabel* _confine_label;
  QLabel* _confine_hint;
  ToggleSwitch* _network_switch;
  QLabel* _network_label;
  QLabel* _chat_heading;
  QLabel* _permissions_explanation;
  QLabel* _history_heading;
  QPushButton* _delete_history_button;
  ToolServersSection* _tool_servers;
  QPushButton* _logout_button;
  QLabel* _version_label;
  std::vector<QLabel*> _headings;
  std::vector<QFrame*> _separators;
};

}  // namespace korvex
