// The real main window, end to end: typed requests go to a fake chat-completions service on
// loopback, tools run in the real tool-server child, permission questions appear as the real
// dialog and are answered with its keys.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include "mcp/registry.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "common/size_text.h"
#include "common/text.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "core/agent.h"
#include "core/conversation_recorder.h"
#include "history/history_db.h"
#include "history/history_store.h"
#include "gui/main_window.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/top_shade.h"
#include "gui/translations.h"
#include "history/history_db.h"
#include "history/history_store.h"
#include "gui/widgets/elicitation_dialog.h"
#include "gui/widgets/chat_view.h"
#include "gui/widgets/history_panel.h"
#include "gui/widgets/input_area.h"
#include "gui/widgets/permission_dialog.h"
#include "gui/widgets/settings_page.h"
#include "support/fake_chat_service.h"
#include "support/gui_env.h"
#include "support/test_util.h"
#include "history_fixtures.h"
#include "reset_appearance.h"

namespace korvex {
namespace {

using test::FakeChatService;
using test::FakeReply;

// Arguments default to an empty object, so call("f", "finish") produces a call that carries {} and
// not null. The ids are picked by the test and need to differ within one reply, since tool results
// refer back to them.
Json call(const std::string& id, const std::string& name, Json args = Json::object()) {
  return FakeChatService::tool_call(id, name, args);
}

// Packs the calls into one complete assistant message without text (nullopt), which is how the
// tests have the model act. A positive delay_ms makes the service hold the reply back for that
// long; the default of 0 answers at once.
FakeReply calls_reply(Json calls, int delay_ms = 0) {
  FakeReply r = FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant(std::nullopt, std::move(calls))));
  r.delay_ms = delay_ms;
  return r;
}

// The normal last turn of a request: the message call carries the visible text and the finish call
// in the same reply ends the request. A reply with message but no finish makes the agent ask the
// model again, which the phase tests below use to keep a request going.
FakeReply answer_reply(const std::string& text) {
  return calls_reply(Json::array({call("m", "message", {{"text", text}}), call("f", "finish")}));
}

// The is_object test comes first because value() throws on JSON that is not an object. Summary
// requests can match here too, so tests that want only the turns of the conversation also filter
// with is_summary_request and is_side_request.
bool is_main_model(const test::RecordedRequest& r) {
  const Json body = r.json();
  return body.is_object() && body.value("model", "") == settings::MODEL;
}

class MainWindowTest : public ::testing::Test {
 protected:
  // The environment outlives a single test, so what an earlier one left behind is dropped here:
  // the recorded requests, which the counting helpers read from the start, the reply handler, and
  // the theme, language and scale. The settings store is fresh for the same reason, since stored
  // rules would change which questions are asked.
  void SetUp() override {
    env = &test::gui_env();
    env->service.clear_requests();
    env->service.set_handler(nullptr);
    test::reset_appearance();
    ASSERT_TRUE(work.isValid());
    settings_store = &test::fresh_settings();
  }

  void TearDown() override {
    // The pointer is null when the test never opened a window or the window has already deleted
    // itself; both need no closing here.
    if (window) {
      // Closed as on logout: the clean-up ends the tool server, and the window deletes itself
      // once none of its tasks runs any more.
      window->close_for_logout();
      // The window is destroyed from the event loop, which qWaitFor keeps running; the QPointer
      // turns null at that moment. Deleting the window here instead would pull it from under tasks
      // that are still ending.
      EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 30000));
    }
    // The tool server is a child process that may end a little after its window. Waiting for it
    // keeps the next test's count right: one of them asserts that exactly one server belongs to
    // this process.
    EXPECT_TRUE(QTest::qWaitFor([] { return test::tool_servers_of_this_process().empty(); }, 20000));
    settings::set_account_info("", "");
  }

  // Routes main-model requests to `main` in order; anything else (none expected) gets 500.
  void script(std::vector<FakeReply> main) {
    // The handler is called long after script() has returned, so the replies live in a shared
    // queue that the lambda co-owns. Requests take replies from the front in order of arrival. A
    // request beyond the scripted ones gets 500, which shows up in the chat as an error entry and
    // not as a wait that runs out.
    auto queue = std::make_shared<std::deque<FakeReply>>(main.begin(), main.end());
    env->service.set_handler([queue](const test::RecordedRequest& r) {
      if (r.path.find("/chat/completions") == std::string::npos || queue->empty()) return FakeReply{500, "{}"};
      FakeReply next = queue->front();
      queue->pop_front();
      return next;
    });
  }

  // The three options set here override whatever the caller passed: the real agent binary as tool
  // server, an explicitly empty list of remote servers, and no quitting on close, since later
  // tests share the application. Other options such as permission_timeout_ms, history_path or
  // user_servers_path go through as given. Returns once the window is ready.
  MainWindow* open(MainWindowOptions options = {}) {
    options.tool_server_program = KORVEX_AGENT_BIN;
    options.remote_servers = std::vector<MCPServerConfig>{};
    options.quit_on_close = false;
    window = new MainWindow(settings_store, nullptr, options);
    window->show();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a pointer. A window that did not become ready is therefore still handed to the
    // test.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->is_ready(); }, 30000));
    return window;
  }

  // Goes through the field's own key handling, so the text takes the same path as a user's: sent
  // at once when the window is idle, queued when a request is running.
  void type_and_send(const QString& text) {
    InputTextEdit* edit = window->input_area()->text_edit();
    edit->setFocus();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
  }

  // The dialog appears only after the model's reply has been read, so it is looked up again on
  // each poll. After 30 s without a visible dialog the last lookup is returned, normally null;
  // callers assert on the pointer before using it.
  PermissionDialog* wait_dialog() {
    PermissionDialog* dialog = nullptr;
    (void)QTest::qWaitFor([&] {
      dialog = window->findChild<PermissionDialog*>();
      return dialog && dialog->isVisible();
    }, 30000);
    return dialog;
  }

  // Both conditions are needed. A request can be over while its answer is still being revealed,
  // and entries() would then hold a shortened text; a reveal can also be under way while the model
  // works on. A compaction that runs after the request is not covered, so tests wait for that
  // separately.
  bool wait_idle() {
    return QTest::qWaitFor([&] { return !window->is_request_running() && !window->is_fake_streaming(); }, 30000);
  }

  // Reads role and text from the message widgets themselves, in the order of the chat's ids, so
  // the tests compare what is displayed and not what the agent stores. Ids without a message
  // widget are skipped.
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& id : window->chat_view()->message_ids()) {
      MessageWidget* m = window->chat_view()->message(id);
      if (m) out.emplace_back(m->role(), m->text());
    }
    return out;
  }

  // Borrowed from gui_env() and shared between the tests; the fixture does not own it.
  test::GuiEnv* env = nullptr;
  // A new directory for each test, removed with the fixture. Targets of write calls and history
  // files live in it, so a check that a file does not exist cannot be upset by another test.
  QTemporaryDir work;
  LocalSettings* settings_store = nullptr;
  // The window deletes itself after closing, so a plain pointer would dangle. Keep this a
  // QPointer: TearDown relies on it turning null.
  QPointer<MainWindow> window;
};

// One request with two model replies. The first asks for a write and has no finish, so after the
// user's answer the tool runs and the model is called again; the second reply shows the text and
// ends the request.
TEST_F(MainWindowTest, WriteAskedAllowedOnceThenAnswerUnrolls) {
  const std::string target = work.filePath("note.txt").toStdString();
  const std::string answer = "The note is saved, twenty-plus characters long.";
  script({calls_reply(Json::array({call("w", "local_pc", {{"action", "write"}, {"path", target}, {"content", "hello"}})})),
          answer_reply(answer)});
  open();
  type_and_send("write a note");

  PermissionDialog* dialog = wait_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isModal() || dialog->windowModality() == Qt::WindowModal);
  // Checked while the question is still open: the tool must not have touched the disk before the
  // answer.
  EXPECT_FALSE(std::filesystem::exists(target));
  // Key 1 allows this one call; key 3, used in the next test, also stores a rule.
  QTest::keyClick(dialog, Qt::Key_1);

  ASSERT_TRUE(wait_idle());
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hello");
  // Only the first and last entries are compared exactly. What lies between them depends on how
  // tool progress is displayed, and that is checked through the group widgets instead.
  const auto shown = entries();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.front(), std::make_pair(std::string("user"), std::string("write a note")));
  EXPECT_EQ(shown.back(), std::make_pair(std::string("assistant"), answer));
  // The tool group holds the progress lines and the file card, and was collapsed.
  bool had_group = false;
  for (QWidget* w : window->chat_view()->list_widgets())
    if (auto* group = qobject_cast<ToolGroupWidget*>(w)) {
      had_group = true;
      EXPECT_TRUE(group->is_collapsed());
      // At least two, so that further progress lines may be added without breaking the test.
      EXPECT_GE(group->message_count(), 2);
    }
  EXPECT_TRUE(had_group);
  // A once-answer stores no rule.
  EXPECT_TRUE(settings_store->allow_rules().empty());
  EXPECT_TRUE(window->input_area()->isEnabled());
  EXPECT_FALSE(window->input_area()->is_processing());
}

TEST_F(MainWindowTest, AlwaysAllowIsRememberedInTheSettingsFile) {
  const std::string target = work.filePath("always.txt").toStdString();
  script({calls_reply(Json::array({call("w", "local_pc", {{"action", "write"}, {"path", target}, {"content", "x"}})})),
          answer_reply("done and remembered for later runs")});
  open();
  type_and_send("write it");
  PermissionDialog* dialog = wait_dialog();
  ASSERT_NE(dialog, nullptr);
  QTest::keyClick(dialog, Qt::Key_3);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(std::filesystem::exists(target));
  // A second LocalSettings reads the same path again, so the rule has to have reached the file.
  // Asking settings_store would also succeed for a rule held in memory only.
  LocalSettings reread(settings_store->path());
  ASSERT_EQ(reread.allow_rules().size(), 1u);
  // The rule has to name both the tool and its action; a rule for the bare tool would allow more
  // than the user was asked about. The rule's text is printed on failure.
  EXPECT_NE(reread.allow_rules()[0].find("local_pc write"), std::string::npos) << reread.allow_rules()[0];
}

// Silence must count as a refusal for this one call, leaving no rule in either direction. The
// refusal goes back to the model as a tool result, so the request still runs on to the second
// scripted reply.
TEST_F(MainWindowTest, UnansweredDialogClosesItselfAndRefuses) {
  const std::string target = work.filePath("never.txt").toStdString();
  script({calls_reply(Json::array({call("w", "local_pc", {{"action", "write"}, {"path", target}, {"content", "x"}})})),
          answer_reply("could not write the file, sorry")});
  MainWindowOptions options;
  // 300 ms has to be long enough for wait_dialog to catch the dialog on screen and short enough
  // that the request continues well inside the 30 s of wait_idle.
  options.permission_timeout_ms = 300;
  open(options);
  type_and_send("write it");
  ASSERT_NE(wait_dialog(), nullptr);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(window->findChild<PermissionDialog*>(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(settings_store->allow_rules().empty());
  EXPECT_TRUE(settings_store->deny_rules().empty());
  // The model was told the action was refused.
  bool refused = false;
  // Looks in the agent's context and not in the chat, because the context is what the next request
  // sends. The content is optional, so it is tested before it is searched.
  for (const Message& m : window->agent()->context.get_messages())
    if (m.role == "tool" && m.content && m.content->find("Permission denied") != std::string::npos) refused = true;
  EXPECT_TRUE(refused);
}

TEST_F(MainWindowTest, StopDuringSlowModelCallEndsWithoutAnEntry) {
  script({answer_reply("this answer comes far too late to be shown")});
  env->service.set_handler([](const test::RecordedRequest&) {
    FakeReply slow = answer_reply("this answer comes far too late to be shown");
    // The delay of 60 s is longer than the waits in this test, so the request can only end because
    // Stop ended it.
    slow.delay_ms = 60000;
    return slow;
  });
  open();
  type_and_send("slow one");
  // Stop is clicked after the service has recorded the request. Clicking earlier could end the
  // request before the model call and would test a different path.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !env->service.requests().empty(); }, 20000));
  ASSERT_TRUE(window->input_area()->stop_button->isVisible());
  QTest::mouseClick(window->input_area()->stop_button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->is_request_running(); }, 10000));
  EXPECT_FALSE(window->input_area()->is_processing());
  EXPECT_EQ(window->chat_view()->thinking(), nullptr);
  const auto shown = entries();
  // Exactly one entry: neither the late answer nor an error about the aborted call may appear next
  // to the typed text.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "user");
  // The conversation the service will see next stays valid: only the typed request was kept.
  EXPECT_FALSE(window->agent()->is_running());
}

TEST_F(MainWindowTest, ClearEmptiesChatAndContext) {
  script({answer_reply("first answer, long enough to stream")});
  open();
  type_and_send("hello");
  ASSERT_TRUE(wait_idle());
  ASSERT_FALSE(entries().empty());
  // More than the system prompt alone, so that the drop to one message after Clear proves
  // something.
  ASSERT_GT(window->agent()->context.get_messages().size(), 1u);
  QTest::mouseClick(window->clear_button(), Qt::LeftButton);
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(window->chat_view()->list_widgets().empty());
  const auto kept = window->agent()->context.get_messages();
  // The system prompt has to survive Clear, since the next request starts from this context. With
  // nothing else left there is nothing to compact, hence the disabled button below.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].role, "system");
  EXPECT_FALSE(window->compact_button()->isEnabled());
  // The label is compared with the agent's own count after Clear, so a label that still shows the
  // old number fails here.
  EXPECT_EQ(sstr(window->context_label()->text()),
            std::to_string(window->agent()->context.get_token_count()) + " / 100000");
}

