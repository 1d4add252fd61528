// The toggle switch, the hover tooltips, the icons and the avatar download, as real widgets
// in an offscreen QApplication; the avatar comes from a small web server on loopback.
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QEnterEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include "gui/icon_painter.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/theme.h"
#include "gui/tooltip.h"
#include "gui/translations.h"
#include "gui/widgets/toggle_switch.h"
#include "support/fake_web_site.h"
#include "support/test_util.h"
#include "reset_appearance.h"

namespace korvex {
namespace {

class Widgets : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_appearance();
  }
  void TearDown() override { SetUp(); }
};

// Delivers a made-up enter event straight to the widget, so no real cursor has to move. sendEvent
// is synchronous: the handlers have run by the time this returns, and callers can check the
// tooltip state on the next line.
void enter(QWidget* widget) {
  QEnterEvent event(QPointF(1, 1), QPointF(1, 1), widget->mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(widget, &event);
}

void leave(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(widget, &event);
}

// A toolbar-like host with a button placed at a known spot of the screen.
struct Host {
  explicit Host(QPoint where = {200, 200}) {
    // The button sits 10 right and 5 down inside this window, which the screen-corner test relies
    // on when it works out where the button ends up.
    window.setGeometry(QRect(where, QSize(120, 40)));
    // The window owns the button through Qt's parent link, so the raw pointer is valid exactly as
    // long as the Host lives.
    button = new QPushButton(QStringLiteral("B"), &window);
    button->setGeometry(10, 5, 60, 30);
    window.show();
    // Positions on screen are read right after construction, so the window must be up first.
    // EXPECT is used because googletest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  QWidget window;
  QPushButton* button;
};

TEST_F(Widgets, ToggleGeometryAndTrackBlend) {
  ToggleSwitch toggle;
  EXPECT_EQ(toggle.size(), QSize(46, 24));
  EXPECT_FALSE(toggle.is_checked());
  EXPECT_EQ(toggle.knob_position(), 0.0);
  EXPECT_EQ(ToggleSwitch::track_color(0.5), QColor(140, 189, 142));
  get_theme_manager().set_theme("dark");
  // The same blend position gives another colour once the theme changes, so track_color reads the
  // current theme at each call.
  EXPECT_EQ(ToggleSwitch::track_color(0.5), QColor(93, 136, 95));
  get_scale_manager().set_scale(2.0);
  toggle.rerender();
  EXPECT_EQ(toggle.size(), QSize(92, 48));
  // A switch built as on starts with its knob already at the end, with no slide from 0.0.
  EXPECT_EQ(ToggleSwitch(true).knob_position(), 1.0);
}

TEST_F(Widgets, ToggleFlipsOnLeftPressAndKeyboardButNotOnRightPress) {
  ToggleSwitch toggle;
  toggle.show();
  QSignalSpy spy(&toggle, &ToggleSwitch::toggled);
  QTest::mousePress(&toggle, Qt::RightButton);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_FALSE(toggle.is_checked());

  // Only a press is sent, with no release, so the flip has to happen on the press itself. The
  // signal carries the new state at once, while the knob is still sliding.
  QTest::mousePress(&toggle, Qt::LeftButton);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_TRUE(spy.at(0).at(0).toBool());
  // A second press mid-way turns back from where the knob is.
  ASSERT_TRUE(test::wait_until([&] { return toggle.knob_position() > 0.1; }));
  // Read before the second press, since that press restarts the animation. The knob may move a
  // little between the two lines, hence the wide tolerance of 0.25 on the start value below.
  const double mid = toggle.knob_position();
  QTest::mousePress(&toggle, Qt::LeftButton);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_FALSE(spy.at(1).at(0).toBool());
  EXPECT_NEAR(toggle.animation()->startValue().toDouble(), mid, 0.25);
  ASSERT_TRUE(test::wait_until([&] { return toggle.knob_position() == 0.0; }));

  toggle.setFocus();
  QTest::keyClick(&toggle, Qt::Key_Space);
  // Two left presses and one Space make three; the right press added nothing.
  EXPECT_EQ(spy.count(), 3);
  EXPECT_TRUE(toggle.is_checked());
}

// Assistive technology finds the switch as a check box named by its label, reads its state as it
// changes, and the keyboard reaches it with Tab and turns it with Space.
TEST_F(Widgets, ToggleIsACheckBoxToAssistiveTechnologyAndTheKeyboard) {
  // Turned on by hand instead of waiting for an assistive client to do it. The setting is global
  // to the process, so the test turns it off again at its end.
  QAccessible::setActive(true);
  QWidget window;
  // Created before the switch, so that it comes first in the window's tab order and one Tab from
  // here lands on the switch.
  auto* before = new QPushButton(QStringLiteral("before"), &window);
  before->setGeometry(0, 0, 60, 30);
  auto* toggle = new ToggleSwitch(false, &window);
  toggle->move(0, 40);
  toggle->setAccessibleName(QStringLiteral("Tool Permissions"));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy spy(toggle, &ToggleSwitch::toggled);

  // Qt keeps and owns this interface, so it is not deleted here. The same node is queried
  // throughout, which shows that it reads the live state and not a copy taken at this point.
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(toggle);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role(), QAccessible::CheckBox);
  EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Tool Permissions"));
  EXPECT_TRUE(node->state().checkable);
  EXPECT_FALSE(node->state().checked);
  EXPECT_TRUE(node->state().focusable);
  ASSERT_NE(node->actionInterface(), nullptr);
  EXPECT_TRUE(node->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));

  before->setFocus();
  QTest::keyClick(before, Qt::Key_Tab);
  ASSERT_TRUE(toggle->hasFocus());
  // The focus ring: the focused switch does not look like the unfocused one.
  const QImage focused = toggle->grab().toImage();
  before->setFocus();
  const QImage unfocused = toggle->grab().toImage();
  EXPECT_NE(focused, unfocused);

  toggle->setFocus();
  QTest::keyClick(toggle, Qt::Key_Space);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_TRUE(toggle->is_checked());
  EXPECT_TRUE(node->state().checked);
  // The tree's own toggle action turns it as the user would, signal included.
  node->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(spy.count(), 2);
  EXPECT_FALSE(node->state().checked);
  // Set from the program, the state is still what the tree reads.
  toggle->set_checked(true);
  EXPECT_TRUE(node->state().checked);
  // Still two, from Space and the toggle action: set_checked changes the state without a signal.
  EXPECT_EQ(spy.count(), 2);
  QAccessible::setActive(false);
}

