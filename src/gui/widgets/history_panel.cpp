/*
 * Shows stored conversations in a sidebar, newest first under day headings or as hits of a search,
 * and lets the user open, rename and delete them. The panel asks the store through coroutines and
 * hands the results to the list model, whose rows the delegate measures and paints. Full loads and
 * searches raise a shared generation number, so an answer that a newer request has overtaken is
 * dropped. A row with id 0 is a heading, a convention that the model, the delegate and the panel's
 * selection code all rely on. User actions leave as signals; the owner reports the open
 * conversation back through set_current().
 */
#include "gui/widgets/history_panel.h"

#include <algorithm>
#include <optional>

#include <QAction>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/accessible.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "history/history_store.h"

namespace korvex {

using history::ConversationId;
using history::ConversationInfo;
using history::SearchHit;

// Counts calendar days in local time, not spans of 24 hours: a conversation from 23:50 seen at
// 00:10 is one day back and so Yesterday. Two to seven days back give PreviousWeek, eight give
// Older. A time in the future gives a negative count and falls under Today.
DayGroup day_group(std::int64_t time_ms, const QDateTime& now) {
  const QDate today = now.toLocalTime().date();
  const QDate day = QDateTime::fromMSecsSinceEpoch(time_ms).toLocalTime().date();
  const qint64 days_back = day.daysTo(today);
  if (days_back <= 0) return DayGroup::Today;
  if (days_back == 1) return DayGroup::Yesterday;
  if (days_back <= 7) return DayGroup::PreviousWeek;
  return DayGroup::Older;
}

// Returns translation keys, not text, so the caller translates at the moment of display. The
// literals live as long as the program, so the pointer can be kept.
const char* day_group_key(DayGroup group) {
  switch (group) {
    case DayGroup::Today:
      return "history_today";
    case DayGroup::Yesterday:
      return "history_yesterday";
    case DayGroup::PreviousWeek:
      return "history_previous_week";
    case DayGroup::Older:
      return "history_older";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "history_older";
}

namespace {

// A title as the list shows it: one line, never blank.
QString shown_title(const std::string& title) {
  QString text = QString::fromStdString(title).simplified();
  return text;
}

// Strips the match marks that paint() turns into bold text, because a tooltip would show them as
// stray characters.
QString snippet_plain(const QString& snippet) {
  QString plain = snippet;
  plain.remove(QChar(history::SNIPPET_MARK_OPEN));
  plain.remove(QChar(history::SNIPPET_MARK_CLOSE));
  return plain;
}

}  // namespace

// ---- model ----

HistoryListModel::HistoryListModel(QObject* parent) : QAbstractListModel(parent) {}

// The list is flat: a valid parent is itself a row and has no children. Headings count as rows
// here, unlike in _conversations.
int HistoryListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

// Translates headings and the untitled placeholder on each call, so a change of language needs
// only a repaint. Rows keep the raw title, which may be empty.
QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(_rows.size())) return {};
  const Row& row = _rows[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      if (row.id == 0) return korvex::tr(day_group_key(row.group));
      return row.title.isEmpty() ? korvex::tr("history_untitled") : row.title;
    // The raw title, so that the editor of an untitled conversation opens empty instead of holding
    // the placeholder.
    case Qt::EditRole:
      return row.title;
    case Qt::ToolTipRole:
      if (row.id == 0) return {};
      // A search hit shows its snippet in full here, since the row itself cuts it at the right
      // edge; other conversations show their title.
      return row.snippet.isEmpty() ? data(index, Qt::DisplayRole) : QVariant(snippet_plain(row.snippet));
    case IdRole:
      return QVariant::fromValue<qint64>(row.id);
    case IsHeadingRole:
      return row.id == 0;
    case SnippetRole:
      return row.snippet;
    case UpdatedRole:
      return QVariant::fromValue<qint64>(row.updated_ms);
    default:
      return {};
  }
}

Qt::ItemFlags HistoryListModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || index.row() >= static_cast<int>(_rows.size())) return Qt::NoItemFlags;
  // Headings are neither selectable nor reachable with the keyboard.
  if (_rows[static_cast<std::size_t>(index.row())].id == 0) return Qt::NoItemFlags;
  // The editable flag follows set_editable(), and setData() checks it too, so a read-only store
  // blocks both the editor and the write.
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (_editable) f |= Qt::ItemIsEditable;
  return f;
}

