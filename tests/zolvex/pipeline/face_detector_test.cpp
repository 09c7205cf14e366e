// The face and iris stages against the scripted landmark detector (point i of
// face id is (i, id mod 1000)), and once against the real detector together
// with the crop-properties, box and head-pose stages.

#include "zolvex/pipeline/face_detector.h"

#include <cmath>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "compat/zld/zld_control.h"
#include "compat/zld/zld_fake.h"
#include "stage_test_util.h"
#include "support/tempDir.h"
#include "zolvex/pipeline/bounding_boxes.h"
#include "zolvex/pipeline/crop_properties_selector.h"
#include "zolvex/pipeline/pipeline.h"
#include "zolvex/pipeline/pnp.h"

namespace zolvex {
namespace {

namespace fake = zld::fake;
using testing::make_record;
using testing::thrown_by;
using TrackingSubject = Subject<ZvFaceTracking_struct>;

// Defaults are one source, one face and no tracking subject. Tests override only what they
// exercise.
FaceDetectorDataActionConfig stage_config(int sources = 1, int faces = 1,
                                          std::shared_ptr<TrackingSubject> subject = nullptr) {
  FaceDetectorDataActionConfig c;
  c.resource_path = ZOLVEX_ASSET_DIR;
  c.number_of_sources = sources;
  c.max_faces = faces;
  c.tracking_subject = std::move(subject);
  return c;
}

// Each name that matches adds 1 to the count.
std::size_t count_calls(const std::string& name) {
  std::size_t n = 0;
  for (const std::string& c : fake::call_names()) n += c == name;
  return n;
}

class FaceStageTest : public ::testing::Test {
 protected:
  fake::FakeScope scope_;
};

// Sources from 0 to 10 and faces from 0 to 3 are accepted. Negative values get the same message as
// values that are too large, and detector type 1 is refused.
TEST_F(FaceStageTest, ConstructionLimits) {
  const struct {
    int sources;
    int faces;
    FaceDetectorType_enum type;
    const char* message;  // null: accepted
  } kCases[] = {
      {10, 3, ZV_FACE_DETECTOR_MORVANE, nullptr},
      {0, 0, ZV_FACE_DETECTOR_MORVANE, nullptr},
      {11, 1, ZV_FACE_DETECTOR_MORVANE, "Number of sources exeeds the maximum supported (10)."},
      {-1, 1, ZV_FACE_DETECTOR_MORVANE, "Number of sources exeeds the maximum supported (10)."},
      {1, 4, ZV_FACE_DETECTOR_MORVANE, "Number of faces exeeds the maximum supported (3)."},
      {1, -1, ZV_FACE_DETECTOR_MORVANE, "Number of faces exeeds the maximum supported (3)."},
      {1, 1, static_cast<FaceDetectorType_enum>(1), "Invalid face detector type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.sources << " sources, " << c.faces << " faces, type " << c.type);
    FaceDetectorDataActionConfig config = stage_config(c.sources, c.faces);
    config.detector_type = c.type;
    std::shared_ptr<FaceDetectorDataAction> stage;
    // thrown_by leaves the message empty when nothing is thrown, which is what the accepted cases
    // check.
    const auto t = thrown_by([&] { stage = FaceDetectorDataAction::create_face_detector_data_action(config); });
    if (c.message == nullptr) {
      EXPECT_EQ(t.message, "");
      // One fake handle per source, so zero sources open none.
      EXPECT_EQ(fake::live_handles(), c.sources) << "one detector per source";
      EXPECT_EQ(stage->get_name(), "Morvane face detector");
    } else {
      EXPECT_TRUE(t.zv);
      EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(t.message, c.message);
    }
    stage.reset();
    // Checked after both accepted and refused construction: a refused configuration leaves no
    // handle open either.
    EXPECT_EQ(fake::live_handles(), 0);
  }
}

// The point count reported by the fake decides which table maps the points to the 68-point layout.
// 468 uses the mesh table, 469 and 182 use the dense table, and 181 and 68 are refused.
TEST_F(FaceStageTest, PicksThe68PointsByThePointCount) {
  const struct {
    uint64_t count;
    const std::array<uint16_t, 68>* table;  // null: refused
  } kCases[] = {
      {468, &kMeshTo68Indices},
      {469, &kDenseTo68Indices},
      {182, &kDenseTo68Indices},
      {181, nullptr},
      {68, nullptr},
  };
  auto stage = FaceDetectorDataAction::create_face_detector_data_action(stage_config());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    fake::set_counts(c.count, 5);
    fake::set_faces({{42}});
    auto record = make_record(1);
    // A refused count throws and stores no face for the record.
    const auto t = thrown_by([&] { stage->apply(record); });
    if (c.table == nullptr) {
      EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
      EXPECT_EQ(t.message, "Face detector returned too few landmarks");
      EXPECT_TRUE(record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).empty());
      continue;
    }
    ASSERT_EQ(t.message, "");
    auto data = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(42);
    EXPECT_EQ(data->get_landmarks(ZV_LANDMARKS_ALL).size(), c.count);
    const auto shape = data->get_landmarks(ZV_LANDMARKS_68);
    ASSERT_EQ(shape.size(), 68u);
    for (std::size_t j = 0; j < 68; ++j) {
      // The fake's point i has x = i, so 68-point j has x equal to the table entry for j, and y
      // equals the face id 42.
      EXPECT_EQ(shape[j].x, (*c.table)[j]) << "landmark " << j;
      EXPECT_EQ(shape[j].y, 42.0);
    }
    const ZvPoint2d_struct left = data->get_eye_center(EYE_SIDE_LEFT);
    const ZvPoint2d_struct right = data->get_eye_center(EYE_SIDE_RIGHT);
    // An eye centre is the midpoint of its two corners: 36 and 39 on the left, 42 and 45 on the
    // right. With the mesh table these are 33 and 133, giving 83.
    EXPECT_DOUBLE_EQ(left.x, ((*c.table)[36] + (*c.table)[39]) / 2.0);
    EXPECT_DOUBLE_EQ(right.x, ((*c.table)[42] + (*c.table)[45]) / 2.0);
    EXPECT_EQ(left.y, 42.0);
  }
}

// Ids are kept under their low 32 bits; a face that already has results
// keeps them and gains the landmarks in the same object. Every format gets
// its own detection.
TEST_F(FaceStageTest, MergesIntoExistingFacesUnderTheLow32BitsOfTheId) {
  auto stage = FaceDetectorDataAction::create_face_detector_data_action(stage_config());
  // The record has a BGR and a Y8 image on source 0. The stage has to detect on each format.
  auto record = make_record(1, {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8});
  auto existing = AlgoProcessedData::create_algo_processed_data();
  existing->set_head_pose(ZvHeadPose_struct{1, 2, 3, 4, 5, 6});
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 5, existing);
  // The low 32 bits of 0x1'0000'0005 are 5, so this face lands on the existing id 5 entry for BGR.
  fake::set_faces({{0x1'0000'0005ull}, {9}});

