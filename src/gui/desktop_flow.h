#pragma once
// The desktop process's start-up and window flow: splash, stored-key check, login window and
// main window, and the switch between them on login and logout.
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "config/api_key_vault.h"
#include "gui/main_window.h"
#include "gui/splash.h"
#include "gui/widgets/login_page.h"

namespace korvex {

class LocalSettings;

struct DesktopFlowOptions {
  MainWindowOptions window;
  // What ends the application when the login window is closed without logging in.
  std::function<void()> quit = [] { QCoreApplication::quit(); };
  // Where the key is kept between runs, and how long the secret store may take.
  KeyVaultOptions key_vault;
};

class DesktopFlow : public QObject {
  Q_OBJECT
 public:
  DesktopFlow(LocalSettings* local_settings, DesktopFlowOptions options = {});
  ~DesktopFlow() override;

  // Reads the stored key (the secret store may first ask its user to unlock it, so nothing of
  // ours stands in front of its prompt). With a key, shows the splash while the key is
  // validated; without one, opens the login window (a splash there would only delay the first
  // usable window), with a note when the store failed.
  void start();

  LoginWindow* login_window() const { return _login_window; }
  MainWindow* main_window() const { return _main_window; }
  // The conversation session of the main window: built before the window, ended after it.
  ChatSession* session() const { return _session; }
  SplashScreen* splash() const { return _splash; }
  // Brings the window the user works in (the main window, else the login window, else the
  // splash while the key is checked) to the front and gives it the focus, as when another start
  // of the program asked for it. Gives the window's object name, empty when none is open.
  QString bring_forward();

  // A read, save or delete of the stored key is running or waiting for its turn.
  bool key_store_busy() const { return _key_store_pending > 0; }

 Q_SIGNALS:
  // A window of the flow was opened (tests wait on these).
  void login_window_shown();
  void main_window_shown();
  // A read, save or delete of the stored key has ended; the next one waiting takes its turn.
  void key_store_idle();

 private:
  void _show_main_window(SplashScreen* splash = nullptr);
  void _show_login_window(const std::string& note = {});
  void _on_login_success(const QString& api_key, const QString& name, const QString& icon_url);
  void _on_logout();
  QCoro::Task<void> _load_and_open();
  QCoro::Task<void> _validate_and_open(std::string api_key, QPointer<SplashScreen> splash);
  QCoro::Task<void> _save_key(std::string api_key);
  QCoro::Task<void> _forget_key();
  // One save or delete of the stored key at a time, in the order asked: a logout's delete
  // must not overtake the save of the login before it, nor the reverse.
  QCoro::Task<void> _key_store_turn();
  void _key_store_done();
  void _close_splash();
  bool eventFilter(QObject* watched, QEvent* event) override;

  LocalSettings* _local_settings;
  DesktopFlowOptions _options;
  QPointer<LoginWindow> _login_window;
  QPointer<MainWindow> _main_window;
  QPointer<ChatSession> _session;
  QPointer<SplashScreen> _splash;
  bool _closing_login = false;
  bool _key_store_running = false;
  int _key_store_pending = 0;
};

// Creates ~/korvex and ~/.korvex and moves the key and settings files older versions left in
// ~/korvex; a file already in ~/.korvex is never overwritten.
void migrate_config_files();

}  // namespace korvex
