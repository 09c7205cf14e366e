// Rendered-eye scenes: the image shows the iris where the oracle says, shut
// eyes show none, and the scene reads back exactly through the scripted
// landmark detector, also with noise, blur and mirroring.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_script.h"
#include "compat/zld/zld_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Grey levels the renderer uses for the iris and the lashes.
constexpr double kIrisGrey = 75;
constexpr double kLashGrey = 85;

class EyeScene : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("eye_scene_" + std::to_string(::getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Exit status of the generator on the pose list with the given options.
  int generate(const std::string& poses, const std::string& options, const std::string& name = "scene") {
    std::ofstream(root_ / "list.poses", std::ios::trunc) << poses;
    const std::string command = std::string(SCENE_GENERATOR) + " --model " + FACE_MODEL_TEXT + " --poses " +
                                (root_ / "list.poses").string() + " --out " + (root_ / name).string() + " " +
                                options + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  json oracle(const std::string& name = "scene") {
    std::ifstream in(root_ / name / "oracle.json");
    return json::parse(in);
  }

  cv::Mat frame(int index, const std::string& name = "scene") {
    char file[32];
    std::snprintf(file, sizeof file, "frame_%04d.png", index);
    return cv::imread((root_ / name / "frames" / file).string(), cv::IMREAD_UNCHANGED);
  }

  fs::path root_;
};

cv::Point2d point(const json& xy) { return {xy[0].get<double>(), xy[1].get<double>()}; }
cv::Vec3d vec(const json& v) { return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>()}; }

// Centre of the pupil seen in the image: pixels darker than the iris,
// weighted by how much darker (partly covered pixels count in part).
cv::Point2d dark_centre(const cv::Mat& image, cv::Point2d around) {
  double sum = 0, sx = 0, sy = 0;
  for (int y = cvRound(around.y) - 12; y <= cvRound(around.y) + 12; ++y) {
    for (int x = cvRound(around.x) - 12; x <= cvRound(around.x) + 12; ++x) {
      const double w = std::max(0.0, kIrisGrey - image.at<uint8_t>(y, x));
      sum += w;
      sx += w * x;
      sy += w * y;
    }
  }
  return sum > 0 ? cv::Point2d(sx / sum, sy / sum) : cv::Point2d(NAN, NAN);
}

double darkest(const cv::Mat& image, cv::Point2d around, int half) {
  double low = 0;
  cv::minMaxLoc(image(cv::Rect(cvRound(around.x) - half, cvRound(around.y) - half, 2 * half + 1, 2 * half + 1)), &low);
  return low;
}

double angle_deg(const cv::Vec3d& a, const cv::Vec3d& b) {
  return std::acos(std::clamp(a.dot(b) / cv::norm(a) / cv::norm(b), -1.0, 1.0)) * 180 / CV_PI;
}

TEST_F(EyeScene, IrisIsRenderedWhereTheOracleSays) {
  const struct {
    const char* pose;
    const char* options;
    double offset_deg;  // of eye 0 from its line of sight
  } kCases[] = {
      {"0 0 0 0 0 0 0 600 172.5 97 1", "", 0},                               // frontal, display centre
      {"0 0 0.1 -0.25 0.05 -60 80 550 20 180 1", "", 0},                     // head turned, bottom-left corner
      {"0 0 -0.05 0.2 0 40 60 350 325 15 1", "--eyeball-mm 13,11 --iris-mm 6.5,5.5", 0},  // near, eyes differ
      {"0 0 0 0.1 0 0 70 450 100 60 1", "--offset-deg 5,0,-3,2", 5},        // optical axis off the line of sight
      {"0 0 0 0 0 0 70 600 172.5 97 1", "--width 1280 --height 720 --camera-mm 172.5,-12", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pose) + " " + c.options);
    ASSERT_EQ(generate(c.pose, std::string("--eyes ") + c.options), 0);
    const json o = oracle();
    const json& k = o["intrinsics"];
    const json& face = o["frames"][0]["faces"][0];
    const cv::Mat image = frame(0);
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE("eye " + std::to_string(side));
      const json& eye = face["eyes"][side];
      const cv::Point2d iris_px = point(eye["iris_px"]);
      const cv::Vec3d iris = vec(eye["iris_mm"]), ball = vec(eye["eyeball_mm"]), target = vec(eye["target_camera_mm"]);
      const cv::Point2d seen = dark_centre(image, iris_px);
      EXPECT_NEAR(seen.x, iris_px.x, 0.1);
      EXPECT_NEAR(seen.y, iris_px.y, 0.1);
      EXPECT_NEAR(iris_px.x, k["fx"].get<double>() * iris[0] / iris[2] + k["cx"].get<double>(), 1e-9);
      EXPECT_NEAR(iris_px.y, k["fy"].get<double>() * iris[1] / iris[2] + k["cy"].get<double>(), 1e-9);
      // The iris circle lies on the eyeball.
      const json& shape = o["eye_scene"]["eyes"][side];
      const double big = shape["eyeball_radius_mm"].get<double>(), small = shape["iris_radius_mm"].get<double>();
      EXPECT_NEAR(cv::norm(iris - ball), std::sqrt(big * big - small * small), 1e-9);
      // The display's top-left corner is the origin of the target.
      const cv::Point2d camera = point(o["eye_scene"]["camera_mm"]);
      EXPECT_NEAR(target[0], eye["target_mm"][0].get<double>() - camera.x, 1e-9);
      EXPECT_NEAR(target[1], eye["target_mm"][1].get<double>() - camera.y, 1e-9);
      EXPECT_EQ(target[2], 0);
      if (side == 0) {
        // A horizontal offset turns the optical axis by nearly its size (less
        // the more the eye looks up or down).
        const double turned = angle_deg(iris - ball, target - ball);
        EXPECT_LE(turned, c.offset_deg + 1e-9);
        EXPECT_GE(turned, 0.95 * c.offset_deg);
      }
    }
  }
}

