// The start-up and window flow with real windows: the stored key checked against a fake
// service's account endpoint, login, logout and a second login with a new tool server. The key
// is kept in the key file (no session bus) and in a real keyring (gnome-keyring-daemon on a
// private session bus); the keyring's failures end on the login page with a note.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "common/text.h"
#include "config/api_key_store.h"
#include "config/api_key_vault.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "gui/desktop_flow.h"
#include "gui/main_window.h"
#include "gui/splash.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/chat_view.h"
#include "gui/widgets/login_page.h"
#include "gui/widgets/settings_page.h"
#include "history/history_db.h"
#include "history/history_store.h"
#include "support/fake_chat_service.h"
#include "support/gui_env.h"
#include "support/secret_service.h"
#include "support/test_util.h"

namespace korvex {
namespace {

using test::FakeReply;

class DesktopFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = &test::gui_env();
    if (with_keyring) {
      ASSERT_TRUE(test::keyring_bus().ready());
      bus_scope = std::make_unique<test::SessionBusScope>(test::keyring_bus().bus.address);
    }
    vault.service = "korvex-agent-flow-test";
    ASSERT_EQ(test::run(clear_stored_key(vault)), KeyProblem::none);
    env->service.clear_requests();
    clear_api_key();
    settings::set_api_key("");
    settings::set_account_info("", "");
    settings_store = &test::fresh_settings();
    env->service.set_handler([this](const test::RecordedRequest& r) {
      if (r.path.find("/account") == std::string::npos) return FakeReply{500, "{}"};
      if (service_down) return FakeReply{503, "{}"};
      if (r.header("authorization") == "Bearer good-key")
        return FakeReply::json(Json{{"name", "maria"}, {"icon", ""}});
      return FakeReply{401, "{\"error\": \"bad key\"}"};
    });
  }

  void TearDown() override {
    if (flow && flow->main_window()) {
      MainWindow* w = flow->main_window();
      w->close();
    }
    ASSERT_TRUE(QTest::qWaitFor([] { return test::tool_servers_of_this_process().empty(); }, 20000));
    if (flow) ASSERT_TRUE(QTest::qWaitFor([&] { return !flow->key_store_busy(); }, 30000));
    flow.reset();
    vault.limit = SECRET_STORE_TIME_LIMIT;
    EXPECT_EQ(test::run(clear_stored_key(vault)), KeyProblem::none);
    clear_api_key();
  }

  void start() {
    DesktopFlowOptions options;
    options.window.tool_server_program = KORVEX_AGENT_BIN;
    options.window.remote_servers = std::vector<MCPServerConfig>{};
    options.window.quit_on_close = false;
    options.quit = [this] { ++quits; };
    options.key_vault = vault;
    flow = std::make_unique<DesktopFlow>(settings_store, options);
    flow->start();
  }

  // The key as a login would have left it: in the keyring, or in the file without one.
  void put_stored_key(const std::string& key) {
    const StoredKey saved = test::run(save_stored_key(key, vault));
    ASSERT_EQ(saved.holder, with_keyring ? KeyHolder::secret_store : KeyHolder::file);
  }

  // What is stored now, seen from outside the program: the keyring's entry through its D-Bus
  // interface (and then nothing on disk), or the file.
  std::optional<std::string> stored_key() {
    if (!with_keyring) return load_api_key();
    EXPECT_FALSE(std::filesystem::exists(api_key_file_path()));
    const test::OracleRead read = test::oracle_read_secret(vault.service, API_KEY_ACCOUNT_NAME);
    EXPECT_TRUE(read.ok);
    return read.secret;
  }

  void wait_key_store_idle() { ASSERT_TRUE(QTest::qWaitFor([&] { return !flow->key_store_busy(); }, 30000)); }

  QString holder_text() const { return korvex::tr(with_keyring ? "settings_key_in_store" : "settings_key_in_file"); }

  std::size_t account_requests() const {
    std::size_t n = 0;
    for (const auto& r : env->service.requests()) n += r.path.find("/account") != std::string::npos;
    return n;
  }

  void log_in_with(const QString& key) {
    LoginPage* page = flow->login_window()->page();
    page->key_input()->setText(key);
    QTest::mouseClick(page->check_button(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->is_validated(); }, 10000));
    QTest::mouseClick(page->login_button(), Qt::LeftButton);
  }

  bool with_keyring = false;
  std::unique_ptr<test::SessionBusScope> bus_scope;
  KeyVaultOptions vault;
  test::GuiEnv* env = nullptr;
  QTemporaryDir work;
  LocalSettings* settings_store = nullptr;
  std::unique_ptr<DesktopFlow> flow;
  bool service_down = false;
  int quits = 0;
};

