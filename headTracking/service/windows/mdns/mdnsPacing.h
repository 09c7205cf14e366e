#pragma once

// Time-driven limits of the advertiser, kept apart from its sockets so that
// tests can drive them with their own clock.

#include <algorithm>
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

// Unicast answers share a budget: at most kAnswersPerInterval a second in all
// (counted over the latest answers, so a flood from ever-new source ports
// costs what a flood from one port does) and at most one a second to one
// querier (address and port). A question that cannot be answered at once
// waits: each waiting querier keeps one place holding its latest question,
// and is answered by unicast when its turn comes, the querier answered
// longest ago first and one that was never answered before all others (in
// the order they came). So a newcomer goes ahead of a repeat, and with N
// queriers asking about once a second each is answered at least every
// ceil(N / kAnswersPerInterval) + 1 seconds. A querier that asks from a port
// other than 5353 never hears the multicast answer; its turn still comes.
//
// Memory is fixed: the latest kAnswersPerInterval answers (which tell who was
// answered within the second) and kMaxWaiting places. When every place is
// taken, a querier without one takes the place of the waiting querier
// answered most recently, unless it was answered more recently itself: then
// it gets no place, and only the multicast answer serves it. Each question
// costs a hash look-up and, for a querier new to the list, a few heap steps
// and a look through the latest answers.
class UnicastPacer {
 public:
  static constexpr std::chrono::seconds kMinInterval{1};
  static constexpr size_t kAnswersPerInterval = 32;
  // Room for every port of a flood from 2 x 256 ports; the whole pacer
  // takes about 60 KiB.
  static constexpr size_t kMaxWaiting = 1024;

  // The question a waiting querier's answer echoes.
  struct Question {
    uint16_t id = 0;
    uint16_t type = 0;
    bool operator==(const Question&) const = default;
  };

  enum class Verdict {
    Answer,     // answer by unicast now; it counts as sent
    Held,       // the querier was answered within the last second: it waits (SendDue)
    Queued,     // others go first or the budget is spent: it waits its turn (SendDue)
    Multicast,  // no place: every waiting querier was answered before it
  };

  UnicastPacer() {
    buckets_.fill(kNone);
    for (size_t i = 0; i < kMaxWaiting; ++i) {
      free_[i] = static_cast<Index>(kMaxWaiting - 1 - i);
    }
  }
  // The heaps and the hash table hold indices into this object's own places.
  UnicastPacer(const UnicastPacer&) = delete;
  UnicastPacer& operator=(const UnicastPacer&) = delete;

  // A question with the unicast-response bit from `address` and `port`.
  Verdict Admit(uint32_t address, uint16_t port, Question question, PacingClock::time_point now) {
    Index i = Find(address, port);
    if (i == kNone) {
      const auto answered = LastAnswer(address, port);
      if (waiting_ == kMaxWaiting) {
        const Querier& latest = places_[heaps_[kVictim][0]];
        if (answered && (!latest.answered || *answered > *latest.answered)) {
          return Verdict::Multicast;
        }
        Remove(heaps_[kVictim][0]);
      }
      i = Insert(address, port, answered, now);
    }
    Querier& querier = places_[i];
    querier.question = question;  // the latest question is the one echoed
    if (!SecondIsUp(querier, now)) {
      return Verdict::Held;
    }
    if (heaps_[kTurn][0] != i || !BudgetLeft(now)) {
      return Verdict::Queued;
    }
    Remove(i);
    Record(address, port, now);
    return Verdict::Answer;
  }

  // When the next waiting querier may be answered; nullopt when none waits.
  std::optional<PacingClock::time_point> Deadline() const {
    if (waiting_ == 0) {
      return std::nullopt;
    }
    const Querier& next = places_[heaps_[kTurn][0]];
    PacingClock::time_point at = next.since;
    if (next.answered) {
      at = std::max(at, *next.answered + kMinInterval);
    }
    if (recentCount_ == kAnswersPerInterval) {
      at = std::max(at, recent_[recentNext_].at + kMinInterval);
    }
    return at;
  }

