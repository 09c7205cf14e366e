// Generated scenes played through the scripted back end give back exactly
// their oracle, and their folders are what the playback driver reads.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"
#include "compat/zld/zld_layout.h"
#include "compat/zld/zld_script.h"
#include "compat/zld/zld_test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses the whole file as JSON; a missing or malformed file makes json::parse throw, and gtest
// reports that as a failure of the calling test.
json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Reads one whitespace-separated x y z point per line, skipping blank lines and lines starting
// with '#'; the pose test then requires exactly 68 points, so any extra data line makes it fail.
std::vector<cv::Point3f> face_model() {
  std::ifstream in(FACE_MODEL_TEXT);
  std::vector<cv::Point3f> points;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    cv::Point3f p;
    std::istringstream(line) >> p.x >> p.y >> p.z;
    points.push_back(p);
  }
  return points;
}

// Fixture for one generated scene folder: SetUp loads its oracle and points the scripted back end
// at the folder's script through the environment, so handles created inside the test read that
// script.
class Scene : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::path(TARSIN_SCENES_DIR) / GetParam();
    // A folder without oracle.json has not been generated, so the test is skipped rather than
    // failed.
    if (!fs::exists(dir_ / "oracle.json")) GTEST_SKIP() << "scene not generated: " << dir_;
    oracle_ = read_json(dir_ / "oracle.json");
    ::setenv(zld::script::kScriptVariable, (dir_ / "script.json").c_str(), 1);
  }
  // Clearing the variable keeps later tests in the process from inheriting the script, including
  // the photo test, which skips whenever it is set.
  void TearDown() override { ::unsetenv(zld::script::kScriptVariable); }

  fs::path dir_;
  json oracle_;
};

