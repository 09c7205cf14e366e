#pragma once

// Where frames come from. ZV_CAMERA_BACKEND chooses: "v4l2" (the default;
// the kernel's video devices), "fake" (devices and frames scripted by tests,
// see fake.h) or "playback:<folder of images or a video file>" (one device
// that plays the frames through OpenCV, looped). Tests may install a backend
// in place of the variable's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/imageFolder.h"

namespace capture {

struct DeviceInfo {
  std::string name;  // friendly name
  std::string link;  // what identifies the device: "/dev/video0", a path
};

// A mode as the device offers it; fourcc "NV12" covers YUYV modes offered
// as NV12, which the backend converts.
struct NativeMode {
  std::string fourcc;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

// Receives the frames of a started device, on the backend's capture thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A tight NV12 frame (width x height x 1.5 bytes for NV12 modes); time in
  // 100-ns units since the Unix epoch.
  virtual void on_sample(const uint8_t* data, size_t length, int64_t time) = 0;
  // Streaming ended on its own (the device is gone, a read failed).
  virtual void on_stream_ended(const std::string& reason) = 0;
};

// One opened device. Closed when destroyed (streaming stops first).
class Device {
 public:
  virtual ~Device() = default;
  virtual std::vector<NativeMode> modes() const = 0;
  // What the device left out of its source when it was opened (entries of
  // a playback folder it cannot play), for the caller to report.
  virtual std::vector<tarsin::SkippedEntry> skipped() const { return {}; }
  virtual bool select(const NativeMode& mode, std::string* error) = 0;
  // Frames go to `sink` until stop(); `sink` outlives the streaming.
  virtual bool start(FrameSink* sink, std::string* error) = 0;
  // Returns once no more frames will be delivered.
  virtual void stop() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::vector<DeviceInfo> devices() = 0;
  // Null with the reason (naming the device) when it cannot be opened.
  virtual std::unique_ptr<Device> open(const DeviceInfo& device, std::string* error) = 0;
};

std::shared_ptr<Backend> make_v4l2_backend();
std::shared_ptr<Backend> make_playback_backend(const std::string& path);

// The installed backend, else the one ZV_CAMERA_BACKEND names; an unknown
// name prints why and gives a backend without devices.
std::shared_ptr<Backend> current_backend();
// Tests install a backend; null restores the variable's choice.
void set_backend(std::shared_ptr<Backend> backend);

}  // namespace capture