  // Hands the answers whose turn has come to send(address, port, question),
  // in turn and within the budget, and counts each as sent now, whatever
  // became of the send. Returns how many.
  template <typename Send>
  size_t SendDue(PacingClock::time_point now, Send&& send) {
    size_t sent = 0;
    while (waiting_ > 0) {
      const Index next = heaps_[kTurn][0];
      const Querier querier = places_[next];
      if (!SecondIsUp(querier, now) || !BudgetLeft(now)) {
        break;
      }
      Remove(next);
      Record(querier.address, querier.port, now);
      send(querier.address, querier.port, querier.question);
      ++sent;
    }
    return sent;
  }

  // Queriers waiting for an answer.
  size_t Waiting() const { return waiting_; }

 private:
  using Index = uint16_t;
  static constexpr Index kNone = 0xFFFF;
  static constexpr int kBucketBits = 11;
  static constexpr size_t kBuckets = size_t{1} << kBucketBits;
  static_assert(kBuckets >= 2 * kMaxWaiting && kMaxWaiting < kNone);
  // Both heaps hold every waiting querier: the next to answer on top of one,
  // the one to give up its place on top of the other.
  static constexpr int kTurn = 0;
  static constexpr int kVictim = 1;

  struct Querier {
    PacingClock::time_point since;                   // its first question still unanswered
    std::optional<PacingClock::time_point> answered;  // its latest answer, as far as is known
    uint64_t arrival = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    Question question;
    std::array<Index, 2> place{};  // in heaps_
  };

  struct SentAnswer {
    uint32_t address = 0;
    uint16_t port = 0;
    PacingClock::time_point at;
  };

  static bool SecondIsUp(const Querier& querier, PacingClock::time_point now) {
    return !querier.answered || now - *querier.answered >= kMinInterval;
  }

  bool BudgetLeft(PacingClock::time_point now) const {
    return recentCount_ < kAnswersPerInterval || now - recent_[recentNext_].at >= kMinInterval;
  }

  void Record(uint32_t address, uint16_t port, PacingClock::time_point now) {
    recent_[recentNext_] = {address, port, now};
    recentNext_ = (recentNext_ + 1) % kAnswersPerInterval;
    recentCount_ = std::min(recentCount_ + 1, kAnswersPerInterval);
  }

  // Every answer of the last second is among the latest kAnswersPerInterval.
  std::optional<PacingClock::time_point> LastAnswer(uint32_t address, uint16_t port) const {
    for (size_t k = 1; k <= recentCount_; ++k) {
      const SentAnswer& answer = recent_[(recentNext_ + kAnswersPerInterval - k) % kAnswersPerInterval];
      if (answer.address == address && answer.port == port) {
        return answer.at;
      }
    }
    return std::nullopt;
  }

  // Whose turn comes first: never answered, else answered longer ago; then
  // the earlier to come.
  bool Ahead(Index a, Index b) const {
    const Querier& x = places_[a];
    const Querier& y = places_[b];
    if (x.answered.has_value() != y.answered.has_value()) {
      return !x.answered;
    }
    if (x.answered && *x.answered != *y.answered) {
      return *x.answered < *y.answered;
    }
    return x.arrival < y.arrival;
  }

  bool Before(int heap, Index a, Index b) const { return heap == kTurn ? Ahead(a, b) : Ahead(b, a); }