// Looking along the head's forward axis the iris centre is the midpoint of
// the eye corners, which is where the library centres its eye crop.
TEST_F(EyeScene, EyeLookingStraightAheadHasItsIrisBetweenTheCorners) {
  // Eye 0's corners in the face model have their midpoint at (-32.5, -35);
  // with the head at (0, 0, 600) and the camera at the display point
  // (172.5, 0), the display point (140, -35) is straight ahead of that eye.
  // The corners differ by 1 mm in depth: the midpoint of their images is
  // about 0.01 px off the image of their midpoint.
  ASSERT_EQ(generate("0 0 0 0 0 0 0 600 140 -35 1\n", "--eyes"), 0);
  const json face = oracle()["frames"][0]["faces"][0];
  EXPECT_NEAR(face["eyes"][0]["iris_px"][0].get<double>(), face["eye_px"][0][0].get<double>(), 0.02);
  EXPECT_NEAR(face["eyes"][0]["iris_px"][1].get<double>(), face["eye_px"][0][1].get<double>(), 0.02);
}

// Lids ride on the eye: looking down lowers the upper lid almost as far as
// the iris and the lower lid a little; the corners stay.
TEST_F(EyeScene, LidsFollowTheIrisUpAndDown) {
  const struct {
    const char* pose;  // the same head looking at the display's top, then its bottom
    const char* options;
  } kCases[] = {
      {"0 0 0 0 0 0 0 600 172.5 0 1\n1 0 0 0 0 0 0 600 172.5 194 1\n", ""},
      {"0 0 0.2 0.3 0 -40 60 500 60 10 1\n1 0 0.2 0.3 0 -40 60 500 60 190 1\n", "--offset-deg 2,-3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pose);
    ASSERT_EQ(generate(c.pose, std::string("--eyes ") + c.options), 0);
    const json o = oracle();
    const json& up = o["frames"][0]["faces"][0];
    const json& down = o["frames"][1]["faces"][0];
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE("eye " + std::to_string(side));
      const int first = side == 0 ? 36 : 42;
      const auto moved = [&](int k) {
        return point(down["landmarks_68"][first + k]).y - point(up["landmarks_68"][first + k]).y;
      };
      const double iris = point(down["eyes"][side]["iris_px"]).y - point(up["eyes"][side]["iris_px"]).y;
      ASSERT_GT(iris, 3.0);
      EXPECT_NEAR(moved(0), 0, 0.05 * iris);
      EXPECT_NEAR(moved(3), 0, 0.05 * iris);
      for (int k : {1, 2}) EXPECT_NEAR(moved(k) / iris, 0.9, 0.1) << "upper lid point " << k;
      for (int k : {4, 5}) EXPECT_NEAR(moved(k) / iris, 0.3, 0.1) << "lower lid point " << k;
    }
  }
}

TEST_F(EyeScene, ShutEyesShowNoIrisAndTheirLidLandmarksCloseOnTheCorners) {
  const struct {
    const char* openness;
    double expected[2];
  } kCases[] = {{"1", {1, 1}}, {"0", {0, 0}}, {"1 0", {1, 0}}, {"0 1", {0, 1}}, {"0.5", {0.5, 0.5}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.openness);
    ASSERT_EQ(generate(std::string("0 0 0 0.1 0 0 70 600 172.5 97 ") + c.openness + "\n", "--eyes"), 0);
    const json face = oracle()["frames"][0]["faces"][0];
    const cv::Mat image = frame(0);
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE("eye " + std::to_string(side));
      EXPECT_EQ(face["eyes"][side]["openness"].get<double>(), c.expected[side]);
      const double low = darkest(image, point(face["eye_px"][side]), 12);
      if (c.expected[side] > 0) {
        EXPECT_LT(low, 40) << "no pupil in an open eye";
      } else {
        EXPECT_GE(low, kLashGrey - 1) << "iris or pupil in a shut eye";
      }
      // Lid landmarks lie on the line through the corners exactly when shut.
      const int first = side == 0 ? 36 : 42;
      const cv::Point2d a = point(face["landmarks_68"][first]), b = point(face["landmarks_68"][first + 3]);
      const cv::Point2d ab = b - a;
      double farthest = 0;
      for (int k : {1, 2, 4, 5}) {
        const cv::Point2d p = point(face["landmarks_68"][first + k]) - a;
        farthest = std::max(farthest, std::abs(ab.x * p.y - ab.y * p.x) / std::hypot(ab.x, ab.y));
      }
      if (c.expected[side] == 0) EXPECT_LT(farthest, 1e-3);
      else EXPECT_GT(farthest, 2.0);
    }
  }
}

