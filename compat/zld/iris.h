#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace zld {

// Iris of one eye found in an 8-bit grey image from the eye's six contour
// points (68-point order, corners first and fourth): the centre of the
// darkest iris-sized disc inside the contour, then four points on a circle of
// 0.2 times the corner distance, to the right, top, left and bottom.
// Falls back to the contour's centroid when the eye is too small or closed.
std::array<cv::Point2f, 5> locate_iris(const cv::Mat& grey, const std::array<cv::Point2f, 6>& eye);

}  // namespace zld
