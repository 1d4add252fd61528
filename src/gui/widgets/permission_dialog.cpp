#include "gui/widgets/permission_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/text.h"
#include "gui/accessible.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"

namespace korvex {

QString literal_rich_text(const QString& text) {
  QString normalised = text;
  normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QString out = normalised.toHtmlEscaped();  // < > & "
  out.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
  // Runs of blanks and line breaks are part of a command as typed; pre-wrap keeps them and
  // still wraps long lines.
  return QStringLiteral("<span style=\"white-space: pre-wrap;\">") + out + QStringLiteral("</span>");
}

PermissionDialog::PermissionDialog(const std::string& action_description, const std::string& risk_level,
                                   const std::string& reason, QWidget* parent)
    : QDialog(parent), _risk_level(risk_level) {
  const ThemeColors& c = get_theme_manager().colors();
  setWindowTitle(korvex::tr("permission_title"));
  setModal(true);
  setWindowModality(Qt::WindowModal);
  setMinimumWidth(scaled_px(450));

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(scaled_px(12));

  auto* action = new QLabel(korvex::tr("permission_action"), this);
  action->setWordWrap(true);
  action->setTextFormat(Qt::PlainText);
  layout->addWidget(action);

  _description = new QLabel(this);
  _description->setObjectName(QStringLiteral("permission_description"));
  _description->setTextFormat(Qt::RichText);
  _description->setText(QStringLiteral("<b><code>") + literal_rich_text(qstr(action_description)) +
                        QStringLiteral("</code></b>"));
  _description->setWordWrap(true);
  _description->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(_description);

  if (!reason.empty()) {
    _reason = new QLabel(this);
    _reason->setObjectName(QStringLiteral("permission_reason"));
    _reason->setTextFormat(Qt::RichText);
    _reason->setText(QStringLiteral("<i>") + literal_rich_text(qstr(reason)) + QStringLiteral("</i>"));
    _reason->setWordWrap(true);
    _reason->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c.text_muted));
    layout->addWidget(_reason);
  }

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(scaled_px(8));
  _allow = new QPushButton(korvex::tr("permission_allow"), this);
  _deny = new QPushButton(korvex::tr("permission_deny"), this);
  _always_allow = new QPushButton(korvex::tr("permission_always_allow"), this);
  _always_deny = new QPushButton(korvex::tr("permission_always_deny"), this);
  const std::pair<QPushButton*, const char*> keyed[] = {{_allow, "permission_allow"},
                                                         {_deny, "permission_deny"},
                                                         {_always_allow, "permission_always_allow"},
                                                         {_always_deny, "permission_always_deny"}};
  for (const auto& [button, key] : keyed) {
    set_accessible_key(button, key);
    buttons->addWidget(button);
    button->installEventFilter(this);
  }
  layout->addLayout(buttons);
  _description->installEventFilter(this);

  connect(_allow, &QPushButton::clicked, this, [this] { _choose(true, false); });
  connect(_deny, &QPushButton::clicked, this, [this] { _choose(false, false); });
  connect(_always_allow, &QPushButton::clicked, this, [this] { _choose(true, true); });
  connect(_always_deny, &QPushButton::clicked, this, [this] { _choose(false, true); });

  _allow->setDefault(true);
  _allow->setFocus();
}

void PermissionDialog::done(int result) {
  if (_finished) return;
  _finished = true;
  QDialog::done(result);
}

void PermissionDialog::showEvent(QShowEvent* event) {
  _finished = false;
  QDialog::showEvent(event);
}

void PermissionDialog::_choose(bool granted, bool always) {
  if (_finished) return;
  _granted = granted;
  _always = always;
  done(granted ? QDialog::Accepted : QDialog::Rejected);
}

bool PermissionDialog::_handle_key(QKeyEvent* event) {
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  switch (event->key()) {
    case Qt::Key_1: _choose(true, false); return true;
    case Qt::Key_2: _choose(false, false); return true;
    case Qt::Key_3: _choose(true, true); return true;
    case Qt::Key_4: _choose(false, true); return true;
    case Qt::Key_Left: _allow->setFocus(Qt::OtherFocusReason); return true;
    case Qt::Key_Right: _deny->setFocus(Qt::OtherFocusReason); return true;
    default: return false;
  }
}

void PermissionDialog::keyPressEvent(QKeyEvent* event) {
  if (_handle_key(event)) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool PermissionDialog::eventFilter(QObject* watched, QEvent* event) {
  // The buttons take the arrow keys for their own focus moves; the dialog's keys come first.
  if (event->type() == QEvent::KeyPress && _handle_key(static_cast<QKeyEvent*>(event))) return true;
  return QDialog::eventFilter(watched, event);
}

}  // namespace korvex
