/*
 * Looks for the data folder once, on first use, and answers all later questions from that stored
 * result.
 */
#include "common/resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>

namespace korvex {
namespace {

struct Found {
  QString dir;
  bool packaged = false;
};

QString executable_dir() {
  // applicationDirPath() needs the application object.
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  // Before an application object exists, /proc names the executable.
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

Found locate() {
  const QString env = qEnvironmentVariable("KORVEX_DATA_DIR");
  if (!env.isEmpty() && QFileInfo(env).isDir()) return {QDir(env).absolutePath(), false};
  const QString exe = executable_dir();
  const QString beside = exe + QStringLiteral("/data");
  if (QFileInfo(beside).isDir()) return {QDir(beside).canonicalPath(), false};
  // Worked out on the text alone: "/usr/bin" leads to "/usr/share/korvex-agent".
  const QString installed = QDir::cleanPath(exe + QStringLiteral("/../share/korvex-agent"));
  if (QFileInfo(installed).isDir()) return {installed, true};
  return {};
}

const Found& found() {
  // Setting the environment variable after the first call has no effect, and a failed search is
  // not repeated.
  static const Found f = locate();
  return f;
}

}  // namespace

std::string resource_dir() { return found().dir.toStdString(); }

std::string resource_path(const std::string& relative) {
  const std::string dir = resource_dir();
  // Without a data folder the path stays relative, so opening it depends on the current folder.
  if (dir.empty()) return relative;
  return dir + "/" + relative;
}

bool is_packaged_build() { return found().packaged; }

}  // namespace korvex
