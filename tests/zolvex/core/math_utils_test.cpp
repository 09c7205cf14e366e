/*
 * Tests the statistics helpers. calculate_geometric_median returns the k entries nearest the mean
 * and reorders the caller's vector by that distance. The record overload does the same using each
 * record's estimation at the given face index. median takes the middle element per coordinate.
 * calculate_window_std gives a per-column population deviation, while standard_deviation uses the
 * n - 1 sample form. The cosine helpers compare directions and report mismatched lengths.
 */
#include "zolvex/core/math_utils.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "zolvex/core/data_record.h"
#include "zv_test_util.h"

namespace zolvex::math_utils {
namespace {

using Failure = std::pair<ZvStatus_enum, std::string>;

TEST(MathUtils, NearestToTheMeanReordersTheCallersPoints) {
  std::vector<ZvPoint2d_struct> points = {{0, 0}, {10, 0}, {0, 10}, {1, 1}};
  // The mean of the four points is (2.75, 2.75). (1,1) lies about 2.47 away and (0,0) about 3.89,
  // while the other two lie about 7.75 away. So the two nearest are (1,1), then (0,0).
  const auto nearest = calculate_geometric_median(points, 2);
  ASSERT_EQ(nearest.size(), 2u);
  EXPECT_EQ((std::vector<double>{nearest[0].x, nearest[0].y, nearest[1].x, nearest[1].y}),
            (std::vector<double>{1, 1, 0, 0}));
  EXPECT_EQ(points[0].x, 1);
  EXPECT_EQ(points[1].x, 0);
  EXPECT_TRUE(calculate_geometric_median(points, 0).empty());
  // A count above the number of points returns all of them. An empty input throws even when zero
  // points are requested.
  EXPECT_EQ(calculate_geometric_median(points, 99).size(), 4u);  // clamped

  std::vector<ZvPoint2d_struct> none;
  EXPECT_EQ(ZvFailureOf([&] { calculate_geometric_median(none, 0); }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Can't divide by 0."));
}

TEST(MathUtils, NearestToTheMeanOverRecordEstimates) {
  std::vector<std::shared_ptr<DataRecord>> records;
  for (const auto& p : std::vector<ZvPoint2d_struct>{{0, 0}, {10, 0}, {0, 10}, {1, 1}}) {
    // Each record's id equals its index, and its estimation is stored at face index 2.
    records.push_back(DataRecord::create_data_record(1u, records.size()));
    records.back()->set_estimation(p, 2);
  }
  const auto nearest = calculate_geometric_median(records, 2, 2);
  ASSERT_EQ(nearest.size(), 2u);
  EXPECT_EQ(nearest[0]->get_record_id(), 3u);
  EXPECT_EQ(nearest[1]->get_record_id(), 0u);
  // Both the records and the result hold the same shared pointers, and the caller's vector is
  // reordered like the points above.
  EXPECT_EQ(records[0], nearest[0]);

  // Face index 0 holds no estimation in these records, so the call is refused.
  EXPECT_EQ(ZvFailureOf([&] { calculate_geometric_median(records, 1, 0); }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Invalid face index"));
  std::vector<std::shared_ptr<DataRecord>> none;
  EXPECT_EQ(ZvFailureOf([&] { calculate_geometric_median(none, 0, 0); }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Failed to calculate geometric median. Invalid number of records."));
}

TEST(MathUtils, MedianAndDeviations) {
  // The x values sort to 1,1,2,3 and the result is 2, the upper middle element, where averaging
  // the two middles would give 1.5.
  const auto m = median({{3, 0}, {1, 5}, {1, 2}, {2, 2}});
  EXPECT_EQ(m.x, 2);
  EXPECT_EQ(m.y, 2);
  EXPECT_EQ(ZvFailureOf([] { median({}); }).first, ZV_STATUS_INVALID_ARGUMENT);

  std::vector<std::vector<double>> one = {{1, 2}};
  EXPECT_TRUE(calculate_window_std(one).empty());
  std::vector<std::vector<double>> two = {{0, 1}, {2, 1}};
  // The columns {0,2} and {1,1} give 1 and 0. That is the population deviation, since dividing by
  // n - 1 would give about 1.414.
  EXPECT_EQ(calculate_window_std(two), (std::vector<double>{1, 0}));

  struct Case {
    std::vector<double> values;
    double expected;
  };
  // {1,2,3,4} has mean 2.5 and squared deviations summing to 5. Dividing by n - 1 = 3 gives
  // sqrt(5/3). Fewer than two values give 0.
  for (auto c : std::vector<Case>{{{2, 4}, std::sqrt(2.0)}, {{5}, 0}, {{}, 0}, {{1, 2, 3, 4}, std::sqrt(5.0 / 3.0)}}) {
    EXPECT_DOUBLE_EQ(standard_deviation(c.values), c.expected);
  }
  EXPECT_DOUBLE_EQ(euclidean_distance({0, 0}, {3, 4}), 5.0);
}

TEST(MathUtils, CosineMeasures) {
  const std::vector<float> x = {1, 0};
  const std::vector<float> y = {0, 1};
  const std::vector<float> v = {0.3f, -1.7f, 2.2f};
  EXPECT_FLOAT_EQ(get_mold(std::vector<float>{3, 4}), 5.0f);
  // The distance is 1 minus the similarity, so orthogonal vectors are 1 apart and a vector is 0
  // from itself.
  EXPECT_FLOAT_EQ(get_cosine_distance(x, y), 1.0f);
  EXPECT_NEAR(get_cosine_distance(v, v), 0.0f, 1e-6);
  EXPECT_FLOAT_EQ(get_cosine_similarity(x, std::vector<float>{-2, 0}), -1.0f);
  // A zero vector has no direction.
  EXPECT_TRUE(std::isnan(get_cosine_similarity(x, std::vector<float>{0, 0})));
  EXPECT_EQ(ZvFailureOf([&] { get_cosine_distance(x, v); }).first, ZV_STATUS_SIZE_MISMATCH);
}

}  // namespace
}  // namespace zolvex::math_utils
