/*
 * Bounds how long a stop may take: the first Arm starts a thread that sleeps on wake_ until the
 * deadline or until the destructor sets finished_, and runs the expiry action only when the
 * deadline comes first.
 */
#include "headTracking/service/server/stopWatchdog.h"

#include <unistd.h>

#include <cstdlib>

#include "common/logging.h"
#include "common/platform.h"

namespace tarsin::head::service {

StopWatchdog::StopWatchdog(std::chrono::milliseconds bound, Expiry expiry)
    : bound_(bound), expiry_(std::move(expiry)) {}

StopWatchdog::~StopWatchdog() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    // The thread is moved out under the lock and joined only after the lock is released, because
    // the waiting thread needs mutex_ to see finished_.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
}

void StopWatchdog::Arm() {
  std::lock_guard lock(mutex_);
  if (armed_ || finished_) {
    return;
  }
  armed_ = true;
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  thread_ = std::thread([this, deadline] {
    SetCurrentThreadName("tht-stop-watch");
    std::unique_lock lock(mutex_);
    // The predicate keeps a spurious wakeup from ending the wait early; true means the owner went
    // in time.
    if (wake_.wait_until(lock, deadline, [this] { return finished_; })) {
      return;
    }
    lock.unlock();
    expiry_(bound_);
  });
}

void StopWatchdog::EndProcess(std::chrono::milliseconds bound) {
  // Should the log itself be stuck (a sink held by the hung thread), the
  // alarm's default action ends the process all the same.
  ::alarm(5);
  log::Error("Service did not stop within {:g} s of the stop request: ending the process",
             static_cast<double>(bound.count()) / 1000.0);
  if (auto logger = log::Default()) {
    logger->flush();
  }
  // _Exit runs no destructors or exit handlers on the way out.
  std::_Exit(1);
}

}  // namespace tarsin::head::service
