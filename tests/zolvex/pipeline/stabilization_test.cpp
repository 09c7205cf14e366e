// Head-pose stabilisation: the region table, and when the personal face
// model is taken from the measured 3-D landmarks.
//
// Every frame shows the generic face model at a chosen pose; its measured
// 3-D landmarks are the generic model scaled by a factor unique to the frame.
// A model scaled by s explains the same image at s times the distance, so the
// stored head pose tells which frame's landmarks the personal model holds.

#include "zolvex/pipeline/stabilization.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "stage_test_util.h"
#include "support/tempDir.h"
#include "zolvex/pipeline/coherence_filter.h"
#include "zolvex/pipeline/epipolar_constraint_filter.h"
#include "zolvex/pipeline/filter_stages.h"
#include "zolvex/pipeline/pipeline.h"
#include "zolvex/pipeline/pnp.h"

namespace zolvex {
namespace {

using tarsin::testing::TempDir;
using testing::camera_image;
using testing::pinhole;
using testing::read_lines;
using testing::thrown_by;

// Radians per degree; the angle cases below give their limits in degrees and scale them by this
// before building a pose.
constexpr double kDeg = 0.017453292519943295;

// Pose at lateral offset x and distance z with y held at 0, in the field order x, y, z and then
// the three angles; angles are in radians and default to 0.
ZvHeadPose_struct at(float x, float z, float xAngle = 0, float yAngle = 0, float zAngle = 0) {
  return {x, 0, z, xAngle, yAngle, zAngle};
}

// Each case asks evaluate_hp_region for a region, searching from region 0, given the pose and the
// region already held. The pairs 99.9/100 and -89.9/90 show that the x limit is compared on |x|
// and that x equal to the limit falls outside; the angle cases put the limits at 10 degrees about
// x and 15 degrees about z.
TEST(HeadPoseRegion, TableSearch) {
  const struct {
    const char* name;
    ZvHeadPose_struct pose;
    // The region already held: when the pose fits nothing better, this region comes back
    // unchanged, as the last two cases show.
    HeadPoseRegion current;
    HeadPoseRegion expected;
  } kCases[] = {
      {"centre at 550", at(0, 550), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_0},
      {"x 80 at 400: region 0 allows 60", at(80, 400), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_1},
      {"x 99.9 at 400: region 1 allows 100", at(99.9f, 400), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_1},
      {"x 100 at 400 is outside region 1", at(100, 400), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_2},
      {"x -89.9 at 550: limit 90", at(-89.9f, 550), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_0},
      {"x 90 at 550: limit 90", at(90, 550), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_1},
      {"x 380 at 700: wider than region 2", at(380, 700), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_NONE},
      {"x_angle 9.9 degrees", at(0, 550, 9.9 * kDeg), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_0},
      {"x_angle 10.1 degrees", at(0, 550, 10.1 * kDeg), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_NONE},
      {"z_angle 14.9 degrees", at(0, 550, 0, 0, 14.9 * kDeg), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_0},
      {"z_angle -15.1 degrees", at(0, 550, 0, 0, -15.1 * kDeg), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_NONE},
      {"y_angle -9.9 degrees left", at(-1, 550, 0, -9.9 * kDeg), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_0},
      {"y_angle -9.9 degrees right", at(1, 550, 0, -9.9 * kDeg), ZV_HEAD_POSE_REGION_NONE, ZV_HEAD_POSE_REGION_0},
      {"search stops at the current region", at(0, 550), ZV_HEAD_POSE_REGION_0, ZV_HEAD_POSE_REGION_0},
      {"no better than current", at(150, 550), ZV_HEAD_POSE_REGION_1, ZV_HEAD_POSE_REGION_1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(evaluate_hp_region(ZV_HEAD_POSE_REGION_0, c.pose, c.current), c.expected) << c.name;
  }
  // The linear limit of region 0 at 550 mm.
  const auto& r0 = kHeadPoseRegionTable[0];
  // Linear interpolation in z between the 400 mm and 700 mm entries: 550 lies 150 of the 300 mm
  // along, so the limit there is the mean of the two entries, and it must equal the 90 mm boundary
  // the cases rely on.
  EXPECT_DOUBLE_EQ(r0.maxAbsXAt400 + 150 * (r0.maxAbsXAt700 - r0.maxAbsXAt400) / 300, 90.0);
  // Starting the search at NONE yields NONE, even for a pose that fits region 0 and with region 1
  // held.
  EXPECT_EQ(evaluate_hp_region(ZV_HEAD_POSE_REGION_NONE, at(0, 550), ZV_HEAD_POSE_REGION_1), ZV_HEAD_POSE_REGION_NONE);
}

// Turns poses into records the stage can read: generic_ supplies both the posed landmarks and the
// model, and intrinsics_ supplies the camera used to project them.
class Stabilization : public ::testing::Test {
 protected:
  struct Frame {
    ZvHeadPose_struct pose;
    // Marks the frame's record with set_face_model_reset, asking the stage for a new personal
    // model.
    bool reset = false;
  };

  // The record of frame `index`: face 0 of every source shows `pose`; its
  // 3-D landmarks are the generic model scaled by scale(index).
  std::shared_ptr<DataRecord> record_of(const Frame& frame, int index, std::uint32_t sources = 1) {
    // The posed 3-D landmarks are projected through the row-major camera matrix: u = fx·X/Z + cx
    // and v = fy·Y/Z + cy, using entries 0, 2, 4 and 5. With the default pinhole, a point at (0,
    // 0, 550) lands on (320, 240).
    const cv::Mat posed = generic_.calc_3d_landmarks(frame.pose);
    std::vector<ZvPoint2d_struct> landmarks;
    const float* k = intrinsics_.camera_matrix;
    for (int i = 0; i < posed.rows; ++i) {
      const float* p = posed.ptr<float>(i);
      landmarks.push_back({k[0] * p[0] / p[2] + k[2], k[4] * p[1] / p[2] + k[5]});
    }
    // The measured landmarks are the unposed generic model times scale(index), so frames differ
    // only in this factor.
    const cv::Mat model = generic_.face_model();
    std::vector<ZvPoint3d_struct> measured;
    for (int i = 0; i < model.rows; ++i) {
      const float* m = model.ptr<float>(i);
      measured.push_back({scale(index) * m[0], scale(index) * m[1], scale(index) * m[2]});
    }
    // The record id is the frame index; every source gets the same image and the same face under
    // id 0.
    auto record = DataRecord::create_data_record(sources, static_cast<std::uint64_t>(index));
    for (std::uint32_t s = 0; s < sources; ++s) {
      record->set_image_data(s, ZV_IMAGE_FORMAT_BGR, camera_image(intrinsics_));
      auto face = AlgoProcessedData::create_algo_processed_data();
      face->set_landmarks(ZV_LANDMARKS_68, landmarks);
      face->set_3d_landmarks(measured);
      record->add_algo_data(s, ZV_IMAGE_FORMAT_BGR, 0, face);
    }
    if (frame.reset) record->set_face_model_reset();
    return record;
  }

  // Gives 1.02 for frame 0, 1.04 for frame 1, and so on up to 1.18 for frame 8. Neighbours differ
  // by 0.02, four times the 0.005 tolerance in model_frame, so a ratio matches at most one frame.
  static double scale(int index) { return 1.0 + 0.02 * (index + 1); }

  // Which frame's landmarks the personal model held for this face.
  static int model_frame(AlgoProcessedData& face, const ZvHeadPose_struct& shown, int frames) {
    // Example: shown z 550 and stored z 572 give a ratio of 1.04, which is frame 1. Only indices
    // below `frames` are tried; -1 means no frame's scale fits.
    const double ratio = face.get_head_pose().z / shown.z;
    for (int i = 0; i < frames; ++i) {
      if (std::fabs(ratio - scale(i)) < 0.005) return i;
    }
    return -1;
  }

  // One result per frame: which frame's landmarks the model holds, and the region reported by
  // get_face_model_region.
  struct Step {
    int modelFrame;
    std::uint32_t region;
  };

  // Frames pass through one stage in order, and the stage keeps its model between calls, so each
  // step depends on the frames before it. model_frame is given i + 1, so only frames already seen
  // can match.
  std::vector<Step> run(StabilizationDataAction& stage, const std::vector<Frame>& frames) {
    std::vector<Step> steps;
    for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
      auto record = record_of(frames[i], i);
      stage.apply(record);
      auto face = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(0);
      steps.push_back({model_frame(*face, frames[i].pose, i + 1), face->get_face_model_region()});
    }
    return steps;
  }

  PnpAlgorithm generic_{ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE};
  ZvIntrinsics_struct intrinsics_ = pinhole();
};

// While no region is held, the model follows every frame and the region reads 3. After that a new
// model is taken only on reset frames: frame 2 takes region 1; frames 3 to 5 keep it although the
// head moves or passes the gate; frame 6 improves to region 0; frame 7 stays frozen; and frame 8's
// reset takes region 1 again, so a reset can lower the region.
TEST_F(Stabilization, FixedModelIsRetakenOnlyFromStillHeadsInBetterRegions) {
  auto stage =
      StabilizationDataAction::create_fixed_3d_stabilization_data_action(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  EXPECT_EQ(stage->get_name(), "3D_stabilization");
  const std::vector<Frame> frames = {
      {at(0, 710)},              // 0: beyond the gate, no region yet: follows
      {at(150, 550)},            // 1: moved 150 mm: follows while no region
      {at(150, 550), true},      // 2: new model asked, still, region 1
      {at(150.5f, 550)},         // 3: still, no better: kept
      {at(151, 710)},            // 4: beyond the gate: kept
      {at(20, 550)},             // 5: moving into region 0's area: kept
      {at(0, 550), true},        // 6: new model asked, still, region 0
      {at(0.5f, 550)},           // 7: region 0 freezes the model
      {at(150, 550), true},      // 8: new model asked: region 1 again
  };
  const std::vector<std::pair<int, std::uint32_t>> expected = {{0, 3}, {1, 3}, {2, 1}, {2, 1}, {2, 1},
                                                               {2, 1}, {6, 0}, {6, 0}, {8, 1}};
  std::vector<std::pair<int, std::uint32_t>> got;
  for (const Step& s : run(*stage, frames)) got.emplace_back(s.modelFrame, s.region);
  EXPECT_EQ(got, expected);
}

// The dynamic stage retakes the model on every frame, and the region stays 3, the value reported
// while no region is held.
TEST_F(Stabilization, DynamicModelFollowsEveryFrameWithoutRegion) {
  auto stage = StabilizationDataAction::create_3d_stabilization_data_action();
  const std::vector<Frame> frames = {{at(0, 550)}, {at(0.2f, 550)}, {at(40, 600)}};
  const auto steps = run(*stage, frames);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[i].modelFrame, i);
    EXPECT_EQ(steps[i].region, 3u);
  }
  // The eye centres are those of the shown head.
  auto record = record_of(frames[2], 3);
  stage->apply(record);
  auto face = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(0);
  const cv::Mat posed = generic_.calc_3d_landmarks(frames[2].pose);
  for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
    // The expected centre is the posed landmarks projected for this eye side, compared within 0.05
    // px.
    const ZvPoint2d_struct want = generic_.project_landmarks(posed, intrinsics_, side);
    EXPECT_NEAR(face->get_eye_center(side).x, want.x, 0.05) << side;
    EXPECT_NEAR(face->get_eye_center(side).y, want.y, 0.05) << side;
  }
}

