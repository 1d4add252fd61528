#pragma once
// The question put to the user when a tool action needs consent: allow or deny, once or
// always. The host opens it window-modally with open() and reads granted()/always() when
// finished arrives; it never blocks the event loop.
#include <string>

#include <QDialog>

#include "core/permission_classifier.h"
#include <QTextEdit>

class QLabel;
class QPushButton;

namespace korvex {

// Read-only rich text shown in full: it wraps at word boundaries and, for a word longer than
// the line, anywhere (a label would cut it off), grows with its text up to a height limit and
// scrolls beyond it, so that a long description can never push the buttons off the screen.
class LiteralTextView : public QTextEdit {
  Q_OBJECT
 public:
  LiteralTextView(const QString& html, int max_height, QWidget* parent = nullptr);
  // The rich text as given (toHtml() gives Qt's own rewriting of it).
  const QString& source_html() const { return _html; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The face of the text; the height follows it.
  void set_text_font(const QFont& font);
  // Whether the text is taller than the view may grow, so that part of it needs scrolling.
  bool clipped() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int _height_for(int text_width) const;
  int _text_width() const;
  QString _html;
  mutable int _cached_width = -1;
  mutable int _cached_height = 0;
  int _max_height;
};

class PermissionDialog : public QDialog {
  Q_OBJECT
 public:
  PermissionDialog(const std::string& action_description, const std::string& risk_level = "",
                   const std::string& reason = "", QWidget* parent = nullptr, const ToolClaims& claims = {});

  // Both false until a choice is made; they keep their values after the dialog has closed.
  bool granted() const { return _granted; }
  bool always() const { return _always; }
  // Accepted for the permission pipeline's sake; the dialog does not show it.
  const std::string& risk_level() const { return _risk_level; }

  QPushButton* allow_button() const { return _allow; }
  QPushButton* deny_button() const { return _deny; }
  QPushButton* always_allow_button() const { return _always_allow; }
  QPushButton* always_deny_button() const { return _always_deny; }
  LiteralTextView* description_view() const { return _description; }
  LiteralTextView* reason_view() const { return _reason; }  // null when the reason is empty
  // The tool's own title, as its server gives it (null without one).
  QLabel* title_label() const { return _title; }
  // What the server claims of the tool, in one line each (null without the claim).
  QLabel* read_only_claim() const { return _read_only_claim; }
  QLabel* destructive_claim() const { return _destructive_claim; }
  // The warning that the action holds hidden characters (shown as escapes); null without them.
  QLabel* hidden_warning() const { return _hidden_warning; }
  // How many lines the action has, and the row that says so (null for a single line).
  int line_count() const { return _line_count; }
  QLabel* line_count_label() const { return _line_count_label; }
  // The action's last line (or a long line's end), shown below the pane when the pane cannot
  // show it all; else null.
  LiteralTextView* last_line_view() const { return _last_line; }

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
  LiteralTextView* _description;
  LiteralTextView* _reason = nullptr;
  LiteralTextView* _last_line = nullptr;
  QLabel* _hidden_warning = nullptr;
  QLabel* _title = nullptr;
  QLabel* _read_only_claim = nullptr;
  QLabel* _destructive_claim = nullptr;
  QLabel* _line_count_label = nullptr;
  int _line_count = 1;
  QPushButton* _allow;
  QPushButton* _deny;
  QPushButton* _always_allow;
  QPushButton* _always_deny;
};

// Rich text that shows `text` literally: markup characters and quotes escaped, line breaks kept.
QString literal_rich_text(const QString& text);

}  // namespace korvex
