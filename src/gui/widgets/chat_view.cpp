/*
 * Shows a chat transcript as a scrolling column of messages, tool groups and a busy indicator, and
 * keeps the view at its end while the reader stays there. New entries pass through _append_widget
 * into one layout; messages are also recorded in _order and _messages, while tool groups and the
 * indicator are not. Adding or changing an entry calls _relayout, whose timer scrolls once the
 * layout has had time to settle, and the scroll bar's signals decide whether the view still
 * follows the end. An EarlierEntries object, while it lives, redirects insertion to the top for
 * older entries.
 */
#include "gui/widgets/chat_view.h"

#include <QEvent>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QUuid>
#include <QVBoxLayout>

#include "common/text.h"
#include "gui/accessible.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"

namespace korvex {

// Each row is split at single spaces into its frames, so "◐ ◓ ◑ ◒" gives four. A doubled space in
// a row would add an empty frame. The table is built on the first call and shared afterwards.
const std::vector<QStringList>& SPINNER_VARIANTS() {
  static const std::vector<QStringList> variants = [] {
    const char* rows[] = {
        "⠋ ⠙ ⠹ ⠸ ⠼ ⠴ ⠦ ⠧ ⠇ ⠏", "⣾ ⣽ ⣻ ⢿ ⡿ ⣟ ⣯ ⣷", "⣷ ⣯ ⣟ ⡿ ⢿ ⣻ ⣽ ⣾", "⠏ ⠛ ⠹ ⢸ ⣰ ⣤ ⣆ ⡇",
        "⣇ ⡏ ⠟ ⠻ ⢹ ⣸ ⣴ ⣦",     "◐ ◓ ◑ ◒",         "◴ ◷ ◶ ◵",         "⊘ ⊗ ⊕ ⊖",
        "▙ ▛ ▜ ▟",             "■ □ ■ □",         "● ○ ● ○",         "┤ ┘ ┴ └ ├ ┌ ┬ ┐",
        "⬮ ⬯ ⬮ ⬯",             "☱ ☲ ☴",           "▤ ▧ ▥ ▨"};
    std::vector<QStringList> out;
    for (const char* row : rows) out.push_back(QString::fromUtf8(row).split(QLatin1Char(' ')));
    return out;
  }();
  return variants;
}

namespace {

// bounded(n) gives 0 to n - 1, so the index is valid as long as the table has a row. The widget
// keeps its own copy of the frames for its whole life.
QStringList random_spinner() {
  const auto& variants = SPINNER_VARIANTS();
  return variants[QRandomGenerator::global()->bounded(static_cast<quint32>(variants.size()))];
}

std::string new_id() { return sstr(QUuid::createUuid().toString(QUuid::WithoutBraces)); }

// A size from a tool's metadata: a non-negative number; text or anything else is no size.
std::optional<std::uint64_t> size_value(const Json& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // Written as a negation so that NaN is refused together with zero and negative numbers. The
  // upper limit keeps the cast inside the range of a 64-bit unsigned integer; a fraction is cut
  // off, so 2048.7 gives 2048.
  if (!(value > 0) || value > 9e18) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ThinkingWidget::ThinkingWidget(QWidget* parent) : QFrame(parent), _frames(random_spinner()) {
  setObjectName(QStringLiteral("thinking_indicator"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  auto* layout = new QVBoxLayout(this);
  _label = new QLabel(this);
  _label->setObjectName(QStringLiteral("thinking_label"));
  layout->addWidget(_label);
  _phrase = tr_random(thinking_phrases());
  _show();
  _timer.setInterval(SPINNER_INTERVAL_MS);
  connect(&_timer, &QTimer::timeout, this, &ThinkingWidget::step);
  _timer.start();
  // Comes after the layout is installed, because rerender() sets the margins through layout().
  rerender();
}

void ThinkingWidget::_show() { _label->setText(_frames.at(_frame) + QLatin1Char(' ') + _phrase); }

void ThinkingWidget::step() {
  // Wraps at the end of the row: with 10 frames, 9 is followed by 0.
  _frame = (_frame + 1) % static_cast<int>(_frames.size());
  _show();
}

// Any mode other than the two named ones draws a fresh random phrase, so repeating such a call may
// change the text even though the mode is the same. The spinner keeps its current frame.
void ThinkingWidget::set_mode(const std::string& mode) {
  _mode = mode;
  if (_mode == "compacting") {
    _phrase = korvex::tr("compacting");
  } else if (_mode == "waiting") {
    // The agent is not busy but waiting on the user: a cheerful busy phrase would mislead.
    _phrase = korvex::tr("thinking_waiting_for_answer");
  } else {
    _phrase = tr_random(thinking_phrases());
  }
  _show();
}

void ThinkingWidget::stop() { _timer.stop(); }

void ThinkingWidget::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  // Each arg() fills the lowest-numbered marker still left, so the values must stand in the order
  // %1 to %4.
  setStyleSheet(QStringLiteral("QFrame#thinking_indicator { background-color: %1; border-radius: %2px; }"
                               "QLabel#thinking_label { background: transparent; color: %3; font-size: %4px; }")
                    .arg(c.msg_assistant)
                    .arg(scaled_px(8))
                    .arg(c.text_muted)
                    .arg(scaled_px(13)));
  layout()->setContentsMargins(scaled_px(12), scaled_px(8), scaled_px(12), scaled_px(8));
}

// ---------------------------------------------------------------------------------------------

ToolGroupWidget::ToolGroupWidget(QWidget* parent) : QFrame(parent), _frames(random_spinner()) {
  setObjectName(QStringLiteral("tool_group"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  _phrase = tr_random(working_phrases());
  _layout = new QVBoxLayout(this);
  _header = new QLabel(this);
  _header->setObjectName(QStringLiteral("tool_group_header"));
  QFont bold = _header->font();
  bold.setBold(true);
  _header->setFont(bold);
  _header->setCursor(Qt::PointingHandCursor);
  // A QLabel has no click signal; the filter sends its mouse presses to eventFilter(), which
  // toggles the group.
  _header->installEventFilter(this);
  _layout->addWidget(_header);
  _content = new QLabel(this);
  _content->setObjectName(QStringLiteral("tool_group_content"));
  _content->setWordWrap(true);
  // Markup in a tool's line is shown as written: "<b>" stays four... characters of text and is not
  // interpreted.
  _content->setTextFormat(Qt::PlainText);
  _content->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _content->setLayoutDirection(Qt::LeftToRight);  // calls and paths read left to right
  _layout->addWidget(_content);
  _cards_box = new QWidget(this);
  _cards_box->setObjectName(QStringLiteral("tool_group_cards"));
  _cards_layout = new QVBoxLayout(_cards_box);
  _cards_layout->setContentsMargins(0, 0, 0, 0);
  _cards_box->hide();
  _layout->addWidget(_cards_box);
  _header->setText(_frames.at(0) + QLatin1Char(' ') + _phrase);
  _content->hide();
  _timer.setInterval(SPINNER_INTERVAL_MS);
  connect(&_timer, &QTimer::timeout, this, &ToolGroupWidget::step);
  _timer.start();
  rerender();
}

void ToolGroupWidget::set_waiting(bool waiting) {
  // Without this an unchanged state would draw another random phrase at each call.
  if (waiting == _waiting) return;
  _waiting = waiting;
  _phrase = waiting ? korvex::tr("thinking_waiting_for_answer") : tr_random(working_phrases());
  // After collapse() the header holds the call count, which the spinner line must not overwrite.
  if (_working) _header->setText(_frames.at(_frame) + QLatin1Char(' ') + _phrase);
}

void ToolGroupWidget::step() {
  if (!_working) return;
  _frame = (_frame + 1) % static_cast<int>(_frames.size());
  _header->setText(_frames.at(_frame) + QLatin1Char(' ') + _phrase);
}

// Rewrites the header, and the lines when expanded, from _messages and _progress. While the group
// is working, the next timer tick replaces this header with the spinner and its phrase; the count
// stays in place only once collapse() has ended the work. The file cards are not touched here, so
// they remain visible in a collapsed group.
void ToolGroupWidget::_refresh() {
  const QString count = QString::number(message_count());
  if (_collapsed) {
    _header->setText(QStringLiteral("▶ ") + korvex::tr("tools_collapsed", {{QStringLiteral("count"), count}}));
    _content->hide();
  } else {
    _header->setText(QStringLiteral("▼ ") + korvex::tr("tools_expanded", {{QStringLiteral("count"), count}}));
    QStringList lines;
    for (int i = 0; i < message_count(); ++i) lines << line_text(i);
    _content->setText(lines.join(QLatin1Char('\n')));
    _content->show();
  }
}

void ToolGroupWidget::add_message(const std::string& text) {
  // A progress line carries what a tool was given and what it gave back: a character that
  // would reorder or hide what surrounds it is shown as its escape, as the permission dialog
  // shows it.
  _messages.push_back(visible_text(text));
  // _progress runs parallel to _messages: each line has an entry at the same index, empty until
  // progress arrives. line_text() indexes both with one number, so they must grow together.
  _progress.emplace_back();
  _refresh();
}

void ToolGroupWidget::set_progress(const std::string& text, const std::string& progress) {
  // The stored lines are already escaped, so the text searched for must go through the same
  // conversion or a line with an escaped character would never match.
  const std::string shown = visible_text(text);
  // Searches from the newest line back, since the same call may appear more than once: with "read
  // a", "read b", "read a" the progress goes to index 2. The decrement inside the test lets the
  // unsigned index reach 0 without wrapping into the body. Text that matches no line is ignored.
  for (auto i = _messages.size(); i-- > 0;)
    if (_messages[i] == shown) {
      const std::string value = visible_text(progress);
      // Repeated equal progress skips rebuilding the whole text.
      if (_progress[i] == value) return;
      _progress[i] = value;
      _refresh();
      return;
    }
}

QString ToolGroupWidget::line_text(int index) const {
  if (index < 0 || index >= message_count()) return {};
  const auto i = static_cast<std::size_t>(index);
  // A line "read a" with progress "40%" becomes "read a · 40%"; without progress the separator is
  // left out.
  if (_progress[i].empty()) return qstr(_messages[i]);
  return qstr(_messages[i] + " · " + _progress[i]);
}

void ToolGroupWidget::add_file_card(const Json& metadata) {
  if (!metadata.is_object()) return;
  const auto path_it = metadata.find("file_path");
  const std::string path = path_it != metadata.end() && path_it->is_string() ? path_it->get<std::string>() : "";
  // A card is made only for a file that exists at this moment; metadata without a usable path is
  // dropped silently.
  if (path.empty() || !QFileInfo::exists(qstr(path))) return;
  std::optional<std::string> name;
  const auto name_it = metadata.find("file_name");
  if (name_it != metadata.end() && name_it->is_string()) name = name_it->get<std::string>();
  // "size_bytes" wins when it holds a usable size; "size" is the fallback. With neither, the card
  // is given no size.
  std::optional<std::uint64_t> size = size_value(metadata, "size_bytes");
  if (!size) size = size_value(metadata, "size");
  const auto preview_it = metadata.find("image_preview");
  // Only a JSON true asks for a preview; the number 1 or the text "true" does not. The preview is
  // placed above the card and does not replace it.
  const bool preview = preview_it != metadata.end() && preview_it->is_boolean() && preview_it->get<bool>();
  if (preview) {
    auto* image = new ImagePreviewWidget(path, _cards_box);
    _previews.emplace_back(image);
    _cards_layout->addWidget(image, 0, Qt::AlignLeft);
  }
  auto* card = new AttachmentWidget(path, name, size, _cards_box);
  _cards.emplace_back(card);
  _cards_layout->addWidget(card);
  _cards_box->show();
}

// Ends the working state for good: the timer stops and the header changes from the spinner to the
// count. A later click still opens and closes the list through toggle().
void ToolGroupWidget::collapse() {
  _working = false;
  _timer.stop();
  _collapsed = true;
  _refresh();
  adjustSize();
}

void ToolGroupWidget::toggle() {
  _collapsed = !_collapsed;
  _refresh();
}

bool ToolGroupWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _header && event->type() == QEvent::MouseButtonPress) {
    toggle();
    // The press is consumed here and does not reach the label. Any mouse button toggles.
    return true;
  }
  return QFrame::eventFilter(watched, event);
}

void ToolGroupWidget::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  setStyleSheet(QStringLiteral("QFrame#tool_group { background-color: %1; border-radius: %2px; }"
                               "QLabel#tool_group_header { background: transparent; color: %3; font-size: %4px; "
                               "font-weight: bold; }"
                               "QLabel#tool_group_content { background: transparent; color: %5; font-size: %6px; }"
                               "QWidget#tool_group_cards { background: transparent; }")
                    .arg(c.msg_tool)
                    .arg(scaled_px(8))
                    .arg(c.tool_accent)
                    .arg(scaled_px(13))
                    .arg(c.tool_content_text)
                    .arg(scaled_px(12)));
  _layout->setContentsMargins(scaled_px(12), scaled_px(8), scaled_px(12), scaled_px(8));
  _layout->setSpacing(scaled_px(4));
  _cards_layout->setSpacing(scaled_px(4));
  // A card or preview may be gone by now, so each pointer is tested before use.
  for (const auto& card : _cards)
    if (card) card->rerender();
  for (const auto& preview : _previews)
    if (preview) preview->rerender();
}

// ---------------------------------------------------------------------------------------------

ChatView::ChatView(QWidget* parent) : QScrollArea(parent) {
  install_accessible_nodes();
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  // Created without a parent; setWidget() below hands it to the scroll area, which then owns it.
  _container = new QWidget;
  _container->setObjectName(QStringLiteral("chat_container"));
  _layout = new QVBoxLayout(_container);
  // The stretch on top keeps a short transcript at the bottom of the view.
  _layout->addStretch(1);
  _earlier_button = new QPushButton(_container);
  _earlier_button->setObjectName(QStringLiteral("earlier_button"));
  _earlier_button->setCursor(Qt::PointingHandCursor);
  _earlier_button->hide();
  connect(_earlier_button, &QPushButton::clicked, this, [this] { show_earlier(); });
  // The layout now starts with the stretch at index 0 and this button at index 1. EarlierEntries
  // relies on that order to find the place of the first entry.
  _layout->addWidget(_earlier_button, 0, Qt::AlignHCenter);
  setWidget(_container);
  _scroll_timer.setSingleShot(true);
  _scroll_timer.setInterval(SCROLL_DELAY_MS);
  connect(&_scroll_timer, &QTimer::timeout, this, &ChatView::_scroll_to_bottom);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatView::_on_scroll_value);
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &ChatView::_on_scroll_range);
  // The user moving the view takes over from the kept place.
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { _anchor_from_bottom = -1; });
  rerender();
  apply_translations();
}

