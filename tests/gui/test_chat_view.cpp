// The chat transcript as a real widget in an offscreen QApplication: placement, following
// the bottom, tool groups, the thinking indicator, the compacting notice and the cost of a
// streamed answer for the entries around it.
#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QFile>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/text.h"
#include "core/agent.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/transcript.h"
#include "gui/translations.h"
#include "gui/widgets/chat_view.h"
#include "reset_appearance.h"

namespace korvex {
namespace {

class ChatViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_appearance();
    view = std::make_unique<ChatView>();
    view->resize(480, 400);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  void TearDown() override {
    view.reset();
    get_translation_manager().set_language("en");
  }

  QScrollBar* bar() const { return view->verticalScrollBar(); }
  // Waits until the layout and the scheduled scroll (with its retries) have run.
  void settle() {
    QCoreApplication::processEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->scroll_pending(); }, 3000));
    QCoreApplication::processEvents();
  }
  // Whether the viewport itself shows the end of the list: the bar's value alone can claim
  // the bottom while the content has stayed where it was.
  bool end_in_view() const {
    const auto widgets = view->list_widgets();
    if (widgets.empty()) return true;
    QWidget* last = widgets.back();
    const int bottom = last->mapTo(view->viewport(), QPoint(0, last->height())).y();
    return bottom > 0 && bottom <= view->viewport()->height();
  }
  bool at_bottom() const { return bar()->value() == bar()->maximum() && end_in_view(); }

  std::unique_ptr<ChatView> view;
};

TEST_F(ChatViewTest, ShortTranscriptSitsAtTheBottom) {
  view->add_user_message("hello");
  view->add_user_message("again");
  settle();
  const auto widgets = view->list_widgets();
  ASSERT_EQ(widgets.size(), 2u);
  EXPECT_EQ(bar()->maximum(), 0);
  EXPECT_EQ(widgets[1]->geometry().bottom() + 1, view->container()->height() - 16);
  EXPECT_GT(widgets[0]->geometry().top(), 100);
  EXPECT_EQ(widgets[1]->geometry().top() - widgets[0]->geometry().bottom() - 1, 12);
}

TEST_F(ChatViewTest, FollowsTheBottomUntilTheUserScrollsUp) {
  for (int i = 0; i < 12; ++i) view->add_user_message("message " + std::to_string(i) + "\nsecond line");
  const std::string id = view->start_assistant_message();
  settle();
  ASSERT_GT(bar()->maximum(), 0);
  EXPECT_TRUE(at_bottom());
  EXPECT_TRUE(view->auto_scroll());

  // While at the bottom, streamed text is followed.
  for (int i = 0; i < 5; ++i) view->append_stream(id, "more streamed text, line " + std::to_string(i) + "\n\n");
  settle();
  EXPECT_TRUE(at_bottom());

  // The user scrolls up more than ten pixels: streaming leaves the position alone.
  bar()->setValue(bar()->maximum() - 60);
  EXPECT_FALSE(view->auto_scroll());
  const int held = bar()->value();
  for (int i = 0; i < 5; ++i) view->append_stream(id, "even more text " + std::to_string(i) + "\n\n");
  settle();
  EXPECT_EQ(bar()->value(), held);
  EXPECT_FALSE(at_bottom());

  // Within ten pixels of the end counts as the bottom.
  bar()->setValue(bar()->maximum() - 10);
  EXPECT_TRUE(view->auto_scroll());
  bar()->setValue(bar()->maximum() - 60);

  // A new progress line brings the view back down.
  view->add_tool_message("Reading file");
  settle();
  EXPECT_TRUE(view->auto_scroll());
  EXPECT_TRUE(at_bottom());
}

