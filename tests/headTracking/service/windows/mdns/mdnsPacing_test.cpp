#include <gtest/gtest.h>

#include <chrono>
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

TEST(UnicastPacerTest, AnswersEachQuerierAtMostOnceASecond) {
  UnicastPacer pacer;
  constexpr uint32_t kLoopback = 0x0100007F;
  EXPECT_TRUE(pacer.Admit(kLoopback, 5353, At(0)));
  EXPECT_FALSE(pacer.Admit(kLoopback, 5353, At(1)));
  EXPECT_FALSE(pacer.Admit(kLoopback, 5353, At(999)));
  EXPECT_TRUE(pacer.Admit(kLoopback, 40000, At(999))) << "another port is another querier";
  EXPECT_TRUE(pacer.Admit(kLoopback + 0x01000000, 5353, At(999))) << "another address is another querier";
  EXPECT_TRUE(pacer.Admit(kLoopback, 5353, At(1000)));
  EXPECT_FALSE(pacer.Admit(kLoopback, 5353, At(1500))) << "a second from the last answer";

  // Many queriers at once: the one unheard longest is forgotten first, so a
  // querier is never refused for long.
  for (uint16_t port = 1; port <= UnicastPacer::kQueriers; ++port) {
    EXPECT_TRUE(pacer.Admit(kLoopback, port, At(1600)));
  }
  EXPECT_TRUE(pacer.Admit(kLoopback, 5353, At(1700))) << "forgotten among newer queriers";
  EXPECT_FALSE(pacer.Admit(kLoopback, UnicastPacer::kQueriers, At(1700))) << "still remembered";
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
