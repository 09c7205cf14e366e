// The face and head-pose detector classes over the in-process scripted
// landmark detector, and the rules every class-interface class follows:
// trace lines, failure translation, move-only objects.

#include <zolvex/zolvex.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "detector_fixture.h"
#include "support/tempDir.h"
#include "zolvex/api/class_interface.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/api/head_pose_detector_impl.h"
#include "zolvex/core/log_capture.h"

namespace zolvex {
namespace {

namespace fake = zld::fake;
using testing::has_line;
using testing::lines_of;
using testing::thrown_by;
// Results are stored under the format of the image they came from, so the single-source tests here
// feed grey frames and ask every getter for this same format.
constexpr ZvImageFormat_enum kY8 = ZV_IMAGE_FORMAT_Y8;

// Each case must come out as a ZvException whose text is the prefix plus the inner text. A
// ZvException keeps its own status, and every other throw becomes ZV_STATUS_FAILURE. A throw that
// is not a standard exception gets the generic text instead of an inner one.
TEST(FailureTranslation, ThreeCases) {
  struct Case {
    const char* what;
    std::function<void()> body;
    ZvStatus_enum status;
    std::string message;
  };
  // Long case: the prefix and 250 'a' would make 253 characters, but the message is cut to 200,
  // which leaves 197 'a' after the three-character prefix.
  const Case kCases[] = {
      {"ZvException", [] { throw ZvException("inner", ZV_STATUS_NO_FACE); }, ZV_STATUS_NO_FACE, "P: inner"},
      {"standard", [] { throw std::runtime_error("x"); }, ZV_STATUS_FAILURE, "P: x"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, ZV_STATUS_FAILURE, std::string("P: ") + std::bad_alloc().what()},
      {"anything else", [] { throw 42; }, ZV_STATUS_FAILURE, "generic"},
      {"long inner text", [] { throw ZvException(std::string(250, 'a'), ZV_STATUS_NOT_SUPPORTED); },
       ZV_STATUS_NOT_SUPPORTED, "P: " + std::string(197, 'a')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Running every case with logging on and off shows that the flag changes only the log, never
    // the thrown status or text.
    for (const auto logFailure : {api::LogFailure::kYes, api::LogFailure::kNo}) {
      // Each pass gets its own capture, so the expected log text is exactly one error line or
      // nothing.
      LogCapture log;
      // thrown_by reports whether a ZvException escaped, with its status and text; the tests below
      // read an empty text as "nothing was thrown".
      const auto t = thrown_by([&] { api::translate_failures("P: ", "generic", logFailure, c.body); });
      EXPECT_TRUE(t.zv);
      EXPECT_EQ(t.status, c.status);
      EXPECT_EQ(t.message, c.message);
      // The cap holds for every case, including the 250-character inner text whose exact cut is
      // spelled out above.
      EXPECT_LE(t.message.size(), 200u);
      EXPECT_EQ(log.text(), logFailure == api::LogFailure::kYes ? "error " + c.message + "\n" : "");
    }
  }
}

// A fresh config reports one source, one face, iris detection off and the default detector type. A
// null resources path reads back as the empty string, not as a null pointer.
TEST(FaceDetectorConfig, DefaultsAndNullPath) {
  FaceDetectorConfig config;
  EXPECT_EQ(config.get_max_number_of_sources(), 1u);
  EXPECT_EQ(config.get_max_num_of_faces(), 1u);
  EXPECT_FALSE(config.get_enable_iris_detection());
  EXPECT_EQ(config.get_face_detector_type(), ZV_FACE_DETECTOR_TYPE_DEFAULT);
  EXPECT_STREQ(config.get_resources_dir_path(), "");
  config.set_resources_dir_path("/some/where");
  EXPECT_STREQ(config.get_resources_dir_path(), "/some/where");
  config.set_resources_dir_path(nullptr);
  EXPECT_STREQ(config.get_resources_dir_path(), "");
}

using DetectorTest = testing::DetectorFixture;

// A null or empty path is refused before anything is logged. A bad detector type or too many faces
// fail later and are logged. No case may leave a constructor trace line, because no constructor
// finishes.
TEST_F(DetectorTest, FaceDetectorConstructionFailures) {
  const FaceDetectorConfig plain = config();
  FaceDetectorConfig badType = config();
  // Type 1 has no entry in the detector-type lookup, so the lookup's own text passes through with
  // ZV_STATUS_FAILURE.
  badType.set_face_detector_type(static_cast<EFaceDetectorType>(1));
  // One source and four faces: one more than the maximum of three named in the expected text.
  const FaceDetectorConfig tooManyFaces = config(1, 4);
  const struct {
    const char* what;
    const FaceDetectorConfig& config;
    const char* path;
    ZvStatus_enum status;
    std::string message;
    bool logged;
  } kCases[] = {
      {"null path", plain, nullptr, ZV_STATUS_INVALID_ARGUMENT,
       "Failed to create face detector with status: Invalid resources path", false},
      {"empty path", plain, "", ZV_STATUS_INVALID_ARGUMENT,
       "Failed to create face detector with status: Invalid resources path", false},
      {"type 1", badType, ZOLVEX_ASSET_DIR, ZV_STATUS_FAILURE,
       "Failed to create face detector with status: invalid map<K, T> key", true},
      {"4 faces", tooManyFaces, ZOLVEX_ASSET_DIR, ZV_STATUS_INVALID_ARGUMENT,
       "Failed to create face detector with status: Number of faces exeeds the maximum supported (3).", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The fixture log is shared by all cases, so it is cleared to make the logged check see only
    // this case.
    log_.clear();
    // The temporary detector is built and dropped inside the lambda; only whether and how it
    // throws matters.
    const auto t = thrown_by([&] { FaceDetector(context_, c.config, c.path); });
    EXPECT_TRUE(t.zv);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.message, c.message);
    EXPECT_EQ(has_line(log_.text(), "error " + c.message), c.logged);
    EXPECT_FALSE(has_line(log_.text(), "trace FaceDetector::FaceDetector"));
  }
  // Every failed construction must give back any landmark-detector handles it opened.
  EXPECT_EQ(fake::live_handles(), 0);
}

// With iris detection on, one scripted face yields its id, two eye centres matching the fixture's
// geometry, a box holding both eyes, 68 landmarks, a full set of 129 points and five iris points
// per eye.
TEST_F(DetectorTest, OneFaceResults) {
  FaceDetector detector(context_, config(1, 1, true), ZOLVEX_ASSET_DIR);
  // One default grey frame, so the result has a single source at index 0.
  std::vector<testing::GreyFrame> frames(1);
  const FaceDetectorData result = detect(detector, frames);

  const auto ids = result.get_face_ids(0, kY8);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], testing::kFaceA.id);

