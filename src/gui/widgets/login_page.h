#pragma once
// The login screen: the user pastes an API key, has it checked against the service's account
// endpoint, and logs in with a key that passed. Theme and language can be switched here
// before anyone is signed in.
#include <optional>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QWidget>

#include "common/cancel.h"
#include "common/json.h"
#include "gui/tooltip.h"

namespace korvex {

class LocalSettings;

class LoginPage : public QWidget {
  Q_OBJECT
 public:
  enum class Status { none, success, error };

  explicit LoginPage(QWidget* parent = nullptr);
  ~LoginPage() override;

  void rerender();
  void _apply_translations();

  QLineEdit* key_input() const { return _key_input; }
  QPushButton* eye_button() const { return _eye_button; }
  QPushButton* check_button() const { return _check_button; }
  QPushButton* login_button() const { return _login_button; }
  QPushButton* theme_button() const { return _theme_button; }
  QPushButton* language_button() const { return _language_button; }
  QLabel* status_label() const { return _status_label; }
  QLabel* hint_label() const { return _hint_label; }
  QWidget* toolbar() const { return _toolbar; }
  QWidget* card() const { return _card; }
  Status status() const { return _status; }
  bool is_validated() const { return _validated; }
  TooltipManager& tooltips() { return _tooltips; }
  // A note about the stored key (the translation key of its text), shown in the status line as
  // a failure until the next check; it follows language changes.
  void show_note(const std::string& key);
  const std::string& note_key() const { return _note_key; }
  // The service the key is checked against; the build's API address unless set.
  void set_base_url(std::string base_url) { _base_url = std::move(base_url); }

  // Applies the outcome of a check of `key` (what the running check does when it answers):
  // status "ok" with the account object, "invalid_key", or anything else. `answered` false is
  // a check that ended without an answer. Ignored unless the running check is of `key` and
  // the field still holds it.
  void _finish_check(const std::string& key, bool answered, const std::string& status, const Json& account);

 Q_SIGNALS:
  void login_success(const QString& api_key, const QString& name, const QString& icon_url);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _on_text_changed(const QString& text);
  void _on_check_key();
  void _on_login();
  void _place_toolbar();
  void _apply_status_style();
  void _refresh_hint();
  bool _field_has_key() const;
  void _abandon_check();

  std::string _checked_key;
  std::string _account_name;
  std::string _icon_url;
  bool _validated = false;
  Status _status = Status::none;
  std::string _base_url;
  std::string _note_key;
  // The running check: the key it checks, and its token (an edit or the page's end cancels it).
  std::optional<std::string> _checking_key;
  CancelTokenPtr _check_cancel;
  TooltipManager _tooltips;

  QWidget* _card;
  QLabel* _title_label;
  QLabel* _instruction_label;
  QLabel* _hint_label;
  QLineEdit* _key_input;
  QPushButton* _eye_button;
  QLabel* _status_label;
  QPushButton* _check_button;
  QPushButton* _login_button;
  QWidget* _toolbar;
  QPushButton* _theme_button;
  QPushButton* _language_button;
};

class LoginWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit LoginWindow(QWidget* parent = nullptr);

  LoginPage* page() const { return _page; }

 Q_SIGNALS:
  void login_success(const QString& api_key, const QString& name, const QString& icon_url);

 private:
  LoginPage* _page;
};

}  // namespace korvex
