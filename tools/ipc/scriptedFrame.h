#pragma once

// The demo server's scripted scene: one face swaying from side to side
// 650 mm before an 848x480 camera, every third frame held without a
// detection. Its three lists obey the wire's axes, so a client tested against
// the demo reads a real service the same way: world x and y are camera x and
// y negated, and pixels follow camera space (x right, y down).

#include <cmath>
#include <cstdint>

#include "headTracking/common/frame.h"

namespace tarsin::tools::ipc_demo {

// The camera the scene is seen by: the engine's default stream.
struct DemoCamera {
  static constexpr double kWidth = 848.0;
  static constexpr double kHeight = 480.0;
  static constexpr double kPpx = 424.0;
  static constexpr double kPpy = 240.0;
  static constexpr double kFocal = 425.0;  // pixels
};

constexpr float kDemoDepthMm = 650.0f;
constexpr float kDemoWorldYMm = 10.0f;  // a little above the camera
constexpr float kDemoHalfEyeDistanceMm = 31.0f;
constexpr double kDemoFrameMs = 1000.0 / 30.0;

inline head::BufferedFrame ScriptedFrame(uint64_t n, bool profiling) {
  head::BufferedFrame frame;
  const float phase = static_cast<float>(n) * 0.1f;
  const float worldX = 80.0f * std::sin(phase);
  const bool held = n % 3 == 2;

  head::Face face;
  face.point.position = {worldX, kDemoWorldYMm, kDemoDepthMm};
  face.point.velocity = {8.0f * std::cos(phase) / static_cast<float>(kDemoFrameMs), 0.0f, 0.0f};
  face.angle = {0.0f, worldX / 400.0f, 0.0f};
  face.rawFaceIndex = held ? -1 : 0;
  frame.data.faces.push_back(face);

  if (!held) {
    const glm::vec3 centre{-worldX, -kDemoWorldYMm, kDemoDepthMm};  // camera space
    head::RawFace raw;
    // The person's right eye is on the image's left.
    raw.rightEye = centre - glm::vec3{kDemoHalfEyeDistanceMm, 0.0f, 0.0f};
    raw.leftEye = centre + glm::vec3{kDemoHalfEyeDistanceMm, 0.0f, 0.0f};
    raw.trackedPoint = centre;
    raw.detectedFaceIndex = 0;
    frame.data.rawFaces.push_back(raw);

    const auto project = [](const glm::vec3& p) {
      return head::DetectedFace::Eye{{DemoCamera::kPpx + DemoCamera::kFocal * p.x / p.z,
                                      DemoCamera::kPpy + DemoCamera::kFocal * p.y / p.z},
                                     p.z / 1000.0f};
    };
    head::DetectedFace detected;
    detected.eyes[0] = project(raw.rightEye);
    detected.eyes[1] = project(raw.leftEye);
    detected.posePosition = centre;
    detected.poseAngle = face.angle;
    frame.data.detectedFaces.push_back(detected);
  }
  frame.data.timestamp = {Timestamp::Space::System, static_cast<double>(n) * kDemoFrameMs};
  frame.data.trackingStarted = true;
  if (profiling) {
    const int64_t t = static_cast<int64_t>(n) * 33'333'333;
    frame.data.profiling = {t, t + 1'000'000, t + 9'000'000, t + 9'500'000};
  }
  return frame;
}

}  // namespace tarsin::tools::ipc_demo
