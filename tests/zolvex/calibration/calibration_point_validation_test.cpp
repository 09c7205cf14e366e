/*
 * Tests a check that accepts a calibration point when its estimates settle near the target. The
 * median estimate must lie within a distance limit, the first constructor argument, and their
 * spread must stay within a fixation limit, the second. Each rejection logs a warning naming why
 * it failed, and LogCapture collects the warnings as text for comparison. The last tests drive the
 * clock behind log::call_failures to show a repeated warning being held back and summarised at
 * most once a second.
 */
#include "zolvex/calibration/calibration_point_validation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "zolvex/core/data_record.h"
#include "zolvex/core/log_capture.h"
#include "zolvex/core/logging.h"

using namespace zolvex;
using zolvex::calibration::utils::CalibrationPointValidation;

namespace {

// Builds one single-source record per estimate, with the record id taken from its position in the
// list.
std::vector<std::shared_ptr<DataRecord>> records(const std::vector<ZvPoint2d_struct>& estimates) {
  std::vector<std::shared_ptr<DataRecord>> result;
  for (const auto& p : estimates) {
    auto record = DataRecord::create_data_record(1, result.size());
    record->set_estimation(p, 0);
    result.push_back(record);
  }
  return result;
}

}  // namespace

TEST(CalibrationPointValidation, SteadyEstimatesNearTheTargetPass) {
  LogCapture log(spdlog::level::warn);
  CalibrationPointValidation validation(6.0, 3.0);
  // Median (11, 10), distance 1, spread 0.5773503.
  EXPECT_TRUE(validation.validate({10, 10}, records({{10, 10}, {11, 10}, {12, 10}})));
  CalibrationPointValidation tight(1.0, 0.5773502);
  // A spread of 0.57735026919 exceeds 0.5773502, so the fixation check fails and logs the only
  // warning seen across these three calls.
  EXPECT_FALSE(tight.validate({10, 10}, records({{10, 10}, {11, 10}, {12, 10}})));
  // The distance exactly at its limit, the spread (0.57735026919) just below.
  tight.update_threshold(1.0, 0.5773503);
  EXPECT_TRUE(tight.validate({10, 10}, records({{10, 10}, {11, 10}, {12, 10}})));
  EXPECT_EQ(log.text(), "warning Calibration point has no fixation\n");
}

TEST(CalibrationPointValidation, RejectionsSayWhy) {
  LogCapture log(spdlog::level::warn);
  const auto frames = records({{3, 4}, {3, 4}, {9, 12}, {-3, -4}});
  // Median (3, 4) at distance 5, spread 5.7735027.
  CalibrationPointValidation validation(6.0, 3.0);
  // The distances from the median are 0, 0, 10 and 10. The median's distance of 5 is within 6, but
  // the spread of 5.77 exceeds 3, so the point has no fixation.
  EXPECT_FALSE(validation.validate({0, 0}, frames));
  EXPECT_EQ(log.text(), "warning Calibration point has no fixation\n");
  validation.update_threshold(6.0, 6.0);
  EXPECT_TRUE(validation.validate({0, 0}, frames));

  log.clear();
  validation.update_threshold(4.9, 6.0);
  // A distance of 5 exceeds 4.9 while the spread is within 6, so the warning names distance and
  // prints the median to six decimals.
  EXPECT_FALSE(validation.validate({0, 0}, frames));
  EXPECT_EQ(log.text(), "warning The calibration point predictions are too far : 3.000000,4.000000\n");
}

TEST(CalibrationPointValidation, EdgeCases) {
  LogCapture log(spdlog::level::warn);
  CalibrationPointValidation validation(2.0, 0.0);
  // An empty list is refused without any warning.
  EXPECT_FALSE(validation.validate({0, 0}, {}));
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(validation.validate({0, 0}, records({{2, 0}})));  // one record: spread 0, distance at the limit
  // A distance of 2.1 is just over the limit of 2.
  EXPECT_FALSE(validation.validate({0, 0}, records({{2.1, 0}})));

  CalibrationPointValidation exact(0.0, 0.0);
  EXPECT_TRUE(exact.validate({1, 1}, records({{1, 1}, {1, 1}})));
  // With zero limits, only exact agreement passes; an offset of 1e-6 fails.
  EXPECT_FALSE(exact.validate({1, 1}, records({{1, 1}, {1, 1.000001}})));

  log.clear();
  std::chrono::steady_clock::time_point now{};
  // Replaces the clock so the test decides when a second has passed between repeated warnings.
  log::call_failures().reset_for_testing([&] { return now; });
  CalibrationPointValidation loose(100, 100);
  // A NaN in any estimate rejects the point as not finite, however loose the limits are.
  EXPECT_FALSE(loose.validate({0, 0}, records({{std::nan(""), 0}, {1, 1}})));
  now += std::chrono::seconds(1);  // a second apart: each is written
  // A NaN in the target is refused in the same way.
  EXPECT_FALSE(loose.validate({NAN, 0}, records({{1, 1}})));
  EXPECT_EQ(log.text(),
            "warning The calibration point predictions are not finite\nwarning The calibration point predictions are "
            "not finite\n");
}

// The asynchronous calibrator checks a point that never holds still on every
// frame it adds: a reason is written once, then once a second with how often
// it came and its latest values.
TEST(CalibrationPointValidation, ARejectionOnEveryFrameIsWrittenOnceASecond) {
  LogCapture log(spdlog::level::warn);
  std::chrono::steady_clock::time_point now{};
  log::call_failures().reset_for_testing([&] { return now; });
  CalibrationPointValidation validation(1.0, 100.0);
  // Thirty rejections 33 ms apart span 990 ms, so only the first is written and the other 29 are
  // counted.
  for (int i = 0; i < 30; ++i) {  // a second of frames at 30 a second, each a little further away
    EXPECT_FALSE(validation.validate({0, 0}, records({{3.0 + i, 4}})));
    now += std::chrono::milliseconds(33);
  }
  EXPECT_EQ(log.text(), "warning The calibration point predictions are too far : 3.000000,4.000000\n");
  log.clear();
  now += std::chrono::milliseconds(10);
  // The clock now stands 1000 ms after the first warning, so this one is written with the latest
  // median and the 29 held back.
  EXPECT_FALSE(validation.validate({0, 0}, records({{40, 4}})));
  EXPECT_EQ(log.text(),
            "warning The calibration point predictions are too far : 40.000000,4.000000 (29 more since it was last "
            "written)\n");
  log.clear();
  EXPECT_FALSE(validation.validate({0, 0}, records({{41, 4}})));
  now += std::chrono::seconds(1);
  // The rejection at 392 was held back. When the next call passes a second later, it writes that
  // held-back warning, marked as having stopped.
  EXPECT_TRUE(validation.validate({0, 0}, records({{0.5, 0}})));
  EXPECT_EQ(log.text(),
            "warning The calibration point predictions are too far : 41.000000,4.000000 (1 more since it was last "
            "written, then it stopped)\n");
}
