#pragma once
// Reading a peer's stream over the network without letting the peer set the pace of our memory
// or of our time: every reply keeps only a bounded amount unread (Qt stops reading the socket
// when it is full, and TCP holds the sender back), and what a peer sends unasked is counted
// against a budget over a sliding window.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

class QNetworkReply;

namespace korvex {

// What a reply may hold that has arrived but that we have not read yet.
inline constexpr long long NETWORK_READ_BUFFER_BYTES = 64 << 10;
// Call right after the request is made, before the event loop runs again (for any request,
// with a body or without).
void bound_read_buffer(QNetworkReply* reply);

// How much a remote tool server may make us read that we did not ask for.
struct ReadLimits {
  // Its own messages (notifications, requests, events that answer nothing we wait for) within
  // a window: past it the server is disconnected.
  std::size_t budget_bytes = 64u << 20;
  std::chrono::milliseconds budget_window{60000};
  // Bytes arrived and not yet read: more than this means the reading is not holding the
  // server back, and the server is disconnected rather than let grow.
  std::size_t max_backlog_bytes = 8u << 20;
};

// Bytes counted over a sliding window.
class ReadBudget {
 public:
  ReadBudget(std::size_t bytes, std::chrono::milliseconds window);
  explicit ReadBudget(const ReadLimits& limits) : ReadBudget(limits.budget_bytes, limits.budget_window) {}

  // Counts `bytes`; false once more than the budget has come within one window.
  bool take(std::size_t bytes, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // "more than 64 MB of events within 1 min"
  std::string exceeded_text() const;

 private:
  std::size_t limit_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds slot_;  // the window is kept as this many bytes per slot
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::size_t>> slots_;
  std::size_t total_ = 0;
};

}  // namespace korvex