TEST_F(Widgets, SetCheckedMovesTheKnobWithoutEmitting) {
  ToggleSwitch toggle;
  QSignalSpy spy(&toggle, &ToggleSwitch::toggled);
  toggle.set_checked(false);
  toggle.set_checked(true);
  EXPECT_TRUE(toggle.is_checked());
  EXPECT_EQ(toggle.knob_position(), 1.0);
  // The second argument asks for the slide; the call above left it out and the knob was at 1.0
  // immediately.
  toggle.set_checked(false, true);
  EXPECT_EQ(toggle.animation()->state(), QAbstractAnimation::Running);
  EXPECT_EQ(spy.count(), 0);
}

// A switch that is on for something that failed is drawn in the error colour, not as a healthy on.
TEST_F(Widgets, TroubledSwitchIsNotDrawnAsHealthyOn) {
  ToggleSwitch toggle(true);
  // Four pixels in at half height is inside the left end of the track. The knob of a switched-on
  // toggle rests at the other end, so this pixel shows bare track colour.
  const QColor healthy = toggle.grab().toImage().pixelColor(4, toggle.height() / 2);
  EXPECT_EQ(healthy, ToggleSwitch::track_color(1.0));
  toggle.set_troubled(true);
  const QColor troubled = toggle.grab().toImage().pixelColor(4, toggle.height() / 2);
  EXPECT_EQ(troubled, to_qcolor(get_theme_manager().colors().error));
  // Trouble alters only the drawing; the switch still counts as on.
  EXPECT_TRUE(toggle.is_checked());
}