// Drives every oracle frame through set, process and read, and demands exact equality, with no
// tolerance, for ids, the 68 picked landmarks and the eye centres; three faces are allowed so
// two-face scenes keep all their faces.
TEST_P(Scene, ScriptedDetectorReturnsTheOracleExactly) {
  zld_test::Handle h(zld_test::make_config(/*max_faces=*/3));
  ASSERT_TRUE(h.ok());
  int faces_seen = 0;
  for (const json& frame : oracle_["frames"]) {
    // The stored frame must be single-channel 8-bit; it is widened to RGB for the handle, and the
    // frame-tag tests show the tag in the first row survives that widening.
    const cv::Mat grey = cv::imread((dir_ / frame["image"].get<std::string>()).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(grey.type(), CV_8UC1);
    cv::Mat rgb;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    std::vector<zld_test::FaceResult> faces;
    ASSERT_TRUE(zld_test::run_frame(h.get(), rgb, &faces));
    const json& expected = frame["faces"];
    // Faces are matched by position, so the back end must report them in the oracle's order.
    ASSERT_EQ(faces.size(), expected.size()) << "frame " << frame["index"];
    for (std::size_t i = 0; i < faces.size(); ++i) {
      const json& want = expected[i];
      const zld_test::FaceResult& got = faces[i];
      EXPECT_EQ(got.id, want["id"].get<uint64_t>());
      for (std::size_t j = 0; j < zld::kNumShapePoints; ++j) {
        // ASSERT stops at the first mismatching landmark instead of logging up to 136 failures.
        ASSERT_EQ(got.shape[j].x, want["landmarks_68"][j][0].get<double>()) << "landmark " << j;
        ASSERT_EQ(got.shape[j].y, want["landmarks_68"][j][1].get<double>()) << "landmark " << j;
      }
      // Eye centres as the library forms them: double midpoints of float corners.
      for (int side = 0; side < 2; ++side) {
        const cv::Point2f& a = got.shape[side == 0 ? 36 : 42];
        const cv::Point2f& b = got.shape[side == 0 ? 39 : 45];
        // Widening a first makes the sum and the halving happen in double; for corners at x 10.5f
        // and 11.25f this gives exactly 10.875, which is the form the oracle stores.
        EXPECT_EQ((static_cast<double>(a.x) + b.x) / 2, want["eye_px"][side][0].get<double>());
        EXPECT_EQ((static_cast<double>(a.y) + b.y) / 2, want["eye_px"][side][1].get<double>());
      }
      ++faces_seen;
    }
  }
  // Stops a scene whose frames all have empty face lists from passing without checking anything.
  EXPECT_GT(faces_seen, 0);
}

// The oracle's pose is what perspective-n-point recovers from the scripted
// landmarks with float data, as the library solves it.
TEST_P(Scene, PoseIsRecoverableFromTheLandmarks) {
  const std::vector<cv::Point3f> model = face_model();
  ASSERT_EQ(model.size(), 68u);
  const json& k = oracle_["intrinsics"];
  // Row-major intrinsic matrix [fx 0 cx; 0 fy cy; 0 0 1] built in float from the oracle.
  const cv::Matx33f camera(k["fx"].get<float>(), 0, k["cx"].get<float>(), 0, k["fy"].get<float>(),
                           k["cy"].get<float>(), 0, 0, 1);
  for (const json& frame : oracle_["frames"]) {
    for (const json& face : frame["faces"]) {
      std::vector<cv::Point2f> image;
      // Landmarks are narrowed to float, so the solver gets float inputs like the model.
      for (const json& p : face["landmarks_68"]) image.emplace_back(p[0].get<float>(), p[1].get<float>());
      cv::Mat rvec, tvec;
      // Iterative solve with no distortion and useExtrinsicGuess false, so the result depends only
      // on the model, the points and the camera matrix.
      ASSERT_TRUE(cv::solvePnP(model, image, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
      // Converting to CV_64F makes the at<double> reads below valid whatever depth solvePnP
      // produced.
      rvec.convertTo(rvec, CV_64F);
      tvec.convertTo(tvec, CV_64F);
      for (int i = 0; i < 3; ++i) {
        // Each rotation and translation component must lie within an absolute 1e-3 of the oracle.
        EXPECT_NEAR(rvec.at<double>(i), face["rvec"][i].get<double>(), 1e-3) << "frame " << frame["index"];
        EXPECT_NEAR(tvec.at<double>(i), face["t_mm"][i].get<double>(), 1e-3) << "frame " << frame["index"];
      }
    }
  }
}

// Checks the layout the playback driver reads: image files directly under frames/ and one depth
// image per frame under frames/depth/, paired with oracle frames by sorted file name.
TEST_P(Scene, FramesFolderIsAPlaybackFolder) {
  const fs::path frames = dir_ / "frames";
  std::vector<std::string> images, depths;
  // Only regular files count, so the depth subfolder is not taken for an image.
  for (const auto& entry : fs::directory_iterator(frames))
    if (entry.is_regular_file()) images.push_back(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(frames / "depth")) depths.push_back(entry.path().filename().string());
  // Directory order is unspecified, so both lists are sorted; oracle frame i must then be the i-th
  // name in lexical order.
  std::sort(images.begin(), images.end());
  std::sort(depths.begin(), depths.end());
  const std::size_t count = oracle_["frame_count"].get<std::size_t>();
  ASSERT_EQ(images.size(), count);
  ASSERT_EQ(depths.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const json& frame = oracle_["frames"][i];
    // Oracle image paths are relative to the scene folder, hence the "frames/" prefix.
    EXPECT_EQ("frames/" + images[i], frame["image"].get<std::string>());
    // IMREAD_ANYDEPTH keeps the 16-bit samples; the default flag would convert them to 8 bits.
    const cv::Mat depth = cv::imread((frames / "depth" / depths[i]).string(), cv::IMREAD_ANYDEPTH);
    ASSERT_EQ(depth.type(), CV_16UC1);
    EXPECT_EQ(depth.cols, oracle_["intrinsics"]["width"].get<int>());
    double low = 0, high = 0;
    // Each depth image must be one flat plane: its minimum equals the oracle depth_mm and its
    // maximum equals that minimum.
    cv::minMaxLoc(depth, &low, &high);
    EXPECT_EQ(low, frame["depth_mm"].get<double>());
    EXPECT_EQ(high, low);
  }
}

// Each name is a subfolder of TARSIN_SCENES_DIR; a folder that is missing only skips its tests.
INSTANTIATE_TEST_SUITE_P(Generated, Scene, ::testing::Values("one_face", "two_faces", "one_face_848"));

// Runs the generator binary on small pose lists: exit 0 for the valid list, 1 for each broken one;
// the valid list has a face in frame 0 plus a bare 2, and the oracle must show three frames with
// frame 1 empty.
TEST(SceneGenerator, RefusesBrokenPoseLists) {
  // The pid suffix keeps concurrent test processes from sharing the folder.
  const fs::path dir = fs::path(::testing::TempDir()) / ("scene_gen_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    const char* poses;
    int exit_code;
  } kCases[] = {
      {"0 7 0 0 0 0 0 600\n2\n", 0},
      {"# nothing\n", 1},
      {"0 7 0 0 0 0 0\n", 1},          // tz missing
      {"0 7 0 0 0 0 0 -600\n", 1},     // behind the camera
      {"0 7 0 0 0 0 0 600\n0 7 0 0 0 10 0 600\n", 1},  // same face twice in a frame
      {"-1 7 0 0 0 0 0 600\n", 1},
  };
  for (const auto& c : kCases) {
    // Truncation rewrites the same list file for each case.
    std::ofstream(dir / "list.poses", std::ios::trunc) << c.poses;
    const std::string command = std::string(SCENE_GENERATOR) + " --model " + FACE_MODEL_TEXT + " --poses " +
                                (dir / "list.poses").string() + " --out " + (dir / "out").string() + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // std::system returns a wait status; WIFEXITED rules out death by a signal before WEXITSTATUS
    // is read.
    ASSERT_TRUE(WIFEXITED(status)) << c.poses;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.poses;
    if (c.exit_code == 0) {
      const json oracle = read_json(dir / "out" / "oracle.json");
      EXPECT_EQ(oracle["frame_count"], 3);
      EXPECT_TRUE(oracle["frames"][1]["faces"].empty());
    }
  }
  fs::remove_all(dir);
}

// The parameter is a folder path, not a scene name.
class PhotoSequence : public ::testing::TestWithParam<std::string> {};

// Untagged photograph frames are for the real detector: it must find the face
// wherever the sequence puts it.
TEST_P(PhotoSequence, RealDetectorFindsTheFaceInEveryPlace) {
  // With a script set, handles would use the scripted back end, which answers untagged frames with
  // no faces, so this test only runs against the real detector.
  if (std::getenv(zld::script::kScriptVariable) != nullptr) GTEST_SKIP() << "ZLD_SCRIPT is set";
  if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
  const fs::path dir = GetParam();
  if (!fs::exists(dir / "sequence.json")) GTEST_SKIP() << "sequence not generated: " << dir;
  const json info = read_json(dir / "sequence.json");
  const json& frames = info["frames"];
  // Every sixth frame is sampled (0, 6, 12, 18, ...), so 20 frames give four checks.
  ASSERT_GE(frames.size(), 20u);
  zld_test::Handle h(zld_test::make_config());
  ASSERT_TRUE(h.ok());
  for (std::size_t i = 0; i < frames.size(); i += 6) {
    const json& frame = frames[i];
    const cv::Mat grey = cv::imread((dir / frame["image"].get<std::string>()).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(grey.type(), CV_8UC1);
    EXPECT_EQ(grey.cols, info["width"].get<int>());
    cv::Mat rgb;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    std::vector<zld_test::FaceResult> faces;
    ASSERT_TRUE(zld_test::run_frame(h.get(), rgb, &faces));
    // Jumps between the sampled frames may end the previous track.
    std::erase_if(faces, [](const zld_test::FaceResult& f) { return f.status == ZLD_FACE_LOST; });
    // Once lost tracks are dropped, exactly one face must remain in each sampled frame.
    ASSERT_EQ(faces.size(), 1u) << "frame " << i;
    // Where the photo sits in this frame, from the frame's x and y and the sequence's photo size;
    // both eye centres must fall inside, and Rect2f::contains excludes the right and bottom edges.
    const cv::Rect2f photo(frame["x"].get<float>(), frame["y"].get<float>(), info["photo"]["width"].get<float>(),
                           info["photo"]["height"].get<float>());
    EXPECT_TRUE(photo.contains(faces[0].eye_centre[0]) && photo.contains(faces[0].eye_centre[1])) << "frame " << i;
  }
}

// The second folder comes from DEMO_PHOTO_SEQUENCE_DIR instead of the scenes directory.
INSTANTIATE_TEST_SUITE_P(Generated, PhotoSequence,
                         ::testing::Values(TARSIN_SCENES_DIR "/photo_sequence", DEMO_PHOTO_SEQUENCE_DIR,
                                           TARSIN_SCENES_DIR "/camera_photo_sequence_848"));

}  // namespace
