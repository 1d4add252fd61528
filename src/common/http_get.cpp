/*
 * Fetches a web address as a chain of hops, each of which settles where to connect, sends a GET
 * and classifies what came back. http_get owns the loop and the network manager; look_up turns a
 * host name into addresses, at_address puts a vetted one into the URL, and get_once runs a single
 * exchange and returns it as an Answer. Signal handlers fill a shared Progress while get_once
 * waits. Only a redirect goes round the loop again, so its target is vetted afresh; other outcomes
 * fill the result and leave. Cancellation cuts a wait short and is tested after it, before the
 * outcome is judged.
 */
#include "common/http_get.h"
#include "common/read_budget.h"

#include <memory>

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>

#include "common/address_policy.h"
#include "common/async_event.h"
#include "common/text.h"

namespace korvex {
namespace {

bool web_scheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

// Rounds nothing: only an exact multiple is written in MB, so 20971520 gives "20 MB" while 1500000
// stays "1500000 bytes".
std::string megabytes(long long bytes) {
  const long long mb = bytes >> 20;
  return mb > 0 && (mb << 20) == bytes ? std::to_string(mb) + " MB" : std::to_string(bytes) + " bytes";
}

// What the signal handlers share with the waiting coroutine.
struct Progress {
  QByteArray body;
  bool too_large = false;
};

}  // namespace

bool is_web_address(const std::string& url) { return web_scheme(QUrl(qstr(url))); }

// Remembers where the text after the latest comma outside quotes begins, then trims it:
// "text/html, application/json" gives "application/json", while a comma inside a quoted parameter
// splits nothing.
std::string last_header_value(std::string_view merged) {
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const char c = merged[i];
    if (quoted && c == '\\') {
      // An escaped character is passed over, so that \" does not end the quoted part.
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      start = i + 1;
    }
  }
  return trim(merged.substr(start));
}

namespace {

// What one hop of a request brought back.
struct Answer {
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QString error_text;
  QString reason;
  std::string content_type;
  QByteArray location;
  QByteArray body;
  bool too_large = false;
};

// The failures of making a connection at all, where another address of the name may answer.
bool unreachable(const Answer& a) {
  // A status means a server was reached and has answered, so trying another address would only
  // repeat the request.
  if (a.status != 0) return false;
  switch (a.error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
      return true;
    default:
      return false;
  }
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

QCoro::Task<Answer> get_once(QNetworkAccessManager* network, QNetworkRequest request, long long cap,
                             CancelTokenPtr cancel) {
  // Held by shared pointer because the handlers live as long as the reply, which deleteLater keeps
  // beyond the end of this coroutine.
  auto progress = std::make_shared<Progress>();
  QNetworkReply* reply = network->get(request);
  bound_read_buffer(reply);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, progress, cap] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // A declared length over the cap ends the request before the body is read; without a usable
    // length, the count in the readyRead handler decides.
    if (length.isValid() && length.toLongLong() > cap) {
      progress->too_large = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, cap] {
    if (progress->too_large) return;
    progress->body.append(reply->readAll());
    // A body of exactly the cap still passes; what was gathered is dropped once it goes over.
    if (progress->body.size() > cap) {
      progress->too_large = true;
      progress->body.clear();
      reply->abort();
    }
  });
  // With the reply as context the connection ends when the reply is deleted, so a token that fires
  // later cannot touch it.
  if (cancel) QObject::connect(cancel.get(), &CancelToken::cancelled, reply, [reply] { reply->abort(); });

  co_await reply;

  Answer a;
  a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  a.content_type = last_header_value(reply->rawHeader("Content-Type").toStdString());
  a.location = reply->rawHeader("Location");
  a.error = reply->error();
  a.error_text = reply->errorString();
  a.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
  // Picks up bytes that arrived with no readyRead handled for them; abort() closes the reply,
  // hence the check that it is still open.
  if (!progress->too_large && reply->isOpen()) progress->body.append(reply->readAll());
  a.too_large = progress->too_large;
  if (!a.too_large) a.body = std::move(progress->body);
  reply->deleteLater();
  co_return a;
}

// The addresses of a host, or why there are none: a lookup that gives no answer within the
// phase time, or that the token cancels, ends as failed.
struct Lookup {
  std::vector<QHostAddress> addresses;
  bool timed_out = false;
  std::string error;
};

