#pragma once
// How an answer appears in the chat: a finished answer is unrolled a few characters a tick
// (the fake stream), and an answer shown as it is written grows in its own entry until the
// finished answer takes that entry over. One per chat view.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "llm/message.h"

class QTimer;

namespace korvex {

class ChatView;

class AnswerReveal : public QObject {
  Q_OBJECT
 public:
  static constexpr int FAKE_STREAM_TICK_MS = 50;
  static constexpr int FAKE_STREAM_MIN_CHARS = 20;
  // How often an answer being written is drawn again at most.
  static constexpr int LIVE_TICK_MS = 30;

  // `hide_thinking` takes the thinking indicator away where the owner allows it (not during a
  // compaction); it runs when a written answer takes the indicator's place.
  AnswerReveal(ChatView* view, std::function<void()> hide_thinking, QObject* parent = nullptr);

  bool is_fake_streaming() const { return _stream_timer != nullptr; }
  // Entries showing a reply as it is written that no finished answer has taken over yet.
  bool is_showing_live_reply() const { return !_live_pending.empty(); }

  // A finished answer: short ones at once, longer ones unrolled.
  void start_fake_stream(const std::string& text);
  // Ends the unrolling; with `show_full` the rest of the answer is shown at once.
  void stop_fake_stream(bool show_full);
  // The fake stream forgets its entry (the chat was cleared under it).
  void forget_fake_stream();

  // The readable part of a reply, as it is written.
  void on_live_reply(const std::shared_ptr<const LiveReply>& live);
  // The finished answer takes over the oldest entry written for it; false when there is none.
  bool adopt_live_entry(const std::string& answer);
  // Entries no answer took over go.
  void drop_live_entries();
  // Entries no answer took over stay as far as they got, marked as stopped.
  void stop_live_entries();
  void forget_live_entries();

 private:
  void _fake_stream_tick();
  void _render_live();

  ChatView* _view;
  std::function<void()> _hide_thinking;

  std::optional<std::string> _stream_id;
  QTimer* _stream_timer = nullptr;
  std::u32string _stream_text;
  std::size_t _stream_pos = 0;
  int _chars_per_tick = 5;

  // The reply record being shown, the entry of each of its texts, and the entries that no
  // finished answer has taken over yet, oldest first.
  std::shared_ptr<const LiveReply> _live_reply;
  std::vector<std::optional<std::string>> _live_ids;
  std::vector<std::string> _live_pending;
  QTimer* _live_timer = nullptr;
  std::chrono::steady_clock::time_point _live_drawn_at;
};

}  // namespace korvex
