#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "headTracking/service/windows/mdns/mdnsPacing.h"

namespace tarsin::head::mdns {
namespace {

using std::chrono::milliseconds;
const PacingClock::time_point kT0{std::chrono::hours(1)};

PacingClock::time_point At(int ms) { return kT0 + milliseconds(ms); }

TEST(MulticastPacerTest, HoldsAnswersUntilTheRecordsSecondIsUpAndMergesThem) {
  MulticastPacer pacer;
  EXPECT_TRUE(pacer.Request(At(0))) << "nothing went out yet";
  pacer.Sent(At(0));  // the announcement
  EXPECT_FALSE(pacer.Deadline());

  // Answers asked for within the second are held, all as one.
  for (const int ms : {1, 400, 999}) {
    EXPECT_FALSE(pacer.Request(At(ms))) << ms;
    ASSERT_TRUE(pacer.Deadline());
    EXPECT_EQ(*pacer.Deadline(), At(1000));
  }
  EXPECT_FALSE(pacer.Due(At(999)));
  EXPECT_TRUE(pacer.Due(At(1000)));
  pacer.Sent(At(1003));
  EXPECT_FALSE(pacer.Deadline()) << "the held answers went out together";
  EXPECT_FALSE(pacer.Due(At(5000)));

  EXPECT_FALSE(pacer.Request(At(2002)));
  EXPECT_EQ(*pacer.Deadline(), At(2003)) << "a second from the last send, not from the last deadline";
  pacer.Sent(At(2003));
  EXPECT_TRUE(pacer.Request(At(3003))) << "a question after a quiet second is answered at once";
}

using Verdict = UnicastPacer::Verdict;
using Question = UnicastPacer::Question;
constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint16_t kPtr = 12;
constexpr uint16_t kAny = 255;

struct HeldAnswer {
  uint32_t address;
  uint16_t port;
  Question question;
  bool operator==(const HeldAnswer&) const = default;
};

std::vector<HeldAnswer> SendDue(UnicastPacer& pacer, PacingClock::time_point now) {
  std::vector<HeldAnswer> sent;
  const size_t count = pacer.SendDue(
      now, [&](uint32_t address, uint16_t port, const Question& question) { sent.push_back({address, port, question}); });
  EXPECT_EQ(count, sent.size());
  return sent;
}

TEST(UnicastPacerTest, HoldsARepeatWithinTheSecondAndAnswersItWithTheLatestQuestion) {
  UnicastPacer pacer;
  EXPECT_EQ(pacer.Admit(kLoopback, 5353, {0x1111, kPtr}, At(0)), Verdict::Answer) << "a new querier, at once";
  EXPECT_FALSE(pacer.Deadline());
  EXPECT_EQ(pacer.Admit(kLoopback, 5353, {0x2222, kPtr}, At(300)), Verdict::Held);
  EXPECT_EQ(pacer.Admit(kLoopback, 5353, {0x3333, kAny}, At(999)), Verdict::Held);
  ASSERT_TRUE(pacer.Deadline());
  EXPECT_EQ(*pacer.Deadline(), At(1000)) << "a second from the answer";
  EXPECT_EQ(pacer.Admit(kLoopback, 40000, {1, kPtr}, At(999)), Verdict::Answer) << "another port is another querier";
  EXPECT_EQ(pacer.Admit(kLoopback + 0x01000000, 5353, {1, kPtr}, At(999)), Verdict::Answer)
      << "another address is another querier";

  EXPECT_THAT(SendDue(pacer, At(999)), ::testing::IsEmpty());
  EXPECT_THAT(SendDue(pacer, At(1002)), ::testing::ElementsAre(HeldAnswer{kLoopback, 5353, {0x3333, kAny}}))
      << "one answer for both repeats, echoing the latest";
  EXPECT_FALSE(pacer.Deadline());
  EXPECT_THAT(SendDue(pacer, At(5000)), ::testing::IsEmpty());

  // The held answer counts as sent: the next repeat waits a second from it.
  EXPECT_EQ(pacer.Admit(kLoopback, 5353, {0x4444, kPtr}, At(1500)), Verdict::Held);
  EXPECT_EQ(*pacer.Deadline(), At(2002));
  // Asked again once the second is up, before the loop sent the held answer:
  // one answer now carries both.
  EXPECT_EQ(pacer.Admit(kLoopback, 5353, {0x5555, kPtr}, At(2002)), Verdict::Answer);
  EXPECT_FALSE(pacer.Deadline());
  EXPECT_THAT(SendDue(pacer, At(3500)), ::testing::IsEmpty());
}

TEST(UnicastPacerTest, QueriersBeyondTheBudgetWaitTheirTurnAndNewcomersGoFirst) {
  UnicastPacer pacer;
  constexpr uint16_t kBudget = UnicastPacer::kAnswersPerInterval;
  for (uint16_t port = 1; port <= kBudget; ++port) {
    EXPECT_EQ(pacer.Admit(kLoopback, port, {port, kPtr}, At(port * 10)), Verdict::Answer) << port;
  }
  // Every querier but the first asks again; then a newcomer, the 33rd in the second.
  for (uint16_t port = 2; port <= kBudget; ++port) {
    EXPECT_EQ(pacer.Admit(kLoopback, port, {static_cast<uint16_t>(port + 100), kPtr}, At(400)), Verdict::Held);
  }
  const uint16_t newcomer = 40000;
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer, {1, kPtr}, At(500)), Verdict::Queued);
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer, {2, kPtr}, At(600)), Verdict::Queued) << "still in turn";
  EXPECT_EQ(pacer.Waiting(), kBudget);
  ASSERT_TRUE(pacer.Deadline());
  EXPECT_EQ(*pacer.Deadline(), At(1010)) << "when the first answer's second is up";

  // The newcomer goes ahead of the repeats whose seconds are up too, and its
  // answer echoes its latest question.
  EXPECT_THAT(SendDue(pacer, At(1009)), ::testing::IsEmpty());
  EXPECT_THAT(SendDue(pacer, At(1010)), ::testing::ElementsAre(HeldAnswer{kLoopback, newcomer, {2, kPtr}}));
  EXPECT_EQ(*pacer.Deadline(), At(1020)) << "the repeat answered longest ago, as the budget frees";
  EXPECT_EQ(pacer.Admit(kLoopback, 1, {7, kPtr}, At(1015)), Verdict::Queued)
      << "its second is up, but the budget is spent";

  // Then the rest in the order of their last answers, the quiet querier
  // first, each echoing its latest question; the newcomer's answer holds the
  // last of the budget until 2,010 ms.
  const auto held = SendDue(pacer, At(2000));
  ASSERT_EQ(held.size(), kBudget - 1u);
  EXPECT_EQ(held[0], (HeldAnswer{kLoopback, 1, {7, kPtr}}));
  for (uint16_t port = 2; port < kBudget; ++port) {
    EXPECT_EQ(held[port - 1], (HeldAnswer{kLoopback, port, {static_cast<uint16_t>(port + 100), kPtr}})) << port;
  }
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer, {3, kPtr}, At(2009)), Verdict::Held);
  EXPECT_THAT(SendDue(pacer, At(2010)),
              ::testing::ElementsAre(HeldAnswer{kLoopback, kBudget, {kBudget + 100, kPtr}}))
      << "answered longer ago than the newcomer";
  EXPECT_EQ(*pacer.Deadline(), At(3000));
  EXPECT_THAT(SendDue(pacer, At(3000)), ::testing::ElementsAre(HeldAnswer{kLoopback, newcomer, {3, kPtr}}));
  EXPECT_FALSE(pacer.Deadline());
  EXPECT_EQ(pacer.Waiting(), 0u);
}

