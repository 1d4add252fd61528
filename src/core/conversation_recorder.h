#pragma once
// Saves a conversation while it happens: listens to a context and hands every message to the
// history store the moment the context receives it, so the store's worker commits it in the
// order it came. The agent awaits settled() before each model request: nothing is sent that
// has not been saved (or failed to save; history then says why, and the conversation goes on).
#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "core/context.h"
#include "history/history_store.h"

namespace korvex {

class ConversationRecorder : public QObject, public ContextListener {
  Q_OBJECT
 public:
  // `store` is borrowed (it may go first: nothing is saved then).
  explicit ConversationRecorder(history::HistoryStore* store, QObject* parent = nullptr);

  // What the context receives from now on starts a new conversation (saved with its first entry).
  void start_new();
  // What the context receives from now on is added to this saved conversation.
  void continue_conversation(history::ConversationId id);
  // Something the chat showed that is no message of the context (it stays in the transcript).
  void note_shown(Message message);

  // The saved id of the conversation being recorded; 0 while it has nothing saved.
  history::ConversationId conversation_id() const { return saved_id_; }
  // Completes when everything handed over so far is committed or has failed. Never throws.
  QCoro::Task<void> settled();

  void message_added(const Message& message) override;
  void compacted(const std::vector<Message>& kept) override;
  void cleared() override;

 Q_SIGNALS:
  // The conversation being recorded has a new saved id (0: a new one, nothing saved yet).
  void conversation_changed(qint64 id);

 private:
  void hand_over(std::vector<history::Entry> entries);
  QCoro::Task<void> save(history::ConversationId target, std::vector<history::Entry> entries);

  QPointer<history::HistoryStore> store_;
  history::ConversationId target_ = 0;    // what appends go to: saved id or the store's unsaved one
  history::ConversationId saved_id_ = 0;
};

}  // namespace korvex
