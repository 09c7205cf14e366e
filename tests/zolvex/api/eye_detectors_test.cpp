// The blink, gaze and pupil detector classes over the scripted landmark
// detector and the stand-in networks, whose outputs follow simple formulas.

#include <zolvex/zolvex.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detector_fixture.h"
#include "support/tempDir.h"
#include "zolvex/api/blink_detector_impl.h"
#include "zolvex/api/gaze_detector_impl.h"
#include "zolvex/api/pupil_detector_impl.h"
#include "zolvex/pipeline/blink_detection.h"

namespace zolvex {
namespace {

using testing::has_line;
using testing::thrown_by;
namespace fs = std::filesystem;
// Short name for the grey format used to query results of grey frames.
constexpr ZvImageFormat_enum kY8 = ZV_IMAGE_FORMAT_Y8;
// Short name for the colour format that the gaze tests feed and query.
constexpr ZvImageFormat_enum kBgr = ZV_IMAGE_FORMAT_BGR;
// Id of scripted face A, the key for every per-face query in this file.
const unsigned kFace = testing::kFaceA.id;

// A uniform BGR frame of the test camera: the gaze network takes colour crops.
struct BgrFrame {
  // 640*480*3 bytes of one value: a uniform colour frame of the test camera's size.
  explicit BgrFrame(std::uint8_t value) : pixels(640u * 480u * 3, value) {}
  std::vector<std::uint8_t> pixels;
  Image image() {
    // The image is made over pixels and given the test camera's intrinsics, which the gaze stage
    // reads.
    Image i = testing::image_over(pixels, 640, 480, kBgr);
    i.intrinsics = testing::camera();
    return i;
  }
};

// Writes both blink probabilities of the scripted face into the result's record.
void set_blink(BlinkDetectorData& data, ZvImageFormat_enum format, float left, float right) {
  // The result moves into an adapter to reach its implementation and moves back at the end, so
  // data can be used again. Both probabilities go to kFace on source 0.
  BlinkDetectorDataAdapter adapter(std::move(data));
  adapter.get_impl()->set_eye_blink_probability(0, format, kFace, EYE_SIDE_LEFT, left);
  adapter.get_impl()->set_eye_blink_probability(0, format, kFace, EYE_SIDE_RIGHT, right);
  data = std::move(adapter);
}

// Uses the same move out, read and move back steps as set_blink, for any result type. The returned
// record pointer lets the tests check which results share one record.
template <typename Result>
std::shared_ptr<DataRecord> record_of(Result& result) {
  ResultAdapter<Result> adapter(std::move(result));
  std::shared_ptr<DataRecord> record = adapter.get_impl()->get_record();
  result = std::move(adapter);
  return record;
}

// ---------------------------------------------------------------- blink

using BlinkTest = testing::DetectorFixture;

// The detector's probabilities must equal exactly what the blink stage alone gives on the same two
// eye crops. The ramp makes the two eyes differ.
TEST_F(BlinkTest, ProbabilitiesAreTheBlinkStagesOnTheSameCrops) {
  // A horizontal ramp: the two eyes see different grey.
  testing::GreyFrame frame;
  // Each row rises from 0 at column 0 to 213 at column 639 (639/3), so eyes at different x see
  // different grey.
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>((i % 640) / 3);
  FaceDetector faceDetector(context_, config(), ZOLVEX_ASSET_DIR);
  ZolvexDetector blink(context_, BlinkDetectorConfig(), ZOLVEX_ASSET_DIR);
  FaceDetectorData faces = detect(faceDetector, {frame.image()});
  log_.clear();
  BlinkDetectorData result = blink.estimate(faces);
  EXPECT_TRUE(has_line(log_.text(), "trace BlinkDetector::estimate"));
  const auto probabilities = result.get_blink_probability(0, kFace, kY8);
  ASSERT_EQ(probabilities.size(), 2u);
  EXPECT_NE(probabilities[0], probabilities[1]);
  EXPECT_EQ(faces.get_face_ids(0, kY8).size(), 1u) << "the face result is given back";

  // The blink stage alone, on a record that holds the same two crops.
  const auto face = record_of(result)->get_algo_data(0, kY8).at(kFace);
  // A fresh one-source record that holds only the two crops, so the blink stage has nothing else
  // to read.
  auto copy = DataRecord::create_data_record(1, 0);
  auto crops = AlgoProcessedData::create_algo_processed_data();
  for (const EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) crops->set_eye_crop(side, face->get_eye_crop(side));
  copy->add_algo_data(0, kY8, kFace, crops);
  // The blink stage is built from its model path and applied directly, without the detector class.
  BlinkDetectorDataAction::create_blink_detector(ZV_ASSESSOR_TFLITE, ZOLVEX_ASSET_DIR "/blink_detector_model")
      ->apply(copy);
  // Exact equality: the class must pass the stage's output through unchanged.
  EXPECT_EQ(probabilities[0], crops->get_eye_blink_probability(EYE_SIDE_LEFT));
  EXPECT_EQ(probabilities[1], crops->get_eye_blink_probability(EYE_SIDE_RIGHT));
}

// A null path is refused before anything is logged. A folder without blink_detector_model names
// the missing metadata file and is logged. Both give ZV_STATUS_INVALID_ARGUMENT, and neither
// leaves a constructor trace.
TEST_F(BlinkTest, ConstructionFailures) {
  tarsin::testing::TempDir empty("no-model");
  const struct {
    const char* path;
    std::string message;
    bool logged;
  } kCases[] = {
      {nullptr, "Failed to create face detector with status: Invalid resources path", false},
      {empty.path().c_str(),
       "Failed to create face detector with status: Invalid metadata file path : " + empty.path().string() +
           "/blink_detector_model",
       true},
  };
  for (const auto& c : kCases) {
    log_.clear();
    const auto t = thrown_by([&] { ZolvexDetector(context_, BlinkDetectorConfig(), c.path); });
    EXPECT_TRUE(t.zv);
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(t.message, c.message);
    EXPECT_EQ(has_line(log_.text(), "error " + t.message), c.logged);
    EXPECT_FALSE(has_line(log_.text(), "trace BlinkDetector::BlinkDetector"));
  }
}

// estimate on an empty face result succeeds, but its per-face lookups fail. A face moved to the
// image edge makes estimate fail with ZV_STATUS_OUT_OF_BOUNDS and log the error.
TEST_F(BlinkTest, NoFacesAndAnEyeOutsideTheImage) {
  ZolvexDetector blink(context_, BlinkDetectorConfig(), ZOLVEX_ASSET_DIR);
  FaceDetectorData noFaces;
  const BlinkDetectorData none = blink.estimate(noFaces);
  const auto t = thrown_by([&] { none.get_blink_probability(0, 0, kY8); });
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
  EXPECT_EQ(t.message, "Failed to get blink probability with status: invalid map<K, T> key");

  // A face at the image's left edge: an eye box leaves the image.
  faces_.set({{kFace, {0.0, 0.0, 0.0}, {-300, 0, 500}}});
  FaceDetector faceDetector(context_, config(), ZOLVEX_ASSET_DIR);
  std::vector<testing::GreyFrame> frames(1);
  FaceDetectorData faces = detect(faceDetector, frames);
  log_.clear();
  const auto failed = thrown_by([&] { blink.estimate(faces); });
  EXPECT_EQ(failed.status, ZV_STATUS_OUT_OF_BOUNDS) << failed.message << log_.text();
  EXPECT_EQ(failed.message, "Failed to estimate blink probability with status: Failed to estimate.");
  EXPECT_TRUE(has_line(log_.text(), "error " + failed.message));
  // The face result is given back even though the blink estimate failed.
  EXPECT_EQ(faces.get_face_ids(0, kY8).size(), 1u);
}

// ---------------------------------------------------------------- gaze

class GazeTest : public testing::DetectorFixture {
 protected:
  // Face, head-pose and blink results of one uniform BGR frame, over one record.
  struct Frame {
    // The face result that the other two results are estimated from.
    FaceDetectorData faces;
    HeadPoseDetectorData poses;
    BlinkDetectorData blinks;
  };
  // Face detection runs first, then head pose and blink, each on the same face result. That is how
  // all three come to share one record.
  Frame frame(std::uint8_t grey = 128) {
    BgrFrame bgr(grey);
    // poses and blinks start empty and are filled in order, because both need the face result.
    Frame f{detect(faceDetector_, {bgr.image()}), {}, {}};
    f.poses = headPose_.estimate(f.faces);
    f.blinks = blink_.estimate(f.faces);
    return f;
  }

