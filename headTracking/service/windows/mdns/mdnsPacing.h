#pragma once

// Time-driven limits of the advertiser, kept apart from its sockets so that
// tests can drive them with their own clock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarsin::head::mdns {

using PacingClock = std::chrono::steady_clock;

// A record goes to the group at most once a second (RFC 6762, section 6):
// answers asked for meanwhile are merged into one, sent when the second is up.
class MulticastPacer {
 public:
  static constexpr std::chrono::seconds kMinInterval{1};

  // A multicast of the records went out (announcement, answer).
  void Sent(PacingClock::time_point now) {
    lastSent_ = now;
    pending_ = false;
  }

  // An answer is due. True when it may go out now; otherwise it is held and
  // merged with any other held answer.
  bool Request(PacingClock::time_point now) {
    if (!lastSent_ || now - *lastSent_ >= kMinInterval) {
      return true;
    }
    pending_ = true;
    return false;
  }

  // When the held answer may go out; nullopt when none is held.
  std::optional<PacingClock::time_point> Deadline() const {
    if (!pending_) {
      return std::nullopt;
    }
    return *lastSent_ + kMinInterval;
  }

  // True when a held answer may go out now.
  bool Due(PacingClock::time_point now) const {
    const auto deadline = Deadline();
    return deadline && now >= *deadline;
  }

 private:
  std::optional<PacingClock::time_point> lastSent_;
  bool pending_ = false;
};

// Unicast answers go to one querier (address and port) at most once a second:
// one that asks again within the second has just been sent the records. A
// flood from one socket costs one answer a second instead of one per question.
class UnicastPacer {
 public:
  static constexpr std::chrono::seconds kMinInterval{1};
  static constexpr size_t kQueriers = 32;  // remembered; the longest unheard is forgotten first

  // True when an answer may go to the querier now; it then counts as sent.
  bool Admit(uint32_t address, uint16_t port, PacingClock::time_point now) {
    Slot* slot = nullptr;
    for (auto& candidate : slots_) {
      if (candidate.used && candidate.address == address && candidate.port == port) {
        if (now - candidate.sent < kMinInterval) {
          return false;
        }
        slot = &candidate;
        break;
      }
      if (!slot || !candidate.used || (slot->used && candidate.sent < slot->sent)) {
        slot = &candidate;
      }
    }
    *slot = {address, port, now, true};
    return true;
  }

 private:
  struct Slot {
    uint32_t address = 0;
    uint16_t port = 0;
    PacingClock::time_point sent{};
    bool used = false;
  };
  std::array<Slot, kQueriers> slots_{};
};

// Per-query log lines: the first few questions of every window are logged
// one by one, the rest only counted, for one summary line at the window's end.
class QueryLogBudget {
 public:
  static constexpr std::chrono::seconds kWindow{5};
  static constexpr size_t kLinesPerWindow = 4;

  struct Summary {
    size_t questions = 0;
    size_t answered = 0;
  };

  // A question arrived: true when its lines are to be logged.
  bool Admit(PacingClock::time_point now) {
    if (!windowStart_) {
      windowStart_ = now;
    }
    if (logged_ < kLinesPerWindow) {
      ++logged_;
      return true;
    }
    ++skipped_.questions;
    return false;
  }

  // A question that was not logged was answered.
  void CountAnswer() { ++skipped_.answered; }

  // When the current window ends with questions left unlogged.
  std::optional<PacingClock::time_point> Deadline() const {
    if (!windowStart_ || skipped_.questions == 0) {
      return std::nullopt;
    }
    return *windowStart_ + kWindow;
  }

  // Ends the window once it is over; returns what it left unlogged, if anything.
  std::optional<Summary> Roll(PacingClock::time_point now) {
    if (!windowStart_ || now - *windowStart_ < kWindow) {
      return std::nullopt;
    }
    return Take();
  }

  // Ends the window now (the advertiser stops); what it left unlogged, if anything.
  std::optional<Summary> Take() {
    const Summary summary = skipped_;
    windowStart_.reset();
    logged_ = 0;
    skipped_ = {};
    if (summary.questions == 0) {
      return std::nullopt;
    }
    return summary;
  }

 private:
  std::optional<PacingClock::time_point> windowStart_;
  size_t logged_ = 0;
  Summary skipped_;
};

}  // namespace tarsin::head::mdns
