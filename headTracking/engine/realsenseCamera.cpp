/*
 * Wraps a RealSense pipeline as a Camera. The constructor opens the driver, starts a depth stream
 * and an 8-bit infrared stream, applies the sensor settings and reports the infrared intrinsics to
 * the listener. StartCapture runs CaptureLoop on its own thread, which waits for framesets, wraps
 * each one in a RealsenseCameraFrame and hands it to the listener. Failed waits back off with
 * growing delays, and after three in a row a loss that may pass is reported; an unrecoverable
 * library error instead records failure_ and ends the loop, so a later StartCapture throws.
 * StopCapture sets stop_ under wakeMutex_ and wakes any back-off wait before joining. Frames
 * compute their timestamp and image list once and cache them.
 */
#include "headTracking/engine/realsenseCamera.h"

#include <chrono>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <stb_image_write.h>

#include "common/devices.h"
#include "common/exception.h"
#include "common/logging.h"
#include "common/platform.h"
#include "headTracking/engine/realsenseCameraTesting.h"

namespace tarsin::head {

namespace {

// What StartCapture throws, and listeners hear, once the device is gone.
rs::Error LostError(const std::string& failure) {
  // The error kind is CameraDisconnected whatever the failure was; only the text carries the
  // cause.
  return rs::Error("RealSense camera lost: " + failure, "rs2_pipeline_wait_for_frames", "",
                   rs::Error::Kind::CameraDisconnected);
}

constexpr int kDefaultWidth = 848;
constexpr int kDefaultHeight = 480;
constexpr int kDefaultFps = 90;
// Upper bound, in milliseconds, handed to each WaitForFrames call by CaptureLoop.
constexpr unsigned kWaitTimeoutMs = 15000;
// Failed waits in a row after which the camera counts as lost for now:
// listeners hear of it, and capture goes on trying (out of descriptors, a
// stalled device) until frames come again.
constexpr int kFailuresBeforeLoss = 3;

void LogLibraryError(const char* context, const rs::Error& e) {
  log::Error("{}: func=\"{}\" args=\"{}\" message=\"{}\"", context, e.function(), e.args(), e.what());
}

rs::Error NullFrameError(const char* function) {
  return rs::Error("null pointer passed for argument \"frame\"", function, "frame:nullptr");
}

// The emitter is set only when the sensor supports it. Exposure and gain are written only when
// auto exposure is off. Global time is always switched on, and RealsenseCameraFrame::timestamp
// maps global-time frames to the System space.
void ApplyDynamicConfiguration(rs::Sensor& sensor, const RealsenseCameraDynamicConfiguration& dynamic) {
  log::Debug("[RealsenseCamera] Dynamic config: emitter={}, autoExposure={}, exposure={}, gain={}", dynamic.emitter,
             dynamic.autoExposure, dynamic.exposure, dynamic.gain);
  if (sensor.supports(rs::Option::EmitterEnabled)) {
    sensor.set(rs::Option::EmitterEnabled, dynamic.emitter ? 1.0f : 0.0f);
  }
  sensor.set(rs::Option::EnableAutoExposure, dynamic.autoExposure ? 1.0f : 0.0f);
  if (!dynamic.autoExposure) {
    sensor.set(rs::Option::Exposure, dynamic.exposure);
    sensor.set(rs::Option::Gain, dynamic.gain);
  }
  sensor.set(rs::Option::GlobalTimeEnabled, 1.0f);
}

// Copies the five distortion coefficients and always marks the image as mirrored.
CameraIntrinsics ToCameraIntrinsics(const rs::Intrinsics& in) {
  CameraIntrinsics out;
  out.width = in.width;
  out.height = in.height;
  out.ppx = in.ppx;
  out.ppy = in.ppy;
  out.fx = in.fx;
  out.fy = in.fy;
  for (int i = 0; i < 5; ++i) {
    out.coeffs[i] = in.coeffs[i];
  }
  out.isMirrored = true;
  return out;
}

// Logs a capture error, but a burst of identical ones only now and then.
class CaptureErrorLog {
 public:
  // Example: the same text 250 times in a row logs calls 1 to 3, then call 100 and call 200 with
  // their counts. Any different text resets the count to 1 and is logged at once.
  void Error(const std::string& text) {
    if (text != last_) {
      last_ = text;
      repeats_ = 0;
    }
    ++repeats_;
    if (repeats_ <= 3) {
      log::Error("[RealsenseCamera.background] {}", text);
    } else if (repeats_ % 100 == 0) {
      log::Error("[RealsenseCamera.background] {} (repeated {} times)", text, repeats_);
    }
  }