// Every request finds what it sends already saved; after a compaction and a Clear the saved
// conversation reopens with its whole transcript (the summary where it was compacted), the
// context the model saw last, and goes on in the same conversation.
TEST_F(MainWindowTest, ConversationIsSavedBeforeEachRequestAndReopensAfterClear) {
  // The handler opens this same file while the window is using it, so it sees what has been
  // written to disk and not what the window holds in memory.
  const std::string db_path = work.filePath("history.db").toStdString();
  // (messages sent besides the system prompt, messages saved when the request arrived)
  auto seen = std::make_shared<std::vector<std::pair<std::size_t, std::size_t>>>();
  auto phase = std::make_shared<int>(0);
  env->service.set_handler([=](const test::RecordedRequest& r) {
    if (r.path.find("/chat/completions") == std::string::npos) return FakeReply{500, "{}"};
    // Requests are told apart by their order: 0 and 1 are the first two questions, 2 is the
    // summary for the compaction, 3 is the third question. Adding a model call anywhere in this
    // test shifts the numbers.
    const int now = (*phase)++;
    if (now == 2) return FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("We talked about notes.")));
    const Json body = r.json();
    std::size_t sent = 0;
    for (const auto& m : body["messages"])
      if (m.value("role", "") != "system") ++sent;
    std::size_t saved = 0;
    history::HistoryDb db(db_path);
    const auto newest = db.list(0, 1);
    // The loaded conversation is held in a variable: a range over a member reached through a
    // temporary's operator-> would outlive the temporary.
    const auto loaded = newest.empty() ? std::nullopt : db.load(newest[0].id);
    if (loaded)
      for (const auto& e : loaded->entries)
        if (e.kind != history::EntryKind::Divider && e.kind != history::EntryKind::TranscriptOnly) ++saved;
    seen->emplace_back(sent, saved);
    return answer_reply("answer number " + std::to_string(now) + ", long enough to stream");
  });
  MainWindowOptions options;
  options.history_path = db_path;
  open(options);
  type_and_send("first question");
  ASSERT_TRUE(wait_idle());
  type_and_send("second question");
  ASSERT_TRUE(wait_idle());
  QTest::mouseClick(window->compact_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->is_compacting(); }, 20000));
  // Taken before Clear empties the context; it is the reference for what reopening has to restore.
  const std::vector<Message> compacted = window->agent()->context.get_messages();
  const history::ConversationId id = window->recorder()->conversation_id();
  // Id 0 stands for no conversation yet, so a positive id shows that the recorder has created one.
  // Clear sets it back to 0 but leaves the stored conversation in the database.
  ASSERT_GT(id, 0);
  QTest::mouseClick(window->clear_button(), Qt::LeftButton);
  EXPECT_EQ(window->recorder()->conversation_id(), 0);
  EXPECT_TRUE(entries().empty());

  ASSERT_TRUE(test::run(window->open_conversation(id)));
  EXPECT_EQ(window->recorder()->conversation_id(), id);
  const auto shown = entries();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"user", "first question"}, {"assistant", "answer number 0, long enough to stream"},
      {"user", "second question"}, {"assistant", "answer number 1, long enough to stream"},
      {"summary", ""}};
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(shown[i].first, expected[i].first) << i;
    // Texts are searched for and not compared whole. The summary's expected text is left empty,
    // which skips it here; it is checked after the loop.
    if (!expected[i].second.empty()) EXPECT_NE(shown[i].second.find(expected[i].second), std::string::npos) << i;
  }
  EXPECT_NE(shown[4].second.find("We talked about notes."), std::string::npos);
  {
    // How a reopened, compacted conversation looks (gallery/).
    QDir().mkpath(QStringLiteral(KORVEX_BINARY_DIR "/gallery"));
    // A widget that has no height yet would be missing from the picture, so the grab waits until
    // the last one is laid out.
    ASSERT_TRUE(QTest::qWaitFor([&] {
      const auto widgets = window->chat_view()->list_widgets();
      return !widgets.empty() && widgets.back()->isVisible() && widgets.back()->height() > 0;
    }, 5000));
    window->grab().save(QStringLiteral(KORVEX_BINARY_DIR "/gallery/history_reopened_compacted.png"));
  }
  const auto restored = window->agent()->context.get_messages();
  ASSERT_EQ(restored.size(), compacted.size());
  // Starts at 1 because index 0 is the system prompt. Messages are compared in their stored form,
  // which covers tool calls and results as well as the text.
  for (std::size_t i = 1; i < restored.size(); ++i)
    EXPECT_EQ(history::message_to_record(restored[i]), history::message_to_record(compacted[i])) << i;

  type_and_send("third question");
  ASSERT_TRUE(wait_idle());
  // Three main requests: 1 message sent and saved, then 5 and 5, then the compacted two plus
  // the new question; the summary request in between is not one of them.
  ASSERT_EQ(seen->size(), 3u);
  EXPECT_EQ((*seen)[0], std::make_pair(std::size_t{1}, std::size_t{1}));
  // The 5 is the first question, the assistant message with its two calls, the two tool results,
  // and the second question: 1 + 1 + 2 + 1.
  EXPECT_EQ((*seen)[1], std::make_pair(std::size_t{5}, std::size_t{5}));
  // The compacted context without its system prompt, plus the third question. It is written as - 1
  // + 1 to keep the two steps visible.
  EXPECT_EQ((*seen)[2].first, compacted.size() - 1 + 1);
  // Still one conversation: reopening has to continue the stored one, not start a copy.
  EXPECT_EQ(test::run(window->history()->count()), 1);
  const auto saved = test::run(window->history()->load(id));
  ASSERT_TRUE(saved);
  // An answer ends with a finish call, so the last thing stored is a tool result and not the
  // assistant's message.
  EXPECT_EQ(saved->entries.back().message.role, "tool");  // the third exchange went on in it
  EXPECT_TRUE(window->new_conversation());
  EXPECT_EQ(window->recorder()->conversation_id(), 0);
  EXPECT_TRUE(entries().empty());
}

TEST_F(MainWindowTest, CompactButtonShowsTheSummaryAndPopup) {
  auto phase = std::make_shared<int>(0);
  // The first model call is answered as a normal turn; later ones get the summary. The summary is
  // plain content without tool calls, unlike the answers elsewhere.
  env->service.set_handler([phase](const test::RecordedRequest& r) {
    if (r.path.find("/chat/completions") == std::string::npos) return FakeReply{500, "{}"};
    if ((*phase)++ == 0) return answer_reply("an answer worth summarising later on");
    // The summary call: plain text content.
    return FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("We talked about notes.")));
  });
  open();
  type_and_send("remember notes");
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(window->compact_button()->isEnabled());
  QTest::mouseClick(window->compact_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->is_compacting(); }, 20000));
  const auto shown = entries();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().first, "summary");
  EXPECT_NE(shown.front().second.find("We talked about notes."), std::string::npos);
  // The marker conversation_summary must not reach the user; the entry shows the summary's text
  // without it.
  EXPECT_EQ(shown.front().second.find("conversation_summary"), std::string::npos);
  ASSERT_NE(window->compact_popup(), nullptr);
  // Both counts, the noun in the form the new count calls for.
  const QString popup = window->compact_popup()->text();
  // The alternatives keep number and noun together: "→ 1 token" and "→ 21 tokens" match, "→ 1
  // tokens" and "→ 2 token" do not. The anchors also rule out extra text around the message.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Compacted: [0-9]+ → (1 token|(0|[2-9]|[1-9][0-9]+) tokens)$"))
                  .match(popup)
                  .hasMatch())
      << popup.toStdString();
  EXPECT_TRUE(window->input_area()->isEnabled());
  EXPECT_EQ(window->chat_view()->thinking(), nullptr);
}

// A long answer and a tool call arrive in one reply, so the tool's progress line comes while the
// 400 characters are still being revealed. The entry must then jump to its full text; text cut off
// at that moment would fail the comparison.
TEST_F(MainWindowTest, ProgressLineCompletesTheUnrollingAnswer) {
  const std::string long_answer(400, 'a');
  auto phase = std::make_shared<int>(0);
  env->service.set_handler([phase, long_answer](const test::RecordedRequest& r) {
    const int n = (*phase)++;
    if (n == 0) return calls_reply(Json::array({call("m", "message", {{"text", long_answer}}),
                                                call("l", "local_pc", {{"action", "list"}, {"path", "/"}})}));
    return answer_reply("listed, and that is the end of it");
  });
  // With permissions off the list call runs without a dialog, which would otherwise hold the
  // request until someone answers.
  settings_store->set_permissions_enabled(false);
  open();
  type_and_send("go");
  ASSERT_TRUE(wait_idle());
  const auto shown = entries();
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[1], std::make_pair(std::string("assistant"), long_answer));
}

// A reply streamed as the model writes it: the text of its message call is on screen while the
// reply is still arriving; once whole, the entry is exactly the answer (no second reveal); a cut
// stream tried again replaces its partial entry; Stop keeps the partial text, marked, and keeps
// it out of the conversation; with the switch off requests ask for whole replies again.
TEST_F(MainWindowTest, AnswersShownAsTheyAreWritten) {
  // Turns one answer into a series of stream events. With a gate, the service sends the events up
  // to gate_at and waits there until the test opens it, which gives a stable moment with part of
  // the text on screen. A null gate lets the reply run through.
  auto streamed = [](const std::string& text, std::size_t gate_at, std::shared_ptr<test::ReplyGate> gate) {
    const Json message = FakeChatService::assistant(
        std::nullopt, Json::array({call("m", "message", {{"text", text}}), call("f", "finish")}));
    FakeReply r = FakeReply::streamed(FakeChatService::stream_events(message, Json{{"prompt_tokens", 50}}, 3), 2);
    r.gate_at = gate_at;
    r.mid_gate = std::move(gate);
    return r;
  };
  const std::string first = "## Привет!\n\nThis answer is **written** while you watch: \"quoted\", a path C:\\x and 😀.";
  const std::string second = "The second answer, after a stream that was cut midway.";
  const std::string third = "A third answer that the user stops before it ends, mid-sentence.";
  auto gate1 = std::make_shared<test::ReplyGate>();
  auto gate2 = std::make_shared<test::ReplyGate>();
  auto gate3 = std::make_shared<test::ReplyGate>();  // never opened: the user stops first
  FakeReply cut = streamed(second, 12, gate2);
  // The gate at 12 lies inside the 20 events kept. The first attempt therefore shows some text,
  // waits for the test, sends the remaining events and then drops the connection.
  cut.events.resize(20);  // no finish chunk: a reply cut short
  cut.cut = true;
  // Five replies for four typed messages: the second message uses two, the cut stream and its
  // retry. The order must follow the typing, since the queue does not look at what was asked.
  script({streamed(first, 20, gate1), cut, streamed(second, 0, nullptr), streamed(third, 15, gate3),
          answer_reply("whole again, and revealed gradually")});
  settings_store->set_permissions_enabled(false);
  settings_store->set_stream_replies(true);
  open();

  auto assistant_texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : entries())
      if (e.first == "assistant") out.push_back(e.second);
    return out;
  };
  // True while the newest assistant entry is a non-empty, strictly shorter beginning of the text;
  // rfind(..., 0) == 0 is the prefix test. The three streamed answers start with different
  // characters, so an older finished entry cannot satisfy the wait for a new one.
  auto showing_part_of = [&](const std::string& text) {
    const auto shown = assistant_texts();
    return !shown.empty() && !shown.back().empty() && shown.back().size() < text.size() &&
           text.rfind(shown.back(), 0) == 0;
  };

  type_and_send("first");
  ASSERT_TRUE(QTest::qWaitFor([&] { return showing_part_of(first); }, 30000));
  EXPECT_TRUE(window->is_request_running());
  EXPECT_TRUE(window->is_showing_live_reply());
  EXPECT_EQ(window->chat_view()->thinking(), nullptr);
  gate1->open();
  ASSERT_TRUE(wait_idle());
  // The whole list is compared, so a second copy of the answer, added when the reply became
  // complete, would fail here.
  EXPECT_EQ(assistant_texts(), std::vector<std::string>{first});
  EXPECT_FALSE(window->is_showing_live_reply());

  type_and_send("second");
  ASSERT_TRUE(QTest::qWaitFor([&] { return showing_part_of(second); }, 30000));
  gate2->open();  // the rest of the first attempt, then the connection drops
  ASSERT_TRUE(wait_idle());
  // Two entries and not three: the partial text of the cut attempt has been replaced by the retry.
  EXPECT_EQ(assistant_texts(), (std::vector<std::string>{first, second}));

  type_and_send("third");
  ASSERT_TRUE(QTest::qWaitFor([&] { return showing_part_of(third); }, 30000));
  // Remembered before the click so that the text kept after Stop can be compared with what the
  // user saw. The third gate stays closed, so the stream cannot run on to its end.
  const std::string partial = assistant_texts().back();
  QTest::mouseClick(window->input_area()->stop_button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->is_request_running(); }, 10000));
  EXPECT_EQ(assistant_texts().back(), partial);
  MessageWidget* stopped = window->chat_view()->message(window->chat_view()->message_ids().back());
  ASSERT_NE(stopped, nullptr);
  EXPECT_TRUE(stopped->is_stopped());
  EXPECT_EQ(stopped->stopped_label()->text(), tr("stopped"));
  for (const Message& m : window->agent()->context.get_messages()) {
    // Checked in both places an answer can hide: the arguments of a message call and the plain
    // content. Anything left in either would be sent to the model with the next question.
    for (const ToolCall& c : m.tool_calls) EXPECT_NE(c.arguments.value("text", ""), third);
    EXPECT_EQ(m.text_content().find(partial), std::string::npos);
  }

  // Changed while the window is open: the next request has to pick up the new value without a
  // restart.
  settings_store->set_stream_replies(false);
  type_and_send("fourth");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(assistant_texts().back(), "whole again, and revealed gradually");
  std::vector<bool> stream_flags;
  for (const auto& r : env->service.requests())
    if (is_main_model(r)) stream_flags.push_back(r.json().value("stream", false));
  // At least the five scripted requests: first, cut, retry, third, fourth. A missing stream field
  // counts as false.
  ASSERT_GE(stream_flags.size(), 5u);
  EXPECT_TRUE(stream_flags.front());
  EXPECT_FALSE(stream_flags.back());
}

// A streamed chunk whose bytes are not UTF-8 cannot be shown as written: the request ends with an
// error entry that says so, rather than an answer with a piece silently missing.
TEST_F(MainWindowTest, AStreamedChunkThatIsNotUtf8EndsTheRequestWithAnError) {
  const Json message = FakeChatService::assistant(
      std::nullopt, Json::array({call("m", "message", {{"text", "An answer that is cut by broken bytes."}}), call("f", "finish")}));
  FakeReply bad = FakeReply::streamed(FakeChatService::stream_events(message, Json{{"prompt_tokens", 50}}, 3), 2);
  bad.events.insert(bad.events.begin() + 4, "data: {\"choices\": [{\"delta\": {\"content\": \"\xC3\x28\"}}]}\n\n");
  script({bad});
  settings_store->set_permissions_enabled(false);
  settings_store->set_stream_replies(true);
  open();
  type_and_send("go");
  ASSERT_TRUE(wait_idle());
  std::vector<std::string> errors;
  for (const auto& [role, text] : entries())
    if (role == "error") errors.push_back(text);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("The reply stream has a piece that is not valid UTF-8 text"), std::string::npos) << errors[0];
  EXPECT_TRUE(window->input_area()->isEnabled());
}

