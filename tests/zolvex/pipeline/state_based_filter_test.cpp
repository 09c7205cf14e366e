#include "zolvex/pipeline/state_based_filter.h"

#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "zolvex/core/exception.h"

namespace zolvex {
namespace {

using Point = std::vector<double>;

// Records which states asked for a filter reset.
class SpyState : public State<Point> {
 public:
  using State::State;
  void reset_on_state_change(MobilityState state) override { resets.push_back(state); }
  std::vector<MobilityState> resets;
};

TEST(MobilityState, TwoSampleWindowsAreClassifiedByTheSpreadOfBothAxes) {
  struct Case {
    Point a, b;
    MobilityState expected;
  };
  // Thresholds 0.5 and 2.0; a two-sample window has sd |b - a| / 2 per axis.
  const std::vector<Case> cases = {
      {{3, 4}, {3, 4}, ZV_MOBILITY_STATIC},
      {{0, 0}, {1, 1}, ZV_MOBILITY_STATIC},   // sd (0.5, 0.5): "at most" the threshold
      {{0, 0}, {2, 0}, ZV_MOBILITY_DYNAMIC},  // sd (1, 0)
      {{0, 0}, {0, 4}, ZV_MOBILITY_DYNAMIC},  // sd (0, 2): y alone decides
      {{0, 0}, {10, 0}, ZV_MOBILITY_FAST},    // sd (5, 0)
      {{0, 0}, {1, 5}, ZV_MOBILITY_FAST},
      {{0, 0, 0}, {0, 0, 100}, ZV_MOBILITY_STATIC},  // a third axis is ignored
  };
  for (const auto& c : cases) {
    State<Point> state(0.5, 2.0, 3);
    EXPECT_EQ(state.calculate_state(c.a), ZV_MOBILITY_STATIC);
    EXPECT_EQ(state.calculate_state(c.b), c.expected) << c.b[0] << "," << c.b[1];
    EXPECT_EQ(state.get_current_state(), c.expected);
  }
}

TEST(MobilityState, WindowKeepsTheLastHistorySizeSamples) {
  State<Point> state(0.5, 2.0, 3);
  EXPECT_EQ(state.get_current_state(), ZV_MOBILITY_UNKNOWN);
  EXPECT_EQ(state.calculate_state({10, 0}), ZV_MOBILITY_STATIC);
  EXPECT_EQ(state.calculate_state({0, 0}), ZV_MOBILITY_FAST);
  EXPECT_EQ(state.calculate_state({0, 0}), ZV_MOBILITY_FAST);
  // The outlier drops out with the fourth sample.
  EXPECT_EQ(state.calculate_state({0, 0}), ZV_MOBILITY_STATIC);
  EXPECT_EQ(state.get_window_size(), 3u);

  // reset empties the window but keeps the state.
  state.calculate_state({10, 0});
  ASSERT_EQ(state.get_current_state(), ZV_MOBILITY_FAST);
  state.reset();
  EXPECT_EQ(state.get_window_size(), 0u);
  EXPECT_EQ(state.get_current_state(), ZV_MOBILITY_FAST);
  EXPECT_EQ(state.calculate_state({50, 50}), ZV_MOBILITY_STATIC);
}

TEST(MobilityState, OnlyEnteringStillnessAsksForAReset) {
  SpyState state(0.5, 2.0, 2);
  state.calculate_state({0, 0});   // unknown -> static
  state.calculate_state({0, 0});   // static -> static
  state.calculate_state({2, 0});   // -> dynamic
  state.calculate_state({12, 0});  // -> fast
  state.calculate_state({12, 0});  // -> static
  EXPECT_EQ(state.resets, (std::vector<MobilityState>{ZV_MOBILITY_STATIC, ZV_MOBILITY_STATIC}));
}

TEST(MobilityState, BadParametersAndShortSamplesAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [s, d] : {std::pair{nan, 2.0}, {0.5, nan}, {-0.5, 2.0}, {0.5, -1.0}}) {
    try {
      State<Point>(s, d, 3);
      ADD_FAILURE() << s << " " << d;
    } catch (const ZvException& e) {
      EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  State<Point> state(0.5, 2.0, 3);
  for (const Point& p : {Point{}, Point{1.0}}) {
    try {
      state.calculate_state(p);
      ADD_FAILURE() << "size " << p.size();
    } catch (const ZvException& e) {
      EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  EXPECT_EQ(state.get_window_size(), 0u);
}

// Q 5, R 100; 30 Hz one-euro with beta 0, so without time stamps the slow
// filter is a low-pass with alpha 2pi / (2pi + 30). History 2.
StateBasedKalmanOneEuroFilter make_filter() {
  return StateBasedKalmanOneEuroFilter(5.0, 100.0, 30.0, 0.0, 1.0, 1.0, 0.0, 0.5, 2.0, 2);
}

Point step(StateBasedKalmanOneEuroFilter& filter, const Point& p) {
  filter.calculate_state(p);
  return filter.filter(p, {0.0});
}

TEST(StateBasedKalmanOneEuroFilter, ReturningToStillnessRestartsTheKalmanFilter) {
  auto filter = make_filter();
  EXPECT_EQ(step(filter, {0, 0}), (Point{0, 0}));     // static: Kalman's first sample
  EXPECT_EQ(step(filter, {10, 0}), (Point{10, 0}));   // fast: unfiltered
  ASSERT_EQ(filter.get_current_state(), ZV_MOBILITY_FAST);
  // Back to still: without the restart the Kalman filter would give ~1.47.
  EXPECT_EQ(step(filter, {10, 0}), (Point{10, 0}));
  ASSERT_EQ(filter.get_current_state(), ZV_MOBILITY_STATIC);
  const Point next = step(filter, {10.4, 0});
  EXPECT_NEAR(next[0], 10.0 + 0.4 * 6.0 / 106.0, 1e-12);
}

TEST(StateBasedKalmanOneEuroFilter, EnteringSlowMotionKeepsTheOneEuroHistory) {
  auto filter = make_filter();
  step(filter, {0, 0});
  step(filter, {10, 0});
  step(filter, {10, 0});
  const Point out = step(filter, {12, 0});
  ASSERT_EQ(filter.get_current_state(), ZV_MOBILITY_DYNAMIC);
  // The one-euro filters saw 0, 10, 10, 12 all along.
  const double a = 6.283185307179586 / (6.283185307179586 + 30.0);
  double expected = 0.0;
  for (double v : {10.0, 10.0, 12.0}) {
    expected += a * (v - expected);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0], expected, 1e-12);
  EXPECT_NEAR(out[0], 4.69376, 1e-5);
  EXPECT_DOUBLE_EQ(out[1], 0.0);
}

TEST(StateBasedFilter, ReturnsNothingBeforeTheFirstClassificationAndPassesFailuresOn) {
  auto filter = make_filter();
  EXPECT_TRUE(filter.filter({1, 2}, {0.0}).empty());
  filter.calculate_state({1, 2});
  // A short point fails in the first filter run, whatever the state.
  try {
    filter.filter({1}, {0.0});
    ADD_FAILURE() << "short point accepted";
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
  }
  // A repeated positive stamp no longer fails in the one-euro filters.
  filter.filter({1, 2}, {1.0});
  EXPECT_EQ(filter.filter({1, 2}, {1.0}).size(), 2u);
}

}  // namespace
}  // namespace zolvex
