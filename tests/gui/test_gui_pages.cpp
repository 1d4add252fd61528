// The settings page, the login page and window, and the start-up splash as real widgets in an
// offscreen QApplication. The key check talks to the fake service on loopback; the account
// picture comes from a small web site there. Screenshots of each go under the build folder
// (screenshots/) for people to look at.
#include <sys/stat.h>

#include <QAccessible>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QKeyEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QAbstractButton>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>
#include <QComboBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <iostream>
#include <sstream>
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "common/text.h"
#include "config/api_key_vault.h"
#include "common/confinement.h"
#include "config/local_settings.h"
#include "config/mcp_servers.h"
#include "config/settings.h"
#include "gui/icon_painter.h"
#include "gui/icons.h"
#include "gui/scale.h"
#include "gui/splash.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/web_links.h"
#include "history/history_db.h"
#include "history/history_store.h"
#include "gui/widgets/history_panel.h"
#include "gui/widgets/login_page.h"
#include "gui/widgets/settings_page.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/widgets/tool_servers_section.h"
#include "mcp/oauth.h"
#include "mcp/registry.h"
#include "support/fake_chat_service.h"
#include "support/fake_web_site.h"
#include "support/sign_in_site.h"
#include "support/gui_env.h"
#include "support/test_util.h"
#include "history_fixtures.h"
#include "reset_appearance.h"

// Catches what the pages hand to the system's web browser.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // The slot is found by its name as a string, which is why the class needs Q_OBJECT and why
  // renaming open() means changing both calls. While the catcher lives, links of these two schemes
  // come here and no browser starts.
  UrlCatcher() {
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
  }
  // The registration holds for the whole process, so it ends with the catcher and the redirect
  // stays within the test that made it.
  ~UrlCatcher() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  }
  // Addresses in the order they were opened; the tests compare them by position.
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.push_back(url); }
};

namespace korvex {
namespace {

using test::FakeChatService;
using test::FakeReply;
using test::wait_until;

// Adds the account and the key holder to the shared reset. Both are state of the process that a
// settings page shows, so a name left by one test would turn up on the page of the next.
void reset_appearance() {
  test::reset_appearance();
  settings::set_account_info("", "");
  set_current_key_holder(KeyHolder::none);
}

// Base of the page tests. Theme, language, scale and account live in process-wide managers, so
// they are reset on both sides of each test; GoogleTest runs TearDown also after a fatal assertion
// in the test body.
class Pages : public ::testing::Test {
 protected:
  // The test environment first, so that the build configuration in force is its own (the
  // avatar is fetched from its stand-in service).
  void SetUp() override {
    test::gui_env();
    reset_appearance();
  }
  void TearDown() override { reset_appearance(); }
};

// Counts a manager's notifications while it lives.
struct Counter : QObject {
  // Raised by the callbacks the test registers. The object itself is handed to add_callback along
  // with the function, hence the QObject base; it has no signals or slots and needs no Q_OBJECT.
  int calls = 0;
};

// Makes the folder on each call, which does no harm when it exists, so no test depends on another
// having run first.
QString shot_path(const QString& name) {
  const QString dir = QStringLiteral(KORVEX_BINARY_DIR "/screenshots");
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

// Waits for the window to be exposed and then runs the pending events, so that layout and
// restyling are done before the grab. Failures are recorded without stopping, and the remaining
// shots are still taken. The widget stays shown afterwards.
void save_shot(QWidget& widget, const QString& name) {
  widget.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
  QApplication::processEvents();
  EXPECT_TRUE(widget.grab().save(shot_path(name))) << name.toStdString();
}

// Reads the current state of the theme manager, so the screenshot tests choose theme and scale
// first and call this before they build the page.
void apply_app_theme() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  get_theme_manager().apply_to_app(app);
  app->setStyleSheet(get_theme_manager().get_stylesheet());
}

// ---------------------------------------------------------------- settings page

TEST_F(Pages, SettingsThemeAndLanguageChoosers) {
  // Moves each chooser from both sides, by its own index and through the manager, and counts
  // notifications. Index 0 is light or English, index 1 dark or Russian. The counts show that a
  // chooser moved to follow the manager does not pass for a choice of the user.
  SettingsPage page;
  Counter themes, languages;
  get_theme_manager().add_callback(&themes, [&] { ++themes.calls; });
  get_translation_manager().add_callback(&languages, [&] { ++languages.calls; });

  EXPECT_EQ(page.theme_combo()->count(), 2);
  page.theme_combo()->setCurrentIndex(1);
  EXPECT_EQ(get_theme_manager().theme_name(), "dark");
  EXPECT_EQ(themes.calls, 1);

  // The toolbar switches the theme; the main window then rerenders the page, which moves the
  // chooser along without a second change.
  get_theme_manager().toggle();
  page.rerender();
  EXPECT_EQ(page.theme_combo()->currentIndex(), 0);
  EXPECT_EQ(get_theme_manager().theme_name(), "light");
  // One from the chooser and one from toggle(). A third would mean that rerender() had set the
  // theme again while moving the chooser.
  EXPECT_EQ(themes.calls, 2);

  page.language_combo()->setCurrentIndex(1);
  EXPECT_EQ(get_translation_manager().language(), "ru");
  EXPECT_EQ(languages.calls, 1);
  EXPECT_EQ(page.logout_button()->text(), QStringLiteral("Выйти"));
  EXPECT_EQ(page.theme_combo()->itemText(0), QStringLiteral("Светлая"));
  EXPECT_EQ(page.language_combo()->itemText(1), QStringLiteral("Русский"));

  // No rerender() follows here, unlike with the theme above: the page has to follow the language
  // on its own.
  get_translation_manager().cycle_language();  // the toolbar's language button
  EXPECT_EQ(page.language_combo()->currentIndex(), 0);
  EXPECT_EQ(get_translation_manager().language(), "en");
  EXPECT_EQ(languages.calls, 2);
  // Running the refresh twice must change nothing more: same texts, same index, and still two
  // notifications.
  page._apply_translations();  // the main window's own refresh runs it a second time
  EXPECT_EQ(page.logout_button()->text(), QStringLiteral("Logout"));
  EXPECT_EQ(page.theme_combo()->currentIndex(), 0);
  EXPECT_EQ(languages.calls, 2);
}

// Each case starts from a set scale and presses one button. From 100 % the step is five points
// either way; at 300 % and at 50 % the press leaves the value alone, which fixes both ends of the
// range.
TEST_F(Pages, SettingsScaleButtons) {
  SettingsPage page;
  struct Case {
    double start;
    bool plus;
    const char* shown;
  };
  for (const Case& c : {Case{1.0, true, "105%"}, Case{1.0, false, "95%"}, Case{3.0, true, "300%"}, Case{0.5, false, "50%"}}) {
    get_scale_manager().set_scale(c.start);
    page.rerender();
    QTest::mouseClick(c.plus ? page.zoom_in_button() : page.zoom_out_button(), Qt::LeftButton);
    page.rerender();  // what the main window does on every scale change
    EXPECT_EQ(page.scale_label()->text(), QString::fromLatin1(c.shown));
  }
  // The label is the minus sign U+2212, not the hyphen of the keyboard, so a comparison with "-"
  // would fail.
  EXPECT_EQ(page.zoom_out_button()->text(), QStringLiteral("\u2212"));
  EXPECT_EQ(page.zoom_in_button()->toolTip(), tr("settings_scale_hint"));
}

// Follows a click from the switch to the store and on to the file. The page works on the store
// through a pointer, so the store is declared first and outlives it.
TEST_F(Pages, SettingsPermissionSwitchWritesTheStore) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/settings.json";
  LocalSettings store(path);
  SettingsPage page(nullptr, &store);
  ToggleSwitch* toggle = page.permission_switch();
  ASSERT_TRUE(toggle->is_checked());

  toggle->show();
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_FALSE(store.permissions_enabled());
  // A second LocalSettings on the same path reads the file anew, so the value cannot come from the
  // memory of the first one.
  EXPECT_FALSE(LocalSettings(path).permissions_enabled());  // on disk
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(store.permissions_enabled());
  EXPECT_TRUE(LocalSettings(path).permissions_enabled());

  // A store that says off starts the switch off; without a store it is on and records nothing.
  store.set_permissions_enabled(false);
  // The temporary page lives to the end of the full expression, so the switch it returns is still
  // there when is_checked() runs.
  EXPECT_FALSE(SettingsPage(nullptr, &store).permission_switch()->is_checked());
  SettingsPage without_store;
  EXPECT_TRUE(without_store.permission_switch()->is_checked());
  without_store.permission_switch()->show();
  QTest::mouseClick(without_store.permission_switch(), Qt::LeftButton);
  EXPECT_FALSE(store.permissions_enabled());
}

// stream_replies() is an optional with three states: on, off and never chosen. Without a choice
// the switch shows the default of the build; after a click the stored value decides.
TEST_F(Pages, SettingsStreamSwitchFollowsTheBuildUntilTheUserChooses) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/settings.json";
  LocalSettings store(path);
  ASSERT_FALSE(store.stream_replies().has_value());
  const bool build_default = settings::get_build_config().stream_replies;
  SettingsPage page(nullptr, &store);
  ToggleSwitch* toggle = page.stream_switch();
  EXPECT_EQ(toggle->is_checked(), build_default);

  // The user's choice is stored and wins over the build's default, both ways.
  toggle->show();
  QTest::mouseClick(toggle, Qt::LeftButton);
  // Expected values are written relative to build_default, so the test holds whichever way the
  // build is configured. The second click stores the default as an explicit choice, which is not
  // the same as having no value.
  EXPECT_EQ(LocalSettings(path).stream_replies(), std::optional<bool>(!build_default));
  EXPECT_EQ(LocalSettings(path).shows_answers_as_written(), !build_default);
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_EQ(LocalSettings(path).stream_replies(), std::optional<bool>(build_default));
  store.set_stream_replies(true);
  EXPECT_TRUE(SettingsPage(nullptr, &store).stream_switch()->is_checked());

  struct Case {
    const char* language;
    const char* text;
  };
  for (const Case& c : {Case{"ru", "Показывать ответы по мере написания"}, Case{"en", "Show answers as they are written"}}) {
    get_translation_manager().set_language(c.language);
    // The page was built before the language changed, so these texts must be renewed in place, the
    // accessible name along with the visible one.
    EXPECT_EQ(page.stream_label()->text().toStdString(), c.text);
    EXPECT_EQ(page.stream_switch()->accessibleName().toStdString(), c.text);
  }
}

TEST_F(Pages, SettingsConfineSwitchIsOnUntilTurnedOff) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/settings.json";
  {
    std::ofstream old(path);  // a file from before the setting existed
    old << R"({"version": 2, "theme": "dark"})";
  }
  LocalSettings store(path);
  EXPECT_TRUE(store.confine_commands());
  SettingsPage page(nullptr, &store);
  ToggleSwitch* toggle = page.confine_switch();
  EXPECT_TRUE(toggle->is_checked());
  toggle->show();
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_FALSE(LocalSettings(path).confine_commands());
  EXPECT_EQ(LocalSettings(path).to_dict().value("confine_commands", true), false);
  EXPECT_EQ(LocalSettings(path).theme(), "dark");
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(LocalSettings(path).confine_commands());
  ToggleSwitch* network = page.network_switch();
  EXPECT_TRUE(network->is_checked());
  network->show();
  QTest::mouseClick(network, Qt::LeftButton);
  EXPECT_FALSE(LocalSettings(path).commands_use_network());
  EXPECT_TRUE(LocalSettings(path).confine_commands());

  // The explanation says what the switch does here, or that this kernel cannot do it.
  const std::string hint_en = landlock_abi() > 0 ? "Shell commands and Python programs may change files only"
                                                 : "This system's kernel offers no Landlock";
  const std::string hint_ru = landlock_abi() > 0 ? "Команды оболочки" : "Ядро этой системы";
  for (const auto& [language, name, hint] :
       {std::tuple{"ru", "Ограничивать команды", hint_ru}, std::tuple{"en", "Confine commands", hint_en}}) {
    get_translation_manager().set_language(language);
    EXPECT_EQ(toggle->accessibleName().toStdString(), name);
    EXPECT_EQ(network->accessibleName().toStdString(),
              std::string(language) == "ru" ? "Командам можно пользоваться сетью" : "Commands may use the network");
    EXPECT_EQ(page.confine_hint()->text().toStdString().rfind(hint, 0), 0u) << page.confine_hint()->text().toStdString();
  }
}

