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

// Unicast answers go to one querier (address and port) at most once a second,
// and to all queriers together at most kQueriers a second: each answer takes
// one of kQueriers places for a second, so a flood from ever-new source ports
// costs what a flood from one port does. A querier that asks again within its
// second is answered when the second is up, one answer for all its repeats,
// echoing the latest question. A new querier takes a place whose second is up
// (the one unheard longest first); when none is, the budget is spent and the
// question is left to the paced multicast answer (RFC 6762, section 5.4),
// which a querier listening on port 5353 still hears. A place that holds an
// answer is never taken before the answer has gone out, so nothing held is
// lost and the memory stays at kQueriers places.
class UnicastPacer {
 public:
  static constexpr std::chrono::seconds kMinInterval{1};
  static constexpr size_t kQueriers = 32;

  // The question a held answer echoes.
  struct Question {
    uint16_t id = 0;
    uint16_t type = 0;
    bool operator==(const Question&) const = default;
  };

  enum class Verdict {
    Answer,     // answer by unicast now; it counts as sent
    Held,       // merged into the querier's next answer (SendDue)
    Multicast,  // over the budget: the multicast answer serves it
  };

  // A question with the unicast-response bit from `address` and `port`.
  Verdict Admit(uint32_t address, uint16_t port, Question question, PacingClock::time_point now) {
    Slot* free = nullptr;
    for (auto& slot : slots_) {
      if (slot.used && slot.address == address && slot.port == port) {
        if (now - slot.sent < kMinInterval) {
          slot.held = question;  // the latest question is the one echoed
          return Verdict::Held;
        }
        // Its second is up: this answer carries whatever was held as well.
        slot.sent = now;
        slot.held.reset();
        return Verdict::Answer;
      }
      if (IsFree(slot, now) && (!free || (free->used && (!slot.used || slot.sent < free->sent)))) {
        free = &slot;
      }
    }
    if (!free) {
      return Verdict::Multicast;
    }
    *free = {address, port, now, std::nullopt, true};
    return Verdict::Answer;
  }

  // When the first held answer is due; nullopt when none is held.
  std::optional<PacingClock::time_point> Deadline() const {
    std::optional<PacingClock::time_point> first;
    for (const auto& slot : slots_) {
      if (slot.held && (!first || slot.sent + kMinInterval < *first)) {
        first = slot.sent + kMinInterval;
      }
    }
    return first;
  }

  // Hands every held answer that is due to send(address, port, question) and
  // counts it as sent now, whatever became of the send. Returns how many.
  template <typename Send>
  size_t SendDue(PacingClock::time_point now, Send&& send) {
    size_t sent = 0;
    for (auto& slot : slots_) {
      if (slot.held && now - slot.sent >= kMinInterval) {
        const Question question = *slot.held;
        slot.held.reset();
        slot.sent = now;
        send(slot.address, slot.port, question);
        ++sent;
      }
    }
    return sent;
  }

 private:
  struct Slot {
    uint32_t address = 0;
    uint16_t port = 0;
    PacingClock::time_point sent{};
    std::optional<Question> held;
    bool used = false;
  };

  static bool IsFree(const Slot& slot, PacingClock::time_point now) {
    return !slot.used || (!slot.held && now - slot.sent >= kMinInterval);
  }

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
