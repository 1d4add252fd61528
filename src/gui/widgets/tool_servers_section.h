#pragma once
// The settings page's "Tool servers" section: each of the user's own servers from mcp.json
// with its state, its on/off switch, Restart and its log, and the file's Open and Reload.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace korvex {

class LocalSettings;
class MCPRegistry;
class ToggleSwitch;
struct ToolServerInfo;

class ToolServersSection : public QWidget {
  Q_OBJECT
 public:
  ToolServersSection(QWidget* parent, LocalSettings* settings);

  // The registry whose user servers are shown (none: the section says it is starting) and the
  // file they come from.
  void set_registry(MCPRegistry* registry, const std::string& path);
  // Reads the states again; the registry's change notice calls it.
  void refresh();
  void rerender();
  void _apply_translations();

  // What one server's row shows; the parts tests and the page look at.
  struct Row {
    QWidget* box = nullptr;
    ToggleSwitch* enable = nullptr;
    QLabel* name = nullptr;
    QLabel* state = nullptr;
    QPushButton* restart = nullptr;
    // Sign in, Cancel (a sign-in under way) or Sign out, as the server's sign-in stands.
    QPushButton* sign_in = nullptr;
    enum class SignIn { None, SignIn, Cancel, SignOut } sign_in_mode = SignIn::None;
    QPushButton* log_button = nullptr;
    QPlainTextEdit* log = nullptr;
    std::uint64_t log_version = ~std::uint64_t{0};
  };
  const std::map<std::string, Row>& rows() const { return _rows; }
  QLabel* heading() const { return _heading; }
  QLabel* problems_label() const { return _problems; }
  QLabel* empty_label() const { return _empty; }
  QPushButton* open_button() const { return _open_button; }
  QPushButton* reload_button() const { return _reload_button; }
  const std::string& path() const { return _path; }
  // "Folders tool servers may see": the workspace (always first, not removable) and the
  // user's folders. Adding or removing saves the list and tells the servers.
  QLabel* folders_heading() const { return _folders_heading; }
  QListWidget* folders_list() const { return _folders_list; }
  QPushButton* add_folder_button() const { return _add_folder; }
  QPushButton* remove_folder_button() const { return _remove_folder; }
  // What the Add button does once the user picked a folder.
  void add_folder(const std::string& path);
  // Removes the selected folder (the workspace stays).
  void remove_selected_folder();
  // The state line of a server, in the current language.
  static QString state_text(const ToolServerInfo& info);

 private:
  void _rebuild_rows(const std::vector<ToolServerInfo>& servers);
  void _update_row(Row& row, const ToolServerInfo& info);
  void _style_row(Row& row);
  void _translate_sign_in(const std::string& name, Row& row);
  void _translate_row(const std::string& name, Row& row);
  void _on_open();
  void _fit_height(QLabel* label);
  void _on_reload();
  void _on_add_folder();
  void _show_folders();
  void _apply_folders(const std::vector<std::string>& folders);
  // Shown logs take in new lines while they are open.
  void _poll_logs();

  LocalSettings* _settings;
  MCPRegistry* _registry = nullptr;
  std::string _path;
  std::vector<std::string> _order;
  std::map<std::string, Row> _rows;
  QVBoxLayout* _layout;
  QLabel* _heading;
  QLabel* _problems;
  QLabel* _empty;
  QWidget* _rows_box;
  QVBoxLayout* _rows_layout;
  QHBoxLayout* _buttons_row;
  QPushButton* _open_button;
  QPushButton* _reload_button;
  QLabel* _folders_heading;
  QListWidget* _folders_list;
  QHBoxLayout* _folder_buttons_row;
  QPushButton* _add_folder;
  QPushButton* _remove_folder;
  QTimer _log_timer;
};

}  // namespace korvex
