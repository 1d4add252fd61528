#include "core/conversation_recorder.h"

#include <QDebug>

#include "common/text.h"

namespace korvex {

using history::Entry;
using history::EntryKind;

ConversationRecorder::ConversationRecorder(history::HistoryStore* store, QObject* parent)
    : QObject(parent), store_(store) {
  start_new();
}

void ConversationRecorder::start_new() {
  target_ = store_ ? store_->new_conversation() : 0;
  if (saved_id_ != 0) {
    saved_id_ = 0;
    Q_EMIT conversation_changed(0);
  }
}

void ConversationRecorder::continue_conversation(history::ConversationId id) {
  target_ = id;
  if (saved_id_ != id) {
    saved_id_ = id;
    Q_EMIT conversation_changed(id);
  }
}

void ConversationRecorder::note_shown(Message message) {
  Entry e;
  e.kind = EntryKind::TranscriptOnly;
  e.message = std::move(message);
  std::vector<Entry> entries;
  entries.push_back(std::move(e));
  hand_over(std::move(entries));
}

void ConversationRecorder::message_added(const Message& message) {
  // The system prompt is the program's, made anew at every start.
  if (message.role == "system") return;
  Entry e;
  e.message = message;
  std::vector<Entry> entries;
  entries.push_back(std::move(e));
  hand_over(std::move(entries));
}

void ConversationRecorder::compacted(const std::vector<Message>& kept) {
  std::vector<Entry> entries(1);
  entries[0].kind = EntryKind::Divider;
  for (const auto& m : kept) {
    Entry e;
    e.kind = EntryKind::Summary;
    e.message = m;
    entries.push_back(std::move(e));
  }
  hand_over(std::move(entries));
}

void ConversationRecorder::cleared() { start_new(); }

void ConversationRecorder::hand_over(std::vector<Entry> entries) {
  if (!store_ || target_ == 0) return;
  // The store takes the job now, in order; the task only waits for its outcome.
  save(target_, std::move(entries));
}

QCoro::Task<void> ConversationRecorder::save(history::ConversationId target, std::vector<Entry> entries) {
  QPointer<ConversationRecorder> self(this);
  QPointer<history::HistoryStore> store = store_;
  try {
    const history::ConversationId saved = co_await store->append(target, std::move(entries));
    if (self && target_ == target && saved_id_ != saved) {
      // Later appends go straight to the saved id.
      target_ = saved;
      saved_id_ = saved;
      Q_EMIT conversation_changed(saved);
    }
  } catch (const std::exception& e) {
    // The store's status says why for whoever shows history; the conversation goes on.
    qWarning().noquote() << "history: not saved:" << qstr(e.what());
  }
}

QCoro::Task<void> ConversationRecorder::settled() {
  QPointer<history::HistoryStore> store = store_;
  if (!store) co_return;
  try {
    co_await store->flush();
  } catch (...) {
  }
}

}  // namespace korvex
