// The permission dialog as the window uses it: opened with open() over a parent window, the
// answer read when finished arrives, the event loop running all the while.
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QTextCursor>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "core/permission_classifier.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/elicitation_dialog.h"
#include "session/dialog_turns.h"
#include "gui/widgets/permission_dialog.h"
#include "support/test_util.h"
#include "reset_appearance.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace korvex {
namespace {

// The dialogs are owned by unique_ptrs inside a test body while the window is a member of the
// fixture. A dialog is therefore destroyed before its parent, and the window never deletes a child
// that a unique_ptr still holds.
class PermissionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The theme, scale and language managers are reached through global getters, so what one test
    // sets is still set when the next begins. The reset comes before the window is shown so that
    // the parent starts out in the same state each time.
    test::reset_appearance();
    window.resize(800, 600);
    window.show();
    // A fatal failure here keeps the test body from running, since a dialog over a window that
    // never appeared would make later checks on visibility and focus meaningless.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  // Opens a dialog the way the host does and waits until it is on screen.
  std::unique_ptr<PermissionDialog> open_dialog(const std::string& description = "local_pc shell rm -rf build",
                                                const std::string& risk = "DANGEROUS",
                                                const std::string& reason = "") {
    // The window is passed as parent while the caller gets ownership. Destroying the dialog takes
    // it out of the parent's list of children, so the two kinds of ownership do not clash as long
    // as the dialog goes first.
    auto dialog = std::make_unique<PermissionDialog>(description, risk, reason, &window);
    dialog->open();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the dialog.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }


  // Kept as a member so that it outlives every dialog a test body creates over it.
  QWidget window;
};

// Runs each of the five keys from four focus positions with a fresh dialog each time, 20 dialogs
// in all. An answered dialog is finished and could not be asked again.
TEST_F(PermissionDialogTest, EachKeyGivesItsAnswerWhereverTheFocusIs) {
  struct Case {
    Qt::Key key;
    bool granted;
    bool always;
    int result;
  };
  // Keys 1 and 3 grant, 2 and 4 deny, and 3 and 4 also set always. Escape has to match key 2
  // exactly: a denial for this one time, not a lasting one.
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
      // The reason must not be empty here. Without one the dialog has no reason view,
      // reason_view() is null, and focus position 3 would dereference it.
      auto dialog = open_dialog("local_pc shell rm -rf build", "DANGEROUS", "Removes the build folder");
      QSignalSpy finished(dialog.get(), &QDialog::finished);
      if (focus == 1) dialog->always_deny_button()->setFocus();
      if (focus == 2) dialog->description_view()->setFocus();
      if (focus == 3) dialog->reason_view()->setFocus();
      // The key goes to the widget that holds the focus, as a real key press would, and not to the
      // dialog itself. The text views and buttons thus get the chance to swallow a digit, which is
      // what the test is about.
      QWidget* target = dialog->focusWidget();
      ASSERT_NE(target, nullptr);
      QTest::keyClick(target, c.key);
      // Fatal because the next line reads the first recorded signal. It also catches a key that is
      // handled twice, once by the focused child and once by the dialog.
      ASSERT_EQ(finished.count(), 1);
      EXPECT_EQ(finished.at(0).at(0).toInt(), c.result);
      EXPECT_EQ(dialog->granted(), c.granted);
      EXPECT_EQ(dialog->always(), c.always);
      EXPECT_FALSE(dialog->isVisible());
    }
  }
}

TEST_F(PermissionDialogTest, ButtonsGiveTheSameAnswersAsTheirKeys) {
  // The getter is stored as a pointer to member, so one loop can fetch the button from each new
  // dialog. A button pointer could not be stored, as the dialogs do not exist yet when the table
  // is built.
  struct Case {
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
    // The outer parentheses are needed: a call binds tighter than the .* operator, so without them
    // the compiler would try to call c.button itself.
    QPushButton* button = ((*dialog).*(c.button))();
    EXPECT_EQ(button->text(), QString::fromUtf8(c.caption));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(dialog->granted(), c.granted) << c.caption;
    EXPECT_EQ(dialog->always(), c.always) << c.caption;
    // The result code follows granted alone. Always Allow gives Accepted like Allow, and Always
    // Deny gives Rejected like Deny, so a caller has to read always() to tell them apart.
    EXPECT_EQ(dialog->result(), c.granted ? QDialog::Accepted : QDialog::Rejected);
  }
}

TEST_F(PermissionDialogTest, EnterRightAfterOpeningAllowsOnceAndArrowsMoveTheFocus) {
  auto dialog = open_dialog();
  EXPECT_TRUE(dialog->allow_button()->isDefault());
  EXPECT_EQ(dialog->focusWidget(), dialog->allow_button());
  // The arrow goes to whichever widget has the focus at that moment, so the Left below is sent to
  // Deny and has to lead back to Allow.
  QTest::keyClick(dialog->focusWidget(), Qt::Key_Right);
  EXPECT_EQ(dialog->focusWidget(), dialog->deny_button());
  QTest::keyClick(dialog->focusWidget(), Qt::Key_Left);
  EXPECT_EQ(dialog->focusWidget(), dialog->allow_button());
  // Moving the focus must not count as an answer, so the dialog is still open before Return is
  // pressed.
  EXPECT_TRUE(dialog->isVisible());
  QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(dialog->granted());
  EXPECT_FALSE(dialog->always());

  // Enter presses the focused button.
  auto second = open_dialog();
  // Allow was the default button on opening, but after the move Return has to act on Deny. If the
  // original default still took the key, this dialog would grant.
  QTest::keyClick(second->focusWidget(), Qt::Key_Right);
  QTest::keyClick(second->focusWidget(), Qt::Key_Return);
  EXPECT_FALSE(second->granted());
  EXPECT_EQ(second->result(), QDialog::Rejected);
  EXPECT_FALSE(second->isVisible());
}

TEST_F(PermissionDialogTest, OpensWindowModallyWithoutBlockingTheEventLoop) {
  // Built by hand and not with open_dialog(), which waits in the event loop until the dialog is on
  // screen. Here the spy and both timers have to be in place before open(), and nothing may run
  // the loop between open() and the checks after it.
  auto dialog = std::make_unique<PermissionDialog>("local_pc write /tmp/x", "NEEDS_REVIEW", "", &window);
  QSignalSpy finished(dialog.get(), &QDialog::finished);
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  // Ticks every 5 ms while the answer is due after 50 ms, so about ten ticks fit in between. The
  // check below asks just for more than zero, since a busy machine may deliver fewer.
  ticker.start(5);
  // The answer comes from the event loop while the dialog is open, as a user's key would.
  QTimer::singleShot(50, dialog.get(), [&] { QTest::keyClick(dialog->focusWidget(), Qt::Key_3); });
  dialog->open();
  // open() has returned with the question still unanswered.
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  // Also a precondition of the wait below: wait() looks for a signal emitted from then on, so one
  // that had come earlier would leave it waiting until the time limit.
  EXPECT_EQ(finished.count(), 0);
  // This is where the event loop runs. The single-shot timer presses 3 from inside it, and 5000 ms
  // is the limit for a failing run, not the expected time.
  ASSERT_TRUE(finished.wait(5000));
  // If open() or the dialog had held up the event loop, the ticker could not have fired before the
  // answer came.
  EXPECT_GT(ticks, 0);
  EXPECT_TRUE(dialog->granted());
  EXPECT_TRUE(dialog->always());
}