// The answers switch has its own Chat heading below the permission switch, which says in sight
// what it does; both in the interface's language.
TEST_F(Pages, SettingsChatHeadingAndPermissionExplanation) {
  SettingsPage page;
  page.resize(600, 1600);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  auto top = [&page](QWidget* w) { return w->mapTo(&page, QPoint(0, 0)).y(); };
  EXPECT_TRUE(page.chat_heading()->isVisible());
  EXPECT_TRUE(page.permissions_explanation()->isVisible());
  EXPECT_GT(top(page.permissions_explanation()), top(page.permission_switch()));
  EXPECT_GT(top(page.chat_heading()), top(page.permissions_explanation()));
  EXPECT_GT(top(page.stream_switch()), top(page.chat_heading()));
  struct Case {
    const char* language;
    const char* heading;
  };
  for (const Case& c : {Case{"ru", "Чат"}, Case{"en", "Chat"}}) {
    get_translation_manager().set_language(c.language);
    EXPECT_EQ(page.chat_heading()->text().toStdString(), c.heading);
    EXPECT_EQ(page.permissions_explanation()->text(), tr("settings_permissions_hint"));
    EXPECT_EQ(page.permission_switch()->accessibleDescription(), tr("settings_permissions_hint"));
  }
}

// Both settings switches reach the accessibility tree as check boxes, named by their labels in the
// interface's language, with the state they show.
TEST_F(Pages, SettingsSwitchesAreNamedCheckBoxesInTheTree) {
  QAccessible::setActive(true);
  QTemporaryDir dir;
  LocalSettings store(dir.path().toStdString() + "/settings.json");
  store.set_stream_replies(false);
  SettingsPage page(nullptr, &store);
  struct Case {
    const char* language;
    ToggleSwitch* toggle;
    const char* name;
    bool checked;
  };
  for (const Case& c : {Case{"en", page.permission_switch(), "Tool Permissions", true},
                        Case{"en", page.stream_switch(), "Show answers as they are written", false},
                        Case{"en", page.confine_switch(), "Confine commands", true},
                        Case{"en", page.network_switch(), "Commands may use the network", true},
                        Case{"ru", page.permission_switch(), "Проверка действий", true},
                        Case{"ru", page.stream_switch(), "Показывать ответы по мере написания", false},
                        Case{"ru", page.confine_switch(), "Ограничивать команды", true},
                        Case{"ru", page.network_switch(), "Командам можно пользоваться сетью", true}}) {
    get_translation_manager().set_language(c.language);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(c.toggle);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::CheckBox) << c.name;
    EXPECT_EQ(node->text(QAccessible::Name).toStdString(), c.name);
    EXPECT_EQ(bool(node->state().checked), c.checked) << c.name;
    EXPECT_EQ(c.toggle->focusPolicy(), Qt::StrongFocus);
  }
  QAccessible::setActive(false);
}

// The wheel over a chooser scrolls the page unless the user has put the focus on that chooser:
// scrolling past the language list must not switch the interface's language.
TEST_F(Pages, SettingsChoosersTakeTheWheelOnlyWhenFocused) {
  SettingsPage page;
  page.resize(600, 260);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  QScrollBar* bar = page.scroll_area()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  auto wheel_down = [](QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
  };
  for (QComboBox* combo : {page.theme_combo(), page.language_combo()}) {
    EXPECT_EQ(combo->focusPolicy(), Qt::StrongFocus);
    page.scroll_area()->ensureWidgetVisible(combo);
    const int index = combo->currentIndex();
    const int position = bar->value();
    ASSERT_LT(position, bar->maximum());
    wheel_down(combo);
    EXPECT_EQ(combo->currentIndex(), index);
    EXPECT_FALSE(combo->hasFocus());
    EXPECT_GT(bar->value(), position);
  }
  EXPECT_EQ(get_translation_manager().language(), "en");
  EXPECT_EQ(get_theme_manager().theme_name(), "light");

  // Focused, the chooser is the user's target and the wheel changes it.
  QComboBox* theme = page.theme_combo();
  page.scroll_area()->ensureWidgetVisible(theme);
  theme->setFocus();
  ASSERT_TRUE(theme->hasFocus());
  const int position = bar->value();
  wheel_down(theme);
  EXPECT_EQ(theme->currentIndex(), 1);
  EXPECT_EQ(bar->value(), position);
}

// Covers the account section with a name and without a picture address. The catcher comes first,
// so the clicks below end in its list.
TEST_F(Pages, SettingsAccountLinksAndLogout) {
  UrlCatcher urls;
  settings::set_account_info("émile", "");
  SettingsPage page;
  EXPECT_EQ(page.name_label()->text(), QStringLiteral("émile"));
  // The avatar shows the first letter in upper case, and that must work outside ASCII: "émile"
  // gives "É".
  EXPECT_EQ(page.avatar_button()->text(), QStringLiteral("É"));
  // The angle brackets pin the address down as the text of the link and not merely as part of its
  // href; the shown form has no scheme.
  EXPECT_TRUE(page.site_link()->text().contains(QStringLiteral(">") + web_site_shown() + QStringLiteral("<")));
  EXPECT_FALSE(web_site_shown().contains(QStringLiteral("://")));
  EXPECT_TRUE(page.site_link()->text().contains(get_theme_manager().colors().text_link));

  QTest::mouseClick(page.avatar_button(), Qt::LeftButton);
  // The signal is emitted directly, because a mouse click would have to hit the link's text, whose
  // place depends on font and language.
  Q_EMIT page.site_link()->linkActivated(web_site_url());
  ASSERT_EQ(urls.opened.size(), 2);
  EXPECT_EQ(urls.opened[0], web_page_url(QStringLiteral("/account")));
  EXPECT_EQ(urls.opened[1], QUrl(web_site_url()));

  QSignalSpy logout(&page, &SettingsPage::logout_requested);
  QTest::mouseClick(page.logout_button(), Qt::LeftButton);
  EXPECT_EQ(logout.count(), 1);
  EXPECT_EQ(page.version_label()->text(), qstr(settings::BUILD_NAME() + " " + settings::APP_VERSION));

  settings::set_account_info("", "");
  // Without a name there is no letter to show, and without an address no picture, so the button
  // stays empty.
  SettingsPage nameless;
  EXPECT_TRUE(nameless.avatar_button()->text().isEmpty());
  EXPECT_TRUE(nameless.avatar_button()->icon().isNull());
}

// The picture's address comes from the service: it is fetched from the service's own host (the
// build chose it), and not from another address of the local network.
TEST_F(Pages, SettingsAvatarDownload) {
  QByteArray png;
  {
    // Encodes the picture into png in memory. The inner scope destroys the buffer before the bytes
    // are used.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    paint_icon("app_icon", 96).save(&buffer, "PNG");
  }
  test::FakeChatService& service = test::gui_env().service;
  // The service belongs to the shared test environment and may hold requests of earlier tests; the
  // counts below start from an empty list.
  service.clear_requests();
  // The handler refers to the local png, so it must not stay installed once this test is over;
  // set_handler(nullptr) at the end removes it.
  service.set_handler([&png](const test::RecordedRequest& r) {
    test::FakeReply reply;
    if (r.path == "/me.png") {
      reply.body = png.toStdString();
      reply.headers["Content-Type"] = "image/png";
    } else {
      reply.status = 404;
      reply.body = "gone";
    }
    return reply;
  });
  const auto hits = [&service](const std::string& path) {
    return std::count_if(service.requests().begin(), service.requests().end(),
                         [&path](const test::RecordedRequest& r) { return r.path == path; });
  };

  settings::set_account_info("bob", service.root_url() + "/me.png");
  SettingsPage page;
  // Until the download ends the letter stands in for the picture. This check runs before the event
  // loop gets a turn, so the answer cannot have been handled yet.
  EXPECT_EQ(page.avatar_button()->text(), QStringLiteral("B"));
  ASSERT_TRUE(wait_until([&] { return page.has_avatar_picture(); }));
  EXPECT_TRUE(page.avatar_button()->text().isEmpty());
  EXPECT_FALSE(page.avatar_button()->icon().isNull());
  // Transparent outside the circle, the picture inside it.
  const QImage drawn = page.avatar_button()->icon().pixmap(page.avatar_button()->iconSize()).toImage();
  // The corner lies outside the circle and the centre inside it, so these two pixels tell a round
  // crop from a square one.
  EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0);
  EXPECT_GT(qAlpha(drawn.pixel(drawn.width() / 2, drawn.height() / 2)), 0);

  settings::set_account_info("carol", service.root_url() + "/gone.png");
  SettingsPage failed;
  // That a picture does not appear cannot be waited for. The test waits for the request to reach
  // the service and then leaves the page 50 ms to handle the 404.
  ASSERT_TRUE(wait_until([&] { return hits("/gone.png") == 1; }));
  QTest::qWait(50);
  EXPECT_FALSE(failed.has_avatar_picture());
  EXPECT_EQ(failed.avatar_button()->text(), QStringLiteral("C"));

  // A page closed before its picture arrives is left alone.
  settings::set_account_info("dave", service.root_url() + "/me.png");
  auto closed = std::make_unique<SettingsPage>();
  closed.reset();
  // Two, because the first page fetched the same path. The request goes out although its page is
  // gone, and the wait after it gives the answer time to arrive with nobody to take it.
  ASSERT_TRUE(wait_until([&] { return hits("/me.png") == 2; }));
  QTest::qWait(50);

  // The same picture on another local port is not the service: never asked for.
  test::FakeWebSite site;
  ASSERT_TRUE(site.start());
  site.route("/me.png", {test::FakeWebSite::page(png.toStdString(), "image/png")});
  // The site serves the same valid bytes, so the empty result is not the picture's fault, and zero
  // hits show that the address was refused before any request went out.
  EXPECT_FALSE(test::run(fetch_avatar(site.url("/me.png"))).has_value());
  EXPECT_EQ(site.hits("/me.png"), 0u);
  service.set_handler(nullptr);
}

// The account section says which one holds the key, in the language in force, to screen
// readers too, and follows a save that ends while the page is open.
TEST_F(Pages, SettingsSaysWhichOneHoldsTheKey) {
  const std::pair<KeyHolder, const char*> cases[] = {
      {KeyHolder::secret_store, "settings_key_in_store"},
      {KeyHolder::file, "settings_key_in_file"},
      {KeyHolder::session, "settings_key_session"},
      {KeyHolder::none, "settings_key_none"},
  };
  for (const auto& [holder, key] : cases) {
    SCOPED_TRACE(key);
    // The holder is set before the page is built, so each page starts with the text for it.
    set_current_key_holder(holder);
    SettingsPage page;
    for (const char* language : {"ru", "en"}) {
      get_translation_manager().set_language(language);
      // The expected text is taken from the translation table, so rewording it does not break the
      // test. The check for emptiness keeps an empty entry from matching an empty label.
      const QString expected = translations().at(language).at(key);
      EXPECT_FALSE(expected.isEmpty());
      EXPECT_EQ(page.key_holder_label()->text(), expected) << language;
      EXPECT_EQ(page.key_holder_label()->accessibleName(), expected) << language;
    }
  }
  set_current_key_holder(KeyHolder::none);
  SettingsPage page;
  // Changes the holder behind an open page, as a save that ends late does; refresh_key_holder()
  // then brings the label up to date.
  set_current_key_holder(KeyHolder::secret_store);
  page.refresh_key_holder();
  EXPECT_EQ(page.key_holder_label()->text(), tr("settings_key_in_store"));
}