// While the view follows the bottom, every kind of change shows the end of the last entry on
// the very pass that lays it out, not a timer tick later; a user who scrolled up is left alone
// until they scroll back down, and from there it is followed again.
TEST_F(ChatViewTest, EveryChangeWhileFollowingShowsTheEndOfTheLastEntry) {
  for (int i = 0; i < 8; ++i) view->add_user_message("earlier message " + std::to_string(i) + "\nsecond line");
  settle();
  ASSERT_GT(bar()->maximum(), 0);
  std::string answer;
  const std::string line = "a streamed line of the answer, long enough to wrap in a narrow view\n\n";
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"thinking indicator", [&] { view->show_thinking(); }},
      {"assistant entry", [&] { view->hide_thinking(); answer = view->start_assistant_message(); }},
      {"streamed tick", [&] { view->append_stream(answer, line); }},
      {"another tick", [&] { view->append_stream(answer, line + line); }},
      {"tool line", [&] { view->add_tool_message("Reading file: notes.txt"); }},
      {"second tool line", [&] { view->add_tool_message("Writing file: summary.md\nwith a second line"); }},
      {"group finished", [&] { view->finish_tool_group(); }},
      {"error entry", [&] { view->show_error("HTTP 500: The server had an error while processing your request."); }},
      {"user entry", [&] { view->add_user_message("and one more question"); }},
      {"view made shorter", [&] { view->resize(480, 250); }},
      {"view made narrower", [&] { view->resize(300, 250); }},
      {"larger scale", [&] { get_scale_manager().set_scale(1.5); view->rerender(); }},
      {"dark theme", [&] { get_theme_manager().set_theme("dark"); view->rerender(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    QCoreApplication::processEvents();
    EXPECT_TRUE(end_in_view());
    settle();
    EXPECT_TRUE(at_bottom());
    EXPECT_TRUE(view->auto_scroll());
  }

  // Scrolled up: neither ticks nor a resize move the view.
  bar()->setValue(bar()->maximum() / 2);
  ASSERT_FALSE(view->auto_scroll());
  const int held = bar()->value();
  view->append_stream(answer, line);
  view->resize(300, 230);
  settle();
  EXPECT_EQ(bar()->value(), held);
  // Back at the bottom, the next tick is followed again.
  bar()->setValue(bar()->maximum());
  EXPECT_TRUE(view->auto_scroll());
  view->append_stream(answer, line + line);
  QCoreApplication::processEvents();
  EXPECT_TRUE(end_in_view());
  settle();
  EXPECT_TRUE(at_bottom());
}

TEST_F(ChatViewTest, ToolGroupCountsCollapsesAndKeepsItsCards) {
  QTemporaryDir dir;
  const QString path = dir.filePath("out.txt");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("12345");
  }
  view->add_tool_message("one");
  ToolGroupWidget* group = view->current_tool_group();
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->is_working());
  view->add_tool_message("two");
  view->add_tool_message("three");
  EXPECT_EQ(view->current_tool_group(), group);
  EXPECT_EQ(group->content()->text(), QStringLiteral("one\ntwo\nthree"));
  EXPECT_FALSE(group->content()->isHidden());
  // A working group's timer puts the spinner and its phrase back in the header.
  group->step();
  EXPECT_TRUE(group->header()->text().endsWith(QLatin1Char(' ') + group->phrase()));

  // Cards: a missing file and an empty path add nothing; a size given as text reads the file.
  view->add_tool_file(Json{{"file_path", sstr(dir.filePath("nope.txt"))}});
  view->add_tool_file(Json{{"file_name", "x"}});
  view->add_tool_file(Json{{"file_path", sstr(path)}, {"size", "big"}});
  view->add_tool_file(Json{{"file_path", sstr(path)}, {"file_name", "Named.txt"}, {"size_bytes", 0}, {"size", 2048}});
  ASSERT_EQ(group->file_cards().size(), 2u);
  ASSERT_NE(group->file_cards()[0]->size_label(), nullptr);
  EXPECT_EQ(group->file_cards()[0]->size_label()->text(), QStringLiteral("5 B"));
  EXPECT_EQ(group->file_cards()[1]->file_name(), "Named.txt");
  EXPECT_EQ(group->file_cards()[1]->size_label()->text(), QStringLiteral("2.0 KB"));

  view->finish_tool_group();
  EXPECT_EQ(view->current_tool_group(), nullptr);
  EXPECT_FALSE(group->is_working());
  EXPECT_TRUE(group->is_collapsed());
  EXPECT_EQ(group->header()->text(), QStringLiteral("▶ Tools (3 messages)"));
  EXPECT_TRUE(group->content()->isHidden());
  QCoreApplication::processEvents();
  EXPECT_TRUE(group->file_cards()[0]->isVisible());

  // A click on the header opens the finished group and another closes it.
  QTest::mouseClick(group->header(), Qt::LeftButton);
  EXPECT_EQ(group->header()->text(), QStringLiteral("▼ Tools (3 messages)"));
  EXPECT_FALSE(group->content()->isHidden());
  QTest::mouseClick(group->header(), Qt::LeftButton);
  EXPECT_TRUE(group->is_collapsed());

  // The next progress line starts a new group below everything.
  view->add_user_message("next");
  view->add_tool_message("four");
  ASSERT_NE(view->current_tool_group(), group);
  EXPECT_EQ(view->list_widgets().back(), view->current_tool_group());
  EXPECT_EQ(view->current_tool_group()->message_count(), 1);
  view->finish_tool_group();
  view->finish_tool_group();  // no group: nothing
}

