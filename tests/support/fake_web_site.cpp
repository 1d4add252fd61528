/*
 * Serves scripted replies by path on top of the chat service's HTTP server. The handler installed
 * by start() notes each arrival under the path without its query, then looks the path up in the
 * routes, so routes may be added or replaced while the server runs.
 */
#include "support/fake_web_site.h"

namespace korvex::test {

bool FakeWebSite::start() {
  server_.set_handler([this](const RecordedRequest& request) {
    const std::string path = request.path.substr(0, request.path.find('?'));
    auto& seen = arrivals_[path];
    seen.push_back(Clock::now());
    const auto it = routes_.find(path);
    if (it == routes_.end() || it->second.empty()) return page("<html><body>Not here</body></html>", "text/html", 404);
    // The arrival just noted is counted in seen, so n is at least 1: with two replies, requests 1,
    // 2 and 3 get indices 0, 1 and 1. Replacing a route does not restart this count.
    const std::size_t n = std::min(seen.size(), it->second.size());
    return it->second[n - 1];
  });
  return server_.start();
}

void FakeWebSite::route(const std::string& path, std::vector<FakeReply> replies) { routes_[path] = std::move(replies); }

FakeReply FakeWebSite::page(std::string body, std::string content_type, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers["Content-Type"] = std::move(content_type);
  return r;
}

std::size_t FakeWebSite::hits(const std::string& path) const {
  const auto it = arrivals_.find(path);
  return it == arrivals_.end() ? 0 : it->second.size();
}

std::vector<FakeWebSite::Clock::time_point> FakeWebSite::arrivals(const std::string& path) const {
  const auto it = arrivals_.find(path);
  return it == arrivals_.end() ? std::vector<Clock::time_point>{} : it->second;
}

}  // namespace korvex::test
