#pragma once

// Signed pixel distances of matched points of two views from each other's
// epipolar lines. Stateless.

#include <vector>

#include <opencv2/core.hpp>

namespace zolvex {

class EpipolarConstranitsAlgorithm {
 public:
  // Point i of view 1 matches point i of view 2; p2^T F p1 = 0. Returns the
  // view-1 distances, then the view-2 ones. A point that is not {x, y}:
  // status 3; lists of different or zero length: OpenCV's error.
  static std::vector<float> calculate_distance_to_epipolar_lines(std::vector<std::vector<float>>& points1,
                                                                 std::vector<std::vector<float>>& points2, cv::Mat& f);
  // The same with given lines (a, b, c; three floats each): A1, A2 for the
  // two view-1 points, B1, B2 for the two view-2 points. Distances in pixels
  // only for lines with a^2 + b^2 = 1. A null line: status 3.
  static std::vector<float> calculate_distance_to_epipolar_lines(std::vector<std::vector<float>>& points1,
                                                                 std::vector<std::vector<float>>& points2,
                                                                 float* lineA1, float* lineA2, float* lineB1,
                                                                 float* lineB2);

 private:
  static std::vector<float> extract_distance_px(cv::Mat& points, std::vector<cv::Point3f>& lines);
};

}  // namespace zolvex
