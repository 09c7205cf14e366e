// The engine with the real plug-in, fed a generated scene through the shared
// camera: the scene's eyes come out in camera and world millimetres. The
// frames carry no depth, so the plug-in's head-depth fallback places them.

#include <stdlib.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/platform.h"
#include "headTracking/engine/engine.h"
#include "headTracking/plugin/scene.h"
#include "support/tempDir.h"

namespace tarsin::head {
namespace {

// The engine deprojects whole pixels: a pixel at the scene's 560 to 640 mm is
// up to 1.3 mm wide.
constexpr double kPixelMm = 1.5;

class PluginEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = testing::Scene::Load(std::filesystem::path(TARSIN_TEST_DIR) / "scenes" / "one_face");
    if (scene_.frames.empty()) {
      GTEST_SKIP() << "scene one_face was not generated";
    }
    // The real plug-in beside the deliverables, not the test plug-ins here.
    setenv("THT_FACE_DETECTOR_DIR", TARSIN_BIN_DIR, 1);
    setenv("ZLD_SCRIPT", scene_.script().c_str(), 1);
    platform_ = Platform::Create({});
  }

  void Push(size_t index, double ms) {
    const std::vector<uint8_t> pixels = scene_.Pixels(index);
    const ImageDesc image{scene_.intrinsics.width, scene_.intrinsics.height, 0, pixels.data()};
    ASSERT_TRUE(sink_.onFrame);
    sink_.onFrame(image, Timestamp{Timestamp::Space::System, ms});
  }

  testing::Scene scene_;
  std::unique_ptr<Platform> platform_;
  FrameAdapter adapter_{nullptr, true};
  SharedCameraSink sink_;
};

TEST_F(PluginEngineTest, SceneEyesArriveInCameraAndWorldMillimetres) {
  EngineInitArgs args;
  args.platform = platform_.get();
  args.frameAdapter = &adapter_;
  args.sharedCameraSink = &sink_;
  args.configuration.faceDetector.maxNumOfFaces = 1;
  Engine engine(args);
  ASSERT_EQ(engine.GetFaceDetectorBackend(), kTarsinFaceDetectorBackendCPU);
  // A camera turned a quarter about its axis and moved: world = (y, -x, z) + offset.
  const glm::vec3 offset(10.0f, 200.0f, -5.0f);
  engine.SetCameraPosition(offset);
  engine.SetCameraRotation(0, 1, 0, -1, 0, 0, 0, 0, 1);
  ASSERT_TRUE(engine.StartTracking());
  sink_.onIntrinsics(scene_.intrinsics);

  int framesWithFace = 0;
  double worstWorldError = 0.0;
  for (size_t i = 0; i < scene_.frames.size(); ++i) {
    Push(i, 1000.0 + 33.0 * static_cast<double>(i));
    const BufferedFrame latest = adapter_.GetFrame();
    const auto& expected = scene_.frames[i].faces;
    const std::string where = "frame " + std::to_string(i);
    ASSERT_EQ(latest.data.detectedFaces.size(), expected.size()) << where;
    if (expected.empty()) {
      continue;
    }
    const auto& oracle = expected[0];
    const DetectedFace& detected = latest.data.detectedFaces[0];
    EXPECT_NEAR(detected.eyes[0].imageCoord.x, oracle.eyePx[0].x, 1e-3) << where;
    EXPECT_NEAR(detected.eyes[1].imageCoord.y, oracle.eyePx[1].y, 1e-3) << where;
    if (i == 0) {
      continue;  // the tracker's first frame only starts its clock
    }
    ASSERT_EQ(latest.data.rawFaces.size(), 1u) << where;
    const RawFace& raw = latest.data.rawFaces[0];
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(raw.rightEye[k], oracle.eyeMm[0][k], kPixelMm) << where << " right eye " << k;
      EXPECT_NEAR(raw.leftEye[k], oracle.eyeMm[1][k], kPixelMm) << where << " left eye " << k;
    }
    ASSERT_EQ(latest.data.faces.size(), 1u) << where;
    ++framesWithFace;
    EXPECT_TRUE(latest.data.trackingStarted);
    const glm::dvec3 mid = (oracle.eyeMm[0] + oracle.eyeMm[1]) * 0.5;
    const glm::vec3 world = glm::vec3(mid.y, -mid.x, mid.z) + offset;
    const glm::vec3 position = latest.data.faces[0].point.position;
    for (int k = 0; k < 3; ++k) {
      // The tracker's filter trails the moving head (about 8 mm a frame).
      EXPECT_NEAR(position[k], world[k], 15.0) << where << " world " << k;
      worstWorldError = std::max(worstWorldError, static_cast<double>(std::abs(position[k] - world[k])));
    }
  }
  EXPECT_GE(framesWithFace, 20);
  RecordProperty("worstWorldErrorMovingMm", std::to_string(worstWorldError));

  // The head at rest: the filter settles on the oracle.
  const size_t last = scene_.frames.size() - 1;
  const auto& oracle = scene_.frames[last].faces.at(0);
  const glm::dvec3 mid = (oracle.eyeMm[0] + oracle.eyeMm[1]) * 0.5;
  const glm::vec3 world = glm::vec3(mid.y, -mid.x, mid.z) + offset;
  for (int repeat = 0; repeat < 30; ++repeat) {
    Push(last, 2000.0 + 33.0 * repeat);
  }
  const BufferedFrame settled = adapter_.GetFrame();
  ASSERT_EQ(settled.data.faces.size(), 1u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(settled.data.faces[0].point.position[k], world[k], kPixelMm) << "world " << k;
  }
  engine.StopTracking();
}

}  // namespace
}  // namespace tarsin::head
