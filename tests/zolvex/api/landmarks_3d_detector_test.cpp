// The 3-D landmark and triangulation classes: generated scenes (one camera,
// and two cameras of known placement) against the poses that made them.

#include <zolvex/zolvex.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "detector_fixture.h"
#include "support/tempDir.h"
#include "zolvex/api/landmarks_3d_detector_impl.h"
#include "zolvex/pipeline/pnp.h"

namespace zolvex {
namespace {

using nlohmann::json;
using testing::has_line;
using testing::thrown_by;
namespace fs = std::filesystem;
// Results are looked up by image format as well as by source and face, so every getter here passes
// the Y8 key.
constexpr ZvImageFormat_enum kY8 = ZV_IMAGE_FORMAT_Y8;

// Camera 1 of the stereo scene: 80 mm right of camera 0, turned 0.1 rad about y.
constexpr double kBaselineMm = 80.0;
constexpr double kToeInRad = 0.1;

// The 68 points of the face model placed at a pose of the scene's oracle.
std::vector<cv::Point3d> posed_model(const json& face) {
  // The model rows are read as three floats each. Each point p becomes R p + t, where R is the
  // Rodrigues rotation of the oracle's rvec and t is its t_mm.
  const cv::Mat model = PnpAlgorithm(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE).face_model();
  const cv::Vec3d r(face["rvec"][0].get<double>(), face["rvec"][1].get<double>(), face["rvec"][2].get<double>());
  const cv::Vec3d t(face["t_mm"][0].get<double>(), face["t_mm"][1].get<double>(), face["t_mm"][2].get<double>());
  cv::Matx33d rotation;
  cv::Rodrigues(r, rotation);
  std::vector<cv::Point3d> points;
  for (int i = 0; i < model.rows; ++i) {
    const cv::Vec3d p(model.at<float>(i, 0), model.at<float>(i, 1), model.at<float>(i, 2));
    points.emplace_back(rotation * p + t);
  }
  return points;
}

// Eye 0: midpoint of model points 36 and 39; eye 1: of 42 and 45.
std::vector<cv::Point3d> eye_centres(const std::vector<cv::Point3d>& model) {
  // These are the corner pairs 36/39 and 42/45 of the 68-point model.
  return {(model[36] + model[39]) / 2, (model[42] + model[45]) / 2};
}

void expect_near(const ZvPoint3d_struct& got, const cv::Point3d& expected, double tolerance) {
  EXPECT_NEAR(got.x, expected.x, tolerance);
  EXPECT_NEAR(got.y, expected.y, tolerance);
  EXPECT_NEAR(got.z, expected.z, tolerance);
}

// Exact equality tells whether a point was replaced or left alone; closeness is checked separately
// with expect_near.
bool same(const ZvPoint3d_struct& a, const ZvPoint3d_struct& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// A generated scene played by the scripted landmark detector.
class SceneTest : public ::testing::Test {
 protected:
  // This returns false when the scene has no oracle, so the test skips. It must run before any
  // detector is built, because the script path it sets is only read at that point.
  bool load(const char* name) {
    scene_ = fs::path(TEST_SCENE_DIR) / name;
    if (!fs::exists(scene_ / "oracle.json")) return false;
    ::setenv("ZLD_SCRIPT", (scene_ / "script.json").c_str(), 1);  // read when the detectors are made
    std::ifstream in(scene_ / "oracle.json");
    oracle_ = json::parse(in);
    return true;
  }
  // The script variable is removed so that tests run afterwards get the unscripted detector.
  void TearDown() override { ::unsetenv("ZLD_SCRIPT"); }

  Image image_of(const json& frame) {
    // The image only points at the pixels, and a cv::Mat keeps its shared buffer when the vector
    // reallocates, so image.data stays valid for the whole test.
    const cv::Mat& pixels = pixels_.emplace_back(
        cv::imread((scene_ / frame["image"].get<std::string>()).string(), cv::IMREAD_GRAYSCALE));
    const json& k = oracle_["intrinsics"];
    Image image{};
    image.image = ZvImage_struct{static_cast<std::uint32_t>(pixels.cols), static_cast<std::uint32_t>(pixels.rows),
                                 pixels.data, kY8, 0.0};
    // The extrinsics stay zeroed by Image{}; only the stereo test sets them.
    image.intrinsics = testing::pinhole(k["fx"], k["fy"], k["cx"], k["cy"], k["width"], k["height"]);
    return image;
  }

  ZolvexContext context_;
  fs::path scene_;
  json oracle_;
  std::vector<cv::Mat> pixels_;  // kept until the test ends
};

TEST_F(SceneTest, EyeCentresAndLandmarksOfTheFaceModelAtEveryPose) {
  if (!load("one_face")) GTEST_SKIP() << "scene not generated: " << scene_;
  FaceDetector faceDetector(context_, testing::DetectorFixture::config(), ZOLVEX_ASSET_DIR);
  HeadPoseDetector headPose(context_, HeadPoseDetectorConfig(), ZOLVEX_ASSET_DIR);
  Landmarks3dDetector landmarks(context_, Landmarks3dDetectorConfig(), ZOLVEX_ASSET_DIR);
  int faces = 0;
  for (const json& frame : oracle_["frames"]) {
    if (frame["faces"].empty()) continue;
    SCOPED_TRACE("frame " + std::to_string(frame["index"].get<int>()));
    const json& face = frame["faces"][0];
    const unsigned id = face["id"];
    // Only the first oracle face is checked, and its oracle id selects the matching result face.
    FaceDetectorData faceData = testing::DetectorFixture::detect(faceDetector, {image_of(frame)});
    HeadPoseDetectorData poses = headPose.estimate(faceData);
    const Landmarks3dDetectorData result = landmarks.estimate(poses);

    // The head pose is recovered to about 1e-4: well under a tenth of a millimetre.
    const std::vector<cv::Point3d> model = posed_model(face);
    const auto points = result.get_3d_landmarks(0, id, kY8);
    ASSERT_EQ(points.size(), 68u);
    for (std::size_t i = 0; i < 68; ++i) expect_near(points[i], model[i], 0.1);
    const auto eyes = result.get_3d_eye_center(0, id, kY8);
    ASSERT_EQ(eyes.size(), 2u);
    const std::vector<cv::Point3d> expected = eye_centres(model);
    for (int side = 0; side < 2; ++side) expect_near(eyes[side], expected[side], 0.1);
    // Exactly the midpoints of the landmarks the class hands out.
    EXPECT_DOUBLE_EQ(eyes[1].z, (points[42].z + points[45].z) / 2);
    ++faces;
  }
  // Requiring more than 20 faces makes sure the loop did not skip most frames.
  EXPECT_GT(faces, 20);
}

TEST_F(SceneTest, TriangulationOfTwoCamerasChangesOnlyFaceZeroOfSourceZero) {
  if (!load("stereo_pair")) GTEST_SKIP() << "scene not generated: " << scene_;
  // Camera-0 coordinates into camera 1's: X1 = R (X0 - C1).
  cv::Matx33d r;
  cv::Rodrigues(cv::Vec3d(0, kToeInRad, 0), r);
  const cv::Vec3d t = -(r * cv::Vec3d(kBaselineMm, 0, 0));
  ZvExtrinsics_struct extrinsics{};
  for (int i = 0; i < 9; ++i) extrinsics.rotation[i] = static_cast<float>(r.val[i]);
  for (int i = 0; i < 3; ++i) extrinsics.translation[i] = static_cast<float>(t[i]);

  FaceDetector faceDetector(context_, testing::DetectorFixture::config(2, 2), ZOLVEX_ASSET_DIR);
  HeadPoseDetector headPose(context_, HeadPoseDetectorConfig(), ZOLVEX_ASSET_DIR);
  Landmarks3dDetector landmarks(context_, Landmarks3dDetectorConfig(), ZOLVEX_ASSET_DIR);
  Triangulation triangulation(context_, TriangulationConfig());
  const json& frames = oracle_["frames"];
  // The frames come in pairs, camera 0 then camera 1, each pair forming one two-source detection.
  ASSERT_EQ(frames.size() % 2, 0u);
  for (std::size_t pair = 0; pair < frames.size(); pair += 2) {
    SCOPED_TRACE("frames " + std::to_string(pair) + " and " + std::to_string(pair + 1));
    Image camera0 = image_of(frames[pair]);
    camera0.extrinsics = extrinsics;
    FaceDetectorData faceData = testing::DetectorFixture::detect(faceDetector, {camera0, image_of(frames[pair + 1])});
    HeadPoseDetectorData poses = headPose.estimate(faceData);
    const Landmarks3dDetectorData modelBased = landmarks.estimate(poses);
    const struct {
      unsigned source, face;
    } kOthers[] = {{0, 5}, {1, 0}, {1, 5}};
    std::vector<common::ZvVector<ZvPoint3d_struct>> before;
    // Values are copied before triangulation because it writes into the record that modelBased
    // also reads.
    for (const auto& o : kOthers) before.push_back(modelBased.get_3d_eye_center(o.source, o.face, kY8));
    const common::ZvVector<ZvPoint3d_struct> modelFace0 = modelBased.get_3d_eye_center(0, 0, kY8);

    const TriangulationData triangulated = triangulation.estimate(faceData);

    // The 2-D eye centres are midpoints of projected corners, not projections
    // of the 3-D midpoints: the rays meet the truth to within a few tenths.
    const std::vector<cv::Point3d> truth = eye_centres(posed_model(frames[pair]["faces"][0]));
    const auto eyes = triangulated.get_3d_eye_center(0, 0, kY8);
    ASSERT_EQ(eyes.size(), 2u);
    for (int side = 0; side < 2; ++side) {
      expect_near(eyes[side], truth[side], 0.5);
      EXPECT_FALSE(same(eyes[side], modelFace0[side])) << "the triangulated point replaced the model's";
      // modelBased, read after triangulation, shows the triangulated point, so both results share
      // one record.
      EXPECT_TRUE(same(modelBased.get_3d_eye_center(0, 0, kY8)[side], eyes[side])) << "one record";
    }
    for (std::size_t i = 0; i < std::size(kOthers); ++i) {
      const auto after = triangulated.get_3d_eye_center(kOthers[i].source, kOthers[i].face, kY8);
      for (int side = 0; side < 2; ++side) EXPECT_TRUE(same(after[side], before[i][side])) << i;
    }
  }
}

using Landmarks3dTest = testing::DetectorFixture;

// Failures come from a null path and from a folder without the face model file. The constructor
// passes them on unchanged, without an error line or its trace line.
TEST_F(Landmarks3dTest, ConstructionFailuresPassUnchangedAndUnlogged) {
  tarsin::testing::TempDir empty("no-model");
  const struct {
    const char* path;
    std::string message;
  } kCases[] = {
      {nullptr, "Invalid resources path"},
      {empty.path().c_str(), "Invalid resource file path : " + empty.path().string() + "/face_model_a"},
  };
  for (const auto& c : kCases) {
    log_.clear();
    const auto t = thrown_by([&] { Landmarks3dDetector(context_, Landmarks3dDetectorConfig(), c.path); });
    EXPECT_TRUE(t.zv);
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(t.message, c.message);
    EXPECT_EQ(log_.text().find("error"), std::string::npos) << log_.text();
    EXPECT_FALSE(has_line(log_.text(), "trace Landmarks3dDetector::Landmarks3dDetector"));
  }
}

// With no faces, estimate still runs and logs its trace lines, and it hands the head-pose result
// back through an assignment.
TEST_F(Landmarks3dTest, NoFacesNoPointsAndTheTraceLines) {
  Landmarks3dDetector detector(context_, Landmarks3dDetectorConfig(), ZOLVEX_ASSET_DIR);
  HeadPoseDetectorData noFaces;
  log_.clear();
  const Landmarks3dDetectorData result = detector.estimate(noFaces);
  EXPECT_TRUE(has_line(log_.text(), "trace Landmarks3dDetector::estimate"));
  EXPECT_TRUE(has_line(log_.text(), "trace Landmarks3dDetectorData::Landmarks3dDetectorData(size_t number_of_sources) "))
      << "with its trailing blank";
  EXPECT_TRUE(has_line(log_.text(), "trace HeadPoseDetectorData::operator=")) << "the head-pose result is given back";
  const struct {
    const char* prefix;
    std::function<void()> call;
  } kGetters[] = {
      {"Failed to get 3D landmarks with status: ", [&] { result.get_3d_landmarks(0, 0, kY8); }},
      {"Failed to get 3D eye center with status: ", [&] { result.get_3d_eye_center(0, 0, kY8); }},
  };
  for (const auto& g : kGetters) {
    const auto t = thrown_by(g.call);
    EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
    // Each getter wraps the missing-key message in its own prefix, returns FAILURE rather than
    // INVALID_ARGUMENT, and logs the result as an error line.
    EXPECT_EQ(t.message, std::string(g.prefix) + "invalid map<K, T> key");
    EXPECT_TRUE(has_line(log_.text(), "error " + t.message));
  }
}

TEST_F(Landmarks3dTest, TriangulationRefusesRecordsWithoutTwoSourcesOfFaceZero) {
  log_.clear();
  Triangulation triangulation(context_, TriangulationConfig());
  { Triangulation moved(std::move(triangulation)); triangulation = std::move(moved); }
  EXPECT_EQ(log_.text(), "") << "the triangulation classes write no lines of their own";

  FaceDetector one(context_, config(), ZOLVEX_ASSET_DIR);
  FaceDetector two(context_, config(2), ZOLVEX_ASSET_DIR);
  std::vector<testing::GreyFrame> frames(2);
  std::vector<testing::GreyFrame> frame(1);
  FaceDetectorData oneSource = detect(one, frame);
  FaceDetectorData noFaceZero = detect(two, frames);  // the scripted face is id 7
  // Triangulation refuses both a single-source record and a two-source record whose only face is
  // not id 0, with the same message. The face result must still be readable afterwards.
  for (FaceDetectorData* faceData : {&oneSource, &noFaceZero}) {
    log_.clear();
    const auto t = thrown_by([&] { triangulation.estimate(*faceData); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(t.message, "Failed to detect face with status: Failed to estimate.");
    EXPECT_TRUE(has_line(log_.text(), "error " + t.message));
    EXPECT_EQ(faceData->get_face_ids(0, kY8).size(), 1u) << "the face result is given back";
  }
  // A default TriangulationData holds no faces, so its getter fails on the missing key.
  const auto t = thrown_by([] { TriangulationData().get_3d_eye_center(0, 0, kY8); });
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
  EXPECT_EQ(t.message, "Failed to get 3D eye center with status: invalid map<K, T> key");
}

}  // namespace
}  // namespace zolvex