// Builds the window by hand because open() returns only once it is ready, and this test needs the
// moment before that.
TEST_F(MainWindowTest, SendingBeforeTheToolServerIsReadyIsRefused) {
  script({});
  MainWindowOptions options;
  options.tool_server_program = KORVEX_AGENT_BIN;
  options.remote_servers = std::vector<MCPServerConfig>{};
  options.quit_on_close = false;
  window = new MainWindow(settings_store, nullptr, options);
  ASSERT_FALSE(window->is_ready());
  QTest::keyClicks(window->input_area()->text_edit(), QStringLiteral("too early"));
  QTest::keyClick(window->input_area()->text_edit(), Qt::Key_Return);
  const auto shown = entries();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], std::make_pair(std::string("error"), std::string("MCP server is still starting, please wait...")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->is_ready(); }, 30000));
  // Checked after the server has come up: the refused text must not have been kept and sent late.
  EXPECT_TRUE(env->service.requests().empty());
}

TEST_F(MainWindowTest, FrameZoomToolbarAndSettingsPage) {
  script({});
  open();
  // The toolbar keeps 8 px from the chat area's top-right corner through resizes.
  for (QSize size : {QSize(900, 700), QSize(500, 400)}) {
    window->resize(size);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->size() == size; }, 2000));
    // The gap is measured from the stack's right edge. With a stack 900 wide and a toolbar 300
    // wide, x has to be 900 - 300 - 8 = 592.
    EXPECT_EQ(window->toolbar()->x(), window->stack()->width() - window->toolbar()->width() - 8);
    EXPECT_EQ(window->toolbar()->y(), 8);
  }
  // Ctrl+wheel over the chat zooms; Ctrl+0 resets; the title shows the percentage.
  QWidget* target = window->chat_view()->viewport();
  // An angle delta of 120 is one notch of an ordinary wheel. One notch with Ctrl held is one zoom
  // step of 5 %, hence 105 from 100.
  QWheelEvent wheel(QPointF(10, 10), target->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::ControlModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(target, &wheel);
  EXPECT_EQ(get_scale_manager().scale_percent(), 105);
  EXPECT_EQ(window->windowTitle(), korvex::tr("window_title") + QStringLiteral(" (105%)"));
  QTest::keyClick(window->input_area()->text_edit(), Qt::Key_0, Qt::ControlModifier);
  EXPECT_EQ(get_scale_manager().scale_percent(), 100);
  EXPECT_EQ(window->windowTitle(), korvex::tr("window_title") + QStringLiteral(" (100%)"));
  // The shortcut was pressed inside the input field, so this makes sure that it did not also type
  // a 0.
  EXPECT_TRUE(window->input_area()->text_edit()->toPlainText().isEmpty());

  // The settings page hides the input area and the user info; the toolbar stays.
  QTest::mouseClick(window->settings_button(), Qt::LeftButton);
  // Index 0 of the stack is the chat and index 1 the settings page; the same button goes both
  // ways.
  EXPECT_EQ(window->stack()->currentIndex(), 1);
  EXPECT_FALSE(window->input_area()->isVisible());
  EXPECT_FALSE(window->user_info()->isVisible());
  EXPECT_TRUE(window->toolbar()->isVisible());
  QTest::mouseClick(window->settings_button(), Qt::LeftButton);
  EXPECT_EQ(window->stack()->currentIndex(), 0);
  EXPECT_TRUE(window->input_area()->isVisible());

  // A language change reaches the title and the flag.
  get_translation_manager().set_language("ru");
  // Compared with the Russian table itself and not with tr(), which would follow the current
  // language and could not reveal that the switch failed.
  EXPECT_EQ(window->windowTitle(), translations().at("ru").at("window_title"));
  get_translation_manager().set_language("en");
}

// The settings page starts below the see-through toolbar at any width and scale, offers none of
// the chat's own buttons, and takes the keyboard focus to its first control when it opens.
TEST_F(MainWindowTest, SettingsPageStartsBelowTheToolbarAndTakesTheFocus) {
  script({});
  open();
  struct Case {
    QSize size;
    double scale;
  };
  for (const Case& c : {Case{QSize(900, 700), 1.0}, Case{QSize(500, 600), 1.0}, Case{QSize(1000, 700), 2.0}}) {
    get_scale_manager().set_scale(c.scale);
    window->resize(c.size);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->width() >= c.size.width(); }, 2000));
    window->settings_button()->setFocus();
    QTest::mouseClick(window->settings_button(), Qt::LeftButton);
    ASSERT_EQ(window->stack()->currentIndex(), 1);
    EXPECT_FALSE(window->compact_button()->isVisible());
    EXPECT_FALSE(window->clear_button()->isVisible());
    EXPECT_TRUE(window->history_button()->isVisible());
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(window->settings_page()->isAncestorOf(focused)) << focused->metaObject()->className();
    EXPECT_EQ(focused, window->settings_page()->avatar_button());
    // Every visible part of the page's scrolling view lies below the bar's lower edge.
    QWidget* viewport = window->settings_page()->scroll_area()->viewport();
    const int view_top = viewport->mapTo(window, QPoint(0, 0)).y();
    const int bar_bottom = window->toolbar()->mapTo(window, QPoint(0, window->toolbar()->height())).y();
    EXPECT_GE(view_top, bar_bottom) << c.size.width() << " at " << c.scale;
    QTest::mouseClick(window->settings_button(), Qt::LeftButton);
    EXPECT_EQ(window->stack()->currentIndex(), 0);
    EXPECT_TRUE(window->compact_button()->isVisible());
    EXPECT_TRUE(window->clear_button()->isVisible());
    EXPECT_TRUE(window->input_area()->text_edit()->hasFocus());
  }
  get_scale_manager().reset();
}

// However narrow the window and large the scale, with the history panel open the floating bar's
// parts never overlap: the panel narrows, then lies over the chat instead of squeezing it.
TEST_F(MainWindowTest, NarrowWindowKeepsTheTopBarApartWithTheHistoryOpen) {
  script({});
  open();
  QTest::mouseClick(window->history_button(), Qt::LeftButton);
  ASSERT_TRUE(window->is_history_open());
  struct Case {
    int width;
    double scale;
    bool beside;  // the panel beside the chat, not over it
  };
  for (const Case& c : {Case{1440, 1.0, true}, Case{700, 1.0, true}, Case{500, 1.0, false}, Case{500, 2.0, false}, Case{1440, 2.0, true}}) {
    get_scale_manager().set_scale(c.scale);
    window->resize(c.width, 700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->width() == std::max(c.width, window->minimumWidth()); }, 2000));
    QApplication::processEvents();
    const std::string where = std::to_string(window->width()) + " px at " + std::to_string(int(c.scale * 100)) + "%";
    std::vector<QWidget*> parts = {window->avatar_button(),  window->name_label(),     window->context_label(),
                                   window->compact_button(), window->theme_button(),   window->language_button(),
                                   window->history_button(), window->clear_button(),   window->settings_button()};
    std::vector<QRect> rects;
    for (QWidget* w : parts) {
      ASSERT_TRUE(w->isVisible()) << where;
      rects.push_back(QRect(w->mapTo(window, QPoint(0, 0)), w->size()));
      // Whole inside the window.
      EXPECT_TRUE(window->rect().contains(rects.back())) << where << " " << w->objectName().toStdString();
    }
    for (size_t i = 0; i < rects.size(); ++i)
      for (size_t j = i + 1; j < rects.size(); ++j)
        EXPECT_FALSE(rects[i].intersects(rects[j])) << where << ": " << parts[i]->objectName().toStdString() << " and "
                                                    << parts[j]->objectName().toStdString();
    QWidget* panel = window->history_panel();
    const int chat_left = window->stack()->mapTo(window, QPoint(0, 0)).x();
    if (c.beside) {
      EXPECT_GE(chat_left, panel->mapTo(window, QPoint(panel->width(), 0)).x()) << where;
    } else {
      EXPECT_EQ(chat_left, 0) << where;
      EXPECT_GT(panel->width(), 0);
      // Lying over the chat, the panel is drawn above it and holds the whole height.
      EXPECT_EQ(panel->height(), window->centralWidget()->height()) << where;
      QWidget* top = window->childAt(panel->mapTo(window, panel->rect().center()));
      EXPECT_TRUE(top == panel || panel->isAncestorOf(top)) << where;
    }
  }
  get_scale_manager().reset();
}

// While the permission question is open the indicator says the agent waits for the user, and in
// a narrow window, at any scale, the dialog fits inside the window.
TEST_F(MainWindowTest, PermissionQuestionSaysItWaitsAndFitsANarrowWindow) {
  for (double scale : {1.0, 2.0}) {
    const std::string target = work.filePath(scale > 1 ? "b.txt" : "a.txt").toStdString();
    script({calls_reply(Json::array({call("w", "local_pc", {{"action", "write"}, {"path", target}, {"content", "x"}})})),
            answer_reply("Written.")});
    if (!window) open();
    get_scale_manager().set_scale(scale);
    window->resize(500, 700);
    type_and_send("write it");
    PermissionDialog* dialog = wait_dialog();
    ASSERT_NE(dialog, nullptr);
    // The busy line in sight is the running tool group's header.
    ToolGroupWidget* group = window->chat_view()->current_tool_group();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->is_waiting());
    EXPECT_TRUE(group->header()->text().endsWith(korvex::tr("thinking_waiting_for_answer"))) << group->header()->text().toStdString();
    EXPECT_EQ(window->chat_view()->thinking(), nullptr);
    EXPECT_LE(dialog->width(), window->width()) << scale;
    QTest::keyClick(dialog, Qt::Key_1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !group->is_waiting(); }, 10000));
    EXPECT_FALSE(group->header()->text().contains(korvex::tr("thinking_waiting_for_answer")));
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(std::filesystem::exists(target));
  }
  get_scale_manager().reset();
}

TEST_F(MainWindowTest, EscapeInTheInputStopsTheRunningRequest) {
  env->service.set_handler([](const test::RecordedRequest&) {
    FakeReply slow = answer_reply("never shown");
    slow.delay_ms = 60000;
    return slow;
  });
  open();
  type_and_send("slow");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !env->service.requests().empty() && window->is_request_running(); }, 20000));
  QTest::keyClick(window->input_area()->text_edit(), Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->is_request_running(); }, 10000));
  EXPECT_FALSE(window->input_area()->is_processing());
}

TEST_F(MainWindowTest, ClosingDuringARequestEndsTheToolServer) {
  env->service.set_handler([](const test::RecordedRequest&) {
    FakeReply slow = answer_reply("never shown");
    slow.delay_ms = 60000;
    return slow;
  });
  open();
  // The starting point for the last check: there is a server to end. It depends on the previous
  // test's TearDown having waited for its own server.
  ASSERT_EQ(test::tool_servers_of_this_process().size(), 1u);
  type_and_send("slow");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !env->service.requests().empty(); }, 20000));
  // The reply is still 60 s away at this point. Closing has to cancel the request at once, which
  // is why the next two checks do not wait, and the server must be gone within 10 s.
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(window->is_request_running());
  EXPECT_TRUE(QTest::qWaitFor([&] { return test::tool_servers_of_this_process().empty(); }, 10000));
}


// Pictures of the window after a real exchange, for people to look at: both themes, both
// languages, 100 % and 150 %, and the settings page.
TEST_F(MainWindowTest, ScreenshotsAfterARealExchange) {
  const std::string target = work.filePath("report.csv").toStdString();
  const std::string answer =
      "I wrote **report.csv** with the three rows.\n\n| name | qty |\n|---|---|\n| apples | 3 |\n| pears | 5 |\n\n"
      "```python\nimport csv\nprint(list(csv.reader(open('report.csv'))))\n```";
  settings_store->set_permissions_enabled(false);
  script({calls_reply(Json::array({call("w", "local_pc", {{"action", "write"}, {"path", target}, {"content", "name,qty\napples,3\npears,5\n"}})})),
          answer_reply(answer)});
  open();
  window->resize(900, 700);
  type_and_send("make a small csv report");
  ASSERT_TRUE(wait_idle());
  const QString dir = QStringLiteral(KORVEX_BINARY_DIR "/screenshots");
  QDir().mkpath(dir);
  for (const char* theme : {"light", "dark"})
    for (const char* lang : {"en", "ru"})
      for (double scale : {1.0, 1.5}) {
        get_theme_manager().set_theme(theme);
        get_translation_manager().set_language(lang);
        get_scale_manager().set_scale(scale);
        QTest::qWait(50);
        const QString name = QStringLiteral("%1/main_window_%2_%3_%4.png").arg(dir, theme, lang).arg(int(scale * 100));
        EXPECT_TRUE(window->grab().save(name)) << name.toStdString();
      }
  get_scale_manager().reset();
  get_translation_manager().set_language("en");
  for (const char* theme : {"light", "dark"}) {
    get_theme_manager().set_theme(theme);
    QTest::mouseClick(window->settings_button(), Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_TRUE(window->grab().save(QStringLiteral("%1/main_window_settings_%2.png").arg(dir, theme)));
    QTest::mouseClick(window->settings_button(), Qt::LeftButton);
  }
  // Narrow and at twice the scale: the settings page below the bar, the history panel over the chat.
  window->resize(500, 700);
  for (const char* theme : {"light", "dark"})
    for (const char* lang : {"en", "ru"}) {
      get_theme_manager().set_theme(theme);
      get_translation_manager().set_language(lang);
      get_scale_manager().set_scale(2.0);
      QTest::mouseClick(window->settings_button(), Qt::LeftButton);
      QTest::qWait(50);
      EXPECT_TRUE(window->grab().save(QStringLiteral("%1/main_window_settings_narrow_%2_%3_200.png").arg(dir, theme, lang)));
      QTest::mouseClick(window->settings_button(), Qt::LeftButton);
      get_scale_manager().reset();
      QTest::mouseClick(window->history_button(), Qt::LeftButton);
      QTest::qWait(50);
      EXPECT_TRUE(window->grab().save(QStringLiteral("%1/main_window_history_narrow_%2_%3.png").arg(dir, theme, lang)));
      QTest::mouseClick(window->history_button(), Qt::LeftButton);
    }
  get_translation_manager().set_language("en");
  get_theme_manager().set_theme("light");
}

// Model requests as this window's tests tell them apart.
bool is_summary_request(const test::RecordedRequest& r) {
  const Json body = r.json();
  if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) return false;
  const Json& first = body["messages"][0];
  return first.value("role", "") == "system" && first.value("content", "").rfind("Summarize this conversation.", 0) == 0;
}

// Told apart by the reply length asked for: 5 or 30 tokens. A request without max_tokens counts as
// 0 and is not a side request.
bool is_side_request(const test::RecordedRequest& r) {  // the classifier and the dialog's reason
  const Json body = r.json();
  return body.is_object() && (body.value("max_tokens", 0) == 5 || body.value("max_tokens", 0) == 30);
}