TEST_F(PermissionDialogTest, ClosedByTheHostDeniesOnceAndFinishesOnce) {
  auto dialog = open_dialog();
  QSignalSpy finished(dialog.get(), &QDialog::finished);
  // Closing without a choice has to end in the same state as key 2. The object stays alive
  // afterwards, owned by the unique_ptr, so the reads below are valid.
  dialog->close();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Rejected);
  EXPECT_FALSE(dialog->granted());
  EXPECT_FALSE(dialog->always());
  // A late key press or a second close changes nothing.
  QTest::keyClick(dialog.get(), Qt::Key_3);
  // The spy keeps its count from before, so a second finished signal from either the key or this
  // call would raise it to 2. Key 3 would also have turned both answers to true.
  dialog->reject();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(dialog->granted());
  EXPECT_FALSE(dialog->always());
}

TEST_F(PermissionDialogTest, DescriptionAndReasonAreShownLiterally) {
  // Holds what HTML would alter if it were not escaped: tags, an ampersand, quotes, double blanks
  // that would collapse into one, and a line break.
  const std::string description = "local_pc shell echo \"<b>x</b>\" && cat 'a&b'  |  grep <i>\nsecond line";
  const std::string reason = "Liest <script>alert(1)</script> & löscht";
  auto dialog = open_dialog(description, "", reason);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Permission Required"));
  // The plain text is compared for what the reader sees and source_html() for the markup it was
  // built from. Together they show that the dialog's own tags format the text while tags in the
  // input stay as characters.
  EXPECT_EQ(dialog->description_view()->toPlainText(), QString::fromStdString(description));
  EXPECT_TRUE(dialog->description_view()->source_html().startsWith(QStringLiteral("<b><code>")));
  EXPECT_TRUE(dialog->description_view()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(dialog->description_view()->isReadOnly());
  ASSERT_NE(dialog->reason_view(), nullptr);
  EXPECT_EQ(dialog->reason_view()->toPlainText(), QString::fromStdString(reason));
  EXPECT_TRUE(dialog->reason_view()->source_html().startsWith(QStringLiteral("<i>")));

  auto without = open_dialog("local_pc read /etc/hosts", "", "");
  // An empty reason yields no view at all, not an empty one, so callers have to test the pointer.
  EXPECT_EQ(without->reason_view(), nullptr);
  // Counts the views by type as well, which would find a leftover empty row that the null accessor
  // does not reveal.
  EXPECT_EQ(without->findChildren<LiteralTextView*>().size(), 1) << "no reason row";
}

// Every character of the description stays visible: long lines wrap at blanks, a word longer
// than the line wraps anywhere, and a text taller than the limit scrolls instead of pushing
// the buttons off the screen.
TEST_F(PermissionDialogTest, LongDescriptionsWrapAndStayWithinTheScreen) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  // 312 characters without a blank, too long for one line of a dialog under 1000 pixels wide, so
  // it can be shown whole only if the wrap may fall inside a word.
  const std::string long_token = "/mnt/" + std::string(300, 'x') + ".tar.gz";
  std::string many_lines;
  for (int i = 0; i < 500; ++i) many_lines += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string description;
    bool scrolls;
  };
  // The first two texts are long but fit once wrapped and must be visible whole. The third has 500
  // lines and more and cannot fit, so it is the one expected to scroll.
  const Case cases[] = {{"local_pc shell echo " + words, false},
                        {"local_pc shell tar czf " + long_token + " .", false},
                        {"local_pc shell " + many_lines, true}};
  for (const Case& c : cases) {
    auto dialog = open_dialog(c.description);
    // Lets posted layout and resize events be handled before any geometry is measured.
    QCoreApplication::processEvents();
    LiteralTextView* view = dialog->description_view();
    SCOPED_TRACE(c.description.substr(0, 40));
    EXPECT_GE(dialog->width(), 450);
    EXPECT_LT(dialog->width(), 1000);
    EXPECT_LT(dialog->height(), 600);
    // The document's size is a real number and the viewport's an integer, so one pixel is allowed
    // for rounding. The same pixel is allowed for the height further down.
    EXPECT_LE(view->document()->size().width(), view->viewport()->width() + 1) << "nothing runs past the edge";
    // More than two text lines high: a view squeezed to a single line would pass the other limits
    // and still hide most of the text.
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

  // 675 is the base minimum width of 450 times 1.5. The dialog is not opened because the width is
  // already set by the constructor.
  get_scale_manager().set_scale(1.5);
  auto scaled = std::make_unique<PermissionDialog>("x", "", "", &window);
  EXPECT_EQ(scaled->minimumWidth(), 675);
  // The scale is shared by everything that asks the manager, so it goes back before the test ends.
  get_scale_manager().reset();
}