// Eight pages in plain size, named for example settings_dark_ru_key_file.png, and one at 150 %
// with a picture. Each page is built after theme, language and holder are set.
TEST_F(Pages, SettingsScreenshots) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* language : {"en", "ru"}) {
      get_theme_manager().set_theme(theme);
      get_translation_manager().set_language(language);
      apply_app_theme();
      settings::set_account_info("Alice", "");
      for (const auto& [holder, suffix] : {std::pair{KeyHolder::secret_store, ""}, std::pair{KeyHolder::file, "_key_file"}}) {
        set_current_key_holder(holder);
        SettingsPage page;
        page.resize(560, 760);
        save_shot(page, QStringLiteral("settings_%1_%2%3")
                            .arg(QString::fromLatin1(theme), QString::fromLatin1(language), QString::fromLatin1(suffix)));
      }
    }
  }
  get_theme_manager().set_theme("light");
  get_translation_manager().set_language("en");
  get_scale_manager().set_scale(1.5);
  apply_app_theme();
  SettingsPage page;
  // The picture is set directly, so this shot waits for no download.
  page.set_avatar_picture(QPixmap::fromImage(paint_icon("app_icon", 128)));
  page.resize(760, 1100);
  save_shot(page, QStringLiteral("settings_light_en_picture_150"));
}

// ---------------------------------------------------------------- history panel

using test::set_updated;
using test::type_text;

// Local calendar days, not 24-hour spans: a conversation of 23:59 yesterday is "Yesterday"
// at 00:01 today; one from the future (another machine's clock) is "Today".
TEST(HistoryDays, GroupsByLocalCalendarDay) {
  // A fixed "now", one minute after midnight, is handed to day_group(), so the result depends
  // neither on the clock nor on the hour the tests run.
  const QDateTime now(QDate(2026, 3, 10), QTime(0, 1));
  auto at = [](int y, int m, int d, int h, int min) { return QDateTime(QDate(y, m, d), QTime(h, min)).toMSecsSinceEpoch(); };
  struct Case {
    std::int64_t time;
    DayGroup expected;
    const char* what;
  };
  // Counted back from 10 March: the 9th is yesterday, the 8th to the 3rd are two to seven days
  // back, and the 2nd is the eighth day and so older. Cases at 23:59 and 0:00 stand on both sides
  // of the borders, where an off-by-one would show.
  const std::vector<Case> cases = {
      {at(2026, 3, 10, 0, 0), DayGroup::Today, "midnight today"},
      {at(2026, 3, 10, 0, 1), DayGroup::Today, "now"},
      {at(2026, 3, 11, 12, 0), DayGroup::Today, "tomorrow (a clock ahead)"},
      {at(2026, 3, 9, 23, 59), DayGroup::Yesterday, "two minutes ago, yesterday"},
      {at(2026, 3, 9, 0, 0), DayGroup::Yesterday, "yesterday's midnight"},
      {at(2026, 3, 8, 23, 59), DayGroup::PreviousWeek, "two days back"},
      {at(2026, 3, 3, 0, 0), DayGroup::PreviousWeek, "seven days back"},
      {at(2026, 3, 2, 23, 59), DayGroup::Older, "eight days back"},
      {at(2025, 3, 10, 0, 1), DayGroup::Older, "a year back"},
      {0, DayGroup::Older, "the epoch"},
  };
  for (const Case& c : cases) EXPECT_EQ(day_group(c.time, now), c.expected) << c.what;
  get_translation_manager().set_language("ru");
  EXPECT_EQ(tr(day_group_key(DayGroup::PreviousWeek)), QStringLiteral("Предыдущие 7 дней"));
  get_translation_manager().set_language("en");
  EXPECT_EQ(tr(day_group_key(DayGroup::PreviousWeek)), QStringLiteral("Previous 7 days"));
}

// Headings stand once above each day group, also when a group goes on in the next page.
TEST(HistoryDays, ModelHeadingsAcrossPages) {
  test::reset_appearance();
  const QDateTime now(QDate(2026, 3, 10), QTime(15, 0));
  // Takes an age in days, 86,400,000 ms each. With "now" at 15:00, 0.1 day is 12:36 and 0.2 day
  // 10:12, both today; 1 is yesterday, 3 and 4 fall in the previous week, 30 and 40 are older.
  auto info = [&](history::ConversationId id, double days) {
    history::ConversationInfo c;
    c.id = id;
    c.title = "t" + std::to_string(id);
    c.updated_ms = now.toMSecsSinceEpoch() - static_cast<std::int64_t>(days * 86400000.0);
    return c;
  };
  HistoryListModel model;
  // The flag after the list says whether more pages follow. It is true for the first two pages and
  // false for the last, after which canFetchMore() has to be false.
  model.set_conversations({info(1, 0.1), info(2, 0.2), info(3, 1), info(4, 3)}, true, now);
  model.append_conversations({info(5, 4), info(6, 30)}, true, now);
  model.append_conversations({info(7, 40)}, false, now);
  std::vector<std::string> rows;
  // Writes the rows out as text, headings in brackets. The previous week is cut between t4 and t5
  // and the older group between t6 and t7, yet seven conversations give eleven rows with four
  // headings.
  for (int r = 0; r < model.rowCount(); ++r)
    rows.push_back(model.data(model.index(r), HistoryListModel::IsHeadingRole).toBool()
                       ? "[" + model.data(model.index(r), Qt::DisplayRole).toString().toStdString() + "]"
                       : model.data(model.index(r), Qt::DisplayRole).toString().toStdString());
  const std::vector<std::string> expected = {"[Today]", "t1", "t2", "[Yesterday]", "t3", "[Previous 7 days]", "t4", "t5",
                                             "[Older]", "t6", "t7"};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(model.conversation_count(), 7);
  EXPECT_FALSE(model.canFetchMore({}));
  // Headings can be neither chosen nor edited.
  EXPECT_EQ(model.flags(model.index(0)), Qt::NoItemFlags);
  // Row 0 is the heading "Today", so row 1 is the first conversation and may be edited in place.
  EXPECT_TRUE(model.flags(model.index(1)) & Qt::ItemIsEditable);
}

// Runs the panel on a real database file in a temporary folder. A test usually calls seed(), then
// make_panel(), then settled() with the number of conversations expected, because the panel loads
// its list in the background.
class HistoryPanelTest : public Pages {
 protected:
  std::string file() const { return tmp.filePath("history.db").toStdString(); }

  // Wraps a message with its own time of creation, so that a conversation can be made as old as a
  // test needs.
  static history::Entry entry(Message m, std::int64_t at) {
    history::Entry e;
    e.message = std::move(m);
    e.created_ms = at;
    return e;
  }

  // Stored conversations: (first user message, answer, age in days).
  void seed(const std::vector<std::tuple<std::string, std::string, double>>& talks) {
    history::HistoryDb db(file());
    ASSERT_TRUE(db.status().writable()) << db.status().detail;
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (const auto& [question, answer, age] : talks) {
      // An age of 0.01 gives 864,000 ms, a little over 14 minutes ago. The answer below is stamped
      // one millisecond after its question, which keeps their order clear.
      const std::int64_t at = now - static_cast<std::int64_t>(age * 86400000.0);
      // The conversation id 0 starts a new conversation, and append() returns the id it got. The
      // tests use ids to name a conversation whatever its row.
      ids.push_back(db.append(0, {entry(Message::user(question), at), entry(Message::assistant(answer), at + 1)}));
    }
    // Writes the time of the last change into the file, which the list is sorted and grouped by.
    // ids[i] matches talks[i] because ids starts out empty, so seed() is meant to run once in a
    // test.
    for (std::size_t i = 0; i < talks.size(); ++i)
      set_updated(file(), ids[i], now - static_cast<std::int64_t>(std::get<2>(talks[i]) * 86400000.0));
  }

  // The store comes first, as the panel keeps working with the pointer it is given. The fixture
  // owns both; the returned pointer is good until the panel is reset. The height is fixed so that
  // a long list has something to scroll.
  HistoryPanel* make_panel() {
    store = std::make_unique<history::HistoryStore>(file());
    panel = std::make_unique<HistoryPanel>(store.get());
    panel->resize(panel->width(), 600);
    panel->show();
    return panel.get();
  }

  // True once loading has ended with this many conversations, headings not counted. Waiting runs
  // the event loop, which the answers of the store need to reach the panel. The number matters
  // too: the panel may be idle with the old list still in place.
  bool settled(std::int64_t count) {
    return QTest::qWaitFor([&] { return !panel->is_loading() && panel->model()->conversation_count() == count; }, 10000);
  }

  // Titles in the order shown. Headings carry the id 0 and are left out.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (int r = 0; r < panel->model()->rowCount(); ++r)
      if (panel->model()->id_at(r) != 0) out.push_back(panel->model()->title_at(r).toStdString());
    return out;
  }

  // Clears the field and then types the text, so that the search runs from the same edits a person
  // makes.
  void type_search(const QString& text) {
    panel->search_field()->clear();
    type_text(panel->search_field(), text);
  }

  // The panel goes before the store it points to, and both go before the managers are reset, so
  // that no live panel follows that reset.
  void TearDown() override {
    panel.reset();
    store.reset();
    Pages::TearDown();
  }

  // Declared before store and panel and therefore destroyed after them: the folder is still there
  // while the database is open.
  QTemporaryDir tmp;
  std::vector<history::ConversationId> ids;
  std::unique_ptr<history::HistoryStore> store;
  std::unique_ptr<HistoryPanel> panel;
};

// Question, answer and age in days, newest first, which is also the order of the list. The first
// line of a question becomes the title, so words from a second line or an answer can be found only
// by searching the messages themselves.
const std::vector<std::tuple<std::string, std::string, double>> SAMPLE = {
    {"Помоги с продажами\nПодготовь ОТЧЁТ за квартал", "Готово: отчёт в файле sales.xlsx.", 0.01},
    {"Trip planning\nWhat is the weather like in PARIS in May?", "Mild, around 18 degrees.", 1},
    {"Bake bread", "Use rye flour and a long proof.", 3},
    {"Старый вопрос про Python", "Используйте venv.", 30},
};

// Every control a person can reach is named for screen readers, in each language.
TEST_F(HistoryPanelTest, EveryControlHasItsNameInBothLanguages) {
  seed(SAMPLE);
  make_panel();
  ASSERT_TRUE(settled(4));
  for (const char* lang : {"en", "ru"}) {
    get_translation_manager().set_language(lang);
    std::vector<std::string> unnamed;
    // Walks all children, the ones Qt makes inside its own widgets included. That is how the clear
    // button in the search field is covered, which no code of the panel need mention.
    for (QWidget* w : panel->findChildren<QWidget*>()) {
      const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QListView*>(w);
      if (control && w->accessibleName().trimmed().isEmpty()) unnamed.push_back(w->metaObject()->className());
    }
    // Prints the class names of the unnamed controls, which is all there is to tell them apart
    // when they have no name.
    EXPECT_TRUE(unnamed.empty()) << lang << ": " << ::testing::PrintToString(unnamed);
    const bool ru = std::string(lang) == "ru";
    EXPECT_EQ(panel->new_button()->accessibleName().toStdString(), ru ? "Новый разговор" : "New conversation");
    QToolButton* clear = panel->search_field()->findChild<QToolButton*>();
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->accessibleName().toStdString(), ru ? "Очистить поиск" : "Clear search");
  }
}

