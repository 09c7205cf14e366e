// The Kalman filter class, used as a client would: ZvVector<double> offers
// only its size constructor, begin, its move constructor and destructor.

#include <zolvex/zolvex.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "api_test_util.h"
#include "zolvex/core/log_capture.h"

namespace zolvex {
namespace {

using testing::has_line;
using testing::thrown_by;

// Copying through begin() relies on the size constructor having already made list.size() writable
// elements.
common::ZvVector<double> values(std::initializer_list<double> list) {
  common::ZvVector<double> v(list.size());
  std::copy(list.begin(), list.end(), v.begin());
  return v;
}

// The filter keeps its state between calls, so each pair returned depends on every earlier
// measurement given to the same object.
std::pair<double, double> filter(ZvKalmanFilter& kalman, double x, double y) {
  common::ZvVector<double> out = kalman.estimate(values({x, y}));
  return {out.begin()[0], out.begin()[1]};
}

class KalmanTest : public ::testing::Test {
 protected:
  ZolvexContext context_;
  LogCapture log_;
};

TEST_F(KalmanTest, ReferenceSequenceWithTheDefaults) {
  ZvKalmanFilterConfig config;
  EXPECT_EQ(config.get_Q_value(), 5.0);
  EXPECT_EQ(config.get_R_value(), 100.0);
  ZvKalmanFilter kalman(context_, config);
  // The first measurement is returned as it is. With K = 6/106, x becomes 10 + 6/106 × (20 − 10) =
  // 10.566…. The variance then shrinks to 6 × 100/106, and adding Q = 5 gives K ≈ 0.0963, so x =
  // 10.566 + 0.0963 × 9.434 ≈ 11.475. y stays 20 because every y measurement is 20.
  const struct {
    double x, y, fx, fy;
  } kSteps[] = {
      {10, 20, 10, 20},
      {20, 20, 10.566037735849056, 20},  // K = 6 / 106
      {20, 20, 11.474850809889173, 20},
  };
  for (const auto& s : kSteps) {
    const auto [x, y] = filter(kalman, s.x, s.y);
    EXPECT_DOUBLE_EQ(x, s.fx);
    EXPECT_DOUBLE_EQ(y, s.fy);
  }
  EXPECT_EQ(log_.text(), "") << "the filter classes write no lines";
}

// With R = 0 the gain is 1, so every estimate equals its measurement exactly.
TEST_F(KalmanTest, NoMeasurementNoiseFollowsTheMeasurement) {
  ZvKalmanFilterConfig config;
  config.set_R_value(0.0);
  ZvKalmanFilter kalman(context_, config);
  for (const auto& [x, y] : {std::pair{1.0, -2.0}, {7.5, 3.25}, {-100.0, 0.0}}) {
    EXPECT_EQ(filter(kalman, x, y), std::pair(x, y));
  }
}

// Changing the config after construction must not reach kalman, so its results match those of a
// filter built from fresh defaults.
TEST_F(KalmanTest, TheConfigurationIsReadOnce) {
  ZvKalmanFilterConfig config;
  ZvKalmanFilter kalman(context_, config);
  config.set_Q_value(1e6);
  config.set_R_value(0.0);
  ZvKalmanFilter reference(context_, ZvKalmanFilterConfig());
  filter(kalman, 0, 0);
  filter(reference, 0, 0);
  EXPECT_EQ(filter(kalman, 50, -50), filter(reference, 50, -50));

  ZvKalmanFilter moved(std::move(kalman));
  EXPECT_EQ(filter(moved, 50, -50), filter(reference, 50, -50)) << "the state moves along";
  // The moved-from filter refuses further use with INVALID_OBJECT instead of computing from an
  // emptied state.
  EXPECT_EQ(thrown_by([&] { filter(kalman, 0, 0); }).status, ZV_STATUS_INVALID_OBJECT);
}

TEST_F(KalmanTest, RefusesOtherLengthsAndUnusableNoise) {
  ZvKalmanFilter kalman(context_, ZvKalmanFilterConfig());
  // The lengths 0, 1 and 3 lie on both sides of the required 2, and the message names each one.
  for (std::size_t length : {0u, 1u, 3u}) {
    log_.clear();
    const auto t = thrown_by([&] { kalman.estimate(common::ZvVector<double>(length)); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT) << length;
    EXPECT_EQ(t.message, "Failed to calculate kalman filter with status: Invalid measurement size: " +
                             std::to_string(length) + " (expected 2: x and y).");
    EXPECT_TRUE(has_line(log_.text(), "error " + t.message));
  }
  // A refused measurement leaves the filter unstarted, so the next one is returned unchanged, just
  // like a first measurement.
  EXPECT_EQ(filter(kalman, 3, 4), std::pair(3.0, 4.0)) << "a refused measurement is not the first one";

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each pair breaks one rule: both zero, negative Q, negative R, NaN Q, infinite R.
  const std::pair<double, double> kNoise[] = {{0, 0}, {-1, 100}, {5, -1}, {nan, 100}, {5, INFINITY}};
  for (const auto& [q, r] : kNoise) {
    ZvKalmanFilterConfig config;
    config.set_Q_value(q);
    config.set_R_value(r);
    const auto t = thrown_by([&] { ZvKalmanFilter(context_, config); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT) << q << " " << r;
    EXPECT_EQ(t.message, "Invalid Kalman parameters. Q and R should be finite, >= 0 and not both 0.");
  }
}

}  // namespace
}  // namespace zolvex
