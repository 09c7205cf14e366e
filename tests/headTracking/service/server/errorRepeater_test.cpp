// When an engine error is said again: every two seconds while its fault
// lasts, never after frames flow, and always the last error reported.

#include "headTracking/service/server/errorRepeater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tarsin::head::service {
namespace {

using Clock = ErrorSchedule::Clock;
using std::chrono::milliseconds;

TEST(ErrorSchedule, RepeatsTheLastErrorEveryIntervalUntilCleared) {
  const Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  const ErrorSchedule::Error lost{5, "RealSense camera lost: unplugged"};
  const ErrorSchedule::Error noConfig{4, "no valid config"};

  // Each step: something happens at a time; then what is due at that time.
  struct Step {
    int ms;
    std::optional<ErrorSchedule::Error> published;  // else a check only
    bool clear;
    std::optional<ErrorSchedule::Error> due;
  };
  const Step steps[] = {
      {0, std::nullopt, false, std::nullopt},  // nothing reported yet
      {0, noConfig, false, std::nullopt},      // published just now
      {1999, std::nullopt, false, std::nullopt},
      {2000, std::nullopt, false, noConfig},
      {2001, std::nullopt, false, std::nullopt},  // taken: due 2 s on
      {2500, lost, false, std::nullopt},          // a new error replaces it and starts the interval again
      {4000, std::nullopt, false, std::nullopt},
      {4600, std::nullopt, false, lost},  // late: due 2 s after this, not after 4500
      {6500, std::nullopt, false, std::nullopt},
      {6600, std::nullopt, false, lost},
      {7000, std::nullopt, true, std::nullopt},  // frames flow
      {60000, std::nullopt, false, std::nullopt},
      {61000, lost, false, std::nullopt},  // the camera is lost again
      {63000, std::nullopt, false, lost},
  };
  ErrorSchedule schedule;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ms);
    if (step.published) {
      schedule.Published(*step.published, at(step.ms));
      EXPECT_EQ(schedule.Due(), at(step.ms) + ErrorSchedule::kInterval);
    }
    if (step.clear) {
      schedule.Clear();
      EXPECT_FALSE(schedule.Due());
    }
    EXPECT_EQ(schedule.TakeDue(at(step.ms)), step.due);
  }
}

}  // namespace
}  // namespace tarsin::head::service
