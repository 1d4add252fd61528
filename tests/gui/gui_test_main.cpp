// Widget tests run inside a QApplication (offscreen) so that widgets, fonts and the event loop
// behave as in the desktop program.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