// Plays queriers that ask over and over against the pacer, with the loop's
// timer every millisecond, and checks every answer as it goes out: within the
// budget, at most one a second to one querier, to a querier that asked,
// echoing its latest question.
class QuerierPlay {
 public:
  // Adds a querier that asks every `period` from `first` on; returns its port.
  uint16_t Add(PacingClock::duration first, PacingClock::duration period) {
    queriers_.emplace_back().period = period;
    due_.push({kT0 + first, queriers_.size() - 1});
    return static_cast<uint16_t>(queriers_.size());
  }

  void Run(PacingClock::duration length) {
    end_ = kT0 + length;
    for (auto now = kT0; now < end_; now += milliseconds(1)) {
      for (const auto& answer : SendDue(pacer_, now)) {
        Answered(answer.port, answer.question, now);
      }
      while (!due_.empty() && due_.top().first <= now) {
        const size_t i = due_.top().second;
        due_.pop();
        due_.push({now + queriers_[i].period, i});
        Ask(static_cast<uint16_t>(i + 1), now);
      }
    }
  }

  // The longest a querier that kept asking went without an answer: from its
  // first question to its first answer, between answers, from its last
  // answer to the end of the play.
  PacingClock::duration LongestSilence(uint16_t port) const {
    const Querier& querier = queriers_[port - 1];
    return std::max(querier.longestSilence, end_ - querier.lastAnswer.value_or(querier.firstAsked));
  }
  size_t Answers(uint16_t port) const { return queriers_[port - 1].answers; }
  size_t unplaced() const { return unplaced_; }