TEST_F(Widgets, TooltipShowsCentredBelowAfterTheDelayAndFollowsTheLanguage) {
  TooltipManager tips;
  Host host;
  tips.register_key(host.button, QStringLiteral("tooltip_settings"));
  HoverTooltip* box = tips.box();

  enter(host.button);
  EXPECT_TRUE(box->is_pending());
  EXPECT_FALSE(box->isVisible());
  // Leaving before the delay has run out cancels the pending tooltip, so brushing past a button
  // shows nothing.
  leave(host.button);
  EXPECT_FALSE(box->is_pending());

  enter(host.button);
  ASSERT_TRUE(test::wait_until([&] { return box->isVisible(); }));
  EXPECT_EQ(box->label()->text(), QStringLiteral("Settings"));
  const QPoint corner = host.button->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(box->y(), corner.y() + host.button->height() + HoverTooltip::MARGIN);
  // Centres the box under the button: with the button at x 210 and 60 wide, a box 100 wide starts
  // at 210 + 30 - 50 = 190.
  EXPECT_EQ(box->x(), corner.x() + host.button->width() / 2 - box->width() / 2);

  // The box is still open here, so its text must be looked up again from the registered key while
  // it is visible.
  get_translation_manager().set_language("ru");
  EXPECT_EQ(box->label()->text(), QString::fromUtf8("Настройки"));

  QTest::mousePress(host.button, Qt::LeftButton);
  EXPECT_FALSE(box->isVisible());
  EXPECT_FALSE(box->is_pending());
}

TEST_F(Widgets, TooltipTextRules) {
  TooltipManager tips;
  Host host;
  HoverTooltip* box = tips.box();
  struct Case {
    const char* name;
    std::function<void(QWidget*)> setup;
    QString shown;  // empty: nothing shown
  };
  const std::vector<Case> cases = {
      {"plain text wins over key",
       [&](QWidget* w) {
         tips.register_key(w, QStringLiteral("tooltip_clear"));
         tips.register_text(w, QStringLiteral("/tmp/a.txt"));
       },
       QStringLiteral("/tmp/a.txt")},
      {"empty plain text shows nothing",
       [&](QWidget* w) {
         tips.register_key(w, QStringLiteral("tooltip_clear"));
         tips.register_text(w, QString());
       },
       QString()},
      {"update_text replaces a key", [&](QWidget* w) {
         tips.register_key(w, QStringLiteral("tooltip_clear"));
         tips.update_text(w, QStringLiteral("file.pdf"));
       },
       QStringLiteral("file.pdf")},
      {"update_key alone registers nothing", [&](QWidget* w) { tips.update_key(w, QStringLiteral("tooltip_clear")); },
       QString()},
      {"detach removes it",
       [&](QWidget* w) {
         tips.register_key(w, QStringLiteral("tooltip_clear"));
         tips.detach(w);
       },
       QString()},
  };
  for (const Case& c : cases) {
    // Each case gets a new button, so no registration from an earlier case can affect the next
    // one.
    auto target = std::make_unique<QPushButton>(QStringLiteral("x"), &host.window);
    target->setGeometry(70, 5, 40, 30);
    target->show();
    c.setup(target.get());
    enter(target.get());
    // Skips the hover delay. It still obeys the text rules, so with no text to show the box stays
    // hidden.
    box->show_now();
    if (c.shown.isEmpty()) {
      EXPECT_FALSE(box->isVisible()) << c.name;
    } else {
      EXPECT_TRUE(box->isVisible()) << c.name;
      EXPECT_EQ(box->label()->text(), c.shown) << c.name;
    }
    leave(target.get());
  }
}

TEST_F(Widgets, TooltipOfADestroyedWidgetNeverShowsAndStaysInsideTheScreen) {
  TooltipManager tips;
  HoverTooltip* box = tips.box();
  {
    // This host dies at the end of the block while its tooltip is still pending, so the forced
    // show below has no widget left to describe.
    Host host;
    tips.register_key(host.button, QStringLiteral("tooltip_theme"));
    enter(host.button);
  }
  box->show_now();
  EXPECT_FALSE(box->isVisible());

  const QRect area = QApplication::primaryScreen()->availableGeometry();
  // Puts the 60 by 30 button from right - 60 to the screen edge, with its lower edge about one
  // pixel above the bottom. There is no room below, so the box must flip above the button, and a
  // box wider than the button must be pushed left.
  Host corner(QPoint(area.right() - 70, area.bottom() - 36));
  tips.register_key(corner.button, QStringLiteral("tooltip_theme"));
  enter(corner.button);
  box->show_now();
  ASSERT_TRUE(box->isVisible());
  EXPECT_EQ(box->x() + box->width(), area.right());
  EXPECT_EQ(box->y(), corner.button->mapToGlobal(QPoint(0, 0)).y() - box->height() - HoverTooltip::MARGIN);
}

