// Signed distances from epipolar lines, with a fundamental matrix and with
// given lines.

#include "zolvex/pipeline/epipolar_constraints.h"

#include <gtest/gtest.h>

#include "stage_test_util.h"

namespace zolvex {
namespace {

using testing::thrown_by;
using Points = std::vector<std::vector<float>>;

// Sizes must match first; each value is then compared within 1e-5 with its index in the message.
void expect_values(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "value " << i;
}

// Two views side by side: the epipolar line of (x, y) is the row y.
cv::Mat side_by_side() { return (cv::Mat_<float>(3, 3) << 0, 0, 0, 0, 0, -1, 0, 1, 0); }

TEST(EpipolarConstraints, DistancesWithAFundamentalMatrix) {
  const struct {
    const char* name;
    Points view1, view2;
    std::vector<float> expected;
  } kCases[] = {
      {"three rows apart", {{50, 100}, {70, 100}}, {{40, 103}, {90, 103}}, {-3, -3, -3, -3}},
      {"on their lines", {{50, 100}, {10, 7}}, {{300, 100}, {0, 7}}, {0, 0, 0, 0}},
      {"one point", {{5, 20}}, {{5, 18}}, {2, 2}},
  };
  for (auto c : kCases) {
    SCOPED_TRACE(c.name);
    cv::Mat f = side_by_side();
    expect_values(EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(c.view1, c.view2, f), c.expected);
  }
}

// The first two lines are used with the view1 points and the last two with the view2 points: 50 -
// 10 = 40, 70 - 10 = 60, 103 - 100 = 3 and -103 + 100 = -3.
TEST(EpipolarConstraints, DistancesWithGivenLines) {
  Points view1 = {{50, 100}, {70, 100}};
  Points view2 = {{40, 103}, {90, 103}};
  float a[3] = {1, 0, -10};
  float b1[3] = {0, 1, -100};
  float b2[3] = {0, -1, 100};
  expect_values(EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(view1, view2, a, a, b1, b2),
                {40, 60, 3, -3});
  // A null line pointer is refused with INVALID_ARGUMENT.
  EXPECT_EQ(thrown_by([&] {
              EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(view1, view2, a, nullptr, b1, b2);
            }).status,
            ZV_STATUS_INVALID_ARGUMENT);
}

// A point is exactly {x, y}: longer or shorter rows would be misread.
TEST(EpipolarConstraints, PointsMustHaveTwoValues) {
  cv::Mat f = side_by_side();
  float line[3] = {0, 1, 0};
  // Every row is checked, not only the first: a valid row followed by a three-value row is
  // refused, in either point list and for both overloads.
  for (Points bad : {Points{{1, 2}, {3, 4, 5}}, Points{{1, 2, 3}, {4, 5, 6}}, Points{{1}, {2}}}) {
    Points good = {{1, 2}, {3, 4}};
    EXPECT_EQ(thrown_by([&] { EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(bad, good, f); })
                  .status,
              ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(thrown_by([&] {
                EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(good, bad, line, line, line, line);
              }).status,
              ZV_STATUS_INVALID_ARGUMENT);
  }
}

}  // namespace
}  // namespace zolvex
