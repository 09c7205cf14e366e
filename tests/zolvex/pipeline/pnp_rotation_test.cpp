// Head-pose rotation vectors stay in the principal range: a vector longer
// than pi is stored as the equivalent one of norm at most pi, so identical
// frames give identical angles.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "stage_test_util.h"
#include "zolvex/pipeline/pnp.h"

namespace zolvex {
namespace {

cv::Matx33d rotation(const cv::Vec3d& r) {
  cv::Matx33d m;
  cv::Rodrigues(r, m);
  return m;
}

void expect_same_rotation(const cv::Vec3d& a, const cv::Vec3d& b, double tolerance) {
  const cv::Matx33d ma = rotation(a);
  const cv::Matx33d mb = rotation(b);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(ma.val[i], mb.val[i], tolerance) << "element " << i;
}

TEST(PrincipalRotationVector, FoldsLongVectorsOntoTheSameRotation) {
  const cv::Vec3d axis = cv::normalize(cv::Vec3d(0.3, -0.8, 0.5));
  const struct {
    const char* name;
    cv::Vec3d in;
    cv::Vec3d expected;
  } kCases[] = {
      {"short: unchanged", {0.1, -0.2, 0.05}, {0.1, -0.2, 0.05}},
      {"half a turn: unchanged", {CV_PI, 0, 0}, {CV_PI, 0, 0}},
      {"three quarters: the other way round", {0, 0, 1.5 * CV_PI}, {0, 0, -0.5 * CV_PI}},
      {"a turn and a bit", axis * (2 * CV_PI + 0.3), axis * 0.3},
      {"19 rad, as seen on a real face", axis * 19.0, axis * (19.0 - 6 * CV_PI)},
      {"two whole turns", axis * (4 * CV_PI), {0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const cv::Vec3d got = principal_rotation_vector(c.in);
    EXPECT_LE(cv::norm(got), CV_PI + 1e-12);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9);
    expect_same_rotation(got, c.in, 1e-9);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(principal_rotation_vector({nan, 0, 0})[0])) << "left for the plausibility check";
}

// The sparse solve on a head turned 0.2 rad whose inner corner of eye 0 is
// found 3 px off (as a real detector's may be): the second solve, started
// from the first, ends a whole turn away, at a vector of norm 6.5.
TEST(PrincipalRotationVector, TheHeadPoseStageStoresThePrincipalVector) {
  const PnpAlgorithm pnp(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  const cv::Mat model = pnp.face_model();
  std::vector<cv::Point3d> points;
  for (int i = 0; i < model.rows; ++i)
    points.emplace_back(model.at<float>(i, 0), model.at<float>(i, 1), model.at<float>(i, 2));
  const ZvIntrinsics_struct k = testing::pinhole();
  const cv::Vec3d seen(0, -0.2, 0);
  std::vector<cv::Point2d> pixels;
  cv::projectPoints(points, seen, cv::Vec3d(0, 0, 700), cv::Mat(3, 3, CV_32F, const_cast<float*>(k.camera_matrix)),
                    cv::noArray(), pixels);
  pixels[39] += cv::Point2d(-3, -3);
  std::vector<ZvPoint2d_struct> landmarks;
  for (const cv::Point2d& p : pixels) landmarks.push_back({p.x, p.y});

  const ZvHeadPose_struct pose = pnp.calc_headpose(landmarks, k, false);
  const cv::Vec3d got(pose.x_angle, pose.y_angle, pose.z_angle);
  EXPECT_LE(cv::norm(got), CV_PI + 1e-6) << got;
  expect_same_rotation(got, seen, 0.1);
  EXPECT_NEAR(pose.z, 700, 30);
  // The same frame again gives the same angles.
  const ZvHeadPose_struct again = pnp.calc_headpose(landmarks, k, false);
  EXPECT_EQ(again.y_angle, pose.y_angle);
}

}  // namespace
}  // namespace zolvex