// The search finds words of any message, Cyrillic and Latin, in other case; results replace
// the list and clearing the field brings the list back.
TEST_F(HistoryPanelTest, SearchFindsAnyMessageInEitherScriptAndCase) {
  seed(SAMPLE);
  make_panel();
  ASSERT_TRUE(settled(4));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Помоги с продажами", "Trip planning", "Bake bread", "Старый вопрос про Python"}));
  struct Case {
    QString query;
    std::vector<std::string> found;
  };
  // Each query differs in case from some text it should find or sits where the title does not show
  // it. Together the two words of the third find nothing, although "rye" alone has a match.
  const std::vector<Case> cases = {
      {QStringLiteral("отчёт"), {"Помоги с продажами"}},           // "ОТЧЁТ" in the question, "отчёт" in the answer
      {QStringLiteral("paris"), {"Trip planning"}},               // "PARIS" in the second line
      {QStringLiteral("РОЖЬ rye"), {}},                             // every word must match
      {QStringLiteral("RYE"), {"Bake bread"}},                      // in the answer only
      {QStringLiteral("VENV"), {"Старый вопрос про Python"}},
  };
  for (const Case& c : cases) {
    type_search(c.query);
    // All three conditions are needed. The search starts some time after the typing, so until then
    // the panel is idle and still shows the results of the case before.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->model()->is_search() && !panel->is_loading() && titles() == c.found; }, 10000))
        << c.query.toStdString() << " gave " << titles().size();
    // The label for an empty list shows exactly when the search found nothing.
    EXPECT_EQ(panel->empty_label()->isVisible(), c.found.empty()) << c.query.toStdString();
  }
  type_search(QStringLiteral("rye"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return titles() == std::vector<std::string>{"Bake bread"}; }, 10000));
  // A hit shows the words around the match, the matched ones marked.
  const QString snippet = panel->model()->data(panel->model()->index(0), HistoryListModel::SnippetRole).toString();
  // The snippet carries marker characters around the matched words, so the drawing code can tell
  // them from the rest; finding the opening one shows that the match was marked.
  EXPECT_TRUE(snippet.contains(QChar(history::SNIPPET_MARK_OPEN))) << snippet.toStdString();
  // Clearing the field has to leave the search altogether: the full list returns and is_search()
  // turns false.
  panel->search_field()->clear();
  ASSERT_TRUE(settled(4));
  EXPECT_FALSE(panel->model()->is_search());
  EXPECT_EQ(titles().size(), 4u);
}

// Typing fast asks the store once, for the last text: older answers never replace newer ones.
TEST_F(HistoryPanelTest, SearchIsDebouncedAndStaleAnswersAreDropped) {
  seed(SAMPLE);
  make_panel();
  ASSERT_TRUE(settled(4));
  QTest::keyClicks(panel->search_field(), QStringLiteral("bre"));
  EXPECT_FALSE(panel->is_loading());  // nothing asked while typing
  QTest::keyClicks(panel->search_field(), QStringLiteral("ad"));
  // Not loading is also true before the search has started, so the wait asks for is_search() as
  // well.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->model()->is_search() && !panel->is_loading(); }, 10000));
  EXPECT_EQ(titles(), std::vector<std::string>{"Bake bread"});
}

// Fills the list with 230 conversations, more than one page holds, and checks paging by scrolling,
// the order across pages and the headings.
TEST_F(HistoryPanelTest, ListIsReadPageByPage) {
  {
    // The inner scope closes this connection before the times are changed and the panel opens the
    // file.
    history::HistoryDb db(file());
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 230; ++i) {
      const std::int64_t at = now - static_cast<std::int64_t>(i) * 3600000;
      ids.push_back(db.append(0, {entry(Message::user("conversation " + std::to_string(i)), at)}));
    }
  }
  // Twenty-four an hour apart per day back: the pages cut through the day groups.
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  // Conversation i was last changed i hours ago, so number 0 comes first and number 229, about
  // nine and a half days back, comes last.
  for (int i = 0; i < 230; ++i) set_updated(file(), ids[static_cast<std::size_t>(i)], now - static_cast<std::int64_t>(i) * 3600000);
  make_panel();
  // The first load stops at one page although more is stored, and has_more() says so.
  ASSERT_TRUE(settled(HistoryPanel::PAGE_SIZE));
  EXPECT_TRUE(panel->model()->has_more());
  EXPECT_EQ(titles().front(), "conversation 0");
  QListView* list = panel->list_view();
  // Scrolled to the end, the view asks for the next page.
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->verticalScrollBar()->maximum() > 0; }, 5000));
  // The wait above makes sure there is a range to scroll; before the layout is done the maximum
  // may be 0, and setting it would move nothing.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
  ASSERT_TRUE(settled(230)) << panel->model()->conversation_count();
  EXPECT_FALSE(panel->model()->has_more());
  const auto all = titles();
  ASSERT_EQ(all.size(), 230u);
  EXPECT_EQ(all.back(), "conversation 229");
  // Each heading once, however the pages cut the groups.
  std::set<std::string> headings;
  int heading_rows = 0;
  for (int r = 0; r < panel->model()->rowCount(); ++r)
    if (panel->model()->id_at(r) == 0) {
      headings.insert(panel->model()->title_at(r).toStdString());
      ++heading_rows;
    }
  // The set drops repeated titles while the counter does not, so the two differ as soon as one
  // heading appears twice.
  EXPECT_EQ(static_cast<std::size_t>(heading_rows), headings.size());
  // The ages run from now to over nine days back and cross several groups. A lower bound still
  // holds if midnight passes during the test and the newest ones turn into yesterday's.
  EXPECT_GE(heading_rows, 3);
}

// Renames "Bake bread", the third sample, then deletes it in two tries: the first is called off,
// the second confirmed. The index is taken once and reused, so the test relies on the rename
// leaving the row in its place.
TEST_F(HistoryPanelTest, RenameInPlaceAndDeleteAfterConfirmation) {
  seed(SAMPLE);
  make_panel();
  ASSERT_TRUE(settled(4));
  const QModelIndex bread = panel->model()->index(panel->model()->row_of(ids[2]));
  ASSERT_TRUE(panel->model()->setData(bread, QStringLiteral("  Rye   bread  "), Qt::EditRole));
  // setData() accepts the title at once and the store writes it later, so the test asks the store
  // until the title appears. Outer spaces are gone and inner runs are one space: "  Rye   bread  "
  // is stored as "Rye bread".
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto info = test::run(store->list(0, 10));
    for (const auto& c : info)
      if (c.id == ids[2]) return c.title == "Rye bread";
    return false;
  }, 10000));
  // Blank titles are refused without asking the store.
  EXPECT_FALSE(panel->model()->setData(bread, QStringLiteral("   "), Qt::EditRole));

  // Deleting works on the current row, so a row must be chosen before the button is enabled.
  panel->list_view()->setCurrentIndex(bread);
  ASSERT_TRUE(panel->delete_button()->isEnabled());
  QTest::mouseClick(panel->delete_button(), Qt::LeftButton);
  // The click returns while the question is still open, so the test can take the box from the
  // panel and answer it itself.
  QMessageBox* box = panel->confirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().contains(QStringLiteral("Rye bread")));
  // Enter alone never deletes: the default button is Cancel.
  QTest::keyClick(box, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel->confirmation() == nullptr; }, 5000));
  // The count comes from the store and not from the list, which shows that nothing was deleted
  // behind the view.
  EXPECT_EQ(test::run(store->count()), 4);

  panel->list_view()->setCurrentIndex(bread);
  QTest::mouseClick(panel->delete_button(), Qt::LeftButton);
  ASSERT_NE(panel->confirmation(), nullptr);
  // The button is found by its object name, so the test does not depend on its text or language.
  QTest::mouseClick(panel->confirmation()->findChild<QPushButton*>(QStringLiteral("confirm_delete")), Qt::LeftButton);
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(test::run(store->count()), 3);
  // row_of() gives -1 for an id that is not in the list.
  EXPECT_EQ(panel->model()->row_of(ids[2]), -1);
}

// A database of another program, as it would make it.
void make_other_programs_database(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE accounts(name TEXT); INSERT INTO accounts VALUES('alice');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// A file the store cannot use: the panel says why in the current language, offers no search,
// rename or delete, and the file stays as it was.
TEST_F(HistoryPanelTest, UnusableStoreIsExplained) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    QString en_start;
    QString ru_start;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directories(p); },
       QStringLiteral("History is unavailable: "), QStringLiteral("История недоступна: ")},
      {"random bytes",
       [](const std::string& p) {
         QFile f(QString::fromStdString(p));
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         QByteArray junk(8192, '\0');
         for (int i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) & 0xff);
         f.write(junk);
       },
       QStringLiteral("History is unavailable: "), QStringLiteral("История недоступна: ")},
      {"another program's database", [](const std::string& p) { make_other_programs_database(p); },
       QStringLiteral("History is unavailable: "), QStringLiteral("История недоступна: ")},
      {"a link to another program's database",
       [&](const std::string& p) {
         make_other_programs_database(p + ".other");
         std::filesystem::create_symlink(p + ".other", p);
       },
       QStringLiteral("History is unavailable: "), QStringLiteral("История недоступна: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    const std::string path = dir.filePath("history.db").toStdString();
    c.make(path);
    const QByteArray before = QFileInfo(QString::fromStdString(path)).isFile() ? [&] {
      QFile f(QString::fromStdString(path));
      f.open(QIODevice::ReadOnly);
      return f.readAll();
    }() : QByteArray();
    store = std::make_unique<history::HistoryStore>(path);
    panel = std::make_unique<HistoryPanel>(store.get());
    panel->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->is_loading() && panel->notice_label()->isVisible(); }, 10000));
    EXPECT_TRUE(panel->notice_label()->text().startsWith(c.en_start)) << panel->notice_label()->text().toStdString();
    EXPECT_TRUE(panel->notice_label()->text().contains(QString::fromStdString(path)));
    EXPECT_FALSE(panel->search_field()->isEnabled());
    EXPECT_FALSE(panel->empty_label()->isVisible());
    EXPECT_TRUE(panel->new_button()->isEnabled());
    get_translation_manager().set_language("ru");
    EXPECT_TRUE(panel->notice_label()->text().startsWith(c.ru_start)) << panel->notice_label()->text().toStdString();
    get_translation_manager().set_language("en");
    panel.reset();
    store.reset();
    if (!before.isEmpty()) {
      QFile f(QString::fromStdString(path));
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), before);
    } else {
      EXPECT_TRUE(QFileInfo(QString::fromStdString(path)).isDir());
    }
  }
}

// The "Tool servers" section with a registry of the user's servers (python children of ours).
class FileCatcher : public QObject {
  Q_OBJECT
 public:
  // Works as UrlCatcher does, but for the file scheme, so that opening mcp.json starts no editor
  // on the machine running the tests.
  FileCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~FileCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.push_back(url); }
};

// Holds a configuration file, the test server script and a registry, and connects them to a
// settings page. Members are initialised in the order written, so dir has to stay above path,
// which is built from it.
struct ToolServersFixture {
  QTemporaryDir dir;
  std::string path = dir.filePath("mcp.json").toStdString();
  std::string peer = std::string(KORVEX_SOURCE_DIR) + "/tests/peers/mcp_stdio_peer.py";
  MCPRegistry registry;

  // Puts the servers under the key the loader expects: an empty object is written as
  // {"mcpServers":{}}.
  void write(const Json& servers) { test::write_file(path, Json{{"mcpServers", servers}}.dump()); }
  // Makes an entry that runs the script with python3, the script first and the extra arguments
  // after it: stdio({"--mode", "exit"}) starts python3 with the script, --mode and exit.
  Json stdio(std::vector<std::string> extra) const {
    Json args = Json::array({peer});
    for (auto& a : extra) args.push_back(a);
    return Json{{"command", "python3"}, {"args", args}};
  }
  void attach(SettingsPage& page, LocalSettings* store) {
    // The registry can outlive a page, as in the screenshot test, and may report a change after
    // the section is gone. The QPointer is null by then, and the callback does nothing.
    QPointer<ToolServersSection> section(page.tool_servers());
    registry.on_change = [section] {
      if (section) section->refresh();
    };
    // Asks the store for the user's own choice about a server; without a store there is no choice,
    // and the setting in the file decides. The lambda keeps the plain pointer, so the store has to
    // outlive its use by the registry.
    registry.set_user_servers(load_user_servers(path), {}, [store](const std::string& n) {
      return store ? store->tool_server_enabled(n) : std::nullopt;
    });
    page.tool_servers()->set_registry(&registry, path);
  }
  // Waits until no enabled server is still starting. A server that failed counts as settled, and a
  // switched-off one is not waited for. The limit is 20 seconds because real processes have to
  // start.
  bool settled() {
    return wait_until([&] {
      for (const auto& i : registry.user_servers())
        if (i.enabled && i.state == ServerState::Starting) return false;
      return true;
    }, std::chrono::seconds(20));
  }
  // The callback goes first, so that closing the servers does not reach into a page. The body
  // waits for close_all() before the members are destroyed, the folder with the file among them.
  ~ToolServersFixture() {
    registry.on_change = nullptr;
    test::run(registry.close_all());
  }
};