// Takes the new title into the row at once and then asks for it to be stored. The panel's
// _rename() reloads the list if storing fails, which brings the old title back.
bool HistoryListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
  Row& row = _rows[static_cast<std::size_t>(index.row())];
  // Line breaks and runs of spaces collapse to one space, as in loaded titles. An edit that leaves
  // nothing or changes nothing is refused, so no rename is sent.
  const QString title = value.toString().simplified();
  if (title.isEmpty() || title == row.title) return false;
  row.title = title;
  Q_EMIT dataChanged(index, index);
  Q_EMIT rename_requested(row.id, title);
  return true;
}

// Search results come in one piece, so only the plain list can grow.
bool HistoryListModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && _more && !_search;
}

void HistoryListModel::fetchMore(const QModelIndex& parent) {
  // The view may ask again while a page is still on its way, and canFetchMore() stays true until
  // then. _more_asked lets one request out; the next set or append of rows clears it.
  if (!canFetchMore(parent) || _more_asked) return;
  _more_asked = true;
  Q_EMIT more_wanted();
}

void HistoryListModel::_add_rows(const std::vector<ConversationInfo>& conversations, const QDateTime& now,
                                 std::vector<Row>& out) const {
  // A heading goes above the first conversation of each day group; the list is newest first,
  // so each group comes once.
  std::optional<DayGroup> last;
  // Rows already in out carry their group on, which is how append_conversations() avoids a second
  // heading for a day group that spans two pages.
  if (!out.empty()) last = out.back().group;
  for (const ConversationInfo& info : conversations) {
    const DayGroup group = day_group(info.updated_ms, now);
    if (!last || *last != group) {
      // The heading keeps the default id and gets only a group; its text comes from data().
      Row heading;
      heading.group = group;
      out.push_back(heading);
      last = group;
    }
    Row row;
    row.id = info.id;
    row.group = group;
    row.title = shown_title(info.title);
    row.updated_ms = info.updated_ms;
    out.push_back(std::move(row));
  }
}

// Replaces all rows and leaves search mode. The reset drops the view's selection and current
// index, so the caller has to select again afterwards.
void HistoryListModel::set_conversations(const std::vector<ConversationInfo>& conversations, bool more,
                                         const QDateTime& now) {
  beginResetModel();
  _rows.clear();
  _search = false;
  std::vector<Row> rows;
  _add_rows(conversations, now, rows);
  _rows = std::move(rows);
  // Counts conversations without headings, because the panel uses it as the store offset of the
  // next page. With 50 conversations under 3 headings there are 53 rows, but the next page starts
  // at 50.
  _conversations = static_cast<std::int64_t>(conversations.size());
  _more = more;
  _more_asked = false;
  endResetModel();
}

void HistoryListModel::append_conversations(const std::vector<ConversationInfo>& conversations, bool more,
                                            const QDateTime& now) {
  // Both flags are set before the early return, so an empty last page still ends the fetching.
  _more = more;
  _more_asked = false;
  if (conversations.empty()) return;
  std::vector<Row> rows;
  // The last group shown decides whether the first new conversation needs a heading.
  if (!_rows.empty()) {
    // A copy of the last row goes in front only to tell _add_rows() the current group, and is
    // erased again below. If that row is in Yesterday and the page starts in Yesterday, no heading
    // is added; if it starts in PreviousWeek, one is.
    Row marker = _rows.back();
    rows.push_back(marker);
  }
  _add_rows(conversations, now, rows);
  if (!_rows.empty()) rows.erase(rows.begin());
  if (rows.empty()) return;
  const int first = static_cast<int>(_rows.size());
  // The last index is inclusive: 2 new rows after 53 existing ones are announced as 53 to 54. The
  // rows may only be added between the begin and end calls.
  beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
  for (Row& r : rows) _rows.push_back(std::move(r));
  _conversations += static_cast<std::int64_t>(conversations.size());
  endInsertRows();
}

// Shows hits in the order given and without headings, since they need not be sorted by date. An
// empty list is valid and still counts as a search, which decides the text of the empty label.
void HistoryListModel::set_hits(const std::vector<SearchHit>& hits) {
  beginResetModel();
  _rows.clear();
  _search = true;
  _more = false;
  _more_asked = false;
  for (const SearchHit& hit : hits) {
    Row row;
    row.id = hit.conversation.id;
    row.title = shown_title(hit.conversation.title);
    row.snippet = QString::fromStdString(hit.snippet).simplified();
    row.updated_ms = hit.conversation.updated_ms;
    _rows.push_back(std::move(row));
  }
  _conversations = static_cast<std::int64_t>(hits.size());
  endResetModel();
}