TEST_F(Widgets, TooltipSizeFollowsTheScale) {
  TooltipManager tips;
  Host host;
  tips.register_key(host.button, QStringLiteral("tooltip_settings"));
  enter(host.button);
  tips.box()->show_now();
  const QSize at_100 = tips.box()->size();
  leave(host.button);
  get_scale_manager().set_scale(2.0);
  enter(host.button);
  tips.box()->show_now();
  // Asks for more than one and a half times the height, not exactly double, because text metrics
  // need not scale evenly. A box 24 high must grow beyond 36.
  EXPECT_GT(tips.box()->height(), at_100.height() * 3 / 2);
}

TEST_F(Widgets, EveryShippedIconLoadsAndAMissingOneIsEmpty) {
  for (const std::string& name : ICON_NAMES()) {
    EXPECT_FALSE(get_icon(name).isNull()) << name;
    EXPECT_FALSE(paint_icon(name, 32).isNull()) << name;
  }
  EXPECT_TRUE(get_icon("no_such_icon").isNull());
  // A name containing path parts yields an empty icon, just like an unknown name.
  EXPECT_TRUE(get_icon("../gui/icons/sun").isNull());
  QPushButton button;
  // An empty icon must not stop the button from working, so the click is still counted.
  button.setIcon(get_icon("no_such_icon"));
  QSignalSpy clicked(&button, &QPushButton::clicked);
  button.click();
  EXPECT_EQ(clicked.count(), 1);
}

TEST_F(Widgets, AvatarOnlyFromAPlainImageAnswer) {
  test::FakeWebSite site;
  ASSERT_TRUE(site.start());
  QByteArray png;
  {
    // The inner scope destroys the buffer, ending the write, before the PNG bytes are handed to
    // the routes.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    paint_icon("app_icon", 16).save(&buffer, "PNG");
  }
  site.route("/ok.png", {test::FakeWebSite::page(png.toStdString(), "image/png")});
  site.route("/missing.png", {test::FakeWebSite::page("gone", "text/plain", 404)});
  site.route("/page.png", {test::FakeWebSite::page("<html>not a picture</html>")});
  test::FakeReply moved = test::FakeWebSite::page("", "text/plain", 302);
  moved.headers["Location"] = site.url("/ok.png");
  site.route("/moved.png", {moved});
  test::FakeReply silent = test::FakeWebSite::page(png.toStdString(), "image/png");
  silent.delay_ms = 5000;
  site.route("/silent.png", {silent});

  // The picture's address comes from the service: a loopback one is reached only when the
  // build exempts its host.
  EXPECT_FALSE(test::run(fetch_avatar(site.url("/ok.png"))).has_value());
  // Zero hits shows that the refusal came before any request was sent, not after reading the
  // answer.
  EXPECT_EQ(site.hits("/ok.png"), 0u);
  // Cuts the scheme off the site's root address; what remains is the host entry to exempt.
  const std::vector<std::string> stand_in = {site.root_url().substr(std::string("http://").size())};
  const std::optional<QPixmap> ok = test::run(fetch_avatar(site.url("/ok.png"), AVATAR_TIMEOUT_MS, stand_in));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), QSize(16, 16));
  for (const char* path : {"/missing.png", "/page.png", "/moved.png"})
    EXPECT_FALSE(test::run(fetch_avatar(site.url(path), AVATAR_TIMEOUT_MS, stand_in)).has_value()) << path;
  EXPECT_EQ(site.hits("/ok.png"), 1u);  // the redirect was not followed
  // The 300 ms limit runs out long before the 5000 ms delay, so a slow server ends in an empty
  // result even though its picture is valid.
  EXPECT_FALSE(test::run(fetch_avatar(site.url("/silent.png"), 300, stand_in)).has_value());
  EXPECT_FALSE(test::run(fetch_avatar("not a url")).has_value());
}

}  // namespace
}  // namespace korvex
