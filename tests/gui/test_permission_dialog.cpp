// The permission dialog as the window uses it: opened with open() over a parent window, the
// answer read when finished arrives, the event loop running all the while.
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QTextCursor>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/permission_dialog.h"
#include "support/test_util.h"
#include "reset_appearance.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace korvex {
namespace {

// Each test builds its dialogs as locals with this window as parent. The locals are destroyed when
// the test body ends, before the fixture's window, so a dialog has already left the parent's child
// list and is not deleted twice.
class PermissionDialogTest : public ::testing::Test {
 protected:
  // The window has to be on screen before a dialog opens over it. A failed ASSERT here makes gtest
  // skip the test body, so no test runs against a hidden parent.
  void SetUp() override {
    test::reset_appearance();
    window.resize(800, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  // Opens a dialog the way the host does and waits until it is on screen.
  std::unique_ptr<PermissionDialog> open_dialog(const std::string& description = "local_pc shell rm -rf build",
                                                const std::string& risk = "DANGEROUS",
                                                const std::string& reason = "") {
    // The dialog has both a unique_ptr and a Qt parent. This works as long as the pointer goes
    // first, because a QObject takes itself off its parent's list when it is destroyed.
    auto dialog = std::make_unique<PermissionDialog>(description, risk, reason, &window);
    dialog->open();
    // EXPECT and not ASSERT, since the fatal macros need a function returning void. A dialog that
    // never appears is recorded as a failure and still returned.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }


  QWidget window;
};

// Runs five keys against four focus positions, twenty dialogs in all. An answered dialog is
// finished, so each round opens a new one.
TEST_F(PermissionDialogTest, EachKeyGivesItsAnswerWhereverTheFocusIs) {
  struct Case {
    Qt::Key key;
    bool granted;
    bool always;
    int result;
  };
  // The result code follows granted alone: Accepted when it is true, Rejected otherwise. Key 4
  // therefore gives Rejected with always set, and Escape gives the same answer as key 2.
  const Case cases[] = {
      {Qt::Key_1, true, false, QDialog::Accepted},
      {Qt::Key_2, false, false, QDialog::Rejected},
      {Qt::Key_3, true, true, QDialog::Accepted},
      {Qt::Key_4, false, true, QDialog::Rejected},
      {Qt::Key_Escape, false, false, QDialog::Rejected},
  };
  for (const Case& c : cases) {
    // With the focus where the dialog puts it, on another button, and in the selectable texts.
    for (int focus = 0; focus < 4; ++focus) {
      SCOPED_TRACE(testing::Message() << "key " << c.key << " focus " << focus);
      // The reason must not be empty here: without one reason_view() is null, and focus case 3
      // would call setFocus() through it.
      auto dialog = open_dialog("local_pc shell rm -rf build", "DANGEROUS", "Removes the build folder");
      // The spy is attached before the key is sent because finished is expected during keyClick
      // itself; the count is read straight afterwards without waiting.
      QSignalSpy finished(dialog.get(), &QDialog::finished);
      if (focus == 1) dialog->always_deny_button()->setFocus();
      if (focus == 2) dialog->description_view()->setFocus();
      if (focus == 3) dialog->reason_view()->setFocus();
      // focusWidget() gives the child that last took the focus inside this dialog, so the choice
      // of target does not depend on the window system having activated the dialog.
      QWidget* target = dialog->focusWidget();
      ASSERT_NE(target, nullptr);
      QTest::keyClick(target, c.key);
      ASSERT_EQ(finished.count(), 1);
      EXPECT_EQ(finished.at(0).at(0).toInt(), c.result);
      EXPECT_EQ(dialog->granted(), c.granted);
      EXPECT_EQ(dialog->always(), c.always);
      EXPECT_FALSE(dialog->isVisible());
    }
  }
}

TEST_F(PermissionDialogTest, ButtonsGiveTheSameAnswersAsTheirKeys) {
  struct Case {
    // A pointer to a const getter lets a table row name its button before any dialog exists; it is
    // applied to the fresh dialog of each round.
    QPushButton* (PermissionDialog::*button)() const;
    const char* caption;
    bool granted;
    bool always;
  };
  const Case cases[] = {
      {&PermissionDialog::allow_button, "(1) Allow", true, false},
      {&PermissionDialog::deny_button, "(2) Deny", false, false},
      {&PermissionDialog::always_allow_button, "(3) Always Allow", true, true},
      {&PermissionDialog::always_deny_button, "(4) Always Deny", false, true},
  };
  for (const Case& c : cases) {
    auto dialog = open_dialog();
    // The outer parentheses are needed because a call binds tighter than the member pointer
    // operator.
    QPushButton* button = ((*dialog).*(c.button))();
    EXPECT_EQ(button->text(), QString::fromUtf8(c.caption));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(dialog->granted(), c.granted) << c.caption;
    EXPECT_EQ(dialog->always(), c.always) << c.caption;
    EXPECT_EQ(dialog->result(), c.granted ? QDialog::Accepted : QDialog::Rejected);
  }
}

// Each key goes to whatever holds the focus after the previous step, so the sequence checks the
// movement as well as the end state: Right leads from Allow to Deny, Left leads back, and neither
// answers the question.
TEST_F(PermissionDialogTest, EnterRightAfterOpeningAllowsOnceAndArrowsMoveTheFocus) {
  auto dialog = open_dialog();
  EXPECT_TRUE(dialog->allow_button()->isDefault());
  EXPECT_EQ(dialog->focusWidget(), dialog->allow_button());
  QTest::keyClick(dialog->focusWidget(), Qt::Key_Right);
  EXPECT_EQ(dialog->focusWidget(), dialog->deny_button());
  QTest::keyClick(dialog->focusWidget(), Qt::Key_Left);
  EXPECT_EQ(dialog->focusWidget(), dialog->allow_button());
  EXPECT_TRUE(dialog->isVisible());
  QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(dialog->granted());
  EXPECT_FALSE(dialog->always());

  // Enter presses the focused button.
  auto second = open_dialog();
  // Allow was the default button on opening, so a Return that followed the default would grant.
  // With the focus on Deny it has to reject.
  QTest::keyClick(second->focusWidget(), Qt::Key_Right);
  QTest::keyClick(second->focusWidget(), Qt::Key_Return);
  EXPECT_FALSE(second->granted());
  EXPECT_EQ(second->result(), QDialog::Rejected);
  EXPECT_FALSE(second->isVisible());
}

TEST_F(PermissionDialogTest, OpensWindowModallyWithoutBlockingTheEventLoop) {
  // Built by hand because open_dialog() runs the event loop while it waits for the window, and
  // this test must look at the state directly after open() returns.
  auto dialog = std::make_unique<PermissionDialog>("local_pc write /tmp/x", "NEEDS_REVIEW", "", &window);
  QSignalSpy finished(dialog.get(), &QDialog::finished);
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(5);
  // The answer comes from the event loop while the dialog is open, as a user's key would.
  QTimer::singleShot(50, dialog.get(), [&] { QTest::keyClick(dialog->focusWidget(), Qt::Key_3); });
  // Both timers are armed already, yet they fire only when the event loop turns. If open() ran a
  // loop of its own until the answer, the dialog would be gone and finished counted by the next
  // checks.
  dialog->open();
  // open() has returned with the question still unanswered.
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(finished.count(), 0);
  // Turns the event loop for up to five seconds and returns once finished arrives. The ticker
  // fires every 5 ms and the key comes after 50 ms, so ticks above zero shows other events were
  // served meanwhile.
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_GT(ticks, 0);
  EXPECT_TRUE(dialog->granted());
  EXPECT_TRUE(dialog->always());
}

// Closing without an answer must count as a single refusal, with always left false so that nothing
// lasting is concluded from it.
TEST_F(PermissionDialogTest, ClosedByTheHostDeniesOnceAndFinishesOnce) {
  auto dialog = open_dialog();
  QSignalSpy finished(dialog.get(), &QDialog::finished);
  dialog->close();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
  EXPECT_FALSE(dialog->granted());
  EXPECT_FALSE(dialog->always());
  // A late key press or a second close changes nothing.
  QTest::keyClick(dialog.get(), Qt::Key_3);
  // The dialog is already finished, so this call must neither emit finished again nor change the
  // stored answer; the key press before it asked for "always allow".
  dialog->reject();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(dialog->granted());
  EXPECT_FALSE(dialog->always());
}

TEST_F(PermissionDialogTest, DescriptionAndReasonAreShownLiterally) {
  // Tags, quotes, an ampersand, double blanks and a line break are what HTML rendering would
  // swallow or collapse if the text were inserted unescaped.
  const std::string description = "local_pc shell echo \"<b>x</b>\" && cat 'a&b'  |  grep <i>\nsecond line";
  const std::string reason = "Liest <script>alert(1)</script> & löscht";
  auto dialog = open_dialog(description, "", reason);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Permission Required"));
  EXPECT_EQ(dialog->description_view()->toPlainText(), QString::fromStdString(description));
  // The view is fed HTML with a wrapper of its own, so the equal plain text above holds only if
  // the description was escaped before it was wrapped.
  EXPECT_TRUE(dialog->description_view()->source_html().startsWith(QStringLiteral("<b><code>")));
  EXPECT_TRUE(dialog->description_view()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(dialog->description_view()->isReadOnly());
  ASSERT_NE(dialog->reason_view(), nullptr);
  EXPECT_EQ(dialog->reason_view()->toPlainText(), QString::fromStdString(reason));
  EXPECT_TRUE(dialog->reason_view()->source_html().startsWith(QStringLiteral("<i>")));

  auto without = open_dialog("local_pc read /etc/hosts", "", "");
  EXPECT_EQ(without->reason_view(), nullptr);
  // Counting the child views shows that an empty reason creates no view at all, not merely a
  // hidden one.
  EXPECT_EQ(without->findChildren<LiteralTextView*>().size(), 1) << "no reason row";
}

// Every character of the description stays visible: long lines wrap at blanks, a word longer
// than the line wraps anywhere, and a text taller than the limit scrolls instead of pushing
// the buttons off the screen.
TEST_F(PermissionDialogTest, LongDescriptionsWrapAndStayWithinTheScreen) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  // A single token of 312 characters, 5 + 300 + 7, without a blank to break at.
  const std::string long_token = "/mnt/" + std::string(300, 'x') + ".tar.gz";
  std::string many_lines;
  for (int i = 0; i < 500; ++i) many_lines += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string description;
    bool scrolls;
  };
  const Case cases[] = {{"local_pc shell echo " + words, false},
                        {"local_pc shell tar czf " + long_token + " .", false},
                        {"local_pc shell " + many_lines, true}};
  for (const Case& c : cases) {
    auto dialog = open_dialog(c.description);
    // Lets pending layout and resize events run, since the sizes below are read only once.
    QCoreApplication::processEvents();
    LiteralTextView* view = dialog->description_view();
    SCOPED_TRACE(c.description.substr(0, 40));
    EXPECT_GE(dialog->width(), 450);
    EXPECT_LT(dialog->width(), 1000);
    EXPECT_LT(dialog->height(), 600);
    // The document's size is a floating-point value and the viewport's an integer, so one pixel of
    // slack absorbs rounding. The height check below does the same.
    EXPECT_LE(view->document()->size().width(), view->viewport()->width() + 1) << "nothing runs past the edge";
    EXPECT_GT(view->height(), view->fontMetrics().height() * 2);
    if (c.scrolls) {
      EXPECT_TRUE(view->verticalScrollBar()->isVisible());
    } else {
      EXPECT_GE(view->viewport()->height() + 1, static_cast<int>(view->document()->size().height()))
          << "the whole text is shown";
    }
    EXPECT_TRUE(dialog->allow_button()->isVisible());
    dialog->reject();
  }

  get_scale_manager().set_scale(1.5);
  auto scaled = std::make_unique<PermissionDialog>("x", "", "", &window);
  // The minimum width is 450 at normal scale, and 450 * 1.5 = 675. It is set during construction,
  // so this dialog is never opened.
  EXPECT_EQ(scaled->minimumWidth(), 675);
  // The scale manager is shared by the whole process and must not carry 1.5 into later code.
  get_scale_manager().reset();
}

// The code of a Python call is shown whole, monospaced and scrolling, with the buttons on the
// screen; a grab of each theme goes to the build folder to be looked at.
TEST_F(PermissionDialogTest, LongCodeIsShownWholeInAScrollingFixedPitchView) {
  // The text comes to 82 lines: this one, 40 passes of two lines each, and the deleting line last,
  // where a shortened view would lose it.
  std::string code = "import os, shutil\n";
  for (int i = 0; i < 40; ++i)
    code += "for name in sorted(os.listdir('.')):  # pass " + std::to_string(i) + "\n    print(name, os.path.getsize(name))\n";
  code += "shutil.rmtree(os.path.expanduser('~/Documents'))  # the line that matters comes last\n";
  const std::string description = "python execute in /home/user/project: " + code;
  const QString folder = QStringLiteral(KORVEX_BINARY_DIR "/gallery");
  QDir().mkpath(folder);
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    get_theme_manager().set_theme(theme);
    qApp->setStyleSheet(get_theme_manager().get_stylesheet());  // as the main window sets it
    auto dialog = open_dialog(description, "NEEDS_REVIEW", "Lists files, then deletes the Documents folder.");
    QCoreApplication::processEvents();
    LiteralTextView* view = dialog->description_view();
    EXPECT_EQ(view->toPlainText(), QString::fromStdString(description));
    // QFontInfo describes the font actually matched on this machine, while a QFont only tells what
    // was asked for.
    EXPECT_TRUE(QFontInfo(view->document()->defaultFont()).fixedPitch());
    EXPECT_TRUE(view->verticalScrollBar()->isVisible());
    EXPECT_LT(dialog->height(), 600);
    EXPECT_TRUE(dialog->allow_button()->isVisible());
    EXPECT_TRUE(dialog->always_deny_button()->isVisible());
    // The last line is reached by scrolling the view.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const QTextCursor last = view->document()->find(QStringLiteral("the line that matters"));
    // A null cursor means the text was not found, and the position check below would then say
    // nothing about the last line.
    ASSERT_FALSE(last.isNull());
    // cursorRect() is in viewport coordinates, so its centre lying inside the viewport's rectangle
    // means the line is visible after scrolling.
    EXPECT_TRUE(view->viewport()->rect().contains(view->cursorRect(last).center()));
    EXPECT_TRUE(dialog->grab().save(folder + QStringLiteral("/permission_dialog_code_%1.png").arg(theme)));
    dialog->reject();
  }
  // The style sheet and the theme belong to the whole application, so both are put back for the
  // tests that follow.
  qApp->setStyleSheet(QString());
  get_theme_manager().set_theme("light");
}

// The name has to change while the dialog exists, without building a new one. The window title in
// the next test behaves differently.
TEST_F(PermissionDialogTest, TheDescriptionViewHasATranslatedAccessibleName) {
  auto dialog = open_dialog("python execute print(1)");
  EXPECT_EQ(dialog->description_view()->accessibleName(), QStringLiteral("Action and the code it runs"));
  get_translation_manager().set_language("ru");
  EXPECT_EQ(dialog->description_view()->accessibleName(), QStringLiteral("Действие и код, который оно выполнит"));
  get_translation_manager().set_language("en");
}

TEST_F(PermissionDialogTest, TextsFollowTheLanguageAtConstruction) {
  get_translation_manager().set_language("ru");
  auto dialog = std::make_unique<PermissionDialog>("x", "", "", &window);
  // Switching back before the checks is the point: the title and the caption stay Russian only
  // because they were set in the constructor.
  get_translation_manager().set_language("en");
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Требуется разрешение"));
  EXPECT_EQ(dialog->always_allow_button()->text(), QStringLiteral("(3) Всегда разрешать"));
}

}  // namespace
}  // namespace korvex
