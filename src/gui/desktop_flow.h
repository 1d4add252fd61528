#pragma once
// The desktop process's start-up and window flow: splash, stored-key check, login window and
// main window, and the switch between them on login and logout.
#include <functional>
#include <string>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "gui/main_window.h"
#include "gui/splash.h"
#include "gui/widgets/login_page.h"

namespace korvex {

class LocalSettings;

struct DesktopFlowOptions {
  MainWindowOptions window;
  // What ends the application when the login window is closed without logging in.
  std::function<void()> quit = [] { QCoreApplication::quit(); };
};

class DesktopFlow : public QObject {
  Q_OBJECT
 public:
  DesktopFlow(LocalSettings* local_settings, DesktopFlowOptions options = {});
  ~DesktopFlow() override;

  // With a stored key, shows the splash while the key is validated; without one, opens the
  // login window at once (a splash there would only delay the first usable window).
  void start();

  LoginWindow* login_window() const { return _login_window; }
  MainWindow* main_window() const { return _main_window; }
  SplashScreen* splash() const { return _splash; }

 Q_SIGNALS:
  // A window of the flow was opened (tests wait on these).
  void login_window_shown();
  void main_window_shown();

 private:
  void _show_main_window(SplashScreen* splash = nullptr);
  void _show_login_window();
  void _on_login_success(const QString& api_key, const QString& name, const QString& icon_url);
  void _on_logout();
  QCoro::Task<void> _validate_and_open(std::string api_key, QPointer<SplashScreen> splash);
  void _close_splash();
  bool eventFilter(QObject* watched, QEvent* event) override;

  LocalSettings* _local_settings;
  DesktopFlowOptions _options;
  QPointer<LoginWindow> _login_window;
  QPointer<MainWindow> _main_window;
  QPointer<SplashScreen> _splash;
  bool _closing_login = false;
};

// Creates ~/korvex and ~/.korvex and moves the key and settings files older versions left in
// ~/korvex; a file already in ~/.korvex is never overwritten.
void migrate_config_files();

}  // namespace korvex
