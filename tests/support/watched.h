#pragma once

// What a test's fakes record from other threads, with a way to wait for it:
// tests wait for an event, never for a fixed time.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarsin::testing {

struct Watched {
  std::mutex mutex;
  std::condition_variable changed;

  // Runs `change` under the lock, then wakes the waiters.
  template <typename Change>
  void Note(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // Whether `predicate`, checked under the lock, came true within 10 s.
  template <typename Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), predicate);
  }
};

}  // namespace tarsin::testing
