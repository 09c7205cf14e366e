// The two-camera epipolar check of the eye centres.

#include "zolvex/pipeline/epipolar_constraint_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "stage_test_util.h"

namespace zolvex {
namespace {

using testing::camera_image;
using testing::pinhole;
using testing::thrown_by;

// Camera B sees a point X of camera A's frame at R X + t.
ZvExtrinsics_struct rig(double yawDeg, float tx) {
  // Rodrigues turns a yaw about the y axis into a 3x3 matrix that is stored row by row; the
  // translation is (tx, 5, 2).
  cv::Mat r;
  cv::Rodrigues(cv::Vec3d(0, yawDeg * CV_PI / 180, 0), r);
  ZvExtrinsics_struct e{};
  for (int i = 0; i < 9; ++i) e.rotation[i] = static_cast<float>(r.at<double>(i / 3, i % 3));
  e.translation[0] = tx;
  e.translation[1] = 5;
  e.translation[2] = 2;
  return e;
}

// Pinhole projection with no distortion: camera_matrix is row-major, so index 0 is fx, 2 is cx, 4
// is fy and 5 is cy, applied to c = R x + t.
ZvPoint2d_struct project(const ZvIntrinsics_struct& k, const ZvExtrinsics_struct& e, cv::Vec3d x) {
  cv::Vec3d c;
  for (int i = 0; i < 3; ++i) {
    c[i] = e.translation[i];
    for (int j = 0; j < 3; ++j) c[i] += e.rotation[3 * i + j] * x[j];
  }
  return {k.camera_matrix[0] * c[0] / c[2] + k.camera_matrix[2], k.camera_matrix[4] * c[1] / c[2] + k.camera_matrix[5]};
}

// Both eyes 60 mm apart at 500 mm seen by A (identity) and B; B's left eye is
// moved down by `offsetB` pixels. Face ids as given.
std::shared_ptr<DataRecord> stereo_record(const ZvExtrinsics_struct& extrinsicsB, double offsetB = 0,
                                          std::uint32_t faceA = 0, std::uint32_t faceB = 0) {
  // Sensor 0 uses the identity pose and sensor 1 uses extrinsicsB; the pose travels with the image
  // through camera_image, which is where the filter gets it.
  const ZvIntrinsics_struct k = pinhole();
  ZvExtrinsics_struct identity{};
  identity.rotation[0] = identity.rotation[4] = identity.rotation[8] = 1;
  auto record = DataRecord::create_data_record(2, 1);
  const cv::Vec3d eyes[2] = {{-30, 10, 500}, {30, 10, 500}};
  const std::pair<std::uint32_t, ZvExtrinsics_struct> views[2] = {{faceA, identity}, {faceB, extrinsicsB}};
  for (std::uint32_t s = 0; s < 2; ++s) {
    record->set_image_data(s, ZV_IMAGE_FORMAT_BGR, camera_image(k, views[s].second));
    auto face = AlgoProcessedData::create_algo_processed_data();
    ZvPoint2d_struct left = project(k, views[s].second, eyes[0]);
    // Only the left eye of the second view is moved, so it is the only point that leaves its
    // epipolar line.
    if (s == 1) left.y += offsetB;
    face->set_eye_center(left, EYE_SIDE_LEFT);
    face->set_eye_center(project(k, views[s].second, eyes[1]), EYE_SIDE_RIGHT);
    record->add_algo_data(s, ZV_IMAGE_FORMAT_BGR, views[s].first, face);
  }
  return record;
}

float largest(const std::vector<float>& distances) {
  float m = 0;
  for (float d : distances) m = std::max(m, std::fabs(d));
  return m;
}

EpipolarConstraintFilter filter_with(float threshold) {
  // The last field is the distance threshold in pixels; the other fields are left at these fixed
  // values for every test.
  const EpipolarConstraintFilterConfig config{nullptr, 0, 1, threshold};
  return EpipolarConstraintFilter(&config);
}

// Threshold 15: a 3 px move passes and a 20 px move fails whichever way it goes, and the eye
// centre is never moved by the filter.
TEST(EpipolarConstraintFilter, PassesEyesNearTheirLinesAndRejectsOthers) {
  const ZvExtrinsics_struct extrinsics = rig(5, -60);
  const struct {
    const char* name;
    double offset;
    bool passes;
  } kCases[] = {
      {"consistent", 0, true},
      {"3 px off", 3, true},
      {"20 px below", 20, false},
      {"20 px above", -20, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto filter = filter_with(15.0f);
    EXPECT_EQ(filter.get_name(), "Epipolar Constraint Filter Data Action");
    auto record = stereo_record(extrinsics, c.offset);
    const ZvPoint2d_struct before = record->get_algo_data(1, ZV_IMAGE_FORMAT_BGR).at(0)->get_eye_center(EYE_SIDE_LEFT);
    const auto thrown = thrown_by([&] { filter.apply(record); });
    // Four distances, two eyes in each of the two views, are recorded even when the check fails.
    ASSERT_EQ(filter.last_distances().size(), 4u);
    if (c.passes) {
      EXPECT_EQ(thrown.status, ZV_STATUS_SUCCESS) << thrown.message;
      // A vertical move of d pixels cannot put the eye further than d from its line, so the bound
      // is the offset with a small tolerance.
      EXPECT_LT(largest(filter.last_distances()), 1.01 * c.offset + 1e-3);
    } else {
      EXPECT_EQ(thrown.status, ZV_STATUS_PUPIL_DETECTION_FAILED);
      EXPECT_EQ(thrown.message, "Invalid pupil location. Failed to pass epipolar line constraints.");
    }
    const ZvPoint2d_struct after = record->get_algo_data(1, ZV_IMAGE_FORMAT_BGR).at(0)->get_eye_center(EYE_SIDE_LEFT);
    EXPECT_EQ(after.y, before.y);
  }
}

// The distance is measured first with a threshold of 1000; the check must be strictly less than
// the threshold, so an equal value fails and the next float above passes.
TEST(EpipolarConstraintFilter, ADistanceEqualToTheThresholdFails) {
  auto record = stereo_record(rig(5, -60), 4);
  auto probe = filter_with(1000.0f);
  probe.apply(record);
  const float distance = largest(probe.last_distances());
  // More than 3 px confirms that the 4 px offset gives a distance large enough to test against.
  ASSERT_GT(distance, 3.0f);

  auto atThreshold = filter_with(distance);
  EXPECT_EQ(thrown_by([&] { atThreshold.apply(record); }).status, ZV_STATUS_PUPIL_DETECTION_FAILED);
  auto justAbove = filter_with(std::nextafter(distance, std::numeric_limits<float>::infinity()));
  EXPECT_EQ(thrown_by([&] { justAbove.apply(record); }).status, ZV_STATUS_SUCCESS);
}

// The fundamental matrix is computed from the first record and kept; a later record with other
// camera poses but the same image points gives the same distances.
TEST(EpipolarConstraintFilter, KeepsTheMatrixOfTheFirstRecord) {
  auto filter = filter_with(1000.0f);
  filter.apply(stereo_record(rig(5, -60), 4));
  const std::vector<float> first = filter.last_distances();
  // Other extrinsics, the same image points: measured with the first matrix.
  auto moved = stereo_record(rig(5, -60), 4);
  moved->set_image_data(1, ZV_IMAGE_FORMAT_BGR, camera_image(pinhole(), rig(-20, 80)));
  filter.apply(moved);
  EXPECT_EQ(filter.last_distances(), first);

  // A new filter builds its matrix from the moved pose, so the distances change.
  auto fresh = filter_with(1000.0f);
  fresh.apply(moved);
  EXPECT_NE(fresh.last_distances(), first);
}

// The filter looks for face id 0 in both views; if either view has only face 1, it reports
// NO_FACE.
TEST(EpipolarConstraintFilter, MissingFaceZeroIsNoFace) {
  for (auto [faceA, faceB] : {std::pair{1u, 0u}, std::pair{0u, 1u}}) {
    auto filter = filter_with(15.0f);
    const auto thrown = thrown_by([&] { filter.apply(stereo_record(rig(5, -60), 0, faceA, faceB)); });
    EXPECT_TRUE(thrown.zv);
    EXPECT_EQ(thrown.status, ZV_STATUS_NO_FACE) << thrown.message;
  }
  // A null config is refused in the constructor with INVALID_OBJECT.
  EXPECT_EQ(thrown_by([] { EpipolarConstraintFilter filter(nullptr); }).status, ZV_STATUS_INVALID_OBJECT);
}

}  // namespace
}  // namespace zolvex
