#pragma once
// The side panel of saved conversations: a search field, New conversation, and the list,
// newest first under day headings. The list is a model read page by page from the history
// store, so a long history costs only the rows on screen; every store call runs on the
// store's worker and lands here asynchronously.
//
// The panel opens nothing itself: it asks the window (open_requested, new_requested), which
// decides whether switching is allowed now and tells the panel (set_switching_allowed).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QDateTime>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <QCoro/QCoroTask>

#include "history/history_types.h"

class QAction;
class QLabel;
class QLineEdit;
class QListView;
class QMessageBox;
class QPushButton;
class QTimer;

namespace korvex {

namespace history {
class HistoryStore;
}

// The heading a conversation is listed under, by the local calendar day of `time_ms` against
// `now`: the same day, the day before, the six days before that, or earlier. A time after
// `now` (another machine's clock) counts as today.
enum class DayGroup { Today, Yesterday, PreviousWeek, Older };
DayGroup day_group(std::int64_t time_ms, const QDateTime& now);
// The translation key of a heading.
const char* day_group_key(DayGroup group);

class HistoryListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role {
    IdRole = Qt::UserRole + 1,  // ConversationId; 0 for a heading
    IsHeadingRole,              // bool
    SnippetRole,                // QString with the match marks, search results only
    UpdatedRole,                // qint64 ms
  };

  explicit HistoryListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  // The list: replaces every row with `conversations` under day headings (as of `now`).
  void set_conversations(const std::vector<history::ConversationInfo>& conversations, bool more, const QDateTime& now);
  // Adds the next page below what is there.
  void append_conversations(const std::vector<history::ConversationInfo>& conversations, bool more, const QDateTime& now);
  // Search results: replace the rows, in the store's order, without headings.
  void set_hits(const std::vector<history::SearchHit>& hits);
  void set_editable(bool editable);

  // Conversations shown (headings not counted).
  std::int64_t conversation_count() const { return _conversations; }
  bool has_more() const { return _more; }
  bool is_search() const { return _search; }
  int row_of(history::ConversationId id) const;
  history::ConversationId id_at(int row) const;
  QString title_at(int row) const;

 Q_SIGNALS:
  // The view scrolled to the end of what is loaded and more is stored.
  void more_wanted();
  // An inline edit gave a conversation a new title (already shown).
  void rename_requested(history::ConversationId id, QString title);

 private:
  struct Row {
    history::ConversationId id = 0;  // 0: a heading
    DayGroup group = DayGroup::Today;
    QString title;
    QString snippet;
    std::int64_t updated_ms = 0;
  };
  void _add_rows(const std::vector<history::ConversationInfo>& conversations, const QDateTime& now,
                 std::vector<Row>& out) const;

  std::vector<Row> _rows;
  std::int64_t _conversations = 0;
  bool _more = false;
  bool _search = false;
  bool _editable = true;
  bool _more_asked = false;
};

// Paints a heading as a small muted caption and a conversation as its title (and, for a search
// result, the words around the match with the matched words stressed), in the theme's colours
// and at the interface scale.
class HistoryDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class HistoryPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int PAGE_SIZE = 200;
  static constexpr int SEARCH_DELAY_MS = 250;
  static constexpr int SEARCH_LIMIT = history::SEARCH_RESULTS;
  static constexpr int REFRESH_DELAY_MS = 300;

  explicit HistoryPanel(history::HistoryStore* store, QWidget* parent = nullptr);

  void rerender();
  void apply_translations();

  // Whether opening another conversation and New are offered now (not while a request runs).
  void set_switching_allowed(bool allowed);
  bool switching_allowed() const { return _switching_allowed; }
  // The conversation the window shows (0: a new one not yet saved): it is marked in the list.
  void set_current(history::ConversationId id);
  history::ConversationId current() const { return _current; }

  // Asks for confirmation, then deletes the conversation / every conversation.
  void confirm_delete(history::ConversationId id);
  void confirm_delete_all();

  // Reads the list (or repeats the search) again.
  void reload();

  // For tests and the window.
  QLineEdit* search_field() const { return _search; }
  QPushButton* new_button() const { return _new_button; }
  QPushButton* rename_button() const { return _rename_button; }
  QPushButton* delete_button() const { return _delete_button; }
  QListView* list_view() const { return _list; }
  HistoryListModel* model() const { return _model; }
  QLabel* notice_label() const { return _notice; }
  QLabel* empty_label() const { return _empty; }
  // The open delete confirmation, if any.
  QMessageBox* confirmation() const;
  // True while a list or search answer is awaited.
  bool is_loading() const { return _pending > 0; }

 Q_SIGNALS:
  void open_requested(history::ConversationId id);
  void new_requested();
  // The conversation the window shows was deleted.
  void current_deleted();
  // A store operation failed: the window shows the message.
  void error(QString message);

 private:
  void _on_activated(const QModelIndex& index);
  void _on_search_edited();
  void _run_search();
  void _load_more();
  void _show_status();
  void _update_buttons();
  void _update_empty();
  void _select_current();
  history::ConversationId _selected() const;
  void _ask(const QString& question, std::function<void()> on_yes);
  QCoro::Task<void> _load_list(int generation, std::int64_t offset, std::int64_t limit, bool replace);
  QCoro::Task<void> _search_for(int generation, QString query);
  QCoro::Task<void> _rename(history::ConversationId id, QString title);
  QCoro::Task<void> _remove(history::ConversationId id);
  QCoro::Task<void> _remove_all();

  QPointer<history::HistoryStore> _store;
  HistoryListModel* _model;
  QLabel* _title;
  QPushButton* _new_button;
  QLineEdit* _search;
  QLabel* _notice;
  QListView* _list;
  QLabel* _empty;
  QPushButton* _rename_button;
  QPushButton* _delete_button;
  QAction* _rename_action;
  QAction* _delete_action;
  QTimer* _search_timer;
  QTimer* _refresh_timer;
  QPointer<QMessageBox> _confirmation;
  history::ConversationId _current = 0;
  bool _switching_allowed = true;
  // Answers of a list or search asked before the latest one are dropped.
  int _generation = 0;
  int _pending = 0;
  bool _loading_more = false;
};

}  // namespace korvex