// The record has three sources, but fixed-mode state exists for sources 0 and 1 only. Source 2 is
// refused with ZV_STATUS_OUT_OF_BOUNDS, while the dynamic stage applies to all three without
// throwing.
TEST_F(Stabilization, FixedModeKeepsStateForTwoSourcesOnly) {
  auto stage =
      StabilizationDataAction::create_fixed_3d_stabilization_data_action(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  auto record = record_of({at(0, 550)}, 0, 3);
  stage->apply_on_source(record, 1);
  EXPECT_EQ(thrown_by([&] { stage->apply_on_source(record, 2); }).status, ZV_STATUS_OUT_OF_BOUNDS);
  // A dynamic stage has no such limit.
  StabilizationDataAction::create_3d_stabilization_data_action()->apply(record);
}

TEST_F(Stabilization, MissingLandmarksAndModelFilesFail) {
  // This face has no landmarks at all, and the dynamic stage refuses it with
  // ZV_STATUS_INVALID_ARGUMENT.
  auto record = DataRecord::create_data_record(1, 1);
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR, camera_image(intrinsics_));
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0, AlgoProcessedData::create_algo_processed_data());
  EXPECT_EQ(thrown_by([&] { StabilizationDataAction::create_3d_stabilization_data_action()->apply(record); }).status,
            ZV_STATUS_INVALID_ARGUMENT);
  // A fixed stage whose model files are missing fails at creation, not at its first apply.
  EXPECT_EQ(thrown_by([] {
              StabilizationDataAction::create_fixed_3d_stabilization_data_action("/nonexistent",
                                                                                 ZV_FACE_DETECTOR_MORVANE);
            }).status,
            ZV_STATUS_INVALID_ARGUMENT);
}

