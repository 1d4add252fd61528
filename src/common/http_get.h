#pragma once
// One GET of a web address, as the tools that read the web need it: a fresh connection pool
// per request, a limit on how long any phase may go without progress, redirects followed
// (to http and https only), a cap on the body's size, and cancellation through a token.
//
// Only public addresses are reached (common/address_policy): the name is resolved here, every
// address it gives is vetted, and the connection goes to a vetted address itself, with the
// name in the Host header and as the TLS peer name. A name that answers one lookup with a
// public address and the connection's own lookup with a local one cannot slip through, and
// each redirect is vetted the same way.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "common/cancel.h"

namespace korvex {

struct HttpGetRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int phase_timeout_ms = 30000;      // no progress for this long ends the request
  long long max_body_bytes = 20LL << 20;
  int max_redirects = 20;
  // Hosts that may be reached whatever address they have ("name" or "name:port").
  std::vector<std::string> exempt_hosts;
  CancelTokenPtr cancel;
};

enum class HttpFailure {
  none,
  refused,    // not an http or https address, or not a public one (also as a redirect target)
  network,    // no usable answer: refused or dropped connection, DNS, TLS, too many redirects
  timeout,    // a phase made no progress in time
  status,     // answered with a status outside 200 to 299
  too_large,  // the body passed the cap; reading stopped there
  cancelled,  // the token fired
};

struct HttpGetResult {
  HttpFailure failure = HttpFailure::none;
  std::string message;       // what went wrong, for people and models
  int status = 0;            // HTTP status, 0 when none arrived
  std::string final_url;     // after redirects
  std::string content_type;  // the final response's header, empty when missing
  std::string body;          // raw bytes (also for a bad status)

  bool ok() const { return failure == HttpFailure::none; }
};

// Whether a text is an http or https address with a host (the only ones http_get reads).
bool is_web_address(const std::string& url);

// The value of a header as the last response sent it. Qt appends the value of each response of
// a redirect chain to the ones before, after ", "; a content type holds no comma outside quotes.
std::string last_header_value(std::string_view merged);

// Never throws for the failures above; they come back in the result.
QCoro::Task<HttpGetResult> http_get(HttpGetRequest request);

}  // namespace korvex