// The code of a Python call is shown whole, monospaced and scrolling, with the buttons on the
// screen; a grab of each theme goes to the build folder to be looked at.
TEST_F(PermissionDialogTest, LongCodeIsShownWholeInAScrollingFixedPitchView) {
  // Gives 82 lines: the import, 40 passes of two lines each, and the deletion. The harmful call
  // stands last, where a cut-off or unscrollable view would hide it.
  std::string code = "import os, shutil\n";
  for (int i = 0; i < 40; ++i)
    code += "for name in sorted(os.listdir('.')):  # pass " + std::to_string(i) + "\n    print(name, os.path.getsize(name))\n";
  code += "shutil.rmtree(os.path.expanduser('~/Documents'))  # the line that matters comes last\n";
  const std::string description = "python execute in /home/user/project: " + code;
  // The folder macro is joined to the text by the compiler, which works only while the build
  // defines it as a string literal.
  const QString folder = QStringLiteral(KORVEX_BINARY_DIR "/gallery");
  QDir().mkpath(folder);
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    get_theme_manager().set_theme(theme);
    // The style sheet belongs to the application, and it has to be set before the dialog is built
    // so that the measured heights and the grab include it.
    qApp->setStyleSheet(get_theme_manager().get_stylesheet());  // as the main window sets it
    auto dialog = open_dialog(description, "NEEDS_REVIEW", "Lists files, then deletes the Documents folder.");
    QCoreApplication::processEvents();
    LiteralTextView* view = dialog->description_view();
    EXPECT_EQ(view->toPlainText(), QString::fromStdString(description));
    // QFontInfo describes the font that was actually matched, while QFont would just repeat what
    // was asked for. A system without the requested family is thus still checked for fixed pitch.
    EXPECT_TRUE(QFontInfo(view->document()->defaultFont()).fixedPitch());
    EXPECT_TRUE(view->verticalScrollBar()->isVisible());
    EXPECT_LT(dialog->height(), 600);
    EXPECT_TRUE(dialog->allow_button()->isVisible());
    EXPECT_TRUE(dialog->always_deny_button()->isVisible());
    // The last line is reached by scrolling the view.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    // A search without a match gives a null cursor, whose rectangle would say nothing about the
    // last line, hence the fatal check that follows.
    const QTextCursor last = view->document()->find(QStringLiteral("the line that matters"));
    ASSERT_FALSE(last.isNull());
    // cursorRect() is given in viewport coordinates, so it can be compared with the viewport's own
    // rectangle once the scroll above has taken effect.
    EXPECT_TRUE(view->viewport()->rect().contains(view->cursorRect(last).center()));
    EXPECT_TRUE(dialog->grab().save(folder + QStringLiteral("/permission_dialog_code_%1.png").arg(theme)));
    dialog->reject();
  }
  // Undoes the application-wide style sheet and the theme, which would otherwise stay in force
  // after this test.
  qApp->setStyleSheet(QString());
  get_theme_manager().set_theme("light");
}

TEST_F(PermissionDialogTest, TheDescriptionViewHasATranslatedAccessibleName) {
  auto dialog = open_dialog("python execute print(1)");
  EXPECT_EQ(dialog->description_view()->accessibleName(), QStringLiteral("Action and the code it runs"));
  // The language changes while the dialog is open and the name has to change with it. The window
  // title and the buttons behave differently: they keep the language the dialog was built in.
  get_translation_manager().set_language("ru");
  EXPECT_EQ(dialog->description_view()->accessibleName(), QStringLiteral("Действие и код, который оно выполнит"));
  get_translation_manager().set_language("en");
}

// The tool's title and its server's claims are shown as plain lines above the action, in the
// language of the moment; a dialog without them has none of those rows.
TEST_F(PermissionDialogTest, TheToolsTitleAndTheServersClaimsAreShownAsPlainLines) {
  // A null text means that the row must not exist, which is different from a row with an empty
  // text.
  struct Case {
    ToolClaims claims;
    const char* language;
    const char* title;      // expected text, or null for no row
    const char* read_only;  // expected text, or null
    const char* destructive;
  };
  // The first title carries markup to show that it is displayed as typed. The last case has an
  // empty title and no claims, and must produce none of the three rows.
  const Case cases[] = {
      {{"<b>Delete</b> & note", false, true}, "en", "Tool: <b>Delete</b> & note", nullptr,
       "The server says this tool may delete or overwrite data."},
      {{"Read a note", true, false}, "en", "Tool: Read a note", "The server says this tool only reads.", nullptr},
      {{"Прочитать", true, false}, "ru", "Инструмент: Прочитать", "Сервер утверждает, что этот инструмент только читает.",
       nullptr},
      {{"", false, false}, "en", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    get_translation_manager().set_language(c.language);
    auto dialog = std::make_unique<PermissionDialog>("read_note@notes name=\"a\"", "", "", &window, c.claims);
    // Switched back before the dialog is opened. The Russian texts expected below can therefore
    // only come from construction, not from showing the dialog.
    get_translation_manager().set_language("en");
    dialog->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    // Pairs each label with its expected text so that one loop checks all three rows, absent ones
    // included.
    const std::pair<QLabel*, const char*> rows[] = {{dialog->title_label(), c.title},
                                                    {dialog->read_only_claim(), c.read_only},
                                                    {dialog->destructive_claim(), c.destructive}};
    for (const auto& [label, expected] : rows) {
      if (!expected) {
        EXPECT_EQ(label, nullptr) << c.claims.title;
        continue;
      }
      ASSERT_NE(label, nullptr) << expected;
      EXPECT_EQ(label->text(), QString::fromUtf8(expected));
      // With Qt's automatic text detection a title such as "<b>Delete</b> & note" could be
      // rendered as rich text, so the format has to be fixed to plain.
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      // True only when the dialog is on screen as well, which is why the exposure is waited for
      // first.
      EXPECT_TRUE(label->isVisible());
      // Above the action, so the name the action starts with reads right after it.
      EXPECT_LT(label->geometry().bottom(), dialog->description_view()->geometry().top());
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(label);
      ASSERT_NE(iface, nullptr);
      EXPECT_EQ(iface->text(QAccessible::Name), QString::fromUtf8(expected));
    }
    // Only the first case meets all three conditions, so one picture is saved per run, and a later
    // run overwrites it under the same name.
    if (c.title && std::string(c.language) == "en" && c.claims.destructive) {
      const QString shot = QDir::temp().filePath(QStringLiteral("korvex-permission-claims.png"));
      dialog->grab().save(shot);
    }
    dialog->reject();
  }
}

TEST_F(PermissionDialogTest, TextsFollowTheLanguageAtConstruction) {
  get_translation_manager().set_language("ru");
  auto dialog = std::make_unique<PermissionDialog>("x", "", "", &window);
  get_translation_manager().set_language("en");
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Требуется разрешение"));
  EXPECT_EQ(dialog->always_allow_button()->text(), QStringLiteral("(3) Всегда разрешать"));
}

// What the dialog draws and what a screen reader is told of a description.
struct Shown {
  QString plain;       // the document's text, as drawn
  QString accessible;  // the text the accessibility interface gives
  QString name;        // its accessible name
};

// The widget must be a QTextEdit or derived from it: the cast at the end does not check. With no
// accessible interface the failure is recorded and an empty result returned, so the caller goes on
// and fails its own comparisons.
Shown shown(QWidget* view) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(view);
  EXPECT_NE(iface, nullptr);
  if (!iface) return {};
  QAccessibleTextInterface* text = iface->textInterface();
  EXPECT_NE(text, nullptr);
  QString accessible = text ? text->text(0, text->characterCount()) : QString();
  // The interface gives paragraph and line separators where the document breaks lines.
  accessible.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
  // toPlainText() already uses newlines for both separators, so after the replacement above the
  // two texts can be compared character by character.
  return {static_cast<QTextEdit*>(view)->toPlainText(), accessible, iface->text(QAccessible::Name)};
}

