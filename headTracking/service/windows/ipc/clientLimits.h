#pragma once

// Time-driven limits on the clients of the IPC server, kept apart from its
// sockets so that tests can drive them with their own clock.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tarsin::head::service::ipc {

using LimitClock = std::chrono::steady_clock;

// What a data client may send: a burst for its handshake and first
// subscriptions, then a steady trickle. Heartbeats once a second (9 bytes
// each) and subscribing or cancelling a message type once a second (16 and
// 13 bytes) stay inside it for as long as the client stays; piling up
// subscriptions faster than the trickle does not.
class ByteBudget {
 public:
  ByteBudget(uint64_t burstBytes, uint64_t bytesPerSecond, LimitClock::time_point now)
      : burst_(static_cast<double>(burstBytes)),
        rate_(static_cast<double>(bytesPerSecond)),
        left_(burst_),
        since_(now),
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

  // Bytes sent beyond a heartbeat a second since the budget began: how much
  // more than a quiet client this one has said.
  double Chatter(LimitClock::time_point now) const {
    constexpr double kHeartbeatBytesPerSecond = 9;
    const double seconds = std::chrono::duration<double>(now - since_).count();
    return static_cast<double>(counted_) - seconds * kHeartbeatBytesPerSecond;
  }

 private:
  double burst_;
  double rate_;
  double left_;
  uint64_t counted_ = 0;
  LimitClock::time_point since_;
  LimitClock::time_point last_;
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
