#pragma once

// Webcam capture. Three layers:
//   - a device list: the video-capture devices of the machine and their names;
//   - a camera: open one device, list its stream formats, select one, stream
//     into three rotating buffers (when all three hold frames the oldest is
//     dropped), and read the oldest frame raw (NV12 as delivered) or as a
//     mirrored BGR crop;
//   - flat handle functions over both, which never throw.
// Failures answer false, 0 or an empty handle and print their reason on
// standard output. The backend (V4L2, fake or playback) is chosen by
// ZV_CAMERA_BACKEND; see backend.h.
//
// Linux additions: YUYV modes of V4L2 devices are offered as NV12 and
// converted while capturing; MJPG modes are listed with 0 bytes per pixel and
// cannot be selected; every frame wait ends after a time limit with no frame.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/imageFolder.h"

namespace capture {

class Backend;
class Device;
struct DeviceInfo;

// One stream format of a device.
struct CameraStreamDescription {
  char format[4] = {};  // "NV12", "YUY2" or "MJPG", not zero-terminated
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  float bytes_per_pixel = 0.0f;  // 1.5 NV12, 2 YUY2, 0 MJPG
};
static_assert(sizeof(CameraStreamDescription) == 20);

bool operator==(const CameraStreamDescription& a, const CameraStreamDescription& b);
std::string to_string(const CameraStreamDescription& description);  // "NV12 640x480@30"

// One filled buffer.
struct CapturedFrame {
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  int64_t sample_time = 0;  // 100-ns units, relative to the stream's first sample
};

// A crop of the frame; width or height 0 means the whole frame.
struct CropRectangle {
  int32_t width = 0;
  int32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
};

class IDeviceList {
 public:
  virtual ~IDeviceList() = default;
  virtual uint32_t device_count() const = 0;
  // Empty for an index at or beyond the count.
  virtual std::string get_friendly_name(uint32_t index) const = 0;
};

// One enumeration of the current backend's devices.
class DeviceList final : public IDeviceList {
 public:
  DeviceList();  // the current backend
  explicit DeviceList(std::shared_ptr<Backend> backend);
  ~DeviceList() override;

  uint32_t device_count() const override;
  std::string get_friendly_name(uint32_t index) const override;
  // The device node or path ("/dev/video0"); empty beyond the count.
  std::string get_symbolic_link(uint32_t index) const;
  // Throws std::runtime_error "Unavailable device id" beyond the count.
  DeviceInfo get_device(uint32_t index) const;
  const std::shared_ptr<Backend>& backend() const { return backend_; }

 private:
  std::shared_ptr<Backend> backend_;
  std::vector<DeviceInfo> devices_;
};

class ICamera {
 public:
  virtual ~ICamera() = default;
  virtual bool open_device() = 0;
  virtual bool select_configuration(CameraStreamDescription description) = 0;
  virtual bool start_streaming() = 0;
  virtual bool is_streaming() = 0;
  virtual bool stop_streaming() = 0;
  virtual bool get_native_configuration(uint32_t index, CameraStreamDescription* out) = 0;
  virtual uint32_t get_native_configuration_count() = 0;
  // Bytes of the oldest frame copied into buffer; 0 when it does not fit
  // (the frame is dropped) or no frame came within the wait limit.
  virtual uint32_t read_raw_frame(uint8_t* buffer, size_t size) = 0;
  // The oldest frame's crop as BGR, mirrored left-right: width x height x 3
  // bytes, or 0. Odd crop offsets and sizes are rounded down to even.
  virtual uint32_t read_bgr_frame(uint8_t* buffer, size_t size, CropRectangle crop) = 0;
  virtual bool is_open() = 0;
  virtual bool close_device() = 0;
};

// One device. Opened, configured and started by one caller thread; the
// backend's capture thread stores frames; readers may wait on any thread.
class Camera final : public ICamera {
 public:
  static constexpr std::chrono::milliseconds kDefaultFrameWait{2000};

  Camera(std::shared_ptr<Backend> backend, const DeviceInfo& device);
  ~Camera() override;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  bool open_device() override;
  bool select_configuration(CameraStreamDescription description) override;
  bool start_streaming() override;
  bool is_streaming() override;
  bool stop_streaming() override;
  bool get_native_configuration(uint32_t index, CameraStreamDescription* out) override;
  uint32_t get_native_configuration_count() override;
  uint32_t read_raw_frame(uint8_t* buffer, size_t size) override;
  uint32_t read_bgr_frame(uint8_t* buffer, size_t size, CropRectangle crop) override;
  bool is_open() override;
  bool close_device() override;

