#pragma once

// Says the last engine error again while its fault lasts. An error goes out
// once, when it happens, to the subscribers of that moment; a client that
// connects later, or whose subscription is still on its way, would wait for
// frames that never come and never hear why. So the same error (same status,
// same text) goes out again every kInterval until frames flow, tracking
// starts, or another error takes its place.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tarsin::head::service {

// When the error is due again, apart from any thread or clock.
class ErrorSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(2);

  struct Error {
    uint32_t status = 0;
    std::string message;
    bool operator==(const Error&) const = default;
  };

  // The error was published at `now`: due again kInterval later.
  void Published(Error error, Clock::time_point now);
  // The fault is over: nothing is due any more.
  void Clear() { error_.reset(); }
  // When the error is due again; none while there is no fault.
  std::optional<Clock::time_point> Due() const;
  // The error, when it is due at `now`; it is then due kInterval after now.
  std::optional<Error> TakeDue(Clock::time_point now);

 private:
  std::optional<Error> error_;
  Clock::time_point due_;
};

// An ErrorSchedule on the steady clock, with a thread of its own that
// publishes what is due. The thread starts with the first error and ends
// with this object. `publish` runs under this object's lock: call Published
// and Clear without holding any lock that `publish` takes.
class ErrorRepeater {
 public:
  using Publish = std::function<void(uint32_t status, const std::string& message)>;

  explicit ErrorRepeater(Publish publish) : publish_(std::move(publish)) {}
  ~ErrorRepeater() { Stop(); }

  ErrorRepeater(const ErrorRepeater&) = delete;
  ErrorRepeater& operator=(const ErrorRepeater&) = delete;

  // The error has just been published.
  void Published(uint32_t status, const std::string& message);
  // Any thread, as often as frames come: cheap while there is no fault.
  void Clear();
  // Ends the repeats for good; Published and Clear may still be called.
  void Stop();

 private:
  void Loop();

  Publish publish_;
  std::mutex mutex_;
  std::condition_variable wake_;
  ErrorSchedule schedule_;
  std::atomic<bool> holdsError_{false};  // whether schedule_ holds one, read without the lock
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarsin::head::service