  const auto eyes = result.get_eye_centers(0, ids[0], kY8);
  const auto expected = testing::eye_centres(testing::kFaceA);
  ASSERT_EQ(eyes.size(), 2u);
  for (int side = 0; side < 2; ++side) {
    EXPECT_DOUBLE_EQ(eyes[side].x, expected[side].x) << side;
    EXPECT_DOUBLE_EQ(eyes[side].y, expected[side].y) << side;
  }

  // The box is checked only for containing both eye centres; each comparison is strict, so an eye
  // on the box edge fails.
  const ZvBoundingBox_struct box = result.get_face_bounding_box(0, ids[0], kY8);
  for (const auto& eye : eyes) {
    EXPECT_GT(eye.x, box.x);
    EXPECT_LT(eye.x, box.x + box.width);
    EXPECT_GT(eye.y, box.y);
    EXPECT_LT(eye.y, box.y + box.height);
  }

  // Landmark 30 is compared for exact equality with the projected scripted face, so the getter
  // must hand back the landmark detector's values unchanged.
  const auto landmarks68 = result.get_landmarks(0, ids[0], kY8, ZV_LANDMARKS_68);
  const auto projected = testing::projected_landmarks(testing::kFaceA);
  ASSERT_EQ(landmarks68.size(), 68u);
  EXPECT_EQ(landmarks68[30].x, projected[30].x);
  EXPECT_EQ(result.get_landmarks(0, ids[0], kY8, ZV_LANDMARKS_ALL).size(), 129u) << "the mesh is reduced";

