/*
 * Puts a consent question on screen and turns the answer into two flags, granted and always. The
 * button clicks and the digit keys both end in _choose, which stores the flags and then calls
 * done, so a host that reacts to finished already reads the final values. An event filter on the
 * buttons and text views hands key presses to the dialog first, which keeps its keys working
 * wherever the focus is. The texts passed in are escaped before they are wrapped in markup, and
 * their views measure their own height for the current width, up to a limit.
 */
#include "gui/widgets/permission_dialog.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include "common/text.h"
#include "gui/accessible.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"

namespace korvex {

// Escapes first and wraps last, so the span is the only markup in the result. For example, a<b
// becomes a&lt;b inside the span.
QString literal_rich_text(const QString& text) {
  QString normalised = text;
  normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QString out = normalised.toHtmlEscaped();  // < > & "
  // toHtmlEscaped leaves the apostrophe alone. This has to come after it: done earlier, the
  // ampersand of &#39; would itself be escaped and the entity would show as text.
  out.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
  // Runs of blanks and line breaks are part of a command as typed; pre-wrap keeps them and
  // still wraps long lines.
  return QStringLiteral("<span style=\"white-space: pre-wrap;\">") + out + QStringLiteral("</span>");
}

namespace {
// Both limits are unscaled pixels; the dialog passes them through scaled_px when it creates the
// views.
constexpr int DESCRIPTION_MAX_HEIGHT = 260;
constexpr int REASON_MAX_HEIGHT = 120;
}  // namespace

// Wrap mode, margin and text have to be in place before the last line, because the height is
// measured from them.
LiteralTextView::LiteralTextView(const QString& html, int max_height, QWidget* parent)
    : QTextEdit(parent), _html(html), _max_height(max_height) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setFrameShape(QFrame::NoFrame);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  viewport()->setAutoFillBackground(false);
  document()->setDocumentMargin(0);
  setHtml(html);
  setFixedHeight(_height_for(_text_width()));
}

// The height cache is keyed by width alone, so a new font at the same width would get the old
// height back. Setting the width to -1 forces a new measurement.
void LiteralTextView::set_text_font(const QFont& font) {
  document()->setDefaultFont(font);
  _cached_width = -1;
  setFixedHeight(_height_for(_text_width()));
}

// Returns the height the text needs at this width, cut at the limit. With a limit of 260, text 90
// high gives 90, while text 300 high gives 260 and scrolls. The cache holds the uncut height and
// relies on the text being set only in the constructor.
int LiteralTextView::_height_for(int text_width) const {
  if (text_width != _cached_width) {
    // Measured on a copy: the shown document keeps the width the view gives it.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    // Font, wrapping and margin all decide where lines break, so the copy must match the shown
    // document or its height would be wrong.
    copy->setDefaultFont(document()->defaultFont());
    copy->setDefaultTextOption(document()->defaultTextOption());
    copy->setDocumentMargin(document()->documentMargin());
    copy->setTextWidth(text_width);
    _cached_width = text_width;
    // Rounded up, since a height of 52.2 cut to 52 would leave the text slightly too tall for the
    // view and bring up a scroll bar.
    _cached_height = static_cast<int>(std::ceil(copy->size().height()));
  }
  return std::min(_cached_height + 2 * frameWidth(), _max_height);
}

int LiteralTextView::_text_width() const {
  // Before the first layout the width is not known yet: take a narrow dialog's.
  return (isVisible() || testAttribute(Qt::WA_Resized) ? width() : scaled_px(400)) - 2 * frameWidth();
}

QSize LiteralTextView::sizeHint() const { return {scaled_px(400), _height_for(_text_width())}; }

QSize LiteralTextView::minimumSizeHint() const { return {scaled_px(120), _height_for(_text_width())}; }

// A new width wraps the text differently, so the height has to follow. Setting it causes another
// resize event, but the width is then unchanged, the cached height matches and the chain ends.
void LiteralTextView::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  const int h = _height_for(_text_width());
  if (h != height()) setFixedHeight(h);
}