TEST_F(Stabilization, DumpsEyeCentresOfEveryFace) {
  TempDir dir;
  auto stage = StabilizationDataAction::create_3d_stabilization_data_action();
  auto record = DataRecord::create_data_record(2, 42);
  // Both sources share face id 5 and differ only in left-eye x, which is 1.5 and 2.5.
  for (std::uint32_t s = 0; s < 2; ++s) {
    record->set_image_data(s, ZV_IMAGE_FORMAT_BGR, camera_image(intrinsics_));
    auto face = AlgoProcessedData::create_algo_processed_data();
    face->set_eye_center({1.5 + s, 2}, EYE_SIDE_LEFT);
    face->set_eye_center({3, 4}, EYE_SIDE_RIGHT);
    record->add_algo_data(s, ZV_IMAGE_FORMAT_BGR, 5, face);
  }
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  const auto lines = read_lines(dir.path() / "3D_stabilization.csv");
  ASSERT_EQ(lines.size(), 2u);
  // The file holds one header line and one row per record. The second source's columns follow the
  // first on the same row, with 21 spaces before the second group's header; the row ends with a
  // comma, and the BGR format is written as 0.
  EXPECT_EQ(lines[0], "record_id,source_id,format,face_id,left_eye_x,left_eye_y,right_eye_x,right_eye_y," +
                          std::string(21, ' ') + "source_id,format,face_id,left_eye_x,left_eye_y,right_eye_x,right_eye_y");
  EXPECT_EQ(lines[1], "42,0,0,5,1.5,2,3,4,1,0,5,2.5,2,3,4,");
}

