/*
 * Builds the site's address, its display form and page links from one compile-time macro; a build
 * may define another.
 */
#include "gui/web_links.h"

#ifndef KORVEX_WEB_URL
#define KORVEX_WEB_URL "https://korvex.ai"
#endif

namespace korvex {

QString web_site_url() {
  QString url = QStringLiteral(KORVEX_WEB_URL);
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

QString web_site_shown() {
  QString shown = web_site_url();
  const qsizetype scheme_end = shown.indexOf(QStringLiteral("://"));
  if (scheme_end >= 0) shown = shown.mid(scheme_end + 3);
  return shown;
}

// The path brings its own leading slash.
QUrl web_page_url(const QString& path) { return QUrl(web_site_url() + path); }

}  // namespace korvex
