/*
 * Computes, for matched point pairs of two views, each point's signed value a*x + b*y + c against
 * the epipolar line derived from its partner. The lines come either from a fundamental matrix
 * through OpenCV's computeCorrespondEpilines or from the caller. Both entry points check that
 * every point is an {x, y} pair and turn the lists into matrices. Both then use
 * extract_distance_px, returning the view-1 results followed by the view-2 ones.
 */
#include "zolvex/pipeline/epipolar_constraints.h"

#include <opencv2/calib3d.hpp>

#include "zolvex/core/exception.h"
#include "zolvex/core/opencv_utils.h"

namespace zolvex {
namespace {

cv::Mat points_matrix(const std::vector<std::vector<float>>& points) {
  for (const std::vector<float>& p : points) {
    if (p.size() != 2) throw ZvException("Invalid point: expected x and y", ZV_STATUS_INVALID_ARGUMENT);
  }
  return opencv_utils::to_cv_mat(points);
}

// Reads three consecutive floats as a, b, c; the pointer must reach at least three values.
cv::Point3f line_at(const float* line) {
  if (line == nullptr) throw ZvException("Invalid epipolar line (nullptr)", ZV_STATUS_INVALID_ARGUMENT);
  return {line[0], line[1], line[2]};
}

}  // namespace

std::vector<float> EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(
    std::vector<std::vector<float>>& points1, std::vector<std::vector<float>>& points2, cv::Mat& f) {
  cv::Mat m1 = points_matrix(points1);
  cv::Mat m2 = points_matrix(points2);
  std::vector<cv::Point3f> lines2;
  std::vector<cv::Point3f> lines1;
  // With whichImage 1 the lines lie in image 2, so lines2 is evaluated against view 2's points;
  // with 2 the lines lie in image 1. OpenCV scales each line so that a^2 + b^2 = 1, which makes
  // these results pixel distances.
  cv::computeCorrespondEpilines(m1, 1, f, lines2);
  cv::computeCorrespondEpilines(m2, 2, f, lines1);
  std::vector<float> distances = extract_distance_px(m1, lines1);
  const std::vector<float> second = extract_distance_px(m2, lines2);
  distances.insert(distances.end(), second.begin(), second.end());
  return distances;
}

// Exactly two lines per view are built, so each point list must hold exactly two points, or the
// element-wise product fails on the size mismatch.
std::vector<float> EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(
    std::vector<std::vector<float>>& points1, std::vector<std::vector<float>>& points2, float* lineA1, float* lineA2,
    float* lineB1, float* lineB2) {
  std::vector<cv::Point3f> lines1 = {line_at(lineA1), line_at(lineA2)};
  std::vector<cv::Point3f> lines2 = {line_at(lineB1), line_at(lineB2)};
  cv::Mat m1 = points_matrix(points1);
  cv::Mat m2 = points_matrix(points2);
  std::vector<float> distances = extract_distance_px(m1, lines1);
  const std::vector<float> second = extract_distance_px(m2, lines2);
  distances.insert(distances.end(), second.begin(), second.end());
  return distances;
}

// Row i yields x_i*a_i + y_i*b_i + c_i. For example, point (3, 4) against line (0.6, 0.8, -10)
// gives 1.8 + 3.2 - 10 = -5, i.e. 5 pixels on the negative side.
std::vector<float> EpipolarConstranitsAlgorithm::extract_distance_px(cv::Mat& points,
                                                                     std::vector<cv::Point3f>& lines) {
  // The vector of Point3f is wrapped as an N x 1 three-channel matrix, then viewed as N x 3
  // single-channel floats.
  const cv::Mat abc = cv::Mat(lines).reshape(1, static_cast<int>(lines.size()));  // N x 3
  const cv::Mat ab = abc.colRange(0, 2);
  const cv::Mat c = abc.col(2);
  cv::Mat products;
  // cv::multiply requires points to be N x 2 of the same float type as ab, otherwise OpenCV
  // throws.
  cv::multiply(points, ab, products);
  cv::Mat sums;
  // Summing along dimension 1 collapses each row's two products into one column, giving N x 1.
  cv::reduce(products, sums, 1, cv::REDUCE_SUM);
  const cv::Mat result = sums + c;
  std::vector<float> distances(static_cast<std::size_t>(result.rows));
  for (int i = 0; i < result.rows; ++i) distances[i] = result.at<float>(i, 0);
  return distances;
}

}  // namespace zolvex