  stage->apply(record);

  for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}) {
    EXPECT_EQ(record->get_face_ids(0, format), (std::vector<uint32_t>{5, 9}));
  }
  auto faces = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR);
  EXPECT_EQ(faces.at(5), existing);
  EXPECT_EQ(existing->get_head_pose().z, 3.0f);
  // The points use the full 64-bit id: 4294967301 mod 1000 = 301, not 5.
  EXPECT_EQ(existing->get_landmarks(ZV_LANDMARKS_68)[0].y, 0x1'0000'0005ull % 1000) << "points of the full id";
  // One frame per image format, on top of the warm-up.
  EXPECT_EQ(count_calls("zld_set_frame"), 1u /* warm-up */ + 2u);
}

TEST_F(FaceStageTest, NoUsableFaceEndsTheStageWithStatus1) {
  auto stage = FaceDetectorDataAction::create_face_detector_data_action(stage_config());
  // An empty detection and a list where every face is lost both end the same way.
  for (const std::vector<fake::Face>& faces :
       {std::vector<fake::Face>{}, std::vector<fake::Face>{{3, ZLD_FACE_LOST}, {4, ZLD_FACE_LOST}}}) {
    SCOPED_TRACE(faces.size());
    fake::set_faces(faces);
    auto record = make_record(1);
    const auto t = thrown_by([&] { stage->apply(record); });
    EXPECT_EQ(t.status, ZV_STATUS_NO_FACE);
    EXPECT_EQ(t.message, "Face detector could not find a face.");
  }
}

