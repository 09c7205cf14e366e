#pragma once

// Shuts an eye in a photograph the way skin does, for the blink tests and the
// eye-variant tool.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tarsin::tools {

// The opening between the lids (the six contour points of the 68-point set),
// grown a little to cover their edges, is filled with the mean colour of the
// cheek below it, with a darker lash line along the lower lid. Grey and
// colour images alike.
inline void PaintShut(cv::Mat& image, const std::vector<cv::Point>& lids) {
  cv::Point2f centre(0, 0);
  for (const cv::Point& p : lids) centre += cv::Point2f(p);
  centre *= 1.f / static_cast<float>(lids.size());
  const float width = static_cast<float>(cv::norm(lids[3] - lids[0]));
  std::vector<cv::Point> grown;
  for (const cv::Point& p : lids) {
    const cv::Point2f d = cv::Point2f(p) - centre;
    grown.emplace_back(cv::Point(cv::Point2f(centre + d * 1.2f + cv::Point2f(0, d.y > 0 ? 1.f : -1.f))));
  }
  cv::Mat cheek = cv::Mat::zeros(image.size(), CV_8U);
  std::vector<cv::Point> below;
  for (const cv::Point& p : grown) below.push_back(p + cv::Point(0, static_cast<int>(0.45f * width)));
  cv::fillConvexPoly(cheek, below, 255);
  const cv::Scalar skin = cv::mean(image, cheek);
  cv::fillConvexPoly(image, grown, skin);
  const std::vector<cv::Point> lash = {lids[0], lids[5], lids[4], lids[3]};
  cv::polylines(image, lash, false, skin * 0.6, 1, cv::LINE_AA);
}

}  // namespace tarsin::tools
