#pragma once
// The service's own web site (not its API): the address the build was made with, the form in
// which the interface shows it, and its pages.
#include <QString>
#include <QUrl>

namespace korvex {

// The site's address without a trailing slash, e.g. "https://korvex.ai".
QString web_site_url();
// The address as shown to the user: without its scheme, e.g. "korvex.ai".
QString web_site_shown();
// A page of the site: web_page_url("/account").
QUrl web_page_url(const QString& path);

}  // namespace korvex