// A progress line shows what a tool was given and gave back as it was received: direction
// controls and other hidden characters appear as escapes, so the line cannot be made to read
// as another call, and a screen reader is told the same text.
TEST_F(ChatViewTest, ToolLinesShowHiddenCharactersAsEscapes) {
  const Json args = {{"action", "shell"}, {"command", "echo safe \u202E\u2066; touch ~/PWNED \u2069\u2066 # \u2069\u202C"}};
  view->add_tool_message("→ local_pc(" + Agent::format_arguments(args) + ")");
  view->add_tool_message(Agent::result_line("local_pc", true, "notes\u202Etxt.exe\u200B <U+1> \x1b[2J"));
  ToolGroupWidget* group = view->current_tool_group();
  ASSERT_NE(group, nullptr);
  const QString expected = QStringLiteral(
      "→ local_pc(action='shell', command='echo safe <U+202E><U+2066>; touch ~/PWNED <U+2069><U+2066> # <U+2069><U+202C>')\n"
      "✓ local_pc: notes<U+202E>txt.exe<U+200B> <U+003C>U+1> <U+001B>[2J");
  EXPECT_EQ(group->content()->text().toStdString(), expected.toStdString());
  EXPECT_EQ(group->content()->layoutDirection(), Qt::LeftToRight);
  QAccessible::setActive(true);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(group->content());
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->text(QAccessible::Name).toStdString(), expected.toStdString());
  QAccessible::setActive(false);
}

