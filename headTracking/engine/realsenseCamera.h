#pragma once

// The engine's own camera: a RealSense depth camera streaming depth and one
// infrared image, through our camera layer (compat/realsense).

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/tarsinExport.h"
#include "compat/realsense/realsense.h"
#include "headTracking/engine/camera.h"

namespace tarsin::head {

struct RealsenseCameraDynamicConfiguration {
  bool emitter = false;
  bool autoExposure = true;
  float exposure = 9000.0f;  // sensor units; written only without auto-exposure
  float gain = 50.0f;
};

// The requested mode (0 = the camera's default: 848 x 480 at 90 fps; the
// binning factor is not read) and the exposure settings.
struct RealsenseCameraConfiguration : CameraDesc {
  RealsenseCameraDynamicConfiguration dynamic;
};

class RealsenseCamera;

class TARSIN_API RealsenseCameraFrame final : public CameraFrame {
 public:
  RealsenseCameraFrame(const RealsenseCamera* camera, std::shared_ptr<const rs::VideoFrame> infrared,
                       std::shared_ptr<const rs::DepthFrame> depth);

  Timestamp timestamp() const override;
  Slice<const ImageDesc> imageDescs() const override;
  // False without a depth frame or outside it: the caller falls back on the
  // head's distance.
  bool GetDepth(const glm::dvec2& pixel, float* depthMetres) const override;
  bool DeprojectPixelToPoint(const glm::dvec2& pixel, float depthMetres, glm::vec3* pointMetres) const override;
  bool ProjectPointToPixel(const glm::vec3& pointMetres, glm::dvec2* pixel, float* depthMetres) const override;

 private:
  const RealsenseCamera* camera_;
  std::shared_ptr<const rs::VideoFrame> infrared_;
  std::shared_ptr<const rs::DepthFrame> depth_;
  mutable std::optional<Timestamp> timestamp_;
  mutable std::optional<std::vector<ImageDesc>> imageDescs_;
};

class TARSIN_API RealsenseCamera final : public Camera {
 public:
  // Starts streaming and reports the intrinsics to the listener before it
  // returns. Camera-layer failures leave as rs::Error.
  RealsenseCamera(Listener* listener, const RealsenseCameraConfiguration& configuration);
  ~RealsenseCamera() override;

  // Starts the capture thread unless one exists. Throws when the camera was
  // lost, so that the owner replaces it instead of waiting for frames.
  void StartCapture() override;
  void StopCapture() override;
  int GetFps() override { return fps_; }
  bool SetFps(int) override { return false; }
  Slice<const int> GetSupportedFps() override { return {}; }

  // Stops capturing, applies the settings, and captures again if it was.
  void UpdateDynamicConfiguration(const RealsenseCameraDynamicConfiguration& dynamic);

  // True once the capture thread ended on an unrecoverable error. A camera
  // that fails for a while is reported lost to the listener but not here:
  // it keeps trying, and its frames return when the cause passes.
  bool IsLost() const override { return failed_; }

  const rs::Intrinsics& intrinsics() const { return intrinsics_; }
  double DriverNow() const { return driver_->Now(); }
  // Logs the missing-metadata note once per camera.
  void NoteMissingMetadata() const;

 private:
  void CaptureLoop();
  // Sleeps after repeated capture errors; false when asked to stop meanwhile.
  bool BackOff(int consecutiveErrors);

  Listener* listener_;
  std::shared_ptr<rs::Driver> driver_;
  std::shared_ptr<rs::Pipeline> pipeline_;
  rs::Intrinsics intrinsics_;
  int fps_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::string failure_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  mutable std::atomic<bool> metadataNoted_{false};
};

TARSIN_API std::unique_ptr<Camera> CreateRealsenseCamera(Camera::Listener* listener,
                                                         const RealsenseCameraConfiguration& configuration);

// The camera must be one made by CreateRealsenseCamera; throws Exception
// otherwise, and rethrows camera-layer errors after logging them.
TARSIN_API void UpdateRealsenseCameraDynamicConfiguration(Camera* camera,
                                                          const RealsenseCameraDynamicConfiguration& dynamic);

TARSIN_API bool IsRealsenseCameraConnected();

// Writes the frame's first image plane as an 8-bit grey PNG.
TARSIN_API bool SaveCameraFrame(const CameraFrame& frame, const char* fileName);

}  // namespace tarsin::head
