/*
 * Draws the splash as one finished pixmap, composed anew for each change of the status line. The
 * constructor resolves colours, icon and first text once; _draw lays them out on a fixed canvas
 * and hands it to QSplashScreen. set_status swaps the text, redraws and pushes the result to the
 * screen before it returns.
 */
#include "gui/splash.h"

#include <map>

#include <QCoreApplication>
#include <QPainter>

#include "common/text.h"
#include "gui/icons.h"
#include "gui/theme.h"

namespace korvex {
namespace {

constexpr int ICON_SIZE = 64;
constexpr int ICON_TOP = 30;

const std::map<std::string, std::map<std::string, const char*>>& SPLASH_TEXT() {
  static const std::map<std::string, std::map<std::string, const char*>> table = {
      {"en", {{"loading", "Loading..."}, {"connecting", "Connecting..."}, {"checking", "Checking API key..."}}},
      {"ru", {{"loading", "Загрузка..."}, {"connecting", "Подключение..."}, {"checking", "Проверка ключа..."}}},
  };
  return table;
}

}  // namespace

QString SplashScreen::text(const std::string& language, const std::string& key) {
  auto column = SPLASH_TEXT().find(language);
  // The "en" column must stay in the table: the iterator is dereferenced below without another
  // check.
  if (column == SPLASH_TEXT().end()) column = SPLASH_TEXT().find("en");
  const auto entry = column->second.find(key);
  return entry == column->second.end() ? qstr(key) : QString::fromUtf8(entry->second);
}

SplashScreen::SplashScreen(const std::string& theme, const std::string& language)
    : QSplashScreen(QPixmap(), Qt::WindowStaysOnTopHint), _theme(theme), _language(language) {
  const ThemeColors* palette = find_theme(theme);
  // An unknown theme name gets the light colours, while _theme keeps the name as given.
  if (!palette) palette = &LIGHT_THEME;
  _background = palette->background;
  _title_color = palette->text_primary;
  _status_color = palette->text_muted;
  _icon = QPixmap(QString::fromStdString(ICONS_DIR() + "/app_icon.png"));
  _status = text(_language, "loading");
  _draw();
}

void SplashScreen::set_status(const std::string& key) {
  _status = text(_language, key);
  _draw();
  // repaint draws at once instead of queuing an update, and processEvents handles pending window
  // events, so the text shows while start-up keeps the event loop waiting.
  repaint();
  QCoreApplication::processEvents();
}

void SplashScreen::_draw() {
  QPixmap canvas(WIDTH, HEIGHT);
  // A new pixmap has undefined content, so the fill must come before any drawing.
  canvas.fill(to_qcolor(_background));
  {
    // The inner scope ends the painter before setPixmap takes the canvas.
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!_icon.isNull()) {
      const QPixmap icon = _icon.scaled(ICON_SIZE, ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      painter.drawPixmap((WIDTH - ICON_SIZE) / 2, ICON_TOP, icon);
    }
    QFont title_font;
    title_font.setPointSize(14);
    title_font.setWeight(QFont::Medium);
    painter.setFont(title_font);
    painter.setPen(to_qcolor(_title_color));
    painter.drawText(QRect(0, ICON_TOP + ICON_SIZE + 10, WIDTH, 30), Qt::AlignHCenter | Qt::AlignTop,
                     QStringLiteral("Korvex Agent"));
    QFont status_font;
    status_font.setPointSize(10);
    painter.setFont(status_font);
    painter.setPen(to_qcolor(_status_color));
    painter.drawText(QRect(0, HEIGHT - 40, WIDTH, 30), Qt::AlignHCenter | Qt::AlignTop, _status);
  }
  setPixmap(canvas);
}

}  // namespace korvex