// One server for each outcome: "files" connects with three tools, "broken" exits at once, "old" is
// disabled in the file, and "bad" has an address of a scheme that is not accepted.
Json usual_servers(const ToolServersFixture& f) {
  Json servers = Json::object();
  servers["files"] = f.stdio({"--tools", "echo,pid,sleep"});
  servers["broken"] = f.stdio({"--mode", "exit"});
  Json off = f.stdio({});
  off["disabled"] = true;
  servers["old"] = off;
  servers["bad"] = Json{{"url", "ftp://nowhere"}};
  return servers;
}

TEST_F(Pages, SettingsToolServersShowStatesInBothLanguagesAndKeepTheSwitch) {
  QTemporaryDir dir;
  LocalSettings store(dir.path().toStdString() + "/settings.json");
  ToolServersFixture f;
  f.write(usual_servers(f));
  SettingsPage page(nullptr, &store);
  ToolServersSection* section = page.tool_servers();
  f.attach(page, &store);
  ASSERT_TRUE(f.settled());
  section->refresh();

  const auto& rows = section->rows();
  ASSERT_EQ(rows.size(), 3u);
  const struct {
    const char* server;
    const char* en;
    const char* ru;
  } cases[] = {
      {"files", "connected with 3 tools", "подключён, 3 инструмента"},
      {"broken", "stopped: Connection closed: the server process exited with code 3",
       "остановлен: Connection closed: the server process exited with code 3"},
      {"old", "switched off in mcp.json", "выключен в mcp.json"},
  };
  for (const char* language : {"en", "ru"}) {
    get_translation_manager().set_language(language);
    for (const auto& c : cases) {
      const auto& row = rows.at(c.server);
      EXPECT_EQ(row.state->text().toStdString(), std::string(language) == "en" ? c.en : c.ru) << c.server;
      EXPECT_FALSE(row.enable->accessibleName().isEmpty());
      EXPECT_TRUE(row.enable->accessibleName().contains(QString::fromStdString(c.server)));
      EXPECT_EQ(QAccessible::queryAccessibleInterface(row.enable)->role(), QAccessible::CheckBox);
      // The switch is described by its state, and a failed server's is marked as troubled.
      EXPECT_EQ(row.enable->accessibleDescription(), row.state->text()) << c.server;
      EXPECT_EQ(row.enable->is_troubled(), std::string(c.server) == "broken") << c.server;
      EXPECT_TRUE(row.restart->accessibleName().contains(QString::fromStdString(c.server)));
      EXPECT_TRUE(row.log_button->accessibleName().contains(QString::fromStdString(c.server)));
    }
    EXPECT_FALSE(section->open_button()->accessibleName().isEmpty());
    EXPECT_FALSE(section->reload_button()->accessibleName().isEmpty());
  }
  EXPECT_EQ(rows.at("files").restart->text(), QStringLiteral("Перезапустить"));
  EXPECT_EQ(section->heading()->text(), QStringLiteral("Серверы инструментов"));
  get_translation_manager().set_language("en");
  EXPECT_EQ(section->heading()->text(), QStringLiteral("Tool servers"));
  // The invalid entry is named with its file.
  EXPECT_TRUE(section->problems_label()->isVisibleTo(&page));
  EXPECT_TRUE(section->problems_label()->text().contains(QString::fromStdString(f.path + ": server \"bad\"")))
      << section->problems_label()->text().toStdString();

  // The switch stops the server, takes its tools away and is stored under its name.
  page.show();
  ToggleSwitch* files_switch = rows.at("files").enable;
  QTest::mouseClick(files_switch, Qt::LeftButton);
  EXPECT_EQ(store.tool_server_enabled("files"), false);
  EXPECT_EQ(LocalSettings(store.path()).tool_server_enabled("files"), false);
  EXPECT_FALSE(f.registry.has_tool("echo"));
  EXPECT_EQ(section->rows().at("files").state->text(), QStringLiteral("switched off"));
  QTest::mouseClick(section->rows().at("files").enable, Qt::LeftButton);
  ASSERT_TRUE(f.settled());
  EXPECT_TRUE(f.registry.has_tool("echo"));
  EXPECT_EQ(store.tool_server_enabled("files"), true);

  // The log opens read-only with what the server's starts left in it.
  QPushButton* log_button = section->rows().at("files").log_button;
  QTest::mouseClick(log_button, Qt::LeftButton);
  QPlainTextEdit* log = section->rows().at("files").log;
  EXPECT_TRUE(log->isVisible());
  EXPECT_TRUE(log->isReadOnly());
  EXPECT_TRUE(log->toPlainText().contains(QStringLiteral("[korvex] starting")));
}

// A server whose listing was not offered whole says so: tools beyond the bound, a listing
// that ended early, and the tools that must run as tasks, by name.
TEST_F(Pages, SettingsToolServersSayWhatWasNotOffered) {
  auto info = [](std::size_t tools, std::size_t listed, std::vector<std::string> unsupported, std::string cut) {
    ToolServerInfo i;
    i.name = "s";
    i.state = ServerState::Connected;
    i.tools = tools;
    i.listed = listed;
    i.unsupported = std::move(unsupported);
    i.listing_cut = std::move(cut);
    return i;
  };
  const struct {
    ToolServerInfo info;
    const char* en;
    const char* ru;
  } cases[] = {
      {info(10, 11, {"task_only"}, ""), "connected with 10 tools; not supported, they must run as tasks: task_only",
       "подключён, 10 инструментов; не поддерживаются, их нужно запускать как задачи: task_only"},
      {info(256, 300, {}, ""), "connected with 256 tools (listed 300, the rest left out)",
       "подключён, 256 инструментов (в списке 300, остальные не используются)"},
      {info(9, 9, {}, "the server gave a page cursor it had given before"),
       "connected with 9 tools (the server has more tools than were read)",
       "подключён, 9 инструментов (у сервера больше инструментов, чем было прочитано)"},
      {info(1, 3, {"a\nb", "c"}, ""), "connected with 1 tool; not supported, they must run as tasks: a b, c",
       "подключён, 1 инструмент; не поддерживаются, их нужно запускать как задачи: a b, c"},
  };
  for (const char* language : {"en", "ru"}) {
    get_translation_manager().set_language(language);
    for (const auto& c : cases)
      EXPECT_EQ(ToolServersSection::state_text(c.info).toStdString(), std::string(language) == "en" ? c.en : c.ru);
  }
  get_translation_manager().set_language("en");
}

// "Folders tool servers may see": the workspace always first and kept, the user's folders
// added and removed with their names read out in both languages, stored in the settings file,
// and handed to the servers' roots.
TEST_F(Pages, SettingsToolServerFoldersAreStoredAndGivenToTheServers) {
  QTemporaryDir dir;
  const std::string folder = QDir(dir.path()).canonicalPath().toStdString() + "/Проекты";
  LocalSettings store(dir.path().toStdString() + "/settings.json");
  ToolServersFixture f;
  SettingsPage page(nullptr, &store);
  f.attach(page, &store);
  ToolServersSection* section = page.tool_servers();
  const std::string workspace = tool_server_roots(settings::KORVEX_HOME(), {}).at(0).path;
  QListWidget* list = section->folders_list();
  ASSERT_EQ(list->count(), 1);
  EXPECT_FALSE(section->remove_folder_button()->isEnabled());

  const struct {
    const char* language;
    const char* heading;
    const char* add;
    const char* remove;
    const char* workspace;
  } languages[] = {
      {"en", "Folders tool servers may see", "Add folder...", "Remove folder", " (workspace)"},
      {"ru", "Папки, которые видят серверы инструментов", "Добавить папку...", "Убрать папку", " (рабочая папка)"},
  };
  for (const auto& l : languages) {
    get_translation_manager().set_language(l.language);
    EXPECT_EQ(section->folders_heading()->text().toStdString(), l.heading);
    EXPECT_EQ(list->accessibleName().toStdString(), l.heading);
    EXPECT_FALSE(list->accessibleDescription().isEmpty());
    EXPECT_EQ(section->add_folder_button()->accessibleName().toStdString(), l.add);
    EXPECT_EQ(section->remove_folder_button()->accessibleName().toStdString(), l.remove);
    EXPECT_EQ(list->item(0)->text().toStdString(), workspace + l.workspace);
  }
  get_translation_manager().set_language("en");

  // Added once (a repeat, a relative path and the workspace itself add nothing), stored and given.
  section->add_folder(folder);
  section->add_folder(folder + "/");
  section->add_folder("relative/place");
  section->add_folder(workspace);
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(1)->text().toStdString(), folder);
  EXPECT_EQ(store.tool_server_folders(), std::vector<std::string>{folder});
  EXPECT_EQ(LocalSettings(store.path()).tool_server_folders(), std::vector<std::string>{folder});
  ASSERT_EQ(f.registry.roots().size(), 2u);
  EXPECT_EQ(f.registry.roots()[1].path, folder);
  EXPECT_EQ(f.registry.roots()[1].name, "Проекты");
  page.resize(560, 1100);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  for (const char* language : {"en", "ru"}) {
    get_translation_manager().set_language(language);
    QApplication::processEvents();
    EXPECT_TRUE(section->grab().save(shot_path(QStringLiteral("settings_tool_server_folders_%1").arg(QString::fromLatin1(language)))));
  }
  get_translation_manager().set_language("en");

  // The workspace cannot be removed; the folder can.
  list->setCurrentRow(0);
  EXPECT_FALSE(section->remove_folder_button()->isEnabled());
  list->setCurrentRow(1);
  ASSERT_TRUE(section->remove_folder_button()->isEnabled());
  QTest::mouseClick(section->remove_folder_button(), Qt::LeftButton);
  EXPECT_EQ(list->count(), 1);
  EXPECT_TRUE(LocalSettings(store.path()).tool_server_folders().empty());
  EXPECT_EQ(f.registry.roots().size(), 1u);
}

// A server's log lines reach its open log as they come, and the log keeps its bound.
TEST_F(Pages, SettingsToolServerLogTakesTheServersLogLines) {
  QTemporaryDir dir;
  LocalSettings store(dir.path().toStdString() + "/settings.json");
  ToolServersFixture f;
  Json servers = Json::object();
  servers["talker"] = f.stdio({"--tools", "log"});
  f.write(servers);
  SettingsPage page(nullptr, &store);
  f.attach(page, &store);
  ASSERT_TRUE(f.settled());
  ToolServersSection* section = page.tool_servers();
  page.show();
  QTest::mouseClick(section->rows().at("talker").log_button, Qt::LeftButton);
  QPlainTextEdit* log = section->rows().at("talker").log;
  ASSERT_TRUE(log->isVisible());

  const SkillResult one = test::run(f.registry.call_tool("log", Json{{"lines", 1}, {"text", "первая строка"}}));
  ASSERT_TRUE(one.success) << one.error.value_or("");
  ASSERT_TRUE(wait_until([&] { return log->toPlainText().contains(QStringLiteral("[info] peer: первая строка 0")); }))
      << log->toPlainText().toStdString();
  // 2,000 lines of 100 characters: the newest are there, the oldest have gone, within 64 KB.
  const std::string filler(90, 'x');
  ASSERT_TRUE(test::run(f.registry.call_tool("log", Json{{"lines", 2000}, {"text", filler}})).success);
  ASSERT_TRUE(wait_until([&] { return log->toPlainText().contains(QString::fromStdString(filler + " 1999")); }));
  EXPECT_FALSE(log->toPlainText().contains(QStringLiteral("первая строка")));
  EXPECT_LE(log->toPlainText().toUtf8().size(), 64 * 1024);
  // One line of a megabyte is one bounded line, and the lines after it are kept.
  ASSERT_TRUE(test::run(f.registry.call_tool("log", Json{{"lines", 1}, {"text", std::string(1 << 20, 'y')}})).success);
  ASSERT_TRUE(test::run(f.registry.call_tool("log", Json{{"lines", 1}, {"text", "после"}})).success);
  ASSERT_TRUE(wait_until([&] { return log->toPlainText().contains(QStringLiteral("[info] peer: после 0")); }));
  qsizetype longest = 0;
  for (const QString& line : log->toPlainText().split(QLatin1Char('\n'))) longest = std::max(longest, line.size());
  EXPECT_LE(longest, 2001);
  EXPECT_GE(longest, 1900);
  EXPECT_EQ(section->rows().at("talker").state->text(), QStringLiteral("connected with 1 tool"));
}

