// Generated scenes through libzolvex.so, as a client sees it: the landmark
// detector plays the scene's script, and every face's ids, eye centres and
// head pose must match the scene's oracle.

#include <zolvex/zolvex.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/tempDir.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
// Every getter below is asked for this format, the same one image_of gives each image it builds.
constexpr ZvImageFormat_enum kY8 = ZV_IMAGE_FORMAT_Y8;

// json::parse throws on a missing or malformed file, so a broken scene fails the test rather than
// reading as empty.
json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The parameter is a scene directory name under TEST_SCENE_DIR; each scene needs its own
// oracle.json and script.json.
class SceneTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The skip comes before ZLD_SCRIPT is set, so a scene that was not generated leaves the
  // environment as it was.
  void SetUp() override {
    scene_ = fs::path(TEST_SCENE_DIR) / GetParam();
    if (!fs::exists(scene_ / "oracle.json")) GTEST_SKIP() << "scene not generated: " << scene_;
    // Read when the landmark detectors are created.
    ::setenv("ZLD_SCRIPT", (scene_ / "script.json").c_str(), 1);
    oracle_ = read_json(scene_ / "oracle.json");
  }
  // Unset after each scene so that no later test in the process picks up this scene's script.
  void TearDown() override { ::unsetenv("ZLD_SCRIPT"); }

  // The returned Image points into pixels.data and copies nothing, so the caller keeps the cv::Mat
  // alive for as long as the image is used; that is why the Mat is an out-parameter.
  zolvex::Image image_of(const json& frame, cv::Mat& pixels) const {
    pixels = cv::imread((scene_ / frame["image"].get<std::string>()).string(), cv::IMREAD_GRAYSCALE);
    const json& k = oracle_["intrinsics"];
    zolvex::Image image{};
    // Width comes from the columns and height from the rows of the grayscale read; the timestamp
    // is 0.
    image.image = ZvImage_struct{static_cast<uint32_t>(pixels.cols), static_cast<uint32_t>(pixels.rows), pixels.data,
                                 kY8, 0.0};
    // Row-major 3x3 camera matrix [fx 0 cx; 0 fy cy; 0 0 1] taken from the oracle's intrinsics.
    const float m[9] = {k["fx"], 0, k["cx"], 0, k["fy"], k["cy"], 0, 0, 1};
    std::copy(m, m + 9, image.intrinsics.camera_matrix);
    image.intrinsics.width = k["width"];
    image.intrinsics.height = k["height"];
    return image;
  }

  fs::path scene_;
  json oracle_;
};