void ChatView::_on_scroll_value(int value) {
  const QScrollBar* bar = verticalScrollBar();
  // Recomputed on each move: within the slack of the end the view follows new content, farther up
  // it stays put. A maximum of 0 means that everything fits, which counts as being at the end.
  _auto_scroll = bar->maximum() == 0 || bar->maximum() - value <= AUTO_SCROLL_SLACK_PX;
  // At the top of a conversation that has more above: the next older batch comes in.
  if (value == bar->minimum() && bar->maximum() > 0 && _earlier_loader) _queue_earlier();
}

// Loading is put off to the next turn of the event loop, so that entries are not inserted from
// within the scroll bar's own signal. The flag merges several arrivals at the top into one
// request.
void ChatView::_queue_earlier() {
  if (_earlier_queued) return;
  _earlier_queued = true;
  QTimer::singleShot(0, this, [this] {
    _earlier_queued = false;
    const QScrollBar* bar = verticalScrollBar();
    // The view may have moved away from the top since the request; then nothing is loaded.
    if (bar->value() == bar->minimum()) show_earlier();
  });
}

void ChatView::set_earlier_loader(std::function<bool()> loader) {
  _earlier_loader = std::move(loader);
  // The button is visible exactly while there is a loader, so an empty function both drops the
  // loader and hides the button.
  _earlier_button->setVisible(static_cast<bool>(_earlier_loader));
}

