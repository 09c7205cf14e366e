#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "zolvex/core/data_record.h"
#include "zolvex/core/expected_outcome.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/subject.h"

namespace zolvex {

class DataAction;

// A bounded queue whose producer never waits: when full, a push drops the
// oldest entry. Not movable (it holds a mutex); owners keep queues by
// pointer so the references workers hold stay valid.
template <typename T, typename Container = std::deque<T>>
class FixedQueue {
 public:
  explicit FixedQueue(std::size_t maxSize = 5) : maxSize_(maxSize) {}
  FixedQueue(const FixedQueue&) = delete;
  FixedQueue& operator=(const FixedQueue&) = delete;

  void push(const T& value) {
    {
      std::lock_guard lock(mutex_);
      if (maxSize_ > 0 && container_.size() >= maxSize_) {
        container_.pop_front();
      }
      container_.push_back(value);
    }
    ready_.notify_all();
  }

  // Waits until an entry arrives or `running` turns false (then: nothing).
  std::optional<T> take(const std::atomic<bool>& running) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !container_.empty() || !running.load(); });
    if (!running.load()) {
      return std::nullopt;
    }
    T value = std::move(container_.front());
    container_.pop_front();
    return value;
  }

  std::optional<T> try_take() {
    std::lock_guard lock(mutex_);
    if (container_.empty()) {
      return std::nullopt;
    }
    T value = std::move(container_.front());
    container_.pop_front();
    return value;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return container_.size();
  }

  // Wakes every waiter; taking the lock first means a waiter that has just
  // checked its condition cannot miss the wake-up.
  void wake_all() {
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  }

 private:
  Container container_;
  std::size_t maxSize_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
};

using RecordQueue = FixedQueue<std::shared_ptr<DataRecord>>;
using ErrorSubject = Subject<std::pair<ZvErrorStatus_struct, double>>;

// Runs one stage on its own thread: takes records from the input queue,
// applies the stage and pushes them on to the output queue. A failing record
// is dropped and its failure published on the error subject with the last
// frame time stamp; nothing ends the loop but kill_worker.
//
// The owner starts run() on a thread, stops the worker with kill_worker()
// and joins the thread before destroying the queues, the stage or the worker.
class Worker {
 public:
  Worker(RecordQueue& input, RecordQueue& output, std::shared_ptr<DataAction> stage);
  virtual ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run();
  void kill_worker();
  // Callbacks run in registration order; status 2 for a null callback.
  void register_on_error(void (*callback)(ZvErrorStatus_struct, double));
  std::shared_ptr<ErrorSubject> error_subject() const { return errorSubject_; }

 private:
  // Time stamp of source 0's image in the record's lowest image format.
  static double extract_timestamp(const std::shared_ptr<DataRecord>& record);
  void publish(ZvStatus_enum status, const char* message);

  RecordQueue& input_;
  RecordQueue& output_;
  std::shared_ptr<DataAction> stage_;
  std::atomic<bool> running_{true};
  std::shared_ptr<ErrorSubject> errorSubject_;
  double lastTimestamp_ = 0.0;
  // The text handed to error callbacks; valid until the next error.
  std::string lastMessage_;
  // The stage meets its failures frame after frame, and the error callbacks
  // get each one; the log gets a few lines a second.
  FailureLines failures_;
};

// Stage threads that their pipeline, released on one of them, could not
// join: each ends by itself once the stage it is in returns. They are kept
// here instead of being detached, so that a release from a caller's thread
// can wait for them before the caller goes on (and perhaps exits).
void leave_to_end(std::thread&& thread) noexcept;
// Joins every thread left to end so far; those of the calling thread itself
// stay.
void join_threads_left_to_end() noexcept;

}  // namespace zolvex
