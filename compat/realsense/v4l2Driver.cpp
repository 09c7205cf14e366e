/*
 * Puts a V4L2 webcam in place of the depth camera. Start turns the infrared request into a size
 * and rate, finds the device by its symbolic link, picks the nearest NV12 mode the camera offers,
 * and starts streaming. It then derives intrinsics from a calibration file or from a field-of-view
 * estimate. After that, each WaitForFrames call reads one raw NV12 frame into a fresh buffer and
 * hands out its luma as the Y8 infrared frame, together with a constant depth plane built at Start
 * when one is configured. FromEnvironment reads the depth and calibration settings, and the
 * pipelines of one driver share a flag that limits the estimate warning to one.
 */
#include "compat/realsense/v4l2Driver.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "common/logging.h"
#include "compat/capture/backend.h"
#include "compat/capture/capture.h"
#include "compat/realsense/simulatedPipeline.h"

namespace tarsin::rs {

namespace {

// Named as the failing function in every error that Start raises.
constexpr const char* kStart = "rs2_pipeline_start_with_config";

// One stream's plane: the webcam's NV12 frame (its luma is the Y8 image) or
// the shared constant depth plane, when one was asked for.
class WebcamFrame final : public DepthFrame {
 public:
  // bytes_ keeps the underlying buffer alive for as long as the frame exists; the timestamp is in
  // milliseconds.
  WebcamFrame(Format format, int width, int height, std::shared_ptr<const void> bytes, double timestamp)
      : format_(format), width_(width), height_(height), bytes_(std::move(bytes)), timestamp_(timestamp) {}

  double timestamp() const override { return timestamp_; }
  TimestampDomain domain() const override { return TimestampDomain::GlobalTime; }
  bool supportsMetadata(Metadata) const override { return false; }
  // Always throws, matching supportsMetadata; the arguments identify both the frame and the field
  // asked for.
  int64_t metadata(Metadata which) const override {
    throw Error("metadata not available", "rs2_get_frame_metadata",
                fmt::format("frame:{},frame_metadata:{}", static_cast<const void*>(this), static_cast<int>(which)));
  }
  int width() const override { return width_; }
  int height() const override { return height_; }
  const void* data() const override { return bytes_.get(); }
  Format format() const override { return format_; }

  // Only the Z16 frame has distances; on the Y8 frame PlaneDistance throws for the wrong format.
  float distance(int x, int y) const override { return sim::PlaneDistance(*this, x, y); }

 private:
  Format format_;
  int width_;
  int height_;
  std::shared_ptr<const void> bytes_;
  double timestamp_;
};

// A webcam has no emitter, and its own exposure controls do not take the
// depth camera's values: the options are accepted and left alone.
class WebcamSensor final : public Sensor {
 public:
  // Every option except EmitterEnabled is reported as supported. set throws only for the emitter
  // and otherwise does nothing.
  bool supports(Option option) const override { return option != Option::EmitterEnabled; }
  void set(Option option, float value) override {
    if (!supports(option)) {
      throw Error(fmt::format("object doesn't support option \"{}\"", ToString(option)), "rs2_set_option",
                  fmt::format("options:{},option:{},value:{}", static_cast<const void*>(this), ToString(option), value));
    }
  }
};

// Compares the first four bytes of the format code, so no terminator is needed.
bool IsNv12(const capture::CameraStreamDescription& d) { return std::memcmp(d.format, "NV12", 4) == 0; }

// The offered NV12 mode nearest the request: closest size, then closest rate.
const capture::CameraStreamDescription* Nearest(const std::vector<capture::CameraStreamDescription>& modes, int width,
                                                int height, int fps) {
  // Size distance is |Δw| + |Δh|, with ties broken by |Δfps|. The strict < keeps the first of
  // equal modes. A request for 848x480@30 against 640x480@30 (distance 208) and 1280x720@30
  // (distance 672) picks 640x480. The result is null when no NV12 mode exists. The int64
  // arithmetic keeps the differences from overflowing.
  const capture::CameraStreamDescription* best = nullptr;
  int64_t bestSize = std::numeric_limits<int64_t>::max();
  int64_t bestRate = std::numeric_limits<int64_t>::max();
  for (const auto& mode : modes) {
    if (!IsNv12(mode)) {
      continue;
    }
    const int64_t size = std::llabs(int64_t{mode.width} - width) + std::llabs(int64_t{mode.height} - height);
    const int64_t rate = std::llabs(int64_t{mode.fps} - fps);
    if (size < bestSize || (size == bestSize && rate < bestRate)) {
      best = &mode;
      bestSize = size;
      bestRate = rate;
    }
  }
  return best;
}

// Builds a comma-separated list for error messages, or "no modes" when the camera lists none.
std::string Offers(const std::vector<capture::CameraStreamDescription>& modes) {
  std::string text;
  for (const auto& mode : modes) {
    text += (text.empty() ? "" : ", ") + capture::to_string(mode);
  }
  return text.empty() ? "no modes" : text;
}

class V4l2Pipeline final : public Pipeline {
 public:
  V4l2Pipeline(V4l2Options options, std::shared_ptr<std::atomic<bool>> estimateLogged)
      : options_(std::move(options)), estimateLogged_(std::move(estimateLogged)) {}