 private:
  struct Querier {
    PacingClock::duration period;
    uint16_t asked = 0;
    bool waiting = false;
    size_t answers = 0;
    PacingClock::time_point firstAsked;
    std::optional<PacingClock::time_point> lastAnswer;
    PacingClock::duration longestSilence{};
  };

  void Ask(uint16_t port, PacingClock::time_point now) {
    Querier& querier = queriers_[port - 1];
    if (querier.asked == 0) {
      querier.firstAsked = now;
    }
    const Question question{++querier.asked, kPtr};
    querier.waiting = true;
    switch (pacer_.Admit(kLoopback, port, question, now)) {
      case Verdict::Answer:
        Answered(port, question, now);
        break;
      case Verdict::Multicast:
        ++unplaced_;
        break;
      case Verdict::Held:
      case Verdict::Queued:
        break;
    }
  }

  void Answered(uint16_t port, const Question& question, PacingClock::time_point now) {
    ASSERT_GE(port, 1);
    ASSERT_LE(port, queriers_.size());
    Querier& querier = queriers_[port - 1];
    ASSERT_TRUE(querier.waiting) << "port " << port << ": an answer nobody waits for";
    EXPECT_EQ(question.id, querier.asked) << "port " << port << ": not its latest question";
    if (querier.lastAnswer) {
      EXPECT_GE(now - *querier.lastAnswer, UnicastPacer::kMinInterval) << "port " << port;
    }
    sent_.push_back(now);
    if (sent_.size() > UnicastPacer::kAnswersPerInterval) {
      EXPECT_GE(now - sent_[sent_.size() - 1 - UnicastPacer::kAnswersPerInterval], UnicastPacer::kMinInterval)
          << "more than " << UnicastPacer::kAnswersPerInterval << " answers within a second";
    }
    querier.longestSilence =
        std::max(querier.longestSilence, now - querier.lastAnswer.value_or(querier.firstAsked));
    querier.lastAnswer = now;
    querier.waiting = false;
    ++querier.answers;
  }

  using Due = std::pair<PacingClock::time_point, size_t>;
  UnicastPacer pacer_;
  std::vector<Querier> queriers_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::vector<PacingClock::time_point> sent_;
  size_t unplaced_ = 0;
  PacingClock::time_point end_ = kT0;
};