TEST_P(SceneTest, EveryFaceMatchesTheOracle) {
  zolvex::ZolvexContext context;
  zolvex::FaceDetectorConfig config;
  // Three is more than either generated scene holds, so the face limit never cuts faces from a
  // frame.
  config.set_max_num_of_faces(3);
  zolvex::FaceDetector faceDetector(context, config, ZOLVEX_ASSET_DIR);
  zolvex::HeadPoseDetector headPose(context, zolvex::HeadPoseDetectorConfig(), ZOLVEX_ASSET_DIR);

  int faces = 0;
  // One image per frame, so the per-source getters below all use source index 0.
  for (const json& frame : oracle_["frames"]) {
    SCOPED_TRACE("frame " + std::to_string(frame["index"].get<int>()));
    cv::Mat pixels;
    zolvex::common::ZvVector<zolvex::Image> images;
    images.push_back(image_of(frame, pixels));
    ASSERT_FALSE(pixels.empty());
    // A frame the oracle lists without faces must make estimate throw ZV_STATUS_NO_FACE; returning
    // normally counts as a failure.
    if (frame["faces"].empty()) {
      try {
        faceDetector.estimate(images);
        ADD_FAILURE() << "a frame without faces";
      } catch (const zolvex::ZvException& e) {
        EXPECT_EQ(e.status(), ZV_STATUS_NO_FACE) << e.what();
      }
      // Nothing to compare for a faceless frame, and no head pose is asked for.
      continue;
    }
    zolvex::FaceDetectorData faceData = faceDetector.estimate(images);
    const zolvex::HeadPoseDetectorData poses = headPose.estimate(faceData);

    std::vector<unsigned> expectedIds;
    for (const json& face : frame["faces"]) expectedIds.push_back(face["id"]);
    // get_face_ids is compared as a whole against the sorted oracle ids, so the detector must
    // report them in ascending order.
    std::sort(expectedIds.begin(), expectedIds.end());
    const auto ids = faceData.get_face_ids(0, kY8);
    EXPECT_EQ(std::vector<unsigned>(ids.begin(), ids.end()), expectedIds);

    for (const json& face : frame["faces"]) {
      const unsigned id = face["id"];
      SCOPED_TRACE("face " + std::to_string(id));
      const auto eyes = faceData.get_eye_centers(0, id, kY8);
      ASSERT_EQ(eyes.size(), 2u);
      for (int side = 0; side < 2; ++side) {
        // Exact double equality: the eye centres must match the oracle's pixel values bit for bit,
        // not merely come close.
        EXPECT_DOUBLE_EQ(eyes[side].x, face["eye_px"][side][0].get<double>());
        EXPECT_DOUBLE_EQ(eyes[side].y, face["eye_px"][side][1].get<double>());
      }
      const ZvHeadPose_struct pose = poses.get_head_pose(0, id, kY8);
      // The pose is flattened as translation x, y, z and then the three angles, so index i pairs
      // t_mm[i] and rvec[i] with got[i] and got[3 + i].
      const double got[6] = {pose.x, pose.y, pose.z, pose.x_angle, pose.y_angle, pose.z_angle};
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], face["t_mm"][i].get<double>(), 1e-3) << "t " << i;
        EXPECT_NEAR(got[3 + i], face["rvec"][i].get<double>(), 1e-3) << "r " << i;
      }
      ++faces;
    }
  }
  // Guards against a scene whose frames are all faceless passing without a single face compared.
  EXPECT_GT(faces, 0);
}

// Either scene is skipped in SetUp if its directory has not been generated.
INSTANTIATE_TEST_SUITE_P(Scenes, SceneTest, ::testing::Values("one_face", "two_faces"));

// Tracking commands reach the landmark detector of their own source only.
TEST(SceneTracking, CommandsReachTheSourcesDetector) {
  const fs::path scene = fs::path(TEST_SCENE_DIR) / "one_face";
  if (!fs::exists(scene / "script.json")) GTEST_SKIP() << "scene not generated: " << scene;
  // The call log goes in a temporary directory that is removed with dir.
  tarsin::testing::TempDir dir("zld-calls");
  const fs::path callLog = dir.path() / "calls.txt";
  ::setenv("ZLD_SCRIPT", (scene / "script.json").c_str(), 1);
  ::setenv("ZLD_CALL_LOG", callLog.c_str(), 1);
  {
    // The inner scope destroys the detector before the variables are unset and the log is read, so
    // every call it made is over by then.
    zolvex::ZolvexContext context;
    zolvex::FaceDetectorConfig config;
    // Two sources, so sources 0 and 1 each get their own landmark detector.
    config.set_max_number_of_sources(2);
    zolvex::FaceDetector detector(context, config, ZOLVEX_ASSET_DIR);
    detector.start_tracking(0, 7);
    detector.reset_tracking(0);
    detector.start_tracking(1, 9);
  }
  ::unsetenv("ZLD_CALL_LOG");
  ::unsetenv("ZLD_SCRIPT");

  std::ifstream in(callLog);
  std::vector<std::string> tracking;
  // Lines from calls other than tracking are dropped; only the order and text of the tracking
  // lines are checked.
  for (std::string line; std::getline(in, line);)
    if (line.find("tracking") != std::string::npos) tracking.push_back(line);
  // Source 0's two commands share one leading number and source 1's command carries another, which
  // is how the log shows each command reached only its own source's detector.
  EXPECT_EQ(tracking, (std::vector<std::string>{"1 start_tracking 7", "1 reset_tracking", "2 start_tracking 9"}));
}

}  // namespace
