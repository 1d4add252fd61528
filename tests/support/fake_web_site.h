#pragma once
// A stand-in for web sites (a search results page and the pages it links to) on 127.0.0.1:
// replies by path, in turn (the last one repeats), with every request's arrival time kept.
// Built on the fake chat service's HTTP server; unknown paths answer 404.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/fake_chat_service.h"

namespace korvex::test {

class FakeWebSite {
 public:
  using Clock = std::chrono::steady_clock;

  bool start();
  std::string root_url() const { return server_.root_url(); }  // "http://127.0.0.1:PORT"
  std::string url(const std::string& path) const { return root_url() + path; }

  // Replies for a path (without its query), used one per request; the last one repeats.
  void route(const std::string& path, std::vector<FakeReply> replies);
  static FakeReply page(std::string body, std::string content_type = "text/html; charset=utf-8", int status = 200);

  std::size_t hits(const std::string& path) const;
  std::vector<Clock::time_point> arrivals(const std::string& path) const;
  const std::vector<RecordedRequest>& requests() const { return server_.requests(); }

 private:
  FakeChatService server_;
  std::map<std::string, std::vector<FakeReply>> routes_;
  std::map<std::string, std::vector<Clock::time_point>> arrivals_;
};

}  // namespace korvex::test
