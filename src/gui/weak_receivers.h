#pragma once
// The change notification shared by the appearance managers (theme, language, scale). A
// registration never keeps its widget alive and is never called after the widget is gone:
// each one carries a QPointer to its object, and a notification drops the registrations
// whose object has been destroyed.
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>

namespace korvex {

struct WeakReceiver {
  QPointer<QObject> object;  // null for a free function
  bool has_object = false;   // a free function stays registered for the life of the process
  std::function<void()> call;
};

using WeakReceiverList = std::vector<WeakReceiver>;

// Appends a registration; a receiver registered twice is called twice.
void add_weak_callback(WeakReceiverList& list, std::function<void()> free_function);
void add_weak_callback(WeakReceiverList& list, QObject* object, std::function<void()> call);

template <typename T>
  requires std::is_base_of_v<QObject, T>
void add_weak_callback(WeakReceiverList& list, T* object, void (T::*method)()) {
  add_weak_callback(list, static_cast<QObject*>(object), [object, method] { (object->*method)(); });
}

// Calls every live receiver once, in order, and gives the list without the dead ones. The
// list is copied before the calls, so a receiver may register further receivers meanwhile;
// those are kept and first called at the next notification. An exception from a receiver
// propagates, and the list is then left as it was.
WeakReceiverList safe_notify(const WeakReceiverList& list);

// The step every manager runs: notify and replace the list by the pruned one, keeping
// registrations added during the calls.
void notify_receivers(WeakReceiverList& list);

// The registration side of an appearance manager: widgets register here, the manager
// notifies on a change.
class ChangeNotifier {
 public:
  void add_callback(std::function<void()> free_function) { add_weak_callback(_receivers, std::move(free_function)); }
  template <typename T>
  void add_callback(T* object, void (T::*method)()) {
    add_weak_callback(_receivers, object, method);
  }
  void add_callback(QObject* object, std::function<void()> call) {
    add_weak_callback(_receivers, object, std::move(call));
  }
  std::size_t receiver_count() const { return _receivers.size(); }

 protected:
  void notify() { notify_receivers(_receivers); }

 private:
  WeakReceiverList _receivers;
};

}  // namespace korvex
