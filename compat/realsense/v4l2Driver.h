#pragma once

// A driver for ordinary webcams, through the capture library: it streams the
// mode nearest the one asked for, hands the webcam's luma on as the infrared
// Y8 stream with the camera's time stamps (system clock), without depth
// unless a constant depth plane is asked for. Intrinsics come from an OpenCV
// camera-calibration file, else from a pinhole estimate for a typical
// webcam's field of view.
//
//   THT_REALSENSE_DRIVER=v4l2:/dev/video0
//   THT_CAMERA_DEPTH_MM      a depth plane at that distance (default: no depth)
//   THT_CAMERA_CALIBRATION   a YAML or XML file as cv::FileStorage writes it:
//                            camera_matrix, distortion_coefficients and,
//                            optionally, image_width and image_height

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "compat/realsense/realsense.h"

namespace capture {
class Backend;
}

namespace tarsin::rs {

struct V4l2Options {
  std::string device;            // "/dev/video0"
  uint16_t constantDepthMm = 0;  // 0: no depth stream
  std::string calibrationFile;   // empty: estimate the intrinsics
  std::shared_ptr<capture::Backend> backend;  // null: the kernel's devices

  // The device with the settings of the environment; throws Error for a bad one.
  static V4l2Options FromEnvironment(std::string device);
};

// The horizontal field of view assumed without a calibration file.
inline constexpr double kAssumedHorizontalFovDegrees = 60.0;

// Intrinsics for a width x height stream: from the calibration file (scaled
// when it was made at another size) or, when `file` is empty, the estimate.
// Throws Error when the file cannot be read.
Intrinsics WebcamIntrinsics(const std::string& file, int width, int height);

class V4l2Driver final : public Driver {
 public:
  explicit V4l2Driver(V4l2Options options);

  std::string Name() const override { return "v4l2"; }
  bool IsHardware() const override { return true; }
  std::shared_ptr<Pipeline> CreatePipeline(int apiVersion) override;
  double Now() const override;

 private:
  V4l2Options options_;
  std::shared_ptr<std::atomic<bool>> estimateLogged_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarsin::rs
