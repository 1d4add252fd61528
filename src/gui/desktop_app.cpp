#include "gui/desktop_app.h"
#include "gui/desktop_flow.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QCoro/QCoroSignal>

#include "common/text.h"
#include "common/secret_pipe.h"
#include "config/api_key_vault.h"
#include "config/local_settings.h"
#include "config/settings.h"
#include "gui/scale.h"
#include "gui/single_instance.h"
#include "gui/splash.h"
#include "gui/theme.h"
#include "gui/translations.h"
#include "gui/widgets/login_page.h"
#include "history/history_store.h"
#include "gui/widgets/settings_page.h"
#include "llm/llm_client.h"

namespace korvex {

DesktopFlow::DesktopFlow(LocalSettings* local_settings, DesktopFlowOptions options)
    : _local_settings(local_settings), _options(std::move(options)) {}

DesktopFlow::~DesktopFlow() {
  if (_login_window) {
    _login_window->removeEventFilter(this);
    delete _login_window.data();
  }
  delete _splash.data();
  // A main window still open belongs to the application's end; it is not deleted here while
  // its clean-up may run.
}

void DesktopFlow::start() {
  // The stored theme, language and scale are in force from the first window on, the login
  // window included.
  if (_local_settings) {
    get_theme_manager(_local_settings).set_theme(_local_settings->theme());
    get_translation_manager(_local_settings).set_language(_local_settings->language());
    get_scale_manager(_local_settings).set_scale(_local_settings->gui_scale());
  }
  _load_and_open();
}

namespace {

// What the login page tells a user whose stored key could not be had.
std::string load_note(KeyProblem problem) {
  switch (problem) {
    case KeyProblem::store_locked: return "login_note_store_locked";
    case KeyProblem::store_timeout: return "login_note_store_timeout";
    case KeyProblem::store_damaged: return "login_note_store_damaged";
    case KeyProblem::store_failed: return "login_note_store_failed";
    case KeyProblem::none: break;
  }
  return {};
}

}  // namespace

QCoro::Task<void> DesktopFlow::_load_and_open() {
  QPointer<DesktopFlow> self(this);
  co_await _key_store_turn();
  if (!self) co_return;
  const KeyVaultOptions options = _options.key_vault;
  const StoredKey stored = co_await load_stored_key(options);
  if (!self) co_return;
  set_current_key_holder(stored.holder);
  _key_store_done();
  if (!stored.key) {
    const std::string note = load_note(stored.problem);
    _show_login_window(note);
    co_return;
  }
  // Only the check against the service takes long enough to be worth a splash.
  const std::string theme = _local_settings ? _local_settings->theme() : std::string("light");
  const std::string language = _local_settings ? _local_settings->language() : std::string("en");
  _splash = new SplashScreen(theme, language);
  _splash->show();
  QCoreApplication::processEvents();
  if (!self) co_return;
  _validate_and_open(*stored.key, _splash);
}

QCoro::Task<void> DesktopFlow::_key_store_turn() {
  QPointer<DesktopFlow> self(this);
  ++_key_store_pending;
  while (self && _key_store_running) co_await qCoro(this, &DesktopFlow::key_store_idle);
  if (self) _key_store_running = true;
}

void DesktopFlow::_key_store_done() {
  _key_store_running = false;
  --_key_store_pending;
  Q_EMIT key_store_idle();
}

QCoro::Task<void> DesktopFlow::_save_key(std::string api_key) {
  QPointer<DesktopFlow> self(this);
  co_await _key_store_turn();
  if (!self) co_return;
  const KeyVaultOptions options = _options.key_vault;
  const std::string key = api_key;
  const StoredKey saved = co_await save_stored_key(key, options);
  if (!self) co_return;
  set_current_key_holder(saved.holder);
  if (_main_window) _main_window->settings_page()->refresh_key_holder();
  _key_store_done();
}

QCoro::Task<void> DesktopFlow::_forget_key() {
  QPointer<DesktopFlow> self(this);
  co_await _key_store_turn();
  if (!self) co_return;
  const KeyVaultOptions options = _options.key_vault;
  const KeyProblem problem = co_await clear_stored_key(options);
  if (!self) co_return;
  set_current_key_holder(KeyHolder::none);
  // The user meant the key to be gone: say so when the store may still hold it.
  if (problem != KeyProblem::none && _login_window) _login_window->page()->show_note("login_note_logout_kept");
  _key_store_done();
}

void DesktopFlow::_close_splash() {
  if (!_splash) return;
  _splash->close();
  _splash->deleteLater();
  _splash = nullptr;
}

QCoro::Task<void> DesktopFlow::_validate_and_open(std::string api_key, QPointer<SplashScreen> splash) {
  QPointer<DesktopFlow> self(this);
  if (splash) splash->set_status("checking");
  const std::string base_url = settings::API_BASE_URL();
  auto outcome = co_await validate_api_key(api_key, base_url);
  if (!self) co_return;
  const std::string status = outcome.first;
  if (status == "invalid_key") {
    _close_splash();
    _show_login_window();
    _forget_key();
    co_return;
  }
  settings::set_api_key(api_key);
  if (status == "ok") {
    const Json account = outcome.second && outcome.second->is_object() ? *outcome.second : Json::object();
    auto text_of = [&account](const char* key) {
      return account.contains(key) && account[key].is_string() ? account[key].get<std::string>() : std::string();
    };
    settings::set_account_info(text_of("name"), text_of("icon"));
  }
  // Any other outcome: a stored key is trusted while the service cannot say otherwise.
  if (splash) splash->set_status("connecting");
  _show_main_window(splash);
}

void DesktopFlow::_show_main_window(SplashScreen* splash) {
  // The services first, as the program's own: the window only shows them. They end once the
  // window is gone (its close has closed them already, within its bounds).
  auto* session = new ChatSession(_local_settings, _options.window.session());
  _session = session;
  auto* window = new MainWindow(session, _local_settings, nullptr, _options.window);
  _main_window = window;
  connect(window, &QObject::destroyed, session, &ChatSession::dispose);
  connect(window, &MainWindow::logout_requested, this, &DesktopFlow::_on_logout);
  if (splash) {
    QPointer<SplashScreen> guarded(splash);
    connect(window, &MainWindow::mcp_ready_signal, this, [this, guarded] {
      if (guarded && guarded == _splash) _close_splash();
    });
  }
  window->show();
  Q_EMIT main_window_shown();
}

void DesktopFlow::_show_login_window(const std::string& note) {
  auto* window = new LoginWindow();
  if (!note.empty()) window->page()->show_note(note);
  _login_window = window;
  window->installEventFilter(this);
  connect(window, &LoginWindow::login_success, this, &DesktopFlow::_on_login_success);
  window->show();
  Q_EMIT login_window_shown();
}

bool DesktopFlow::eventFilter(QObject* watched, QEvent* event) {
  // The login window closed by its user, not by a login: nothing else is on screen, so the
  // application ends instead of running on without a window.
  if (event->type() == QEvent::Close && watched == _login_window && !_closing_login) {
    _login_window->removeEventFilter(this);
    _login_window->deleteLater();
    _login_window = nullptr;
    if (_options.quit) _options.quit();
  }
  return false;
}

void DesktopFlow::_on_login_success(const QString& api_key, const QString& name, const QString& icon_url) {
  settings::set_api_key(sstr(api_key));
  settings::set_account_info(sstr(name), sstr(icon_url));
  if (_login_window) {
    _closing_login = true;
    _login_window->removeEventFilter(this);
    _login_window->close();
    _login_window->deleteLater();
    _login_window = nullptr;
    _closing_login = false;
  }
  _show_main_window();
  // Saved behind the open window: the store may ask its user to unlock it first. Whatever
  // fails, the session goes on with the key in memory.
  _save_key(settings::API_KEY());
}

void DesktopFlow::_on_logout() {
  if (_main_window) {
    MainWindow* old = _main_window;
    _main_window = nullptr;
    _session = nullptr;
    old->close_for_logout();
  }
  _show_login_window();
  _forget_key();
}

QString DesktopFlow::bring_forward() {
  QWidget* window = nullptr;
  QString which;
  if (_main_window) {
    window = _main_window;
    which = QStringLiteral("main window");
  } else if (_login_window) {
    window = _login_window;
    which = QStringLiteral("login window");
  } else if (_splash) {
    window = _splash;
    which = QStringLiteral("splash");
  }
  if (!window) return {};
  if (window->isMinimized()) window->showNormal();
  else window->show();
  window->raise();
  window->activateWindow();
  return which;
}

void migrate_config_files() {
  namespace fs = std::filesystem;
  const fs::path home(settings::KORVEX_HOME());
  const fs::path config(settings::KORVEX_CONFIG());
  std::error_code ec;
  fs::create_directories(home, ec);
  fs::create_directories(config, ec);
  // The configuration folder holds a secret: only its owner may look inside.
  fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (const char* name : {".api_key", "settings.json"}) {
    const fs::path old_file = home / name;
    const fs::path new_file = config / name;
    if (fs::exists(old_file, ec) && !fs::exists(fs::symlink_status(new_file, ec))) {
      fs::rename(old_file, new_file, ec);
      if (ec) std::cerr << "Could not move " << old_file.string() << ": " << ec.message() << std::endl;
      // An older version may have left it readable by others; from here on it is the owner's.
      else if (!fs::is_symlink(fs::symlink_status(new_file, ec)))
        fs::permissions(new_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
  }
}

namespace {

// Where a message box could never be seen (offscreen, or no display at all), it would only
// block: the message goes to standard error alone.
bool can_show_dialogs() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.startsWith("offscreen") || platform.startsWith("minimal")) return false;
#if defined(Q_OS_LINUX)
  if (platform.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return false;
#endif
  return true;
}

}  // namespace

// How long the end of the process waits for the history's last write and close.
constexpr int HISTORY_CLOSE_LIMIT_MS = 2000;

int run_desktop_app(int argc, char** argv) {
  // The desktop holds the key too, and the commands of tool calls are its grandchildren:
  // its memory and /proc files are closed to them (this also means no core dumps).
  deny_inspection();
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  std::optional<std::string> config_error;
  try {
    settings::initialize();
  } catch (const ConfigError& e) {
    config_error = e.what();
  }
  if (config_error) {
    std::cerr << *config_error << std::endl;
    if (!can_show_dialogs()) return 1;
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, korvex::tr("error_config_title"),
                          korvex::tr("error_config_message", {{QStringLiteral("error"), qstr(*config_error)}}));
    return 1;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(qstr(settings::BUILD_NAME()));
  QApplication::setQuitOnLastWindowClosed(false);
  // One desktop per user and display: a second start brings the first one's window forward
  // and ends, before it touches a file.
  std::unique_ptr<InstanceGuard> guard;
  std::string names_problem;
  if (const std::optional<InstanceNames> names = instance_names(&names_problem)) {
    guard = std::make_unique<InstanceGuard>(*names);
    const InstanceGuard::Outcome outcome = guard->acquire();
    if (outcome == InstanceGuard::Outcome::forwarded) {
      std::cerr << "[DESKTOP] Already running on this display: its window was brought forward" << std::endl;
      return 0;
    }
    if (!guard->note().empty()) std::cerr << "[DESKTOP WARNING] " << guard->note() << std::endl;
  } else {
    std::cerr << "[DESKTOP WARNING] Later starts cannot find this one: " << names_problem << std::endl;
  }
  migrate_config_files();
  LocalSettings local_settings;
  int status = 0;
  {
    DesktopFlow flow(&local_settings);
    if (guard) {
      QObject::connect(guard.get(), &InstanceGuard::raise_requested, &flow, [&flow] {
        const QString which = flow.bring_forward();
        if (which.isEmpty())
          std::cerr << "[DESKTOP] Another start on this display asked for the window: none is open yet" << std::endl;
        else
          std::cerr << "[DESKTOP] Another start on this display asked for the window: the " << which.toStdString()
                    << " was brought forward" << std::endl;
      });
    }
    flow.start();
    status = app.exec();
    // The window's close has closed its history already, unless its clean-up ran out of
    // time: then here, briefly, since the process ends without destructors.
    if (ChatSession* session = flow.session()) session->history()->close_and_wait(HISTORY_CLOSE_LIMIT_MS);
  }
  // The next start finds neither a lock nor a socket to ask.
  if (guard) guard->release();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(Q_OS_WIN)
  // Ends the whole tree: the tool server and everything it started.
  QProcess::execute(QStringLiteral("taskkill"),
                    {QStringLiteral("/T"), QStringLiteral("/F"), QStringLiteral("/PID"),
                     QString::number(QCoreApplication::applicationPid())});
#endif
  // Windows still hold frames of coroutines that never resumed: leave without destructors.
  (void)status;
  std::_Exit(0);
}

}  // namespace korvex