// Lets a reply report how full the context is. The total is split so that the parts add up: 130000
// becomes 129990 prompt and 10 completion tokens. A total above the 100000 shown in the window's
// label is how the tests provoke a compaction.
FakeReply with_usage(Json message, long long total_tokens) {
  return FakeReply::json(FakeChatService::completion_body(
      std::move(message), Json{{"prompt_tokens", total_tokens - 10}, {"completion_tokens", 10}, {"total_tokens", total_tokens}}));
}

// Turns of the conversation, summaries and side questions each take their own script; an empty
// script answers with a short reply, so the window can always be shown to still answer.
struct Scripts {
  std::deque<FakeReply> turns;
  std::deque<FakeReply> summaries;
};

// The returned object is the one the handler reads, so a test can add replies at any time after
// the window is open. Install it before the first request, since it replaces the current handler.
std::shared_ptr<Scripts> route(test::GuiEnv* env) {
  auto scripts = std::make_shared<Scripts>();
  env->service.set_handler([scripts](const test::RecordedRequest& r) {
    if (r.path.find("/chat/completions") == std::string::npos) return FakeReply{500, "{}"};
    // Side questions are answered before the scripts are looked at. They come at moments a test
    // does not control, and would otherwise take a reply meant for a turn.
    if (is_side_request(r))
      return FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("DANGEROUS")));
    std::deque<FakeReply>& queue = is_summary_request(r) ? scripts->summaries : scripts->turns;
    if (queue.empty()) {
      if (is_summary_request(r))
        return FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("We talked briefly.")));
      return answer_reply("pong, the window still answers");
    }
    FakeReply next = queue.front();
    queue.pop_front();
    return next;
  });
  return scripts;
}

// Counts from the start of the test, not since the last call. To wait for a new request, take the
// count first and then wait until it is exceeded.
int count_requests(test::GuiEnv* env, bool (*pred)(const test::RecordedRequest&)) {
  int n = 0;
  for (const auto& r : env->service.requests())
    if (pred(r)) ++n;
  return n;
}

// A message sent while a request runs waits its turn. The gate holds the first answer back, so the
// second message with its two files is certain to be queued and not sent directly.
TEST_F(MainWindowTest, QueuedMessageKeepsItsAttachments) {
  auto scripts = route(env);
  auto gate = std::make_shared<test::ReplyGate>();
  FakeReply first = answer_reply("the first answer, long enough to unroll");
  first.gate = gate;
  scripts->turns.push_back(first);
  scripts->turns.push_back(answer_reply("read both attachments"));
  const std::string notes = work.filePath("notes.txt").toStdString();
  // 1536 bytes are 1.5 KB, the size the expected text below has to show.
  std::ofstream(notes) << std::string(1536, 'n');
  const QString picture = work.filePath("shot.png");
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(picture, "PNG"));

  open();
  type_and_send("first");
  ASSERT_TRUE(QTest::qWaitFor([&] { return count_requests(env, is_main_model) == 1; }, 20000));
  // Guards the premise: if the window were idle here, the message below would be sent at once and
  // the queue would go untested.
  ASSERT_TRUE(window->input_area()->is_processing());
  window->input_area()->handle_dropped_files({qstr(notes), picture});
  type_and_send("and these");
  // Sending takes the files out of the input area even though the message only waits; otherwise
  // they would be attached to the next message as well.
  EXPECT_TRUE(window->input_area()->attachments().empty());
  gate->open();
  ASSERT_TRUE(wait_idle());

  std::vector<test::RecordedRequest> turns;
  for (const auto& r : env->service.requests())
    if (is_main_model(r) && !is_side_request(r) && !is_summary_request(r)) turns.push_back(r);
  // The queued message gets a request of its own after the first has ended; it is not merged into
  // the running one.
  ASSERT_EQ(turns.size(), 2u);
  const Json messages = turns[1].json()["messages"];
  // The typed text, a blank line, then the block with one line per file. The picture's size is
  // read from disk because it depends on the PNG encoder, while the text file's size is fixed
  // above.
  const std::string expected = "and these\n\n[Attachments:\n- notes.txt (1.5 KB, path: " + notes + ")\n- shot.png (image, " +
                               format_size(QFileInfo(picture).size()) + ", path: " + sstr(picture) + ")]";
  bool found = false;
  for (const Json& m : messages)
    if (m.value("role", "") == "user" && m.value("content", "") == expected) found = true;
  EXPECT_TRUE(found) << messages.dump(2);
  // The queued entry shows its attachments, as a first message's does.
  bool shown_with_parts = false;
  for (const auto& id : window->chat_view()->message_ids()) {
    MessageWidget* m = window->chat_view()->message(id);
    if (m && m->role() == "user" && m->text() == "and these")
      shown_with_parts = m->file_cards().size() == 1 && m->previews().size() == 1;
  }
  EXPECT_TRUE(shown_with_parts);
}

// Stop and Clear at every phase of a request and of a compaction: afterwards the input is
// usable, and a message sent through it is answered.
TEST_F(MainWindowTest, StopAndClearAtEveryPhaseLeaveTheInputUsable) {
  auto scripts = route(env);
  std::shared_ptr<test::ReplyGate> gate;
  // Each gated reply gets a gate of its own, and gate keeps the newest one. That lets the loop
  // below release a held reply without knowing which phase made it.
  auto gated = [&](FakeReply reply) {
    gate = std::make_shared<test::ReplyGate>();
    reply.gate = gate;
    return reply;
  };
  int tool_groups_before = 0;
  auto tool_groups = [&] {
    int n = 0;
    for (QWidget* w : window->chat_view()->list_widgets())
      if (qobject_cast<ToolGroupWidget*>(w)) ++n;
    return n;
  };
  int summaries_before = 0;
  auto summary_asked = [&] { return count_requests(env, is_summary_request) > summaries_before; };
  const std::string target = work.filePath("asked.txt").toStdString();

  // One state of the window and the way into it. enter() is run twice, once for Stop and once for
  // Clear, so it has to work from an idle window that already holds an earlier conversation.
  struct Phase {
    const char* name;
    std::function<bool()> enter;  // brings the window there; false when it did not get there
    bool own_compaction;          // Stop leaves a compaction of the window's own running
  };
  using P = MainWindow::Phase;
  const std::vector<Phase> phases = {
      {"idle", [&] { return window->phase() == P::Idle; }, false},
      {"waiting for the model",
       [&] {
         scripts->turns.push_back(gated(answer_reply("too late to be shown")));
         const int before = count_requests(env, is_main_model);
         type_and_send("go");
         return QTest::qWaitFor([&] { return count_requests(env, is_main_model) > before; }, 20000) &&
                window->phase() == P::Requesting;
       },
       false},
      {"waiting for a permission answer",
       [&] {
         // Turned on here and off again in the next phase, where it stays off. The later phases
         // rely on that: with permissions on, a tool call would stop at a dialog.
         settings_store->set_permissions_enabled(true);
         scripts->turns.push_back(calls_reply(Json::array({call("w", "local_pc", {{"action", "write"}, {"path", target}, {"content", "x"}})})));
         type_and_send("write");
         return wait_dialog() != nullptr && window->phase() == P::Requesting;
       },
       false},
      {"running a tool",
       [&] {
         settings_store->set_permissions_enabled(false);
         tool_groups_before = tool_groups();
         // The command sleeps longer than the 20 s of the wait, so it is still running when Stop
         // or Clear arrives. The appearance of a further tool group is the sign that the call has
         // begun.
         scripts->turns.push_back(calls_reply(Json::array({call("s", "local_pc", {{"action", "shell"}, {"command", "sleep 30"}})})));
         type_and_send("sleep");
         return QTest::qWaitFor([&] { return tool_groups() > tool_groups_before; }, 20000) &&
                window->phase() == P::Requesting;
       },
       false},
      {"unrolling an answer while the model works on",
       [&] {
         // A message without finish makes the agent ask again at once, so two requests follow:
         // before + 2. The second is held at its gate, and the 400 characters are long enough to
         // be still unrolling when it arrives.
         scripts->turns.push_back(calls_reply(Json::array({call("m", "message", {{"text", std::string(400, 'u')}})})));
         scripts->turns.push_back(gated(answer_reply("too late to be shown")));
         const int before = count_requests(env, is_main_model);
         type_and_send("long");
         return QTest::qWaitFor([&] { return count_requests(env, is_main_model) == before + 2; }, 20000) &&
                window->is_fake_streaming() && window->phase() == P::Requesting;
       },
       false},
      {"compacting inside a request",
       [&] {
         summaries_before = count_requests(env, is_summary_request);
         // No finish here: the request has to go on, so the reported 130000 tokens cause a
         // compaction in the middle of it, with the request still marked as running.
         scripts->turns.push_back(with_usage(FakeChatService::assistant(std::nullopt, Json::array({call("m", "message", {{"text", "working"}})})), 130000));
         scripts->summaries.push_back(gated(FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("A summary.")))));
         type_and_send("big");
         return QTest::qWaitFor(summary_asked, 20000) && window->phase() == P::Compacting && window->is_request_running();
       },
       false},
      {"compacting on the button",
       [&] {
         summaries_before = count_requests(env, is_summary_request);
         scripts->summaries.push_back(gated(FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("A summary.")))));
         // A disabled button means there is nothing to compact and the phase cannot be reached;
         // returning false fails the test at this point and not at the wait.
         if (!window->compact_button()->isEnabled()) return false;
         QTest::mouseClick(window->compact_button(), Qt::LeftButton);
         return QTest::qWaitFor(summary_asked, 20000) && window->phase() == P::Compacting;
       },
       true},
      {"compacting after a request",
       [&] {
         summaries_before = count_requests(env, is_summary_request);
         // The finish call ends the request first, so the compaction that 110000 tokens call for
         // belongs to the window itself. That is the difference from the phase with 130000 tokens
         // above.
         scripts->turns.push_back(with_usage(FakeChatService::assistant(std::nullopt, Json::array({call("m", "message", {{"text", "a large answer"}}), call("f", "finish")})), 110000));
         scripts->summaries.push_back(gated(FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("A summary.")))));
         type_and_send("grow");
         return QTest::qWaitFor(summary_asked, 20000) && window->phase() == P::Compacting && !window->is_request_running();
       },
       true},
  };

  // Before the tool server is up.
  MainWindowOptions options;
  options.tool_server_program = KORVEX_AGENT_BIN;
  options.remote_servers = std::vector<MCPServerConfig>{};
  options.quit_on_close = false;
  window = new MainWindow(settings_store, nullptr, options);
  window->show();
  // Nothing is waited for between building the window and this line, so the tool server cannot
  // have finished starting. Stop and Clear have to be harmless in this phase too.
  ASSERT_EQ(window->phase(), P::Starting);
  Q_EMIT window->input_area()->stop_requested();
  QTest::mouseClick(window->clear_button(), Qt::LeftButton);
  EXPECT_TRUE(window->input_area()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->is_ready(); }, 30000));

  int pings = 0;
  // Eight phases with two actions make 16 rounds in the same window. What one round leaves behind,
  // such as messages and settings, is the starting point of the next.
  for (const Phase& phase : phases) {
    for (const char* action : {"Stop", "Clear"}) {
      SCOPED_TRACE(std::string(action) + " while " + phase.name);
      // Dropped first, because some phases create no gate and would otherwise reopen the one from
      // the round before.
      gate.reset();
      ASSERT_TRUE(phase.enter());
      const bool clear = std::string(action) == "Clear";
      if (clear) QTest::mouseClick(window->clear_button(), Qt::LeftButton);
      else Q_EMIT window->input_area()->stop_requested();
      // Clear abandons everything at once; Stop ends a request and leaves a compaction of the
      // window's own to finish.
      if (clear || !phase.own_compaction) {
        // No wait before this check: for the user the window has to be free the moment the button
        // is pressed.
        EXPECT_EQ(window->phase(), P::Idle);
        EXPECT_TRUE(window->input_area()->isEnabled());
      } else {
        // Stop ends a request, and here none is running; the compaction started by the window goes
        // on until its gate opens below.
        EXPECT_EQ(window->phase(), P::Compacting);
      }
      // Whatever was still waiting may now answer: it must change nothing.
      if (gate) gate->open();
      // A dialog may still exist because widgets are often deleted later from the event loop.
      // Answering it now imitates an answer that comes after the request has gone.
      if (auto* dialog = window->findChild<PermissionDialog*>()) dialog->reject();
      ASSERT_TRUE(QTest::qWaitFor([&] { return window->phase() == P::Idle; }, 20000));
      EXPECT_TRUE(window->input_area()->isEnabled());
      EXPECT_FALSE(window->input_area()->is_processing());
      EXPECT_EQ(window->chat_view()->thinking(), nullptr);

      // And it is usable: a message typed now is sent and answered.
      const int turns_before = count_requests(env, is_main_model);
      // The pings are numbered so that a failing round can be recognised in the chat.
      type_and_send(QStringLiteral("ping %1").arg(++pings));
      ASSERT_TRUE(QTest::qWaitFor([&] { return count_requests(env, is_main_model) > turns_before; }, 20000));
      ASSERT_TRUE(wait_idle());
      const auto shown = entries();
      ASSERT_FALSE(shown.empty());
      // This is route()'s answer for an empty script. It therefore also shows that the abandoned
      // round left no scripted reply behind and that its late answer was not appended.
      EXPECT_EQ(shown.back(), std::make_pair(std::string("assistant"), std::string("pong, the window still answers")));
      EXPECT_TRUE(window->input_area()->isEnabled());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "an answer that came after Stop or Clear ran nothing";
}

// Whether the chat's viewport shows everything from the top of `first` (the last widget when
// none is given) to the end of the list: the newest entries are on screen, not below it.
bool chat_shows_from(ChatView* chat, QWidget* first = nullptr) {
  const auto widgets = chat->list_widgets();
  if (widgets.empty()) return true;
  QWidget* last = widgets.back();
  QWidget* viewport = chat->viewport();
  const int top = (first ? first : last)->mapTo(viewport, QPoint(0, 0)).y();
  const int bottom = last->mapTo(viewport, QPoint(0, last->height())).y();
  return top >= 0 && bottom <= viewport->height();
}

// The newest entries stay on screen through answers, error entries, Stop and a new message,
// and resizes; error entries read the service's own message after the status.
TEST_F(MainWindowTest, ChatShowsTheNewestEntriesThroughAnswersErrorsStopAndResize) {
  auto scripts = route(env);
  open();
  window->resize(720, 520);
  ChatView* chat = window->chat_view();
  // Scrolling to the end is done after the layout, not together with the new text. Events are
  // processed first so that a scroll can become pending, then it is waited for, then the resulting
  // moves are handled. Measuring earlier would read old positions.
  auto settle = [&] {
    QCoreApplication::processEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !chat->scroll_pending(); }, 5000));
    QCoreApplication::processEvents();
  };

  // Answers and errors alternate. The three errors cover the places a message can be in:
  // error.message, detail, and a body that is not JSON at all.
  const std::vector<FakeReply> replies = {
      answer_reply("The first answer, long enough to unroll over a few ticks of the stream."),
      FakeReply{400, R"({"error": {"message": "Invalid request: the conversation is too long", "type": "invalid_request_error"}})"},
      answer_reply("A second answer.\n\nWith a second paragraph, to take up some room."),
      FakeReply{429, R"({"detail": "Rate limit reached, try again in 20 s"})"},
      answer_reply("A third answer, the last of the series."),
      FakeReply{404, "<html>\n<body>Not here</body>\n</html>\n"},
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    scripts->turns.push_back(replies[i]);
    type_and_send(QStringLiteral("question %1").arg(i + 1));
    ASSERT_TRUE(wait_idle());
    settle();
    EXPECT_TRUE(chat_shows_from(chat));
  }
  // If the chat fitted the view, the checks in the loop would pass without any scrolling.
  ASSERT_GT(chat->verticalScrollBar()->maximum(), 0) << "the chat must hold more than the view shows";
  std::vector<std::string> errors;
  for (const auto& [role, text] : entries())
    if (role == "error") errors.push_back(text);
  // Line breaks in a body that is not JSON become single spaces and the trailing one is dropped,
  // so the HTML page fits on one line after its status.
  EXPECT_EQ(errors, (std::vector<std::string>{"HTTP 400: Invalid request: the conversation is too long",
                                              "HTTP 429: Rate limit reached, try again in 20 s",
                                              "HTTP 404: <html> <body>Not here</body> </html>"}));

  // Stop while the model works, then a new message: the user entry and the thinking indicator
  // below it are both on screen.
  auto stopped_gate = std::make_shared<test::ReplyGate>();
  FakeReply stopped = answer_reply("too late to be shown");
  stopped.gate = stopped_gate;
  scripts->turns.push_back(stopped);
  const int before = count_requests(env, is_main_model);
  type_and_send("a slow question");
  ASSERT_TRUE(QTest::qWaitFor([&] { return count_requests(env, is_main_model) > before; }, 20000));
  QTest::mouseClick(window->input_area()->stop_button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->phase() == MainWindow::Phase::Idle; }, 10000));
  settle();
  auto next_gate = std::make_shared<test::ReplyGate>();
  FakeReply next = answer_reply("The answer after Stop, unrolled to its end.");
  next.gate = next_gate;
  scripts->turns.push_back(next);
  type_and_send("a new message");
  // The stopped question was request number before + 1, so more than that means the new message
  // has arrived.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count_requests(env, is_main_model) > before + 1; }, 20000));
  settle();
  const auto widgets = chat->list_widgets();
  ASSERT_GE(widgets.size(), 2u);
  ASSERT_NE(chat->thinking(), nullptr);
  EXPECT_EQ(widgets.back(), chat->thinking());
  // The thinking indicator is the last widget while the model works, which puts the message just
  // typed second from the end.
  auto* user_entry = qobject_cast<MessageWidget*>(widgets[widgets.size() - 2]);
  ASSERT_NE(user_entry, nullptr);
  EXPECT_EQ(user_entry->text(), "a new message");
  EXPECT_TRUE(chat_shows_from(chat, user_entry));
  // The stopped request's gate is opened first, so its late reply has a chance to arrive before
  // the real one. The last entry must still be the answer to the new message.
  stopped_gate->open();
  next_gate->open();
  ASSERT_TRUE(wait_idle());
  settle();
  EXPECT_EQ(entries().back(), std::make_pair(std::string("assistant"), std::string("The answer after Stop, unrolled to its end.")));
  EXPECT_TRUE(chat_shows_from(chat));

  // Narrower, narrower again, then wide. The text wraps differently at each width and the heights
  // above the end change, so the scroll position has to follow.
  for (const QSize size : {QSize(620, 420), QSize(520, 380), QSize(900, 640)}) {
    SCOPED_TRACE(size.width());
    window->resize(size);
    settle();
    EXPECT_TRUE(chat_shows_from(chat));
  }
}

