#pragma once

// A camera whose frames a host process captures itself and pushes in.

#include <cstdint>
#include <functional>

#include "common/tarsinExport.h"
#include "headTracking/engine/camera.h"

namespace tarsin {

// Owned by the host and filled by a SharedCamera. The host must outlive the
// camera with it, test `if (sink.onFrame)` before calling (the camera empties
// both callables when it goes), and never call it from two threads at once or
// while the camera is being destroyed.
struct SharedCameraSink {
  std::function<void(const ImageDesc& image, Timestamp timestamp)> onFrame;
  std::function<void(const CameraIntrinsics& intrinsics)> onIntrinsics;
};

}  // namespace tarsin

namespace tarsin::head {

// A frame of one image plane and no depth.
class TARSIN_API TrivialCameraFrame final : public CameraFrame {
 public:
  TrivialCameraFrame(const ImageDesc& image, Timestamp timestamp) : image_(image), timestamp_(timestamp) {}

  Timestamp timestamp() const override { return timestamp_; }
  Slice<const ImageDesc> imageDescs() const override { return {&image_, 1}; }
  bool GetDepth(const glm::dvec2&, float*) const override { return false; }
  bool DeprojectPixelToPoint(const glm::dvec2&, float, glm::vec3*) const override { return false; }
  bool ProjectPointToPixel(const glm::vec3&, glm::dvec2*, float*) const override { return false; }

 private:
  ImageDesc image_;
  Timestamp timestamp_;
};

// Hands every frame the host pushes through the sink to the listener,
// synchronously on the host's thread. Frames with unusable image data or time
// are dropped and logged; an exception from the listener reaches the host.
class TARSIN_API SharedCamera final : public Camera {
 public:
  SharedCamera(Listener* listener, SharedCameraSink* sink);
  ~SharedCamera() override;

  SharedCamera(const SharedCamera&) = delete;
  SharedCamera& operator=(const SharedCamera&) = delete;

  void StartCapture() override {}
  void StopCapture() override {}
  int GetFps() override { return 0; }
  bool SetFps(int) override { return false; }
  Slice<const int> GetSupportedFps() override { return {}; }

  // Whether a pushed frame can be handed on: a plane, a positive size, a
  // right-angle rotation and a finite, non-negative time.
  static bool IsUsable(const ImageDesc& image, Timestamp timestamp);

 private:
  void HandleFrame(const ImageDesc& image, Timestamp timestamp);
  void HandleIntrinsics(const CameraIntrinsics& intrinsics);

  Listener* listener_;
  SharedCameraSink* sink_;
  uint64_t droppedInARow_ = 0;
};

}  // namespace tarsin::head
