// The floor for start-up: a Qt Widgets program that opens one window and nothing else.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("floor"));
  window.setWindowTitle(QStringLiteral("korvex-bench-floor"));
  window.resize(480, 320);
  window.show();
  return app.exec();
}