// 40 queriers ask every 0.9 s, 44 questions a second against a budget of 32,
// and a client from a port of its own joins them, asking every second.
TEST(UnicastPacerTest, ANewQuerierIsAnsweredWhileFortyOthersKeepAsking) {
  QuerierPlay play;
  std::vector<uint16_t> others;
  for (int k = 0; k < 40; ++k) {
    others.push_back(play.Add(milliseconds(k * 900 / 40), milliseconds(900)));
  }
  const uint16_t client = play.Add(milliseconds(10'333), milliseconds(1000));
  play.Run(std::chrono::seconds(30));
  EXPECT_LE(play.LongestSilence(client), std::chrono::seconds(3));
  EXPECT_GE(play.Answers(client), 9u) << "the client kept asking for 20 s";
  for (const uint16_t port : others) {
    EXPECT_LE(play.LongestSilence(port), std::chrono::seconds(3)) << "port " << port;
  }
  EXPECT_EQ(play.unplaced(), 0u);
}

// N queriers asking once a second share a budget of B answers a second: each
// is answered at least every ceil(N / B) + 1 seconds, however many they are.
TEST(UnicastPacerTest, EveryQuerierIsAnsweredWithinItsShareOfTheBudget) {
  constexpr size_t kBudget = UnicastPacer::kAnswersPerInterval;
  for (const int count : {1, 32, 33, 64, 100, 300, 1000}) {
    QuerierPlay play;
    for (int k = 0; k < count; ++k) {
      play.Add(milliseconds(k * 1000 / count), milliseconds(1000));
    }
    const auto bound = std::chrono::seconds((count + kBudget - 1) / kBudget + 1);
    play.Run(3 * bound);
    for (int port = 1; port <= count; ++port) {
      EXPECT_LE(play.LongestSilence(static_cast<uint16_t>(port)), bound) << count << " queriers, port " << port;
      EXPECT_GE(play.Answers(static_cast<uint16_t>(port)), 2u) << count << " queriers, port " << port;
    }
    EXPECT_EQ(play.unplaced(), 0u) << count << " queriers";
  }
}

TEST(UnicastPacerTest, AFullListGivesANewcomerThePlaceOfTheQuerierAnsweredMostRecently) {
  constexpr uint16_t kBudget = UnicastPacer::kAnswersPerInterval;
  UnicastPacer pacer;
  for (uint16_t port = 1; port <= kBudget; ++port) {
    ASSERT_EQ(pacer.Admit(kLoopback, port, {1, kPtr}, At(port)), Verdict::Answer);
  }
  // All but the first ask again, then newcomers fill the list.
  for (uint16_t port = 2; port <= kBudget; ++port) {
    ASSERT_EQ(pacer.Admit(kLoopback, port, {2, kPtr}, At(100)), Verdict::Held);
  }
  uint16_t port = 1000;
  while (pacer.Waiting() < UnicastPacer::kMaxWaiting) {
    ASSERT_EQ(pacer.Admit(kLoopback, port++, {1, kPtr}, At(200)), Verdict::Queued);
  }
  const uint16_t lastFiller = port - 1;

  // Each newcomer takes the place of the repeat answered latest: 32, then 31.
  EXPECT_EQ(pacer.Admit(kLoopback, 50000, {1, kPtr}, At(300)), Verdict::Queued);
  EXPECT_EQ(pacer.Admit(kLoopback, 50001, {1, kPtr}, At(300)), Verdict::Queued);
  EXPECT_EQ(pacer.Waiting(), UnicastPacer::kMaxWaiting);
  // A querier answered more recently than every waiting one gets no place;
  // one answered earlier than some takes the place of the latest of them.
  EXPECT_EQ(pacer.Admit(kLoopback, kBudget, {3, kPtr}, At(400)), Verdict::Multicast);
  EXPECT_EQ(pacer.Admit(kLoopback, 1, {3, kPtr}, At(400)), Verdict::Held) << "in place of " << kBudget - 2;
  EXPECT_EQ(pacer.Waiting(), UnicastPacer::kMaxWaiting);

  std::vector<uint16_t> order;
  for (int ms = 1000; ms < 40'000 && pacer.Waiting() > 0; ms += 10) {
    for (const auto& answer : SendDue(pacer, At(ms))) {
      order.push_back(answer.port);
    }
  }
  // Never answered first, in the order they came; then by their last answer.
  std::vector<uint16_t> expected;
  for (uint16_t filler = 1000; filler <= lastFiller; ++filler) {
    expected.push_back(filler);
  }
  expected.push_back(50000);
  expected.push_back(50001);
  for (uint16_t repeat = 1; repeat <= kBudget - 3; ++repeat) {
    expected.push_back(repeat);
  }
  EXPECT_EQ(order, expected);
}

// A flood from ever-new source ports, with the loop's timer every millisecond:
// the unicast answers it draws stay within the budget in every second, each
// echoes its querier's latest question, and while the list holds every port
// no question waits longer than its share of the budget.
TEST(UnicastPacerTest, AManyPortFloodGetsNoMoreAnswersThanTheBudget) {
  constexpr size_t kBudget = UnicastPacer::kAnswersPerInterval;
  constexpr auto kLength = std::chrono::seconds(12);
  for (const int ports : {1, 32, 33, 256, 4096}) {
    QuerierPlay play;
    // 20,000 questions a second in all, the ports one after the other.
    const auto period = std::chrono::microseconds(50) * ports;
    for (int k = 0; k < ports; ++k) {
      play.Add(std::chrono::microseconds(50) * k, std::max<PacingClock::duration>(period, milliseconds(1)));
    }
    play.Run(kLength);
    const bool placed = ports <= static_cast<int>(UnicastPacer::kMaxWaiting);
    EXPECT_EQ(play.unplaced() > 0, !placed) << ports << " ports";
    size_t answers = 0;
    for (int port = 1; port <= ports; ++port) {
      answers += play.Answers(static_cast<uint16_t>(port));
      if (placed) {
        EXPECT_LE(play.LongestSilence(static_cast<uint16_t>(port)),
                  std::chrono::seconds((ports + kBudget - 1) / kBudget + 1))
            << ports << " ports, port " << port;
      }
    }
    EXPECT_GE(answers, (kLength / std::chrono::seconds(1)) * std::min<size_t>(ports, kBudget)) << ports << " ports";
  }
}

// The same rules kept in a plain list scanned in full: the pacer's hash table
// and heaps must give the same verdicts, deadlines and answers in the same
// order, also while the list is full and places change hands.
class PlainPacer {
 public:
  Verdict Admit(uint32_t address, uint16_t port, Question question, PacingClock::time_point now) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) { return w.address == address && w.port == port; });
    if (it == waiting_.end()) {
      std::optional<PacingClock::time_point> answered;
      for (const auto& answer : recent_) {
        if (answer.address == address && answer.port == port) {
          answered = answer.at;
        }
      }
      if (waiting_.size() == UnicastPacer::kMaxWaiting) {
        const auto latest = std::max_element(waiting_.begin(), waiting_.end(), Ahead);
        if (answered && (!latest->answered || *answered > *latest->answered)) {
          return Verdict::Multicast;
        }
        waiting_.erase(latest);
      }
      waiting_.push_back({address, port, {}, answered, arrivals_++, now});
      it = waiting_.end() - 1;
    }
    it->question = question;
    if (it->answered && now - *it->answered < UnicastPacer::kMinInterval) {
      return Verdict::Held;
    }
    if (std::min_element(waiting_.begin(), waiting_.end(), Ahead) != it || !BudgetLeft(now)) {
      return Verdict::Queued;
    }
    waiting_.erase(it);
    Record(address, port, now);
    return Verdict::Answer;
  }

  std::optional<PacingClock::time_point> Deadline() const {
    if (waiting_.empty()) {
      return std::nullopt;
    }
    const auto& next = *std::min_element(waiting_.begin(), waiting_.end(), Ahead);
    auto at = next.since;
    if (next.answered) {
      at = std::max(at, *next.answered + UnicastPacer::kMinInterval);
    }
    if (recent_.size() == UnicastPacer::kAnswersPerInterval) {
      at = std::max(at, recent_.front().at + UnicastPacer::kMinInterval);
    }
    return at;
  }

  std::vector<HeldAnswer> SendDue(PacingClock::time_point now) {
    std::vector<HeldAnswer> sent;
    while (!waiting_.empty()) {
      const auto next = std::min_element(waiting_.begin(), waiting_.end(), Ahead);
      if ((next->answered && now - *next->answered < UnicastPacer::kMinInterval) || !BudgetLeft(now)) {
        break;
      }
      sent.push_back({next->address, next->port, next->question});
      Record(next->address, next->port, now);
      waiting_.erase(next);
    }
    return sent;
  }

 private:
  struct Waiting {
    uint32_t address;
    uint16_t port;
    Question question;
    std::optional<PacingClock::time_point> answered;
    uint64_t arrival;
    PacingClock::time_point since;
  };
  struct Sent {
    uint32_t address;
    uint16_t port;
    PacingClock::time_point at;
  };

  static bool Ahead(const Waiting& a, const Waiting& b) {
    const auto never = PacingClock::time_point::min();
    return std::pair(a.answered.value_or(never), a.arrival) < std::pair(b.answered.value_or(never), b.arrival);
  }
  bool BudgetLeft(PacingClock::time_point now) const {
    return recent_.size() < UnicastPacer::kAnswersPerInterval || now - recent_.front().at >= UnicastPacer::kMinInterval;
  }
  void Record(uint32_t address, uint16_t port, PacingClock::time_point now) {
    if (recent_.size() == UnicastPacer::kAnswersPerInterval) {
      recent_.erase(recent_.begin());
    }
    recent_.push_back({address, port, now});
  }

  std::vector<Waiting> waiting_;
  std::vector<Sent> recent_;
  uint64_t arrivals_ = 0;
};

