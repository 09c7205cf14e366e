#pragma once

// Time-driven limits on the clients of the IPC server, kept apart from its
// sockets so that tests can drive them with their own clock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarsin::head::service::ipc {

using LimitClock = std::chrono::steady_clock;

// What a data client may send: a burst for its handshake and first
// subscriptions, then a steady trickle that every client of the wire stays
// inside for as long as it stays (the figures are beside the constants).
class ByteBudget {
 public:
  ByteBudget(uint64_t burstBytes, uint64_t bytesPerSecond, LimitClock::time_point now)
      : burst_(static_cast<double>(burstBytes)),
        rate_(static_cast<double>(bytesPerSecond)),
        left_(burst_),
        last_(now) {}

  // The connection has received `sent` bytes in all by `now`. False once
  // that is more than the budget allows.
  bool Spend(uint64_t sent, LimitClock::time_point now) {
    if (now > last_) {
      left_ = std::min(burst_, left_ + std::chrono::duration<double>(now - last_).count() * rate_);
      last_ = now;
    }
    if (sent > counted_) {
      left_ -= static_cast<double>(sent - counted_);
      counted_ = sent;
    }
    return left_ >= 0;
  }

 private:
  double burst_;
  double rate_;
  double left_;
  uint64_t counted_ = 0;
  LimitClock::time_point last_;
};

// Log lines of one kind at most once a second: a client that is cut off,
// connects again and is cut off again must not fill the log.
class LinePacer {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  // True when a line may be written at `now`; `leftOut` is then how many
  // were not written since the last one.
  bool Admit(LimitClock::time_point now, uint64_t& leftOut) {
    if (last_ && now - *last_ < kInterval) {
      ++leftOut_;
      return false;
    }
    last_ = now;
    leftOut = leftOut_;
    leftOut_ = 0;
    return true;
  }

 private:
  std::optional<LimitClock::time_point> last_;
  uint64_t leftOut_ = 0;
};

// Whether a data client takes what it is sent: its count of acknowledged
// bytes stands still while bytes wait for it.
class ReadWatch {
 public:
  explicit ReadWatch(LimitClock::time_point now) : since_(now) {}

  // `acked`: bytes the client acknowledged in all; `queued`: bytes sent or
  // waiting to be sent that it has not acknowledged.
  void Sample(uint64_t acked, uint64_t queued, LimitClock::time_point now) {
    if (acked != acked_ || queued == 0) {
      acked_ = acked;
      since_ = now;
    }
  }

  // How long bytes have waited for it without it taking any.
  LimitClock::duration Stalled(LimitClock::time_point now) const { return now - since_; }

 private:
  uint64_t acked_ = 0;
  LimitClock::time_point since_;
};

}  // namespace tarsin::head::service::ipc
