#include "common/read_budget.h"

#include <algorithm>

#include <QNetworkReply>
#include <QTimer>

namespace korvex {

void bound_read_buffer(QNetworkReply* reply) {
  reply->setReadBufferSize(NETWORK_READ_BUFFER_BYTES);
  // A request with a body (a POST) is under way before post() returns, and the bound set then
  // does not reach the thread that reads the socket; set again once that has begun, it does.
  const auto again = [reply] { reply->setReadBufferSize(NETWORK_READ_BUFFER_BYTES); };
  QTimer::singleShot(0, reply, again);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, again);
}

ReadBudget::ReadBudget(std::size_t bytes, std::chrono::milliseconds window)
    : limit_(bytes), window_(std::max(window, std::chrono::milliseconds(1))), slot_(std::max<std::chrono::milliseconds>(window_ / 60, std::chrono::milliseconds(1))) {}

bool ReadBudget::take(std::size_t bytes, std::chrono::steady_clock::time_point now) {
  while (!slots_.empty() && slots_.front().first + window_ <= now) {
    total_ -= slots_.front().second;
    slots_.pop_front();
  }
  if (!slots_.empty() && now < slots_.back().first + slot_) slots_.back().second += bytes;
  else slots_.emplace_back(now, bytes);
  total_ += bytes;
  return total_ <= limit_;
}

std::string ReadBudget::exceeded_text() const {
  const auto ms = window_.count();
  std::string window = ms % 60000 == 0 ? std::to_string(ms / 60000) + " min"
                       : ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                        : std::to_string(ms) + " ms";
  std::string amount = limit_ % (1u << 20) == 0 ? std::to_string(limit_ >> 20) + " MB" : std::to_string(limit_) + " bytes";
  return "more than " + amount + " of events within " + window;
}

}  // namespace korvex
