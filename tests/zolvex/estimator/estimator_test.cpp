// Estimator types and pipeline kinds end to end on scripted landmarks with
// the generated resources: the type table, what each kind leaves in the
// record, failures and their warnings, the subjects, dumps and lifetime.

#include "zolvex/pipeline/estimator.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../core/log_capture.h"
#include "../pipeline/stage_test_util.h"
#include "estimator_fixture.h"
#include "support/tempDir.h"
#include "zolvex/pipeline/classificator.h"
#include "zolvex/pipeline/pipeline_kinds.h"

namespace zolvex {
namespace {

using testing::grey_record;
using testing::kPoseB;
using testing::kResources;
using testing::ScriptedFace;
using testing::thrown_by;

// Restarting the search at at + 1 counts overlapping matches. For example, "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Translation is checked to within 0.05 mm and the rotation vector to within 1e-3 rad of the
// scripted pose. The angles are compared with the components of r.
void expect_pose_b(const ZvHeadPose_struct& pose) {
  EXPECT_NEAR(pose.x, kPoseB.t[0], 0.05);
  EXPECT_NEAR(pose.y, kPoseB.t[1], 0.05);
  EXPECT_NEAR(pose.z, kPoseB.t[2], 0.05);
  EXPECT_NEAR(pose.x_angle, kPoseB.r[0], 1e-3);
  EXPECT_NEAR(pose.y_angle, kPoseB.r[1], 1e-3);
  EXPECT_NEAR(pose.z_angle, kPoseB.r[2], 1e-3);
}

// Exactly one face is expected for the source and format, and the first entry's pose is returned.
ZvHeadPose_struct head_pose_of(const std::shared_ptr<DataRecord>& record, std::uint32_t source = 0,
                               ZvImageFormat_enum format = ZV_IMAGE_FORMAT_BGR) {
  const auto faces = record->get_algo_data(source, format);
  EXPECT_EQ(faces.size(), 1u);
  return faces.begin()->second->get_head_pose();
}

// Gaze stand-in: (x + 100 rx + grey/255 + 0.5, y + 100 ry + grey/255 - 0.5).
ZvPoint2d_struct stand_in_gaze(double grey) {
  // For grey 128, x = 20 + 100 * 0.1 + 0.502 + 0.5 = 31.002 and y = -10 + 100 * -0.2 + 0.502 - 0.5
  // = -29.998.
  return {kPoseB.t[0] + 100 * kPoseB.r[0] + grey / 255 + 0.5, kPoseB.t[1] + 100 * kPoseB.r[1] + grey / 255 - 0.5};
}

// Each case must fail with INVALID_ARGUMENT and exactly the listed message. 0x40 and 0x20 are
// refused only because their config is null.
TEST(EstimatorTypes, RefusedTypesAndConfigs) {
  ScriptedFace face;
  const ZvEstimatorConfig_struct gaze{};
  struct Case {
    std::uint32_t type;
    const ZvEstimatorConfig_struct* config;
    std::string message;
  };
  const Case cases[] = {
      {0x30, nullptr, "Unknown estimator type"},
      {0x70, nullptr, "Unknown estimator type"},
      {0x80, nullptr, "Unknown estimator type"},
      {0xF0, &gaze, "Unknown estimator type"},
      {0x1001, nullptr, "Invalid face detector type"},
      {0x40, nullptr, "Failed to create pupil estimator pipeline. Estimator config is NULL"},
      {0x20, nullptr, "Failed to create inference pipeline. Estimator config is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto failure = thrown_by([&] { Estimator::create_estimator(c.type, kResources, c.config); });
    EXPECT_TRUE(failure.zv);
    EXPECT_EQ(failure.status, ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(failure.message, c.message);
  }
  // The type-driven pipeline factory builds neither preprocessing nor face detection.
  for (std::uint32_t type : {0x50u, 0x60u, 0x30u}) {
    const auto failure = thrown_by([&] { Pipeline::create_pipeline(type, nullptr, kResources); });
    EXPECT_EQ(failure.status, ZV_STATUS_INVALID_ARGUMENT) << type;
    EXPECT_EQ(failure.message, "Unknown estimator type") << type;
  }
  // The last failed construction must have released every back-end handle it opened.
  EXPECT_EQ(zld::fake::live_handles(), 0);  // nothing half-built stays behind
}

// With 0x100 the pipeline holds four stages. With 0x50 two eye_bounding_box stages are appended,
// one after the other, after face_bounding_box.
TEST(EstimatorTypes, PreprocessingStagesFollowTheEyeBoxBits) {
  ScriptedFace face;
  auto names_of = [](const std::shared_ptr<Pipeline>& pipeline) {
    std::vector<std::string> names;
    for (const auto& stage : std::dynamic_pointer_cast<PipelineImpl>(pipeline)->stages())
      names.push_back(stage->get_name());
    return names;
  };
  const std::vector<std::string> four = {"Morvane face detector", "Crop Properties Selector", "pnp",
                                         "face_bounding_box"};
  auto six = four;
  six.insert(six.end(), {"eye_bounding_box", "eye_bounding_box"});
  EXPECT_EQ(names_of(Pipeline::create_preprocessing_pipeline(0x100, kResources, nullptr)), four);
  EXPECT_EQ(names_of(Pipeline::create_preprocessing_pipeline(0x50, kResources, nullptr)), six);

  // A preprocessing-only estimator without eye boxes: 0x150.
  auto estimator = Estimator::create_estimator(0x150, kResources, nullptr);
  EXPECT_EQ(names_of(std::dynamic_pointer_cast<EstimatorImpl>(estimator)->pipeline()), four);
}

// The config's second value, 3, sets both the logged source limit and the grid's columns. Its
// third value, 2, sets the face limit and the rows.
TEST(EstimatorTypes, ClassificationGridAndDetectorLimitsComeFromTheConfig) {
  ScriptedFace face;
  LogCapture log;
  const ZvEstimatorConfig_struct config{nullptr, 3, 2, 0, 0};
  auto estimator = Estimator::create_estimator(0x20, kResources, &config);
  const auto inference = std::dynamic_pointer_cast<InferencePipelineImpl>(
      std::dynamic_pointer_cast<EstimatorImpl>(estimator)->pipeline());
  ASSERT_TRUE(inference);
  // The grid is reached by fixed positions: the third stage of the inference pipeline, then that
  // pipeline's second stage. Reordering the stages breaks these lookups.
  const auto gaze = std::dynamic_pointer_cast<PipelineImpl>(inference->stages().at(2));
  const auto grid = std::dynamic_pointer_cast<ClassificationImpl>(gaze->stages().at(1));
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->rows(), 2u);
  EXPECT_EQ(grid->columns(), 3u);
  EXPECT_NE(log.text().find("Maximum number of sources is set to 3"), std::string::npos);
  EXPECT_NE(log.text().find("Maximum number of faces is set to 2"), std::string::npos);
}

TEST(EstimatorTypes, NullConfigMeansOneSourceAndOneFace) {
  ScriptedFace face;
  LogCapture log;
  auto estimator = Estimator::create_estimator(0x50, kResources, nullptr);
  EXPECT_NE(log.text().find("Maximum number of sources is set to 1"), std::string::npos);
  EXPECT_NE(log.text().find("Maximum number of faces is set to 1"), std::string::npos);
  // One source gives one live handle, just as two sources give two in the lifetime test.
  EXPECT_EQ(zld::fake::live_handles(), 1);
}

TEST(ModelPath, DefaultProvidedAndMissing) {
  tarsin::testing::TempDir dir("model-path");
  // Writing the file makes the path exist, which is what makes it accepted.
  const std::string present = dir.Write("model", "x").string();
  const std::string missing = (dir / "nothing").string();
  LogCapture log;
  EXPECT_EQ(extract_model_path(nullptr, "/res", 0), "/res/estimation_model_a");
  EXPECT_NE(log.text().find("info No model path provided. Using default model"), std::string::npos);

  ZvEstimatorConfig_struct config{present.c_str(), 1, 1, 0, 0};
  EXPECT_EQ(extract_model_path(&config, "/res", 0x20), present);
  EXPECT_NE(log.text().find("info Provided model path: " + present), std::string::npos);

  config.model_path = missing.c_str();
  // A path that does not exist falls back to the default model and logs a warning instead of
  // throwing.
  EXPECT_EQ(extract_model_path(&config, "/res", 0), "/res/estimation_model_a");
  EXPECT_NE(log.text().find("warning Invalid model file path : " + missing + " Using default model."),
            std::string::npos);

  // Type 0x3 with no config throws std::out_of_range rather than a status exception.
  EXPECT_THROW(extract_model_path(nullptr, "/res", 0x3), std::out_of_range);
}

// Both types must return the very record they were given and fill it with pose B. The gaze must
// match the formula within 2e-3.
TEST(GazeEstimator, HeadPoseAndGazeOnAGreyFrame) {
  ScriptedFace face;
  for (std::uint32_t type : {0x00u, 0xC0u}) {
    SCOPED_TRACE(type);
    auto estimator = Estimator::create_estimator(type, kResources, nullptr);
    EXPECT_EQ(estimator->get_estimator_type(), type);
    EXPECT_EQ(estimator->expected_number_of_references(), 0u);
    auto record = grey_record(128);
    EXPECT_EQ(estimator->estimate(record), record);
    expect_pose_b(head_pose_of(record));
    const ZvPoint2d_struct gaze = record->get_estimation(0);
    EXPECT_NEAR(gaze.x, stand_in_gaze(128).x, 2e-3);
    EXPECT_NEAR(gaze.y, stand_in_gaze(128).y, 2e-3);
  }
}

// The default threshold must sit below 0.608, since the frame fails. The warning names the left
// eye.
TEST(GazeEstimator, BlinkFrameFailsUntilTheThresholdRises) {
  ScriptedFace face;
  LogCapture log;
  auto estimator = Estimator::create_estimator(0x00, kResources, nullptr);
  auto record = grey_record(100);  // blink probability 1 - 100/255 = 0.608
  const auto failure = thrown_by([&] { estimator->estimate(record); });
  EXPECT_EQ(failure.status, ZV_STATUS_BLINK_DETECTED);
  EXPECT_EQ(failure.message, "Estimation failed.");
  EXPECT_NE(log.text().find("warning Detected a blink in left eye.Proceeding to next frame."), std::string::npos);
  expect_pose_b(head_pose_of(record));  // earlier stages' results stay
  EXPECT_THROW(record->get_estimation(0), ZvException);

  // Raising the threshold to 0.7, above 0.608, lets the same grey frame through.
  estimator->set_blink_probability_threshold(0.7);
  auto again = grey_record(100);
  estimator->estimate(again);
  EXPECT_NEAR(again->get_estimation(0).x, stand_in_gaze(100).x, 2e-3);
}

// The back end reports no face. The status reaches the caller, but the message is the estimator's
// generic one.
TEST(GazeEstimator, NoFaceWarnsAtEveryLevel) {
  ScriptedFace face(0);
  auto estimator = Estimator::create_estimator(0x00, kResources, nullptr);
  LogCapture log;
  const auto failure = thrown_by([&] { estimator->estimate(grey_record(128)); });
  EXPECT_EQ(failure.status, ZV_STATUS_NO_FACE);
  EXPECT_EQ(failure.message, "Estimation failed.");
  // The face stage's text, then "Failed to estimate." from the preprocessing
  // and the inference pipeline.
  EXPECT_EQ(count_of(log.text(), "warning "), 3u) << log.text();
  EXPECT_EQ(count_of(log.text(), "warning Failed to estimate."), 2u) << log.text();
}

TEST(GazeEstimator, ExpectedReferencesComeFromTheModel) {
  ScriptedFace face;
  const std::string model = std::string(NETWORK_TEST_MODEL_DIR) + "/estimation_model_ref";
  const ZvEstimatorConfig_struct config{model.c_str(), 1, 1, 0, 0};
  // The reference count comes from the configured model. Type 0x10 with no config reports 0.
  EXPECT_EQ(Estimator::create_estimator(0x00, kResources, &config)->expected_number_of_references(), 3u);
  EXPECT_EQ(Estimator::create_estimator(0x10, kResources, nullptr)->expected_number_of_references(), 0u);
}

TEST(GazeEstimator, ReferencesReachTheGazeStage) {
  ScriptedFace face;
  const std::string model = std::string(NETWORK_TEST_MODEL_DIR) + "/estimation_model_ref";
  const ZvEstimatorConfig_struct config{model.c_str(), 1, 1, 0, 0};
  auto estimator = Estimator::create_estimator(0x00, kResources, &config);
  auto before = estimator->estimate(grey_record(128));
  // Three processed frames as references change the reference model's output.
  ReferenceList references;
  // Each reference pairs a target point, (0, 5), (10, 5) or (20, 5), with a record the estimator
  // has already processed.
  for (int i = 0; i < 3; ++i) references.push_back({{10.0 * i, 5.0}, estimator->estimate(grey_record(128))});
  estimator->set_references(references);
  auto after = estimator->estimate(grey_record(128));
  // The references must reach the gaze stage through the estimator's subject and change its output
  // for the same frame.
  EXPECT_NE(before->get_estimation(0).x, after->get_estimation(0).x);
}

TEST(OtherKinds, WhatEachKindLeavesInTheRecord) {
  ScriptedFace face;
  {
    auto record = grey_record(128);
    Estimator::create_estimator(0x10, kResources, nullptr)->estimate(record);
    const auto faces = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR);
    ASSERT_EQ(faces.size(), 1u);
    // Face id 1 is the id the fixture scripts. The left eye centre follows from pose B projected
    // by the 600 px camera.
    EXPECT_EQ(faces.begin()->first, 1u);
    EXPECT_NEAR(faces.begin()->second->get_eye_center(EYE_SIDE_LEFT).x, 303.96, 0.01);
  }
  {
    auto record = grey_record(128);
    Estimator::create_estimator(0x50, kResources, nullptr)->estimate(record);
    expect_pose_b(head_pose_of(record));
    EXPECT_TRUE(record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).begin()->second->get_eye_crop(EYE_SIDE_RIGHT).crop);
  }
  {
    // The detection config travels through the generic config pointer. The two-source record must
    // get pose, 68 3D landmarks and blink probability 1 - 128/255 ≈ 0.498 in each source.
    const ZvDetectionEstimatorConfig_struct config{2, 1};
    auto record = grey_record(128, 2);
    Estimator::create_estimator(0x60, kResources, reinterpret_cast<const ZvEstimatorConfig_struct*>(&config))
        ->estimate(record);
    for (std::uint32_t s = 0; s < 2; ++s) {
      const auto data = record->get_algo_data(s, ZV_IMAGE_FORMAT_BGR).begin()->second;
      expect_pose_b(data->get_head_pose());
      EXPECT_EQ(data->get_3d_landmarks().size(), 68u);
      EXPECT_NEAR(data->get_eye_blink_probability(EYE_SIDE_LEFT), 1 - 128.0 / 255, 1e-3);
    }
  }
  {
    // A 30 x 40 display at (20, -40): the stand-in gaze (31.0, -30.0) is in
    // row 0 (of 2), column 1 (of 3).
    ZvExtrinsics_struct display{};
    // With 3 columns and 2 rows, cells are 30 / 3 = 10 wide and 40 / 2 = 20 high. The gaze
    // relative to the origin is (31 - 20, -30 + 40) = (11, 10), which is column 1, row 0.
    display.translation[0] = 20;
    display.translation[1] = -40;
    display.display_width = 30;
    display.display_height = 40;
    const ZvEstimatorConfig_struct config{nullptr, 3, 2, 0, 0};
    auto record = grey_record(128, 1, ZV_IMAGE_FORMAT_BGR, 0, 1, display);
    Estimator::create_estimator(0x20, kResources, &config)->estimate(record);
    const auto grid = record->get_classification(0);
    ASSERT_EQ(grid.size(), 2u);
    ASSERT_EQ(grid[0].size(), 3u);
    EXPECT_EQ(grid[0][1], 1.0);
    EXPECT_EQ(grid[1][1], 0.0);
  }
}

TEST(OtherKinds, PupilsInTheGreyImage) {
  ScriptedFace face;
  const auto landmarks = testing::pose_landmarks();
  // The eye centres are the midpoints of landmarks 36/39 and 42/45 of the scripted projection.
  // Dark discs of radius 4 are drawn there on a grey 160 frame, and each pupil must be found
  // within 2 px.
  const cv::Point2d eyes[2] = {(landmarks[36] + landmarks[39]) / 2, (landmarks[42] + landmarks[45]) / 2};
  cv::Mat image(480, 640, CV_8UC1, cv::Scalar(160));
  for (const auto& eye : eyes) cv::circle(image, eye, 4, cv::Scalar(20), cv::FILLED);
  ZvImage_struct frame{640, 480, image.data, ZV_IMAGE_FORMAT_Y8, 0.0};
  auto record = DataRecord::create_data_record(0x40, 1, 1);
  record->set_image_data(0, ZV_IMAGE_FORMAT_Y8,
                         ImageData::create_image(&frame, testing::camera(), {}, false, false,
                                                 ZV_DEVICE_ORIENTATION_NONE));
  const ZvDetectionEstimatorConfig_struct config{1, 1};
  Estimator::create_estimator(0x40, kResources, reinterpret_cast<const ZvEstimatorConfig_struct*>(&config))
      ->estimate(record);
  const auto data = record->get_algo_data(0, ZV_IMAGE_FORMAT_Y8).begin()->second;
  for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
    const ZvPupilLocation_struct pupil = data->get_pupil_location(side);
    EXPECT_NEAR(pupil.x, eyes[side].x, 2.0) << side;
    EXPECT_NEAR(pupil.y, eyes[side].y, 2.0) << side;
    EXPECT_GT(pupil.confidence, 0.f);
  }
}