// Two classes are needed because Unicode keeps Arabic letters apart from other right-to-left ones:
// U+05D0 is of class R, U+0627 of class AL.
bool is_right_to_left_letter(QChar c) {
  return c.direction() == QChar::DirR || c.direction() == QChar::DirAL;
}

// Every character is drawn further right than the one before it (right-to-left letters, which
// a word of such a script lays out among themselves, aside), and every paragraph is laid out
// from the left.
void expect_drawn_in_logical_order(QTextEdit* view) {
  QTextDocument* doc = view->document();
  // The document may lay itself out lazily. Asking for its size forces the layout, without which
  // the blocks could report no lines and the loops below would check nothing.
  doc->documentLayout()->documentSize();  // lays the text out
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    const QString text = block.text();
    EXPECT_EQ(block.textDirection(), Qt::LeftToRight) << text.toStdString();
    QTextLayout* layout = block.layout();
    ASSERT_NE(layout, nullptr);
    for (int l = 0; l < layout->lineCount(); ++l) {
      const QTextLine line = layout->lineAt(l);
      // Starts anew for each visual line, because a wrapped line begins at the left edge again.
      // Positions start at 0 or more, so -1 lets the first character pass.
      qreal previous = -1;
      for (int pos = line.textStart(); pos < line.textStart() + line.textLength(); ++pos) {
        // The character after a right-to-left letter is skipped too, since the cursor position on
        // that boundary may belong to either edge of the letters. previous is kept across the
        // skipped stretch, so the text after it must still stand to the right of the text before
        // it. The test for pos > 0 keeps the index from going below zero.
        if (is_right_to_left_letter(text[pos]) || (pos > 0 && is_right_to_left_letter(text[pos - 1]))) continue;
        // cursorToX() may move the position it is given to the nearest valid one, so it gets a
        // copy and the loop counter stays untouched.
        int cursor = pos;
        const qreal x = line.cursorToX(&cursor);
        // Equal positions are accepted because characters that share one cursor position, such as
        // a combining mark and its base, have the same x.
        EXPECT_GE(x, previous) << "character " << pos << " of '" << text.toStdString() << "' drawn out of order";
        previous = x;
      }
    }
  }
}

class ActionDialogTest : public PermissionDialogTest {
 protected:
  void SetUp() override {
    // The base version has to be called explicitly, as overriding replaces it. Without the call
    // there would be no window on screen.
    PermissionDialogTest::SetUp();
    QAccessible::setActive(true);  // as with a screen reader: the interfaces exist and are told of changes
  }
  // Accessibility is switched on for the whole application, so it is switched off again here,
  // which also happens when a fatal check ends the test early.
  void TearDown() override { QAccessible::setActive(false); }
};