struct AttachmentCase {
  std::string text;
  std::vector<ContentPart> parts;
  std::string expected;
};

TEST(MainWindowText, AttachmentBlockAndNotificationPreview) {
  QTemporaryDir dir;
  const std::string file = dir.filePath("a.txt").toStdString();
  std::ofstream(file) << std::string(1536, 'x');
  const std::string image = dir.filePath("shot.png").toStdString();
  std::ofstream(image) << std::string(10, 'p');
  const std::vector<AttachmentCase> cases = {
      {"look", {ContentPart::from_text("look"), ContentPart::from_file(file)},
       "look\n\n[Attachments:\n- a.txt (1.5 KB, path: " + file + ")]"},
      {"", {ContentPart::from_image_path(image)}, "[Attachments:\n- shot.png (image, 10 B, path: " + image + ")]"},
      {"named", {ContentPart::from_file(dir.filePath("gone.bin").toStdString(), "report.pdf")},
       "named\n\n[Attachments:\n- report.pdf (0 B, path: " + dir.filePath("gone.bin").toStdString() + ")]"},
      {"plain", {ContentPart::from_text("plain")}, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(MainWindow::attachment_request_text(c.text, c.parts), c.expected);
  // A saved request is shown again as its text and its attachments, read back from the block.
  auto where = [](const ContentPart& p) {
    return p.type + ":" + (p.type == "image" ? p.image_path.value_or("") : p.file_path.value_or(""));
  };
  for (const auto& c : cases) {
    const auto [text, parts] = split_attachment_request(c.expected);
    EXPECT_EQ(text, c.text) << c.expected;
    std::vector<std::string> sent, read;
    for (const auto& p : c.parts)
      if (p.type != "text") sent.push_back(where(p));
    for (const auto& p : parts) read.push_back(where(p));
    EXPECT_EQ(read, sent) << c.expected;
  }

  const std::vector<std::pair<QString, QString>> previews = {
      {QStringLiteral("## Done\nThe **file** is `saved` and *ready*."), QStringLiteral("Done\nThe file is saved and ready.")},
      {QString(160, QLatin1Char('a')), QString(150, QLatin1Char('a')) + QStringLiteral("...")},
      {QStringLiteral("  #  Title  "), QStringLiteral("Title")},
  };
  for (const auto& [in, out] : previews) EXPECT_EQ(MainWindow::notification_preview(in), out) << in.toStdString();

  // Answers that look like options reach notify-send as the texts, after the end of options.
  for (const QString& answer : {QStringLiteral("- first\n- second"), QStringLiteral("--help"), QStringLiteral("-u critical"),
                                QStringLiteral("-A evil=Run")}) {
    const QString preview = MainWindow::notification_preview(answer);
    const QStringList args = MainWindow::notify_send_arguments(QStringLiteral("-Title"), preview, QStringLiteral("/i.png"));
    const qsizetype end = args.indexOf(QStringLiteral("--"));
    ASSERT_GE(end, 0) << answer.toStdString();
    EXPECT_EQ(args.mid(end + 1), QStringList({QStringLiteral("-Title"), preview})) << answer.toStdString();
    EXPECT_EQ(args.mid(0, end),
              QStringList({QStringLiteral("--app-name"), QStringLiteral("-Title"), QStringLiteral("-i"), QStringLiteral("/i.png"),
                           QStringLiteral("-A"), QStringLiteral("default=Open")}));
  }
}


// What a screen reader finds below the window: every node the accessibility interfaces report,
// walked from the window down as an assistive tool does.
struct AccessibleNode {
  // Identifies the widget behind the node, so that find_node can match by address and not by a
  // name that changes with the language.
  QObject* object;
  QString name;
  QString description;
  QAccessible::Role role;
  bool invisible;
};

// Parents are recorded before their children. Null or invalid interfaces end a branch, and the
// depth limit of 64 stops a tree that leads back into itself. Names are copied at the time of the
// walk, so walk again after anything that changes them.
void walk_accessible(QAccessibleInterface* node, std::vector<AccessibleNode>& out, int depth = 0) {
  if (!node || !node->isValid() || depth > 64) return;
  out.push_back({node->object(), node->text(QAccessible::Name), node->text(QAccessible::Description), node->role(),
                 static_cast<bool>(node->state().invisible)});
  for (int i = 0; i < node->childCount(); ++i) walk_accessible(node->child(i), out, depth + 1);
}

// The result points into the vector and is valid until that vector changes. Null means the object
// was not reached in the walk.
const AccessibleNode* find_node(const std::vector<AccessibleNode>& nodes, const QObject* object) {
  for (const auto& node : nodes)
    if (node.object == object) return &node;
  return nullptr;
}

TEST_F(MainWindowTest, FloatingControlsReachScreenReadersAndTheKeyboard) {
  settings::set_account_info("maria", "");
  // Without an exchange the compact button would stay disabled, and Tab skips disabled buttons.
  script({answer_reply("an answer, so that there is something to compact")});
  open();
  type_and_send("hello");
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(window->compact_button()->isEnabled());
  const std::vector<std::pair<QPushButton*, std::string>> buttons = {
      {window->avatar_button(), "tooltip_avatar"},     {window->compact_button(), "tooltip_compact"},
      {window->theme_button(), "tooltip_theme"},       {window->language_button(), "tooltip_language"},
      {window->clear_button(), "tooltip_clear"},       {window->settings_button(), "tooltip_settings"}};
  for (const char* language : {"en", "ru"}) {
    SCOPED_TRACE(language);
    get_translation_manager().set_language(language);
    // Collected anew for each language, since the nodes hold copies of the names.
    std::vector<AccessibleNode> nodes;
    walk_accessible(QAccessible::queryAccessibleInterface(window.data()), nodes);
    for (const auto& [button, key] : buttons) {
      const AccessibleNode* node = find_node(nodes, button);
      ASSERT_NE(node, nullptr) << key;
      EXPECT_EQ(node->name, korvex::tr(key)) << key;
      EXPECT_FALSE(node->name.isEmpty()) << key;
      EXPECT_EQ(node->role, QAccessible::Button) << key;
      EXPECT_FALSE(node->invisible) << key;
    }
    const AccessibleNode* name = find_node(nodes, window->name_label());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->name, QStringLiteral("maria"));
    EXPECT_EQ(name->role, QAccessible::StaticText);
    // The count is read out as the label's name, with what it counts as its description.
    const AccessibleNode* context = find_node(nodes, window->context_label());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->name, window->context_label()->text());
    EXPECT_EQ(context->description, korvex::tr("tooltip_context"));
    EXPECT_EQ(context->role, QAccessible::StaticText);
  }
  get_translation_manager().set_language("en");

  // Tab leaves the input field (typing no tab into it) and reaches every floating button.
  window->activateWindow();
  // Keyboard focus is given to widgets of the active window only; without this wait hasFocus()
  // could stay false.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.data()));
  InputTextEdit* edit = window->input_area()->text_edit();
  edit->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return edit->hasFocus(); }, 2000));
  std::set<QWidget*> reached;
  // 60 presses are meant to go round the window's whole focus chain. The set ignores repeats, so
  // the order of the stops does not matter, only that the buttons are among them.
  for (int i = 0; i < 60; ++i) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, Qt::Key_Tab);
    reached.insert(QApplication::focusWidget());
  }
  for (const auto& [button, key] : buttons) EXPECT_TRUE(reached.count(button)) << key;
  // Tab in a text field would normally insert a tab character; here it has to move on and leave
  // the field empty.
  EXPECT_TRUE(edit->toPlainText().isEmpty());
  // A focused button works from the keyboard.
  window->theme_button()->setFocus();
  QTest::keyClick(window->theme_button(), Qt::Key_Space);
  EXPECT_EQ(get_theme_manager().theme_name(), "dark");
  // A click leaves the focus where the user types.
  edit->setFocus();
  QTest::mouseClick(window->theme_button(), Qt::LeftButton);
  EXPECT_EQ(get_theme_manager().theme_name(), "light");
  // Without this the user would have to click back into the field after each use of a floating
  // button.
  EXPECT_TRUE(edit->hasFocus());
}