TEST(OtherKinds, EyeDetectionMarksTheRecordAfterAFaceLessFrame) {
  ScriptedFace face(0);
  auto estimator = Estimator::create_estimator(0x10, kResources, nullptr);
  // A frame with no face fails first. The next frame with a face must carry the face-model reset
  // flag, and only that frame does.
  EXPECT_EQ(thrown_by([&] { estimator->estimate(grey_record(128)); }).status, ZV_STATUS_NO_FACE);
  face.set_faces(1);
  auto next = grey_record(128);
  estimator->estimate(next);
  EXPECT_TRUE(next->get_face_model_reset());
  auto later = grey_record(128);
  estimator->estimate(later);
  EXPECT_FALSE(later->get_face_model_reset());
}

TEST(Subjects, TrackingCommandsReachTheFaceStage) {
  ScriptedFace face;
  const ZvDetectionEstimatorConfig_struct config{2, 1};
  auto estimator =
      Estimator::create_estimator(0x60, kResources, reinterpret_cast<const ZvEstimatorConfig_struct*>(&config));
  // Clearing the calls made during construction leaves only the two forwarded tracking calls.
  // start_tracking's face id 5 must reach the back end unchanged.
  zld::fake::clear_calls();
  estimator->start_tracking(0, 5);
  estimator->reset_tracking(1);
  const auto calls = zld::fake::calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "zld_start_tracking");
  EXPECT_EQ(calls[0].face_id, 5u);
  EXPECT_EQ(calls[1].function, "zld_reset_tracking");
}