// The result tells whether a loader ran, not whether more entries remain. The loader itself
// reports that: false from it removes the loader and the button.
bool ChatView::show_earlier() {
  if (!_earlier_loader) return false;
  // The loader may be replaced or dropped while it runs (a view cleared from within).
  const std::function<bool()> loader = _earlier_loader;
  const bool more = loader();
  if (!more) set_earlier_loader(nullptr);
  return true;
}

ChatView::EarlierEntries::EarlierEntries(ChatView& view)
    : _view(view), _live_group(view._tool_group), _auto_scroll(view._auto_scroll) {
  const QScrollBar* bar = view.verticalScrollBar();
  // Remembers the distance to the end, because entries inserted above change the distance to the
  // top but not this one. With a maximum of 1000 and a value of 0 it is 1000; _on_scroll_range()
  // uses it when the range grows. A view that follows the end needs no anchor.
  if (!_auto_scroll) view._anchor_from_bottom = bar->maximum() - bar->value();
  // Below the stretch and the button, above the first entry.
  view._insert_at = view._layout->indexOf(view._earlier_button) + 1;
  // Position among the messages alone. It differs from _insert_at, which counts layout items,
  // including the stretch, the button and tool groups.
  view._order_insert_at = 0;
  // Older tool calls must open a group of their own and not join the one still live at the bottom.
  view._tool_group = nullptr;
}

