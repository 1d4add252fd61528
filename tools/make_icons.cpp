// Writes the shipped icons as PNG files: korvex-make-icons <folder> [size]
#include <QDir>
#include <QGuiApplication>
#include <cstdio>

#include "gui/icon_painter.h"
#include "gui/icons.h"

// Paints each name in ICON_NAMES at one size and saves it as a PNG, stopping at the first failure
// with status 1; a missing folder argument gives 2.
int main(int argc, char** argv) {
  // Drawing needs no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The constructor loads the platform plugin, so QT_QPA_PLATFORM has to be set before it.
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: korvex-make-icons <folder> [size]\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const int size = argc > 2 ? std::atoi(argv[2]) : 128;
  QDir().mkpath(folder);
  for (const std::string& name : korvex::ICON_NAMES()) {
    const QImage image = korvex::paint_icon(name, size);
    const QString path = folder + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png");
    // A folder that mkpath could not create shows up here as a failed save; icons already written
    // stay.
    if (image.isNull() || !image.save(path, "PNG")) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}
