#include "gui/desktop_app.h"

#include <iostream>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>

#include "common/text.h"
#include "config/settings.h"

namespace korvex {

int run_desktop_app(int argc, char** argv) {
  QApplication app(argc, argv);
  try {
    settings::initialize();
  } catch (const ConfigError& e) {
    std::cerr << e.what() << std::endl;
    QMessageBox::critical(nullptr, QStringLiteral("Korvex"), qstr(e.what()));
    return 1;
  }
  // The window flow comes later; until then a plain window shows the build is alive.
  QLabel window(qstr(settings::BUILD_NAME() + " " + settings::APP_VERSION));
  window.setAlignment(Qt::AlignCenter);
  window.resize(480, 320);
  window.setWindowTitle(qstr(settings::BUILD_NAME()));
  window.show();
  return app.exec();
}

}  // namespace korvex