// A stage built for one source never reaches for a second detector: not
// through apply, not per source, not inside a parallel pipeline.
TEST_F(FaceStageTest, RefusesSourcesItHasNoDetectorFor) {
  fake::set_faces({{1}});
  auto stage = FaceDetectorDataAction::create_face_detector_data_action(stage_config(1));
  auto parallel = Pipeline::create_parallel_pipeline({stage});
  // Cleared after construction, so calls made while building the stage do not count below.
  fake::clear_calls();
  // Three routes to a second source: apply, apply_on_source(1) and a parallel pipeline. Each must
  // fail without writing to source 1.
  const std::function<void(std::shared_ptr<DataRecord>)> kRuns[] = {
      [&](auto r) { stage->apply(r); },
      [&](auto r) { stage->apply_on_source(r, 1); },
      [&](auto r) { parallel->apply(r); },
  };
  for (const auto& run : kRuns) {
    auto record = make_record(2);
    const auto t = thrown_by([&] { run(record); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
    // The parallel pipeline reports its own message, so either message is accepted.
    EXPECT_TRUE(t.message == "Invalid number of sources." || t.message == "Failed to estimate.") << t.message;
    EXPECT_TRUE(record->get_algo_data(1, ZV_IMAGE_FORMAT_BGR).empty());
  }
  EXPECT_EQ(count_calls("zld_process_facial_landmarks"), 1u) << "only the parallel run's source 0";
}

TEST_F(FaceStageTest, ParallelPipelineRunsEverySourceOnItsOwnDetector) {
  fake::set_faces({{0}, {1}});
  // Three sources with two faces each. Each source should get its own detector.
  auto stage = FaceDetectorDataAction::create_face_detector_data_action(stage_config(3, 2));
  auto parallel = Pipeline::create_parallel_pipeline({stage});
  for (int frame = 0; frame < 20; ++frame) {
    // The width grows by one each frame, so every frame differs from the one before.
    auto record = make_record(3, {ZV_IMAGE_FORMAT_BGR}, 32 + frame, 24);
    parallel->apply(record);
    for (uint32_t s = 0; s < 3; ++s) {
      EXPECT_EQ(record->get_face_ids(s, ZV_IMAGE_FORMAT_BGR), (std::vector<uint32_t>{0, 1}));
    }
  }
  // The fake records calls that overlap in time on the same detector. Any such overlap fails the
  // test.
  EXPECT_EQ(fake::overlapping_calls(), 0) << "a detector was used by two threads at once";
}

TEST_F(FaceStageTest, TrackingCommandsReachTheCommandedSourceOnly) {
  auto subject = std::make_shared<TrackingSubject>();
  // A two-source stage subscribed to subject, so set_state sends tracking commands to its
  // detectors.
  auto stage = FaceDetectorDataAction::create_face_detector_data_action(stage_config(2, 1, subject));
  const struct {
    ZvFaceTracking_struct command;
    const char* call;  // null: refused
    uint64_t id;
  } kCases[] = {
      {{0, 1, 7}, "zld_start_tracking", 7},
      {{0, 0, 0xFFFF'FFFFu}, "zld_start_tracking", 0xFFFF'FFFFull},  // widened without sign
      {{1, 1, 7}, "zld_reset_tracking", 0},
      {{5, 0, 0}, "zld_reset_tracking", 0},
      {{0, 2, 7}, nullptr, 0},
      {{1, 0xFFFF'FFFFu, 0}, nullptr, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.command.command << "/" << c.command.source);
    fake::clear_calls();
    const auto t = thrown_by([&] { subject->set_state(c.command); });
    if (c.call == nullptr) {
      EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(t.message, "Invalid number of sources.");
      EXPECT_TRUE(fake::calls().empty());
      continue;
    }
    EXPECT_EQ(t.message, "");
    const auto calls = fake::calls();
    // Exactly one call per command, so no command reaches both detectors.
    ASSERT_EQ(calls.size(), 1u) << "one detector only";
    EXPECT_EQ(calls[0].function, c.call);
    EXPECT_EQ(calls[0].face_id, c.id);
  }
  // Detector failures reach whoever set the state.
  fake::fail("zld_start_tracking");
  // fake::fail makes the start call fail. The stage's exception is thrown out of set_state to its
  // caller.
  EXPECT_EQ(thrown_by([&] { subject->set_state({0, 1, 3}); }).message, "Face detector could not start tracking.");
}

TEST_F(FaceStageTest, TheSubjectOwnsTheStageWithoutACycle) {
  auto subject = std::make_shared<TrackingSubject>();
  auto stage = FaceDetectorDataAction::create_face_detector_data_action(stage_config(2, 1, subject));
  // Dropping the test's pointer does not release the detectors, because the subject still holds
  // the stage.
  stage.reset();
  EXPECT_EQ(fake::live_handles(), 2) << "attached stages live as long as their subject";
  subject.reset();
  EXPECT_EQ(fake::live_handles(), 0) << "the detectors are released with the subject";

  subject = std::make_shared<TrackingSubject>();
  // The iris stage subscribes to the subject in the same way. After unsubscribe, commands no
  // longer reach its detector.
  stage = FaceDetectorDataAction::create_iris_detector_data_action(stage_config(1, 1, subject));
  EXPECT_EQ(subject->observer_count(), 1u);
  std::dynamic_pointer_cast<Observer>(stage)->unsubscribe();
  EXPECT_EQ(subject->observer_count(), 0u);
  fake::clear_calls();
  subject->set_state({0, 0, 1});
  EXPECT_TRUE(fake::calls().empty());
  stage.reset();
  EXPECT_EQ(fake::live_handles(), 0);
}

TEST_F(FaceStageTest, IrisStageAddsBothEyesForEveryFormat) {
  auto stage = FaceDetectorDataAction::create_iris_detector_data_action(stage_config());
  EXPECT_EQ(stage->get_name(), "media pipe iris detector");
  // Face 8 is lost, so only faces 4 and 6 get results in each format.
  fake::set_faces({{4}, {8, ZLD_FACE_LOST}, {6}});
  auto record = make_record(1, {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8});
  stage->apply(record);
  for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}) {
    SCOPED_TRACE(format);
    auto faces = record->get_algo_data(0, format);
    ASSERT_EQ(faces.size(), 2u);
    for (const auto& [id, data] : faces) {
      EXPECT_EQ(data->get_landmarks(ZV_LANDMARKS_68).size(), 68u);
      for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
        // expected_iris gives the points as interleaved x and y values, hence 2*i and 2*i+1.
        const auto expected = fake::expected_iris(id, side, 5);
        const auto points = data->get_iris_landmarks(side);
        ASSERT_EQ(points.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
          EXPECT_EQ(points[i].x, expected[2 * i]);
          EXPECT_EQ(points[i].y, expected[2 * i + 1]);
        }
      }
    }
  }
}

TEST_F(FaceStageTest, DumpsAppendOneLinePerRecordWithAGroupPerFace) {
  const tarsin::testing::TempDir dir("face-dump");
  auto stage = FaceDetectorDataAction::create_face_detector_data_action(stage_config());
  fake::set_faces({{2}, {3}});
  // Record ids 17 and 18, each with 64x48 BGR frames holding faces 2 and 3.
  auto first = make_record(1, {ZV_IMAGE_FORMAT_BGR}, 64, 48, 17);
  auto second = make_record(1, {ZV_IMAGE_FORMAT_BGR}, 64, 48, 18);
  stage->apply(first);
  stage->apply(second);
  stage->dump(first, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  // Level IMAGES still writes the CSV lines, so both records end up in the files.
  stage->dump(second, ZV_DEBUG_LEVEL_IMAGES, dir.path().string());

  const auto landmarks = testing::read_lines(dir / "Morvane face detector_landmarks_68_2d.csv");
  // A header plus one line per dumped record.
  ASSERT_EQ(landmarks.size(), 3u);
  std::string header = "record_id,source_id,format,face_id,";
  for (int i = 0; i < 68; ++i) header += std::to_string(i) + "_x," + std::to_string(i) + "_y,";
  EXPECT_EQ(landmarks[0], header);
  const auto fields = testing::split_fields(landmarks[2]);
  // Record id, then per face 3 fields (source, format, id) and 136 coordinates: 1 + 2 × 139 = 279.
  ASSERT_EQ(fields.size(), 1u + 2 * (3 + 136));
  EXPECT_EQ(landmarks[2].back(), ',');
  EXPECT_EQ(fields[0], "18");
  // Source 0, format 0, face 2, then point 0's x (the table entry) and its y (the face id).
  EXPECT_EQ((std::vector<std::string>(fields.begin() + 1, fields.begin() + 6)),
            (std::vector<std::string>{"0", "0", "2", "34", "2"}));
  // Index 1 + 139 + 2 is the face id field of the second face group.
  EXPECT_EQ(fields[1 + 139 + 2], "3") << "second face group";

  const auto centers = testing::read_lines(dir / "Morvane face detector_eye_centers.csv");
  ASSERT_EQ(centers.size(), 3u);
  EXPECT_EQ(centers[0], "record_id,source_id,format,face_id,left_x,left_y,right_x,right_y,");
  // 68-point 36/39 are mesh points 33/133, 42/45 are 362/263.
  EXPECT_EQ(centers[1], "17,0,0,2,83,2,312.5,2,0,0,3,83,3,312.5,3,");

  // Image files appear only at levels above 2; level 3 writes image_<record>_<source>_BGR.png.
  EXPECT_FALSE(std::filesystem::exists(dir / "image_18_0_BGR.png")) << "images only above level 2";
  stage->dump(second, static_cast<ZvDebugLevel_enum>(3), dir.path().string());
  const cv::Mat saved = cv::imread((dir / "image_18_0_BGR.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.cols, 64);
  EXPECT_EQ(saved.at<cv::Vec3b>(2, 5)[0], 11);
}

// The real detector on the test photograph, through the stages of a face
// pipeline; prints the dump lines.
TEST(FaceStagesReal, FindsOneFaceWithItsEyesInsideTheEyeBoxes) {
  // Machines without the real landmark back end report this test as skipped, not failed.
  if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
  const cv::Mat bgr = cv::imread(LANDMARK_TEST_DATA "/astronaut_face.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  ZvImage_struct image{static_cast<uint32_t>(bgr.cols), static_cast<uint32_t>(bgr.rows), bgr.data,
                       ZV_IMAGE_FORMAT_BGR, 0.0};
  auto record = DataRecord::create_data_record(1, 1);
  // A webcam-like 60 degree field of view.
  const ZvIntrinsics_struct camera = testing::pinhole(222, bgr.cols / 2.0f, bgr.rows / 2.0f);
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR,
                         ImageData::create_image(&image, camera, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));

  // Order matters: the later stages read the results stored by the earlier ones: landmarks, then
  // crop properties, face box, eye boxes, and head pose.
  auto pipeline = Pipeline::create_parallel_pipeline({
      FaceDetectorDataAction::create_face_detector_data_action(stage_config()),
      CropPropertiesSelector::create_crop_properties_selector(ZV_PIPELINE_FACE_DETECTION, ZV_FACE_DETECTOR_MORVANE),
      CreateFaceBoundingBox::create_face_bounding_box(),
      CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_LEFT),
      CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_RIGHT),
      PnpDataAction::create_pnp_data_action(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE),
  });
  pipeline->apply(record);

  const auto faces = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR);
  ASSERT_EQ(faces.size(), 1u);
  const auto& data = faces.begin()->second;
  for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
    const ZvPoint2d_struct c = data->get_eye_center(side);
    const ZvBoundingBox_struct b = data->get_eye_crop(side).box;
    // Strict comparisons, so a centre lying on a box edge fails.
    EXPECT_GT(c.x, b.x);
    EXPECT_LT(c.x, b.x + b.width);
    EXPECT_GT(c.y, b.y);
    EXPECT_LT(c.y, b.y + b.height);
  }

  // The generic model fits a real face: a frontal head about half a metre
  // away (the photograph's eyes are 43 px apart).
  const ZvHeadPose_struct pose = data->get_head_pose();
  EXPECT_GT(pose.z, 250);
  EXPECT_LT(pose.z, 1000);
  // The combined size of the three rotation angles, using three-argument std::hypot.
  EXPECT_LT(std::hypot(pose.x_angle, pose.y_angle, pose.z_angle), 0.6);

  const tarsin::testing::TempDir dir("face-real");
  pipeline->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  // The dump lines are printed for inspection only; nothing is asserted on them.
  for (const char* name : {"Morvane face detector_eye_centers.csv", "face_bounding_box.csv",
                           "eye_bounding_box_left.csv", "eye_bounding_box_right.csv", "pnp.csv"}) {
    for (const std::string& line : testing::read_lines(dir / name)) std::cout << name << ": " << line << "\n";
  }
}

}  // namespace
}  // namespace zolvex