ChatView::EarlierEntries::~EarlierEntries() {
  // Must run before the live group is put back, or it would collapse that group in place of the
  // last one of the older batch.
  _view.finish_tool_group();
  _view._tool_group = _live_group;
  // -1 means append at the end again.
  _view._insert_at = -1;
  // The add functions turn following on; restoring the earlier state keeps a reader who was higher
  // up from being pulled to the end.
  _view._auto_scroll = _auto_scroll;
}

// The content grew or the viewport shrank (a new entry, a streamed tick, a resize): a view
// that follows the bottom goes with it at once, on the same pass that laid the content out.
// A user holding the handle keeps it where they hold it.
void ChatView::_on_scroll_range(int, int maximum) {
  QScrollBar* bar = verticalScrollBar();
  if (bar->isSliderDown()) return;
  // Following the end takes precedence over the anchor. For an anchor of 1000, a range growing to
  // 1800 gives the value 800, so the entry that was in view stays there; a range shorter than the
  // anchor gives 0.
  if (_auto_scroll) bar->setValue(maximum);
  else if (_anchor_from_bottom >= 0) bar->setValue(std::max(0, maximum - _anchor_from_bottom));
}

// The bar's signals stay connected: the viewport moves only when the bar tells it to, and
// a move to the maximum leaves the flag on anyway.
void ChatView::_follow_bottom() {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

void ChatView::_relayout() {
  // The layout settles on the next pass of the event loop; the scroll follows once it has.
  if (!_scroll_timer.isActive()) _scroll_timer.start();
}

void ChatView::_scroll_to_bottom() {
  // The user scrolled up after the timer was started: leave the view alone and let the next
  // attempt begin with a full count of retries.
  if (!_auto_scroll) {
    _scroll_retries = 0;
    return;
  }
  _follow_bottom();
  const QScrollBar* bar = verticalScrollBar();
  // A layout still in progress leaves the bar short of its end: try again a little later.
  const bool settled = bar->value() >= bar->maximum() &&
                       _container->height() >= _layout->totalHeightForWidth(_container->width());
  // The limit ends the retries even if the layout never reaches the expected height.
  if (!settled && _scroll_retries < MAX_SCROLL_RETRIES) {
    ++_scroll_retries;
    _scroll_timer.start();
  } else {
    _scroll_retries = 0;
  }
}

void ChatView::_append_widget(QWidget* widget) {
  widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // Born at the width it will have, so that its text is not first laid out at a default width.
  const QMargins margins = _layout->contentsMargins();
  widget->resize(std::max(1, _container->width() - margins.left() - margins.right()), widget->height());
  // The index moves on with each insertion, so a batch keeps the order in which it was added: 2,
  // 3, 4 for the first three entries below the button.
  if (_insert_at >= 0) _layout->insertWidget(_insert_at++, widget);
  else _layout->addWidget(widget);
}

// An empty given_id gets a fresh UUID. A fixed id must not be in use already, since the map would
// then point to the new widget while _order held both; add_compacting_message() removes the old
// one first.
std::string ChatView::_add_message(const std::string& role, const std::string& given_id) {
  const std::string id = given_id.empty() ? new_id() : given_id;
  auto* widget = new MessageWidget(role, _container);
  _append_widget(widget);
  if (_insert_at >= 0) _order.emplace(_order.begin() + static_cast<std::ptrdiff_t>(_order_insert_at++), id, widget);
  else _order.emplace_back(id, widget);
  _messages[id] = widget;
  return id;
}

// Null for an unknown id and also for a message whose widget has been destroyed, so callers that
// take an id from outside test the result.
MessageWidget* ChatView::message(const std::string& id) const {
  const auto it = _messages.find(id);
  return it == _messages.end() ? nullptr : it->second.data();
}

std::vector<std::string> ChatView::message_ids() const {
  std::vector<std::string> ids;
  ids.reserve(_order.size());
  for (const auto& entry : _order) ids.push_back(entry.first);
  return ids;
}

// The entries in visual order, tool groups and the busy indicator included. The stretch is skipped
// because its layout item has no widget.
std::vector<QWidget*> ChatView::list_widgets() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < _layout->count(); ++i)
    if (QWidget* w = _layout->itemAt(i)->widget(); w && w != _earlier_button) out.push_back(w);
  return out;
}

