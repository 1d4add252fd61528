#include "gui/widgets/permission_dialog.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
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
constexpr int DESCRIPTION_MAX_HEIGHT = 260;
constexpr int REASON_MAX_HEIGHT = 120;
constexpr int LAST_LINE_MAX_HEIGHT = 80;
constexpr std::size_t LAST_LINE_CHARS = 160;
// A run of this many blank lines or more is drawn as one line that says how many there are:
// a command must not push what it does below the pane's edge with empty lines.
constexpr int FOLDED_BLANK_LINES = 3;
// Likewise a run of blanks within a line wider than this many columns (a tab reaching to the
// next multiple of eight).
constexpr int FOLDED_BLANK_COLUMNS = 40;
constexpr int TAB_COLUMNS = 8;

std::string html_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

bool is_blank(char32_t c) { return c != '\n' && is_white_space(c); }

bool is_blank_line(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    char32_t c;
    const std::size_t n = decode_utf8(line, i, &c);
    if (n == 0 || !is_blank(c)) return false;
    i += n;
  }
  return true;
}

std::string styled(const QString& style, const std::string& inner) {
  return "<span style=\"" + sstr(style) + "\">" + inner + "</span>";
}

std::string counted(const char* key, std::size_t n) {
  return sstr(korvex::tr(key, {{QStringLiteral("count"), QString::number(n)}}));
}

// One line of the action as the pane draws it: escapes stand out, wide runs of blanks folded.
std::string line_html(std::string_view line, const ThemeColors& c) {
  const QString escape_style = QStringLiteral("color: %1;").arg(c.error);
  const QString fold_style = QStringLiteral("color: %1; font-style: italic; font-weight: normal;").arg(c.text_muted);
  std::string html;
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t cp;
    bool byte;
    if (const std::size_t n = escape_at(line, i, &cp, &byte)) {
      html += styled(escape_style, html_escaped(line.substr(i, n)));
      i += n;
      continue;
    }
    std::size_t j = i;
    int columns = 0;
    std::size_t count = 0;
    while (j < line.size()) {
      char32_t b;
      const std::size_t m = decode_utf8(line, j, &b);
      if (m == 0 || !is_blank(b)) break;
      columns += b == '\t' ? TAB_COLUMNS - columns % TAB_COLUMNS : 1;
      ++count;
      j += m;
    }
    if (j > i) {
      html += columns > FOLDED_BLANK_COLUMNS ? " " + styled(fold_style, html_escaped(counted("permission_blanks", count))) + " "
                                             : html_escaped(line.substr(i, j - i));
      i = j;
      continue;
    }
    const std::size_t m = std::max<std::size_t>(decode_utf8(line, i, &cp), 1);
    html += html_escaped(line.substr(i, m));
    i += m;
  }
  return html;
}

// The end of a line that fits the last-line row: its last characters, never starting inside
// an escape (half of one would read as other characters).
std::string line_end(const std::string& line) {
  if (char_count(line) <= LAST_LINE_CHARS) return line;
  std::size_t start = line.size() - char_right(line, LAST_LINE_CHARS).size();
  for (std::size_t back = 1; back <= 10 && back <= start; ++back) {
    char32_t cp;
    bool byte;
    const std::size_t n = escape_at(line, start - back, &cp, &byte);
    if (n > back) {
      start -= back;
      break;
    }
  }
  return line.substr(start);
}

struct ShownAction {
  std::string html;       // the pane's rich text, inside its bold code face
  std::size_t lines = 0;  // lines of the action itself (a final line break ends a line)
  std::size_t shown_lines = 0;
  std::string last_line;  // the last line that is not blank
};

ShownAction shown_action(const std::string& visible, const ThemeColors& c) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = visible.find('\n', start);
    lines.push_back(std::string_view(visible).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ShownAction shown;
  shown.lines = lines.size() - (lines.size() > 1 && lines.back().empty() ? 1 : 0);
  const QString fold_style = QStringLiteral("color: %1; font-style: italic; font-weight: normal;").arg(c.text_muted);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i;
    while (j < lines.size() && is_blank_line(lines[j])) ++j;
    if (j - i >= FOLDED_BLANK_LINES) {
      out.push_back(styled(fold_style, html_escaped(counted("permission_blank_lines", j - i))));
      i = j;
      continue;
    }
    if (j == i) {
      shown.last_line = std::string(lines[i]);
      ++j;
    }
    for (; i < j; ++i) out.push_back(line_html(lines[i], c));
  }
  shown.shown_lines = out.size();
  shown.html = "<span style=\"white-space: pre-wrap;\">" + join_lines(out) + "</span>";
  return shown;
}

}  // namespace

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
  // Drawn in the order the characters come, whatever the first of them or the desktop's
  // direction: a text that begins with a right-to-left letter must not be laid out from the right.
  setLayoutDirection(Qt::LeftToRight);
  QTextOption option = document()->defaultTextOption();
  option.setTextDirection(Qt::LeftToRight);
  document()->setDefaultTextOption(option);
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    format.setLayoutDirection(Qt::LeftToRight);
    QTextCursor(block).setBlockFormat(format);
  }
  setFixedHeight(_height_for(_text_width()));
}

bool LiteralTextView::clipped() const {
  _height_for(_text_width());
  return _cached_height + 2 * frameWidth() > _max_height;
}

