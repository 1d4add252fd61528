#include "gui/icons.h"

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include "common/address_policy.h"
#include "common/http_get.h"
#include "common/resources.h"
#include "common/text.h"
#include "config/settings.h"

namespace korvex {

std::string ICONS_DIR() { return resource_path("gui/icons"); }

const std::vector<std::string>& ICON_NAMES() {
  static const std::vector<std::string> names = {
      "app_icon", "clear",     "close",     "compact",  "file_csv", "file_docx", "file_generic",
      "file_html", "file_js",  "file_json", "file_pdf", "file_py",  "file_txt",  "file_xlsx",
      "file_zip", "flag_en",   "flag_ru",   "history",  "moon",     "new_chat", "settings", "sun"};
  return names;
}

QIcon get_icon(const std::string& name) {
  // Names come from our own code, but a separator would still reach outside the folder.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return {};
  const QString path = QString::fromStdString(ICONS_DIR() + "/" + name + ".png");
  const QFileInfo info(path);
  // Only a regular file: a FIFO in its place would block the reader.
  if (!info.isFile()) return {};
  const QPixmap pixmap(path);
  if (pixmap.isNull()) return {};
  return QIcon(pixmap);
}

QPixmap circular_picture(const QPixmap& picture, int display, qreal ratio) {
  if (ratio <= 0) ratio = 2.0;
  const int render = static_cast<int>(display * ratio);
  const QPixmap scaled = picture.scaled(render, render, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const QRect source((scaled.width() - render) / 2, (scaled.height() - render) / 2, render, render);
  QImage canvas(render, render, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  canvas.setDevicePixelRatio(ratio);
  {
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, display, display));
    painter.setClipPath(circle);
    painter.drawPixmap(QRectF(0, 0, display, display), scaled, QRectF(source));
  }
  return QPixmap::fromImage(canvas);
}

QCoro::Task<std::optional<QPixmap>> fetch_avatar(std::string url, int timeout_ms,
                                                 std::optional<std::vector<std::string>> exempt_hosts) {
  HttpGetRequest request;
  // The address comes from the service: only public addresses, as for the web fetch, but for
  // the hosts the build chose itself: those it exempts, and the service's own host (a build
  // whose service runs on a private network keeps its pictures there).
  if (exempt_hosts) {
    request.exempt_hosts = std::move(*exempt_hosts);
  } else {
    const BuildConfig& build = settings::get_build_config();
    request.exempt_hosts = build.fetch_allowed_hosts;
    request.exempt_hosts.push_back(exempt_entry_of(QUrl(qstr(build.api_base_url))));
  }
  request.url = std::move(url);
  request.phase_timeout_ms = timeout_ms;
  request.max_redirects = 0;
  request.max_body_bytes = AVATAR_MAX_BYTES;
  HttpGetResult result = co_await http_get(std::move(request));
  if (!result.ok() || result.status != 200) co_return std::nullopt;
  QImage image;
  if (!image.loadFromData(QByteArray::fromStdString(result.body))) co_return std::nullopt;
  co_return QPixmap::fromImage(image);
}

}  // namespace korvex