TEST_F(ChatViewTest, ThinkingIndicatorCompactingNoticeAndPlacement) {
  view->show_thinking();
  ThinkingWidget* thinking = view->thinking();
  ASSERT_NE(thinking, nullptr);
  EXPECT_TRUE(thinking->running());
  EXPECT_EQ(thinking->label()->text(), thinking->frames()[0] + QLatin1Char(' ') + thinking->phrase());
  thinking->step();
  EXPECT_EQ(thinking->label()->text(), thinking->frames()[1 % thinking->frames().size()] + QLatin1Char(' ') + thinking->phrase());
  view->show_thinking("compacting");
  EXPECT_EQ(view->thinking(), thinking);
  EXPECT_EQ(thinking->phrase(), QStringLiteral("Compacting..."));

  // A message sent meanwhile lands below the indicator.
  view->add_user_message("queued");
  auto widgets = view->list_widgets();
  ASSERT_EQ(widgets.size(), 2u);
  EXPECT_EQ(widgets[0], thinking);

  view->add_compacting_message("Compacting conversation context...");
  view->add_compacting_message("Compacting again");
  int notices = 0;
  for (const auto& id : view->message_ids()) notices += id == ChatView::COMPACTING_ID;
  EXPECT_EQ(notices, 1);
  ASSERT_NE(view->message(ChatView::COMPACTING_ID), nullptr);
  EXPECT_EQ(view->message(ChatView::COMPACTING_ID)->role(), "summary");
  EXPECT_EQ(view->message(ChatView::COMPACTING_ID)->text(), "Compacting again");
  view->remove_compacting_message();
  EXPECT_EQ(view->message(ChatView::COMPACTING_ID), nullptr);
  view->remove_compacting_message();

  view->hide_thinking();
  EXPECT_EQ(view->thinking(), nullptr);
  EXPECT_EQ(view->list_widgets().size(), 1u);
  view->hide_thinking();
}

TEST_F(ChatViewTest, EntriesSignalsAttachmentsAndClear) {
  QSignalSpy added(view.get(), &ChatView::message_added);
  const std::string user = view->add_user_message("hi <b>there</b>");
  const std::string summary = view->add_summary_message("**Summary** text");
  const std::string error = view->show_error("Request failed: <timeout>");
  ASSERT_EQ(added.count(), 2);
  EXPECT_EQ(added[0][0].toString(), qstr(user));
  EXPECT_EQ(added[1][0].toString(), qstr(summary));
  EXPECT_EQ(qstr(user).size(), 36);  // a hyphenated UUID
  EXPECT_EQ(view->message(user)->content_view()->document()->toPlainText(), QStringLiteral("hi <b>there</b>"));
  EXPECT_EQ(view->message(summary)->content_view()->document()->toPlainText(), QStringLiteral("Summary text"));
  EXPECT_EQ(view->message(error)->role(), "error");
  EXPECT_EQ(view->message(error)->content_view()->document()->toPlainText(), QStringLiteral("Request failed: <timeout>"));

  // No assistant entry: attachments are dropped.
  const Json files = Json::array({Json{{"file_path", "/tmp/report.pdf"}, {"file_name", "report.pdf"}}});
  view->add_assistant_attachments(files);
  for (const auto& id : view->message_ids()) EXPECT_TRUE(view->message(id)->file_cards().empty());

  // They go to the latest assistant entry, however far back.
  const std::string first = view->start_assistant_message();
  view->append_stream(first, "one");
  const std::string second = view->start_assistant_message();
  view->append_stream(second, "two");
  view->finish_message(second);
  view->add_user_message("after");
  view->add_tool_message("step");
  view->add_assistant_attachments(files);
  EXPECT_TRUE(view->message(first)->file_cards().empty());
  ASSERT_EQ(view->message(second)->file_cards().size(), 1u);
  EXPECT_EQ(view->message(second)->file_cards()[0]->file_name(), "report.pdf");

  view->show_thinking();
  view->clear();
  EXPECT_TRUE(view->list_widgets().empty());
  EXPECT_TRUE(view->message_ids().empty());
  EXPECT_EQ(view->thinking(), nullptr);
  view->append_stream(second, "ignored");
  view->add_tool_message("fresh");
  ASSERT_NE(view->current_tool_group(), nullptr);
  EXPECT_EQ(view->current_tool_group()->message_count(), 1);
}