TEST(UnicastPacerTest, AgreesWithAPlainListScannedInFull) {
  std::mt19937 random(7);
  UnicastPacer pacer;
  PlainPacer plain;
  auto now = kT0;
  // Spells of questions from up to 1,600 queriers fill the list of 1,024
  // places; spells from 100 of them, asking more slowly, get answers.
  for (int step = 0; step < 60'000; ++step) {
    const bool crowd = step % 12'000 < 4'000;
    now += std::chrono::microseconds(std::uniform_int_distribution<int>(0, crowd ? 200 : 20'000)(random));
    if (step % 5 == 0) {
      ASSERT_EQ(SendDue(pacer, now), plain.SendDue(now)) << "step " << step;
    }
    const uint32_t address = kLoopback + (random() % 2 == 0 ? 0 : 0x01000000);
    const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(1, crowd ? 800 : 50)(random));
    const Question question{static_cast<uint16_t>(step), random() % 2 == 0 ? kPtr : kAny};
    ASSERT_EQ(pacer.Admit(address, port, question, now), plain.Admit(address, port, question, now)) << "step " << step;
    ASSERT_EQ(pacer.Deadline(), plain.Deadline()) << "step " << step;
  }
}

TEST(WakeBudgetTest, EightDatagramsOrEightFurtherQuestionsMakeABacklog) {
  const struct {
    size_t datagrams;
    size_t further;
    bool backlog;
  } cases[] = {{0, 0, false}, {7, 0, false}, {8, 0, true}, {1, 6, false}, {1, 7, true}, {0, 384, true}};
  for (const auto& c : cases) {
    WakeBudget wake;
    wake.Start();
    wake.Read(c.datagrams);
    *wake.FurtherQuestions() -= c.further;
    EXPECT_EQ(wake.Backlog(), c.backlog) << c.datagrams << " datagrams, " << c.further << " further questions";
    wake.Start();
    EXPECT_FALSE(wake.Backlog()) << "a new wake-up starts afresh";
    EXPECT_EQ(*wake.FurtherQuestions(), WakeBudget::kFurtherQuestions);
  }
}

TEST(QueryLogBudgetTest, LogsAFewQuestionsPerWindowAndCountsTheRest) {
  QueryLogBudget budget;
  EXPECT_FALSE(budget.Roll(At(0)));
  std::vector<bool> admitted;
  for (int i = 0; i < 10; ++i) {
    admitted.push_back(budget.Admit(At(i * 100)));
    if (i % 2 == 0 && !admitted.back()) {
      budget.CountAnswer();
    }
  }
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));
  ASSERT_TRUE(budget.Deadline());
  EXPECT_EQ(*budget.Deadline(), At(5000)) << "the window opens with its first question";
  EXPECT_FALSE(budget.Roll(At(4999)));

  const auto summary = budget.Roll(At(5000));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->questions, 6u);
  EXPECT_EQ(summary->answered, 3u);
  EXPECT_FALSE(budget.Deadline());

  // A new window logs again; a window without skipped questions needs no summary.
  EXPECT_TRUE(budget.Admit(At(9000)));
  EXPECT_FALSE(budget.Deadline());
  EXPECT_FALSE(budget.Roll(At(20000)));
  EXPECT_TRUE(budget.Admit(At(20001)));

  // Stopping takes what is left at once.
  for (int i = 0; i < 5; ++i) {
    budget.Admit(At(20002));
  }
  const auto left = budget.Take();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->questions, 2u);
  EXPECT_FALSE(budget.Take());
}

}  // namespace
}  // namespace tarsin::head::mdns