  const auto iris = result.get_iris_landmarks(0, ids[0], kY8);
  ASSERT_EQ(iris.size(), 2u);
  for (int side = 0; side < 2; ++side) {
    // The expected iris points come as flat x,y pairs. Entries 8 and 9 are the fifth point, which
    // is compared with index 4 of each side.
    const auto xy = fake::expected_iris(testing::kFaceA.id, side, 5);
    ASSERT_EQ(iris[side].size(), 5u);
    EXPECT_EQ(iris[side][4].x, xy[8]) << side;
    EXPECT_EQ(iris[side][4].y, xy[9]) << side;
  }
}

// Face id 99 was never detected, so every per-face getter fails its lookup with ZV_STATUS_FAILURE,
// its own prefix and a logged error.
TEST_F(DetectorTest, UnknownFaceIdInEveryGetter) {
  FaceDetector detector(context_, config(1, 1, true), ZOLVEX_ASSET_DIR);
  std::vector<testing::GreyFrame> frames(1);
  const FaceDetectorData result = detect(detector, frames);
  const struct {
    const char* prefix;
    std::function<void()> call;
  } kCases[] = {
      {"Failed to get eye centers with status: ", [&] { result.get_eye_centers(0, 99, kY8); }},
      {"Failed to get face bounding box with status: ", [&] { result.get_face_bounding_box(0, 99, kY8); }},
      {"Failed to get landmarks with status: ", [&] { result.get_landmarks(0, 99, kY8, ZV_LANDMARKS_68); }},
      {"Failed to get iris landmarks with status: ", [&] { result.get_iris_landmarks(0, 99, kY8); }},
  };
  for (const auto& c : kCases) {
    log_.clear();
    const auto t = thrown_by(c.call);
    EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
    EXPECT_EQ(t.message, std::string(c.prefix) + "invalid map<K, T> key");
    EXPECT_TRUE(has_line(log_.text(), "error " + t.message));
  }
  // A default result has no usable source 0, so it fails on the source index with
  // ZV_STATUS_INVALID_ARGUMENT before any face lookup.
  const auto t = thrown_by([] { FaceDetectorData().get_face_ids(0, kY8); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t.message, "Failed to get face IDs with status: Could not get face ids. Invalid source index.");
}

// Two scripted faces over two BGR sources. Ids come back per source in scripted order. Source 1
// asked in Y8 fails on its format, and source 2 does not exist.
TEST_F(DetectorTest, SourcesFollowTheImages) {
  faces_.set({testing::kFaceA, testing::kFaceB});
  FaceDetector detector(context_, config(2, 2), ZOLVEX_ASSET_DIR);
  std::vector<testing::GreyFrame> frames(2);
  // Stages read every source in the record's lowest format: one format for all.
  std::vector<std::uint8_t> bgr0(640u * 480u * 3, 60), bgr1(640u * 480u * 3, 90);
  common::ZvVector<Image> images;
  images.push_back(testing::image_over(bgr0, 640, 480, ZV_IMAGE_FORMAT_BGR));
  images.push_back(testing::image_over(bgr1, 640, 480, ZV_IMAGE_FORMAT_BGR));
  FaceDetectorData result;
  // The assignment runs inside thrown_by so that a failure shows its text in the assertion instead
  // of ending the test.
  const auto estimated = thrown_by([&] { result = detector.estimate(images); });
  // An empty text means estimate did not throw; the log is printed to explain any failure.
  ASSERT_EQ(estimated.message, "") << log_.text();

  const auto ids = result.get_face_ids(1, ZV_IMAGE_FORMAT_BGR);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], testing::kFaceA.id);
  EXPECT_EQ(ids[1], testing::kFaceB.id);
  EXPECT_EQ(thrown_by([&] { result.get_face_ids(1, kY8); }).message,
            "Failed to get face IDs with status: Could not get face ids. Invalid image format.");
  EXPECT_EQ(thrown_by([&] { result.get_face_ids(2, kY8); }).status, ZV_STATUS_INVALID_ARGUMENT);