// Three sources set the same event: the answer, the timer and the token. Which one it was is read
// from `info`: still empty means no answer came, and timed_out is then set for a cancellation too,
// so the caller has to test its token first.
QCoro::Task<Lookup> look_up(QString host, int timeout_ms, CancelTokenPtr cancel) {
  auto done = AsyncEvent::create();
  auto info = std::make_shared<std::optional<QHostInfo>>();
  Lookup out;
  {
    QObject scope;  // its end drops a late answer
    const int id = QHostInfo::lookupHost(host, &scope, [done, info](const QHostInfo& answer) {
      *info = answer;
      done->set();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &scope, [done] { done->set(); });
    timer.start(timeout_ms);
    if (cancel) QObject::connect(cancel.get(), &CancelToken::cancelled, &scope, [done] { done->set(); });
    co_await done->wait();
    if (!info->has_value()) {
      QHostInfo::abortHostLookup(id);
      out.timed_out = true;
      co_return out;
    }
  }
  const QHostInfo& answer = **info;
  // An empty address list counts as an error, so a result with neither timed_out nor an error
  // holds at least one address.
  if (answer.error() != QHostInfo::NoError || answer.addresses().isEmpty()) {
    out.error = answer.errorString().isEmpty() ? "Host " + sstr(host) + " not found" : sstr(answer.errorString());
    co_return out;
  }
  for (const QHostAddress& a : answer.addresses()) out.addresses.push_back(a);
  co_return out;
}

// The address to connect to in place of the host's name.
QUrl at_address(const QUrl& url, const QHostAddress& address) {
  QUrl literal = url;
  const QString text = address.toString();
  literal.setHost(address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + text + "]" : text);
  return literal;
}

constexpr int MAX_ADDRESSES_TRIED = 3;

}  // namespace