std::string ChatView::add_user_message(const std::string& text, const std::vector<ContentPart>& content_parts) {
  const std::string id = _add_message("user");
  MessageWidget* widget = message(id);
  widget->set_content(text);
  if (!content_parts.empty()) widget->add_content_parts(content_parts);
  // The user's own message brings the view to the end even when they had scrolled up.
  _auto_scroll = true;
  _relayout();
  // Emitted last, when the content is set and the id can already be looked up.
  Q_EMIT message_added(qstr(id));
  return id;
}

std::string ChatView::add_summary_message(const std::string& text) {
  const std::string id = _add_message("summary");
  message(id)->set_content(text);
  _auto_scroll = true;
  _relayout();
  Q_EMIT message_added(qstr(id));
  return id;
}

// The fixed id allows one such notice at a time: a new one replaces the old and moves to the
// insertion point. No message_added is emitted for it.
void ChatView::add_compacting_message(const std::string& text) {
  _remove_message(COMPACTING_ID);
  _add_message("summary", COMPACTING_ID);
  message(COMPACTING_ID)->set_content(text);
  _auto_scroll = true;
  _relayout();
}

void ChatView::_remove_message(const std::string& id) {
  const auto it = _messages.find(id);
  if (it == _messages.end()) return;
  // Copied out first, because erasing the entry invalidates the iterator.
  QPointer<MessageWidget> widget = it->second;
  _messages.erase(it);
  std::erase_if(_order, [&](const auto& entry) { return entry.first == id; });
  if (widget) {
    _layout->removeWidget(widget);
    dispose_widget(widget.data());
  }
}