// The flows that keep, read and delete the key, once with the key file and once with a keyring.
class DesktopFlowKeyHome : public DesktopFlowTest, public ::testing::WithParamInterface<bool> {
 protected:
  DesktopFlowKeyHome() { with_keyring = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Both, DesktopFlowKeyHome, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Keyring" : "KeyFile"; });

class DesktopFlowWithKeyring : public DesktopFlowTest {
 protected:
  DesktopFlowWithKeyring() { with_keyring = true; }
};

TEST_F(DesktopFlowTest, NoStoredKeyOpensLoginWithoutAsking) {
  start();
  ASSERT_NE(flow->login_window(), nullptr);
  EXPECT_TRUE(flow->login_window()->isVisible());
  EXPECT_EQ(flow->main_window(), nullptr);
  EXPECT_EQ(flow->splash(), nullptr);
  EXPECT_EQ(account_requests(), 0u);
}

// What a second start of the program asks for: the window in use comes back from the taskbar,
// to the front and into focus, the login window first and the main window after a login.
TEST_F(DesktopFlowTest, BringForwardRestoresAndActivatesTheWindowInUse) {
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->login_window() != nullptr; }, 30000));
  QWidget elsewhere;  // another window the user turned to
  auto turn_away = [&](QWidget* window) {
    window->showMinimized();
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &elsewhere; }, 10000));
  };
  LoginWindow* login = flow->login_window();
  turn_away(login);
  EXPECT_EQ(flow->bring_forward(), QStringLiteral("login window"));
  EXPECT_FALSE(login->isMinimized());
  EXPECT_TRUE(login->isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == login; }, 10000));

  log_in_with(QStringLiteral("good-key"));
  ASSERT_NE(flow->main_window(), nullptr);
  MainWindow* main = flow->main_window();
  turn_away(main);
  EXPECT_EQ(flow->bring_forward(), QStringLiteral("main window"));
  EXPECT_FALSE(main->isMinimized());
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == main; }, 10000));
  wait_key_store_idle();
}

// Records every top-level window as it is shown, in order.
class WindowsShown : public QObject {
 public:
  WindowsShown() { qApp->installEventFilter(this); }
  ~WindowsShown() override { qApp->removeEventFilter(this); }
  std::vector<QPointer<QWidget>> shown;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget && widget->isWindow()) shown.emplace_back(widget);
    }
    return false;
  }
};

std::set<SplashScreen*> splash_screens() {
  std::set<SplashScreen*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* splash = qobject_cast<SplashScreen*>(w)) found.insert(splash);
  return found;
}

// Without a key to check, the splash would only stand between the user and the login window.
TEST_F(DesktopFlowTest, WithoutAUsableStoredKeyTheLoginWindowComesFirstAndNoSplash) {
  struct Case {
    const char* name;
    std::optional<std::string> key_file;  // nullopt: no file at all
  };
  const Case cases[] = {{"no key file", std::nullopt}, {"a key file that does not open", std::string("not a token")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_api_key();
    if (c.key_file) {
      std::filesystem::create_directories(std::filesystem::path(api_key_file_path()).parent_path());
      std::ofstream(api_key_file_path()) << *c.key_file;
    }
    const std::set<SplashScreen*> splashes_before = splash_screens();
    WindowsShown windows;
    start();
    ASSERT_NE(flow->login_window(), nullptr);
    ASSERT_FALSE(windows.shown.empty());
    EXPECT_EQ(windows.shown.front().data(), flow->login_window());
    EXPECT_EQ(windows.shown.size(), 1u);
    // A splash shown and closed at once would still be here, waiting for its deferred delete.
    EXPECT_EQ(splash_screens(), splashes_before);
    EXPECT_EQ(flow->splash(), nullptr);
    EXPECT_EQ(account_requests(), 0u);
    flow.reset();
  }
}

TEST_F(DesktopFlowTest, StoredLanguageAndThemeApplyToTheLoginWindow) {
  settings_store->set_language("ru");
  settings_store->set_theme("dark");
  start();
  ASSERT_NE(flow->login_window(), nullptr);
  EXPECT_EQ(flow->login_window()->windowTitle(), translations().at("ru").at("login_title"));
  EXPECT_TRUE(get_theme_manager().is_dark());
  get_translation_manager().set_language("en");
  get_theme_manager().set_theme("light");
}

TEST_P(DesktopFlowKeyHome, GoodKeyLogsInAndIsStored) {
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->login_window() != nullptr; }, 30000));
  log_in_with(QStringLiteral("  good-key "));
  ASSERT_NE(flow->main_window(), nullptr);
  EXPECT_EQ(flow->login_window(), nullptr);
  EXPECT_EQ(settings::API_KEY(), "good-key");
  EXPECT_EQ(settings::ACCOUNT_NAME(), "maria");
  wait_key_store_idle();
  EXPECT_EQ(stored_key(), std::optional<std::string>("good-key"));
  if (!with_keyring) {
    const auto mode = std::filesystem::status(api_key_file_path()).permissions();
    EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->main_window()->is_ready(); }, 30000));
  EXPECT_EQ(flow->main_window()->name_label()->text(), QStringLiteral("maria"));
  EXPECT_EQ(flow->main_window()->avatar_button()->text(), QStringLiteral("M"));
  // The settings page says where the key went.
  EXPECT_EQ(flow->main_window()->settings_page()->key_holder_label()->text(), holder_text());
}