  // As read_raw_frame, waiting at most `wait`; `sample_time` (may be null)
  // receives the frame's time relative to the first sample.
  uint32_t read_raw_frame(uint8_t* buffer, size_t size, std::chrono::milliseconds wait, int64_t* sample_time);
  // How long a read waits for a frame (default 2 s).
  void set_frame_wait(std::chrono::milliseconds wait) { frame_wait_ = wait; }
  // While set, reads end at once with no frame, waiting ones too: an owner
  // that shuts down a reading thread need not sit out the wait.
  void set_waits_cancelled(bool cancelled);
  // Time of the stream's first sample, 100-ns units since the Unix epoch.
  int64_t base_time() const { return base_time_.load(); }
  // Why streaming ended on its own (the device went away, a read failed);
  // empty while it runs or after an ordinary stop.
  std::string stream_failure() const;
  // The reason of the last failed call (a frame read included), with the
  // device named.
  std::string last_error() const;
  // What the opened device left out of its source (a playback folder's
  // entries it cannot play, each with the reason); empty while closed.
  std::vector<tarsin::SkippedEntry> skipped_entries() const;
  const std::string& symbolic_link() const;
  CameraStreamDescription current_configuration() const;

 private:
  class Sink;
  using Clock = std::chrono::steady_clock;

  void note(const std::string& reason) const;
  void fail(const std::string& reason, const char* printed) const;
  void on_sample(const uint8_t* data, size_t length, int64_t time);
  void on_stream_ended(const std::string& reason);
  // Waits for a filled frame under `lock`; false when none comes in time.
  bool wait_for_frame(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);
  void release_oldest();  // under the frame mutex
  void free_buffers();    // under the frame mutex

  std::shared_ptr<Backend> backend_;
  std::unique_ptr<DeviceInfo> info_;
  std::unique_ptr<Sink> sink_;

  mutable std::mutex control_mutex_;  // device and configurations
  std::unique_ptr<Device> device_;
  std::vector<CameraStreamDescription> configurations_;
  CameraStreamDescription current_{};

  mutable std::mutex error_mutex_;
  mutable std::string last_error_;

  std::atomic<bool> first_sample_{false};
  std::atomic<int64_t> base_time_{0};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> waits_cancelled_{false};
  std::chrono::milliseconds frame_wait_ = kDefaultFrameWait;

  mutable std::mutex frame_mutex_;  // the buffers, the two queues and the failure
  std::condition_variable frame_ready_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  size_t capacity_ = 0;
  std::deque<uint8_t*> free_;
  std::deque<CapturedFrame> filled_;
  std::string failure_;
};

// NV12 crop to packed BGR (BT.601, limited range) into `bgr` (row step
// width x 3), then mirrored left-right. Crop offsets and sizes must be even
// and inside the frame.
bool nv12_to_mirrored_bgr(const uint8_t* nv12, uint32_t frame_width, uint32_t frame_height, const CropRectangle& crop,
                          uint8_t* bgr);

}  // namespace capture

// The handle layer. Every function answers false, 0 or nothing for a null
// handle or a null output pointer, and never throws.
struct DeviceHandler_struct {
  std::shared_ptr<capture::IDeviceList> list;
};
struct CameraHandler_struct {
  std::shared_ptr<capture::ICamera> camera;
};

bool create_device_handler(DeviceHandler_struct** out);
void release_device_handler(DeviceHandler_struct* handler);
uint32_t get_number_of_devices(DeviceHandler_struct* handler);
// The name with its terminating zero when length >= name length + 1.
bool get_device_name(DeviceHandler_struct* handler, uint32_t index, char* buffer, int32_t length);
bool create_camera_handler(DeviceHandler_struct* handler, uint32_t index, CameraHandler_struct** out);
void release_camera_handler(CameraHandler_struct* handler);
bool open_camera(CameraHandler_struct* handler);
bool start_camera(CameraHandler_struct* handler);
bool is_camera_started(CameraHandler_struct* handler);
bool stop_camera(CameraHandler_struct* handler);
void close_camera(CameraHandler_struct* handler);
int32_t get_number_of_camera_configurations(CameraHandler_struct* handler);
bool get_camera_configuration(CameraHandler_struct* handler, uint32_t index, capture::CameraStreamDescription* out);
bool set_camera_configuration(CameraHandler_struct* handler, const capture::CameraStreamDescription* description);
// crop: four int32 (width, height, x, y) or null for the whole frame.
uint32_t get_camera_bgr_frame(CameraHandler_struct* handler, uint8_t* buffer, size_t size, const int32_t* crop);
// The raw NV12 frame (its first width x height bytes are the luma plane).
uint32_t get_camera_y8_frame(CameraHandler_struct* handler, uint8_t* buffer, size_t size);
