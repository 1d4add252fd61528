#include "common/http_get.h"

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <QCoro/QCoroNetworkReply>

#include "common/text.h"

namespace korvex {
namespace {

bool web_scheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

std::string megabytes(long long bytes) {
  const long long mb = bytes >> 20;
  return mb > 0 && (mb << 20) == bytes ? std::to_string(mb) + " MB" : std::to_string(bytes) + " bytes";
}

// What the signal handlers share with the waiting coroutine.
struct Progress {
  QByteArray body;
  bool too_large = false;
  bool refused_redirect = false;
  std::string refused_target;
};

}  // namespace

bool is_web_address(const std::string& url) { return web_scheme(QUrl(qstr(url))); }

std::string last_header_value(std::string_view merged) {
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const char c = merged[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      start = i + 1;
    }
  }
  return trim(merged.substr(start));
}

QCoro::Task<HttpGetResult> http_get(HttpGetRequest req) {
  HttpGetResult out;
  out.final_url = req.url;
  if (req.cancel && req.cancel->is_cancelled()) {
    out.failure = HttpFailure::cancelled;
    out.message = "Cancelled";
    co_return out;
  }
  const QUrl url(qstr(req.url));
  if (!url.isValid() || !web_scheme(url)) {
    // Anything else (file:, data:, qrc:, ftp:) could read local or unexpected resources.
    out.failure = HttpFailure::refused;
    out.message = "Only http and https addresses can be read: " + req.url;
    co_return out;
  }

  QNetworkRequest request(url);
  for (const auto& [name, value] : req.headers)
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  request.setTransferTimeout(req.phase_timeout_ms);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(req.max_redirects);

  // A pool of its own, gone with the request.
  auto network = std::make_unique<QNetworkAccessManager>();
  auto progress = std::make_shared<Progress>();
  const long long cap = req.max_body_bytes;
  QNetworkReply* reply = network->get(request);
  QPointer<QNetworkReply> guard(reply);

  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, progress](const QUrl& target) {
    const QUrl absolute = reply->url().resolved(target);
    if (!web_scheme(absolute)) {
      progress->refused_redirect = true;
      progress->refused_target = sstr(absolute.toString());
      reply->abort();
      return;
    }
    progress->body.clear();
    Q_EMIT reply->redirectAllowed();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, progress, cap] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > cap) {
      progress->too_large = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, cap] {
    if (progress->too_large) return;
    progress->body.append(reply->readAll());
    if (progress->body.size() > cap) {
      progress->too_large = true;
      progress->body.clear();
      reply->abort();
    }
  });
  if (req.cancel) QObject::connect(req.cancel.get(), &CancelToken::cancelled, reply, [reply] { reply->abort(); });

  co_await reply;

  out.final_url = sstr(reply->url().toString());
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // After a redirect Qt may give the redirect answers' types too, before the final one.
  out.content_type = last_header_value(reply->rawHeader("Content-Type").toStdString());
  const QNetworkReply::NetworkError error = reply->error();
  if (!progress->too_large && reply->isOpen()) progress->body.append(reply->readAll());
  const QString error_text = reply->errorString();
  // Qt itself declines some redirects (to other schemes) and ends with the 3xx answer.
  if (out.status >= 300 && out.status < 400 && reply->hasRawHeader("Location")) {
    const QUrl target = reply->url().resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
    if (!web_scheme(target)) {
      progress->refused_redirect = true;
      progress->refused_target = sstr(target.toString());
    }
  }
  const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  reply->deleteLater();
  network.release()->deleteLater();  // after the reply, which it owns

  if (req.cancel && req.cancel->is_cancelled()) {
    out.failure = HttpFailure::cancelled;
    out.message = "Cancelled";
  } else if (progress->too_large) {
    out.failure = HttpFailure::too_large;
    out.message = "Response too large (over " + megabytes(cap) + "): " + req.url;
  } else if (progress->refused_redirect) {
    out.failure = HttpFailure::refused;
    out.message = "Redirect to an address that is not http or https refused: " + progress->refused_target;
  } else if (error == QNetworkReply::TooManyRedirectsError) {
    out.failure = HttpFailure::network;
    out.message = "Too many redirects (over " + std::to_string(req.max_redirects) + ") for " + req.url;
  } else if (out.status != 0 && (out.status < 200 || out.status >= 300)) {
    out.failure = HttpFailure::status;
    out.message = "HTTP " + std::to_string(out.status) + (reason.isEmpty() ? "" : " " + sstr(reason)) + " for " +
                  out.final_url;
    out.body = std::string(progress->body.constData(), static_cast<std::size_t>(progress->body.size()));
  } else if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
    out.failure = HttpFailure::timeout;
    out.message = "Timed out (no progress for " + std::to_string(req.phase_timeout_ms / 1000) + "s): " + req.url;
  } else if (error != QNetworkReply::NoError || out.status == 0) {
    out.failure = HttpFailure::network;
    out.message = sstr(error_text);
  } else {
    out.body = std::string(progress->body.constData(), static_cast<std::size_t>(progress->body.size()));
  }
  co_return out;
}

}  // namespace korvex