PermissionDialog::PermissionDialog(const std::string& action_description, const std::string& risk_level,
                                   const std::string& reason, QWidget* parent)
    : QDialog(parent), _risk_level(risk_level) {
  const ThemeColors& c = get_theme_manager().colors();
  setWindowTitle(korvex::tr("permission_title"));
  setModal(true);
  // setModal alone blocks the whole application. This line narrows that to the parent window, so
  // it has to come second.
  setWindowModality(Qt::WindowModal);
  setMinimumWidth(scaled_px(450));

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(scaled_px(12));

  auto* action = new QLabel(korvex::tr("permission_action"), this);
  action->setWordWrap(true);
  action->setTextFormat(Qt::PlainText);
  layout->addWidget(action);

  const QString view_style = QStringLiteral("QTextEdit { background: transparent; border: none; color: %1; }");
  _description = new LiteralTextView(QStringLiteral("<b><code>") + literal_rich_text(qstr(action_description)) +
                                         QStringLiteral("</code></b>"),
                                     scaled_px(DESCRIPTION_MAX_HEIGHT), this);
  _description->setObjectName(QStringLiteral("permission_description"));
  _description->setStyleSheet(view_style.arg(c.text_primary));
  // Commands and code are read by their characters: a fixed-pitch face keeps their layout.
  QFont code_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The size comes from the view, so that only the face changes. set_text_font then measures
  // again, because the constructor measured with the earlier font.
  code_font.setPointSizeF(_description->font().pointSizeF());
  _description->set_text_font(code_font);
  set_accessible_key(_description, "permission_details");
  layout->addWidget(_description);

  // Without a reason no view is created and _reason stays null.
  if (!reason.empty()) {
    _reason = new LiteralTextView(QStringLiteral("<i>") + literal_rich_text(qstr(reason)) + QStringLiteral("</i>"),
                                  scaled_px(REASON_MAX_HEIGHT), this);
    _reason->setObjectName(QStringLiteral("permission_reason"));
    _reason->setStyleSheet(view_style.arg(c.text_muted));
    _reason->installEventFilter(this);
    layout->addWidget(_reason);
  }

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(scaled_px(8));
  _allow = new QPushButton(korvex::tr("permission_allow"), this);
  _deny = new QPushButton(korvex::tr("permission_deny"), this);
  _always_allow = new QPushButton(korvex::tr("permission_always_allow"), this);
  _always_deny = new QPushButton(korvex::tr("permission_always_deny"), this);
  // The order here is the order on screen and matches the digit keys 1 to 4 in _handle_key. Change
  // them together.
  const std::pair<QPushButton*, const char*> keyed[] = {{_allow, "permission_allow"},
                                                         {_deny, "permission_deny"},
                                                         {_always_allow, "permission_always_allow"},
                                                         {_always_deny, "permission_always_deny"}};
  // Enter presses the focused button: the user has to see which one that is.
  const QString focus_ring = QStringLiteral("QPushButton:focus { border: 2px solid %1; }").arg(c.highlight);
  for (const auto& [button, key] : keyed) {
    button->setStyleSheet(focus_ring);
    set_accessible_key(button, key);
    buttons->addWidget(button);
    button->installEventFilter(this);
  }
  layout->addLayout(buttons);
  // A click in the description moves the focus there; without the filter the digits would go to
  // the text view first.
  _description->installEventFilter(this);

  connect(_allow, &QPushButton::clicked, this, [this] { _choose(true, false); });
  connect(_deny, &QPushButton::clicked, this, [this] { _choose(false, false); });
  connect(_always_allow, &QPushButton::clicked, this, [this] { _choose(true, true); });
  connect(_always_deny, &QPushButton::clicked, this, [this] { _choose(false, true); });

  // Enter right after opening therefore grants once, until the focus is moved.
  _allow->setDefault(true);
  _allow->setFocus();
}

// Escape and closing the window also arrive here, through reject. They bypass _choose, so they
// leave both flags as they were.
void PermissionDialog::done(int result) {
  if (_finished) return;
  _finished = true;
  QDialog::done(result);
}

// Clearing the mark lets the same dialog object be opened and answered again.
void PermissionDialog::showEvent(QShowEvent* event) {
  _finished = false;
  QDialog::showEvent(event);
}

// The check comes before the flags are written: a second key press after the answer must not alter
// what the host reads. The flags are written before done, because done emits finished.
void PermissionDialog::_choose(bool granted, bool always) {
  if (_finished) return;
  _granted = granted;
  _always = always;
  done(granted ? QDialog::Accepted : QDialog::Rejected);
}

bool PermissionDialog::_handle_key(QKeyEvent* event) {
  // Shortcuts with Ctrl, Alt or Meta are left to others. The keypad modifier is not in the mask,
  // so digits on the numeric keypad count too.
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  switch (event->key()) {
    case Qt::Key_1: _choose(true, false); return true;
    case Qt::Key_2: _choose(false, false); return true;
    case Qt::Key_3: _choose(true, true); return true;
    case Qt::Key_4: _choose(false, true); return true;
    // The arrows jump straight to Allow or Deny from any position; they do not step through the
    // four buttons.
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

// Returning true swallows the key, so the watched widget does not act on it as well. Other keys,
// such as Enter and Tab, go on to the widget.
bool PermissionDialog::eventFilter(QObject* watched, QEvent* event) {
  // The buttons take the arrow keys for their own focus moves; the dialog's keys come first.
  if (event->type() == QEvent::KeyPress && _handle_key(static_cast<QKeyEvent*>(event))) return true;
  return QDialog::eventFilter(watched, event);
}

}  // namespace korvex