// A long chat scrolled under the floating controls: nothing of it shows through behind them,
// in either theme, language or at 110 %, while the chat keeps the whole height of its area.
TEST_F(MainWindowTest, ChatTextNeverShowsThroughBehindTheFloatingControls) {
  settings::set_account_info("maria", "");
  script({});
  open();
  window->resize(800, 600);
  ChatView* chat = window->chat_view();
  // The chat is filled directly through its widget, without the model, so that there is plenty of
  // text in both scripts to pass under the controls.
  for (int i = 0; i < 12; ++i) {
    chat->add_user_message("Question " + std::to_string(i) + ": how do the quarterly figures compare with last year's?");
    const std::string id = chat->start_assistant_message();
    chat->append_stream(id, "Answer " + std::to_string(i) +
                                ": the figures grew in every region; the table in the report lists them by month. "
                                "Ответ: показатели выросли во всех регионах, таблица отчёта показывает их по месяцам.");
    chat->finish_message(id);
  }
  QScrollBar* bar = chat->verticalScrollBar();
  // More than one full view has to be hidden, so that with the bar at half its range there is text
  // under the band.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > chat->viewport()->height(); }, 5000));
  QWidget* area = window->chat_area();
  TopShade* shade = window->top_shade();
  ASSERT_NE(shade, nullptr);
  EXPECT_EQ(chat->mapTo(area, QPoint(0, 0)), QPoint(0, 0));
  EXPECT_EQ(chat->height(), area->height());
  // Stacked bottom to top: the pages, the shade, the floating groups.
  const QObjectList order = area->children();
  EXPECT_LT(order.indexOf(window->stack()), order.indexOf(shade));
  EXPECT_LT(order.indexOf(shade), order.indexOf(window->user_info()));
  EXPECT_LT(order.indexOf(shade), order.indexOf(window->toolbar()));

  const QString dir = QStringLiteral(KORVEX_BINARY_DIR "/gallery");
  QDir().mkpath(dir);
  for (const char* theme : {"light", "dark"})
    for (const char* lang : {"en", "ru"})
      for (double scale : {1.0, 1.1}) {
        SCOPED_TRACE(std::string(theme) + " " + lang + " " + std::to_string(scale));
        get_theme_manager().set_theme(theme);
        get_translation_manager().set_language(lang);
        get_scale_manager().set_scale(scale);
        bar->setValue(bar->maximum() / 2);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !chat->scroll_pending(); }, 5000));
        // The shade spans the chat's viewport (not its scroll bar) below both groups.
        EXPECT_EQ(shade->geometry().topLeft(), QPoint(0, 0));
        EXPECT_EQ(shade->width(), chat->viewport()->width());
        // QRect::bottom() is the last row inside the rectangle, hence the + 1. A group at y = 8
        // with a height of 32 has bottom() 39 and the band has to be solid for 40 rows.
        EXPECT_GE(shade->solid_height(), window->toolbar()->geometry().bottom() + 1);
        EXPECT_GE(shade->solid_height(), window->user_info()->geometry().bottom() + 1);
        const QColor background = area->palette().color(QPalette::Window);
        const QRect groups[] = {window->toolbar()->geometry(), window->user_info()->geometry()};
        // Pixels of the band outside both groups that differ from the background.
        auto chat_pixels = [&](const QImage& image) {
          int n = 0;
          for (int y = 0; y < shade->solid_height(); ++y)
            for (int x = 0; x < shade->width(); ++x) {
              if (groups[0].contains(x, y) || groups[1].contains(x, y)) continue;
              if (image.pixelColor(x, y).rgb() != background.rgb()) ++n;
            }
          return n;
        };
        // The same scene is taken without and with the shade. The bare picture is the control: if
        // no text lay under the band, the second count would be 0 whatever the shade did.
        shade->hide();
        const QImage bare = area->grab().toImage();
        shade->show();
        const QImage shaded = area->grab().toImage();
        EXPECT_GT(chat_pixels(bare), 0);  // there is chat under the band to hide
        EXPECT_EQ(chat_pixels(shaded), 0);
        // Rounded, because 1.1 * 100 is not exactly 110 in floating point.
        const QString name = QStringLiteral("%1/main_window_shade_%2_%3_%4.png").arg(dir, theme, lang).arg(std::lround(scale * 100));
        EXPECT_TRUE(window->grab().save(name)) << name.toStdString();
      }
  // Scrolled to the top, the first entry starts below the band.
  bar->setValue(0);
  QWidget* first = chat->list_widgets().front();
  // The space above the first entry is part of the scrolled content, so the start of a chat can be
  // read although the chat area reaches up behind the controls.
  EXPECT_GE(first->mapTo(area, QPoint(0, 0)).y(), shade->height());
  // The settings page has no chat under the controls: no shade there.
  QTest::mouseClick(window->settings_button(), Qt::LeftButton);
  EXPECT_FALSE(shade->isVisible());
  QTest::mouseClick(window->settings_button(), Qt::LeftButton);
  EXPECT_TRUE(shade->isVisible());
}

// The avatars of the window and of the settings page stay circles at every scale: sides equal,
// the corners and the points just inside them show what lies behind the avatar (a square
// covers them), the points just inside its edges show the avatar.
TEST_F(MainWindowTest, AvatarIsACircleAtEveryScale) {
  settings::set_account_info("maria", "");
  script({});
  open();
  auto check_round = [](QPushButton* avatar) {
    // Drawn over its own parent: a widget grabbed alone is first filled with its background.
    QWidget* parent = avatar->parentWidget();
    const QImage around = parent->grab().toImage();
    const QRect box = avatar->geometry();
    // The colour just left of the avatar at half height is the reference for what lies behind it;
    // the corners must show the same.
    const QRgb behind = around.pixel(box.left() - 1, box.center().y());
    const QImage image = around.copy(box);
    const int s = box.width();
    SCOPED_TRACE("size " + std::to_string(s));
    EXPECT_EQ(box.height(), s);
    // A circle leaves about 14.6 % of the side free along each diagonal, so a point 8 % in from
    // both edges is still outside it. At a side of 100 that is the point (8, 8), with the circle
    // starting near 14.6.
    const int in = s * 8 / 100;  // clear of the edge's antialiasing at every size
    for (const QPoint p : {QPoint(0, 0), QPoint(s - 1, 0), QPoint(0, s - 1), QPoint(s - 1, s - 1), QPoint(in, in),
                           QPoint(s - 1 - in, in), QPoint(in, s - 1 - in), QPoint(s - 1 - in, s - 1 - in)})
      EXPECT_EQ(image.pixel(p), behind) << p.x() << "," << p.y();
    // Two pixels inside the middle of each edge: s - 3 is the mirror image of 2. A circle drawn
    // too small for its box would leave the background visible there.
    for (const QPoint p : {QPoint(s / 2, 2), QPoint(2, s / 2), QPoint(s / 2, s - 3), QPoint(s - 3, s / 2)})
      EXPECT_NE(image.pixel(p), behind) << p.x() << "," << p.y();
  };
  for (int percent = 50; percent <= 300; percent += 5) {
    SCOPED_TRACE(std::to_string(percent) + "%");
    get_scale_manager().set_scale(percent / 100.0);
    // Makes sure that the manager took over this step and did not round or clamp it; otherwise a
    // size would be tested twice under a wrong name.
    ASSERT_EQ(get_scale_manager().scale_percent(), percent);
    check_round(window->avatar_button());
  }
  QTest::mouseClick(window->settings_button(), Qt::LeftButton);
  for (int percent = 50; percent <= 300; percent += 5) {
    SCOPED_TRACE("settings page " + std::to_string(percent) + "%");
    get_scale_manager().set_scale(percent / 100.0);
    check_round(window->settings_page()->avatar_button());
  }
}

// The context label shows its whole text as soon as the text changes (a count that gains a
// digit), at every scale and in both languages, and it stays inside the window and clear of the
// user info.
TEST_F(MainWindowTest, ContextLabelShowsItsWholeTextWhenItsCountGrows) {
  settings::set_account_info("maria", "");
  script({});
  open();
  QLabel* label = window->context_label();
  for (const char* lang : {"en", "ru"})
    for (int percent : {50, 100, 110, 150, 200, 300}) {
      get_translation_manager().set_language(lang);
      get_scale_manager().set_scale(percent / 100.0);
      for (const char* count : {"5", "9999", "60500", "87500", "100000", "1234567", "42"}) {
        const QString text = QStringLiteral("%1 / 100000").arg(QLatin1String(count));
        SCOPED_TRACE(std::string(lang) + " " + std::to_string(percent) + "% " + sstr(text));
        label->setText(text);
        // Four conditions together: the label is as wide as it asks for, its inner width holds the
        // text in the current font, it lies inside the window, and the toolbar does not overlap
        // the user info. They are polled because the layout follows the text a moment later.
        auto whole = [&] {
          const QRect in_window(label->mapTo(window.data(), QPoint(0, 0)), label->size());
          return label->width() >= label->sizeHint().width() &&
                 label->contentsRect().width() >= label->fontMetrics().horizontalAdvance(text) &&
                 window->rect().contains(in_window) &&
                 !window->toolbar()->geometry().intersects(window->user_info()->geometry());
        };
        EXPECT_TRUE(QTest::qWaitFor(whole, 5000));
        // The toolbar has to grow to the left: its right edge stays 8 px from the stack's edge
        // however wide the label becomes.
        EXPECT_EQ(window->toolbar()->x() + window->toolbar()->width() + 8, window->stack()->width());
      }
    }
}

// ---- the history panel in the window ----

using test::set_updated;
using test::type_text;

// Fields not set here keep their defaults, so the entry counts as an ordinary message.
history::Entry stored(Message message, std::int64_t created_ms) {
  history::Entry e;
  e.message = std::move(message);
  e.created_ms = created_ms;
  return e;
}

// Takes fractions of a day: 0.01 is 864000 ms, a little over 14 minutes.
std::int64_t days_ago(double days) {
  return QDateTime::currentMSecsSinceEpoch() - static_cast<std::int64_t>(days * 86400000.0);
}

class HistoryWindowTest : public MainWindowTest {
 protected:
  std::string history_file() const { return work.filePath("history.db").toStdString(); }

  // Conversations written straight into the database before the window opens, as an earlier
  // run of the program would have left them: (first user text, answer, age in days).
  std::vector<history::ConversationId> seed(const std::vector<std::tuple<std::string, std::string, double>>& talks) {
    std::vector<history::ConversationId> ids;
    history::HistoryDb db(history_file());
    EXPECT_TRUE(db.status().writable()) << db.status().detail;
    for (const auto& [question, answer, age] : talks) {
      const std::int64_t at = days_ago(age);
      ids.push_back(db.append(0, {stored(Message::user(question), at), stored(Message::assistant(answer), at + 1000)}));
    }
    // Done after the appends, so that the ages asked for are the final ones. Each conversation
    // then counts as last used the given number of days ago.
    for (std::size_t i = 0; i < talks.size(); ++i) set_updated(history_file(), ids[i], days_ago(std::get<2>(talks[i])));
    return ids;
  }

  MainWindow* open_with_history() {
    MainWindowOptions options;
    options.history_path = history_file();
    return open(options);
  }

  HistoryPanel* panel() const { return window->history_panel(); }

  // Opens the panel and waits until it lists `count` conversations.
  void show_panel(std::int64_t count) {
    // The button toggles, so it is clicked only when the panel is closed. A failing ASSERT in this
    // helper ends the helper and not the calling test.
    if (!window->is_history_open()) QTest::mouseClick(window->history_button(), Qt::LeftButton);
    ASSERT_TRUE(window->is_history_open());
    // Both parts are needed: the count may already fit while a newer load is still under way, and
    // that load could replace the rows afterwards.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel()->is_loading() && panel()->model()->conversation_count() == count; }, 10000))
        << panel()->model()->conversation_count();
  }

  void click_row_of(history::ConversationId id) {
    const int row = panel()->model()->row_of(id);
    ASSERT_GE(row, 0);
    QListView* list = panel()->list_view();
    list->scrollTo(panel()->model()->index(row));
    const QRect rect = list->visualRect(panel()->model()->index(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  }

  // Answers the open confirmation with its delete (true) or cancel button.
  void answer_confirmation(bool delete_it) {
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      box = panel()->confirmation();
      return box && box->isVisible();
    }, 5000));
    auto* button = box->findChild<QPushButton*>(delete_it ? QStringLiteral("confirm_delete") : QStringLiteral("cancel_delete"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // Asks the store and not the panel, so a row that merely vanished from the list is not taken for
  // a deletion.
  std::int64_t stored_count() { return test::run(window->history()->count()); }
};

TEST_F(HistoryWindowTest, ToolbarButtonAndCtrlHToggleThePanel) {
  seed({{"Plan a trip to Oslo", "Take the night train.", 0.01}});
  open_with_history();
  EXPECT_FALSE(window->is_history_open());
  EXPECT_EQ(window->history_button()->accessibleName(), QStringLiteral("Conversation history (Ctrl+H)"));
  show_panel(1);
  // Every control of the panel can be found by its name.
  for (QWidget* w : std::initializer_list<QWidget*>{panel()->new_button(), panel()->search_field(), panel()->list_view(),
                                                    panel()->rename_button(), panel()->delete_button()})
    EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
  InputTextEdit* edit = window->input_area()->text_edit();
  edit->setFocus();
  // The shortcut is pressed in the input field because that is where the focus normally is; the
  // field must let it through.
  QTest::keyClick(edit, Qt::Key_H, Qt::ControlModifier);
  EXPECT_FALSE(window->is_history_open());
  QTest::keyClick(edit, Qt::Key_H, Qt::ControlModifier);
  EXPECT_TRUE(window->is_history_open());
  get_translation_manager().set_language("ru");
  EXPECT_EQ(window->history_button()->accessibleName(), QStringLiteral("История разговоров (Ctrl+H)"));
  EXPECT_EQ(panel()->new_button()->text(), QStringLiteral("Новый разговор"));
}

// Opening a stored conversation shows its messages and gives the model exactly them: the next
// request carries the old exchange before the new question.
TEST_F(HistoryWindowTest, OpeningAConversationRestoresItsChatAndContext) {
  const auto ids = seed({{"Plan a trip to Oslo", "Take the night train.", 2}, {"Something else", "Sure.", 0.01}});
  script({answer_reply("It leaves at ten.")});
  open_with_history();
  show_panel(2);
  click_row_of(ids[0]);
  // The conversation is loaded from the database after the click, so the panel's mark is awaited
  // before the chat is read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->current() == ids[0]; }, 10000));
  const auto shown = entries();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::make_pair(std::string("user"), std::string("Plan a trip to Oslo")));
  EXPECT_EQ(shown[1], std::make_pair(std::string("assistant"), std::string("Take the night train.")));

  type_and_send("And when does it leave?");
  ASSERT_TRUE(wait_idle());
  std::vector<test::RecordedRequest> turns;
  for (const auto& r : env->service.requests())
    if (is_main_model(r) && !is_side_request(r) && !is_summary_request(r)) turns.push_back(r);
  ASSERT_FALSE(turns.empty());
  std::vector<std::pair<std::string, std::string>> sent;
  const Json body = turns.back().json();
  for (const Json& m : body["messages"])
    if (m.value("role", "") != "system") sent.emplace_back(m.value("role", ""), m["content"].is_string() ? m["content"].get<std::string>() : "");
  // At least three: the two restored messages and the new question. System messages are left out
  // above, so index 0 is the first thing the user said.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::make_pair(std::string("user"), std::string("Plan a trip to Oslo")));
  EXPECT_EQ(sent[1], std::make_pair(std::string("assistant"), std::string("Take the night train.")));
  EXPECT_EQ(sent[2].first, "user");
  EXPECT_NE(sent[2].second.find("And when does it leave?"), std::string::npos);
}

// Like a manual compaction, switching and New wait for the running request: the button is
// off, Ctrl+N and a click on another conversation change nothing; afterwards both work.
TEST_F(HistoryWindowTest, SwitchingAndNewAreNotOfferedWhileARequestRuns) {
  const auto ids = seed({{"Plan a trip to Oslo", "Take the night train.", 1}});
  auto gate = std::make_shared<test::ReplyGate>();
  FakeReply held = answer_reply("the answer that was held back");
  held.gate = gate;
  script({held});
  open_with_history();
  show_panel(1);
  EXPECT_TRUE(panel()->new_button()->isEnabled());
  type_and_send("hello");
  // From here on the request is held at the gate, so the checks below look at a window that is
  // certainly busy.
  ASSERT_TRUE(QTest::qWaitFor([&] { return count_requests(env, is_main_model) >= 1; }, 20000));
  ASSERT_TRUE(window->is_request_running());
  EXPECT_FALSE(panel()->new_button()->isEnabled());
  EXPECT_FALSE(panel()->switching_allowed());
  QTest::keyClick(window->input_area()->text_edit(), Qt::Key_N, Qt::ControlModifier);
  click_row_of(ids[0]);
  QCoreApplication::processEvents();  // whatever the click and Ctrl+N queued has run; nothing may have started
  EXPECT_TRUE(window->is_request_running());
  // The panel marks the conversation being written (the new one), not the row clicked.
  EXPECT_NE(panel()->current(), ids[0]);
  // The typed message has already created a conversation of its own, since messages are saved
  // before the request goes out.
  EXPECT_EQ(panel()->current(), window->recorder()->conversation_id());
  ASSERT_FALSE(entries().empty());
  EXPECT_EQ(entries().front(), std::make_pair(std::string("user"), std::string("hello")));

  gate->open();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(panel()->new_button()->isEnabled());
  click_row_of(ids[0]);
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->current() == ids[0]; }, 10000));
  EXPECT_EQ(entries().front(), std::make_pair(std::string("user"), std::string("Plan a trip to Oslo")));
  // New (Ctrl+N) empties the window for a new conversation.
  QTest::keyClick(window->input_area()->text_edit(), Qt::Key_N, Qt::ControlModifier);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(panel()->current(), 0);
  // Only the system prompt is left, so the next question goes to the model without the
  // conversation that was open before.
  EXPECT_EQ(window->agent()->context.get_messages().size(), 1u);
}