TEST(Subjects, AnEstimatorAroundAReadyPipelineHasNone) {
  auto estimator = Estimator::create_estimator(Pipeline::create_pipeline(std::vector<std::shared_ptr<DataAction>>{}));
  EXPECT_EQ(estimator->get_estimator_type(), 0u);
  EXPECT_EQ(estimator->expected_number_of_references(), 0u);
  // An estimator built around a ready pipeline has none of the subjects, so each setter fails with
  // INVALID_OBJECT and its own message.
  const std::pair<std::function<void()>, std::string> calls[] = {
      {[&] { estimator->set_references({}); }, "References subject is not set"},
      {[&] { estimator->set_blink_probability_threshold(0.4); }, "Blink probability threshold subject is not set"},
      {[&] { estimator->start_tracking(0, 1); }, "Tracking subject is not set"},
      {[&] { estimator->reset_tracking(0); }, "Tracking subject is not set"},
  };
  for (const auto& [call, message] : calls) {
    const auto failure = thrown_by(call);
    EXPECT_EQ(failure.status, ZV_STATUS_INVALID_OBJECT);
    EXPECT_EQ(failure.message, message);
  }
  // Once a threshold subject is attached, the setter writes into it. The empty pipeline hands back
  // the record unchanged.
  auto threshold = std::make_shared<Subject<double>>();
  estimator->set_blink_probability_threshold_subject(threshold);
  estimator->set_blink_probability_threshold(0.4);
  EXPECT_EQ(threshold->get_state(), 0.4);
  auto record = grey_record(1);
  EXPECT_EQ(estimator->estimate(record), record);
}