// Starts without any file, which gives an empty section and no error, and then goes through
// creating, editing, emptying and breaking it.
TEST_F(Pages, SettingsToolServersReloadAndOpenTheFile) {
  ToolServersFixture f;
  SettingsPage page;
  f.attach(page, nullptr);
  ToolServersSection* section = page.tool_servers();
  EXPECT_TRUE(section->rows().empty());
  EXPECT_TRUE(section->empty_label()->isVisibleTo(&page));

  // Open creates the missing file, private, and hands it to the desktop's editor.
  FileCatcher catcher;
  QTest::mouseClick(section->open_button(), Qt::LeftButton);
  ASSERT_EQ(catcher.opened.size(), 1);
  EXPECT_EQ(catcher.opened.front().toLocalFile().toStdString(), f.path);
  // The new file is a valid, empty configuration laid out for editing by hand, and it is compared
  // to the letter, final line break included.
  EXPECT_EQ(test::read_file(f.path), "{\n  \"mcpServers\": {}\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  // The mask drops the bits for the file type. What is left is 0600, reading and writing for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reload reads the edited file: new servers start, removed ones stop.
  Json servers = Json::object();
  servers["added"] = f.stdio({"--tools", "added_tool"});
  f.write(servers);
  QTest::mouseClick(section->reload_button(), Qt::LeftButton);
  // The row is there as soon as the click returns, but its tool appears only after the process has
  // answered, so settled() stands between the two checks.
  ASSERT_EQ(section->rows().size(), 1u);
  ASSERT_TRUE(f.settled());
  EXPECT_TRUE(f.registry.has_tool("added_tool"));
  f.write(Json::object());
  QTest::mouseClick(section->reload_button(), Qt::LeftButton);
  EXPECT_TRUE(section->rows().empty());
  EXPECT_FALSE(f.registry.has_tool("added_tool"));
  // A file that is not JSON is reported, naming it.
  test::write_file(f.path, "{oops");
  QTest::mouseClick(section->reload_button(), Qt::LeftButton);
  EXPECT_TRUE(section->problems_label()->text().startsWith(QString::fromStdString(f.path + ": not valid JSON")));
}

// An event stream that names, as the place for our messages, an address on another origin
// (echoing a key in its query): the connection is refused with a reason naming both addresses.
class ElsewhereSseServer : public QObject {
 public:
  bool start() {
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          s->readAll();
          const QByteArray answer =
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
              "event: endpoint\ndata: http://elsewhere.invalid:1/messages?api_key=URLSECRET\n\n";
          s->write(answer);
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    return server_.listen(QHostAddress::LocalHost, 0);
  }
  int port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// Standard error gathered while it lives.
struct CapturedErrors {
  std::ostringstream text;
  std::streambuf* old = std::cerr.rdbuf(text.rdbuf());
  ~CapturedErrors() { std::cerr.rdbuf(old); }
};

TEST_F(Pages, SettingsToolServersShowRemoteAddressesWithoutSecrets) {
  ElsewhereSseServer sse;
  ASSERT_TRUE(sse.start());
  CapturedErrors errors;
  ToolServersFixture f;
  const std::string port = std::to_string(sse.port());
  Json servers = Json::object();
  servers["remote"] = Json{{"url", "http://alice:PASSWORD1@127.0.0.1:" + port + "/sse?api_key=URLSECRET"},
                           {"type", "sse"},
                           {"headers", {{"Authorization", "Bearer HEADERSECRET"}}}};
  f.write(servers);
  SettingsPage page;
  f.attach(page, nullptr);
  ASSERT_TRUE(f.settled());
  page.tool_servers()->refresh();
  const std::string shown = page.tool_servers()->rows().at("remote").state->text().toStdString();
  EXPECT_NE(shown.find("http://127.0.0.1:" + port + "/sse"), std::string::npos) << shown;
  EXPECT_NE(shown.find("http://elsewhere.invalid:1/messages"), std::string::npos) << shown;
  const std::string logged = errors.text.str();
  EXPECT_NE(logged.find("Warning: the tool server 'remote' did not start"), std::string::npos) << logged;
  for (const char* secret : {"alice", "PASSWORD1", "URLSECRET", "HEADERSECRET", "api_key"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in: " << shown;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in: " << logged;
  }
}

// Restart on a server that exits at once: the press starts it (once, however many presses
// come while it starts), then the button stays unavailable through the back-off and says why.
TEST_F(Pages, SettingsToolServersRestartKeepsTheBackOffOfADyingServer) {
  ToolServersFixture f;
  const std::string counter = f.dir.filePath("starts").toStdString();
  Json servers = Json::object();
  servers["broken"] = f.stdio({"--mode", "exit", "--count-file", counter});
  f.write(servers);
  SettingsPage page;
  f.attach(page, nullptr);
  page.show();
  ASSERT_TRUE(f.settled());
  ToolServersSection* section = page.tool_servers();
  section->refresh();
  auto starts = [&] {
    const std::string text = test::read_file(counter);
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(starts(), 1);
  QPushButton* restart = section->rows().at("broken").restart;
  ASSERT_TRUE(restart->isEnabled());
  for (int i = 0; i < 10; ++i) QTest::mouseClick(section->rows().at("broken").restart, Qt::LeftButton);
  ASSERT_TRUE(f.settled());
  section->refresh();
  const auto& row = section->rows().at("broken");
  EXPECT_EQ(starts(), 2);
  EXPECT_FALSE(row.restart->isEnabled());
  EXPECT_TRUE(row.state->text().contains(QStringLiteral("Restart is possible again in"))) << row.state->text().toStdString();
  EXPECT_FALSE(row.restart->accessibleDescription().isEmpty());
  for (int i = 0; i < 10; ++i) QTest::mouseClick(row.restart, Qt::LeftButton);
  EXPECT_EQ(starts(), 2);
  get_translation_manager().set_language("ru");
  section->refresh();
  EXPECT_TRUE(section->rows().at("broken").state->text().contains(QStringLiteral("перезапуск снова возможен через")));
  get_translation_manager().set_language("en");
  // When the wait is over the page offers Restart again by itself.
  ASSERT_TRUE(wait_until([&] { return section->rows().at("broken").restart->isEnabled(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(section->rows().at("broken").state->text().contains(QStringLiteral("Restart is possible")));
}

// One registry serves all the pages here. attach() loads the servers again for each page and
// points the callback at its section.
TEST_F(Pages, SettingsToolServersScreenshots) {
  ToolServersFixture f;
  f.write(usual_servers(f));
  for (const char* theme : {"light", "dark"}) {
    for (const char* language : {"en", "ru"}) {
      get_theme_manager().set_theme(theme);
      get_translation_manager().set_language(language);
      apply_app_theme();
      settings::set_account_info("Alice", "");
      SettingsPage page;
      f.attach(page, nullptr);
      ASSERT_TRUE(f.settled());
      // Brings the rows to the settled state before the picture is taken.
      page.tool_servers()->refresh();
      page.resize(560, 1100);
      save_shot(page, QStringLiteral("settings_tool_servers_%1_%2").arg(QString::fromLatin1(theme), QString::fromLatin1(language)));
      // The page ends with this round while the registry lives on, so the callback to it is
      // removed first.
      f.registry.on_change = nullptr;
    }
  }
  get_theme_manager().set_theme("light");
  get_translation_manager().set_language("en");
  get_scale_manager().set_scale(1.5);
  apply_app_theme();
  SettingsPage page;
  f.attach(page, nullptr);
  ASSERT_TRUE(f.settled());
  page.resize(760, 1500);
  save_shot(page, QStringLiteral("settings_tool_servers_light_en_150"));
  f.registry.on_change = nullptr;
}

// ---------------------------------------------------------------- login page

class Login : public Pages {
 protected:
  // Gives each test a service of its own, so that counts of requests start at zero.
  void SetUp() override {
    Pages::SetUp();
    ASSERT_TRUE(service.start());
  }
  // Types the key and presses Check Key; waits for the answer.
  void check(LoginPage& page, const QString& key) {
    // The button reads differently from the click until the answer, so its usual text marks the
    // end of the check. The text changes within the click itself, so the wait cannot end too
    // early. tr() is called each time round, which makes this work in both languages.
    page.key_input()->setText(key);
    QTest::mouseClick(page.check_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return page.check_button()->text() == tr("login_check_key"); }));
  }
  // Replaces the page of an earlier call, so references to that one are no longer valid. The
  // address is set before any check, so no request leaves the machine.
  LoginPage* make_page() {
    page = std::make_unique<LoginPage>();
    page->set_base_url(service.base_url());
    return page.get();
  }
  // Declared before the page and so destroyed after it: a page that is still checking goes away
  // while its service exists.
  FakeChatService service;
  std::unique_ptr<LoginPage> page;
};

FakeReply account_reply(const Json& account) { return FakeReply::json(account); }

TEST_F(Login, GoodKeyLogsInWithNameAndIcon) {
  LoginPage& p = *make_page();
  EXPECT_FALSE(p.check_button()->isEnabled());
  EXPECT_FALSE(p.login_button()->isEnabled());
  // White space alone is no key, so there is nothing to check.
  p.key_input()->setText(QStringLiteral("   \t "));
  EXPECT_FALSE(p.check_button()->isEnabled());

  service.enqueue(account_reply(Json{{"name", "Alice"}, {"icon", "http://127.0.0.1:1/a.png"}}));
  // The spaces and the line break around the key are dropped: "sk-good" is what the service
  // receives and what login_success passes on.
  p.key_input()->setText(QStringLiteral("  sk-good \n"));
  EXPECT_TRUE(p.check_button()->isEnabled());
  QTest::mouseClick(p.check_button(), Qt::LeftButton);
  // Checked right after the click, before the event loop runs: the button must change at once, and
  // being disabled it cannot start a second check.
  EXPECT_EQ(p.check_button()->text(), QStringLiteral("Checking..."));
  EXPECT_FALSE(p.check_button()->isEnabled());
  ASSERT_TRUE(wait_until([&] { return p.is_validated(); }));

  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "GET");
  EXPECT_EQ(service.requests()[0].path, "/api/v1/account");
  EXPECT_EQ(service.requests()[0].header("authorization"), "Bearer sk-good");
  EXPECT_EQ(p.status_label()->text(), QStringLiteral("API key is valid\nWelcome, Alice!"));
  EXPECT_EQ(p.status(), LoginPage::Status::success);
  EXPECT_TRUE(p.status_label()->styleSheet().contains(get_theme_manager().colors().success));
  EXPECT_EQ(p.check_button()->text(), QStringLiteral("Check Key"));
  EXPECT_TRUE(p.check_button()->isEnabled());
  ASSERT_TRUE(p.login_button()->isEnabled());

  QSignalSpy success(&p, &LoginPage::login_success);
  QTest::mouseClick(p.login_button(), Qt::LeftButton);
  ASSERT_EQ(success.count(), 1);
  EXPECT_EQ(success[0][0].toString(), QStringLiteral("sk-good"));
  EXPECT_EQ(success[0][1].toString(), QStringLiteral("Alice"));
  EXPECT_EQ(success[0][2].toString(), QStringLiteral("http://127.0.0.1:1/a.png"));

  // The language switch keeps only the validity line.
  get_translation_manager().set_language("ru");
  EXPECT_EQ(p.status_label()->text(), QStringLiteral("API ключ верный"));

  // One more character: the key is no longer the checked one.
  QTest::keyClick(p.key_input(), Qt::Key_X);
  EXPECT_FALSE(p.login_button()->isEnabled());
  EXPECT_TRUE(p.status_label()->text().isEmpty());
  QTest::mouseClick(p.login_button(), Qt::LeftButton);
  // Still one: the disabled button ignores the click, so an edited key cannot be used on the
  // strength of the earlier check.
  EXPECT_EQ(success.count(), 1);
}

// Enter does what fits the state: nothing with an empty field, a check with an unchecked key, and
// the login once the key has passed.
TEST_F(Login, EnterChecksTheKeyThenLogsIn) {
  LoginPage& p = *make_page();
  QSignalSpy success(&p, &LoginPage::login_success);
  QTest::keyClick(p.key_input(), Qt::Key_Return);  // nothing typed: nothing to check
  EXPECT_TRUE(service.requests().empty());
  service.enqueue(account_reply(Json{{"name", "Bob"}}));
  p.key_input()->setText(QStringLiteral("sk-enter"));
  QTest::keyClick(p.key_input(), Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return p.is_validated(); }));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(success.count(), 0);
  QTest::keyClick(p.key_input(), Qt::Key_Return);
  ASSERT_EQ(success.count(), 1);
  EXPECT_EQ(success[0][0].toString(), QStringLiteral("sk-enter"));
  // The second Enter used the finished check and sent no new request.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(Login, FailedChecksShowTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(FakeChatService&)> arrange;
    const char* en;
    const char* ru;
  };
  // 401 and 403 both mean the key was turned down. A 500 and a service that does not answer at all
  // read the same to the user, as the fault then lies with the server.
  const std::vector<Case> cases = {
      {"401", [](FakeChatService& s) { s.enqueue(FakeReply::json(Json{{"error", "bad key"}}, 401)); },
       "API key is invalid", "API ключ неверный"},
      {"403", [](FakeChatService& s) { s.enqueue(FakeReply::json(Json::object(), 403)); }, "API key is invalid",
       "API ключ неверный"},
      {"500", [](FakeChatService& s) { s.enqueue(FakeReply::json(Json::object(), 500)); }, "Server unavailable",
       "Сервер недоступен"},
      {"down", [](FakeChatService& s) { s.stop(); }, "Server unavailable", "Сервер недоступен"},
  };
  for (const Case& c : cases) {
    for (const char* language : {"en", "ru"}) {
      SCOPED_TRACE(std::string(c.name) + " " + language);
      get_translation_manager().set_language(language);
      // Each round ends with stop(), so the service is started again here.
      ASSERT_TRUE(service.start());
      LoginPage& p = *make_page();
      // Comes after make_page(), because the "down" case stops the service: the page has its
      // address by then and fails on connecting.
      c.arrange(service);
      check(p, QStringLiteral("sk-some"));
      EXPECT_EQ(p.status_label()->text(), QString::fromUtf8(std::string(language) == "en" ? c.en : c.ru));
      EXPECT_EQ(p.status(), LoginPage::Status::error);
      EXPECT_FALSE(p.login_button()->isEnabled());
      EXPECT_TRUE(p.check_button()->isEnabled());
      QSignalSpy success(&p, &LoginPage::login_success);
      QTest::mouseClick(p.login_button(), Qt::LeftButton);
      EXPECT_EQ(success.count(), 0);
      // The theme switch recolours the failure.
      get_theme_manager().set_theme("dark");
      EXPECT_TRUE(p.status_label()->styleSheet().contains(DARK_THEME.error));
      get_theme_manager().set_theme("light");
      EXPECT_TRUE(p.status_label()->styleSheet().contains(LIGHT_THEME.error));
      service.stop();
    }
  }
}

// An answer counts only for the text it checked: a late answer for a key that was edited away,
// or for an earlier check, changes nothing, and Login signs in with exactly the checked key.
TEST_F(Login, LateAnswerAppliesOnlyToTheTextItChecked) {
  struct Case {
    const char* name;
    Json answer;  // the late account answer; a null value answers 401
    int status;
  };
  const std::vector<Case> cases = {
      {"a late ok", Json{{"name", "Old"}}, 200},
      {"a late refusal", Json{{"error", "bad"}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginPage& p = *make_page();
    QSignalSpy success(&p, &LoginPage::login_success);
    // Holds the answer back until open() is called. Test and reply share the gate, which lets the
    // test choose the moment without relying on delays.
    auto gate = std::make_shared<test::ReplyGate>();
    FakeReply late = FakeReply::json(c.answer, c.status);
    late.gate = gate;
    service.enqueue(late);
    p.key_input()->setText(QStringLiteral("sk-sent"));
    QTest::mouseClick(p.check_button(), Qt::LeftButton);
    // Once the service has the first request, the held answer belongs to it, and the reply queued
    // later can go only to the second check.
    ASSERT_TRUE(wait_until([&] { return service.requests().size() == 1; }));
    EXPECT_FALSE(p.check_button()->isEnabled());

    // Edited while the check runs: the new text can be checked; the old check is over, and
    // its request given up.
    const int closed = service.connections_closed();
    p.key_input()->setText(QStringLiteral("sk-edited"));
    ASSERT_TRUE(wait_until([&] { return service.connections_closed() > closed; }));
    EXPECT_TRUE(p.check_button()->isEnabled());
    EXPECT_EQ(p.check_button()->text(), QStringLiteral("Check Key"));
    get_translation_manager().set_language("ru");
    // A change of language must find the button in its idle state; a check still remembered as
    // running would bring back the "Checking..." text.
    EXPECT_EQ(p.check_button()->text(), QStringLiteral("Проверить ключ"));
    get_translation_manager().set_language("en");

    // A second check of the new text starts; then the first answer arrives, late.
    auto second_gate = std::make_shared<test::ReplyGate>();
    FakeReply second = FakeReply::json(Json{{"name", "New"}});
    second.gate = second_gate;
    service.enqueue(second);
    QTest::mouseClick(p.check_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return service.requests().size() == 2; }));
    EXPECT_EQ(service.requests()[1].header("authorization"), "Bearer sk-edited");
    gate->open();  // the late answer: there is nobody left to take it
    EXPECT_FALSE(p.login_button()->isEnabled());
    EXPECT_TRUE(p.status_label()->text().isEmpty());
    // The second check is still running. Had the first answer been taken, the button would be back
    // to its idle text here.
    EXPECT_EQ(p.check_button()->text(), QStringLiteral("Checking..."));
    QTest::mouseClick(p.login_button(), Qt::LeftButton);
    EXPECT_EQ(success.count(), 0);

    second_gate->open();
    ASSERT_TRUE(wait_until([&] { return p.is_validated(); }));
    EXPECT_EQ(p.status_label()->text(), QStringLiteral("API key is valid\nWelcome, New!"));
    QTest::mouseClick(p.login_button(), Qt::LeftButton);
    ASSERT_EQ(success.count(), 1);
    EXPECT_EQ(success[0][0].toString(), QStringLiteral("sk-edited"));
    EXPECT_EQ(success[0][1].toString(), QStringLiteral("New"));
    // The next round again waits for exactly one request.
    service.clear_requests();
  }

  // An answer handed to the page for a key it is not checking is ignored too.
  LoginPage& p = *make_page();
  p.key_input()->setText(QStringLiteral("sk-shown"));
  // Calls the handler of answers directly with another key than the one in the field. This covers
  // the comparison itself, which the rounds above do not reach, because their requests were
  // cancelled.
  p._finish_check("sk-other", true, "ok", Json{{"name", "X"}});
  EXPECT_FALSE(p.is_validated());
  EXPECT_FALSE(p.login_button()->isEnabled());
}

// The window forwards the signal with its three values in the same order: key, name, icon.
TEST_F(Login, WindowPassesOnItsPagesSignal) {
  LoginWindow window;
  window.page()->set_base_url(service.base_url());
  QSignalSpy from_window(&window, &LoginWindow::login_success);
  service.enqueue(account_reply(Json{{"name", "W"}, {"icon", "i"}}));
  check(*window.page(), QStringLiteral("sk-w"));
  QTest::mouseClick(window.page()->login_button(), Qt::LeftButton);
  ASSERT_EQ(from_window.count(), 1);
  EXPECT_EQ(from_window[0][0].toString(), QStringLiteral("sk-w"));
  EXPECT_EQ(from_window[0][1].toString(), QStringLiteral("W"));
  EXPECT_EQ(from_window[0][2].toString(), QStringLiteral("i"));
  EXPECT_EQ(window.windowTitle(), tr("login_title"));
}

// A page closed while its check runs: the check is aborted and never touches the page (the
// sanitizer build catches any use of the freed page); a new page checks on its own.
TEST_F(Login, PageClosedDuringCheck) {
  FakeReply slow = account_reply(Json{{"name", "old"}});
  slow.delay_ms = 300;
  service.enqueue(slow);
  LoginPage* p = make_page();
  p->key_input()->setText(QStringLiteral("sk-1"));
  QTest::mouseClick(p->check_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return service.requests().size() == 1; }));
  // The page goes while its request is known to be at the service and the answer is still being
  // held for 300 ms.
  page.reset();

  LoginPage& fresh = *make_page();
  service.enqueue(account_reply(Json{{"name", "new"}}));
  check(fresh, QStringLiteral("sk-2"));
  EXPECT_EQ(fresh.status_label()->text(), QStringLiteral("API key is valid\nWelcome, new!"));
  QTest::qWait(400);  // past the first answer's delay: it must land nowhere
  EXPECT_EQ(fresh.status_label()->text(), QStringLiteral("API key is valid\nWelcome, new!"));
}