  // A second Start throws. Only infrared requests shape the mode, and each nonzero field of a
  // later request overrides an earlier one. Without any, the mode is 640x480 at 30 fps.
  void Start(const Config& config) override {
    if (camera_) {
      throw Error("pipeline already started", kStart, Args());
    }
    int width = 640;
    int height = 480;
    int fps = 30;
    for (const StreamRequest& request : config.streams) {
      if (request.stream != Stream::Infrared) {
        continue;
      }
      // Only Any or Y8 can be honoured, since the frames handed out are always Y8 luma.
      if (request.format != Format::Any && request.format != Format::Y8) {
        throw Error("Couldn't resolve requests", kStart, Args());
      }
      width = request.width > 0 ? request.width : width;
      height = request.height > 0 ? request.height : height;
      fps = request.fps > 0 ? request.fps : fps;
    }

    // An injected backend takes precedence; otherwise the real V4L2 backend is made.
    const std::shared_ptr<capture::Backend> backend = options_.backend ? options_.backend : capture::make_v4l2_backend();
    const capture::DeviceList devices(backend);
    // Falls back to an entry built from the path alone when no listed device has that link. Every
    // camera seen is collected for the error message.
    capture::DeviceInfo info{options_.device, options_.device};
    std::string here;
    for (uint32_t i = 0; i < devices.device_count(); ++i) {
      here += fmt::format("{}{} ({})", here.empty() ? "" : ", ", devices.get_friendly_name(i),
                          devices.get_symbolic_link(i));
      if (devices.get_symbolic_link(i) == options_.device) {
        info = devices.get_device(i);
      }
    }
    // camera_ is set only at the very end, so any throw leaves the pipeline unstarted and able to
    // try Start again.
    auto camera = std::make_unique<capture::Camera>(backend, info);
    if (!camera->open_device()) {
      throw Fail(fmt::format("cannot open camera {}: {}; cameras here: {}{}", options_.device, camera->last_error(),
                             here.empty() ? "none" : here,
                             here.empty() ? "; without a camera, play back a video or a folder of images: "
                                            "THT_REALSENSE_DRIVER=playback:<video or folder>"
                                          : ""));
    }
    std::vector<capture::CameraStreamDescription> modes(camera->get_native_configuration_count());
    for (uint32_t i = 0; i < modes.size(); ++i) {
      camera->get_native_configuration(i, &modes[i]);
    }
    const capture::CameraStreamDescription* chosen = Nearest(modes, width, height, fps);
    if (chosen == nullptr) {
      throw Fail(fmt::format("camera {} ({}) offers no usable mode (NV12 or YUYV); it offers {}", options_.device,
                             info.name, Offers(modes)));
    }
    if (!camera->select_configuration(*chosen) || !camera->start_streaming()) {
      throw Fail(fmt::format("cannot stream from camera {} ({}) in {}: {}", options_.device, info.name,
                             capture::to_string(*chosen), camera->last_error()));
    }
    // The stored size is the chosen mode's, which may differ from the request; the log line shows
    // both.
    width_ = static_cast<int>(chosen->width);
    height_ = static_cast<int>(chosen->height);
    intrinsics_ = MakeIntrinsics(width_, height_);
    const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    // Each started pipeline builds its own plane of width·height copies of the constant. The
    // aliasing pointer owns the vector while pointing at its data.
    depth_.reset();
    if (options_.constantDepthMm != 0) {
      const auto plane = std::make_shared<const std::vector<uint16_t>>(pixels, options_.constantDepthMm);
      depth_ = std::shared_ptr<const void>(plane, plane->data());
    }
    log::Info("[RealSense] v4l2 driver streams {} ({}) in {} for the requested {}x{} at {} fps; {}", options_.device,
              info.name, capture::to_string(*chosen), width, height, fps,
              depth_ ? fmt::format("depth is a plane at {} mm", options_.constantDepthMm) : std::string("no depth"));
    camera_ = std::move(camera);
  }