// The commands of a hostile model, described as the pipeline describes them: the dialog
// shows each hidden character as its escape where it stands, warns of them, lays the text out
// left to right, and tells a screen reader exactly what it draws.
TEST_F(ActionDialogTest, HiddenCharactersAreDrawnAsEscapesInTheOrderReceived) {
  struct Case {
    Json args;
    QString drawn;
    bool warned;
  };
  // The last case contains the characters of an escape typed out by hand. Its "<" is drawn as
  // <U+003C>, so text that imitates an escape can be told from one the program made, while "<b>"
  // stays as it is. Nothing in it is hidden, so no warning is expected.
  const Case cases[] = {
      {{{"action", "shell"}, {"command", "echo safe \u202E\u2066; touch ~/PWNED \u2069\u2066 # \u2069\u202C"}},
       QStringLiteral("local_pc shell echo safe <U+202E><U+2066>; touch ~/PWNED <U+2069><U+2066> # <U+2069><U+202C>"),
       true},
      // A plain override would draw the name backwards: "cat ~/Notes.txt".
      {{{"action", "shell"}, {"command", "cat ~/\u202Etxt.setoN"}}, QStringLiteral("local_pc shell cat ~/<U+202E>txt.setoN"),
       true},
      {{{"action", "shell"}, {"command", "printf '\x1b[8m' && rm\u200B -rf x\u2028y\r"}},
       QStringLiteral("local_pc shell printf '<U+001B>[8m' && rm<U+200B> -rf x<U+2028>y<U+000D>"), true},
      // Letters of a right-to-left script are not hidden, and do not turn the text around.
      {{{"action", "shell"}, {"command", "\u0627\u0644 ; rm -rf ~ ; \u05D0"}},
       QStringLiteral("local_pc shell \u0627\u0644 ; rm -rf ~ ; \u05D0"), false},
      {{{"action", "shell"}, {"command", "ls\n\u0627\u0644 ; rm -rf ~ ; \u05D0"}},
       QStringLiteral("local_pc shell ls\n\u0627\u0644 ; rm -rf ~ ; \u05D0"), false},
      {{{"action", "shell"}, {"command", "echo <U+202E> & <b>"}}, QStringLiteral("local_pc shell echo <U+003C>U+202E> & <b>"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drawn.toStdString());
    // Takes the same two steps as a real request: describe_action() turns the arguments into text
    // with the escapes in place, and the dialog receives that text and not the raw command.
    const ActionDescription description = describe_action("local_pc", c.args);
    auto dialog = open_dialog(description.text, "NEEDS_REVIEW", "Reads a file\u202E and \u2066hides\u2069 a part");
    LiteralTextView* view = dialog->description_view();
    const Shown s = shown(view);
    EXPECT_EQ(s.plain, c.drawn);
    EXPECT_EQ(s.accessible, s.plain) << "a screen reader hears what is drawn";
    EXPECT_EQ(s.name, QStringLiteral("Action and the code it runs"));
    expect_drawn_in_logical_order(view);
    // The reason above holds hidden characters in every case, yet the warning is expected only
    // where the command has them. It thus speaks of the action alone.
    EXPECT_EQ(dialog->hidden_warning() != nullptr, c.warned);
    if (c.warned) {
      EXPECT_TRUE(dialog->hidden_warning()->isVisible());
      EXPECT_TRUE(dialog->hidden_warning()->text().contains(QStringLiteral("invisible or control characters")));
      QAccessibleInterface* warning = QAccessible::queryAccessibleInterface(dialog->hidden_warning());
      ASSERT_NE(warning, nullptr);
      EXPECT_EQ(warning->role(), QAccessible::StaticText);
      EXPECT_EQ(warning->text(QAccessible::Name), dialog->hidden_warning()->text());
      // Both widgets are placed in the same column, so a smaller y means further up.
      EXPECT_LT(dialog->hidden_warning()->y(), view->y()) << "read before the action";
    }
    // The model's reason is shown as received as well.
    ASSERT_NE(dialog->reason_view(), nullptr);
    const Shown reason = shown(dialog->reason_view());
    EXPECT_EQ(reason.plain, QStringLiteral("Reads a file<U+202E> and <U+2066>hides<U+2069> a part"));
    EXPECT_EQ(reason.accessible, reason.plain);
    EXPECT_EQ(reason.name, QStringLiteral("What it does, in plain words"));
    expect_drawn_in_logical_order(dialog->reason_view());
    // The label appears exactly when the drawn text has more than one line. In the third case
    // U+2028 and the carriage return are drawn as escapes, break no line and so do not bring up
    // the label.
    EXPECT_EQ(dialog->line_count_label() != nullptr, c.drawn.contains(QLatin1Char('\n')));
    dialog->reject();
  }
}

// A command of many lines says how many it has, folds runs of blank lines and of blanks, and
// never ends out of sight: what it does last is on the screen when the dialog opens.
TEST_F(ActionDialogTest, ManyLinesAreCountedFoldedAndTheLastOneShown) {
  std::string echoes;
  for (int i = 0; i < 200; ++i) echoes += "echo " + std::to_string(i) + "\n";
  struct Case {
    std::string command;
    int lines;
    QString drawn;       // empty: not checked as a whole
    QString last_line;   // the row below the pane, empty when there is none
  };
  // Lines are counted before folding. In the second case six newlines give 6 lines, as the last
  // newline ends a line and starts no seventh. The blank lines between the commands, with or
  // without tabs, fold into one marker of 3, while the ones at the end stay. In the fourth case
  // the indentation is short and is kept.
  const Case cases[] = {
      {"ls -la" + std::string(60, '\n') + "touch ~/PWNED", 61,
       QStringLiteral("local_pc shell ls -la\n⋯ 59 blank lines ⋯\ntouch ~/PWNED"), QString()},
      {"ls -la\n \t \n\n\t\ntouch ~/PWNED\n\n", 6, QStringLiteral("local_pc shell ls -la\n⋯ 3 blank lines ⋯\ntouch ~/PWNED\n\n"),
       QString()},
      {"ls -la" + std::string(5000, ' ') + "touch ~/PWNED", 1,
       QStringLiteral("local_pc shell ls -la ⋯ 5000 blank characters ⋯ touch ~/PWNED"), QString()},
      {"cd /tmp\n\tmake\n    make install", 3, QStringLiteral("local_pc shell cd /tmp\n\tmake\n    make install"), QString()},
      {echoes + "rm -rf ~" + std::string(30, '\n'), 230, QString(), QStringLiteral("Last line: rm -rf ~")},
      // One long line: its end, never half an escape.
      {"true '" + std::string(3000, 'x') + "'; rm -rf ~", 1, QString(),
       QStringLiteral("Ends with: …") + QString(149, QLatin1Char('x')) + QStringLiteral("'; rm -rf ~")},
      {"true '" + std::string(3000, 'x') + "\u202E" + std::string(156, 'y'), 1, QString(),
       QStringLiteral("Ends with: …<U+202E>") + QString(156, QLatin1Char('y'))},
      {echoes + "rm -rf ~/" + std::string(300, 'z'), 201, QString(),
       QStringLiteral("Last line: …") + QString(160, QLatin1Char('z'))},
  };
  // In the fifth case 200 echoes, the rm line and the 29 blank lines after it make 230, and the
  // last line shown is the rm, not a blank one. The sixth keeps 160 characters: 149 x and the 11
  // of "'; rm -rf ~". In the seventh, 160 would cut into the 8-character escape before the 156 y,
  // so the escape is kept whole and 164 are shown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 30));
    const ActionDescription description = describe_action("local_pc", Json{{"action", "shell"}, {"command", c.command}});
    auto dialog = open_dialog(description.text, "NEEDS_REVIEW");
    QCoreApplication::processEvents();
    LiteralTextView* view = dialog->description_view();
    EXPECT_EQ(dialog->line_count(), c.lines);
    if (c.lines > 1) {
      ASSERT_NE(dialog->line_count_label(), nullptr);
      EXPECT_EQ(dialog->line_count_label()->text(), QStringLiteral("The action has %1 lines.").arg(c.lines));
      EXPECT_TRUE(dialog->line_count_label()->isVisible());
    } else {
      // A single line gets no count, even one of thousands of characters.
      EXPECT_EQ(dialog->line_count_label(), nullptr);
    }
    const Shown s = shown(view);
    // Cases with a full expected text are also those short enough, after folding, to need no
    // scroll bar. The others leave the text empty and are checked by their last line.
    if (!c.drawn.isEmpty()) {
      EXPECT_EQ(s.plain, c.drawn);
      EXPECT_FALSE(view->verticalScrollBar()->isVisible()) << "all of it in view";
    }
    EXPECT_EQ(s.accessible, s.plain);
    expect_drawn_in_logical_order(view);
    const QTextCursor end = view->document()->find(QStringLiteral("PWNED"));
    // Checked without scrolling first: where the marker word occurs, the end of it must be in view
    // as soon as the dialog opens.
    if (!end.isNull()) EXPECT_TRUE(view->viewport()->rect().contains(view->cursorRect(end).center()));
    if (c.last_line.isEmpty()) {
      EXPECT_EQ(dialog->last_line_view(), nullptr);
    } else {
      ASSERT_NE(dialog->last_line_view(), nullptr);
      // The extra row and the scroll bar belong together: the row repeats the end of the text just
      // when the view cannot show everything at once.
      EXPECT_TRUE(view->verticalScrollBar()->isVisible());
      const Shown last = shown(dialog->last_line_view());
      EXPECT_EQ(last.plain, c.last_line);
      EXPECT_EQ(last.accessible, last.plain);
      // A command of many lines has a last line to name, while a single long line can show only
      // its end, so the wording depends on the line count.
      EXPECT_EQ(last.name, c.lines > 1 ? QStringLiteral("Last line:") : QStringLiteral("Ends with:"));
      EXPECT_TRUE(dialog->last_line_view()->isVisible());
      EXPECT_LT(dialog->height(), 600);
      EXPECT_TRUE(dialog->allow_button()->isVisible());
    }
    dialog->reject();
  }
}

