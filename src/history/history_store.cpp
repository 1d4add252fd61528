/*
 * Hands each history operation to a one-thread pool as a job and brings the result back to the
 * awaiting coroutine. Operations go through run(), which calls the job with the open database,
 * packs its value or exception together with the database's status, then updates status_ and emits
 * the signals once the await resumes. Opening and closing are jobs on the same pool, so they take
 * their place in the queue with the reads and writes. The database and the map of unsaved ids
 * belong to the pool's thread, while status_ and next_unsaved_ stay on the store's side.
 */
#include "history/history_store.h"

#include <exception>
#include <unordered_map>

#include <QFuture>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace korvex::history {
namespace {

// What comes back from the worker: a value or the error, and the state after the operation.
template <typename T>
struct Outcome {
  // Exactly one of value and error is set when the job ends.
  std::optional<T> value;
  std::exception_ptr error;
  std::optional<Status> status;  // none once the store is closed: it keeps what it said
};
// Stands in for void as a job's result, because std::optional<void> cannot exist.
struct Nothing {};

}  // namespace

// One thread that never expires: the connection is used by no other.
struct HistoryStore::Worker {
  QThreadPool pool;
  std::unique_ptr<HistoryDb> db;  // touched only by jobs on the pool
  std::unordered_map<ConversationId, ConversationId> saved_as;  // unsaved id -> saved id; on the pool
  Worker() {
    // With a single thread, jobs run one after another in the order they were queued; saved_as
    // needs no lock for that reason.
    pool.setMaxThreadCount(1);
    pool.setExpiryTimeout(-1);
  }
};

HistoryStore::HistoryStore(std::string path, QObject* parent)
    : QObject(parent), path_(std::move(path)), worker_(std::make_shared<Worker>()) {
  status_.detail = "not open yet";
  Worker* w = worker_.get();
  (void)QtConcurrent::run(&w->pool, [w, p = path_] { w->db = std::make_unique<HistoryDb>(p); });
}

HistoryStore::~HistoryStore() {
  Worker* w = worker_.get();
  (void)QtConcurrent::run(&w->pool, [w] { w->db.reset(); });
  w->pool.waitForDone();
}

template <typename T, typename F>
QCoro::Task<T> HistoryStore::run(F work, bool changes) {
  Worker* w = worker_.get();
  // The worker outlives this call even if the store goes first: the frame keeps it.
  std::shared_ptr<Worker> keep = worker_;
  QPointer<HistoryStore> self(this);
  QFuture<Outcome<T>> future = QtConcurrent::run(&w->pool, [w, work = std::move(work)]() mutable {
    Outcome<T> out;
    try {
      // db is null once a close job has run, so later operations end here with Problem::Failed.
      if (!w->db) throw HistoryError(Problem::Failed, "history closed");
      out.value.emplace(work(*w->db));
    } catch (...) {
      out.error = std::current_exception();
    }
    // Read after a failure too, so a status changed by the failed operation still reaches the
    // store.
    if (w->db) out.status = w->db->status();
    return out;
  });
  Outcome<T> result = co_await future;
  if (self && result.status) {
    const Status& now = *result.status;
    const bool status_moved = now.availability != self->status_.availability || now.problem != self->status_.problem ||
                              now.detail != self->status_.detail;
    // Stored before the signal, so a slot that calls status() sees the new state.
    self->status_ = now;
    if (status_moved) Q_EMIT self->status_changed();
  }
  // Tested again because a slot of status_changed() may have deleted the store.
  if (self) {
    if (changes && !result.error) Q_EMIT self->conversations_changed();
  }
  if (result.error) std::rethrow_exception(result.error);
  co_return std::move(*result.value);
}

QCoro::Task<Status> HistoryStore::opened() {
  return run<Status>([](HistoryDb& db) { return db.status(); }, false);
}

// Gives -1, then -2 and so on; the sign alone tells append() that the id is unsaved.
ConversationId HistoryStore::new_conversation() { return next_unsaved_--; }

QCoro::Task<ConversationId> HistoryStore::append(ConversationId id, std::vector<Entry> entries) {
  Worker* w = worker_.get();
  return run<ConversationId>(
      [w, id, entries = std::move(entries)](HistoryDb& db) {
        if (id >= 0) return db.append(id, entries);
        const auto known = w->saved_as.find(id);
        if (known != w->saved_as.end()) return db.append(known->second, entries);
        const ConversationId saved = db.append(0, entries);
        // Recorded only after a successful append. If the first append(-1) saves conversation 7,
        // the next append(-1) goes to 7; had the first one thrown, the next would create the
        // conversation.
        w->saved_as[id] = saved;
        return saved;
      },
      true);
}

QCoro::Task<std::vector<ConversationInfo>> HistoryStore::list(std::int64_t offset, std::int64_t limit) {
  return run<std::vector<ConversationInfo>>([offset, limit](HistoryDb& db) { return db.list(offset, limit); }, false);
}

QCoro::Task<std::int64_t> HistoryStore::count() {
  return run<std::int64_t>([](HistoryDb& db) { return db.conversation_count(); }, false);
}

QCoro::Task<std::vector<SearchHit>> HistoryStore::search(std::string query, std::int64_t limit) {
  return run<std::vector<SearchHit>>(
      [query = std::move(query), limit](HistoryDb& db) { return db.search(query, limit); }, false);
}

QCoro::Task<std::optional<Conversation>> HistoryStore::load(ConversationId id) {
  return run<std::optional<Conversation>>([id](HistoryDb& db) { return db.load(id); }, false);
}

// g++ 12 destroys captures twice when a lambda is built inside a co_await expression: the job
// and the task are named first.
QCoro::Task<void> HistoryStore::rename(ConversationId id, std::string title) {
  auto job = [id, title = std::move(title)](HistoryDb& db) {
    db.rename(id, title);
    return Nothing{};
  };
  QCoro::Task<Nothing> task = run<Nothing>(std::move(job), true);
  co_await std::move(task);
}

QCoro::Task<void> HistoryStore::remove(ConversationId id) {
  auto job = [id](HistoryDb& db) {
    db.remove(id);
    return Nothing{};
  };
  QCoro::Task<Nothing> task = run<Nothing>(std::move(job), true);
  co_await std::move(task);
}

QCoro::Task<void> HistoryStore::remove_all() {
  auto job = [](HistoryDb& db) {
    db.remove_all();
    return Nothing{};
  };
  QCoro::Task<Nothing> task = run<Nothing>(std::move(job), true);
  co_await std::move(task);
}

QCoro::Task<void> HistoryStore::flush() {
  // The empty job completes only after the jobs queued ahead of it, whose own errors go to their
  // own callers.
  auto job = [](HistoryDb&) { return Nothing{}; };
  QCoro::Task<Nothing> task = run<Nothing>(std::move(job), false);
  co_await std::move(task);
}

QCoro::Task<void> HistoryStore::close() {
  Worker* w = worker_.get();
  std::shared_ptr<Worker> keep = worker_;
  QFuture<void> closed = QtConcurrent::run(&w->pool, [w] { w->db.reset(); });
  co_await closed;
}

bool HistoryStore::close_and_wait(int limit_ms) {
  Worker* w = worker_.get();
  (void)QtConcurrent::run(&w->pool, [w] { w->db.reset(); });
  // False means the time ran out: the close job stays queued or running and is not cancelled.
  return w->pool.waitForDone(limit_ms);
}

}  // namespace korvex::history