TEST_F(ChatViewTest, ThemeAndLanguageChanges) {
  const std::string id = view->start_assistant_message();
  view->append_stream(id, "| a |\n|---|\n| 1 |\n\n```\nx\n```");
  view->add_tool_message("working");
  view->show_thinking();
  const QString phrase = view->thinking()->phrase();
  get_theme_manager().set_theme("dark");
  view->rerender();
  EXPECT_TRUE(view->container()->styleSheet().contains(DARK_THEME.background));
  EXPECT_TRUE(view->message(id)->content_view()->document()->toHtml().contains(DARK_THEME.text_primary));
  EXPECT_TRUE(view->current_tool_group()->styleSheet().contains(DARK_THEME.msg_tool));

  get_translation_manager().set_language("ru");
  view->apply_translations();
  EXPECT_EQ(view->thinking()->phrase(), phrase);
  view->finish_tool_group();
  view->add_tool_message("новая");
  view->finish_tool_group();
  EXPECT_EQ(view->list_widgets().back()->findChild<QLabel*>("tool_group_header")->text(),
            QStringLiteral("▶ Инструменты (1 сообщение)"));
}

// A streamed answer re-renders only itself: the other entries are never laid out again.
TEST_F(ChatViewTest, StreamingDoesNotLayOutTheOtherEntriesAgain) {
  for (int i = 0; i < 40; ++i) {
    const std::string id = view->start_assistant_message();
    view->append_stream(id, "Answer " + std::to_string(i) + " with a **table**\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  }
  const std::string id = view->start_assistant_message();
  settle();
  std::vector<int> layouts;
  for (const auto& other : view->message_ids()) layouts.push_back(view->message(other)->content_view()->width_layouts());
  for (int i = 0; i < 20; ++i) {
    view->append_stream(id, "more text with `code` and words " + std::to_string(i) + " ");
    QCoreApplication::processEvents();
  }
  settle();
  const auto ids = view->message_ids();
  for (std::size_t i = 0; i + 1 < ids.size(); ++i)
    EXPECT_EQ(view->message(ids[i])->content_view()->width_layouts(), layouts[i]) << i;
  EXPECT_TRUE(at_bottom());
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// A stored conversation of `turns` turns (a request, a tool call and its result, the answer
// through the message tool), compacted after turn `compact_at`.
std::vector<history::Entry> stored_turns(int turns, int compact_at) {
  std::vector<history::Entry> out;
  auto add = [&](Message m, history::EntryKind kind = history::EntryKind::Message) {
    history::Entry e;
    e.kind = kind;
    e.message = std::move(m);
    out.push_back(std::move(e));
  };
  for (int i = 0; i < turns; ++i) {
    const std::string n = std::to_string(i);
    add(Message::user("question " + n));
    add(Message::assistant(std::nullopt, {ToolCall{"s" + n, "shell", Json{{"command", "ls " + n}}}}));
    add(Message::tool_result("s" + n, "shell", "{\"success\": true, \"output\": \"listing " + n + "\"}"));
    add(Message::assistant(std::nullopt, {ToolCall{"m" + n, "message", Json{{"text", "**answer** " + n}}}}));
    add(Message::tool_result("m" + n, "message", "{\"success\": true}"));
    if (i == compact_at) {
      add(Message{}, history::EntryKind::Divider);
      add(Message::user("<conversation_summary>\nturns up to " + n + "\n</conversation_summary>"), history::EntryKind::Summary);
    }
  }
  return out;
}

// Each entry of the list as (kind, text), top to bottom.
std::vector<std::pair<std::string, std::string>> shown(const ChatView& view) {
  std::vector<std::pair<std::string, std::string>> out;
  for (QWidget* w : view.list_widgets()) {
    if (auto* m = qobject_cast<MessageWidget*>(w)) out.emplace_back(m->role(), m->text());
    else if (auto* g = qobject_cast<ToolGroupWidget*>(w)) out.emplace_back("tools", g->content()->text().toStdString());
  }
  return out;
}

// What an accessibility bridge hears while entries go, with a screen reader on the bus: every
// entry, the thinking indicator and the compacting notice are announced as hidden while they are
// still whole, before their destruction begins, and the bridge reads each announced node (and its
// parent) at once, as it does for a reader.
struct RemovalWatch {
  static RemovalWatch* current;
  std::set<const QObject*> removing;   // the widgets the removal takes, alive until destroyed
  std::set<const QObject*> announced;  // of those, the ones announced as hidden while whole
  std::vector<std::string> unannounced;
  int heard = 0;
  static void on_event(QAccessibleEvent* event) {
    RemovalWatch* self = current;
    if (!self) return;
    ++self->heard;
    if (event->type() == QAccessible::ObjectHide && self->removing.count(event->object()))
      self->announced.insert(event->object());
    if (QAccessibleInterface* node = event->accessibleInterface(); node && node->isValid()) {
      (void)node->text(QAccessible::Name);
      if (QAccessibleInterface* parent = node->parent(); parent && parent->isValid()) (void)parent->text(QAccessible::Name);
    }
  }
  void watch(QWidget* widget) {
    removing.insert(widget);
    QObject::connect(widget, &QObject::destroyed, [this, widget] {
      if (!announced.count(widget)) unannounced.push_back(widget->objectName().toStdString());
      removing.erase(widget);
      announced.erase(widget);
    });
  }
};
RemovalWatch* RemovalWatch::current = nullptr;

// A screen reader learns the view's children while the chat scrolls, and asks for one of them
// by its index after Clear: the view's node keeps its children while the scroll bar comes and
// goes, and a child asked for past them is none (not a pointer from past the end of a list).
TEST_F(ChatViewTest, ReaderAskingForAChildByAnOldIndexGetsItOrNone) {
  for (int i = 0; i < 12; ++i) view->add_user_message("Question " + std::to_string(i) + "\n\nwith a second paragraph");
  settle();
  ASSERT_TRUE(view->verticalScrollBar()->isVisible());
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(view.get());
  ASSERT_NE(node, nullptr);
  const int scrolling = node->childCount();
  ASSERT_GT(scrolling, 0);
  std::vector<QObject*> learned;
  for (int i = 0; i < scrolling; ++i) learned.push_back(node->child(i) ? node->child(i)->object() : nullptr);
  view->clear();
  settle();
  ASSERT_FALSE(view->verticalScrollBar()->isVisible());
  node = QAccessible::queryAccessibleInterface(view.get());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->childCount(), scrolling);
  for (int i = 0; i < scrolling + 3; ++i) {
    QAccessibleInterface* child = node->child(i);
    if (i >= node->childCount()) {
      EXPECT_EQ(child, nullptr) << i;
      continue;
    }
    ASSERT_NE(child, nullptr) << i;
    EXPECT_EQ(child->object(), learned[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(node->indexOfChild(child), i);
    EXPECT_EQ(child->parent()->object(), view.get());
  }
}

TEST_F(ChatViewTest, EntriesThatGoAreAnnouncedWhileWhole) {
  // Widgets announce nothing without a bridge; the test's second run has a real one (the
  // "_atspi" entry of the test list: a virtual display inside an accessibility bus).
  // The bridge joins the bus a moment after the start.
  if (!QAccessible::isActive() && !QTest::qWaitFor([] { return QAccessible::isActive(); }, 3000)) GTEST_SKIP() << "no accessibility bridge in this session";
  RemovalWatch watch;
  RemovalWatch::current = &watch;
  const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&RemovalWatch::on_event);
  struct Removal {
    const char* name;
    std::function<void()> remove;
  };
  const std::vector<Removal> removals = {
      {"the compacting notice", [&] { view->remove_compacting_message(); }},
      {"the thinking indicator", [&] { view->hide_thinking(); }},
      {"an entry", [&] { view->remove_message(view->message_ids().front()); }},
      {"everything", [&] { view->clear(); }},
  };
  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.name);
    for (int i = 0; i < 6; ++i) {
      view->add_user_message("Question " + std::to_string(i));
      const std::string id = view->start_assistant_message();
      view->append_stream(id, "## Answer\n\nWith **bold** text and a [link](https://example.org).");
    }
    view->add_tool_message("local_pc shell: echo one");
    view->add_compacting_message("Compacting the conversation...");
    view->show_thinking("compacting");
    settle();
    // Focus and pointer where the removal strikes: in the newest entry's text, over it.
    QWidget* target = nullptr;
    if (std::string(removal.name) == "the thinking indicator") target = view->thinking();
    else if (std::string(removal.name) == "the compacting notice") target = view->message(ChatView::COMPACTING_ID);
    else target = view->message(view->message_ids().front());
    ASSERT_NE(target, nullptr);
    if (auto* entry = qobject_cast<MessageWidget*>(target)) entry->content_view()->setFocus();
    QTest::mouseMove(target, target->rect().center());
    const std::vector<QWidget*> before = view->list_widgets();
    for (QWidget* w : before) watch.watch(w);
    removal.remove();
    QCoreApplication::processEvents();
    EXPECT_EQ(watch.unannounced, std::vector<std::string>{});
    watch.unannounced.clear();
    watch.removing.clear();
    watch.announced.clear();
    view->clear();
    settle();
    watch.unannounced.clear();
  }
  QAccessible::installUpdateHandler(previous);
  RemovalWatch::current = nullptr;
}

}  // namespace

