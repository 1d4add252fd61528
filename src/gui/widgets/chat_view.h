#pragma once
// The scrolling transcript: message entries, tool groups that gather the agent's progress
// lines and file cards, the compacting notice and the animated thinking indicator. It follows
// the bottom while the user is there and leaves a user who scrolled up alone.
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QTimer>

#include "common/json.h"
#include "gui/widgets/message_widget.h"
#include "llm/message.h"

class QPushButton;
class QVBoxLayout;

namespace korvex {

// The frame sequences of the spinners; each indicator and group draws one at random.
const std::vector<QStringList>& SPINNER_VARIANTS();

inline constexpr int MAX_SCROLL_RETRIES = 5;
inline constexpr int SPINNER_INTERVAL_MS = 200;
inline constexpr int SCROLL_DELAY_MS = 50;
inline constexpr int AUTO_SCROLL_SLACK_PX = 10;

class ThinkingWidget : public QFrame {
  Q_OBJECT
 public:
  explicit ThinkingWidget(QWidget* parent = nullptr);

  void set_mode(const std::string& mode);
  void stop();
  void rerender();
  // Redraws the label with the current frame after one step (the timer's work).
  void step();

  const std::string& mode() const { return _mode; }
  const QString& phrase() const { return _phrase; }
  const QStringList& frames() const { return _frames; }
  QLabel* label() const { return _label; }
  bool running() const { return _timer.isActive(); }

 private:
  void _show();

  QStringList _frames;
  int _frame = 0;
  std::string _mode = "thinking";
  QString _phrase;
  QLabel* _label;
  QTimer _timer;
};

class ToolGroupWidget : public QFrame {
  Q_OBJECT
 public:
  explicit ToolGroupWidget(QWidget* parent = nullptr);

  void add_message(const std::string& text);
  // The newest progress of the call on the line `text` (its last line of that text), shown
  // after it; empty progress clears it.
  void set_progress(const std::string& text, const std::string& progress);
  // The line as shown, progress included.
  QString line_text(int index) const;
  void add_file_card(const Json& metadata);
  void collapse();
  void toggle();
  void rerender();
  // Redraws the spinner header one frame on (the timer's work while the group works).
  void step();

  // While the agent waits on the user's answer the header says so instead of a busy phrase.
  void set_waiting(bool waiting);
  bool is_waiting() const { return _waiting; }
  bool is_collapsed() const { return _collapsed; }
  bool is_working() const { return _working; }
  int message_count() const { return static_cast<int>(_messages.size()); }
  const QString& phrase() const { return _phrase; }
  QLabel* header() const { return _header; }
  QLabel* content() const { return _content; }
  const std::vector<QPointer<AttachmentWidget>>& file_cards() const { return _cards; }
  const std::vector<QPointer<ImagePreviewWidget>>& previews() const { return _previews; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _refresh();

  QStringList _frames;
  std::vector<std::string> _messages;
  std::vector<std::string> _progress;  // one per message, mostly empty
  bool _collapsed = false;
  bool _working = true;
  bool _waiting = false;
  int _frame = 0;
  QString _phrase;
  QVBoxLayout* _layout;
  QLabel* _header;
  QLabel* _content;
  QWidget* _cards_box;
  QVBoxLayout* _cards_layout;
  std::vector<QPointer<AttachmentWidget>> _cards;
  std::vector<QPointer<ImagePreviewWidget>> _previews;
  QTimer _timer;
};

class ChatView : public QScrollArea {
  Q_OBJECT
 public:
  explicit ChatView(QWidget* parent = nullptr);

  std::string add_user_message(const std::string& text, const std::vector<ContentPart>& content_parts = {});
  std::string add_summary_message(const std::string& text);
  void add_compacting_message(const std::string& text);
  void remove_compacting_message();
  std::string start_assistant_message();
  void append_stream(const std::string& id, const std::string& chunk);
  void finish_message(const std::string& id);
  // An entry's whole text replaced (an answer shown as it is written); unknown ids are ignored.
  void set_stream_text(const std::string& id, const std::string& text);
  void remove_message(const std::string& id);
  void mark_stopped(const std::string& id);
  void add_tool_message(const std::string& message);
  // A running call's progress on its line of the current tool group.
  void set_tool_progress(const std::string& line, const std::string& progress);
  void add_tool_file(const Json& metadata);
  void add_assistant_attachments(const Json& attachments);
  void finish_tool_group();
  std::string show_error(const std::string& error);
  void show_thinking(const std::string& mode = "thinking");
  void hide_thinking();
  void clear();
  void rerender();
  void apply_translations();
  // Room kept above the first entry for what floats over the top of the view; the view itself
  // keeps its full height, so entries scroll under it.
  void set_top_inset(int px);

  // Older entries held back (a long conversation reopened shows its end first). The loader
  // adds the next older batch while an EarlierEntries is alive and says whether more remain;
  // it runs when the user reaches the top or presses "Show earlier messages". clear() drops it.
  void set_earlier_loader(std::function<bool()> loader);
  bool has_earlier() const { return static_cast<bool>(_earlier_loader); }
  // Adds one older batch now; false when none was held back.
  bool show_earlier();
  QPushButton* earlier_button() const { return _earlier_button; }

  // While alive, what is added goes above everything shown, in the order added; the view keeps
  // showing what it showed (or stays at the bottom when it was there).
  class EarlierEntries {
   public:
    explicit EarlierEntries(ChatView& view);
    ~EarlierEntries();
    EarlierEntries(const EarlierEntries&) = delete;
    EarlierEntries& operator=(const EarlierEntries&) = delete;

   private:
    ChatView& _view;
    QPointer<ToolGroupWidget> _live_group;
    bool _auto_scroll;
  };

  // Inspection (tests, the main window).
  MessageWidget* message(const std::string& id) const;
  std::vector<std::string> message_ids() const;
  ToolGroupWidget* current_tool_group() const { return _tool_group; }
  ThinkingWidget* thinking() const { return _thinking; }
  bool auto_scroll() const { return _auto_scroll; }
  bool scroll_pending() const { return _scroll_timer.isActive(); }
  QWidget* container() const { return _container; }
  // Every widget of the list, top to bottom.
  std::vector<QWidget*> list_widgets() const;

  static constexpr const char* COMPACTING_ID = "_compacting";

 Q_SIGNALS:
  void message_added(const QString& id);

 private:
  int _top_inset = 0;
  std::string _add_message(const std::string& role, const std::string& id = {});
  void _append_widget(QWidget* widget);
  void _remove_message(const std::string& id);
  ToolGroupWidget* _ensure_tool_group();
  void _on_scroll_value(int value);
  void _on_scroll_range(int minimum, int maximum);
  void _follow_bottom();
  void _relayout();
  void _scroll_to_bottom();

  void _queue_earlier();

  // Where the next widget goes while earlier entries are added (-1: at the end).
  int _insert_at = -1;
  std::size_t _order_insert_at = 0;
  // The distance from the bottom to keep while older entries grow the content above (-1: none).
  int _anchor_from_bottom = -1;
  std::function<bool()> _earlier_loader;
  bool _earlier_queued = false;
  QPushButton* _earlier_button = nullptr;
  QWidget* _container;
  QVBoxLayout* _layout;
  std::vector<std::pair<std::string, QPointer<MessageWidget>>> _order;
  std::unordered_map<std::string, QPointer<MessageWidget>> _messages;
  QPointer<ToolGroupWidget> _tool_group;
  QPointer<ThinkingWidget> _thinking;
  bool _auto_scroll = true;
  int _scroll_retries = 0;
  QTimer _scroll_timer;
};

}  // namespace korvex
