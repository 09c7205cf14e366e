// Head pose on the shipped face model: poses recovered from their own
// projections, the behind-camera guard, landmark limits, the posed model and
// its eye projections, model loading and the stage's crop-region shift.

#include "zolvex/pipeline/pnp.h"

#include <cmath>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "stage_test_util.h"
#include "support/tempDir.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"

namespace zolvex {
namespace {

using testing::pinhole;
using testing::thrown_by;

struct Pose {
  double r[3];
  double t[3];
};

constexpr Pose kPoseB = {{0.1, -0.2, 0.05}, {20, -10, 550}};

const PnpAlgorithm& shipped() {
  static const PnpAlgorithm algorithm(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  return algorithm;
}

// The shipped model's 68 points seen by a 600 px pinhole camera.
std::vector<ZvPoint2d_struct> project(const Pose& pose) {
  const cv::Mat model = shipped().face_model();
  std::vector<cv::Point3d> points;
  for (int i = 0; i < model.rows; ++i)
    points.emplace_back(model.at<float>(i, 0), model.at<float>(i, 1), model.at<float>(i, 2));
  const ZvIntrinsics_struct k = pinhole();
  std::vector<cv::Point2d> pixels;
  cv::projectPoints(points, cv::Vec3d(pose.r), cv::Vec3d(pose.t), cv::Mat(3, 3, CV_32F, const_cast<float*>(k.camera_matrix)),
                    cv::noArray(), pixels);
  std::vector<ZvPoint2d_struct> landmarks;
  for (const cv::Point2d& p : pixels) landmarks.push_back({p.x, p.y});
  return landmarks;
}

void expect_pose(const ZvHeadPose_struct& got, const Pose& want) {
  EXPECT_NEAR(got.x, want.t[0], 1e-2);
  EXPECT_NEAR(got.y, want.t[1], 1e-2);
  EXPECT_NEAR(got.z, want.t[2], 1e-2);
  EXPECT_NEAR(got.x_angle, want.r[0], 1e-4);
  EXPECT_NEAR(got.y_angle, want.r[1], 1e-4);
  EXPECT_NEAR(got.z_angle, want.r[2], 1e-4);
}

TEST(PnpAlgorithm, ShipsTheFaceModelInLandmarkOrder) {
  const cv::Mat model = shipped().face_model();
  ASSERT_EQ(model.rows, 68);
  ASSERT_EQ(model.cols, 3);
  ASSERT_EQ(model.type(), CV_32F);
  EXPECT_EQ(model.at<cv::Vec3f>(30), cv::Vec3f(0, 0, 0)) << "nose tip at the origin";
  EXPECT_EQ(model.at<cv::Vec3f>(36), cv::Vec3f(-45, -35, 28));
  EXPECT_EQ(model.at<cv::Vec3f>(45), cv::Vec3f(45, -35, 28));
  EXPECT_EQ(model.at<cv::Vec3f>(67), cv::Vec3f(-7, 43, 18));
}

TEST(PnpAlgorithm, RecoversPosesFromTheirOwnProjections) {
  const Pose kPoses[] = {{{0, 0, 0}, {0, 0, 600}}, kPoseB, {{0, 0.3, 0}, {-40, 15, 700}}};
  for (const Pose& pose : kPoses) {
    for (bool all : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "z " << pose.t[2] << (all ? ", all points" : ", sparse"));
      std::vector<ZvPoint2d_struct> landmarks = project(pose);
      expect_pose(shipped().calc_headpose(landmarks, pinhole(), all), pose);
    }
  }
}

TEST(PnpAlgorithm, SparseSolveReadsOnlyItsEightLandmarks) {
  std::vector<ZvPoint2d_struct> landmarks = project(kPoseB);
  const ZvHeadPose_struct before = shipped().calc_headpose(landmarks, pinhole(), false);
  for (std::size_t i = 0; i < landmarks.size(); ++i) {
    if (std::find(kPnpLandmarkIndices.begin(), kPnpLandmarkIndices.end(), static_cast<int>(i)) ==
        kPnpLandmarkIndices.end()) {
      landmarks[i].x += 50;
      landmarks[i].y -= 50;
    }
  }
  const ZvHeadPose_struct after = shipped().calc_headpose(landmarks, pinhole(), false);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  landmarks.resize(46);
  const ZvHeadPose_struct shortest = shipped().calc_headpose(landmarks, pinhole(), false);
  EXPECT_EQ(std::memcmp(&before, &shortest, sizeof before), 0) << "46 points reach landmark 45";
}

// The flip to the front of the camera can run off without the solver
// noticing; what it returns then is refused, never stored as a pose.
TEST(PnpAlgorithm, BehindCameraInputFailsWithStatus6) {
  std::vector<ZvPoint2d_struct> behind = project({{0, 0, 0}, {0, 0, -600}});
  const auto t = thrown_by([&] { shipped().calc_headpose(behind, pinhole(), false); });
  EXPECT_TRUE(t.zv);
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
  EXPECT_EQ(t.message, "Failed to find head pose");
}

// Landmarks of a cropped image are moved back by the crop's corner, but only
// when both of its coordinates are non-zero.
TEST(PnpStage, ShiftsLandmarksByTheCropRegion) {
  auto stage = PnpDataAction::create_pnp_data_action(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  EXPECT_EQ(stage->get_name(), "pnp");
  const struct {
    ZvBoundingBox_struct region;
    bool shifted;
  } kCases[] = {
      {{0, 0, 640, 480}, false},
      {{10, 20, 600, 400}, true},
      {{10, 0, 600, 400}, false},
      {{0, 20, 600, 400}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.region.x << ", " << c.region.y);
    auto record = DataRecord::create_data_record(1, 3);
    auto image = testing::camera_image(pinhole());
    image->set_image_crop_roi(c.region);
    record->set_image_data(0, ZV_IMAGE_FORMAT_BGR, image);
    // Landmarks as found in the crop: full-image pixels minus its corner.
    std::vector<ZvPoint2d_struct> landmarks = project(kPoseB);
    for (ZvPoint2d_struct& p : landmarks) {
      p.x -= c.region.x;
      p.y -= c.region.y;
    }
    auto face = AlgoProcessedData::create_algo_processed_data();
    face->set_landmarks(ZV_LANDMARKS_68, landmarks);
    record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0, face);

    stage->apply(record);
    // The stage solves exactly what the algorithm solves for the landmarks
    // it should see: full-image pixels when shifted, else as stored.
    std::vector<ZvPoint2d_struct> seen = c.shifted ? project(kPoseB) : landmarks;
    const ZvHeadPose_struct expected = shipped().calc_headpose(seen, pinhole(), false);
    const ZvHeadPose_struct got = face->get_head_pose();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);
    if (c.shifted) expect_pose(got, kPoseB);
    EXPECT_EQ(face->get_landmarks(ZV_LANDMARKS_68)[0].x, landmarks[0].x) << "stored landmarks stay";
  }
}

TEST(PnpStage, DumpsOneLinePerRecord) {
  const tarsin::testing::TempDir dir("pnp-dump");
  auto stage = PnpDataAction::create_pnp_data_action(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  auto record = DataRecord::create_data_record(2, 9);
  for (uint32_t s = 0; s < 2; ++s) record->set_image_data(s, ZV_IMAGE_FORMAT_BGR, testing::camera_image(pinhole()));
  auto face = AlgoProcessedData::create_algo_processed_data();
  face->set_head_pose({1.5f, -2, 600, 0.25f, 0, -0.125f});
  record->add_algo_data(1, ZV_IMAGE_FORMAT_BGR, 4, face);
  stage->dump(DataRecord::create_data_record(1, 8), ZV_DEBUG_LEVEL_NONE, dir.path().string());
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  EXPECT_EQ(testing::read_lines(dir / "pnp.csv"),
            (std::vector<std::string>{"record_id,source_id,format,face_id,x,y,z,x_angle,y_angle,z_angle,", "8,",
                                      "9,1,0,4,1.5,-2,600,0.25,0,-0.125,"}));
}

}  // namespace
}  // namespace zolvex