  // Members are built after the fixture base, so context_ and config() are ready for these
  // initialisers.
  FaceDetector faceDetector_{context_, config(), ZOLVEX_ASSET_DIR};
  HeadPoseDetector headPose_{context_, HeadPoseDetectorConfig(), ZOLVEX_ASSET_DIR};
  ZolvexDetector blink_{context_, BlinkDetectorConfig(), ZOLVEX_ASSET_DIR};
};

// A model file path is used as given; any other path logs a warning and the default model is taken
// from that folder. Type 0 takes estimation_model_b and type 1 takes estimation_model_a, so a
// folder holding only model a works for type 1 alone. Type 3 fails its lookup.
TEST_F(GazeTest, ModelPathRules) {
  tarsin::testing::TempDir onlyA("only-model-a");
  // A temporary folder that holds only model a.
  fs::copy_file(ZOLVEX_ASSET_DIR "/estimation_model_a", onlyA.path() / "estimation_model_a");
  const std::string file = ZOLVEX_ASSET_DIR "/estimation_model_a";
  const std::string folder = ZOLVEX_ASSET_DIR;
  const std::string missing = onlyA.path().string() + "/missing";
  const std::string aFolder = onlyA.path().string();
  const struct {
    const char* what;
    int type;
    const char* location;
    std::string line;  // the path rule's own log line
    ZvStatus_enum status;
    std::string failure;
  } kCases[] = {
      {"a model file", 0, file.c_str(), "info Provided model path: " + file, ZV_STATUS_SUCCESS, ""},
      {"a folder", 0, folder.c_str(), "warning Invalid model file path : " + folder + " Using default model.",
       ZV_STATUS_SUCCESS, ""},
      {"type 1 takes model a", 1, aFolder.c_str(), "warning Invalid model file path : " + aFolder +
       " Using default model.", ZV_STATUS_SUCCESS, ""},
      {"type 0 takes model b", 0, aFolder.c_str(), "", ZV_STATUS_INVALID_ARGUMENT,
       "Invalid metadata file path : " + aFolder + "/estimation_model_b"},
      {"missing", 0, missing.c_str(), "warning Invalid model file path : " + missing + " Using default model.",
       ZV_STATUS_INVALID_ARGUMENT, "Invalid metadata file path : " + missing + "/estimation_model_b"},
      {"null", 0, nullptr, "info No model path provided. Using default model", ZV_STATUS_INVALID_ARGUMENT,
       "Invalid metadata file path : /estimation_model_b"},
      {"type 3", 3, file.c_str(), "", ZV_STATUS_FAILURE, "invalid map<K, T> key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    GazeDetectorConfig config;
    config.set_face_detector_type(static_cast<EFaceDetectorType>(c.type));
    log_.clear();
    const auto t = thrown_by([&] { GazeDetector(context_, config, c.location); });
    EXPECT_EQ(t.status, c.status);
    // An empty expected line means no path-rule line is checked for that case.
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(log_.text(), c.line)) << log_.text();
    }
    // The constructor trace is logged only when construction succeeds.
    EXPECT_EQ(has_line(log_.text(), "trace GazeDetector::GazeDetector"), c.status == ZV_STATUS_SUCCESS);
    if (c.status != ZV_STATUS_SUCCESS) {
      EXPECT_EQ(t.message, "Failed to create gaze detector with status: " + c.failure);
      EXPECT_TRUE(has_line(log_.text(), "error " + t.message));
    }
  }
}

// The detector's expected reference count must match the assessor's count for the same model. The
// detector's gaze stage is the subject's single observer while the detector lives and is removed
// when it is destroyed.
TEST_F(GazeTest, ReferencesOfTheModelAndTheSubjectsObservers) {
  const struct {
    const char* model;
    unsigned references;
  } kModels[] = {{ZOLVEX_ASSET_DIR "/estimation_model_a", 0}, {NETWORK_TEST_MODEL_DIR "/estimation_model_ref", 3}};
  for (const auto& m : kModels) {
    SCOPED_TRACE(m.model);
    std::shared_ptr<ReferenceSubject> subject;
    {
      // The detector is moved into an adapter inside this block, so it is destroyed at the block's
      // end.
      GazeDetectorAdapter adapter(GazeDetector(context_, GazeDetectorConfig(), m.model));
      EXPECT_EQ(adapter.get_expected_number_of_references(), m.references);
      EXPECT_EQ(adapter.get_expected_number_of_references(),
                Assessor::create_assessor(m.model, nullptr)->get_number_of_references());
      // The subject is kept outside the block, so its observer count can be read after the
      // detector is gone.
      subject = adapter.get_ref_subject();
      EXPECT_EQ(subject->observer_count(), 1u) << "the gaze stage follows the subject";
      EXPECT_NE(adapter.get_impl()->get_pipeline(), nullptr);
    }
    EXPECT_EQ(subject->observer_count(), 0u) << "the detector lets go of its gaze stage";
    // With no observer left, setting the state notifies no gaze stage.
    subject->set_state({});  // reaches no gaze stage
  }
}

TEST_F(GazeTest, GazePointOfTheFirstFaceThroughOneRecord) {
  GazeDetector gaze(context_, GazeDetectorConfig(), ZOLVEX_ASSET_DIR);
  Frame f = frame(128);
  log_.clear();
  GazeDetectorData result = gaze.estimate(f.poses, f.blinks);
  EXPECT_TRUE(has_line(log_.text(), "trace GazeDetector::estimate"));

  // The stand-in network: (x + 100 x_angle + mean(left)/255 + 0.5, y + 100 y_angle + mean(right)/255 - 0.5).
  const ZvHeadPose_struct pose = f.poses.get_head_pose(0, kFace, kBgr);
  // The argument is a face index; this result has only face 0.
  const ZvPoint2d_struct point = result.get_gaze_estimation(0);
  // Grey 128 gives a crop term of 128/255, about 0.502, plus 0.5 on x; the y check subtracts 0.5
  // instead.
  EXPECT_NEAR(point.x, pose.x + 100 * pose.x_angle + 128 / 255.0 + 0.5, 1e-3);
  EXPECT_NEAR(point.y, pose.y + 100 * pose.y_angle + 128 / 255.0 - 0.5, 1e-3);

  // All results made from one frame must point to the same record.
  const auto record = record_of(result);
  EXPECT_EQ(record_of(f.blinks), record);
  EXPECT_EQ(record_of(f.faces), record) << "made from one face result: one record";
  const auto t = thrown_by([&] { result.get_gaze_estimation(1); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t.message, "Failed to get gaze estimation with status: Invalid face index");
}

// Poses from one frame and blinks from another: the head pose is copied into the blink record,
// which also gets the estimate, and the pose record gets none. A source-count mismatch or missing
// faces make estimate fail, and both inputs are still given back.
TEST_F(GazeTest, HeadPosesAreJoinedIntoTheBlinkResult) {
  GazeDetector gaze(context_, GazeDetectorConfig(), ZOLVEX_ASSET_DIR);
  Frame posesOnly = frame();
  Frame blinksOnly = frame();
  GazeDetectorData result = gaze.estimate(posesOnly.poses, blinksOnly.blinks);
  EXPECT_EQ(record_of(result), record_of(blinksOnly.blinks));
  // The blink record's head pose z equals the pose result's, which shows that the pose was joined
  // in.
  EXPECT_EQ(record_of(blinksOnly.blinks)->get_algo_data(0, kBgr).at(kFace)->get_head_pose().z,
            posesOnly.poses.get_head_pose(0, kFace, kBgr).z);
  EXPECT_THROW(record_of(posesOnly.poses)->get_estimation(0), ZvException) << "the head-pose record gets no estimate";

  // Two sources against the poses' one, so the source-count check refuses it.
  BlinkDetectorData twoSources(2);
  BlinkDetectorData noFaces;
  const struct {
    const char* what;
    BlinkDetectorData& blinks;
    ZvStatus_enum status;
    std::string inner;
  } kCases[] = {
      {"sources", twoSources, ZV_STATUS_INVALID_ARGUMENT,
       "The number of sources in blink detector data and in head pose detector data mismatch. Suppose to be equal."},
      {"faces", noFaces, ZV_STATUS_FAILURE, "invalid map<K, T> key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    const auto t = thrown_by([&] { gaze.estimate(posesOnly.poses, c.blinks); });
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.message, "Failed to estimate gaze with status: " + c.inner);
    EXPECT_TRUE(has_line(log_.text(), "error " + t.message));
    EXPECT_NO_THROW(posesOnly.poses.get_head_pose(0, kFace, kBgr)) << "both results are given back";
    // Each blink result comes back with its own source count: 2 for the two-source case, 1
    // otherwise.
    EXPECT_EQ(record_of(c.blinks)->get_number_of_sources(), c.what == std::string("sources") ? 2u : 1u);
  }
}

// 0.5 on both eyes passes. A probability above 0.5 on either eye refuses the frame with
// ZV_STATUS_BLINK_DETECTED and a warning naming that eye. When both eyes are above 0.5, the
// warning names the left eye.
TEST_F(GazeTest, AFrameWithABlinkIsRefused) {
  GazeDetector gaze(context_, GazeDetectorConfig(), ZOLVEX_ASSET_DIR);
  Frame f = frame();
  set_blink(f.blinks, kBgr, 0.5f, 0.5f);
  EXPECT_NO_THROW(gaze.estimate(f.poses, f.blinks)) << "0.5 is not a blink";

  const struct {
    float left, right;
    const char* warning;
  } kCases[] = {
      {0.5f, 0.5001f, "warning Detected a blink in right eye.Proceeding to next frame."},
      {0.9f, 0.9f, "warning Detected a blink in left eye.Proceeding to next frame."},
  };
  for (const auto& c : kCases) {
    Frame blinked = frame();
    set_blink(blinked.blinks, kBgr, c.left, c.right);
    log_.clear();
    const auto t = thrown_by([&] { gaze.estimate(blinked.poses, blinked.blinks); });
    EXPECT_EQ(t.status, ZV_STATUS_BLINK_DETECTED);
    EXPECT_EQ(t.message, "Failed to estimate gaze with status: Failed to estimate.");
    EXPECT_TRUE(has_line(log_.text(), c.warning)) << log_.text();
    // The blink result is given back still holding the values set on it.
    EXPECT_EQ(blinked.blinks.get_blink_probability(0, kFace, kBgr)[1], c.right) << "given back";
  }
}

// ---------------------------------------------------------------- pupils

using PupilTest = testing::DetectorFixture;

TEST_F(PupilTest, DarkEllipsesOfTheFirstFaceAreFoundWithinAPixel) {
  // Face 7 is the first face (the landmark detector numbers faces from 1);
  // a pupil a little off each of its eye centres.
  faces_.set({testing::kFaceB, testing::kFaceA});
  const auto eyes = testing::eye_centres(testing::kFaceA);
  // The pupils are drawn this far from each eye centre, so a detector that only returns the eye
  // centre misses by 1.5 pixels on x and fails.
  const cv::Point2d offset(1.5, -1.0);
  testing::GreyFrame frame;
  frame.pixels.assign(frame.pixels.size(), 170);
  // A cv::Mat made over an existing buffer does not copy it, so the ellipses below are drawn
  // straight into frame.pixels.
  cv::Mat view(480, 640, CV_8UC1, frame.pixels.data());
  for (const auto& eye : eyes) {
    // Filled 9x7 ellipses of value 25 on a background of 170: dark pupils on lighter skin.
    cv::ellipse(view, cv::RotatedRect(cv::Point2f(eye.x + offset.x, eye.y + offset.y), cv::Size2f(9, 7), 0),
                cv::Scalar(25), cv::FILLED);
  }
  FaceDetector faceDetector(context_, config(1, 2), ZOLVEX_ASSET_DIR);
  PupilDetector pupils(context_, PupilDetectorConfig(), ZOLVEX_ASSET_DIR);
  FaceDetectorData faces = detect(faceDetector, {frame.image()});
  log_.clear();
  PupilDetectorData result = pupils.estimate(faces);
  EXPECT_TRUE(has_line(log_.text(), "trace PupilDetector::estimate"));
  // The pupil getter takes no face id; the result holds the first face's pupils.
  const PupilEstimation found = result.get_pupil_estimation(0, kY8);
  const ZvPoint2d_struct got[2] = {found.left_pupil, found.right_pupil};
  for (int side = 0; side < 2; ++side) {
    EXPECT_NEAR(got[side].x, eyes[side].x + offset.x, 1.0) << side;
    EXPECT_NEAR(got[side].y, eyes[side].y + offset.y, 1.0) << side;
  }
  EXPECT_GT(found.left_confidence, 0.5f);
  EXPECT_GT(found.right_confidence, 0.5f);
  EXPECT_EQ(faces.get_eye_centers(0, kFace, kY8).size(), 2u) << "the face result still answers";
}

// A default pupil result has two sources, and one built with 1 has one. Construction refuses a bad
// detector type and a null path without a constructor trace. Lookups on a result estimated from no
// faces fail and are logged.
TEST_F(PupilTest, SourcesFailuresAndTheirTexts) {
  ResultAdapter<PupilDetectorData> two(PupilDetectorData{});
  ResultAdapter<PupilDetectorData> one(PupilDetectorData{1});
  EXPECT_EQ(two.get_impl()->get_record()->get_number_of_sources(), 2u);
  EXPECT_EQ(one.get_impl()->get_record()->get_number_of_sources(), 1u);

  PupilDetectorConfig typeOne;
  typeOne.set_face_detector_type(static_cast<EFaceDetectorType>(1));
  const struct {
    const PupilDetectorConfig& config;
    const char* path;
    ZvStatus_enum status;
    std::string message;
  } kCases[] = {
      {typeOne, ZOLVEX_ASSET_DIR, ZV_STATUS_FAILURE, "Failed to create pupil detector with status: invalid map<K, T> key"},
      {PupilDetectorConfig(), nullptr, ZV_STATUS_INVALID_ARGUMENT,
       "Failed to create pupil detector with status: Invalid resources path"},
  };
  for (const auto& c : kCases) {
    log_.clear();
    const auto t = thrown_by([&] { PupilDetector(context_, c.config, c.path); });
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.message, c.message);
    EXPECT_FALSE(has_line(log_.text(), "trace PupilDetector::PupilDetector"));
  }

  // Estimating on an empty face result succeeds; the failure comes only when the getter runs.
  PupilDetector pupils(context_, PupilDetectorConfig(), ZOLVEX_ASSET_DIR);
  FaceDetectorData noFaces;
  PupilDetectorData result = pupils.estimate(noFaces);
  const auto t = thrown_by([&] { result.get_pupil_estimation(0, kY8); });
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
  EXPECT_EQ(t.message, "Failed to extrant pupil location tracking with status: invalid map<K, T> key");
  EXPECT_TRUE(has_line(log_.text(), "error " + t.message));
}

// ---------------------------------------------------------------- all classes

TEST_F(BlinkTest, MoveOnlyObjectsOfFixedSize) {
  // Moves follow the same rules for the blink and gaze detectors: a moved-from object fails with
  // ZV_STATUS_INVALID_OBJECT until a move assignment gives it an implementation again.
  ZolvexDetector first(context_, BlinkDetectorConfig(), ZOLVEX_ASSET_DIR);
  log_.clear();
  ZolvexDetector second(std::move(first));
  EXPECT_TRUE(has_line(log_.text(), "trace BlinkDetector::BlinkDetector(ZolvexDetector&& other)"));
  FaceDetectorData faces;
  EXPECT_EQ(thrown_by([&] { first.estimate(faces); }).status, ZV_STATUS_INVALID_OBJECT);
  first = std::move(second);
  // After the assignment, first has the implementation back, so estimate on an empty face result
  // succeeds.
  EXPECT_NO_THROW(first.estimate(faces));
  GazeDetector gaze(context_, GazeDetectorConfig(), ZOLVEX_ASSET_DIR);
  GazeDetector taken(std::move(gaze));
  HeadPoseDetectorData poses;
  BlinkDetectorData blinks;
  EXPECT_EQ(thrown_by([&] { gaze.estimate(poses, blinks); }).status, ZV_STATUS_INVALID_OBJECT);
  // Wrapping a moved-from detector in an adapter is allowed; the failure comes at the first call
  // that needs the implementation.
  EXPECT_EQ(thrown_by([&] { GazeDetectorAdapter(std::move(gaze)).get_expected_number_of_references(); }).status,
            ZV_STATUS_INVALID_OBJECT);

  static_assert(!std::is_copy_constructible_v<ZolvexDetector> && !std::is_copy_assignable_v<GazeDetectorData>);
  // Object sizes are pinned for every detector, result and config class, so a change in their
  // layout fails the build.
  static_assert(sizeof(ZolvexDetector) == 16 && sizeof(BlinkDetectorData) == 16 && sizeof(BlinkDetectorConfig) == 8);
  static_assert(sizeof(GazeDetector) == 16 && sizeof(GazeDetectorData) == 16 && sizeof(GazeDetectorConfig) == 8);
  static_assert(sizeof(PupilDetector) == 16 && sizeof(PupilDetectorData) == 16 && sizeof(PupilDetectorConfig) == 8);
  static_assert(sizeof(Landmarks3dDetector) == 8 && sizeof(Landmarks3dDetectorData) == 16 &&
                sizeof(Landmarks3dDetectorConfig) == 8);
  static_assert(sizeof(Triangulation) == 8 && sizeof(TriangulationData) == 16 && sizeof(TriangulationConfig) == 8);
  static_assert(sizeof(ZvKalmanFilter) == 8 && sizeof(ZvKalmanFilterConfig) == 8);
  static_assert(sizeof(PupilEstimation) == 40);
}

}  // namespace
}  // namespace zolvex