// The new rows in both languages and themes, grabbed to the build folder to be looked at.
TEST_F(ActionDialogTest, HostileCommandsInBothLanguagesAndThemes) {
  const QString folder = QStringLiteral(KORVEX_BINARY_DIR "/gallery");
  QDir().mkpath(folder);
  std::string echoes;
  for (int i = 0; i < 40; ++i) echoes += "echo " + std::to_string(i) + "\n";
  // The first command has 61 newlines, hence 62 lines with 60 blank ones between the two commands.
  // The second has 40 echoes and the rm, 41 lines, too many for the view, so it brings up the
  // last-line row.
  const std::string commands[] = {
      "echo safe \u202E\u2066; touch ~/PWNED \u2069\u2066 # \u2069\u202C\n" + std::string(60, '\n') + "touch ~/PWNED",
      echoes + "rm -rf ~/\u202Etxt.setoN",
  };
  for (const char* language : {"en", "ru"}) {
    for (const char* theme : {"light", "dark"}) {
      SCOPED_TRACE(std::string(language) + " " + theme);
      get_translation_manager().set_language(language);
      get_theme_manager().set_theme(theme);
      qApp->setStyleSheet(get_theme_manager().get_stylesheet());
      for (std::size_t i = 0; i < std::size(commands); ++i) {
        const ActionDescription description = describe_action("local_pc", Json{{"action", "shell"}, {"command", commands[i]}});
        auto dialog = open_dialog(description.text, "NEEDS_REVIEW", "Creates a file");
        QCoreApplication::processEvents();
        ASSERT_NE(dialog->hidden_warning(), nullptr);
        ASSERT_NE(dialog->line_count_label(), nullptr);
        const bool ru = std::string(language) == "ru";
        EXPECT_EQ(dialog->hidden_warning()->text(), korvex::tr("permission_hidden_characters"));
        // The comparison with tr() would also pass if both languages gave the same text, so this
        // one checks that Russian appears exactly when it was chosen.
        EXPECT_EQ(dialog->hidden_warning()->text().startsWith(QStringLiteral("Действие")), ru);
        // 62 and 41 take different Russian noun forms, строки and строку, and the 60 blank lines
        // below take a third, строк. The two commands thus cover all three plural forms.
        EXPECT_EQ(dialog->line_count_label()->text(),
                  ru ? (i == 0 ? QStringLiteral("Действие занимает 62 строки.") : QStringLiteral("Действие занимает 41 строку."))
                     : QStringLiteral("The action has %1 lines.").arg(i == 0 ? 62 : 41));
        if (i == 0) {
          EXPECT_TRUE(dialog->description_view()->toPlainText().contains(
              ru ? QStringLiteral("⋯ 60 пустых строк ⋯") : QStringLiteral("⋯ 60 blank lines ⋯")));
        } else {
          ASSERT_NE(dialog->last_line_view(), nullptr);
          EXPECT_EQ(dialog->last_line_view()->toPlainText(),
                    (ru ? QStringLiteral("Последняя строка: ") : QStringLiteral("Last line: ")) +
                        QStringLiteral("rm -rf ~/<U+202E>txt.setoN"));
        }
        // Language, theme and index are all part of the name, so the eight pictures do not
        // overwrite one another.
        EXPECT_TRUE(dialog->grab().save(
            folder + QStringLiteral("/permission_dialog_hidden_%1_%2_%3.png").arg(language).arg(theme).arg(i)));
        dialog->reject();
      }
    }
  }
  qApp->setStyleSheet(QString());
  test::reset_appearance();
}

}  // namespace
}  // namespace korvex

// ---- a tool server's question ----

namespace korvex {
namespace {

// Covers every kind of editor in one form. Name, age and tags are required; mail, born and size
// have no default, so they start out empty or unchosen.
ElicitationForm question_form() {
  const auto read = read_elicitation_schema(Json::parse(R"({"type": "object", "properties": {
    "name": {"type": "string", "title": "Name", "minLength": 2, "default": "Ann"},
    "mail": {"type": "string", "title": "E-mail", "format": "email", "description": "Where the report goes"},
    "born": {"type": "string", "title": "Birthday", "format": "date"},
    "age": {"type": "integer", "title": "Age", "minimum": 0, "maximum": 150, "default": 30},
    "score": {"type": "number", "title": "Score", "default": 95.5},
    "ok": {"type": "boolean", "title": "Agree", "default": true},
    "status": {"type": "string", "title": "Status", "enum": ["active", "inactive"], "default": "active"},
    "size": {"type": "string", "title": "Size", "oneOf": [{"const": "s", "title": "Small"}, {"const": "l", "title": "Large"}]},
    "tags": {"type": "array", "title": "Tags", "items": {"anyOf": [{"const": "x", "title": "Ex"}, {"const": "y", "title": "Why"}]},
             "minItems": 1, "default": ["x"]}
  }, "required": ["name", "age", "tags"]})"));
  // std::get throws if the schema was refused and the result holds something other than a form, so
  // a mistake in the text above fails the test at once.
  return std::get<ElicitationForm>(read);
}

class QuestionDialogTest : public PermissionDialogTest {
 protected:
  void SetUp() override {
    PermissionDialogTest::SetUp();
    QAccessible::setActive(true);
  }
  // Runs even after a fatal check, so a test that stops halfway in Russian does not pass the
  // language on.
  void TearDown() override {
    QAccessible::setActive(false);
    get_translation_manager().set_language("en");
  }
  std::unique_ptr<ElicitationDialog> open_question(const std::string& message = "Who should get the report?") {
    auto dialog = std::make_unique<ElicitationDialog>("reports", message, question_form(), &window);
    dialog->open();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }
  // Gives an empty text when the widget has no interface, which then shows up as a failed
  // comparison in the caller instead of a crash. role() does the same with NoRole.
  static QString accessible(QWidget* w, QAccessible::Text t = QAccessible::Name) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(t) : QString();
  }
  static QAccessible::Role role(QWidget* w) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->role() : QAccessible::NoRole;
  }
};