void HistoryListModel::set_editable(bool editable) {
  if (_editable == editable) return;
  _editable = editable;
  // Flags are not a role, so the views are told that the rows changed to make them look again.
  if (!_rows.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1));
}

int HistoryListModel::row_of(ConversationId id) const {
  // Headings have id 0, so searching for it would find the first heading instead of nothing.
  if (id == 0) return -1;
  for (std::size_t i = 0; i < _rows.size(); ++i)
    if (_rows[i].id == id) return static_cast<int>(i);
  return -1;
}

// Gives 0 both for a row out of range and for a heading, so callers need a single test for "no
// conversation".
ConversationId HistoryListModel::id_at(int row) const {
  if (row < 0 || row >= static_cast<int>(_rows.size())) return 0;
  return _rows[static_cast<std::size_t>(row)].id;
}

QString HistoryListModel::title_at(int row) const {
  return data(index(row), Qt::DisplayRole).toString();
}

// ---- delegate ----

namespace {

QFont small_font(const QFont& base) {
  QFont f = base;
  // A font is sized either in pixels or in points, and pixelSize() is -1 for one sized in points.
  // The integer division rounds down, so 15 pixels become 12, and the lower bound keeps tiny fonts
  // from reaching 0, which Qt rejects.
  if (f.pixelSize() > 0)
    f.setPixelSize(std::max(1, f.pixelSize() * 85 / 100));
  else
    f.setPointSizeF(f.pointSizeF() * 0.85);
  return f;
}

}  // namespace

// These heights have to agree with the offsets in paint(). The title starts 7 units below the top,
// which leaves 7 of the 14 under it; a snippet adds its own line and the gap of 2 used there.
QSize HistoryDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int width = option.rect.width();
  if (index.data(HistoryListModel::IsHeadingRole).toBool()) {
    const QFontMetrics fm(small_font(option.font));
    return {width, fm.height() + scaled_px(14)};
  }
  const QFontMetrics fm(option.font);
  int height = fm.height() + scaled_px(14);
  if (!index.data(HistoryListModel::SnippetRole).toString().isEmpty())
    height += QFontMetrics(small_font(option.font)).height() + scaled_px(2);
  return {width, height};
}

void HistoryDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ThemeColors& c = get_theme_manager().colors();
  // Font, pen, brush and render hint are changed below and the view shares the painter between
  // rows, so each way out has to restore it.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QRect rect = option.rect;
  const int pad = scaled_px(10);
  const QString text = index.data(Qt::DisplayRole).toString();

  if (index.data(HistoryListModel::IsHeadingRole).toBool()) {
    QFont font = small_font(option.font);
    font.setBold(true);
    painter->setFont(font);
    painter->setPen(to_qcolor(c.section_label));
    const QRect text_rect = rect.adjusted(pad, scaled_px(8), -pad, 0);
    painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignTop,
                      QFontMetrics(font).elidedText(text, Qt::ElideRight, text_rect.width()));
    painter->restore();
    return;
  }

  // The card is inset by one unit at the top and bottom, which leaves a gap of two between
  // neighbouring cards.
  const QRectF card = QRectF(rect).adjusted(scaled_px(4), scaled_px(1), -scaled_px(4), -scaled_px(1));
  const qreal radius = scaled_px(6);
  const bool selected = option.state & QStyle::State_Selected;
  if (selected) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(to_qcolor(c.card_hover_bg));
    painter->drawRoundedRect(card, radius, radius);
    // The open conversation also carries the accent bar at its left edge.
    painter->setBrush(to_qcolor(c.highlight));
    painter->drawRoundedRect(QRectF(card.left(), card.top() + scaled_px(6), scaled_px(3), card.height() - scaled_px(12)),
                             scaled_px(1.5), scaled_px(1.5));
  } else if (option.state & QStyle::State_MouseOver) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(to_qcolor(c.card_bg));
    painter->drawRoundedRect(card, radius, radius);
  }

  const QFontMetrics fm(option.font);
  const int left = rect.left() + pad + scaled_px(4);
  // Leaves one pad free on the right. Were scaling 1:1, a row 260 wide would have its text start
  // at 14 and run for 236, ending at 250. The bound at 0 covers a view narrower than its padding.
  const int width = std::max(0, rect.width() - 2 * pad - scaled_px(4));
  painter->setFont(option.font);
  painter->setPen(to_qcolor(c.text_primary));
  const int title_top = rect.top() + scaled_px(7);
  painter->drawText(QRect(left, title_top, width, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    fm.elidedText(text, Qt::ElideRight, width));

  const QString snippet = index.data(HistoryListModel::SnippetRole).toString();
  if (!snippet.isEmpty()) {
    // The words around the match, the matched ones stressed, cut at the right edge.
    const QFont plain_font = small_font(option.font);
    QFont mark_font = plain_font;
    mark_font.setBold(true);
    const QFontMetrics plain_fm(plain_font);
    const int top = title_top + fm.height() + scaled_px(2);
    int x = left;
    const int right = left + width;
    bool marked = false;
    QString piece;
    // Draws the collected piece in the style that marked stands for and moves x to its end. Once x
    // reaches the right edge, later pieces are dropped undrawn.
    auto flush = [&] {
      if (piece.isEmpty() || x >= right) {
        piece.clear();
        return;
      }
      const QFont& f = marked ? mark_font : plain_font;
      const QFontMetrics m(f);
      painter->setFont(f);
      painter->setPen(to_qcolor(marked ? c.text_primary : c.text_muted));
      const int room = right - x;
      const QString shown = m.horizontalAdvance(piece) > room ? m.elidedText(piece, Qt::ElideRight, room) : piece;
      painter->drawText(QRect(x, top, room, plain_fm.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
      x += m.horizontalAdvance(shown);
      piece.clear();
    };
    for (const QChar ch : snippet) {
      if (ch == QChar(history::SNIPPET_MARK_OPEN) || ch == QChar(history::SNIPPET_MARK_CLOSE)) {
        // The piece before the mark still belongs to the old style, so it is drawn before marked
        // changes. For "an", open mark, "old", close mark, "song", this draws "an" muted, "old"
        // bold and "song" muted.
        flush();
        marked = ch == QChar(history::SNIPPET_MARK_OPEN);
        continue;
      }
      piece += ch;
    }
    // The text after the last mark has no mark behind it to trigger the drawing.
    flush();
  }
  painter->restore();
}

// ---- panel ----

HistoryPanel::HistoryPanel(history::HistoryStore* store, QWidget* parent) : QWidget(parent), _store(store) {
  setObjectName(QStringLiteral("history_panel"));
  setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(this);

  auto* head = new QHBoxLayout();
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("history_title"));
  _new_button = new QPushButton(this);
  _new_button->setObjectName(QStringLiteral("history_new_button"));
  _new_button->setIcon(get_icon("new_chat"));
  _new_button->setCursor(Qt::PointingHandCursor);
  set_accessible_key(_new_button, "history_new");
  head->addWidget(_title, 1);
  head->addWidget(_new_button);
  layout->addLayout(head);

  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("history_search"));
  // Has to come before the loop below: the clear button exists as a child only once this is
  // enabled.
  _search->setClearButtonEnabled(true);
  // The field's own clear button is read out by what it does.
  for (QToolButton* clear : _search->findChildren<QToolButton*>()) set_accessible_key(clear, "history_search_clear");
  // Bounds what one keystroke can hand the search; nobody searches with more.
  _search->setMaxLength(500);
  set_accessible_key(_search, "history_search");
  layout->addWidget(_search);

  _notice = new QLabel(this);
  _notice->setObjectName(QStringLiteral("history_notice"));
  _notice->setWordWrap(true);
  _notice->hide();
  layout->addWidget(_notice);

  _model = new HistoryListModel(this);
  _list = new QListView(this);
  _list->setObjectName(QStringLiteral("history_list"));
  _list->setModel(_model);
  _list->setItemDelegate(new HistoryDelegate(_list));
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  // Editing starts from the edit key or from the rename button and action. A double click must not
  // start it, since clicks open a conversation.
  _list->setEditTriggers(QAbstractItemView::EditKeyPressed);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  _list->setMouseTracking(true);
  // The delegate paints a card for State_MouseOver, which needs hover events to reach the
  // viewport.
  _list->viewport()->setAttribute(Qt::WA_Hover);
  // The context menu is built from the actions added to the list below, so it offers rename and
  // delete with the same enabled state as the shortcuts.
  _list->setContextMenuPolicy(Qt::ActionsContextMenu);
  set_accessible_key(_list, "history_list");
  layout->addWidget(_list, 1);

  _empty = new QLabel(this);
  _empty->setObjectName(QStringLiteral("history_empty"));
  _empty->setAlignment(Qt::AlignCenter);
  _empty->setWordWrap(true);
  _empty->hide();
  layout->addWidget(_empty);

  auto* actions = new QHBoxLayout();
  _rename_button = new QPushButton(this);
  _rename_button->setObjectName(QStringLiteral("history_rename_button"));
  set_accessible_key(_rename_button, "history_rename");
  _delete_button = new QPushButton(this);
  _delete_button->setObjectName(QStringLiteral("history_delete_button"));
  set_accessible_key(_delete_button, "history_delete");
  actions->addWidget(_rename_button);
  actions->addWidget(_delete_button);
  layout->addLayout(actions);

  _rename_action = new QAction(this);
  _rename_action->setShortcut(QKeySequence(Qt::Key_F2));
  _rename_action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  _delete_action = new QAction(this);
  _delete_action->setShortcut(QKeySequence::Delete);
  // Works only while the list itself has the focus. With the wider context used for F2, pressing
  // Delete inside the title editor, a child of the list, could ask to delete the conversation
  // instead of a character.
  _delete_action->setShortcutContext(Qt::WidgetShortcut);
  _list->addAction(_rename_action);
  _list->addAction(_delete_action);

  _search_timer = new QTimer(this);
  // Starting a running timer begins its interval anew, so a burst of keystrokes leads to one
  // search after the last of them. The refresh timer merges bursts of store changes in the same
  // way.
  _search_timer->setSingleShot(true);
  _search_timer->setInterval(SEARCH_DELAY_MS);
  _refresh_timer = new QTimer(this);
  _refresh_timer->setSingleShot(true);
  _refresh_timer->setInterval(REFRESH_DELAY_MS);

  connect(_new_button, &QPushButton::clicked, this, [this] {
    if (_switching_allowed) Q_EMIT new_requested();
  });
  connect(_list, &QListView::clicked, this, &HistoryPanel::_on_activated);
  // clicked covers the mouse; activated adds the keyboard.
  connect(_list, &QListView::activated, this, &HistoryPanel::_on_activated);
  // setModel() created this selection model, so the connection has to follow it and would have to
  // be made again if the model were replaced.
  connect(_list->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { _update_buttons(); });
  connect(_model, &HistoryListModel::more_wanted, this, &HistoryPanel::_load_more);
  connect(_model, &HistoryListModel::rename_requested, this,
          [this](ConversationId id, const QString& title) { _rename(id, title); });
  connect(_search, &QLineEdit::textEdited, this, &HistoryPanel::_on_search_edited);
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    // The clear button changes the text without an edit: the list comes back at once.
    if (text.trimmed().isEmpty()) {
      _search_timer->stop();
      _run_search();
    }
  });
  connect(_search_timer, &QTimer::timeout, this, &HistoryPanel::_run_search);
  connect(_refresh_timer, &QTimer::timeout, this, &HistoryPanel::reload);
  auto rename = [this] {
    // Looks the row up again by id and checks its flags, so nothing opens when nothing is selected
    // or the store cannot be written.
    const int row = _model->row_of(_selected());
    if (row >= 0 && (_model->flags(_model->index(row)) & Qt::ItemIsEditable)) _list->edit(_model->index(row));
  };
  auto remove = [this] {
    if (const ConversationId id = _selected()) confirm_delete(id);
  };
  connect(_rename_button, &QPushButton::clicked, this, rename);
  connect(_rename_action, &QAction::triggered, this, rename);
  connect(_delete_button, &QPushButton::clicked, this, remove);
  connect(_delete_action, &QAction::triggered, this, remove);

  if (_store) {
    connect(_store, &history::HistoryStore::status_changed, this, [this] {
      _show_status();
      _update_buttons();
    });
    connect(_store, &history::HistoryStore::conversations_changed, this, [this] { _refresh_timer->start(); });
  }

  // These calls touch the widgets, the model and the store's status, so they come after everything
  // is built; reload() is last because it starts the first load.
  get_translation_manager().add_callback(this, &HistoryPanel::apply_translations);
  apply_translations();
  rerender();
  _show_status();
  _update_buttons();
  reload();
}