TEST_P(DesktopFlowKeyHome, StoredKeyRejectedIsDeletedAndLoginOpens) {
  put_stored_key("old-key");
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->login_window() != nullptr; }, 10000));
  EXPECT_EQ(flow->main_window(), nullptr);
  wait_key_store_idle();
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(api_key_file_path()));
  EXPECT_EQ(flow->splash(), nullptr);
  EXPECT_EQ(account_requests(), 1u);
  EXPECT_TRUE(flow->login_window()->page()->note_key().empty());
}

TEST_P(DesktopFlowKeyHome, ServiceDownTrustsTheStoredKey) {
  put_stored_key("good-key");
  service_down = true;
  WindowsShown windows;
  start();
  // Reading a keyring answers on the event loop; the splash comes once the key is there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->splash() != nullptr || flow->main_window() != nullptr; }, 30000));
  ASSERT_NE(flow->splash(), nullptr);
  ASSERT_FALSE(windows.shown.empty());
  EXPECT_EQ(windows.shown.front().data(), flow->splash());
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->main_window() != nullptr; }, 10000));
  EXPECT_EQ(settings::API_KEY(), "good-key");
  EXPECT_EQ(settings::ACCOUNT_NAME(), "");
  EXPECT_EQ(stored_key(), std::optional<std::string>("good-key"));
  // The splash stays above the window until the tool server is connected.
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->main_window()->is_ready(); }, 30000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return flow->splash() == nullptr; }, 5000));
  EXPECT_TRUE(flow->main_window()->name_label()->text().isEmpty());
  EXPECT_EQ(flow->main_window()->settings_page()->key_holder_label()->text(), holder_text());
}

TEST_P(DesktopFlowKeyHome, LogoutThenLoginGivesANewWindowAndToolServer) {
  put_stored_key("good-key");
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->main_window() && flow->main_window()->is_ready(); }, 30000));
  QPointer<MainWindow> first = flow->main_window();
  // The flow built the window's session before it: the window shows it and owns none.
  QPointer<ChatSession> first_session = flow->session();
  ASSERT_NE(first_session, nullptr);
  EXPECT_EQ(first->session(), first_session.data());
  EXPECT_EQ(first->registry(), first_session->registry());
  const std::set<long> first_servers = test::tool_servers_of_this_process();
  ASSERT_EQ(first_servers.size(), 1u);

  Q_EMIT first->settings_page()->logout_requested();
  EXPECT_EQ(flow->session(), nullptr);
  ASSERT_NE(flow->login_window(), nullptr);
  EXPECT_TRUE(flow->login_window()->isVisible());
  EXPECT_EQ(flow->main_window(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(api_key_file_path()));
  EXPECT_EQ(settings::API_KEY(), "");
  EXPECT_EQ(quits, 0);
  wait_key_store_idle();
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_TRUE(flow->login_window()->page()->note_key().empty());
  // The old window ends its tool server and goes away by itself.
  ASSERT_TRUE(QTest::qWaitFor([&] { return test::tool_servers_of_this_process().empty(); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 10000));
  // Its session ends after it: its services are closed, and it is gone once nothing of it runs.
  ASSERT_TRUE(QTest::qWaitFor([&] { return first_session.isNull(); }, 10000));

  log_in_with(QStringLiteral("good-key"));
  ASSERT_NE(flow->main_window(), nullptr);
  ASSERT_NE(flow->session(), nullptr);
  EXPECT_EQ(flow->main_window()->session(), flow->session());
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->main_window()->is_ready(); }, 30000));
  const std::set<long> second_servers = test::tool_servers_of_this_process();
  ASSERT_EQ(second_servers.size(), 1u);
  EXPECT_NE(*second_servers.begin(), *first_servers.begin());
  EXPECT_TRUE(flow->main_window()->chat_view()->message_ids().empty());
  EXPECT_EQ(quits, 0);
  wait_key_store_idle();
  EXPECT_EQ(stored_key(), std::optional<std::string>("good-key"));
}

