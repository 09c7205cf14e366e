/*
 * Checks rs::Deproject and rs::Project on an 848 by 480 camera. A pinhole case is checked against
 * exact numbers. A pixel must come back within 2e-3 after deprojection and projection over a grid
 * that reaches the image edges, for no distortion, for Brown-Conrady with zero and non-zero
 * coefficients, and for inverse Brown-Conrady. Other tests cover a corner under a positive radial
 * term, unsupported models, depths that are not in front, and a zero focal length.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "compat/realsense/realsense.h"

namespace tarsin::rs {
namespace {

// The coefficients fill coeffs from index 0 in the order given. Any coefficient not listed keeps
// the value Intrinsics gives it.
Intrinsics Camera(Distortion model, std::initializer_list<float> coeffs = {}) {
  Intrinsics in;
  in.width = 848;
  in.height = 480;
  in.ppx = 421.3f;
  in.ppy = 243.9f;
  in.fx = 425.0f;
  in.fy = 424.0f;
  in.model = model;
  int i = 0;
  for (float c : coeffs) {
    in.coeffs[i++] = c;
  }
  return in;
}

TEST(RealsenseGeometry, PinholeNumbers) {
  const Intrinsics in = Camera(Distortion::None);
  // The pixel lies fx to the right of the centre and fy/2 above it. At depth 2 that gives x =
  // (fx/fx)*2 = 2 and y = -(fy/2)/fy*2 = -1, which is what the expectations check.
  const float pixel[2] = {in.ppx + in.fx, in.ppy - in.fy / 2};
  float point[3];
  ASSERT_TRUE(Deproject(point, in, pixel, 2.0f));
  EXPECT_FLOAT_EQ(point[0], 2.0f);
  EXPECT_FLOAT_EQ(point[1], -1.0f);
  EXPECT_FLOAT_EQ(point[2], 2.0f);
  float back[2];
  ASSERT_TRUE(Project(back, in, point));
  EXPECT_FLOAT_EQ(back[0], pixel[0]);
  EXPECT_FLOAT_EQ(back[1], pixel[1]);
}

TEST(RealsenseGeometry, DeprojectionRoundTripsForEveryModel) {
  const struct {
    const char* name;
    Intrinsics in;
  } cases[] = {
      {"none", Camera(Distortion::None)},
      {"brown-conrady zero", Camera(Distortion::BrownConrady)},
      {"brown-conrady", Camera(Distortion::BrownConrady, {0.08f, -0.04f, 0.0015f, -0.001f, 0.006f})},
      {"inverse brown-conrady", Camera(Distortion::InverseBrownConrady, {-0.07f, 0.03f, -0.001f, 0.002f, -0.004f})},
  };
  for (const auto& c : cases) {
    // The grid includes the first and last columns and rows, where the distortion terms are
    // largest and an inverse would drift most.
    for (float x : {0.0f, 100.5f, 424.0f, 847.0f}) {
      for (float y : {0.0f, 240.0f, 479.0f}) {
        const float pixel[2] = {x, y};
        float point[3];
        float back[2];
        ASSERT_TRUE(Deproject(point, c.in, pixel, 0.7f)) << c.name;
        EXPECT_FLOAT_EQ(point[2], 0.7f);
        ASSERT_TRUE(Project(back, c.in, point)) << c.name;
        EXPECT_NEAR(back[0], x, 2e-3) << c.name << " at " << x << "," << y;
        EXPECT_NEAR(back[1], y, 2e-3) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(RealsenseGeometry, DistortionMovesOffCentrePixels) {
  const Intrinsics plain = Camera(Distortion::None);
  // Only k1 is set, a purely radial term with no tangential part.
  const Intrinsics lens = Camera(Distortion::BrownConrady, {0.1f, 0.0f, 0.0f, 0.0f, 0.0f});
  const float corner[2] = {0.0f, 0.0f};
  float a[3];
  float b[3];
  ASSERT_TRUE(Deproject(a, plain, corner, 1.0f));
  ASSERT_TRUE(Deproject(b, lens, corner, 1.0f));
  // Barrel distortion pulled the corner in: the true ray points further out.
  EXPECT_LT(std::fabs(b[0]), std::fabs(a[0]));
}

TEST(RealsenseGeometry, RefusesWhatItCannotCompute) {
  float point[3];
  float pixel[2];
  const float somewhere[2] = {10, 10};
  for (Distortion model : {Distortion::ModifiedBrownConrady, Distortion::FTheta, Distortion::KannalaBrandt4}) {
    // Both directions must report failure for these models, so a caller can never receive a
    // silently undistorted result.
    EXPECT_FALSE(Deproject(point, Camera(model), somewhere, 1.0f));
    const float ahead[3] = {0.1f, 0.1f, 1.0f};
    EXPECT_FALSE(Project(pixel, Camera(model), ahead));
  }
  // Zero, negative and NaN depths all put the point on or behind the camera, or leave it
  // undefined. Each one must make Project return false.
  for (float z : {0.0f, -1.0f, NAN}) {
    const float behind[3] = {0.1f, 0.1f, z};
    EXPECT_FALSE(Project(pixel, Camera(Distortion::None), behind)) << z;
  }
  Intrinsics blind = Camera(Distortion::None);
  // A zero fx would mean dividing by zero during deprojection, so Deproject must return false
  // instead.
  blind.fx = 0;
  EXPECT_FALSE(Deproject(point, blind, somewhere, 1.0f));
}

}  // namespace
}  // namespace tarsin::rs
