#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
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

TEST(UnicastPacerTest, NewQueriersBeyondTheBudgetAreLeftToMulticastAndHeldAnswersKeepTheirPlace) {
  UnicastPacer pacer;
  for (uint16_t port = 1; port <= UnicastPacer::kQueriers; ++port) {
    EXPECT_EQ(pacer.Admit(kLoopback, port, {port, kPtr}, At(port * 10)), Verdict::Answer) << port;
  }
  const uint16_t newcomer = 1000;
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer, {1, kPtr}, At(500)), Verdict::Multicast) << "the 33rd in the second";
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer, {2, kPtr}, At(600)), Verdict::Multicast) << "not remembered";
  EXPECT_FALSE(pacer.Deadline());

  // Every querier but the first repeats: their places hold answers.
  for (uint16_t port = 2; port <= UnicastPacer::kQueriers; ++port) {
    EXPECT_EQ(pacer.Admit(kLoopback, port, {static_cast<uint16_t>(port + 100), kPtr}, At(900)), Verdict::Held);
  }
  // Once the seconds are up, the quiet querier's place is taken; those
  // holding an answer are not, even before the loop sent it.
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer, {3, kPtr}, At(2000)), Verdict::Answer);
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer + 1, {4, kPtr}, At(2000)), Verdict::Multicast);
  EXPECT_EQ(pacer.Admit(kLoopback, 1, {5, kPtr}, At(2000)), Verdict::Multicast) << "its place was taken";
  const auto held = SendDue(pacer, At(2000));
  ASSERT_EQ(held.size(), UnicastPacer::kQueriers - 1);
  for (const auto& answer : held) {
    EXPECT_EQ(answer.question.id, answer.port + 100) << answer.port;
  }
  // Sent now, the held answers keep their places for another second.
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer + 1, {6, kPtr}, At(2999)), Verdict::Multicast);
  EXPECT_EQ(pacer.Admit(kLoopback, newcomer + 1, {7, kPtr}, At(3000)), Verdict::Answer);
}

// A flood from ever-new source ports, with the loop's timer every millisecond:
// the unicast answers it draws, held ones included, stay within the budget in
// every second, and a question not left to multicast is answered by unicast
// within its querier's second.
TEST(UnicastPacerTest, AManyPortFloodGetsNoMoreAnswersThanTheBudget) {
  constexpr auto kLate = UnicastPacer::kMinInterval + milliseconds(1);
  for (const int ports : {1, 32, 33, 256, 4096}) {
    UnicastPacer pacer;
    std::vector<PacingClock::time_point> answers;
    std::vector<std::optional<PacingClock::time_point>> waiting(ports + 1);  // first unanswered question
    size_t multicast = 0;
    uint16_t id = 0;
    PacingClock::time_point now;
    for (int us = 0; us < 3'000'000; us += 50) {  // 20,000 questions a second
      now = kT0 + std::chrono::microseconds(us);
      if (us % 1000 == 0) {
        for (const auto& held : SendDue(pacer, now)) {
          ASSERT_TRUE(waiting[held.port]) << ports << " ports: an answer nobody waits for";
          EXPECT_LE(now - *waiting[held.port], kLate) << ports << " ports";
          waiting[held.port].reset();
          answers.push_back(now);
        }
      }
      const uint16_t port = static_cast<uint16_t>(1 + (us / 50) % ports);
      switch (pacer.Admit(kLoopback, port, {++id, kPtr}, now)) {
        case Verdict::Answer:
          waiting[port].reset();
          answers.push_back(now);
          break;
        case Verdict::Held:
          if (!waiting[port]) {
            waiting[port] = now;
          }
          break;
        case Verdict::Multicast:
          ASSERT_FALSE(waiting[port]) << ports << " ports: a held answer was dropped";
          ++multicast;
          break;
      }
    }
    for (size_t i = UnicastPacer::kQueriers; i < answers.size(); ++i) {
      ASSERT_GE(answers[i] - answers[i - UnicastPacer::kQueriers], UnicastPacer::kMinInterval)
          << ports << " ports: more than " << UnicastPacer::kQueriers << " answers within a second";
    }
    for (const auto& since : waiting) {
      EXPECT_TRUE(!since || now - *since <= kLate) << ports << " ports: a held answer never went out";
    }
    const size_t perSecond = std::min<size_t>(ports, UnicastPacer::kQueriers);
    EXPECT_GE(answers.size(), 3 * perSecond) << ports << " ports";
    EXPECT_EQ(multicast > 0, ports > static_cast<int>(UnicastPacer::kQueriers)) << ports << " ports";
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
