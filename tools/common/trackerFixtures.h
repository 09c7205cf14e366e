/*
 * Drives FaceTracker with scripted detections in place of a real detector and camera.
 * TrackerHarness holds a FakeDetector and the tracker and gives the tracker the pinhole intrinsics
 * at construction. Its Step puts the scripted faces into the detector's output, wraps a
 * FakeCameraFrame with the given timestamp, calls Update and keeps the pixels the tracker
 * deprojected. FaceAt turns a camera-space millimetre point into eye pixel coordinates and depths
 * that round-trip through the fake camera.
 */
#pragma once

// A tracker driven by scripted detections. Faces are placed at camera-space
// points in millimetres. With the pinhole camera (fx = fy = 1000, principal
// point (1000, 1000)) a pixel is 1 mm at 1 m depth; the depth camera maps
// pixel offsets to millimetres at any depth, so any integer point is exact.

#include <functional>
#include <memory>
#include <vector>

#include "headTracking/engine/core/faceTracker.h"

namespace tarsin::head::test {

class FakeDetector final : public FaceDetector {
 public:
  explicit FakeDetector(int32_t maxFaces = 3) : maxFaces_(maxFaces) {}
  // The limit stays at 3 while the current maximum can be set to any value, and nothing checks one
  // against the other.
  int32_t GetMaxNumOfFacesLimit() const override { return 3; }
  int32_t GetMaxNumOfFaces() const override { return maxFaces_; }
  void SetMaxNumOfFaces(int32_t maxFaces) override { maxFaces_ = maxFaces; }
  tarsin_face_detector_backend_e GetBackend() override { return kTarsinFaceDetectorBackendCPU; }
  void CameraDidChange(const CameraIntrinsics&) override {}
  // Ignores the frame and returns whatever the test stored in `output`.
  const Output& DetectFaces(const CameraFrame&) override { return output; }

  Output output;

 private:
  int32_t maxFaces_;
};

class FakeCameraFrame final : public CameraFrame {
 public:
  FakeCameraFrame(ImageDesc image, Timestamp time, bool depthCamera)
      : image_(image), time_(time), depthCamera_(depthCamera) {}

  Timestamp timestamp() const override { return time_; }
  Slice<const ImageDesc> imageDescs() const override { return {&image_, 1}; }
  bool GetDepth(const glm::dvec2&, float*) const override { return false; }
  // Every call is recorded, even when it fails. With a depth camera, a pixel offset from 1000
  // divided by 1000 gives metres at any depth: pixel 970 gives x = -0.03, and `depth` passes
  // through unchanged.
  bool DeprojectPixelToPoint(const glm::dvec2& pixel, float depth, glm::vec3* point) const override {
    deprojected.push_back(pixel);
    if (!depthCamera_) {
      return false;
    }
    *point = glm::vec3(static_cast<float>((pixel.x - 1000.0) / 1000.0), static_cast<float>((pixel.y - 1000.0) / 1000.0),
                       depth);
    return true;
  }
  bool ProjectPointToPixel(const glm::vec3&, glm::dvec2*, float*) const override { return false; }

  // Mutable so that the const deprojection override can append to it.
  mutable std::vector<glm::dvec2> deprojected;

 private:
  ImageDesc image_;
  Timestamp time_;
  bool depthCamera_;
};

inline constexpr int32_t kImageSize = 2000;

inline CameraIntrinsics PinholeIntrinsics() {
  CameraIntrinsics intrinsics;
  intrinsics.width = kImageSize;
  intrinsics.height = kImageSize;
  intrinsics.ppx = 1000.0f;
  intrinsics.ppy = 1000.0f;
  intrinsics.fx = 1000.0f;
  intrinsics.fy = 1000.0f;
  return intrinsics;
}

struct TrackerHarness {
  explicit TrackerHarness(bool depthCamera = true, FaceTracker::Configuration configuration = {},
                          int32_t maxFaces = 3)
      : detector(maxFaces), depthCamera(depthCamera) {
    // The tracker is created in the body, after `detector` and `depthCamera` already hold their
    // values.
    tracker = std::make_unique<FaceTracker>(detector, configuration);
    tracker->CameraDidChange(PinholeIntrinsics());
  }

  // A face whose eye midpoint is at `mm` (camera space), eyes `eyeDistance` apart along x.
  DetectedFace FaceAt(glm::vec3 mm, float yaw = 0.0f, float eyeDistance = 60.0f) const {
    DetectedFace face;
    const float half = eyeDistance / 2;
    for (int e = 0; e < 2; ++e) {
      const float x = mm.x + (e == 0 ? -half : half);
      // Without a depth camera, millimetres are projected by 1000 / z. At z = 500, an eye at x =
      // 30 lands at pixel 1000 + 60 = 1060.
      const double scale = depthCamera ? 1.0 : 1000.0 / mm.z;
      face.eyes[e].imageCoord = {1000.0 + x * scale, 1000.0 + mm.y * scale};
      // Depth is given in metres, so 600 mm becomes 0.6.
      face.eyes[e].depth = mm.z / 1000.0f;
    }
    face.poseAngle = {0.0f, yaw, 0.0f};
    return face;
  }

  void Step(double ms, std::vector<DetectedFace> faces,
            Timestamp::Space space = Timestamp::Space::System, float resetSignal = 0.0f) {
    // Replaces the previous step's detections. Each step builds a new frame, so timestamps come
    // only from `ms` and `space`, and `rotation` is read fresh each time.
    detector.output = std::move(faces);
    const ImageDesc image{kImageSize, kImageSize, rotation, nullptr};
    FakeCameraFrame frame(image, {space, ms}, depthCamera);
    tracker->Update(detector.DetectFaces(frame), frame, resetSignal);
    // Replaced on every step, so it holds only the pixels from the latest Update.
    lastDeprojected = frame.deprojected;
  }

  std::vector<Face> Faces() const {
    const Slice<const Face> faces = tracker->faces();
    // Copies the tracker's current faces into a vector that the test owns.
    return {faces.begin(), faces.end()};
  }

  FakeDetector detector;
  bool depthCamera;
  int32_t rotation = 0;
  std::unique_ptr<FaceTracker> tracker;
  std::vector<glm::dvec2> lastDeprojected;
};

// World position of a camera-space point under the default (identity) pose.
inline glm::vec3 World(glm::vec3 camera) { return {-camera.x, -camera.y, camera.z}; }

}  // namespace tarsin::head::test
