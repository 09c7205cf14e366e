/*
 * Keeps the last engine error and resends it on a two-second cadence until it is cleared.
 * ErrorSchedule holds at most one error and its next due time. ErrorRepeater guards that schedule
 * with one mutex and wakes a worker thread through a condition variable. The worker is started by
 * the first Published, calls publish_ under the lock whenever TakeDue yields an error, and ends
 * after Stop sets stopping_ and joins it.
 */
#include "headTracking/service/server/errorRepeater.h"

#include <exception>
#include <utility>

#include "common/logging.h"
#include "common/platform.h"

namespace tarsin::head::service {

void ErrorSchedule::Published(Error error, Clock::time_point now) {
  error_ = std::move(error);
  // Example: an error published at t=10s is due at t=12s.
  due_ = now + kInterval;
}

std::optional<ErrorSchedule::Clock::time_point> ErrorSchedule::Due() const {
  if (!error_) {
    return std::nullopt;
  }
  return due_;
}

std::optional<ErrorSchedule::Error> ErrorSchedule::TakeDue(Clock::time_point now) {
  if (!error_ || now < due_) {
    return std::nullopt;
  }
  // The next due time is counted from now, not from due_, so a late wake at t=15s gives t=17s
  // rather than a burst of catch-up repeats.
  due_ = now + kInterval;
  return error_;
}

void ErrorRepeater::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void ErrorRepeater::Published(uint32_t status, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    schedule_.Published({status, message}, ErrorSchedule::Clock::now());
    holdsError_.store(true);
    // Once Stop has joined the thread, stopping_ keeps a later error from starting a new one.
    if (!thread_.joinable() && !stopping_) {
      thread_ = std::thread([this] { Loop(); });
    }
  }
  wake_.notify_all();
}

void ErrorRepeater::Clear() {
  // This lets the per-frame call skip the mutex while nothing is held.
  if (!holdsError_.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard lock(mutex_);
  schedule_.Clear();
  holdsError_.store(false);
  // The thread finds nothing due when it wakes, and sleeps on.
}

void ErrorRepeater::Loop() {
  SetCurrentThreadName("tht-error-repeat");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (const auto due = schedule_.Due()) {
      // An early or spurious wake is harmless, because TakeDue below returns nothing before due_.
      wake_.wait_until(lock, *due);
    } else {
      wake_.wait(lock);
    }
    if (stopping_) {
      break;
    }
    const auto error = schedule_.TakeDue(ErrorSchedule::Clock::now());
    if (!error) {
      continue;
    }
    // Under the lock, so that no stale error follows the frame that cleared it.
    log::Trace("[ServiceController] Repeating error ({}, {})", error->status, error->message);
    try {
      publish_(error->status, error->message);
    } catch (const std::exception& e) {
      log::Error("[ServiceController] failed to repeat error: {}", e.what());
    }
  }
}

}  // namespace tarsin::head::service