// A long conversation reopened shows its end at once; reaching the top (or the button) brings
// the older turns in above, whole, in order, without moving what the user was looking at, until
// the list equals the whole transcript built at once.
TEST_F(ChatViewTest, LongTranscriptShowsItsEndFirstAndOlderTurnsAboveInPlace) {
  const auto entries = stored_turns(60, 20);
  ChatView whole;
  show_transcript(whole, entries, 1'000'000);
  const auto expected = shown(whole);
  ASSERT_EQ(expected.size(), 60u * 3 + 1);
  EXPECT_FALSE(whole.has_earlier());

  show_transcript(*view, entries, 12);
  settle();
  ASSERT_TRUE(view->has_earlier());
  ASSERT_TRUE(view->earlier_button()->isVisible());
  EXPECT_EQ(view->earlier_button()->accessibleName().toStdString(), "Show earlier messages");
  auto now = shown(*view);
  ASSERT_GE(now.size(), 12u);
  ASSERT_LT(now.size(), 20u);
  // Whole turns: the first entry shown is a request, and the list is the end of the whole one.
  EXPECT_EQ(now.front().first, "user");
  EXPECT_TRUE(std::equal(now.begin(), now.end(), expected.end() - static_cast<std::ptrdiff_t>(now.size())));
  EXPECT_TRUE(at_bottom());

  // Reaching the top brings the next batch; the entry that was first stays where it was on screen.
  QWidget* first = view->list_widgets().front();
  bar()->triggerAction(QAbstractSlider::SliderToMinimum);
  const int y_before = first->mapTo(view->viewport(), QPoint(0, 0)).y();
  const std::size_t before = now.size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(*view).size() > before; }, 3000));
  settle();
  EXPECT_EQ(first->mapTo(view->viewport(), QPoint(0, 0)).y(), y_before);
  EXPECT_FALSE(at_bottom());
  now = shown(*view);
  EXPECT_TRUE(std::equal(now.begin(), now.end(), expected.end() - static_cast<std::ptrdiff_t>(now.size())));

  // The rest through the button; new entries still go to the end.
  int clicks = 0;
  while (view->has_earlier() && ++clicks < 100) view->earlier_button()->click();
  settle();
  EXPECT_FALSE(view->earlier_button()->isVisible());
  EXPECT_EQ(shown(*view), expected);
  view->add_user_message("a new question");
  EXPECT_EQ(shown(*view).back(), std::make_pair(std::string("user"), std::string("a new question")));

  // Clear forgets what was held back.
  show_transcript(*view, entries, 12);
  view->clear();
  EXPECT_FALSE(view->has_earlier());
  EXPECT_TRUE(view->list_widgets().empty());
}

}  // namespace korvex
