// The mesh network's input, sampled in one pass, against the two OpenCV
// calls it replaces: every value must be equal, or the landmarks move.

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "compat/zld/mesh_input.h"

namespace {

// Output pixel -> frame pixel: a square of `side` frame pixels centred at
// (cx, cy), turned by `angle`, on a grid of `grid` pixels (as the tracker
// places its crops).
cv::Matx23f crop_map(float cx, float cy, float side, float angle, int grid) {
  const float k = side / static_cast<float>(grid), c = std::cos(angle), s = std::sin(angle);
  const float ox = -static_cast<float>(grid) / 2 * k, oy = ox;
  return cv::Matx23f(c * k, -s * k, cx + c * ox - s * oy, s * k, c * k, cy + s * ox + c * oy);
}

cv::Mat noise_frame(int cols, int rows, unsigned seed) {
  cv::setRNGSeed(static_cast<int>(seed));
  cv::Mat frame(rows, cols, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  return frame;
}

std::vector<float> by_opencv(const cv::Mat& frame, const cv::Matx23f& m, int cols, int rows) {
  cv::Mat crop, floats;
  cv::warpAffine(frame, crop, m, cv::Size(cols, rows), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  crop.convertTo(floats, CV_32FC3, 1.0 / 255.0);
  return std::vector<float>(floats.ptr<float>(), floats.ptr<float>() + floats.total() * 3);
}

TEST(MeshInput, EqualsWarpAffineThenConvertToOnEveryPixel) {
  struct Case {
    const char* what;
    cv::Matx23f map;
  };
  const Case cases[] = {
      {"whole pixels", cv::Matx23f(1, 0, 100, 0, 1, 50)},
      {"half pixels", cv::Matx23f(1, 0, 100.5f, 0, 1, 50.5f)},
      {"a face crop, turned", crop_map(320.3f, 241.7f, 210.f, 0.21f, 192)},
      {"a small crop, turned back", crop_map(100.1f, 380.9f, 40.f, -0.6f, 192)},
      {"a crop over the left and top edges", crop_map(20.f, 10.f, 300.f, 0.05f, 192)},
      {"a crop over the right and bottom edges", crop_map(630.f, 470.f, 150.f, 2.9f, 192)},
      {"a crop larger than the frame", crop_map(320.f, 240.f, 1500.f, 0.3f, 192)},
      {"a crop wholly outside", crop_map(-500.f, 900.f, 100.f, 1.f, 192)},
      {"a crop far outside (saturated positions)", crop_map(1e5f, -3e4f, 5e4f, 0.7f, 192)},
      {"upside down", crop_map(300.f, 200.f, 180.f, 3.14159f, 192)},
  };
  const cv::Mat frame = noise_frame(640, 480, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> ours(192 * 192 * 3, -1.f);
    zld::warp_to_unit_floats(frame, c.map, 192, 192, ours.data());
    const std::vector<float> expected = by_opencv(frame, c.map, 192, 192);
    int differing = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) differing += ours[i] != expected[i];
    EXPECT_EQ(differing, 0);
  }
}

TEST(MeshInput, RandomCropsOnAFrameViewWithPaddedRows) {
  // A view into a wider image: rows are further apart than the width. The
  // output's 45 columns leave a part of a 16-pixel block at each row's end.
  const cv::Mat wide = noise_frame(700, 400, 11);
  const cv::Mat frame = wide(cv::Rect(13, 7, 600, 380));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> x(-100.f, 700.f), y(-100.f, 480.f), side(10.f, 700.f), angle(-3.2f, 3.2f);
  std::vector<float> ours(45 * 38 * 3);
  int differing = 0;
  for (int k = 0; k < 200; ++k) {
    const cv::Matx23f m = crop_map(x(rng), y(rng), side(rng), angle(rng), 45);
    zld::warp_to_unit_floats(frame, m, 45, 38, ours.data());
    const std::vector<float> expected = by_opencv(frame, m, 45, 38);
    for (std::size_t i = 0; i < ours.size(); ++i) differing += ours[i] != expected[i];
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
