#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zolvex/core/exception.h"
#include "zolvex/core/observer.h"

namespace zolvex {

namespace detail {

// The subjects whose notification the current thread takes part in: as the
// notifier, or as a callback task the notifier waits for. Setting the state
// of one of them from here would wait on itself.
//
// Kept trivially destructible: a thread-local with a destructor would pin the
// library in memory for as long as any thread that ever notified is alive.
struct NotificationTrace {
  static constexpr size_t kCapacity = 32;
  const void* subjects[kCapacity];
  size_t depth;  // may exceed kCapacity; deeper entries are not remembered

  void push(const void* subject) {
    if (depth < kCapacity) subjects[depth] = subject;
    ++depth;
  }
  void pop() { --depth; }
  bool contains(const void* subject) const {
    const size_t known = depth < kCapacity ? depth : kCapacity;
    return std::find(subjects, subjects + known, subject) != subjects + known;
  }
};

inline NotificationTrace& notification_trace() {
  thread_local NotificationTrace trace{};
  return trace;
}

// Whether the current thread takes part in any notification: a library
// thread running a callback, or a caller's thread whose call notifies.
inline bool inside_a_notification() { return notification_trace().depth > 0; }

struct NotificationScope {
  explicit NotificationScope(const void* subject) { notification_trace().push(subject); }
  ~NotificationScope() { notification_trace().pop(); }
  NotificationScope(const NotificationScope&) = delete;
  NotificationScope& operator=(const NotificationScope&) = delete;
};

}  // namespace detail

// A state and the observers told about each new state, in attach order.
//
// Notifications are serialised: set_state returns once every observer's
// update (and so every user callback) has finished, and two set_state calls
// never interleave. The observer list has a lock of its own that is not held
// while observers run, so an observer or a callback may attach and detach
// (also itself) during a notification; an observer detached meanwhile is not
// updated any more. Setting the state of a subject from inside its own
// notification would wait for itself and fails with status 5 instead.
template <typename T>
class Subject {
 public:
  virtual ~Subject() = default;

  // Attaching an observer that is already attached keeps its first place.
  void attach(std::shared_ptr<Observer> observer) {
    if (!observer) {
      throw ZvException("Could not attach observer (NULL)", ZV_STATUS_INVALID_ARGUMENT);
    }
    std::lock_guard lock(mutex_);
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
      observers_.push_back(std::move(observer));
    }
  }

  // Observers that are not attached are ignored.
  void detach(Observer* observer) {
    if (observer == nullptr) {
      throw ZvException("Could not detach observer (NULL)", ZV_STATUS_INVALID_ARGUMENT);
    }
    std::shared_ptr<Observer> released;  // destroyed after the lock is gone
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(observers_.begin(), observers_.end(),
                                 [&](const std::shared_ptr<Observer>& o) { return o.get() == observer; });
    if (it != observers_.end()) {
      released = std::move(*it);
      observers_.erase(it);
    }
  }

  void detach_all() {
    std::vector<std::shared_ptr<Observer>> released;
    std::lock_guard lock(mutex_);
    released.swap(observers_);
  }

  void set_state(T state);

  T get_state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  std::size_t observer_count() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }

  // Whether the current thread is inside this subject's notification (the
  // notifier, or one of the callbacks it runs).
  bool notifying_here() const { return detail::notification_trace().contains(this); }

 private:
  bool attached(const Observer* observer) const {
    std::lock_guard lock(mutex_);
    return std::any_of(observers_.begin(), observers_.end(),
                       [&](const std::shared_ptr<Observer>& o) { return o.get() == observer; });
  }

  std::vector<std::shared_ptr<Observer>> observers_;
  T state_{};
  mutable std::mutex mutex_;      // observers and state
  std::mutex notificationMutex_;  // one notification at a time
};

template <typename T>
void Subject<T>::set_state(T state) {
  if (notifying_here()) {
    throw ZvException("Cannot set the state of a subject from inside its own notification.",
                      ZV_STATUS_NOT_SUPPORTED);
  }
  std::lock_guard notifying(notificationMutex_);
  detail::NotificationScope scope(this);
  std::vector<std::shared_ptr<Observer>> snapshot;
  {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    snapshot = observers_;
  }
  for (const auto& observer : snapshot) {
    if (attached(observer.get())) {
      observer->update();
    }
  }
}

}  // namespace zolvex