void LiteralTextView::set_text_font(const QFont& font) {
  document()->setDefaultFont(font);
  // Tabs at every eighth column of the face, as a terminal sets them.
  QTextOption option = document()->defaultTextOption();
  option.setTabStopDistance(TAB_COLUMNS * QFontMetricsF(font).horizontalAdvance(QLatin1Char(' ')));
  document()->setDefaultTextOption(option);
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
                                   const std::string& reason, QWidget* parent, const ToolClaims& claims)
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

  // What the pipeline describes is in visible form already; a hidden character that reached
  // here raw all the same is escaped like the rest.
  const std::string visible = keep_visible(action_description);
  const ShownAction shown = shown_action(visible, c);
  if (holds_hidden_escapes(visible)) {
    _hidden_warning = new QLabel(korvex::tr("permission_hidden_characters"), this);
    _hidden_warning->setObjectName(QStringLiteral("permission_hidden_warning"));
    _hidden_warning->setWordWrap(true);
    _hidden_warning->setTextFormat(Qt::PlainText);
    _hidden_warning->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(c.warning));
    layout->addWidget(_hidden_warning);
  }
  _line_count = static_cast<int>(shown.lines);
  if (shown.lines > 1) {
    _line_count_label = new QLabel(qstr(counted("permission_line_count", shown.lines)), this);
    _line_count_label->setObjectName(QStringLiteral("permission_line_count"));
    _line_count_label->setWordWrap(true);
    _line_count_label->setTextFormat(Qt::PlainText);
    layout->addWidget(_line_count_label);
  }

  // The server's words about its tool: a name to recognise it by and its claims, plain text.
  auto claim_label = [&](const QString& text, const char* object_name, const QString& colour) {
    auto* label = new QLabel(text, this);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    layout->addWidget(label);
    return label;
  };
  if (!claims.title.empty())
    _title = claim_label(korvex::tr("permission_tool_title").replace(QStringLiteral("{title}"), qstr(visible_text(claims.title))),
                         "permission_tool_title", c.text_primary);
  if (claims.read_only)
    _read_only_claim = claim_label(korvex::tr("permission_claims_read_only"), "permission_claims_read_only", c.text_muted);
  if (claims.destructive)
    _destructive_claim = claim_label(korvex::tr("permission_claims_destructive"), "permission_claims_destructive", c.warning);

  const QString view_style = QStringLiteral("QTextEdit { background: transparent; border: none; color: %1; }");
  _description = new LiteralTextView(QStringLiteral("<b><code>") + qstr(shown.html) + QStringLiteral("</code></b>"),
                                     scaled_px(DESCRIPTION_MAX_HEIGHT), this);
  _description->setObjectName(QStringLiteral("permission_description"));
  _description->setStyleSheet(view_style.arg(c.text_primary));
  // Commands and code are read by their characters: a fixed-pitch face keeps their layout.
  QFont code_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  code_font.setPointSizeF(_description->font().pointSizeF());
  _description->set_text_font(code_font);
  set_accessible_key(_description, "permission_details");
  layout->addWidget(_description);

  // A text taller than the pane ends out of sight: its last line, or the end of a long one,
  // is shown below it as well.
  if (_description->clipped() && !shown.last_line.empty()) {
    const std::string end = line_end(shown.last_line);
    const char* label = shown.lines > 1 ? "permission_last_line" : "permission_line_end";
    _last_line = new LiteralTextView(
        QStringLiteral("<i>") + literal_rich_text(korvex::tr(label)) + QStringLiteral("</i> <b><code>") +
            (end.size() < shown.last_line.size() ? QStringLiteral("…") : QString()) + qstr(line_html(end, c)) +
            QStringLiteral("</code></b>"),
        scaled_px(LAST_LINE_MAX_HEIGHT), this);
    _last_line->setObjectName(QStringLiteral("permission_last_line"));
    _last_line->setStyleSheet(view_style.arg(c.text_primary));
    _last_line->set_text_font(code_font);
    _last_line->installEventFilter(this);
    set_accessible_key(_last_line, label);
    layout->addWidget(_last_line);
  }

  if (!reason.empty()) {
    // The model's words are shown as received too.
    _reason = new LiteralTextView(QStringLiteral("<i>") + literal_rich_text(qstr(visible_text(reason))) + QStringLiteral("</i>"),
                                  scaled_px(REASON_MAX_HEIGHT), this);
    _reason->setObjectName(QStringLiteral("permission_reason"));
    set_accessible_key(_reason, "permission_reason");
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
  _description->installEventFilter(this);

  connect(_allow, &QPushButton::clicked, this, [this] { _choose(true, false); });
  connect(_deny, &QPushButton::clicked, this, [this] { _choose(false, false); });
  connect(_always_allow, &QPushButton::clicked, this, [this] { _choose(true, true); });
  connect(_always_deny, &QPushButton::clicked, this, [this] { _choose(false, true); });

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

void PermissionDialog::showEvent(QShowEvent* event) {
  _finished = false;
  // Never wider than the window it asks for: a narrow window gets a narrower dialog whose texts
  // wrap, not one that sticks out of it.
  if (QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
    const int room = std::max(scaled_px(160), owner->width() - 2 * scaled_px(8));
    setMinimumWidth(std::min(scaled_px(450), room));
    setMaximumWidth(room);
    if (width() > room) resize(room, height());
  }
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