// A logout right after a login: the delete waits for the save before it, so nothing is left.
TEST_P(DesktopFlowKeyHome, LogoutRightAfterLoginLeavesNoKey) {
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->login_window() != nullptr; }, 30000));
  log_in_with(QStringLiteral("good-key"));
  ASSERT_NE(flow->main_window(), nullptr);
  Q_EMIT flow->main_window()->settings_page()->logout_requested();
  wait_key_store_idle();
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(api_key_file_path()));
}

// A key file written by an earlier version, or while no keyring answered, moves into the
// keyring at the next start once the keyring has confirmed the write.
TEST_F(DesktopFlowWithKeyring, AKeyFileMovesIntoTheKeyringAtStart) {
  save_api_key("good-key");
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->main_window() && flow->main_window()->is_ready(); }, 30000));
  EXPECT_EQ(settings::API_KEY(), "good-key");
  EXPECT_EQ(stored_key(), std::optional<std::string>("good-key"));
  EXPECT_FALSE(std::filesystem::exists(api_key_file_path()));
  EXPECT_EQ(flow->main_window()->settings_page()->key_holder_label()->text(), korvex::tr("settings_key_in_store"));
}

// A keyring that cannot give the key: the login page opens with a note that says why, in the
// language in force, and follows a language change.
TEST_F(DesktopFlowWithKeyring, KeyringFailuresAtStartOpenTheLoginPageWithANote) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> after;
    const char* note;
  };
  const Case cases[] = {
      {"damaged entry", [&] { ASSERT_TRUE(test::oracle_write_secret(vault.service, API_KEY_ACCOUNT_NAME, "sk-\xff\xfe")); },
       [] {}, "login_note_store_damaged"},
      {"locked, unlock cancelled",
       [&] {
         put_stored_key("good-key");
         ASSERT_TRUE(test::lock_keyring());
       },
       [] { ASSERT_TRUE(test::unlock_keyring()); }, "login_note_store_locked"},
      {"never answers",
       [&] {
         put_stored_key("good-key");
         vault.limit = std::chrono::milliseconds(1500);
         test::freeze_keyring();
       },
       [&] {
         test::thaw_keyring();
         vault.limit = SECRET_STORE_TIME_LIMIT;
       },
       "login_note_store_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    start();
    const bool shown = QTest::qWaitFor([&] { return flow->login_window() != nullptr; }, 30000);
    c.after();
    ASSERT_TRUE(shown);
    EXPECT_EQ(flow->main_window(), nullptr);
    EXPECT_EQ(account_requests(), 0u);
    LoginPage* page = flow->login_window()->page();
    EXPECT_EQ(page->note_key(), c.note);
    EXPECT_EQ(page->status_label()->text(), translations().at("en").at(c.note));
    EXPECT_EQ(page->status(), LoginPage::Status::error);
    get_translation_manager().set_language("ru");
    EXPECT_EQ(page->status_label()->text(), translations().at("ru").at(c.note));
    get_translation_manager().set_language("en");
    wait_key_store_idle();
    flow.reset();
    ASSERT_EQ(test::run(clear_stored_key(vault)), KeyProblem::none);
  }
}