  // Images the face stage has no detector for, none at all, or one without pixels.
  common::ZvVector<Image> three;
  // Three images for a detector configured for two sources.
  for (int i = 0; i < 3; ++i) three.push_back(frames[0].image());
  Image noPixels = frames[0].image();
  // The size stays set, but the pixel pointer is null.
  noPixels.image.data = nullptr;
  common::ZvVector<Image> nullPixels;
  nullPixels.push_back(noPixels);
  common::ZvVector<Image> none;
  // Each bad input is refused before detection with ZV_STATUS_INVALID_ARGUMENT. rfind at position
  // 0 checks only the prefix, because the inner text differs from case to case.
  for (common::ZvVector<Image>* bad : {&three, &none, &nullPixels}) {
    const auto t = thrown_by([&] { detector.estimate(*bad); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT) << t.message;
    EXPECT_EQ(t.message.rfind("Failed to detect face with status: ", 0), 0u) << t.message;
  }
}

// A picture with a side of 0 is refused whatever its format: the face
// stage once split and swapped the planes of an empty BGR picture, which
// ended the process.
TEST_F(DetectorTest, AnImageWithASideOf0IsRefused) {
  // Each format is tried with zero width, zero height and both zero. All nine cases must give the
  // same status and text.
  FaceDetector detector(context_, config(), ZOLVEX_ASSET_DIR);
  // 640*480*3 bytes is enough for the largest of the three formats, so a zero side is the only
  // reason to refuse.
  std::vector<std::uint8_t> pixels(640u * 480u * 3, 128);
  for (const ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8, ZV_IMAGE_FORMAT_NV12}) {
    for (const auto& [width, height] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{640u, 0u}}) {
      SCOPED_TRACE(std::to_string(format) + ": " + std::to_string(width) + "x" + std::to_string(height));
      common::ZvVector<Image> images;
      images.push_back(testing::image_over(pixels, width, height, format));
      const auto t = thrown_by([&] { detector.estimate(images); });
      EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT) << t.message;
      EXPECT_EQ(t.message, "Failed to detect face with status: Invalid image: a side of 0.");
    }
  }
}

