#pragma once
// Cooperative cancellation. A suspended coroutine frame is never destroyed from outside:
// whoever waits on a network reply, a process or a timer also listens to the token, aborts
// the thing it waits on when the token fires, and returns through its normal path.
#include <memory>

#include <QObject>

namespace korvex {

class CancelToken : public QObject {
  Q_OBJECT
 public:
  bool is_cancelled() const { return cancelled_; }
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    Q_EMIT cancelled();
  }

 Q_SIGNALS:
  void cancelled();

 private:
  bool cancelled_ = false;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

inline CancelTokenPtr make_cancel_token() { return std::make_shared<CancelToken>(); }

class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "Cancelled"; }
};

}  // namespace korvex
