#pragma once
// The start-up splash: the icon, the product name and one status line, in the stored theme's
// colours and the stored language, drawn at a fixed size (the interface scale is not known yet).
#include <string>

#include <QPixmap>
#include <QSplashScreen>

namespace korvex {

class SplashScreen : public QSplashScreen {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 300;
  static constexpr int HEIGHT = 200;

  explicit SplashScreen(const std::string& theme = "light", const std::string& language = "en");

  // key: "loading", "checking" or "connecting". Shows the text at once (the caller may go on
  // without returning to the event loop).
  void set_status(const std::string& key);

  const QString& status_text() const { return _status; }
  const std::string& theme() const { return _theme; }
  const std::string& language() const { return _language; }

  // The splash's own texts (it does not use the translation service): a language it lacks
  // reads English, a key it lacks reads as the key itself.
  static QString text(const std::string& language, const std::string& key);

 private:
  void _draw();

  std::string _theme;
  std::string _language;
  QString _status;
  QPixmap _icon;
  QString _background;
  QString _title_color;
  QString _status_color;
};

}  // namespace korvex