// The keyring stays locked at login: the key is not written anywhere weaker, the session goes
// on with it, and the settings page says it is not saved.
TEST_F(DesktopFlowWithKeyring, LoginWhileTheKeyringStaysLockedKeepsTheKeyForThisSessionOnly) {
  ASSERT_TRUE(test::lock_keyring());
  struct Unlock {
    ~Unlock() { test::unlock_keyring(); }
  } unlock;
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->login_window() != nullptr; }, 30000));
  log_in_with(QStringLiteral("good-key"));
  ASSERT_NE(flow->main_window(), nullptr);
  wait_key_store_idle();
  EXPECT_EQ(settings::API_KEY(), "good-key");
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(api_key_file_path()));
  EXPECT_EQ(flow->main_window()->settings_page()->key_holder_label()->text(), korvex::tr("settings_key_session"));
}

// A logout whose delete the keyring never answers: the user is logged out and told that the
// keyring may still hold the key.
TEST_F(DesktopFlowWithKeyring, LogoutWhileTheKeyringHangsSaysTheKeyMayRemain) {
  put_stored_key("good-key");
  vault.limit = std::chrono::milliseconds(1500);
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->main_window() && flow->main_window()->is_ready(); }, 30000));
  test::freeze_keyring();
  struct Thaw {
    ~Thaw() { test::thaw_keyring(); }
  } thaw;
  Q_EMIT flow->main_window()->settings_page()->logout_requested();
  ASSERT_NE(flow->login_window(), nullptr);
  EXPECT_EQ(settings::API_KEY(), "");
  const bool noted = QTest::qWaitFor([&] { return !flow->login_window()->page()->note_key().empty(); }, 30000);
  test::thaw_keyring();
  ASSERT_TRUE(noted);
  EXPECT_EQ(flow->login_window()->page()->note_key(), "login_note_logout_kept");
  EXPECT_FALSE(std::filesystem::exists(api_key_file_path()));
}

TEST_F(DesktopFlowTest, ClosingTheLoginWindowEndsTheApplication) {
  start();
  ASSERT_NE(flow->login_window(), nullptr);
  flow->login_window()->close();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(flow->login_window(), nullptr);
}

// The window's close (the same clean-up whether it ends the application or not) saves what
// was handed over and closes the history: its log is folded back and nothing is left beside
// the file.
TEST_F(DesktopFlowTest, ClosingTheMainWindowClosesTheHistory) {
  put_stored_key("good-key");
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return flow->main_window() && flow->main_window()->is_ready(); }, 30000));
  MainWindow* window = flow->main_window();
  const std::string path = window->history()->path();
  ASSERT_EQ(path, history::default_history_path());
  ASSERT_TRUE(test::run(window->history()->opened()).writable());
  history::Entry entry;
  entry.message = Message::user("kept over the close");
  const history::ConversationId id = test::run(window->history()->append(0, {entry}));
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  window->close();
  EXPECT_TRUE(QTest::qWaitFor([&] {
    return !std::filesystem::exists(path + "-wal") && !std::filesystem::exists(path + "-shm");
  }, 20000));
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
  history::HistoryDb db(path);
  const auto saved = db.load(id);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->entries.size(), 1u);
  EXPECT_EQ(saved->entries[0].message.text_content(), "kept over the close");
}

TEST(DesktopMigration, OlderFilesMoveUnlessTheNewPlaceHasThem) {
  test::gui_env();
  const std::filesystem::path home(settings::KORVEX_HOME());
  const std::filesystem::path config(settings::KORVEX_CONFIG());
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(config);
  std::filesystem::remove(config / "settings.json");
  std::filesystem::remove(config / ".api_key");
  std::ofstream(home / "settings.json") << R"({"theme": "dark"})";
  std::ofstream(home / ".api_key") << "older";
  std::ofstream(config / ".api_key") << "newer";
  std::filesystem::permissions(home / "settings.json", std::filesystem::perms(0644));
  std::filesystem::permissions(config, std::filesystem::perms(0755));
  migrate_config_files();
  EXPECT_FALSE(std::filesystem::exists(home / "settings.json"));
  EXPECT_TRUE(std::filesystem::exists(config / "settings.json"));
  // What moves into the configuration folder is the owner's alone, as the folder is.
  EXPECT_EQ(std::filesystem::status(config / "settings.json").permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(config).permissions(), std::filesystem::perms(0700));
  // Both places had a key: nothing moves, the configuration folder's copy is the one used.
  EXPECT_TRUE(std::filesystem::exists(home / ".api_key"));
  std::ifstream kept(config / ".api_key");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "newer");
  std::filesystem::remove(config / ".api_key");
  std::filesystem::remove(home / ".api_key");
  std::filesystem::remove(config / "settings.json");
}

}  // namespace
}  // namespace korvex