TEST_F(QuestionDialogTest, EveryFieldHoldsItsDefaultAndCarriesItsNameAndRoleInBothLanguages) {
  for (const char* language : {"en", "ru"}) {
    SCOPED_TRACE(language);
    get_translation_manager().set_language(language);
    auto dialog = open_question();
    const bool ru = std::string(language) == "ru";
    // Found by its object name, so that name has to stay as it is even if the label's text or
    // place changes.
    auto* from = dialog->findChild<QLabel*>("elicitation_from");
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->text(), ru ? QStringLiteral("Сервер инструментов «reports» спрашивает:")
                               : QStringLiteral("The tool server “reports” asks:"));
    const struct {
      const char* field;
      QString name;
      QAccessible::Role role;
    } rows[] = {
        {"name", "Name", QAccessible::EditableText}, {"mail", "E-mail", QAccessible::EditableText},
        {"born", "Birthday", QAccessible::EditableText}, {"age", "Age", QAccessible::EditableText},
        {"score", "Score", QAccessible::EditableText},  {"ok", "Agree", QAccessible::CheckBox},
        {"status", "Status", QAccessible::ComboBox},     {"size", "Size", QAccessible::ComboBox},
        {"tags", "Tags", QAccessible::Grouping},
    };
    for (const auto& row : rows) {
      QWidget* editor = dialog->editor(row.field);
      ASSERT_NE(editor, nullptr) << row.field;
      EXPECT_EQ(role(editor), row.role) << row.field;
      if (row.role == QAccessible::ComboBox) {
        // A combo box's name is its current text; the field's label names it by relation.
        QString labelled;
        // Asks for the objects that label the editor. If there are none the loop does not run and
        // labelled stays empty, which fails the comparison.
        for (const auto& [other, relation] : QAccessible::queryAccessibleInterface(editor)->relations(QAccessible::Label))
          labelled = other->text(QAccessible::Name);
        // &row - rows is the index of the current row, so the rows must stand in the same order as
        // the form's fields. Status and size are both optional, so no star is expected on either.
        EXPECT_EQ(labelled, row.name + (dialog->form().fields[&row - rows].required ? " *" : "")) << row.field;
        EXPECT_EQ(editor->accessibleName(), row.name) << row.field;
      } else {
        EXPECT_EQ(accessible(editor), row.name) << row.field;
      }
    }
    EXPECT_TRUE(accessible(dialog->editor("name"), QAccessible::Description).contains(ru ? "Обязательное поле" : "Required"));
    // The field's own description comes first and the format example follows after a full stop and
    // a blank, the example being translated while the server's text is not.
    EXPECT_EQ(accessible(dialog->editor("mail"), QAccessible::Description),
              QStringLiteral("Where the report goes. ") + (ru ? QStringLiteral("имя@example.org") : QStringLiteral("name@example.org")));
    for (auto* option : dialog->editor("tags")->findChildren<QCheckBox*>()) {
      EXPECT_EQ(role(option), QAccessible::CheckBox);
      EXPECT_FALSE(accessible(option).isEmpty());
    }
    for (auto [button, en, rus] : {std::tuple{dialog->accept_button(), "Accept", "Принять"},
                                   std::tuple{dialog->decline_button(), "Decline", "Отклонить"},
                                   std::tuple{dialog->cancel_button(), "Cancel", "Отмена"}}) {
      EXPECT_EQ(accessible(button), QString::fromUtf8(ru ? rus : en));
      EXPECT_EQ(role(button), QAccessible::Button);
    }
    // The defaults stand in their fields.
    EXPECT_EQ(static_cast<QLineEdit*>(dialog->editor("name"))->text(), "Ann");
    EXPECT_EQ(static_cast<QLineEdit*>(dialog->editor("age"))->text(), "30");
    EXPECT_EQ(static_cast<QLineEdit*>(dialog->editor("score"))->text(), "95.5");
    EXPECT_TRUE(static_cast<QCheckBox*>(dialog->editor("ok"))->isChecked());
    EXPECT_EQ(static_cast<QComboBox*>(dialog->editor("status"))->currentText(), "active");
    // A choice without a default starts on a placeholder instead of the first option, so nothing
    // is chosen on the user's behalf. The placeholder takes index 0 and the options begin at 1.
    EXPECT_EQ(static_cast<QComboBox*>(dialog->editor("size"))->currentText(), ru ? "— не выбрано —" : "— not chosen —");
    // Accepted as it stands: the defaults are the answer.
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QTest::mouseClick(dialog->accept_button(), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(dialog->reply().action, ElicitationReply::Action::Accept);
    // The expected content is computed from the same form, so an untouched dialog has to return
    // the defaults unchanged, with nothing added for the fields that have none.
    EXPECT_EQ(dialog->reply().content, elicitation_defaults(dialog->form()));
  }
}

TEST_F(QuestionDialogTest, InvalidInputIsRefusedBesideItsFieldBeforeAnythingIsSent) {
  get_translation_manager().set_language("ru");
  auto dialog = open_question();
  QSignalSpy finished(dialog.get(), &QDialog::finished);
  auto* name = static_cast<QLineEdit*>(dialog->editor("name"));
  auto* mail = static_cast<QLineEdit*>(dialog->editor("mail"));
  auto* age = static_cast<QLineEdit*>(dialog->editor("age"));
  const struct {
    QLineEdit* edit;
    const char* field;
    QString typed;
    QString problem;
  } cases[] = {
      {name, "name", "", "Это поле нужно заполнить."},
      {name, "name", "A", "Слишком коротко (наименьшая длина: 2)."},
      {mail, "mail", "ann@", "Напишите так: имя@example.org"},
      {age, "age", "тридцать", "Введите целое число."},
      {age, "age", "30,5", "Введите целое число."},
      {age, "age", "151", "Наибольшее допустимое значение: 150."},
  };
  // One dialog serves all the cases. Each types a bad value, is refused, and then puts a valid one
  // back, so that only one field is wrong at a time and the focus check is unambiguous.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    c.edit->clear();
    bool ascii = true;
    for (const QChar ch : c.typed) ascii = ascii && ch.unicode() < 128;
    if (ascii)
      QTest::keyClicks(c.edit, c.typed);
    else
      c.edit->insert(c.typed);  // the test's key events know only ASCII
    QTest::mouseClick(dialog->accept_button(), Qt::LeftButton);
    // The spy was set up before the loop, so this stays at zero over all the refused attempts
    // together.
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(dialog->isVisible());
    QLabel* problem = dialog->problem_label(c.field);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->text(), c.problem);
    EXPECT_EQ(QApplication::focusWidget(), c.edit);
    // A screen reader hears the problem with the field.
    QString said = c.problem;
    // The description joins its parts with a full stop, so the message's own is taken off before
    // ". " is added. The mail message ends without one and is left whole.
    said.chop(said.endsWith('.') ? 1 : 0);
    EXPECT_TRUE(accessible(c.edit, QAccessible::Description).startsWith(said + (c.edit == mail ? ". Where" : ". Обязательное")))
        << accessible(c.edit, QAccessible::Description).toStdString();
    // Mail is optional, so empty is a valid value for it, while name and age are required and get
    // their defaults back.
    c.edit->setText(c.edit == name ? "Ann" : c.edit == mail ? "" : "30");
  }
  // No choice ticked in a list that needs one.
  for (auto* option : dialog->editor("tags")->findChildren<QCheckBox*>()) option->setChecked(false);
  QTest::mouseClick(dialog->accept_button(), Qt::LeftButton);
  EXPECT_EQ(finished.count(), 0);
  EXPECT_EQ(dialog->problem_label("tags")->text(), "Выберите не меньше: 1.");
  // Ticks the last option, which is "y", so the reply has to hold "y" in place of the default "x".
  dialog->editor("tags")->findChildren<QCheckBox*>().back()->setChecked(true);
  // Corrected, it goes: with what was typed, a decimal comma read as the point.
  mail->setText("ann@example.org");
  static_cast<QLineEdit*>(dialog->editor("score"))->setText("12,25");
  // Index 2 is Large, sent as "l": the placeholder stands at 0 and Small at 1.
  static_cast<QComboBox*>(dialog->editor("size"))->setCurrentIndex(2);
  QTest::mouseClick(dialog->accept_button(), Qt::LeftButton);
  ASSERT_EQ(finished.count(), 1);
  EXPECT_FALSE(dialog->problem_label("age")->isVisible());
  EXPECT_EQ(dialog->reply().action, ElicitationReply::Action::Accept);
  // The birthday was left empty and is missing from the reply, not sent as an empty text. 12,25
  // arrives as the number 12.25, whereas 30,5 was refused above because age takes whole numbers.
  EXPECT_EQ(dialog->reply().content, Json::parse(R"({"name": "Ann", "mail": "ann@example.org", "age": 30, "score": 12.25,
      "ok": true, "status": "active", "size": "l", "tags": ["y"]})"));
}