// With no scripted faces, detection throws ZV_STATUS_NO_FACE with the inner text "Failed to
// estimate.", and the full message must be the last logged line.
TEST_F(DetectorTest, NoFaceFailsAndLogsTheThrownText) {
  faces_.set({});
  FaceDetector detector(context_, config(), ZOLVEX_ASSET_DIR);
  std::vector<testing::GreyFrame> frames(1);
  const auto t = thrown_by([&] { detect(detector, frames); });
  EXPECT_EQ(t.status, ZV_STATUS_NO_FACE);
  EXPECT_EQ(t.message, "Failed to detect face with status: Failed to estimate.");
  const auto lines = lines_of(log_.text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error " + t.message);
}

// start_tracking and reset_tracking reach the landmark detector in call order. Start carries the
// given face id and reset carries 0. Source 1 does not exist under the one-source config, so both
// calls refuse it.
TEST_F(DetectorTest, TrackingCommandsReachTheLandmarkDetector) {
  FaceDetector detector(context_, config(), ZOLVEX_ASSET_DIR);
  // Calls recorded during construction are dropped, so only the tracking calls made below are
  // matched.
  fake::clear_calls();
  detector.start_tracking(0, 7);
  detector.reset_tracking(0);
  std::vector<std::pair<std::string, std::uint64_t>> tracking;
  // Only calls whose name contains "tracking" are kept; any other traffic to the landmark detector
  // is ignored.
  for (const auto& call : fake::calls())
    if (call.function.find("tracking") != std::string::npos) tracking.emplace_back(call.function, call.face_id);
  EXPECT_EQ(tracking, (std::vector<std::pair<std::string, std::uint64_t>>{{"zld_start_tracking", 7},
                                                                         {"zld_reset_tracking", 0}}));
  EXPECT_TRUE(has_line(log_.text(), "trace FaceDetector::start_tracking"));

  const auto t = thrown_by([&] { detector.start_tracking(1, 7); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t.message.rfind("Failed to start tracking with status: ", 0), 0u) << t.message;
  EXPECT_EQ(thrown_by([&] { detector.reset_tracking(1); }).status, ZV_STATUS_INVALID_ARGUMENT);
}

// Fifty rounds of build, track and destroy. While a two-source detector lives it holds two
// handles, and after the loop none may remain.
TEST_F(DetectorTest, DestroyedDetectorsReleaseTheirLandmarkDetectors) {
  for (int i = 0; i < 50; ++i) {
    FaceDetector detector(context_, config(2, 1), ZOLVEX_ASSET_DIR);
    detector.start_tracking(0, 7);
    // Two sources are configured, so a count above two here would mean an earlier round left a
    // handle open.
    ASSERT_EQ(fake::live_handles(), 2);
  }
  EXPECT_EQ(fake::live_handles(), 0) << "the tracking subject and the face stage hold each other";
}

// A moved-from detector, result or config answers calls with ZV_STATUS_INVALID_OBJECT but can
// still take a move assignment. A self move-assignment must keep the implementation.
TEST_F(DetectorTest, MoveOnlyObjects) {
  FaceDetector first(context_, config(), ZOLVEX_ASSET_DIR);
  FaceDetector second(std::move(first));
  EXPECT_TRUE(has_line(log_.text(), "trace FaceDetector::FaceDetector(FaceDetector&& other)"));
  std::vector<testing::GreyFrame> frames(1);
  const auto t = thrown_by([&] { detect(first, frames); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_OBJECT);
  EXPECT_EQ(thrown_by([&] { first.start_tracking(0, 1); }).status, ZV_STATUS_INVALID_OBJECT);

  log_.clear();
  // Moving from a reference to the same object makes the source and the target identical.
  FaceDetector& alias = second;
  second = std::move(alias);
  EXPECT_TRUE(has_line(log_.text(), "trace FaceDetector::operator="));
  EXPECT_NO_THROW(detect(second, frames)) << "self assignment keeps the implementation";

  first = std::move(second);  // a moved-from object takes an assignment
  EXPECT_NO_THROW(detect(first, frames));

  FaceDetectorData data = detect(first, frames);
  FaceDetectorData taken(std::move(data));
  // data gave its implementation to taken, so a getter on data finds no object.
  EXPECT_EQ(thrown_by([&] { data.get_face_ids(0, kY8); }).status, ZV_STATUS_INVALID_OBJECT);
  log_.clear();
  data = std::move(taken);
  // The move-assignment trace must be the first logged line after the clear.
  EXPECT_EQ(lines_of(log_.text()).at(0), "trace FaceDetectorData::operator=(FaceDetectorData&& other)");
  EXPECT_EQ(data.get_face_ids(0, kY8).size(), 1u);

  FaceDetectorConfig config;
  FaceDetectorConfig moved(std::move(config));
  // A moved-from config fails both in its own getters and when passed to a detector constructor.
  EXPECT_EQ(thrown_by([&] { config.get_max_num_of_faces(); }).status, ZV_STATUS_INVALID_OBJECT);
  EXPECT_EQ(thrown_by([&] { FaceDetector(context_, config, ZOLVEX_ASSET_DIR); }).status, ZV_STATUS_INVALID_OBJECT);

  // Copying is disabled at compile time, so only a move can pass an implementation on.
  static_assert(!std::is_copy_constructible_v<FaceDetector> && !std::is_copy_assignable_v<FaceDetectorData>);
  // Object sizes are pinned, so a change in their layout fails the build instead of passing
  // silently.
  static_assert(sizeof(FaceDetector) == 16 && sizeof(FaceDetectorData) == 16 && sizeof(FaceDetectorConfig) == 8);
  static_assert(sizeof(HeadPoseDetector) == 16 && sizeof(ZolvexContext) == 8);
}

// Head pose of every scripted face recovered from its landmarks.
TEST_F(DetectorTest, HeadPoseOfEveryFace) {
  // Two scripted faces on one source; each face's translation t and rotation r must be recovered
  // within 1e-3.
  faces_.set({testing::kFaceA, testing::kFaceB});
  FaceDetector faceDetector(context_, config(1, 2), ZOLVEX_ASSET_DIR);
  HeadPoseDetector headPose(context_, HeadPoseDetectorConfig(), ZOLVEX_ASSET_DIR);
  std::vector<testing::GreyFrame> frames(1);
  FaceDetectorData faces = detect(faceDetector, frames);
  log_.clear();
  // estimate takes the face result and gives it back by move assignment, which is why its trace
  // line appears.
  HeadPoseDetectorData poses = headPose.estimate(faces);
  EXPECT_TRUE(has_line(log_.text(), "trace FaceDetectorData::operator=(FaceDetectorData&& other)"))
      << "the face data is given back";

  for (const auto& scripted : {testing::kFaceA, testing::kFaceB}) {
    SCOPED_TRACE(scripted.id);
    const ZvHeadPose_struct pose = poses.get_head_pose(0, scripted.id, kY8);
    EXPECT_NEAR(pose.x, scripted.t[0], 1e-3);
    EXPECT_NEAR(pose.y, scripted.t[1], 1e-3);
    EXPECT_NEAR(pose.z, scripted.t[2], 1e-3);
    EXPECT_NEAR(pose.x_angle, scripted.r[0], 1e-3);
    EXPECT_NEAR(pose.y_angle, scripted.r[1], 1e-3);
    EXPECT_NEAR(pose.z_angle, scripted.r[2], 1e-3);
    EXPECT_EQ(faces.get_eye_centers(0, scripted.id, kY8).size(), 2u) << "the face data still answers";
  }

  // A second estimate writes into the same record that both results read.
  HeadPoseDetectorData again = headPose.estimate(faces);
  // The adapters expose the implementations so the records behind the results can be compared.
  HeadPoseDetectorDataAdapter first(std::move(poses));
  HeadPoseDetectorDataAdapter second(std::move(again));
  FaceDetectorDataAdapter source(std::move(faces));
  // This compares pointers: the pose results and the face result must share one record object.
  EXPECT_EQ(first.get_impl()->get_record(), source.get_impl()->get_record());
  EXPECT_EQ(second.get_impl()->get_record(), source.get_impl()->get_record());
}

// A bad detector type fails its lookup. A folder without face_model_a names the missing file. A
// null folder is an invalid path. None of the three may leave a constructor trace.
TEST_F(DetectorTest, HeadPoseConstructionFailures) {
  // A new empty directory, so face_model_a cannot be found in it.
  tarsin::testing::TempDir empty("no-model");
  const HeadPoseDetectorConfig plain;
  HeadPoseDetectorConfig badType;
  badType.set_face_detector_type(static_cast<EFaceDetectorType>(1));
  // The setter stores the raw value 1 without checking it; the constructor is where it is refused.
  EXPECT_EQ(badType.get_face_detector_type(), 1);
  const struct {
    const char* what;
    const HeadPoseDetectorConfig& config;
    const char* path;
    ZvStatus_enum status;
    std::string message;
  } kCases[] = {
      {"type 1", badType, ZOLVEX_ASSET_DIR, ZV_STATUS_FAILURE,
       "Failed to create Head Pose with status: invalid map<K, T> key"},
      {"no model", plain, empty.path().c_str(), ZV_STATUS_INVALID_ARGUMENT,
       "Failed to create Head Pose with status: Invalid resource file path : " + empty.path().string() +
           "/face_model_a"},
      {"null folder", plain, nullptr, ZV_STATUS_INVALID_ARGUMENT,
       "Failed to create Head Pose with status: Invalid resources path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    const auto t = thrown_by([&] { HeadPoseDetector(context_, c.config, c.path); });
    EXPECT_TRUE(t.zv);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.message, c.message);
    EXPECT_FALSE(has_line(log_.text(), "trace HeadPoseDetector::HeadPoseDetector"));
  }
}

// An empty face result gives a pose result whose lookups fail on the face id. A face without
// landmarks makes estimate fail but still gives the face data back. A moved-from face result is an
// invalid object.
TEST_F(DetectorTest, HeadPoseOnFaceDataWithoutFacesOrWithout68Landmarks) {
  HeadPoseDetector headPose(context_, HeadPoseDetectorConfig(), ZOLVEX_ASSET_DIR);
  FaceDetectorData noFaces;
  const HeadPoseDetectorData poses = headPose.estimate(noFaces);
  const auto t = thrown_by([&] { poses.get_head_pose(0, 0, kY8); });
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
  EXPECT_EQ(t.message, "Failed to get head pose with status: invalid map<K, T> key");
  // A default pose result fails in the same way as one estimated from no faces.
  EXPECT_EQ(thrown_by([] { HeadPoseDetectorData().get_head_pose(0, 0, kY8); }).status, ZV_STATUS_FAILURE);

  // A face without landmarks makes the stage fail: the face data comes back.
  testing::GreyFrame frame;
  // A one-source record built by hand, so a face can exist with eye centres but without any
  // landmarks.
  auto record = DataRecord::create_data_record(1, 0);
  FaceDetectorDataAdapter adapter(record);
  DetectorDataImpl& store = *adapter.get_impl();
  store.set_image_data(0, kY8, frame.image());
  // Only the left eye centre of face 5 is set; that is enough for face 5 to be listed.
  store.set_eye_center(0, kY8, 5, ZvPoint2d_struct{1, 2}, EYE_SIDE_LEFT);
  FaceDetectorData faceData(std::move(adapter));
  const auto failed = thrown_by([&] { headPose.estimate(faceData); });
  EXPECT_EQ(failed.status, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(failed.message, "Failed to estimate Head Pose with status: Failed to estimate.");
  // After the failed estimate the face data is back in faceData and still lists face 5.
  EXPECT_EQ(faceData.get_face_ids(0, kY8).size(), 1u);

  FaceDetectorData moved(std::move(faceData));
  // faceData gave its implementation to moved, so estimate refuses it as an invalid object.
  EXPECT_EQ(thrown_by([&] { headPose.estimate(faceData); }).status, ZV_STATUS_INVALID_OBJECT);
}

}  // namespace
}  // namespace zolvex
