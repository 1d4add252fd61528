#pragma once
// The conversation history as the window uses it: every database operation runs in order on
// one worker thread that owns the connection, and the caller awaits its result. Nothing here
// blocks the caller's thread on the disk: a call costs the thread that makes it only the
// handing over of its arguments.
//
// Operations throw HistoryError when the store cannot do them (see status()); reads of an
// unavailable store fail the same way, so a caller that shows history should look at
// status() first and say why there is none.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "history/history_db.h"
#include "history/history_types.h"

namespace korvex::history {

class HistoryStore : public QObject {
  Q_OBJECT
 public:
  // Opening starts at once on the worker; the first operation waits for it.
  explicit HistoryStore(std::string path = default_history_path(), QObject* parent = nullptr);
  // Waits for the operations already handed over (an append in flight is committed).
  ~HistoryStore() override;

  const std::string& path() const { return path_; }
  // The state as last reported by the worker (Unavailable with no problem until opened).
  const Status& status() const { return status_; }
  // Completes once the database is open; gives its state.
  QCoro::Task<Status> opened();

  // An id for a conversation not saved yet (a negative number, never reused in this store):
  // appends to it may be handed over at once, in order; the first one saves the conversation
  // and every append gives back its saved id.
  ConversationId new_conversation();

  // See HistoryDb for what each does. An append is committed when its task completes; it
  // gives the saved id (also for an id from new_conversation()).
  QCoro::Task<ConversationId> append(ConversationId id, std::vector<Entry> entries);
  QCoro::Task<std::vector<ConversationInfo>> list(std::int64_t offset, std::int64_t limit);
  QCoro::Task<std::int64_t> count();
  QCoro::Task<std::vector<SearchHit>> search(std::string query, std::int64_t limit);
  QCoro::Task<std::optional<Conversation>> load(ConversationId id);
  QCoro::Task<void> rename(ConversationId id, std::string title);
  QCoro::Task<void> remove(ConversationId id);
  QCoro::Task<void> remove_all();
  // Completes when everything handed over before it is done.
  QCoro::Task<void> flush();
  // Closes the database once everything handed over before is done, so that its log is folded
  // back into the file and the files beside it are removed. Operations after it fail as on a
  // store that could not be opened; status() keeps what it said.
  QCoro::Task<void> close();
  // The same without an event loop (at the end of the process): waits for the worker at most
  // `limit_ms` and gives whether it finished.
  bool close_and_wait(int limit_ms);

 Q_SIGNALS:
  // status() changed (opened, became read-only or unavailable).
  void status_changed();
  // A conversation was added, grew, was renamed or deleted: lists shown are out of date.
  void conversations_changed();

 private:
  struct Worker;
  template <typename T, typename F>
  QCoro::Task<T> run(F work, bool changes);

  std::string path_;
  Status status_;
  std::shared_ptr<Worker> worker_;
  ConversationId next_unsaved_ = -1;
};

}  // namespace korvex::history
