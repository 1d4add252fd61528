#pragma once
#include <chrono>

#include <QCoro/QCoroTask>

#include "common/cancel.h"

namespace korvex {

// Waits on the event loop, or less when the token fires; gives whether the token fired.
QCoro::Task<bool> sleep_or_cancel(std::chrono::milliseconds delay, CancelTokenPtr cancel);

}  // namespace korvex