TEST(DumpMode, FolderLevelAndOff) {
  ScriptedFace face;
  tarsin::testing::TempDir first("dump-a");
  tarsin::testing::TempDir second("dump-b");
  auto estimator = Estimator::create_estimator(0x50, kResources, nullptr);

  // While dumping is off, nothing is written even with a folder and the image level set.
  estimator->set_dump_mode(false, {first.path().c_str(), ZV_DEBUG_LEVEL_IMAGES});
  estimator->estimate(grey_record(128));
  EXPECT_TRUE(std::filesystem::is_empty(first.path()));

  {
    std::string folder = first.path().string();
    estimator->set_dump_mode(true, {folder.c_str(), ZV_DEBUG_LEVEL_CSV});
    folder.assign(folder.size(), 'x');  // the estimator keeps its own copy
  }
  // A null folder keeps the folder set before, so the CSV lands in the first directory as a header
  // plus one row. At CSV level no eye-box PNG is written.
  estimator->set_dump_mode(true, {nullptr, ZV_DEBUG_LEVEL_CSV});
  estimator->estimate(grey_record(128));
  EXPECT_EQ(testing::read_lines(first / "pnp.csv").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(first / "eye_bounding_box_left_0_0_1.png"));
}

// Dumping is on but no folder was ever given, so nothing may be written at the root or in the
// working directory.
TEST(DumpMode, NoFolderWritesNothing) {
  ScriptedFace face;
  auto estimator = Estimator::create_estimator(0x50, kResources, nullptr);
  estimator->set_dump_mode(true, {nullptr, ZV_DEBUG_LEVEL_IMAGES});
  estimator->estimate(grey_record(128));
  EXPECT_FALSE(std::filesystem::exists("/pnp.csv"));
  EXPECT_FALSE(std::filesystem::exists("pnp.csv"));
}