// Noise and blur fall on the picture, not on the frame tag; a mirrored scene
// is stored flipped so that a mirroring camera gives the rendered frame back.
TEST_F(EyeScene, ScriptedDetectorReadsTheSceneBackThroughNoiseBlurAndMirror) {
  const std::string poses =
      "0 4 0 0.1 0 -20 70 600 20 15 1\n"
      "1 4 0.05 0 0 0 70 600 325 180 1 0\n"
      "2 4 0 -0.1 0 20 70 600 172.5 97 0\n";
  ASSERT_EQ(generate(poses, "--eyes --noise 4 --blur 1 --mirror --seed 3", "noisy"), 0);
  ASSERT_EQ(generate(poses, "--eyes --noise 4 --blur 1 --mirror --seed 3", "again"), 0);
  ASSERT_EQ(generate(poses, "--eyes", "clean"), 0);
  const json o = oracle("noisy");
  EXPECT_TRUE(o["eye_scene"]["mirror"].get<bool>());

  ::setenv(zld::script::kScriptVariable, (root_ / "noisy" / "script.json").c_str(), 1);
  zld_test::Handle h(zld_test::make_config());
  ::unsetenv(zld::script::kScriptVariable);
  ASSERT_TRUE(h.ok());
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE("frame " + std::to_string(index));
    cv::Mat grey = frame(index, "noisy");
    EXPECT_EQ(cv::norm(grey, frame(index, "again"), cv::NORM_INF), 0) << "the same seed gives the same frame";
    cv::flip(grey, grey, 1);
    const double change = cv::norm(grey, frame(index, "clean"), cv::NORM_L2) / std::sqrt(grey.total());
    EXPECT_GT(change, 3.0) << "noise of 4 grey levels";
    EXPECT_LT(change, 6.0);

    cv::Mat rgb;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    std::vector<zld_test::FaceResult> faces;
    ASSERT_TRUE(zld_test::run_frame(h.get(), rgb, &faces));
    ASSERT_EQ(faces.size(), 1u);
    const json& want = o["frames"][index]["faces"][0];
    EXPECT_EQ(faces[0].id, 4u);
    for (std::size_t j = 0; j < zld::kNumShapePoints; ++j) {
      ASSERT_EQ(faces[0].shape[j].x, want["landmarks_68"][j][0].get<double>()) << "landmark " << j;
      ASSERT_EQ(faces[0].shape[j].y, want["landmarks_68"][j][1].get<double>()) << "landmark " << j;
    }
    uint64_t count = 0;
    ASSERT_TRUE(zld_get_num_iris_landmarks(h.get(), &count));
    ASSERT_EQ(count, 5u);
    std::vector<float> iris[2] = {std::vector<float>(10), std::vector<float>(10)};
    ASSERT_TRUE(zld_process_iris_landmarks(h.get(), faces[0].id));
    ASSERT_TRUE(zld_get_iris_landmarks(h.get(), faces[0].id, iris[0].data(), iris[1].data()));
    for (int side = 0; side < 2; ++side) {
      EXPECT_EQ(iris[side][0], static_cast<float>(want["eyes"][side]["iris_px"][0].get<double>()));
      EXPECT_EQ(iris[side][1], static_cast<float>(want["eyes"][side]["iris_px"][1].get<double>()));
    }
  }
}

TEST_F(EyeScene, RefusesBrokenEyeSettings) {
  const struct {
    const char* poses;
    const char* options;
    int exit_code;
  } kCases[] = {
      {"0 0 0 0 0 0 0 600 10 20 0.5 1\n", "--eyes", 0},
      {"0 0 0 0 0 0 0 600 10 20\n", "", 1},             // a gaze target without --eyes
      {"0 0 0 0 0 0 0 600 10\n", "--eyes", 1},          // half a target
      {"0 0 0 0 0 0 0 600 10 20 1.5\n", "--eyes", 1},   // openness above 1
      {"0 0 0 0 0 0 0 600 10 20 1 1 1\n", "--eyes", 1}, // a value too many
      {"0 0 0 0 0 0 0 600 10 20 open\n", "--eyes", 1},
      {"0 0 0 0 0 0 0 600\n", "--eyes --iris-mm 12", 2},   // iris as large as the eyeball
      {"0 0 0 0 0 0 0 600\n", "--eyes --offset-deg 1,2,3", 2},
      {"0 0 0 0 0 0 0 600\n", "--eyes --noise -1", 2},
      {"0 0 0 0 0 0 0 600\n", "--eyes --display-mm 300", 2},
  };
  for (const auto& c : kCases) EXPECT_EQ(generate(c.poses, c.options), c.exit_code) << c.poses << c.options;
}

}  // namespace