// Eye-centre smoothing reads the head pose and eye centres that
// stabilisation writes, so it may only come after it.
TEST(PeripheralStageContracts, SmoothingBeforeStabilisationIsRefused) {
  auto stabilise = StabilizationDataAction::create_3d_stabilization_data_action();
  auto smooth = SmoothingFilter::create_eye_center_filter(ZV_POST_PROCESSING_EYE_CENTER_KALMAN_ONE_EURO);
  // Smoothing placed ahead of stabilisation is refused when the pipeline is built, and the message
  // names the smoothing stage.
  const auto refused = thrown_by([&] { Pipeline::create_pipeline({smooth, stabilise}); });
  EXPECT_EQ(refused.status, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_NE(refused.message.find("kalman_eye_center_one_euro_filter"), std::string::npos) << refused.message;

  const EpipolarConstraintFilterConfig config{nullptr, 0, 1, 15.0f};
  // With stabilisation first, the same smoothing stage builds together with the coherence and
  // epipolar filters, and thrown_by then reports ZV_STATUS_SUCCESS.
  const auto built = thrown_by([&] {
    Pipeline::create_pipeline({stabilise, smooth, CoherenceFilter::create_coherence_filter(2),
                               std::make_shared<EpipolarConstraintFilter>(&config)});
  });
  EXPECT_EQ(built.status, ZV_STATUS_SUCCESS) << built.message;
}

}  // namespace
}  // namespace zolvex
