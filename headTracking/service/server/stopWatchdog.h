#pragma once

// Ends the process when a stop does not finish in time. Armed when the
// service is asked to stop (a stop or shutdown control, SIGTERM); disarmed
// when its owner goes, once the service has stopped. A stop that hangs (an
// engine thread that never ends, a lock that is never let go) still ends the
// process, with a log line that says so.
//
// Threads: Arm from any thread; the watchdog's own thread ("tht-stop-watch")
// runs from the first Arm until the bound passes or the owner goes, and
// calls the expiry action on it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarsin::head::service {

class StopWatchdog {
 public:
  // What a stop may take on this build: above the 15 s a camera's frame wait
  // may last before its thread sees the stop, below the 30 s the stop command
  // waits, so the command sees the process end.
  static constexpr std::chrono::milliseconds kDefaultBound{20000};

  using Expiry = std::function<void(std::chrono::milliseconds bound)>;

  // The default expiry logs "Service did not stop within N s of the stop
  // request: ending the process" at error level, flushes the log and ends
  // the process with exit code 1.
  explicit StopWatchdog(std::chrono::milliseconds bound = kDefaultBound, Expiry expiry = EndProcess);
  // Disarms and joins; never waits for the bound.
  ~StopWatchdog();
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

  // The bound counts from the first call; later ones change nothing.
  void Arm();

  static void EndProcess(std::chrono::milliseconds bound);

 private:
  const std::chrono::milliseconds bound_;
  const Expiry expiry_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool armed_ = false;    // guarded by mutex_
  bool finished_ = false;  // guarded by mutex_
  std::thread thread_;    // started by the first Arm, under mutex_
};

}  // namespace tarsin::head::service