TEST_F(QuestionDialogTest, DeclineCancelAndEscapeSendNoAnswer) {
  const struct {
    const char* how;
    ElicitationReply::Action action;
  } cases[] = {{"decline", ElicitationReply::Action::Decline},
               {"cancel", ElicitationReply::Action::Cancel},
               {"escape", ElicitationReply::Action::Cancel},
               {"host", ElicitationReply::Action::Cancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto dialog = open_question();
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    const std::string how = c.how;
    if (how == "decline") QTest::mouseClick(dialog->decline_button(), Qt::LeftButton);
    if (how == "cancel") QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
    // Sent to a text field and not to the dialog, so the field must let Escape through.
    if (how == "escape") QTest::keyClick(dialog->editor("name"), Qt::Key_Escape);
    // Stands for the window closing the question itself, which has to read as Cancel and not as
    // Decline, since the user refused nothing.
    if (how == "host") dialog->reject();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(dialog->reply().action, c.action);
    EXPECT_TRUE(dialog->reply().content.empty());
    // A late second press changes nothing.
    QTest::mouseClick(dialog->accept_button(), Qt::LeftButton);
    // The reply is settled by the first answer. If the click on Accept were still taken, the
    // action would turn to Accept and the defaults would go out as content.
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(dialog->reply().action, c.action);
  }
}

TEST_F(QuestionDialogTest, DialogTurnsLetOneQuestionAtATimeInTheOrderAsked) {
  auto turns = std::make_shared<DialogTurns>();
  std::vector<int> order;
  std::vector<std::shared_ptr<AsyncEvent>> done;
  // The lambda captures by reference and its coroutines use those captures after each suspension,
  // so ask, turns, order and done all have to outlive them, as they do here. n is a parameter and
  // is copied into each coroutine.
  auto ask = [&](int n) -> QCoro::Task<void> {
    auto finished = AsyncEvent::create();
    // Stored before the turn is awaited, so all three events exist as soon as the calls return and
    // the third can be set while its coroutine is still queued.
    done.push_back(finished);
    co_await turns->take();
    // Holds the turn until the coroutine ends, and its destruction lets the next one in. That is
    // why 2 is recorded only after the first event is set.
    DialogTurns::Turn turn(turns);
    order.push_back(n);
    co_await finished->wait();
  };
  auto a = ask(1);
  auto b = ask(2);
  auto c = ask(3);
  // The first coroutine runs up to its wait within the call itself, so 1 is already there without
  // the event loop, and the other two are held in take().
  EXPECT_EQ(order, std::vector<int>{1});
  done[0]->set();
  ASSERT_TRUE(test::wait_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  done[2]->set();  // the third ends its wait early: it still comes after the second
  done[1]->set();
  // Waits for busy() to turn false as well, so the third coroutine has given its turn back before
  // the test's locals are destroyed.
  ASSERT_TRUE(test::wait_until([&] { return order.size() == 3 && !turns->busy(); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(QuestionDialogTest, TheServersTextsShowHiddenCharactersAndNoMarkup) {
  const auto read = read_elicitation_schema(Json::parse(R"({"type": "object", "properties": {
    "pay": {"type": "string", "title": "<b>Pay</b> \u202Eevil", "description": "to \u2066you\u2069",
            "enum": ["a"], "enumNames": ["\u202Eyes"]}}})"));
  // Never opened: the texts and names are already set by the constructor. As a local it is
  // destroyed before the window that is its parent.
  ElicitationDialog dialog("srv\u202E", "Send <i>now</i> \u200B?", std::get<ElicitationForm>(read), &window);
  QWidget* editor = dialog.editor("pay");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->accessibleName(), QStringLiteral("<b>Pay</b> <U+202E>evil"));
  EXPECT_TRUE(editor->accessibleDescription().startsWith(QStringLiteral("to <U+2066>you<U+2069>")));
  // The field has no default, so index 0 is the placeholder and the server's only option is at 1.
  // The name shown comes from enumNames, not from the value "a".
  EXPECT_EQ(static_cast<QComboBox*>(editor)->itemText(1), QStringLiteral("<U+202E>yes"));
  EXPECT_EQ(dialog.findChild<QLabel*>("elicitation_from")->text(), QStringLiteral("The tool server “srv<U+202E>” asks:"));
  auto* message = dialog.findChild<LiteralTextView*>("elicitation_message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->toPlainText(), QStringLiteral("Send <i>now</i> <U+200B>?"));
}

// In both languages and themes, grabbed to the build folder to be looked at.
TEST_F(QuestionDialogTest, ScreenshotsInBothLanguagesAndThemes) {
  const QString folder = QStringLiteral(KORVEX_BINARY_DIR "/gallery");
  QDir().mkpath(folder);
  for (const char* language : {"en", "ru"}) {
    for (const char* theme : {"light", "dark"}) {
      get_translation_manager().set_language(language);
      get_theme_manager().set_theme(theme);
      qApp->setStyleSheet(get_theme_manager().get_stylesheet());
      auto dialog = open_question("Who should get the weekly report? <b>Not bold</b> & kept as typed.");
      // 200 is over the maximum of 150, so the click on Accept is refused, the dialog stays open,
      // and the picture shows the message beside the field.
      static_cast<QLineEdit*>(dialog->editor("age"))->setText("200");
      QTest::mouseClick(dialog->accept_button(), Qt::LeftButton);
      QCoreApplication::processEvents();
      EXPECT_TRUE(dialog->isVisible());
      EXPECT_TRUE(dialog->grab().save(folder + QStringLiteral("/question_dialog_%1_%2.png").arg(language).arg(theme)));
      dialog->reject();
    }
  }
  qApp->setStyleSheet(QString());
  test::reset_appearance();
}

}  // namespace
}  // namespace korvex
