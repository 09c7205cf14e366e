#pragma once

// Our own small camera layer with the calls the RealSense camera makes: a
// driver opens pipelines; a pipeline streams depth and infrared frames from a
// configured device, exposes the depth sensor's options and the infrared
// intrinsics, and hands out frame sets. Drivers: "synthetic" (a scripted
// scene), "playback:<path>" (images or a video), "v4l2:<device>" (a webcam,
// its luma as infrared, a constant depth plane), chosen by
// THT_REALSENSE_DRIVER. There is no binding to real RealSense hardware.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarsin::rs {

inline constexpr int kApiVersion = 25000;

enum class Stream { Any, Depth, Infrared };
enum class Format { Any, Z16, Y8 };
enum class Option { EmitterEnabled, EnableAutoExposure, Exposure, Gain, GlobalTimeEnabled };
enum class TimestampDomain { HardwareClock, SystemTime, GlobalTime };
enum class Metadata { FrameTimestamp, SensorTimestamp };
enum class Distortion { None, ModifiedBrownConrady, InverseBrownConrady, FTheta, BrownConrady, KannalaBrandt4 };

const char* ToString(Option option);

struct Intrinsics {
  int width = 0;
  int height = 0;
  float ppx = 0.0f;
  float ppy = 0.0f;
  float fx = 0.0f;
  float fy = 0.0f;
  Distortion model = Distortion::None;
  float coeffs[5] = {};
};

// A failed call: which function, with which arguments, and why. Losing the
// device is unrecoverable; everything else (a wait that timed out included)
// may be retried. Visible, so a host can catch it from the engine library.
class __attribute__((visibility("default"))) Error : public std::runtime_error {
 public:
  enum class Kind { Ordinary, CameraDisconnected, Backend, DeviceInRecovery };

  Error(const std::string& message, std::string function, std::string args, Kind kind = Kind::Ordinary)
      : std::runtime_error(message), function_(std::move(function)), args_(std::move(args)), kind_(kind) {}

  const std::string& function() const { return function_; }
  const std::string& args() const { return args_; }
  Kind kind() const { return kind_; }
  bool unrecoverable() const { return kind_ != Kind::Ordinary; }

 private:
  std::string function_;
  std::string args_;
  Kind kind_;
};

// A wanted stream; Any, index -1 and 0 leave that part to the device.
struct StreamRequest {
  Stream stream = Stream::Any;
  int index = -1;
  int width = 0;
  int height = 0;
  Format format = Format::Any;
  int fps = 0;
};

struct Config {
  std::vector<StreamRequest> streams;

  void EnableStream(Stream stream) { streams.push_back({stream}); }
  void EnableStream(Stream stream, int index, int width, int height, Format format, int fps) {
    streams.push_back({stream, index, width, height, format, fps});
  }
};

class VideoFrame {
 public:
  virtual ~VideoFrame() = default;
  virtual double timestamp() const = 0;  // milliseconds
  virtual TimestampDomain domain() const = 0;
  virtual bool supportsMetadata(Metadata which) const = 0;
  virtual int64_t metadata(Metadata which) const = 0;  // microseconds; throws when unsupported
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual const void* data() const = 0;
  virtual Format format() const = 0;
};

class DepthFrame : public VideoFrame {
 public:
  // Metres at the pixel; throws outside the image.
  virtual float distance(int x, int y) const = 0;
};

struct Frameset {
  std::shared_ptr<const VideoFrame> infrared;  // may be empty
  std::shared_ptr<const DepthFrame> depth;     // Z16; may be empty
};

class Sensor {
 public:
  virtual ~Sensor() = default;
  virtual bool supports(Option option) const = 0;
  virtual void set(Option option, float value) = 0;  // throws when unsupported
};

// Streams from Start until it is destroyed.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual void Start(const Config& config) = 0;
  // The first depth sensor of the active device.
  virtual Sensor& DepthSensor() = 0;
  virtual Intrinsics InfraredIntrinsics() const = 0;
  // The next frame set; throws Error after `timeoutMs` without one.
  virtual Frameset WaitForFrames(unsigned timeoutMs) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string Name() const = 0;
  virtual bool IsHardware() const { return false; }
  virtual std::shared_ptr<Pipeline> CreatePipeline(int apiVersion) = 0;
  virtual double Now() const = 0;  // the driver's clock, milliseconds
};

using DriverFactory = std::function<std::shared_ptr<Driver>()>;

// Tests install a factory; an empty one restores the normal choice.
void SetDriverFactory(DriverFactory factory);

// The installed factory's driver, else the one THT_REALSENSE_DRIVER names
// ("synthetic", "playback:<path>", "v4l2:<device>"); throws an unrecoverable
// Error when there is none.
std::shared_ptr<Driver> OpenDriver();

// Pixel and depth (metres) to a camera-space point, and back, through the
// intrinsics and their distortion model. False for models we do not handle
// and for points that cannot be projected (z <= 0).
bool Deproject(float point[3], const Intrinsics& intrinsics, const float pixel[2], float depth);
bool Project(float pixel[2], const Intrinsics& intrinsics, const float point[3]);

}  // namespace tarsin::rs