// Each type runs a two-source record, so two back-end handles are live. After the estimator is
// dropped, both must be released, with zld_release called twice in this pass. Every stage,
// collected recursively through nested pipelines as weak pointers, must have expired.
TEST(Lifetime, ADestroyedEstimatorReleasesItsStages) {
  ScriptedFace face;
  for (std::uint32_t type : {0x00u, 0x60u, 0x10u}) {
    SCOPED_TRACE(type);
    zld::fake::clear_calls();
    const ZvEstimatorConfig_struct gaze{nullptr, 2, 1, 0, 0};
    const ZvDetectionEstimatorConfig_struct detection{2, 1};
    const auto* config = type == 0 ? &gaze : reinterpret_cast<const ZvEstimatorConfig_struct*>(&detection);
    auto estimator = Estimator::create_estimator(type, kResources, config);
    estimator->estimate(grey_record(128, 2));
    std::vector<std::weak_ptr<DataAction>> stages;
    std::function<void(const std::shared_ptr<DataAction>&)> collect = [&](const std::shared_ptr<DataAction>& stage) {
      stages.push_back(stage);
      if (auto pipeline = std::dynamic_pointer_cast<PipelineImpl>(stage))
        for (const auto& inner : pipeline->stages()) collect(inner);
    };
    collect(std::dynamic_pointer_cast<EstimatorImpl>(estimator)->pipeline());
    EXPECT_EQ(zld::fake::live_handles(), 2);
    estimator.reset();
    EXPECT_EQ(zld::fake::live_handles(), 0);
    EXPECT_EQ(testing::count_calls("zld_release"), 2u);
    for (const auto& stage : stages) EXPECT_TRUE(stage.expired());
  }
}

}  // namespace
}  // namespace zolvex
