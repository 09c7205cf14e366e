// The demo server's scripted frames, read with the axes an application is
// told about: world x and y are camera x and y negated, pixels grow to the
// right and down from the top-left corner, depth is camera z in metres. A
// client developed against the demo must not learn mirrored axes.

#include "tools/ipc/scriptedFrame.h"

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

namespace tarsin::tools::ipc_demo {
namespace {

using Camera = DemoCamera;

TEST(DemoScriptedFrame, EveryDetectionObeysTheDocumentedAxes) {
  int detections = 0;
  for (uint64_t n = 0; n < 90; ++n) {  // three seconds: the whole sway and back
    SCOPED_TRACE(n);
    const head::BufferedFrame frame = ScriptedFrame(n, false);
    ASSERT_EQ(frame.data.faces.size(), 1u);
    const head::Face& face = frame.data.faces[0];
    if (face.rawFaceIndex == -1) {
      EXPECT_TRUE(frame.data.rawFaces.empty());
      EXPECT_TRUE(frame.data.detectedFaces.empty());
      continue;
    }
    ++detections;
    ASSERT_LT(static_cast<size_t>(face.rawFaceIndex), frame.data.rawFaces.size());
    const head::RawFace& raw = frame.data.rawFaces[face.rawFaceIndex];
    ASSERT_LT(static_cast<size_t>(raw.detectedFaceIndex), frame.data.detectedFaces.size());
    const head::DetectedFace& detected = frame.data.detectedFaces[raw.detectedFaceIndex];

    const glm::vec3 world = face.point.position;
    EXPECT_FLOAT_EQ(raw.trackedPoint.x, -world.x);
    EXPECT_FLOAT_EQ(raw.trackedPoint.y, -world.y);
    EXPECT_FLOAT_EQ(raw.trackedPoint.z, world.z);
    EXPECT_LT(raw.rightEye.x, raw.leftEye.x) << "the person's right eye is on the image's left";
    const float eyeDistance = glm::length(raw.leftEye - raw.rightEye);
    EXPECT_GT(eyeDistance, 30.0f);
    EXPECT_LT(eyeDistance, 80.0f);

    const glm::vec3 eyes[2] = {raw.rightEye, raw.leftEye};
    for (int e = 0; e < 2; ++e) {
      SCOPED_TRACE(e);
      const head::DetectedFace::Eye& eye = detected.eyes[e];
      EXPECT_NEAR(eye.imageCoord.x, Camera::kPpx + Camera::kFocal * eyes[e].x / eyes[e].z, 1e-3);
      EXPECT_NEAR(eye.imageCoord.y, Camera::kPpy + Camera::kFocal * eyes[e].y / eyes[e].z, 1e-3);
      EXPECT_GE(eye.imageCoord.x, 0.0);
      EXPECT_LT(eye.imageCoord.x, Camera::kWidth);
      EXPECT_GE(eye.imageCoord.y, 0.0);
      EXPECT_LT(eye.imageCoord.y, Camera::kHeight);
      EXPECT_NEAR(eye.depth * 1000.0f, eyes[e].z, 1e-3);
    }
    EXPECT_EQ(detected.posePosition, raw.trackedPoint);
  }
  EXPECT_EQ(detections, 60);
}

// The readers' shortcut: a face to the world's right (+x, the image's left
// as the camera sees it) and above the camera has its eyes left of and above
// the image centre.
TEST(DemoScriptedFrame, AFaceOnTheWorldsPlusXSideIsOnTheImagesLeft) {
  bool sawPlusX = false;
  bool sawMinusX = false;
  for (uint64_t n = 0; n < 90; ++n) {
    const head::BufferedFrame frame = ScriptedFrame(n, false);
    if (frame.data.detectedFaces.empty()) {
      continue;
    }
    const float worldX = frame.data.faces[0].point.position.x;
    const double middle = (frame.data.detectedFaces[0].eyes[0].imageCoord.x +
                           frame.data.detectedFaces[0].eyes[1].imageCoord.x) / 2.0;
    if (worldX > 1.0f) {
      sawPlusX = true;
      EXPECT_LT(middle, Camera::kPpx) << "frame " << n;
    } else if (worldX < -1.0f) {
      sawMinusX = true;
      EXPECT_GT(middle, Camera::kPpx) << "frame " << n;
    }
    EXPECT_GT(frame.data.faces[0].point.position.y, 0.0f);
    EXPECT_LT(frame.data.detectedFaces[0].eyes[0].imageCoord.y, Camera::kPpy);
  }
  EXPECT_TRUE(sawPlusX);
  EXPECT_TRUE(sawMinusX);
}

}  // namespace
}  // namespace tarsin::tools::ipc_demo