void ChatView::remove_compacting_message() {
  if (!_messages.count(COMPACTING_ID)) return;
  _remove_message(COMPACTING_ID);
  _relayout();
}

// Starts empty; the returned id is what append_stream(), set_stream_text() and mark_stopped() take
// to reach the message.
std::string ChatView::start_assistant_message() {
  const std::string id = _add_message("assistant");
  _auto_scroll = true;
  _relayout();
  return id;
}

// Chunks for a message that has been removed are dropped. Following is not switched on here, so a
// reader who scrolled up is not pulled down by each chunk.
void ChatView::append_stream(const std::string& id, const std::string& chunk) {
  MessageWidget* widget = message(id);
  if (!widget) return;
  widget->append_content(chunk);
  _relayout();
}

void ChatView::finish_message(const std::string& id) { _relayout(); }

void ChatView::set_stream_text(const std::string& id, const std::string& text) {
  MessageWidget* widget = message(id);
  // Replaces the whole text, where append_stream() adds to it; an equal text costs no new layout.
  if (!widget || widget->text() == text) return;
  widget->set_content(text);
  _relayout();
}

void ChatView::remove_message(const std::string& id) {
  if (!message(id)) return;
  _remove_message(id);
  _relayout();
}

void ChatView::mark_stopped(const std::string& id) {
  MessageWidget* widget = message(id);
  if (!widget) return;
  widget->mark_stopped();
  _relayout();
}

// Consecutive tool calls share one group until finish_tool_group() lets go of it; the next call
// then opens a new group.
ToolGroupWidget* ChatView::_ensure_tool_group() {
  if (!_tool_group) {
    auto* group = new ToolGroupWidget(_container);
    _append_widget(group);
    _tool_group = group;
  }
  return _tool_group;
}

void ChatView::add_tool_message(const std::string& text) {
  _ensure_tool_group()->add_message(text);
  _auto_scroll = true;
  _relayout();
}