TEST_F(Login, ToolbarButtonsAndPlacement) {
  LoginWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  LoginPage* p = window.page();
  for (const QSize size : {QSize(500, 450), QSize(800, 600)}) {
    window.resize(size);
    QApplication::processEvents();
    const QRect bar = p->toolbar()->geometry();
    EXPECT_EQ(bar.top(), 8);
    // QRect::right() is the last pixel inside, hence the 1: on a page 500 wide a bar ending at
    // pixel 491 leaves a margin of 8.
    EXPECT_EQ(p->width() - bar.right() - 1, 8);
    EXPECT_EQ(p->card()->width(), scaled_px(420));
    // A tolerance of two pixels, since halving odd widths rounds.
    EXPECT_NEAR(p->card()->geometry().center().x(), p->width() / 2, 2);
  }
  QTest::mouseClick(p->theme_button(), Qt::LeftButton);
  EXPECT_EQ(get_theme_manager().theme_name(), "dark");
  QTest::mouseClick(p->language_button(), Qt::LeftButton);
  EXPECT_EQ(get_translation_manager().language(), "ru");
  EXPECT_EQ(p->check_button()->text(), QStringLiteral("Проверить ключ"));
  // The hint holds its link colour inside its text, so a change of theme has to build the text
  // anew, and so does a change of language.
  EXPECT_TRUE(p->hint_label()->text().contains(DARK_THEME.text_link));
  EXPECT_TRUE(p->hint_label()->text().contains(QStringLiteral("/keys")));

  // The first click shows the key and the second hides it again, so the field must have started
  // out hidden.
  QTest::mouseClick(p->eye_button(), Qt::LeftButton);
  EXPECT_EQ(p->key_input()->echoMode(), QLineEdit::Normal);
  QTest::mouseClick(p->eye_button(), Qt::LeftButton);
  EXPECT_EQ(p->key_input()->echoMode(), QLineEdit::Password);
}