 private:
  std::string last_;
  long repeats_ = 0;
};

}  // namespace

RealsenseCameraFrame::RealsenseCameraFrame(const RealsenseCamera* camera, std::shared_ptr<const rs::VideoFrame> infrared,
                                           std::shared_ptr<const rs::DepthFrame> depth)
    : camera_(camera), infrared_(std::move(infrared)), depth_(std::move(depth)) {}

// Computed on the first call and cached, a failed query included, so later calls return the same
// value.
Timestamp RealsenseCameraFrame::timestamp() const {
  if (timestamp_) {
    return *timestamp_;
  }
  Timestamp result;
  try {
    if (!infrared_) {
      throw NullFrameError("rs2_get_frame_timestamp");
    }
    const double frameMs = infrared_->timestamp();
    if (infrared_->domain() == rs::TimestampDomain::GlobalTime) {
      result.space = Timestamp::Space::System;
      result.ms = frameMs;
      if (infrared_->supportsMetadata(rs::Metadata::SensorTimestamp) &&
          infrared_->supportsMetadata(rs::Metadata::FrameTimestamp)) {
        // Move the time to the middle of the exposure.
        const int64_t sensorUs = infrared_->metadata(rs::Metadata::SensorTimestamp);
        const int64_t frameUs = infrared_->metadata(rs::Metadata::FrameTimestamp);
        // Example: frameMs 1000.0 with sensorUs 5000 below frameUs gives 995.0 ms.
        result.ms = frameMs + static_cast<double>(sensorUs - frameUs) * 0.001;
      } else if (camera_ != nullptr) {
        camera_->NoteMissingMetadata();
      }
    } else {
      result.space = Timestamp::Space::Unknown;
      result.ms = frameMs;
    }
  } catch (const rs::Error& e) {
    LogLibraryError("Failed to query frame timestamp", e);
    result.space = Timestamp::Space::Unknown;
    // Falls back to the driver's current time, or to 0 without a camera, and marks the space as
    // Unknown.
    result.ms = camera_ != nullptr ? camera_->DriverNow() : 0.0;
  }
  timestamp_ = result;
  return result;
}

Slice<const ImageDesc> RealsenseCameraFrame::imageDescs() const {
  // The list is created before the query, so a failed query leaves an empty cached list and is
  // never retried.
  if (!imageDescs_) {
    imageDescs_.emplace();
    try {
      if (!infrared_) {
        throw NullFrameError("rs2_get_frame_width");
      }
      imageDescs_->push_back(ImageDesc{infrared_->width(), infrared_->height(), 0,
                                       static_cast<const uint8_t*>(infrared_->data())});
    } catch (const rs::Error& e) {
      LogLibraryError("Failed to query frame image desc", e);
    }
  }
  return MakeSlice(*imageDescs_);
}

// False for a missing depth frame, a null output or a non-finite pixel.
bool RealsenseCameraFrame::GetDepth(const glm::dvec2& pixel, float* depthMetres) const {
  if (!depth_ || depthMetres == nullptr || !std::isfinite(pixel.x) || !std::isfinite(pixel.y)) {
    return false;
  }
  const double x = std::trunc(pixel.x);
  const double y = std::trunc(pixel.y);
  // Truncation sends pixels just below zero to zero. Example: y = -0.4 truncates to -0.0, which is
  // not below 0, so row 0 is read.
  if (x < 0 || y < 0 || x >= depth_->width() || y >= depth_->height()) {
    return false;
  }
  try {
    *depthMetres = depth_->distance(static_cast<int>(x), static_cast<int>(y));
    return true;
  } catch (const rs::Error& e) {
    LogLibraryError("Failed to query depth", e);
    return false;
  }
}

bool RealsenseCameraFrame::DeprojectPixelToPoint(const glm::dvec2& pixel, float depthMetres,
                                                 glm::vec3* pointMetres) const {
  const float in[2] = {static_cast<float>(pixel.x), static_cast<float>(pixel.y)};
  float point[3];
  // The error is built only to be logged, never thrown. A missing camera or a null output reports
  // the same text as a failed deprojection.
  if (camera_ == nullptr || pointMetres == nullptr || !rs::Deproject(point, camera_->intrinsics(), in, depthMetres)) {
    LogLibraryError("Failed to deproject pixel to point",
                    rs::Error("cannot deproject with these intrinsics", "rs2_deproject_pixel_to_point",
                              fmt::format("pixel:{},{},depth:{}", in[0], in[1], depthMetres)));
    return false;
  }
  *pointMetres = glm::vec3(point[0], point[1], point[2]);
  return true;
}

bool RealsenseCameraFrame::ProjectPointToPixel(const glm::vec3& pointMetres, glm::dvec2* pixel,
                                               float* depthMetres) const {
  // Depth is written as the point's z even when projection then fails.
  if (depthMetres != nullptr) {
    *depthMetres = pointMetres.z;
  }
  const float point[3] = {pointMetres.x, pointMetres.y, pointMetres.z};
  float out[2];
  if (camera_ == nullptr || pixel == nullptr || !rs::Project(out, camera_->intrinsics(), point)) {
    // The text is the one the system has always logged.
    LogLibraryError("Failed to roject pixel to point",
                    rs::Error("cannot project this point", "rs2_project_point_to_pixel",
                              fmt::format("point:{},{},{}", point[0], point[1], point[2])));
    return false;
  }
  *pixel = glm::dvec2(out[0], out[1]);
  return true;
}

// Zero width, height or fps take the defaults, e.g. an all-zero configuration gives 848x480 at 90
// fps. Library errors are logged and rethrown, so no camera results.
RealsenseCamera::RealsenseCamera(Listener* listener, const RealsenseCameraConfiguration& configuration)
    : listener_(listener) {
  driver_ = rs::OpenDriver();
  pipeline_ = driver_->CreatePipeline(rs::kApiVersion);
  const int width = configuration.width != 0 ? configuration.width : kDefaultWidth;
  const int height = configuration.height != 0 ? configuration.height : kDefaultHeight;
  fps_ = configuration.fps != 0 ? configuration.fps : kDefaultFps;
  log::Debug("[RealsenseCamera] Initializing: w={}, h={}, fps={}", width, height, fps_);
  try {
    rs::Config config;
    config.EnableStream(rs::Stream::Depth);
    config.EnableStream(rs::Stream::Infrared, -1, width, height, rs::Format::Y8, fps_);
    pipeline_->Start(config);
    ApplyDynamicConfiguration(pipeline_->DepthSensor(), configuration.dynamic);
    intrinsics_ = pipeline_->InfraredIntrinsics();
  } catch (const rs::Error& e) {
    LogLibraryError("Failed to start realsense pipe", e);
    throw;
  }
  if (listener_ != nullptr) {
    // Called synchronously on the constructing thread, before any capture thread exists.
    listener_->OnCameraIntrinsicsChange(this, ToCameraIntrinsics(intrinsics_));
  }
}

RealsenseCamera::~RealsenseCamera() {
  try {
    StopCapture();
  } catch (const std::exception& e) {
    log::Error("[RealsenseCamera] {}", e.what());
  }
  // Happens only after StopCapture has joined the capture thread, so that thread no longer uses
  // the pipeline.
  pipeline_.reset();  // stops streaming
  driver_.reset();
}

void RealsenseCamera::StartCapture() {
  log::Trace("[RealsenseCamera] StartCapture");
  // A joinable thread that has not failed is still capturing, so this is a no-op. A failed one has
  // already returned and only needs joining.
  if (thread_.joinable()) {
    if (!failed_) {
      return;
    }
    thread_.join();  // it has ended already
  }
  // A camera whose loop ended on an unrecoverable error throws the recorded failure instead of
  // starting.
  if (failed_) {
    throw LostError(failure_);
  }
  // Must be cleared before the thread starts, or a new loop after StopCapture would exit at once.
  stop_ = false;
  thread_ = std::thread(&RealsenseCamera::CaptureLoop, this);
}

void RealsenseCamera::StopCapture() {
  log::Trace("[RealsenseCamera] StopCapture");
  if (!thread_.joinable()) {
    return;
  }
  {
    // Setting stop_ under the lock that BackOff waits on means a waiter that has just checked
    // stop_ cannot miss the notification.
    std::lock_guard lock(wakeMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  thread_ = std::thread();
}

void RealsenseCamera::UpdateDynamicConfiguration(const RealsenseCameraDynamicConfiguration& dynamic) {
  // Capture is stopped while the sensor changes and restarted only if it was running and had not
  // failed. On an error it is restarted before the rethrow, so the capture state is restored
  // either way.
  const bool wasCapturing = thread_.joinable() && !failed_;
  StopCapture();
  try {
    ApplyDynamicConfiguration(pipeline_->DepthSensor(), dynamic);
  } catch (const rs::Error& e) {
    LogLibraryError("Failed to update dynamic configuration", e);
    if (wasCapturing) {
      StartCapture();
    }
    throw;
  }
  if (wasCapturing) {
    StartCapture();
  }
}

void RealsenseCamera::NoteMissingMetadata() const {
  // The exchange makes the message appear once per camera, even with frames on several threads.
  if (!metadataNoted_.exchange(true)) {
    log::Debug("[RealsenseCamera] frame metadata unavailable: time stamps are not moved to the exposure time");
  }
}

namespace {

// Tells the listener the camera is lost, for good or for now; what it
// throws is logged. Not a member: the class's members are exported.
void ReportLost(Camera::Listener* listener, Camera* camera, const std::string& failure) {
  if (listener == nullptr) {
    return;
  }
  // Exceptions from the listener are caught here, so they never escape into the capture thread.
  try {
    listener->OnCameraLost(camera, LostError(failure).what());
  } catch (const std::exception& listenerError) {
    log::Error("[RealsenseCamera.background] {}", listenerError.what());
  } catch (...) {
    log::Error("[RealsenseCamera.background] unknown exception");
  }
}

}  // namespace

void RealsenseCamera::CaptureLoop() {
  SetCurrentThreadName("tht-camera");
  CaptureErrorLog errors;
  int consecutiveErrors = 0;
  // Whether listeners were told of a loss that may pass.
  bool lostForNow = false;
  // Counts failures in a row and reports the loss exactly at the third. Returns BackOff's answer;
  // false means stop was requested and the loop must end.
  const auto failedWait = [&](const char* what) {
    errors.Error(what);
    if (++consecutiveErrors == kFailuresBeforeLoss) {
      log::Warn("[RealsenseCamera.background] no frames after {} tries; capture goes on trying: {}",
                consecutiveErrors, what);
      lostForNow = true;
      ReportLost(listener_, this, what);
    }
    return BackOff(consecutiveErrors);
  };
  while (!stop_) {
    rs::Frameset frames;
    try {
      frames = pipeline_->WaitForFrames(kWaitTimeoutMs);
    } catch (const rs::Error& e) {
      // An unrecoverable error ends the thread for good. The thread stays joinable until
      // StartCapture or StopCapture joins it.
      if (e.unrecoverable()) {
        log::Critical("[RealsenseCamera.background] {}", e.what());
        failure_ = e.what();
        failed_ = true;
        ReportLost(listener_, this, failure_);
        return;
      }
      if (!failedWait(e.what())) {
        return;
      }
      continue;
    } catch (const std::exception& e) {
      if (!failedWait(e.what())) {
        return;
      }
      continue;
    }
    // The first frameset after a reported loss logs how many tries failed; the count is then
    // reset.
    if (lostForNow) {
      log::Info("[RealsenseCamera.background] frames again after {} failed tries", consecutiveErrors);
      lostForNow = false;
    }
    consecutiveErrors = 0;
    try {
      // The frame is a local that ends with this iteration, so the listener sees it only during
      // the call.
      const RealsenseCameraFrame frame(this, std::move(frames.infrared), std::move(frames.depth));
      if (listener_ != nullptr) {
        listener_->OnCameraFrameAvailable(this, frame);
      }
    } catch (const std::exception& e) {
      errors.Error(e.what());
    } catch (...) {
      errors.Error("unknown exception");
    }
  }
}

// Example: 1 error retries at once; 2, 3, 4 and 5 wait 100, 200, 400 and 800 ms; 6 or more wait
// 1000 ms. The wait ends early when stop_ is set.
bool RealsenseCamera::BackOff(int consecutiveErrors) {
  if (consecutiveErrors < 2) {
    return !stop_;  // one failed wait is retried at once
  }
  const int steps = std::min(consecutiveErrors - 2, 4);
  const auto delay = std::chrono::milliseconds(std::min(100 << steps, 1000));
  std::unique_lock lock(wakeMutex_);
  wake_.wait_for(lock, delay, [this] { return stop_.load(); });
  return !stop_;
}

std::unique_ptr<Camera> CreateRealsenseCamera(Camera::Listener* listener,
                                              const RealsenseCameraConfiguration& configuration) {
  return std::make_unique<RealsenseCamera>(listener, configuration);
}

// Throws Exception for any other camera type, and for null, since dynamic_cast of null yields
// null.
void UpdateRealsenseCameraDynamicConfiguration(Camera* camera, const RealsenseCameraDynamicConfiguration& dynamic) {
  auto* realsense = dynamic_cast<RealsenseCamera*>(camera);
  if (realsense == nullptr) {
    TARSIN_THROW(Exception, "not a RealSense camera");
  }
  realsense->UpdateDynamicConfiguration(dynamic);
}

bool IsRealsenseCameraConnected() { return isRealSenseConnected(); }

// Saves only the first plane, as a one-channel 8-bit PNG whose row stride equals the width. The
// image is encoded in memory before the file is opened, so an encoding failure leaves any existing
// file untouched.
bool SaveCameraFrame(const CameraFrame& frame, const char* fileName) {
  const auto images = frame.imageDescs();
  if (images.empty() || fileName == nullptr) {
    return false;
  }
  const ImageDesc& image = images[0];
  // stb takes int sizes and would read through a null plane.
  if (image.data == nullptr || image.width <= 0 || image.height <= 0 || image.width > (1 << 16) ||
      image.height > (1 << 16)) {
    return false;
  }
  std::vector<uint8_t> png;
  const auto append = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  };
  if (stbi_write_png_to_func(append, &png, image.width, image.height, 1, image.data, image.width) == 0) {
    return false;
  }
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  if (!file) {
    return false;
  }
  file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  file.close();
  // Closing first means that flush errors as well as write errors show in fail().
  return !file.fail();
}

namespace testing {

// Replaces the driver factory that rs::OpenDriver uses, for tests.
void SetRealsenseDriverFactory(rs::DriverFactory factory) { rs::SetDriverFactory(std::move(factory)); }

}  // namespace testing

}  // namespace tarsin::head
