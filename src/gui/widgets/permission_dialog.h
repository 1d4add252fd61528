#pragma once
// The question put to the user when a tool action needs consent: allow or deny, once or
// always. The host opens it window-modally with open() and reads granted()/always() when
// finished arrives; it never blocks the event loop.
#include <string>

#include <QDialog>

class QLabel;
class QPushButton;

namespace korvex {

class PermissionDialog : public QDialog {
  Q_OBJECT
 public:
  PermissionDialog(const std::string& action_description, const std::string& risk_level = "",
                   const std::string& reason = "", QWidget* parent = nullptr);

  // Both false until a choice is made; they keep their values after the dialog has closed.
  bool granted() const { return _granted; }
  bool always() const { return _always; }
  // Accepted for the permission pipeline's sake; the dialog does not show it.
  const std::string& risk_level() const { return _risk_level; }

  QPushButton* allow_button() const { return _allow; }
  QPushButton* deny_button() const { return _deny; }
  QPushButton* always_allow_button() const { return _always_allow; }
  QPushButton* always_deny_button() const { return _always_deny; }
  QLabel* description_label() const { return _description; }
  QLabel* reason_label() const { return _reason; }  // null when the reason is empty

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 public:
  // Finishes once per opening: a second key press or a late close by the host changes nothing.
  void done(int result) override;

 private:
  void _choose(bool granted, bool always);
  // The dialog's own keys (digits and arrows), wherever the focus is; false for the others.
  bool _handle_key(QKeyEvent* event);

  bool _granted = false;
  bool _always = false;
  bool _finished = false;
  std::string _risk_level;
  QLabel* _description;
  QLabel* _reason = nullptr;
  QPushButton* _allow;
  QPushButton* _deny;
  QPushButton* _always_allow;
  QPushButton* _always_deny;
};

// Rich text that shows `text` literally: markup characters and quotes escaped, line breaks kept.
QString literal_rich_text(const QString& text);

}  // namespace korvex