// Sets sizes only, so it can be called again whenever the scale changes.
void HistoryPanel::rerender() {
  setFixedWidth(scaled_px(260));
  layout()->setContentsMargins(scaled_px(8), scaled_px(8), scaled_px(8), scaled_px(8));
  static_cast<QVBoxLayout*>(layout())->setSpacing(scaled_px(6));
  _new_button->setIconSize(QSize(scaled_px(20), scaled_px(20)));
  _new_button->setFixedHeight(scaled_px(32));
  _search->setFixedHeight(scaled_px(30));
  _rename_button->setFixedHeight(scaled_px(28));
  _delete_button->setFixedHeight(scaled_px(28));
  // Starts from the panel's own font each time, so repeated calls do not build on an earlier
  // result.
  QFont title_font = font();
  title_font.setBold(true);
  _title->setFont(title_font);
  _title->setFixedHeight(scaled_px(32));
  // Row sizes depend on the scale: the view asks the delegate again.
  _list->doItemsLayout();
  _list->viewport()->update();
}

void HistoryPanel::apply_translations() {
  _title->setText(korvex::tr("history_title"));
  _new_button->setText(korvex::tr("history_new"));
  _search->setPlaceholderText(korvex::tr("history_search"));
  _rename_button->setText(korvex::tr("history_rename"));
  _delete_button->setText(korvex::tr("history_delete"));
  _rename_action->setText(korvex::tr("history_rename"));
  _delete_action->setText(korvex::tr("history_delete"));
  // Also set here, besides set_switching_allowed(), so that a tooltip already showing changes
  // language.
  _list->setToolTip(_switching_allowed ? QString() : korvex::tr("history_busy"));
  _show_status();
  _update_empty();
  // Headings and "untitled" are translated when painted.
  _list->viewport()->update();
}

