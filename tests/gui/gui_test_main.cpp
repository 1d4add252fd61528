// Widget tests run inside a QApplication (offscreen) so that widgets, fonts and the event loop
// behave as in the desktop program.
#include <QAccessible>
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Run inside an accessibility bus (a D-Bus session with the AT-SPI registry), the platform's
  // accessibility bridge joins it now, while the session is known: the tests' own setting-up
  // then leaves the session bus behind, and a screen reader on that bus reads the windows the
  // tests build.
  (void)QAccessible::isActive();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