// Takes each window after a successful check, so that the welcome text and the enabled login
// button are in the picture, and one more after a refused key.
TEST_F(Login, Screenshots) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* language : {"en", "ru"}) {
      get_theme_manager().set_theme(theme);
      get_translation_manager().set_language(language);
      LoginWindow window;
      window.page()->set_base_url(service.base_url());
      service.enqueue(account_reply(Json{{"name", "Alice"}}));
      check(*window.page(), QStringLiteral("sk-demo-key"));
      save_shot(window, QStringLiteral("login_%1_%2").arg(QString::fromLatin1(theme), QString::fromLatin1(language)));
    }
  }
  get_theme_manager().set_theme("light");
  get_translation_manager().set_language("en");
  LoginWindow failed;
  failed.page()->set_base_url(service.base_url());
  service.enqueue(FakeReply::json(Json::object(), 401));
  check(*failed.page(), QStringLiteral("sk-wrong"));
  save_shot(failed, QStringLiteral("login_light_en_invalid"));
}

// A note about the stored key (a keyring that failed): shown as a failure, in the language in
// force and after a change of it, until the next check.
TEST_F(Login, ANoteAboutTheStoredKeyStaysUntilTheNextCheck) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* language : {"en", "ru"}) {
      get_theme_manager().set_theme(theme);
      get_translation_manager().set_language(language);
      LoginWindow window;
      window.page()->show_note("login_note_store_timeout");
      save_shot(window, QStringLiteral("login_%1_%2_keyring_note").arg(QString::fromLatin1(theme), QString::fromLatin1(language)));
    }
  }
  get_theme_manager().set_theme("light");
  get_translation_manager().set_language("en");
  // The loop above only takes pictures; the behaviour is checked from here on, with one page in
  // plain English.
  LoginPage* p = make_page();
  p->show_note("login_note_store_locked");
  EXPECT_EQ(p->status(), LoginPage::Status::error);
  EXPECT_EQ(p->status_label()->text(), translations().at("en").at("login_note_store_locked"));
  EXPECT_TRUE(p->status_label()->styleSheet().contains(get_theme_manager().colors().error));
  EXPECT_EQ(p->status_label()->accessibleName(), p->status_label()->text());
  get_translation_manager().set_language("ru");
  // The page must remember the key of the note and not its text, or it could not show it in the
  // new language.
  EXPECT_EQ(p->status_label()->text(), translations().at("ru").at("login_note_store_locked"));
  EXPECT_EQ(p->status_label()->accessibleName(), p->status_label()->text());
  get_translation_manager().set_language("en");
  p->key_input()->setText(QStringLiteral("sk-typed"));  // typing leaves it
  // Unlike the result of a check, which an edit clears, the note does not speak of the typed text
  // and stays.
  EXPECT_EQ(p->status_label()->text(), translations().at("en").at("login_note_store_locked"));
  service.enqueue(account_reply(Json{{"name", "Alice"}}));
  check(*p, QStringLiteral("sk-typed"));
  EXPECT_TRUE(p->note_key().empty());
  EXPECT_EQ(p->status(), LoginPage::Status::success);
  get_translation_manager().set_language("ru");
  // After the check a change of language brings up its result. A note still remembered would
  // return here in its place.
  EXPECT_EQ(p->status_label()->text(), translations().at("ru").at("login_key_valid"));
  get_translation_manager().set_language("en");
}

// ---------------------------------------------------------------- splash

TEST(Splash, TextsColoursAndDrawing) {
  struct Case {
    const char* language;
    const char* key;
    const char* text;
  };
  // Language and key are passed in, so the managers play no part. An unknown language falls back
  // to English, and an unknown key is returned as it is.
  for (const Case& c : {Case{"en", "loading", "Loading..."}, Case{"en", "checking", "Checking API key..."},
                        Case{"ru", "connecting", "Подключение..."}, Case{"ru", "checking", "Проверка ключа..."},
                        Case{"de", "loading", "Loading..."}, Case{"ru", "unknown_key", "unknown_key"}})
    EXPECT_EQ(SplashScreen::text(c.language, c.key), QString::fromUtf8(c.text)) << c.language << " " << c.key;

  struct Look {
    const char* theme;
    const ThemeColors* palette;
  };
  // A theme name that is not known, here "purple", gets the light palette.
  for (const Look& look : {Look{"light", &LIGHT_THEME}, Look{"dark", &DARK_THEME}, Look{"purple", &LIGHT_THEME}}) {
    SplashScreen splash(look.theme, "ru");
    EXPECT_TRUE(splash.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(splash.status_text(), QStringLiteral("Загрузка..."));
    const QImage before = splash.pixmap().toImage();
    // Fatal, because the pixels read below lie at fixed places within this size.
    ASSERT_EQ(before.size(), QSize(SplashScreen::WIDTH, SplashScreen::HEIGHT));
    EXPECT_EQ(before.pixel(2, 2), to_qcolor(look.palette->background).rgb()) << look.theme;
    EXPECT_NE(before.pixel(126, 62), to_qcolor(look.palette->background).rgb()) << "the icon";
    splash.set_status("checking");
    EXPECT_EQ(splash.status_text(), QStringLiteral("Проверка ключа..."));
    // Both pictures have the same size, so a difference means that the new status was really drawn
    // and not just stored.
    EXPECT_NE(splash.pixmap().toImage(), before);
  }
}

// The splash takes theme and language from its constructor, so these pictures need no fixture and
// no reset of the managers.
TEST(Splash, Screenshots) {
  for (const char* theme : {"light", "dark"}) {
    for (const char* language : {"en", "ru"}) {
      SplashScreen splash(theme, language);
      splash.set_status("checking");
      EXPECT_TRUE(splash.pixmap().save(
          shot_path(QStringLiteral("splash_%1_%2").arg(QString::fromLatin1(theme), QString::fromLatin1(language)))));
    }
  }
}



// A stand-in for the system browser: an `xdg-open` first on the search path. "follow" fetches
// the address as a browser would (redirects included, so it lands on our listener) and keeps
// the page it was shown; "idle" opens nothing and never comes back.
struct StandInBrowser {
  QTemporaryDir dir;
  QByteArray old_path = qgetenv("PATH");
  std::string page_file = dir.filePath("page.html").toStdString();
  std::string opened_file = dir.filePath("opened").toStdString();  // the address it was given

  explicit StandInBrowser() { qputenv("PATH", dir.path().toUtf8() + ":" + old_path); }
  ~StandInBrowser() { qputenv("PATH", old_path); }
  void behave(const std::string& mode) {
    const std::string script = dir.filePath("xdg-open").toStdString();
    // The address is written whole before the file appears under its name.
    std::string text = "#!/usr/bin/env python3\nimport os, sys, urllib.request\nwith open('" + opened_file +
                       ".part', 'w') as f: f.write(sys.argv[1])\nos.rename('" + opened_file + ".part', '" + opened_file + "')\n";
    if (mode == "follow")
      text += "page = urllib.request.urlopen(sys.argv[1], timeout=30).read()\nopen('" + page_file + "', 'wb').write(page)\n";
    test::write_file(script, text);
    ::chmod(script.c_str(), 0700);
  }
};

std::optional<ToolServerInfo> server_info(const MCPRegistry& registry, const std::string& name) {
  for (const auto& i : registry.user_servers())
    if (i.name == name) return i;
  return std::nullopt;
}

// A remote server that asks for a sign-in: the page says so and offers Sign in; a sign-in the
// browser never finishes can be cancelled; one it finishes connects the server with its tools
// (the landing page says it can be closed); Sign out forgets the tokens and ends access.
TEST_F(Pages, SettingsToolServersSignInThroughTheBrowserAndSignOut) {
  test::SignInStandIn site;
  ASSERT_TRUE(site.start());
  StandInBrowser browser;
  ToolServersFixture f;
  auto store = std::make_shared<MemoryOAuthStore>();
  f.registry.oauth_store = store;
  Json servers = Json::object();
  servers["secured"] = Json{{"url", site.url()}};
  f.write(servers);
  SettingsPage page;
  f.attach(page, nullptr);
  ToolServersSection* section = page.tool_servers();
  auto info = [&] { return *server_info(f.registry, "secured"); };
  ASSERT_TRUE(wait_until([&] { return info().sign_in_needed && info().state == ServerState::Stopped; }));
  section->refresh();
  EXPECT_EQ(section->rows().at("secured").state->text(), korvex::tr("tool_server_sign_in_needed"));
  QPushButton* button = section->rows().at("secured").sign_in;
  EXPECT_FALSE(button->isHidden());
  EXPECT_EQ(button->text(), korvex::tr("tool_server_sign_in"));
  EXPECT_EQ(button->accessibleName(), korvex::tr("tool_server_sign_in_named", {{"name", "secured"}}));

  browser.behave("idle");
  button->click();
  ASSERT_TRUE(wait_until([&] { return info().signing_in && QFile::exists(QString::fromStdString(browser.opened_file)); }));
  const std::string opened = test::read_file(browser.opened_file);
  EXPECT_EQ(opened.rfind(site.server.root_url() + "/authorize?", 0), 0u) << opened;
  EXPECT_NE(opened.find("code_challenge_method=S256"), std::string::npos) << opened;
  section->refresh();
  EXPECT_EQ(button->text(), korvex::tr("tool_server_sign_in_cancel"));
  EXPECT_EQ(section->rows().at("secured").state->text(), korvex::tr("tool_server_signing_in"));
  button->click();
  ASSERT_TRUE(wait_until([&] { return !info().signing_in; })) << [&] {
    std::string t;
    for (const auto& r : site.server.requests()) t += r.method + " " + r.path + "\n";
    return t;
  }();
  section->refresh();
  EXPECT_NE(section->rows().at("secured").state->text().toStdString().find("Sign-in cancelled"), std::string::npos)
      << section->rows().at("secured").state->text().toStdString();
  EXPECT_EQ(site.hits("/token"), 0u);

  browser.behave("follow");
  button->click();
  ASSERT_TRUE(wait_until([&] { return info().state == ServerState::Connected && info().tools == 1; }, std::chrono::seconds(30)))
      << info().sign_in_error;
  section->refresh();
  EXPECT_EQ(button->text(), korvex::tr("tool_server_sign_out"));
  EXPECT_TRUE(store->tokens.count(canonical_resource(site.url())));
  const std::string page_text = test::read_file(browser.page_file);
  EXPECT_NE(page_text.find("You can close this page"), std::string::npos) << page_text;
  const std::string shown = section->rows().at("secured").state->text().toStdString();
  EXPECT_EQ(shown.find("access-"), std::string::npos) << shown;

  // The server stops taking the token and the refresh is refused: the call says where to sign
  // in, and the page offers it again without a restart.
  site.accepted.clear();
  site.refuse_refresh = true;
  const SkillResult refused = test::run(f.registry.call_tool("whoami", Json::object()));
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.error.value_or(refused.output).find("Sign in needed"), std::string::npos)
      << refused.error.value_or(refused.output);
  ASSERT_TRUE(wait_until([&] { return info().sign_in_needed; }));
  section->refresh();
  EXPECT_EQ(section->rows().at("secured").state->text(), korvex::tr("tool_server_sign_in_needed"));
  EXPECT_EQ(button->text(), korvex::tr("tool_server_sign_in"));
  site.refuse_refresh = false;
  button->click();
  ASSERT_TRUE(wait_until([&] { return info().state == ServerState::Connected && info().signed_in; }, std::chrono::seconds(30)))
      << info().sign_in_error;
  EXPECT_TRUE(test::run(f.registry.call_tool("whoami", Json::object())).success);
  section->refresh();

  button->click();
  ASSERT_TRUE(wait_until([&] { return info().sign_in_needed && info().state == ServerState::Stopped && info().tools == 0; }))
      << info().tools;
  EXPECT_TRUE(store->tokens.empty());
  EXPECT_TRUE(f.registry.get_all_schemas().empty());
}

}  // namespace
}  // namespace korvex

#include "test_gui_pages.moc"