void HistoryPanel::set_switching_allowed(bool allowed) {
  if (_switching_allowed == allowed) return;
  _switching_allowed = allowed;
  _list->setToolTip(allowed ? QString() : korvex::tr("history_busy"));
  _update_buttons();
}

// The id may be 0 or absent from the loaded rows; then nothing is selected. It is kept all the
// same, and a later full load selects its row if it is there.
void HistoryPanel::set_current(ConversationId id) {
  _current = id;
  _select_current();
  _update_buttons();
}

void HistoryPanel::_select_current() {
  const int row = _model->row_of(_current);
  if (row < 0) {
    _list->selectionModel()->clearSelection();
    return;
  }
  const QModelIndex index = _model->index(row);
  _list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  _list->scrollTo(index);
}

ConversationId HistoryPanel::_selected() const {
  const QModelIndex index = _list->currentIndex();
  // clearSelection() leaves the current index where it was, so the index alone would still name a
  // conversation that is no longer highlighted.
  if (!index.isValid() || !_list->selectionModel()->isSelected(index)) return 0;
  return _model->id_at(index.row());
}

void HistoryPanel::_on_activated(const QModelIndex& index) {
  const ConversationId id = _model->id_at(index.row());
  // Ignores headings, the conversation already open, and any click while switching is off.
  if (id == 0 || id == _current || !_switching_allowed) return;
  Q_EMIT open_requested(id);
}

void HistoryPanel::_update_buttons() {
  const bool writable = _store && _store->status().writable();
  _new_button->setEnabled(_switching_allowed);
  const bool has_selection = _selected() != 0;
  _rename_button->setEnabled(writable && has_selection);
  _rename_action->setEnabled(writable && has_selection);
  // The conversation a running request is writing to is not deleted under it.
  const bool deletable = writable && has_selection && (_switching_allowed || _selected() != _current);
  _delete_button->setEnabled(deletable);
  _delete_action->setEnabled(deletable);
  // Searching only reads, so it stays available on a read-only store, where rename and delete are
  // off.
  _search->setEnabled(_store && _store->status().usable());
  _model->set_editable(writable);
}

void HistoryPanel::_update_empty() {
  // An empty model means nothing while a load is still running or the store is unusable, so the
  // label waits for both.
  const bool empty = _model->conversation_count() == 0 && !is_loading() && _store && _store->status().usable();
  _empty->setText(korvex::tr(_model->is_search() ? "history_no_results" : "history_empty"));
  _empty->setVisible(empty);
}

