#include "compat/zld/iris.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace zld {
namespace {

constexpr float kRadiusPerCornerDistance = 0.2f;
// Eyes are searched at a scale where they are at least this wide, so the
// darkest-disc search has room for sub-pixel detail.
constexpr float kMinWorkingEyeWidth = 40.0f;
constexpr float kMaxUpscale = 4.0f;
// Contour area, in squared corner distances, below which the eye counts as closed.
constexpr double kMinOpenArea = 0.04;
// The darkest disc must be this much darker than the eye's mean grey level.
constexpr double kMinContrast = 4.0;

std::array<cv::Point2f, 5> circle_points(cv::Point2f centre, float radius) {
  return {centre, centre + cv::Point2f(radius, 0), centre + cv::Point2f(0, -radius),
          centre + cv::Point2f(-radius, 0), centre + cv::Point2f(0, radius)};
}

}  // namespace

std::array<cv::Point2f, 5> locate_iris(const cv::Mat& grey, const std::array<cv::Point2f, 6>& eye) {
  cv::Point2f centroid(0, 0);
  for (const cv::Point2f& p : eye) centroid += p;
  centroid *= 1.0f / 6.0f;
  const float corner_distance = static_cast<float>(cv::norm(eye[0] - eye[3]));
  const float radius = kRadiusPerCornerDistance * corner_distance;
  if (grey.empty() || grey.type() != CV_8UC1 || corner_distance < 4.0f || !std::isfinite(corner_distance))
    return circle_points(centroid, radius);

  const std::vector<cv::Point2f> outline(eye.begin(), eye.end());
  // A (nearly) closed eye shows no iris to search for.
  if (cv::contourArea(outline) < kMinOpenArea * corner_distance * corner_distance)
    return circle_points(centroid, radius);

  cv::Rect2f bounds = cv::boundingRect(outline);
  cv::Rect roi(cv::Point(static_cast<int>(std::floor(bounds.x - radius)), static_cast<int>(std::floor(bounds.y - radius))),
               cv::Point(static_cast<int>(std::ceil(bounds.br().x + radius)) + 1,
                         static_cast<int>(std::ceil(bounds.br().y + radius)) + 1));
  roi &= cv::Rect(0, 0, grey.cols, grey.rows);
  if (roi.width < 3 || roi.height < 3) return circle_points(centroid, radius);

  const float scale = std::clamp(kMinWorkingEyeWidth / corner_distance, 1.0f, kMaxUpscale);
  cv::Mat patch;
  cv::resize(grey(roi), patch, cv::Size(), scale, scale, cv::INTER_LINEAR);
  patch.convertTo(patch, CV_32F);
  const float r = radius * scale;
  cv::GaussianBlur(patch, patch, cv::Size(), std::max(0.8f, 0.15f * r));

  // Mean brightness over a disc a little smaller than the iris.
  const int disc = std::max(1, static_cast<int>(std::lround(0.7f * r)));
  cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * disc + 1, 2 * disc + 1));
  kernel.convertTo(kernel, CV_32F, 1.0 / cv::sum(kernel)[0]);
  cv::Mat darkness;
  cv::filter2D(patch, darkness, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);

  // Patch coordinates of a source pixel centre p: (p - roi.tl + 0.5) * scale - 0.5.
  auto to_patch = [&](cv::Point2f p) {
    return cv::Point2f((p.x - roi.x + 0.5f) * scale - 0.5f, (p.y - roi.y + 0.5f) * scale - 0.5f);
  };
  auto to_image = [&](cv::Point2f q) {
    return cv::Point2f((q.x + 0.5f) / scale - 0.5f + roi.x, (q.y + 0.5f) / scale - 0.5f + roi.y);
  };
  std::vector<cv::Point> contour;
  for (const cv::Point2f& p : eye) {
    const cv::Point2f q = to_patch(p);
    contour.emplace_back(static_cast<int>(std::lround(q.x)), static_cast<int>(std::lround(q.y)));
  }
  cv::Mat mask = cv::Mat::zeros(patch.size(), CV_8U);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{contour}, cv::Scalar(255));
  if (cv::countNonZero(mask) < 4) return circle_points(centroid, radius);

  double lowest = 0;
  cv::Point darkest;
  cv::minMaxLoc(darkness, &lowest, nullptr, &darkest, nullptr, mask);
  const double mean_inside = cv::mean(patch, mask)[0];
  if (mean_inside - lowest < kMinContrast) return circle_points(centroid, radius);

  // Sub-pixel centre: darkness-weighted mean of the contour's pixels near the
  // darkest disc.
  double sum_w = 0, sum_x = 0, sum_y = 0;
  const int reach = static_cast<int>(std::ceil(r));
  for (int y = std::max(0, darkest.y - reach); y <= std::min(patch.rows - 1, darkest.y + reach); ++y) {
    for (int x = std::max(0, darkest.x - reach); x <= std::min(patch.cols - 1, darkest.x + reach); ++x) {
      if (mask.at<uint8_t>(y, x) == 0) continue;
      const double dx = x - darkest.x, dy = y - darkest.y;
      if (dx * dx + dy * dy > static_cast<double>(r) * r) continue;
      const double w = mean_inside - patch.at<float>(y, x);
      if (w <= 0) continue;
      sum_w += w;
      sum_x += w * x;
      sum_y += w * y;
    }
  }
  cv::Point2f centre(static_cast<float>(darkest.x), static_cast<float>(darkest.y));
  if (sum_w > 0) centre = cv::Point2f(static_cast<float>(sum_x / sum_w), static_cast<float>(sum_y / sum_w));
  return circle_points(to_image(centre), radius);
}

}  // namespace zld