TEST_F(HistoryWindowTest, DeletingAsksFirstAndTheOpenConversationMakesWayForANewOne) {
  const auto ids = seed({{"Plan a trip to Oslo", "Take the night train.", 1}, {"Bake bread", "Use rye.", 3},
                         {"Fix the bike", "Oil the chain.", 10}});
  open_with_history();
  show_panel(3);
  click_row_of(ids[0]);
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->current() == ids[0]; }, 10000));
  ASSERT_FALSE(entries().empty());

  QTest::mouseClick(panel()->delete_button(), Qt::LeftButton);
  answer_confirmation(false);
  // Cancel must leave both the store and the open chat as they were; the second round then starts
  // from the same state.
  EXPECT_EQ(stored_count(), 3);
  EXPECT_FALSE(entries().empty());
  QTest::mouseClick(panel()->delete_button(), Qt::LeftButton);
  answer_confirmation(true);
  // The deletion and the reload of the list happen after the click. Waiting for the new count and
  // for the end of loading makes the checks below read the final list.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->model()->conversation_count() == 2 && !panel()->is_loading(); }, 10000));
  EXPECT_EQ(stored_count(), 2);
  EXPECT_EQ(panel()->model()->row_of(ids[0]), -1);
  EXPECT_TRUE(entries().empty());
  // The deleted conversation was the open one. Going on in it would write to something that no
  // longer exists, so the window falls back to 0, a new conversation.
  EXPECT_EQ(panel()->current(), 0);

  // "Delete all history" on the settings page asks the same way.
  QTest::mouseClick(window->settings_button(), Qt::LeftButton);
  QPushButton* all = window->settings_page()->delete_history_button();
  EXPECT_EQ(all->accessibleName(), QStringLiteral("Delete all history"));
  QTest::mouseClick(all, Qt::LeftButton);
  answer_confirmation(false);
  EXPECT_EQ(stored_count(), 2);
  QTest::mouseClick(all, Qt::LeftButton);
  answer_confirmation(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return stored_count() == 0; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->model()->conversation_count() == 0 && !panel()->is_loading(); }, 10000));
  // Deleting the history empties the database but keeps its file, which the open window goes on
  // using.
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(history_file())));
}

// Pictures of the panel for people to look at: both themes and languages, the list and a
// search, under the build folder (gallery/).
TEST_F(HistoryWindowTest, PanelScreenshots) {
  // The ages run from minutes to a month, so that the list shows recent and old conversations
  // together, with titles in both languages.
  seed({{"Помоги с продажами\nПодготовь отчёт за квартал", "Готово: отчёт в файле sales.xlsx.", 0.01},
        {"Draft a reply to the landlord about the heating", "Here is a polite draft.", 0.02},
        {"Trip planning: Oslo in May", "Take the night train.", 1},
        {"Сравни два отчёта и найди расхождения", "Расхождения в строках 12 и 40.", 3},
        {"Convert the CSV report to a chart", "The chart is saved as chart.png.", 5},
        {"Старый вопрос про Python venv", "Используйте python3 -m venv.", 30}});
  open_with_history();
  window->resize(1000, 640);
  show_panel(6);
  const QString dir = QStringLiteral(KORVEX_BINARY_DIR "/gallery");
  QDir().mkpath(dir);
  for (const char* theme : {"light", "dark"}) {
    for (const char* language : {"en", "ru"}) {
      get_theme_manager().set_theme(theme);
      get_translation_manager().set_language(language);
      panel()->search_field()->clear();
      // Clearing the field starts a new load. The picture must wait until the search results of
      // the previous round are gone.
      ASSERT_TRUE(QTest::qWaitFor([&] { return !panel()->model()->is_search() && !panel()->is_loading(); }, 10000));
      QApplication::processEvents();
      const QString suffix = QStringLiteral("%1_%2").arg(QString::fromLatin1(theme), QString::fromLatin1(language));
      EXPECT_TRUE(window->grab().save(QStringLiteral("%1/history_panel_%2.png").arg(dir, suffix)));
      // Typed in capitals although the stored texts use small letters: the search has to ignore
      // case, for Cyrillic as well as Latin letters.
      type_text(panel()->search_field(), QString::fromUtf8(std::string(language) == "ru" ? "ОТЧЁТ" : "REPORT"));
      ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->model()->is_search() && !panel()->is_loading(); }, 10000));
      EXPECT_GE(panel()->model()->conversation_count(), 1);
      QApplication::processEvents();
      EXPECT_TRUE(window->grab().save(QStringLiteral("%1/history_search_%2.png").arg(dir, suffix)));
    }
  }
  panel()->search_field()->clear();
}