  Sensor& DepthSensor() override {
    RequireStarted("rs2_pipeline_get_active_profile");
    return sensor_;
  }

  Intrinsics InfraredIntrinsics() const override {
    RequireStarted("rs2_get_video_stream_intrinsics");
    return intrinsics_;
  }

  // Every call allocates a new buffer of 1.5 bytes per pixel (full luma plus half-size chroma),
  // 460800 bytes at 640x480, so frames handed out earlier keep their own memory.
  Frameset WaitForFrames(unsigned timeoutMs) override {
    RequireStarted("rs2_pipeline_wait_for_frames");
    const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    auto nv12 = std::make_shared<std::vector<uint8_t>>(pixels * 3 / 2);
    int64_t sampleTime = 0;
    const uint32_t bytes =
        camera_->read_raw_frame(nv12->data(), nv12->size(), std::chrono::milliseconds(timeoutMs), &sampleTime);
    // Fewer bytes than a luma plane counts as no frame. A non-empty stream failure turns this into
    // a CameraDisconnected error; otherwise it is reported as a timeout.
    if (bytes < pixels) {
      const std::string lost = camera_->stream_failure();
      if (!lost.empty()) {
        throw Error("camera lost: " + lost, "rs2_pipeline_wait_for_frames", Args(), Error::Kind::CameraDisconnected);
      }
      throw Error(fmt::format("Frame didn't arrive within {}", timeoutMs), "rs2_pipeline_wait_for_frames", Args());
    }
    // 100-ns units since the Unix epoch to milliseconds.
    const double timestamp = static_cast<double>(camera_->base_time() + sampleTime) / 1e4;
    // The Y8 frame points at the first width·height bytes but keeps the whole NV12 buffer alive.
    const std::shared_ptr<const void> luma(nv12, nv12->data());
    Frameset frames;
    frames.infrared = std::make_shared<WebcamFrame>(Format::Y8, width_, height_, luma, timestamp);
    if (depth_) {
      // Depth shares the infrared timestamp, and every depth frame points at the same plane.
      frames.depth = std::make_shared<WebcamFrame>(Format::Z16, width_, height_, depth_, timestamp);
    }
    return frames;
  }

 private:
  std::string Args() const { return fmt::format("pipe:{}", static_cast<const void*>(this)); }

  // A camera that cannot start is unavailable; retrying the same start cannot help.
  Error Fail(const std::string& message) const { return Error(message, kStart, Args(), Error::Kind::Backend); }

  // Guards every call except Start, keyed on camera_ being set.
  void RequireStarted(const char* function) const {
    if (!camera_) {
      throw Error("pipeline is not started", function, Args());
    }
  }

