// The limits on what a data client sends and takes, driven by a clock of the
// test's own: clients of the wire keep their place for as long as they stay,
// and a client that piles up subscriptions, or takes nothing of what waits
// for it, does not.

#include "headTracking/service/windows/ipc/clientLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"
#include "headTracking/service/windows/ipc/zmqSocketMonitor.h"

namespace tarsin::head::service::ipc {
namespace {

using namespace std::chrono_literals;

// Bytes a libzmq 4.3 SUB client sends: connecting with its first
// subscription, a heartbeat, subscribing and cancelling a message type.
constexpr uint64_t kConnect = 107;
constexpr uint64_t kHeartbeat = 9;
constexpr uint64_t kSubscribe = 16;
constexpr uint64_t kCancel = 13;

struct Step {
  LimitClock::duration every;
  std::vector<uint64_t> bytes;  // sent in turn, one per step
};

// Seconds until a client that connects and then sends `step` forever is
// over its budget, sampled as the server does (every 20 ms); -1 when it
// never is within `span`.
double SecondsUntilCutOff(const Step& step, LimitClock::duration span) {
  LimitClock::time_point now{};
  ByteBudget budget(kSubscriberBurstBytes, kSubscriberBytesPerSecond, now);
  uint64_t sent = kConnect;
  auto next = now + step.every;
  size_t turn = 0;
  for (const auto end = now + span; now < end; now += ZmqSocketMonitor::kWatchPeriod) {
    while (next <= now) {
      sent += step.bytes[turn++ % step.bytes.size()];
      next += step.every;
    }
    if (!budget.Spend(sent, now)) {
      return std::chrono::duration<double>(now.time_since_epoch()).count();
    }
  }
  return -1;
}

TEST(ByteBudget, ClientsOfTheWireStayPilesAndFloodsDoNot) {
  const struct Case {
    const char* what;
    Step step;
    bool stays;
  } cases[] = {
      {"heartbeats every 5 s", {5s, {kHeartbeat}}, true},
      {"heartbeats every second", {1s, {kHeartbeat}}, true},
      {"heartbeats every 250 ms", {250ms, {kHeartbeat}}, true},
      {"heartbeats every 100 ms", {100ms, {kHeartbeat}}, true},
      // 148 bytes a second: the most a client of the wire sends.
      {"heartbeats every 100 ms, subscribing and cancelling a type twice a second each",
       {100ms,
        {kHeartbeat + kSubscribe, kHeartbeat, kHeartbeat + kCancel, kHeartbeat, kHeartbeat, kHeartbeat + kSubscribe,
         kHeartbeat, kHeartbeat + kCancel, kHeartbeat, kHeartbeat}},
       true},
      {"heartbeats every 50 ms", {50ms, {kHeartbeat}}, false},
      {"distinct 2-byte topics, forty a second", {25ms, {5}}, false},
      {"a subscription of the longest topic five times a second", {200ms, {kMaxSubscriptionSize + 2}}, false},
  };
  for (const auto& c : cases) {
    const double cut = SecondsUntilCutOff(c.step, 24h);
    if (c.stays) {
      EXPECT_EQ(cut, -1) << c.what << ": cut off after " << cut << " s";
    } else {
      EXPECT_GT(cut, 0) << c.what << ": never cut off";
    }
  }
}

TEST(ByteBudget, ABurstPastItsSizeIsOverAtOnceAndTheBudgetRefillsOnlyToIt) {
  LimitClock::time_point now{};
  ByteBudget budget(kSubscriberBurstBytes, kSubscriberBytesPerSecond, now);
  EXPECT_TRUE(budget.Spend(kSubscriberBurstBytes, now));
  now += 1h;  // a long silence refills it only to its size
  EXPECT_TRUE(budget.Spend(2 * kSubscriberBurstBytes, now));
  EXPECT_FALSE(budget.Spend(2 * kSubscriberBurstBytes + 1, now));

  ByteBudget fresh(kSubscriberBurstBytes, kSubscriberBytesPerSecond, now);
  EXPECT_FALSE(fresh.Spend(kSubscriberBurstBytes + 1, now));
}

TEST(LinePacer, OneLineASecondSayingHowManyWereLeftOut) {
  LimitClock::time_point now{};
  LinePacer pacer;
  uint64_t leftOut = 99;
  EXPECT_TRUE(pacer.Admit(now, leftOut));
  EXPECT_EQ(leftOut, 0u);
  for (int i = 0; i < 5; ++i) {
    now += 100ms;
    EXPECT_FALSE(pacer.Admit(now, leftOut));
  }
  now += 600ms;
  EXPECT_TRUE(pacer.Admit(now, leftOut));
  EXPECT_EQ(leftOut, 5u);
}

TEST(ReadWatch, StallsOnlyWhileBytesWaitAndNothingIsTaken) {
  LimitClock::time_point now{};
  ReadWatch watch(now);
  watch.Sample(1000, 0, now);
  now += 10s;
  watch.Sample(1000, 0, now);  // nothing to take: not stalled
  EXPECT_EQ(watch.Stalled(now), 0s);
  now += 1s;
  watch.Sample(1000, 400, now);
  now += 3s;
  watch.Sample(1000, 800, now);
  EXPECT_EQ(watch.Stalled(now), 4s) << "since the last look that found nothing waiting";
  now += 100ms;
  watch.Sample(1200, 800, now);  // a slow reader takes a little
  EXPECT_EQ(watch.Stalled(now), 0s);
  now += 6s;
  watch.Sample(1200, 800, now);
  EXPECT_GE(watch.Stalled(now), kIdlePlaceTimeout);
}

}  // namespace
}  // namespace tarsin::head::service::ipc