void ChatView::set_tool_progress(const std::string& line, const std::string& progress) {
  if (!_tool_group) return;  // the group of that call is over
  _tool_group->set_progress(line, progress);
  _relayout();
}

void ChatView::add_tool_file(const Json& metadata) {
  _ensure_tool_group()->add_file_card(metadata);
  _auto_scroll = true;
  _relayout();
}

void ChatView::add_assistant_attachments(const Json& attachments) {
  // Searches from the end for the newest assistant message that still has its widget. Without one
  // the attachments are not shown.
  for (auto it = _order.rbegin(); it != _order.rend(); ++it) {
    if (it->second && it->second->role() == "assistant") {
      it->second->add_attachments(attachments);
      _auto_scroll = true;
      _relayout();
      return;
    }
  }
}

void ChatView::finish_tool_group() {
  if (!_tool_group) return;
  _tool_group->collapse();
  // Only the pointer is dropped: the collapsed group stays in the transcript and can still be
  // opened by a click.
  _tool_group = nullptr;
  _relayout();
}

std::string ChatView::show_error(const std::string& error) {
  const std::string id = _add_message("error");
  message(id)->set_content(error);
  _auto_scroll = true;
  _relayout();
  return id;
}

// There is at most one indicator. A second call changes its mode where it stands, and following is
// switched on only when it is created.
void ChatView::show_thinking(const std::string& mode) {
  if (!_thinking) {
    auto* indicator = new ThinkingWidget(_container);
    _append_widget(indicator);
    _thinking = indicator;
    _auto_scroll = true;
  }
  _thinking->set_mode(mode);
  _relayout();
}

void ChatView::hide_thinking() {
  if (!_thinking) return;
  _thinking->stop();
  _layout->removeWidget(_thinking);
  dispose_widget(_thinking.data());
  _relayout();
}

void ChatView::clear() {
  // Dropped first, so that a scroll bar falling back to the top while the entries go cannot ask
  // for an older batch.
  set_earlier_loader(nullptr);
  _anchor_from_bottom = -1;
  // Every entry leaves sight before the first one is destroyed: none of them is shown, under
  // the pointer or focused while the others go.
  const std::vector<QWidget*> widgets = list_widgets();
  // The "show earlier" button is not in this list, so it survives for the next conversation.
  for (QWidget* widget : widgets) {
    _layout->removeWidget(widget);
    widget->hide();
  }
  for (QWidget* widget : widgets) dispose_widget(widget);
  _order.clear();
  _messages.clear();
  _tool_group = nullptr;
  _thinking = nullptr;
}

void ChatView::rerender() {
  const ThemeColors& c = get_theme_manager().colors();
  _container->setStyleSheet(QStringLiteral("QWidget#chat_container { background-color: %1; }").arg(c.background));
  _layout->setSpacing(scaled_px(12));
  const int margin = scaled_px(16);
  _layout->setContentsMargins(margin, std::max(margin, _top_inset), margin, margin);
  for (const auto& entry : _order)
    if (entry.second) entry.second->rerender();
  if (_thinking) _thinking->rerender();
  // Tool groups are not in _order, so they are found through the layout.
  for (QWidget* widget : list_widgets())
    if (auto* group = qobject_cast<ToolGroupWidget*>(widget)) group->rerender();
  // Applies the new sizes at once, so that the scroll below works with an up-to-date layout.
  _layout->activate();
  if (_auto_scroll) _follow_bottom();
}

void ChatView::set_top_inset(int px) {
  if (px == _top_inset) return;
  _top_inset = px;
  const QMargins m = _layout->contentsMargins();
  // The bottom margin holds the plain margin that rerender() set, while the top may still carry an
  // older inset. With a margin of 16, an inset of 40 gives a top of 40, and going back to 0 gives
  // 16 again.
  _layout->setContentsMargins(m.left(), std::max(m.bottom(), _top_inset), m.right(), m.bottom());
}

void ChatView::apply_translations() {
  _earlier_button->setText(korvex::tr("chat_show_earlier"));
  set_accessible_key(_earlier_button, "chat_show_earlier");
  if (_thinking) _thinking->step();
  if (_tool_group && _tool_group->is_working()) _tool_group->step();
}

}  // namespace korvex