  // Calibration errors are rethrown as Backend errors from the start function, so the caller
  // treats the camera as unavailable rather than retrying.
  Intrinsics MakeIntrinsics(int width, int height) {
    Intrinsics result;
    try {
      result = WebcamIntrinsics(options_.calibrationFile, width, height);
    } catch (const Error& e) {
      throw Fail(e.what());
    }
    // exchange returns the previous value, so only the first pipeline of the driver to reach here
    // without a calibration logs the warning.
    if (options_.calibrationFile.empty() && !estimateLogged_->exchange(true)) {
      log::Warn(
          "[RealSense] v4l2 driver: no camera calibration (THT_CAMERA_CALIBRATION), so the intrinsics are an "
          "estimate for a {}-degree horizontal field of view: fx=fy={:.1f} ppx={:.1f} ppy={:.1f}",
          kAssumedHorizontalFovDegrees, result.fx, result.ppx, result.ppy);
    }
    return result;
  }

  V4l2Options options_;
  std::shared_ptr<std::atomic<bool>> estimateLogged_;
  std::unique_ptr<capture::Camera> camera_;
  WebcamSensor sensor_;
  int width_ = 0;
  int height_ = 0;
  Intrinsics intrinsics_;
  std::shared_ptr<const void> depth_;  // one constant plane that every frame shares; null: no depth
};

}  // namespace

// An unset or empty THT_CAMERA_DEPTH_MM leaves constantDepthMm at its default. Text with trailing
// characters, such as "600mm", fails, as does anything outside 1 to 65535, so "0" is rejected.
V4l2Options V4l2Options::FromEnvironment(std::string device) {
  V4l2Options options;
  options.device = std::move(device);
  if (const char* depth = std::getenv("THT_CAMERA_DEPTH_MM"); depth != nullptr && *depth != '\0') {
    char* end = nullptr;
    const long value = std::strtol(depth, &end, 10);
    if (*end != '\0' || value < 1 || value > 65535) {
      throw Error(fmt::format("THT_CAMERA_DEPTH_MM must be a depth in millimetres from 1 to 65535, not \"{}\"", depth),
                  "rs2_create_context", "api_version:" + std::to_string(kApiVersion), Error::Kind::Backend);
    }
    options.constantDepthMm = static_cast<uint16_t>(value);
  }
  // A variable set to the empty string gives an empty path, which means the estimate.
  if (const char* file = std::getenv("THT_CAMERA_CALIBRATION")) {
    options.calibrationFile = file;
  }
  return options;
}

// Without a file, the intrinsics come from the assumed horizontal field of view: fx = fy = (w/2) /
// tan(fov/2). For a 60-degree field at 640 wide, that is 320 / tan 30° ≈ 554.3. The principal
// point sits at the image centre.
Intrinsics WebcamIntrinsics(const std::string& file, int width, int height) {
  Intrinsics result;
  result.width = width;
  result.height = height;
  if (file.empty()) {
    // degrees · π / 360 is half the angle, converted to radians.
    const double halfFov = kAssumedHorizontalFovDegrees * M_PI / 360.0;
    result.fx = result.fy = static_cast<float>(width / 2.0 / std::tan(halfFov));
    result.ppx = static_cast<float>(width) / 2.0f;
    result.ppy = static_cast<float>(height) / 2.0f;
    result.model = Distortion::None;
    return result;
  }
  // Every calibration failure becomes a Backend error that names the file.
  const auto fail = [&](const std::string& why) {
    return Error(fmt::format("cannot use the camera calibration {} (THT_CAMERA_CALIBRATION): {}", file, why),
                 "rs2_get_video_stream_intrinsics", fmt::format("file:{}", file), Error::Kind::Backend);
  };
  cv::Mat matrix;
  cv::Mat coefficients;
  int calibratedWidth = 0;
  int calibratedHeight = 0;
  std::error_code missing;
  // The error_code overload reports a missing or unreachable path as false instead of throwing.
  if (!std::filesystem::is_regular_file(file, missing)) {
    throw fail("there is no such file");
  }
  try {
    // OpenCV reading errors become fail errors. image_width and image_height are optional; when
    // absent they stay 0, which disables scaling on that axis.
    cv::FileStorage storage(file, cv::FileStorage::READ);
    if (!storage.isOpened()) {
      throw fail("it cannot be opened");
    }
    storage["camera_matrix"] >> matrix;
    storage["distortion_coefficients"] >> coefficients;
    if (!storage["image_width"].empty()) {
      storage["image_width"] >> calibratedWidth;
    }
    if (!storage["image_height"].empty()) {
      storage["image_height"] >> calibratedHeight;
    }
  } catch (const cv::Exception& e) {
    throw fail(e.what());
  }
  // The matrix must be a single-channel 3x3. Converting it to double makes the at<double> reads
  // valid whatever type was stored.
  if (matrix.rows != 3 || matrix.cols != 3 || matrix.channels() != 1) {
    throw fail("it has no 3 x 3 camera_matrix");
  }
  matrix.convertTo(matrix, CV_64F);
  // The negated comparison also rejects NaN focal lengths.
  if (!(matrix.at<double>(0, 0) > 0.0) || !(matrix.at<double>(1, 1) > 0.0)) {
    throw fail("its focal lengths are not positive");
  }
  // Made at another size (same field of view): scale to the streamed one.
  const double sx = calibratedWidth > 0 ? static_cast<double>(width) / calibratedWidth : 1.0;
  const double sy = calibratedHeight > 0 ? static_cast<double>(height) / calibratedHeight : 1.0;
  // Different per-axis scales mean another aspect ratio. For example, calibrating at 1280x720 and
  // streaming at 640x480 gives sx = 0.5 and sy ≈ 0.667. The code warns and still scales each axis
  // separately.
  if (std::abs(sx - sy) > 0.01) {
    log::Warn("[RealSense] camera calibration {} was made at {}x{}, another shape than the {}x{} stream", file,
              calibratedWidth, calibratedHeight, width, height);
  }
  // For example, fx = 900 from a 1280-wide calibration becomes 450 at 640 wide.
  result.fx = static_cast<float>(matrix.at<double>(0, 0) * sx);
  result.fy = static_cast<float>(matrix.at<double>(1, 1) * sy);
  result.ppx = static_cast<float>(matrix.at<double>(0, 2) * sx);
  result.ppy = static_cast<float>(matrix.at<double>(1, 2) * sy);
  result.model = Distortion::None;
  // Reshaping to one row accepts both 1xN and Nx1 files, and only the first five coefficients are
  // read. The model switches to Brown-Conrady only if one of them is nonzero; otherwise it stays
  // None.
  if (!coefficients.empty()) {
    coefficients = coefficients.reshape(1, 1);
    coefficients.convertTo(coefficients, CV_64F);
    // OpenCV's order k1, k2, p1, p2, k3 is Brown-Conrady's.
    for (int i = 0; i < std::min(coefficients.cols, 5); ++i) {
      result.coeffs[i] = static_cast<float>(coefficients.at<double>(0, i));
      if (result.coeffs[i] != 0.0f) {
        result.model = Distortion::BrownConrady;
      }
    }
  }
  return result;
}

// An empty device path fails at construction, before any pipeline is made.
V4l2Driver::V4l2Driver(V4l2Options options) : options_(std::move(options)) {
  if (options_.device.empty()) {
    throw Error("the v4l2 driver needs a device: THT_REALSENSE_DRIVER=v4l2:/dev/video0", "rs2_create_context",
                "api_version:" + std::to_string(kApiVersion), Error::Kind::Backend);
  }
}

// apiVersion is ignored. Each pipeline gets its own copy of the options but shares the driver's
// warning flag.
std::shared_ptr<Pipeline> V4l2Driver::CreatePipeline(int /*apiVersion*/) {
  return std::make_shared<V4l2Pipeline>(options_, estimateLogged_);
}

double V4l2Driver::Now() const { return sim::SystemClockMs(); }

}  // namespace tarsin::rs