TEST_F(MainWindowTest, UserServersConnectBesideTheWindowAndTheirToolsRunBehindTheDialog) {
  // One server that never finishes its handshake and one that is quick: the window is ready
  // at once, and the quick one's tool joins the request as soon as it is there.
  const std::string peer = std::string(KORVEX_SOURCE_DIR) + "/tests/peers/mcp_stdio_peer.py";
  const std::string path = work.filePath("mcp.json").toStdString();
  Json servers = Json::object();
  servers["slow"] = {{"command", "python3"}, {"args", {peer, "--mode", "silent"}}};
  servers["quick"] = {{"command", "python3"}, {"args", {peer, "--tools", "quick_tool", "--label", "quick"}}};
  test::write_file(path, Json{{"mcpServers", servers}}.dump());
  script({calls_reply(Json::array({call("q", "quick_tool", {{"text", "x"}, {"n", 2}})})), answer_reply("The tool has run, twenty-plus chars.")});
  MainWindowOptions options;
  options.user_servers_path = path;
  open(options);
  const auto state_of = [&](const std::string& name) {
    for (const auto& info : window->registry()->user_servers())
      if (info.name == name) return info.state;
    return ServerState::Stopped;
  };
  EXPECT_EQ(state_of("slow"), ServerState::Starting);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state_of("quick") == ServerState::Connected; }, 20000));

  type_and_send("use the tool");
  PermissionDialog* dialog = wait_dialog();
  ASSERT_NE(dialog, nullptr);
  // The question names the tool as the model called it, the server that runs it, and every
  // argument by name.
  EXPECT_NE(dialog->description_view()->source_html().indexOf(QStringLiteral("quick_tool@quick text=&quot;x&quot; n=2")), -1)
      << dialog->description_view()->source_html().toStdString();
  QTest::keyClick(dialog, Qt::Key_1);
  ASSERT_TRUE(wait_idle());

  std::vector<test::RecordedRequest> main_requests;
  for (const auto& r : env->service.requests())
    if (is_main_model(r)) main_requests.push_back(r);
  ASSERT_EQ(main_requests.size(), 2u);
  std::vector<std::string> offered;
  const Json first = main_requests[0].json();
  for (const auto& tool : first["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "quick_tool"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "finish"), offered.end());
  // The tool's answer went back to the model.
  EXPECT_NE(main_requests[1].body.find("quick_tool from quick"), std::string::npos);
  EXPECT_EQ(state_of("slow"), ServerState::Starting);
}


// A screen reader inside the process: it walks the whole tree from the window, as an assistive
// tool does right after something changed (where the platform's bridge is real, the events it
// announces go out to the stand-in reader on the bus as well). Every node it reaches is read as
// such a tool reads it: name, description, value, role, state, bounds, actions and, where it has
// text, the whole text and what lies at its offsets; and a child is asked for by the index it had
// before. What a node says about its own text and children must hold together.
class ScreenReader {
 public:
  explicit ScreenReader(QWidget* root) : _root(root) {}

  // Walks the tree from the window; returns the texts of the nodes read (names and text).
  QStringList read_tree() {
    QStringList texts;
    read(QAccessible::queryAccessibleInterface(_root), texts, 0);
    // Every widget alive is found as itself: a node left over from a widget that died at the
    // same address would answer for it with nothing behind it.
    for (QWidget* widget : _root->findChildren<QWidget*>()) {
      QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
      if (!node || !node->isValid() || node->object() != widget) {
        problems.push_back(std::string("a stale node for a live ") + widget->metaObject()->className() + " " +
                           widget->objectName().toStdString());
      }
    }
    return texts;
  }

  std::vector<std::string> problems;

 private:
  void problem(QAccessibleInterface* node, const std::string& what) {
    const QObject* object = node->object();
    problems.push_back(what + " (" + (object ? object->metaObject()->className() : "no object") + " " +
                       (object ? object->objectName().toStdString() : "") + ")");
  }

  void read(QAccessibleInterface* node, QStringList& texts, int depth) {
    if (!node || !node->isValid() || depth > 64) return;
    const QString name = node->text(QAccessible::Name);
    (void)node->text(QAccessible::Description);
    (void)node->text(QAccessible::Value);
    (void)node->text(QAccessible::Help);
    (void)node->role();
    (void)node->state();
    (void)node->rect();
    (void)node->window();
    if (!name.isEmpty()) texts << name;
    if (QAccessibleActionInterface* actions = node->actionInterface()) (void)actions->actionNames();
    if (QAccessibleValueInterface* value = node->valueInterface()) (void)value->currentValue();
    if (QAccessibleTextInterface* text = node->textInterface()) read_text(node, text, texts);
    QAccessibleInterface* parent = node->parent();
    if (parent && parent->isValid() && depth > 0 && parent->indexOfChild(node) < 0) problem(node, "not a child of its parent");
    const int count = node->childCount();
    // A reader asks for a child by the index it learned before the node lost children.
    if (node->child(count) || node->child(count + 1)) problem(node, "a child past the last one");
    for (int i = 0; i < count; ++i) {
      QAccessibleInterface* child = node->child(i);
      if (!child) {
        problem(node, "child " + std::to_string(i) + " of " + std::to_string(count) + " is missing");
        continue;
      }
      read(child, texts, depth + 1);
    }
  }

  void read_text(QAccessibleInterface* node, QAccessibleTextInterface* text, QStringList& texts) {
    const int count = text->characterCount();
    if (count < 0) return problem(node, "negative character count");
    const QString whole = text->text(0, count);
    if (whole.size() != count) problem(node, "text of " + std::to_string(whole.size()) + " characters for a count of " + std::to_string(count));
    if (!whole.isEmpty()) texts << whole;
    (void)text->cursorPosition();
    for (int i = 0; i < text->selectionCount(); ++i) {
      int start = -1, end = -1;
      text->selection(i, &start, &end);
      if (start < 0 || end > count || start > end) problem(node, "selection outside the text");
    }
    for (const int offset : {0, count / 2, std::max(0, count - 1), count}) {
      for (const auto boundary : {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::LineBoundary,
                                  QAccessible::SentenceBoundary, QAccessible::ParagraphBoundary}) {
        int start = -1, end = -1;
        (void)text->textAtOffset(offset, boundary, &start, &end);
        if (start > count || end > count || start > end) problem(node, "a text span beyond the text");
        (void)text->textBeforeOffset(offset, boundary, &start, &end);
        (void)text->textAfterOffset(offset, boundary, &start, &end);
      }
      int start = -1, end = -1;
      (void)text->attributes(offset, &start, &end);
      if (start > count || end > count) problem(node, "attributes beyond the text");
      (void)text->characterRect(offset);
    }
    (void)text->offsetAtPoint(node->rect().center());
  }

  QPointer<QWidget> _root;
};

// Presses a button through its accessible action, as a screen reader user does, and waits until
// the press has arrived. False when the reader would find nothing to press (hidden or disabled).
bool press_accessibly(QAbstractButton* button) {
  if (!button || !button->isVisible() || !button->isEnabled()) return false;
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(button);
  if (!node || !node->actionInterface()) return false;
  QSignalSpy clicked(button, &QAbstractButton::clicked);
  node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  return clicked.count() > 0 || clicked.wait(5000);
}

// With a screen reader reading along, Stop, Clear, New conversation and opening another
// conversation from the history, in every phase of a request and of a compaction, in a chat long
// enough to scroll and while a large tool group grows: the window never reads freed memory, the
// tree read right after each action and then again holds together, and the window answers after.
TEST_F(HistoryWindowTest, ScreenReaderReadsAlongThroughStopClearNewAndOpeningInEveryPhase) {
  // A short conversation to open as the action, and for each run a long one to open first, so
  // that the chat scrolls (a run adds to the one it opened, and may compact it).
  constexpr int RUNS = 8 * 4;
  history::ConversationId short_talk = 0;
  std::vector<history::ConversationId> long_talks;
  {
    history::HistoryDb db(history_file());
    ASSERT_TRUE(db.status().writable()) << db.status().detail;
    short_talk = db.append(0, {stored(Message::user("Bake bread"), days_ago(3)), stored(Message::assistant("Use rye."), days_ago(3) + 1000)});
    for (int run = 0; run < RUNS; ++run) {
      std::vector<history::Entry> talk;
      const std::int64_t at = days_ago(1) + run * 100000;
      for (int i = 0; i < 12; ++i) {
        talk.push_back(stored(Message::user("Question " + std::to_string(i) + " about the long trip"), at + i * 2000));
        talk.push_back(stored(Message::assistant("## Answer " + std::to_string(i) + "\n\nTake the **night train**, then a `bus`.\n\n- one\n- two\n"), at + i * 2000 + 1000));
      }
      long_talks.push_back(db.append(0, talk));
    }
  }
  auto scripts = route(env);
  std::shared_ptr<test::ReplyGate> gate;
  auto gated = [&](FakeReply reply) {
    gate = std::make_shared<test::ReplyGate>();
    reply.gate = gate;
    return reply;
  };
  int summaries_before = 0;
  auto summary_asked = [&] { return count_requests(env, is_summary_request) > summaries_before; };
  const std::string target = work.filePath("asked.txt").toStdString();
  auto tool_lines = [&] {
    ToolGroupWidget* group = window->chat_view()->current_tool_group();
    return group ? group->message_count() : 0;
  };

  open_with_history();
  window->resize(720, 520);
  show_panel(RUNS + 1);
  ScreenReader reader(window.data());

  struct Phase {
    const char* name;
    std::function<bool()> enter;  // brings the window there; false when it did not get there
  };
  using P = MainWindow::Phase;
  const std::vector<Phase> phases = {
      {"idle", [&] { return window->phase() == P::Idle; }},
      {"waiting for the model",
       [&] {
         scripts->turns.push_back(gated(answer_reply("too late to be shown")));
         const int before = count_requests(env, is_main_model);
         type_and_send("go");
         return QTest::qWaitFor([&] { return count_requests(env, is_main_model) > before; }, 20000) &&
                window->phase() == P::Requesting;
       }},
      {"waiting for a permission answer",
       [&] {
         settings_store->set_permissions_enabled(true);
         scripts->turns.push_back(calls_reply(Json::array({call("w", "local_pc", {{"action", "write"}, {"path", target}, {"content", "x"}})})));
         type_and_send("write");
         return wait_dialog() != nullptr && window->phase() == P::Requesting;
       }},
      {"a large tool group growing",
       [&] {
         settings_store->set_permissions_enabled(false);
         Json calls = Json::array();
         for (int i = 0; i < 40; ++i)
           calls.push_back(call("e" + std::to_string(i), "local_pc", {{"action", "shell"}, {"command", "echo line " + std::to_string(i)}}));
         calls.push_back(call("s", "local_pc", {{"action", "shell"}, {"command", "sleep 30"}}));
         scripts->turns.push_back(calls_reply(std::move(calls)));
         type_and_send("many");
         // Read along while the group re-renders with every line.
         return QTest::qWaitFor([&] {
                  reader.read_tree();
                                    return tool_lines() >= 40;
                }, 30000) &&
                window->phase() == P::Requesting;
       }},
      {"unrolling an answer while the model works on",
       [&] {
         scripts->turns.push_back(calls_reply(Json::array({call("m", "message", {{"text", std::string(400, 'u')}})})));
         scripts->turns.push_back(gated(answer_reply("too late to be shown")));
         const int before = count_requests(env, is_main_model);
         type_and_send("long");
         return QTest::qWaitFor([&] { return count_requests(env, is_main_model) == before + 2; }, 20000) &&
                window->is_fake_streaming() && window->phase() == P::Requesting;
       }},
      {"compacting inside a request",
       [&] {
         summaries_before = count_requests(env, is_summary_request);
         scripts->turns.push_back(with_usage(FakeChatService::assistant(std::nullopt, Json::array({call("m", "message", {{"text", "working"}})})), 130000));
         scripts->summaries.push_back(gated(FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("A summary.")))));
         type_and_send("big");
         return QTest::qWaitFor(summary_asked, 20000) && window->phase() == P::Compacting && window->is_request_running();
       }},
      {"compacting on the button",
       [&] {
         summaries_before = count_requests(env, is_summary_request);
         scripts->summaries.push_back(gated(FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("A summary.")))));
         if (!press_accessibly(window->compact_button())) return false;
         return QTest::qWaitFor(summary_asked, 20000) && window->phase() == P::Compacting;
       }},
      {"compacting after a request",
       [&] {
         summaries_before = count_requests(env, is_summary_request);
         scripts->turns.push_back(with_usage(FakeChatService::assistant(std::nullopt, Json::array({call("m", "message", {{"text", "a large answer"}}), call("f", "finish")})), 110000));
         scripts->summaries.push_back(gated(FakeReply::json(FakeChatService::completion_body(FakeChatService::assistant("A summary.")))));
         type_and_send("grow");
         return QTest::qWaitFor(summary_asked, 20000) && window->phase() == P::Compacting && !window->is_request_running();
       }},
  };

  // Each action as the user reaches it: the buttons through their accessible action, the
  // history through a click on its row. A control that is off in a phase is not pressed.
  struct Action {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Action> actions = {
      {"Stop", [&] { press_accessibly(window->input_area()->stop_button); }},
      {"Clear", [&] { EXPECT_TRUE(press_accessibly(window->clear_button())); }},
      {"New conversation", [&] { press_accessibly(panel()->new_button()); }},
      {"opening another conversation",
       [&] {
         if (!panel()->switching_allowed()) return;
         click_row_of(short_talk);
         EXPECT_TRUE(QTest::qWaitFor([&] { return panel()->current() == short_talk; }, 10000));
       }},
  };

  ASSERT_EQ(phases.size() * actions.size(), static_cast<std::size_t>(RUNS));
  int pings = 0;
  int run = 0;
  QPointer<MessageWidget> last_answer;
  for (const Phase& phase : phases) {
    for (const Action& action : actions) {
      SCOPED_TRACE(std::string(action.name) + " while " + phase.name);
      gate.reset();
      // A long conversation first, scrolled to its end.
      ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->switching_allowed(); }, 20000));
      const history::ConversationId long_talk = long_talks[static_cast<std::size_t>(run++)];
      click_row_of(long_talk);
      ASSERT_TRUE(QTest::qWaitFor([&] { return panel()->current() == long_talk; }, 10000));
      ASSERT_TRUE(QTest::qWaitFor([&] { return window->chat_view()->verticalScrollBar()->maximum() > 0; }, 10000));
      reader.read_tree();
      ASSERT_TRUE(phase.enter());
      reader.read_tree();
      
      // The user clicked into the newest answer's text (it has the focus) and the pointer rests
      // on the newest entry.
      for (const auto& id : window->chat_view()->message_ids())
        if (MessageWidget* m = window->chat_view()->message(id); m && m->role() == "assistant") last_answer = m;
      if (last_answer) QTest::mouseClick(last_answer->content_view(), Qt::LeftButton, {}, QPoint(4, 4));
      if (const auto shown = window->chat_view()->list_widgets(); !shown.empty())
        QTest::mouseMove(shown.back(), shown.back()->rect().center());
      action.run();
      // Read right after the action, before anything else has run, and once its aftermath has.
      reader.read_tree();
      QCoreApplication::processEvents();
      reader.read_tree();

      // Whatever was still waiting may now answer: it must change nothing.
      if (gate) gate->open();
      if (auto* dialog = window->findChild<PermissionDialog*>()) dialog->reject();
      // New and opening are refused while a request runs: it is stopped now, a tool with it.
      if (window->is_request_running()) press_accessibly(window->input_area()->stop_button);
      ASSERT_TRUE(QTest::qWaitFor([&] {
                return window->phase() == P::Idle;
      }, 20000));
      ASSERT_TRUE(wait_idle());

      const int turns_before = count_requests(env, is_main_model);
      type_and_send(QStringLiteral("ping %1").arg(++pings));
      ASSERT_TRUE(QTest::qWaitFor([&] { return count_requests(env, is_main_model) > turns_before; }, 20000));
      ASSERT_TRUE(wait_idle());
      const QStringList texts = reader.read_tree();
            EXPECT_TRUE(texts.contains(QStringLiteral("pong, the window still answers")))
          << "the answer is read out: " << texts.join(QStringLiteral(" | ")).left(400).toStdString();
      EXPECT_EQ(reader.problems, std::vector<std::string>{});
      reader.problems.clear();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "an answer that came after Stop or Clear ran nothing";
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// A tool server's questions reach the window: one dialog at a time, answered in the window,
// and declined once the window can no longer ask.
TEST_F(MainWindowTest, ToolServerQuestionsOpenOneDialogAtATimeAndAreDeclinedWhenNoWindowCanAsk) {
  if (!std::getenv("KORVEX_PEERS_DIR")) GTEST_SKIP() << "KORVEX_PEERS_DIR is not set (scripts/test sets it)";
  open();
  auto client = std::make_shared<MCPClient>("questions");
  window->registry()->add_client(client);  // takes the window's question handler
  test::run(client->connect_stdio("node", {std::string(KORVEX_SOURCE_DIR) + "/tests/peers/mcp_question_server.mjs"}));
  ASSERT_TRUE(window->registry()->has_tool("ask_many"));

  auto visible_questions = [&] {
    std::vector<ElicitationDialog*> shown;
    for (auto* d : window->findChildren<ElicitationDialog*>())
      if (d->isVisible()) shown.push_back(d);
    return shown;
  };
  std::optional<SkillResult> two;
  auto ask_two = [&]() -> QCoro::Task<void> {
    Json args = Json::object();
    args["count"] = 2;
    two = co_await window->registry()->call_tool("ask_many", std::move(args));
  };
  auto asking = ask_two();
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible_questions().size() == 1; }, 20000));
  QPointer<ElicitationDialog> first = visible_questions()[0];
  EXPECT_EQ(first->windowModality(), Qt::WindowModal);
  EXPECT_EQ(first->findChild<QLabel*>("elicitation_from")->text(), QStringLiteral("The tool server “questions” asks:"));
  QTest::mouseClick(first->accept_button(), Qt::LeftButton);
  // The second waited for the first and comes alone.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto shown = visible_questions();
    return shown.size() == 1 && shown[0] != first.data();
  }, 20000));
  QTest::mouseClick(visible_questions()[0]->decline_button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return two.has_value(); }, 20000));
  EXPECT_EQ(two->output, R"([{"action":"accept","content":{"answer":"yes"}},{"action":"decline"}])");

  // The connection outside the window's registry keeps the window's handler: its questions
  // show how the window answers while it closes and once it is gone.
  window->registry()->remove_client("questions");
  std::optional<SkillResult> open_at_close;
  auto ask_one = [&](std::optional<SkillResult>* into) -> QCoro::Task<void> {
    Json args = Json::object();
    Json result = co_await client->call_tool("ask", std::move(args));
    SkillResult r;
    r.output = result["content"][0]["text"].get<std::string>();
    *into = r;
  };
  auto pending = ask_one(&open_at_close);
  ASSERT_TRUE(QTest::qWaitFor([&] { return visible_questions().size() == 1; }, 20000));
  window->close_for_logout();
  ASSERT_TRUE(QTest::qWaitFor([&] { return open_at_close.has_value(); }, 20000));
  EXPECT_EQ(open_at_close->output, R"({"action":"decline"})");
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 30000));
  std::optional<SkillResult> after;
  auto late = ask_one(&after);
  ASSERT_TRUE(QTest::qWaitFor([&] { return after.has_value(); }, 20000));
  EXPECT_EQ(after->output, R"({"action":"decline"})");
  test::run(client->close());
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// A permission the agent needs while a tool server's question is open waits its turn, and
// opens once the question is answered; Stop while it waits refuses it without a dialog.
TEST_F(MainWindowTest, APermissionDialogWaitsForAnOpenQuestion) {
  if (!std::getenv("KORVEX_PEERS_DIR")) GTEST_SKIP() << "KORVEX_PEERS_DIR is not set (scripts/test sets it)";
  open();
  auto client = std::make_shared<MCPClient>("questions");
  window->registry()->add_client(client);
  test::run(client->connect_stdio("node", {std::string(KORVEX_SOURCE_DIR) + "/tests/peers/mcp_question_server.mjs"}));
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "answered");
    const std::string target = work.filePath(stop ? "stopped.txt" : "turn.txt").toStdString();
    script({calls_reply(Json::array({call("w", "local_pc", {{"action", "write"}, {"path", target}, {"content", "x"}})})),
            answer_reply("the write was refused, as you chose")});
    std::optional<Json> answered;
    auto ask = [&]() -> QCoro::Task<void> {
      Json args = Json::object();
      answered = co_await client->call_tool("ask", std::move(args));
    };
    auto asking = ask();
    QPointer<ElicitationDialog> question;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      question = window->findChild<ElicitationDialog*>();
      return question && question->isVisible();
    }, 20000));
    type_and_send("write it");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->dialog_turns().waiting() == 1; }, 20000));
    EXPECT_EQ(window->findChild<PermissionDialog*>(), nullptr);
    if (stop) {
      QTest::mouseClick(window->input_area()->stop_button, Qt::LeftButton);
      ASSERT_TRUE(wait_idle());
      // The question was stopped with the run; the refused permission never opens.
      ASSERT_TRUE(QTest::qWaitFor([&] { return answered.has_value(); }, 20000));
      EXPECT_EQ((*answered)["content"][0]["text"], R"({"action":"cancel"})");
      EXPECT_TRUE(QTest::qWaitFor([&] { return question.isNull() && !window->dialog_turns().busy(); }, 20000));
      EXPECT_EQ(window->findChild<PermissionDialog*>(), nullptr);
    } else {
      QTest::mouseClick(question->accept_button(), Qt::LeftButton);
      PermissionDialog* permission = wait_dialog();
      ASSERT_NE(permission, nullptr);
      ASSERT_TRUE(QTest::qWaitFor([&] { return answered.has_value(); }, 20000));
      EXPECT_EQ((*answered)["content"][0]["text"], R"({"action":"accept","content":{"answer":"yes"}})");
      QTest::keyClick(permission, Qt::Key_2);
      ASSERT_TRUE(wait_idle());
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->dialog_turns().busy(); }, 20000));
  }
  window->registry()->remove_client("questions");
  test::run(client->close());
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

TEST_F(MainWindowTest, AnUnansweredQuestionClosesItselfAsCancelled) {
  if (!std::getenv("KORVEX_PEERS_DIR")) GTEST_SKIP() << "KORVEX_PEERS_DIR is not set (scripts/test sets it)";
  MainWindowOptions options;
  options.question_timeout_ms = 300;
  open(options);
  auto client = std::make_shared<MCPClient>("questions");
  window->registry()->add_client(client);
  test::run(client->connect_stdio("node", {std::string(KORVEX_SOURCE_DIR) + "/tests/peers/mcp_question_server.mjs"}));
  std::optional<Json> answered;
  auto ask = [&]() -> QCoro::Task<void> {
    Json args = Json::object();
    answered = co_await client->call_tool("ask", std::move(args));
  };
  auto asking = ask();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->findChild<ElicitationDialog*>() != nullptr; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered.has_value(); }, 20000));
  EXPECT_EQ((*answered)["content"][0]["text"], R"({"action":"cancel"})");
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->findChild<ElicitationDialog*>() == nullptr; }, 20000));
  EXPECT_FALSE(window->dialog_turns().busy());
  window->registry()->remove_client("questions");
  test::run(client->close());
}

}  // namespace
}  // namespace korvex
