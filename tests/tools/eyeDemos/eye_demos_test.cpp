// The demos on the eye-network test photographs, with the mesh landmark
// back end: a gaze point on every frame, and a batch that goes on past an
// image it cannot use.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/faceNetworks.h"
#include "support/tempDir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr
};

Outcome run(const std::string& command) {
  Outcome r;
  FILE* pipe = ::popen(("ZLD_BACKEND=mesh " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) r.output += buffer.data();
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class EyeDemos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = tarsin::testing::MissingFaceNetwork(MESH_MODEL_DIR); !missing.empty())
      GTEST_SKIP() << missing;
  }
};

TEST_F(EyeDemos, GazeOnEveryFrameOfEveryPhotograph) {
  int photos = 0;
  for (const auto& entry : fs::directory_iterator(LANDMARK_TEST_DATA)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("face_", 0) != 0 && name != "astronaut_face.jpg") continue;
    ++photos;
    const Outcome r = run(std::string(ESTIMATOR_DEMO) + " " + entry.path().string() + " --type 0x00 --frames 5");
    EXPECT_EQ(r.status, 0) << name << "\n" << r.output;
    EXPECT_EQ(count(r.output, "\ngaze: "), 5) << name << "\n" << r.output;
    EXPECT_EQ(count(r.output, "status 14"), 0) << name;
  }
  EXPECT_GE(photos, 12);
}

TEST_F(EyeDemos, ApiDemoReportsAnUnusableImageAndGoesOn) {
  const tarsin::testing::TempDir dir("eye-demos");
  const std::string photo = std::string(LANDMARK_TEST_DATA) + "/astronaut_face.jpg";
  const cv::Mat face = cv::imread(photo, cv::IMREAD_COLOR);
  ASSERT_FALSE(face.empty());
  // The face cut just beside its left eye: that eye's box leaves the frame.
  const std::string edge = (dir.path() / "edge.png").string();
  ASSERT_TRUE(cv::imwrite(edge, face(cv::Rect(97, 0, face.cols - 97, face.rows))));

  // Both eyes (about (108, 101) and (149, 103)) painted over with the cheek's
  // grey: nothing for the pupil network to find.
  cv::Mat blank = face.clone();
  const cv::Scalar cheek = cv::mean(face(cv::Rect(100, 125, 60, 10)));
  for (const cv::Point eye : {cv::Point(108, 101), cv::Point(149, 103)}) {
    cv::rectangle(blank, cv::Rect(eye.x - 13, eye.y - 7, 26, 14), cheek, cv::FILLED);
  }
  const std::string painted = (dir.path() / "painted.png").string();
  ASSERT_TRUE(cv::imwrite(painted, blank));

  const Outcome r = run(std::string(API_DEMO) + " " + edge + " " + photo + " " + painted);
  EXPECT_EQ(r.status, 1) << "a failed image fails the batch\n" << r.output;
  EXPECT_NE(r.output.find(edge + ": failed (status 9)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("gaze point of the first face"), std::string::npos) << "the next image still runs\n"
                                                                              << r.output;
  EXPECT_EQ(count(r.output, "confidence 0.00"), 0) << "a pupil of confidence 0 reads \"not found\"\n" << r.output;
  EXPECT_NE(r.output.find("first face: pupils not found"), std::string::npos) << r.output;
}

}  // namespace