void HistoryPanel::_show_status() {
  if (!_store) {
    _notice->hide();
    return;
  }
  const history::Status& status = _store->status();
  const TrValues values{{QStringLiteral("path"), QDir::toNativeSeparators(QString::fromStdString(_store->path()))}};
  const char* key = nullptr;
  switch (status.problem) {
    case history::Problem::None:
      break;
    case history::Problem::NewerVersion:
      key = "history_read_only";
      break;
    case history::Problem::Damaged:
      key = "history_damaged";
      break;
    case history::Problem::NotAFile:
      key = "history_not_a_file";
      break;
    case history::Problem::NoAccess:
      key = "history_no_access";
      break;
    case history::Problem::Linked:
      key = status.availability == history::Availability::ReadOnly ? "history_linked_read_only" : "history_linked";
      break;
    case history::Problem::Foreign:
      key = "history_foreign";
      break;
    case history::Problem::DiskFull:
      key = "history_disk_full";
      break;
    case history::Problem::Failed:
      key = "history_failed";
      break;
  }
  // Covers a store that is read-only without any specific problem reported; a key chosen above
  // takes precedence.
  if (!key && status.availability == history::Availability::ReadOnly) key = "history_read_only";
  _notice->setVisible(key != nullptr);
  if (key) _notice->setText(korvex::tr(key, values));
  _notice->setAccessibleName(_notice->text());
}

void HistoryPanel::reload() {
  if (!_search->text().trimmed().isEmpty()) {
    _run_search();
    return;
  }
  // Asks for as many conversations as are already loaded, so a refresh does not shorten a list the
  // user has scrolled through. If a page were 50 and 120 were loaded, it asks for 120. In search
  // mode the count is of hits and is ignored.
  const std::int64_t shown = std::max<std::int64_t>(PAGE_SIZE, _model->is_search() ? 0 : _model->conversation_count());
  _load_list(++_generation, 0, shown, true);
}

void HistoryPanel::_on_search_edited() {
  if (_search->text().trimmed().isEmpty()) return;  // handled at once by textChanged
  _search_timer->start();
}

void HistoryPanel::_run_search() {
  const QString query = _search->text().trimmed();
  if (query.isEmpty()) {
    // Skips the load when the plain list is already showing, as when only spaces were typed.
    if (_model->is_search() || _model->rowCount() == 0) _load_list(++_generation, 0, PAGE_SIZE, true);
    return;
  }
  _search_for(++_generation, query);
}

void HistoryPanel::_load_more() {
  if (_loading_more || _model->is_search()) return;
  _loading_more = true;
  // Uses the current generation without raising it: a reload or search started later makes this
  // page outdated, and it is not appended to the new rows.
  _load_list(_generation, _model->conversation_count(), PAGE_SIZE, false);
}

// The arguments are taken by value because the coroutine outlives the call that started it. After
// the wait the panel may be gone, so self is checked before any member is touched.
QCoro::Task<void> HistoryPanel::_load_list(int generation, std::int64_t offset, std::int64_t limit, bool replace) {
  QPointer<HistoryPanel> self(this);
  QPointer<history::HistoryStore> store = _store;
  if (!store) co_return;
  ++_pending;
  std::vector<ConversationInfo> rows;
  bool ok = true;
  try {
    // One more than asked tells whether there is a further page.
    rows = co_await store->list(offset, limit + 1);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!self) co_return;
  // Both pieces of state are settled before the generation check, because an outdated load has
  // ended as well.
  --_pending;
  if (!replace) _loading_more = false;
  if (generation != _generation) {
    _update_empty();
    co_return;
  }
  if (ok) {
    const bool more = static_cast<std::int64_t>(rows.size()) > limit;
    // Drops the extra row that was fetched only to learn whether more exist. With a limit of 50,
    // 51 rows mean more is true and 50 are shown.
    if (more) rows.resize(static_cast<std::size_t>(limit));
    const QDateTime now = QDateTime::currentDateTime();
    if (replace) {
      // The reset and the scrolling in _select_current() both move the view, so the position is
      // saved before them and restored after.
      const int scroll = _list->verticalScrollBar()->value();
      _model->set_conversations(rows, more, now);
      _select_current();
      _list->verticalScrollBar()->setValue(scroll);
    } else {
      _model->append_conversations(rows, more, now);
    }
  } else if (replace) {
    // A failed full load empties the list; a failed further page leaves the rows already shown.
    _model->set_conversations({}, false, QDateTime::currentDateTime());
  }
  _show_status();
  _update_buttons();
  _update_empty();
}

