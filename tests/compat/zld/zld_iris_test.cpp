// Iris location on drawn eyes with a known iris position.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "compat/zld/iris.h"

namespace {

// Corners at x 10 and 50 (so the iris radius is 8), lids 8 px above and below.
const std::array<cv::Point2f, 6> kEye = {cv::Point2f(10, 20), {23, 12}, {37, 12}, {50, 20}, {37, 28}, {23, 28}};

// Returns a 60x40 grey image: the eye contour at 225 on a 170 background, then an iris disc of
// radius 8 at 70 with a pupil of radius 3 at 20, and optionally a white highlight, all cut to the
// inside of the contour.
cv::Mat draw_eye(cv::Point2f iris, bool highlight) {
  cv::Mat grey(40, 60, CV_8U, cv::Scalar(170));
  std::vector<cv::Point> outline;
  for (const cv::Point2f& p : kEye) outline.emplace_back(cv::Point(p));
  cv::fillPoly(grey, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(225), cv::LINE_AA);
  // Drawn at 16x sub-pixel precision so fractional centres count.
  const int shift = 4;
  // The centre is scaled by 16 = 2^shift and truncated, so 23.5 becomes 376 and is drawn at 23.5;
  // only sixteenths survive, and the cases use halves and quarters.
  const cv::Point c(static_cast<int>(iris.x * 16), static_cast<int>(iris.y * 16));
  // The mask is drawn without anti-aliasing, so the copy below has a hard edge at the lids.
  cv::Mat eye_only(grey.size(), CV_8U, cv::Scalar(0));
  cv::fillPoly(eye_only, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255));
  cv::Mat iris_layer = grey.clone();
  cv::circle(iris_layer, c, 8 * 16, cv::Scalar(70), cv::FILLED, cv::LINE_AA, shift);
  cv::circle(iris_layer, c, 3 * 16, cv::Scalar(20), cv::FILLED, cv::LINE_AA, shift);
  // A 1 px white spot 2 px right of and 2 px above the centre.
  if (highlight) cv::circle(iris_layer, c + cv::Point(2 * 16, -2 * 16), 16, cv::Scalar(255), cv::FILLED, cv::LINE_AA, shift);
  iris_layer.copyTo(grey, eye_only);  // the lids hide what lies outside the contour
  return grey;
}

TEST(IrisLocation, FindsTheIrisCentreInsideTheEye) {
  const struct {
    const char* name;
    cv::Point2f iris;
    bool highlight;
  } kCases[] = {{"looking ahead", {30, 20}, false},
                {"looking left", {23.5f, 20.5f}, false},
                {"looking right, up", {37.25f, 18.75f}, false},
                {"with a specular highlight", {30, 20}, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The centre must be within 0.75 px; the other four points are the centre moved by the radius
    // right, up, left and down, checked to 1e-4, so the radius comes from the corners and not from
    // the image.
    const std::array<cv::Point2f, 5> found = zld::locate_iris(draw_eye(c.iris, c.highlight), kEye);
    EXPECT_NEAR(found[0].x, c.iris.x, 0.75);
    EXPECT_NEAR(found[0].y, c.iris.y, 0.75);
    EXPECT_NEAR(found[1].x - found[0].x, 8.0, 1e-4) << "radius is a fifth of the corner distance";
    EXPECT_NEAR(found[2].y - found[0].y, -8.0, 1e-4);
    EXPECT_NEAR(found[3].x - found[0].x, -8.0, 1e-4);
    EXPECT_NEAR(found[4].y - found[0].y, 8.0, 1e-4);
  }
}

// In each case here the search has nothing to work on, and the centre must equal the mean of the
// six contour points.
TEST(IrisLocation, FallsBackToTheContourCentreWhenThereIsNothingToSearch) {
  const cv::Mat grey(40, 60, CV_8U, cv::Scalar(120));
  // closed has zero height, tiny is 3 px wide, off_image lies wholly at negative coordinates, and
  // the last case passes an empty image.
  const std::array<cv::Point2f, 6> closed = {cv::Point2f(10, 20), {23, 20}, {37, 20}, {50, 20}, {37, 20}, {23, 20}};
  const std::array<cv::Point2f, 6> tiny = {cv::Point2f(10, 20), {11, 19}, {12, 19}, {13, 20}, {12, 21}, {11, 21}};
  const std::array<cv::Point2f, 6> off_image = {cv::Point2f(-90, -20), {-77, -28}, {-63, -28},
                                                {-50, -20}, {-63, -12}, {-77, -12}};
  const struct {
    const char* name;
    std::array<cv::Point2f, 6> eye;
    cv::Mat image;
  } kCases[] = {{"closed eye", closed, grey},
                {"nothing darker inside the eye", kEye, grey},
                {"eye narrower than 4 px", tiny, grey},
                {"eye outside the image", off_image, grey},
                {"empty image", kEye, cv::Mat()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cv::Point2f centroid(0, 0);
    // For kEye the x values sum to 180 and the y values to 120, so the expected centre is (30,
    // 20).
    for (const cv::Point2f& p : c.eye) centroid += p / 6.0f;
    const std::array<cv::Point2f, 5> found = zld::locate_iris(c.image, c.eye);
    EXPECT_NEAR(found[0].x, centroid.x, 1e-4);
    EXPECT_NEAR(found[0].y, centroid.y, 1e-4);
  }
}

}  // namespace