  static size_t Bucket(uint32_t address, uint16_t port) {
    const uint64_t key = (uint64_t{address} << 16) | port;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits));
  }

  // The querier's place, or kNone. At most half the buckets are used, so a
  // probe ends at an empty one.
  Index Find(uint32_t address, uint16_t port) const {
    for (size_t b = Bucket(address, port);; b = (b + 1) % kBuckets) {
      const Index i = buckets_[b];
      if (i == kNone || (places_[i].address == address && places_[i].port == port)) {
        return i;
      }
    }
  }

  Index Insert(uint32_t address, uint16_t port, std::optional<PacingClock::time_point> answered,
               PacingClock::time_point now) {
    const Index i = free_[kMaxWaiting - 1 - waiting_];
    Querier& querier = places_[i];
    querier.since = now;
    querier.answered = answered;
    querier.arrival = arrivals_++;
    querier.address = address;
    querier.port = port;
    size_t b = Bucket(address, port);
    while (buckets_[b] != kNone) {
      b = (b + 1) % kBuckets;
    }
    buckets_[b] = i;
    ++waiting_;
    for (const int heap : {kTurn, kVictim}) {
      Put(heap, waiting_ - 1, i);
      SiftUp(heap, waiting_ - 1);
    }
    return i;
  }

  void Remove(Index i) {
    const Querier& querier = places_[i];
    size_t hole = Bucket(querier.address, querier.port);
    while (buckets_[hole] != i) {
      hole = (hole + 1) % kBuckets;
    }
    // Linear probing without tombstones: later entries of the run move back
    // into the hole unless that would put them before their own bucket.
    for (size_t b = (hole + 1) % kBuckets; buckets_[b] != kNone; b = (b + 1) % kBuckets) {
      const Querier& other = places_[buckets_[b]];
      const size_t home = Bucket(other.address, other.port);
      if ((b - home) % kBuckets >= (b - hole) % kBuckets) {
        buckets_[hole] = buckets_[b];
        hole = b;
      }
    }
    buckets_[hole] = kNone;

    const size_t last = waiting_ - 1;
    for (const int heap : {kTurn, kVictim}) {
      const size_t at = places_[i].place[heap];
      if (at != last) {
        const Index moved = heaps_[heap][last];
        Put(heap, at, moved);
        SiftUp(heap, at);
        SiftDown(heap, places_[moved].place[heap], last);
      }
    }
    --waiting_;
    free_[kMaxWaiting - 1 - waiting_] = i;
  }

  void Put(int heap, size_t at, Index i) {
    heaps_[heap][at] = i;
    places_[i].place[heap] = static_cast<Index>(at);
  }

  void SiftUp(int heap, size_t at) {
    const Index i = heaps_[heap][at];
    while (at > 0) {
      const size_t parent = (at - 1) / 2;
      if (!Before(heap, i, heaps_[heap][parent])) {
        break;
      }
      Put(heap, at, heaps_[heap][parent]);
      at = parent;
    }
    Put(heap, at, i);
  }

  void SiftDown(int heap, size_t at, size_t size) {
    const Index i = heaps_[heap][at];
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= size) {
        break;
      }
      if (child + 1 < size && Before(heap, heaps_[heap][child + 1], heaps_[heap][child])) {
        ++child;
      }
      if (!Before(heap, heaps_[heap][child], i)) {
        break;
      }
      Put(heap, at, heaps_[heap][child]);
      at = child;
    }
    Put(heap, at, i);
  }

  std::array<Querier, kMaxWaiting> places_{};
  std::array<Index, kMaxWaiting> free_{};  // the unused places, from the back
  std::array<Index, kBuckets> buckets_{};
  std::array<std::array<Index, kMaxWaiting>, 2> heaps_{};
  size_t waiting_ = 0;
  uint64_t arrivals_ = 0;
  std::array<SentAnswer, kAnswersPerInterval> recent_{};
  size_t recentNext_ = 0;  // the oldest once all are used
  size_t recentCount_ = 0;
};

// What one wake-up of the advertiser's loop may read, counted in what a
// flood costs: datagrams, and the questions walked in them. The first
// question of every datagram read is handled, so a querier asking one
// question a datagram is served whatever a flood packs into its own; the
// further questions of all the datagrams share kFurtherQuestions a wake-up,
// and a datagram is read no further once they are spent. A wake-up whose
// datagrams and further questions come to kBacklog found a backlog: the loop
// naps kNap before it reads again, so that a flood is read in bulk.
class WakeBudget {
 public:
  static constexpr size_t kFurtherQuestions = 384;
  static constexpr size_t kBacklog = 8;
  static constexpr std::chrono::milliseconds kNap{1};

  void Start() {
    datagrams_ = 0;
    further_ = kFurtherQuestions;
  }
  // What ListenBatch takes from as it walks the wake-up's datagrams.
  size_t* FurtherQuestions() { return &further_; }
  void Read(size_t datagrams) { datagrams_ += datagrams; }
  bool Backlog() const { return datagrams_ + (kFurtherQuestions - further_) >= kBacklog; }

 private:
  size_t datagrams_ = 0;
  size_t further_ = kFurtherQuestions;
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
