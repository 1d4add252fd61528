#include "gui/weak_receivers.h"

#include <utility>

namespace korvex {

void add_weak_callback(WeakReceiverList& list, std::function<void()> free_function) {
  list.push_back({nullptr, false, std::move(free_function)});
}

void add_weak_callback(WeakReceiverList& list, QObject* object, std::function<void()> call) {
  list.push_back({QPointer<QObject>(object), object != nullptr, std::move(call)});
}

WeakReceiverList safe_notify(const WeakReceiverList& list) {
  WeakReceiverList kept;
  kept.reserve(list.size());
  for (const WeakReceiver& receiver : list) {
    if (receiver.has_object && receiver.object.isNull()) continue;
    if (receiver.call) receiver.call();
    // The call itself may have destroyed the receiver (a widget closing on a change).
    if (receiver.has_object && receiver.object.isNull()) continue;
    kept.push_back(receiver);
  }
  return kept;
}

void notify_receivers(WeakReceiverList& list) {
  const std::size_t before = list.size();
  const WeakReceiverList snapshot = list;
  WeakReceiverList kept = safe_notify(snapshot);
  // Registrations made by the receivers themselves arrived after the snapshot.
  for (std::size_t i = before; i < list.size(); ++i) kept.push_back(list[i]);
  list = std::move(kept);
}

}  // namespace korvex