QCoro::Task<void> HistoryPanel::_search_for(int generation, QString query) {
  QPointer<HistoryPanel> self(this);
  QPointer<history::HistoryStore> store = _store;
  if (!store) co_return;
  ++_pending;
  std::vector<SearchHit> hits;
  bool ok = true;
  try {
    hits = co_await store->search(query.toStdString(), SEARCH_LIMIT);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!self) co_return;
  --_pending;
  if (generation == _generation) {
    // A failed search shows as one without hits; the notice set below reports what the store's
    // status says.
    _model->set_hits(ok ? hits : std::vector<SearchHit>{});
    _select_current();
  }
  _show_status();
  _update_buttons();
  _update_empty();
}

QCoro::Task<void> HistoryPanel::_rename(ConversationId id, QString title) {
  QPointer<HistoryPanel> self(this);
  QPointer<history::HistoryStore> store = _store;
  if (!store) co_return;
  bool ok = true;
  try {
    co_await store->rename(id, title.toStdString());
  } catch (const std::exception&) {
    ok = false;
  }
  if (!self) co_return;
  // The model already shows the new title, so only a failure needs work here: the reload brings
  // back the stored one.
  if (!ok) {
    Q_EMIT error(korvex::tr("history_error"));
    reload();
  }
}

// Asks without blocking: on_yes runs later, from the finished signal, and only if the delete
// button was clicked. An earlier question still open is rejected first, which does not run its
// action.
void HistoryPanel::_ask(const QString& question, std::function<void()> on_yes) {
  if (_confirmation) _confirmation->reject();
  auto* box = new QMessageBox(this);
  box->setObjectName(QStringLiteral("history_confirmation"));
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(korvex::tr("history_delete_title"));
  box->setText(question);
  QPushButton* yes = box->addButton(korvex::tr("history_delete"), QMessageBox::DestructiveRole);
  yes->setObjectName(QStringLiteral("confirm_delete"));
  yes->setAccessibleName(yes->text());
  QPushButton* no = box->addButton(korvex::tr("history_cancel"), QMessageBox::RejectRole);
  no->setObjectName(QStringLiteral("cancel_delete"));
  no->setAccessibleName(no->text());
  // Enter alone never deletes.
  box->setDefaultButton(no);
  // Escape and closing the window count as cancel; with custom buttons the box is told which one
  // that is.
  box->setEscapeButton(no);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QDialog::finished, this, [box, yes, on_yes = std::move(on_yes)] {
    // Compares the button instead of the result code, since custom buttons have no standard code.
    // The box still exists at this point, as it is deleted only after it has closed.
    if (box->clickedButton() == yes) on_yes();
  });
  _confirmation = box;
  box->open();
}

QMessageBox* HistoryPanel::confirmation() const { return _confirmation.data(); }

void HistoryPanel::confirm_delete(ConversationId id) {
  const int row = _model->row_of(id);
  const QString title = row >= 0 ? _model->title_at(row) : korvex::tr("history_untitled");
  // Captures the id and not the row, because the list may be reloaded while the question is open.
  _ask(korvex::tr("history_delete_question", {{QStringLiteral("title"), title}}), [this, id] { _remove(id); });
}

void HistoryPanel::confirm_delete_all() {
  _ask(korvex::tr("history_delete_all_question"), [this] { _remove_all(); });
}

QCoro::Task<void> HistoryPanel::_remove(ConversationId id) {
  QPointer<HistoryPanel> self(this);
  QPointer<history::HistoryStore> store = _store;
  if (!store) co_return;
  bool ok = true;
  try {
    co_await store->remove(id);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!self) co_return;
  // On failure the list stays as it is, since nothing was taken out of it beforehand.
  if (!ok) {
    Q_EMIT error(korvex::tr("history_error"));
    co_return;
  }
  // Compared after the wait, against the conversation open now. The signal goes out before the
  // reload, so that a new current conversation set by its receiver is the one the reload selects.
  if (id == _current) Q_EMIT current_deleted();
  reload();
}

QCoro::Task<void> HistoryPanel::_remove_all() {
  QPointer<HistoryPanel> self(this);
  QPointer<history::HistoryStore> store = _store;
  if (!store) co_return;
  bool ok = true;
  try {
    co_await store->remove_all();
  } catch (const std::exception&) {
    ok = false;
  }
  if (!self) co_return;
  if (!ok) {
    Q_EMIT error(korvex::tr("history_error"));
    co_return;
  }
  // With everything removed, any open conversation is gone too; 0 means none was open.
  if (_current != 0) Q_EMIT current_deleted();
  reload();
}

}  // namespace korvex