QCoro::Task<HttpGetResult> http_get(HttpGetRequest req) {
  HttpGetResult out;
  out.final_url = req.url;
  const auto cancelled = [&req] { return req.cancel && req.cancel->is_cancelled(); };
  if (cancelled()) {
    out.failure = HttpFailure::cancelled;
    out.message = "Cancelled";
    co_return out;
  }
  QUrl url(qstr(req.url));
  if (!url.isValid() || !web_scheme(url)) {
    // Anything else (file:, data:, qrc:, ftp:) could read local or unexpected resources.
    out.failure = HttpFailure::refused;
    out.message = "Only http and https addresses can be read: " + req.url;
    co_return out;
  }

  // A pool of its own, gone with the request; no proxy, so that the vetted address is the
  // one connected to, and no cookies carried from one hop to the next.
  auto network = std::make_unique<QNetworkAccessManager>();
  network->setProxy(QNetworkProxy::NoProxy);
  // The manager is deleted from the event loop, not here: the coroutine may be resumed from inside
  // a signal of one of its replies, and those are its children. Each way out after this point has
  // to call it once.
  const auto finish = [&network] { network.release()->deleteLater(); };

  // Hop 0 is the address asked for and hop n the nth redirect, so max_redirects of 20 allows 21
  // hops in all, and 0 fails on the first redirect.
  for (int hop = 0;; ++hop) {
    out.final_url = sstr(url.toString());
    const std::string refusing = hop == 0 ? "Refused to fetch " + req.url : "Redirect refused: " + out.final_url;

    // Where to connect: the name itself for an exempt host, else the vetted addresses.
    std::vector<QUrl> targets;
    const QString host = url.host();
    const bool numeric = numeric_host(host).has_value();
    // An exempt host keeps its name in the target and skips both look_up and vetting, leaving the
    // name to be resolved by Qt. The test runs per hop, so a redirect to an exempt host is let
    // through as well.
    if (is_exempt_host(url, req.exempt_hosts)) {
      targets.push_back(url);
    } else {
      std::vector<QHostAddress> addresses;
      const std::optional<QHostAddress> number = numeric_host(host);
      if (number) {
        addresses.push_back(*number);
      } else {
        Lookup found = co_await look_up(host, req.phase_timeout_ms, req.cancel);
        // Must come before the timed_out test, since look_up reports a cancelled lookup as timed
        // out.
        if (cancelled()) {
          out.failure = HttpFailure::cancelled;
          out.message = "Cancelled";
          finish();
          co_return out;
        }
        if (found.timed_out) {
          out.failure = HttpFailure::timeout;
          out.message = "Timed out (no progress for " + std::to_string(req.phase_timeout_ms / 1000) + "s): " + req.url;
          finish();
          co_return out;
        }
        if (!found.error.empty()) {
          out.failure = HttpFailure::network;
          out.message = found.error;
          finish();
          co_return out;
        }
        addresses = std::move(found.addresses);
      }
      // Every address must pass: a name that answers with a public and a local address is
      // either broken or trying to rebind.
      for (const QHostAddress& address : addresses) {
        if (const std::optional<std::string> kind = non_public_address_kind(address)) {
          out.failure = HttpFailure::refused;
          out.message = refusing + ": " + sstr(host) +
                        (number ? " is " + address_kind_phrase(*kind)
                                : " resolves to " + address_kind_phrase(*kind) + " (" + sstr(address.toString()) + ")") +
                        "; only public addresses can be reached";
          finish();
          co_return out;
        }
      }
      // Runs after the whole list has been vetted, so an address beyond the first three can still
      // cause a refusal although it would not be tried.
      for (const QHostAddress& address : addresses) {
        if (static_cast<int>(targets.size()) == MAX_ADDRESSES_TRIED) break;
        targets.push_back(at_address(url, address));
      }
    }

    Answer answer;
    // Moves to the next address only when no connection was made. A timeout or a TLS failure ends
    // the tries, and if every address is unreachable the last answer is the one reported.
    for (const QUrl& target : targets) {
      QNetworkRequest request(target);
      for (const auto& [name, value] : req.headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
      // The target now names an address, so the server is told the real name and port in Host, and
      // the TLS certificate is checked against the name. User info is removed because it has no
      // place in a Host header.
      if (!numeric && target.host() != host) {
        request.setRawHeader("Host", url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8());
        request.setPeerVerifyName(host);
      }
      request.setTransferTimeout(req.phase_timeout_ms);
      // Qt must not follow redirects itself, or it would connect to a target that this loop has
      // not vetted.
      request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
      // HTTP/2 takes the authority from the address it connects to, not from the Host header.
      request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
      request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
      request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
      answer = co_await get_once(network.get(), std::move(request), req.max_body_bytes, req.cancel);
      if (cancelled() || !unreachable(answer)) break;
    }

    if (cancelled()) {
      out.failure = HttpFailure::cancelled;
      out.message = "Cancelled";
      break;
    }
    // Set before the outcome is judged, so failures below still carry the status and content type
    // that arrived.
    out.status = answer.status;
    out.content_type = answer.content_type;
    if (answer.too_large) {
      out.failure = HttpFailure::too_large;
      out.message = "Response too large (over " + megabytes(req.max_body_bytes) + "): " + req.url;
      break;
    }
    if (is_redirect(answer.status) && !answer.location.isEmpty()) {
      const QUrl next = url.resolved(QUrl(QString::fromUtf8(answer.location)));
      if (!next.isValid() || !web_scheme(next)) {
        out.failure = HttpFailure::refused;
        out.message = "Redirect to an address that is not http or https refused: " + sstr(next.toString());
        break;
      }
      if (hop >= req.max_redirects) {
        out.failure = HttpFailure::network;
        out.message = "Too many redirects (over " + std::to_string(req.max_redirects) + ") for " + req.url;
        break;
      }
      url = next;
      continue;
    }
    // A redirect status without a Location also ends here, as a status failure. The body is kept,
    // since error pages often explain the refusal.
    if (answer.status != 0 && (answer.status < 200 || answer.status >= 300)) {
      out.failure = HttpFailure::status;
      out.message = "HTTP " + std::to_string(answer.status) + (answer.reason.isEmpty() ? "" : " " + sstr(answer.reason)) +
                    " for " + out.final_url;
      out.body = sstr(answer.body);
    } else if (answer.error == QNetworkReply::OperationCanceledError || answer.error == QNetworkReply::TimeoutError) {
      out.failure = HttpFailure::timeout;
      out.message = "Timed out (no progress for " + std::to_string(req.phase_timeout_ms / 1000) + "s): " + req.url;
    } else if (answer.error != QNetworkReply::NoError || answer.status == 0) {
      out.failure = HttpFailure::network;
      out.message = sstr(answer.error_text);
    } else {
      out.body = sstr(answer.body);
    }
    break;
  }
  finish();
  co_return out;
}

}  // namespace korvex
