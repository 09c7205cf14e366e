/*
 * Simulates a camera pipeline over a Scene. Start settles the stream mode from the config and
 * scales the base intrinsics to it. WaitForFrames places frame numbers on a steady-clock grid and
 * takes each frame's planes from the scene, which either shares planes it owns or paints into
 * pooled buffers. The planes are wrapped as frames. Starts, option writes and destructions go into
 * the shared Recorder under its mutex.
 */
#include "compat/realsense/simulatedPipeline.h"

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/logging.h"

namespace tarsin::rs::sim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Frame memory, reused: fresh megabytes per frame cost more in page faults
// than painting the frame does.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  using Buffer = std::vector<uint16_t>;

  // A buffer of at least `bytes` bytes, zeroed unless told not to; it comes
  // back when its frame goes.
  std::shared_ptr<Buffer> Take(size_t bytes, bool zeroed = true) {
    std::unique_ptr<Buffer> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) {
      buffer = std::make_unique<Buffer>();
    }
    if (zeroed) {
      // Buffers hold uint16_t, so the element count is the bytes rounded up: an 848 × 480 Y8 plane
      // of 407040 bytes takes 203520, and 5 bytes take 3.
      buffer->assign((bytes + 1) / 2, 0);
    } else {
      // resize keeps a reused buffer's earlier pixels, so this path suits only a scene that writes
      // every pixel.
      buffer->resize((bytes + 1) / 2);
    }
    std::weak_ptr<BufferPool> pool = weak_from_this();
    // The deleter holds the pool weakly: a frame that outlives its pipeline frees its buffer
    // rather than returning it to a pool that is gone.
    return std::shared_ptr<Buffer>(buffer.release(), [pool](Buffer* returned) {
      std::unique_ptr<Buffer> owned(returned);
      if (auto alive = pool.lock()) {
        alive->Give(std::move(owned));
      }
    });
  }

 private:
  void Give(std::unique_ptr<Buffer> buffer) {
    std::lock_guard lock(mutex_);
    // At most eight idle buffers are kept; any more that come back are freed.
    if (free_.size() < 8) {
      free_.push_back(std::move(buffer));
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

// One class serves Y8 and Z16 frames alike; distance works only on Z16 ones, since PlaneDistance
// checks the format.
class SimFrame final : public DepthFrame {
 public:
  SimFrame(Format format, int width, int height, std::shared_ptr<const void> bytes, double timestamp,
           TimestampDomain domain, bool metadata, int64_t frameUs, int64_t sensorUs)
      : format_(format),
        width_(width),
        height_(height),
        bytes_(std::move(bytes)),
        timestamp_(timestamp),
        domain_(domain),
        metadata_(metadata),
        frameUs_(frameUs),
        sensorUs_(sensorUs) {}

  double timestamp() const override { return timestamp_; }
  TimestampDomain domain() const override { return domain_; }
  bool supportsMetadata(Metadata) const override { return metadata_; }
  int64_t metadata(Metadata which) const override {
    if (!metadata_) {
      throw Error("metadata not available", "rs2_get_frame_metadata",
                  fmt::format("frame:{},frame_metadata:{}", static_cast<const void*>(this), static_cast<int>(which)));
    }
    // Any other Metadata value yields the frame stamp; the sensor stamp is the frame's less the
    // exposure.
    return which == Metadata::SensorTimestamp ? sensorUs_ : frameUs_;
  }
  int width() const override { return width_; }
  int height() const override { return height_; }
  const void* data() const override { return bytes_.get(); }
  Format format() const override { return format_; }

  float distance(int x, int y) const override { return PlaneDistance(*this, x, y); }

 private:
  Format format_;
  int width_;
  int height_;
  std::shared_ptr<const void> bytes_;  // the pixels, holding what owns them
  double timestamp_;
  TimestampDomain domain_;
  bool metadata_;
  int64_t frameUs_;
  int64_t sensorUs_;
};

class RecordingSensor final : public Sensor {
 public:
  RecordingSensor(bool emitterSupported, std::shared_ptr<Recorder> recorder)
      : emitterSupported_(emitterSupported), recorder_(std::move(recorder)) {}

  // Only the emitter option can be unsupported, and only when the settings say so.
  bool supports(Option option) const override { return option != Option::EmitterEnabled || emitterSupported_; }

  void set(Option option, float value) override {
    if (!supports(option)) {
      throw Error(fmt::format("object doesn't support option \"{}\"", ToString(option)), "rs2_set_option",
                  fmt::format("options:{},option:{},value:{}", static_cast<const void*>(this), ToString(option), value));
    }
    // Appended in call order, so every write can be read back as it happened.
    std::lock_guard lock(recorder_->mutex);
    recorder_->optionWrites.emplace_back(option, value);
  }

 private:
  bool emitterSupported_;
  std::shared_ptr<Recorder> recorder_;
};

class SimulatedPipeline final : public Pipeline {
 public:
  SimulatedPipeline(PipelineSettings settings, std::unique_ptr<Scene> scene, std::shared_ptr<Recorder> recorder)
      : settings_(std::move(settings)),
        scene_(std::move(scene)),
        recorder_(std::move(recorder)),
        sensor_(settings_.emitterSupported, recorder_) {
    if (!settings_.clock) {
      settings_.clock = SystemClockMs;
    }
  }

  ~SimulatedPipeline() override {
    std::lock_guard lock(recorder_->mutex);
    // Counted on destruction, so the Recorder sees each pipeline that went, started or not.
    ++recorder_->stopped;
  }

  void Start(const Config& config) override {
    {
      std::lock_guard lock(recorder_->mutex);
      recorder_->starts.push_back(config);
    }
    if (settings_.onStart) {
      settings_.onStart(config);
    }
    // Defaults; each Infrared request overrides only the fields it gives as positive, a later
    // request winning over an earlier one, and requests for other streams are ignored.
    mode_ = Mode{848, 480, 30, {}};
    for (const StreamRequest& request : config.streams) {
      if (request.stream != Stream::Infrared) {
        continue;
      }
      if ((request.format != Format::Any && request.format != Format::Y8) || request.width < 0 ||
          request.height < 0 || request.fps < 0) {
        throw Error("Couldn't resolve requests", "rs2_pipeline_start_with_config", Args());
      }
      mode_.width = request.width > 0 ? request.width : mode_.width;
      mode_.height = request.height > 0 ? request.height : mode_.height;
      mode_.fps = request.fps > 0 ? request.fps : mode_.fps;
    }
    // The limits apply to the merged mode, whichever request set each field.
    if (mode_.width > 4096 || mode_.height > 4096 || mode_.fps > 1000) {
      throw Error("Couldn't resolve requests", "rs2_pipeline_start_with_config", Args());
    }
    const Intrinsics& base = settings_.baseIntrinsics;
    mode_.intrinsics = base;
    mode_.intrinsics.width = mode_.width;
    mode_.intrinsics.height = mode_.height;
    // Focal lengths and principal point scale with size: base 848 × 480 with fx 425 and ppx 424,
    // asked for 424 × 240, gives fx 212.5 and ppx 212.
    mode_.intrinsics.fx = base.fx * static_cast<float>(mode_.width) / static_cast<float>(base.width);
    mode_.intrinsics.fy = base.fy * static_cast<float>(mode_.height) / static_cast<float>(base.height);
    mode_.intrinsics.ppx = base.ppx * static_cast<float>(mode_.width) / static_cast<float>(base.width);
    mode_.intrinsics.ppy = base.ppy * static_cast<float>(mode_.height) / static_cast<float>(base.height);
    // The scene starts before started_ is set, so if it throws on a first start the pipeline stays
    // unstarted and its other calls keep refusing.
    scene_->Start(mode_);
    // Nobody should mistake these frames for a camera's.
    log::Warn("[RealSense] {} driver started {}x{} at {} fps: frames do not come from a camera", settings_.driverName,
              mode_.width, mode_.height, mode_.fps);
    started_ = true;
    next_ = 0;
    startTime_ = SteadyClock::now();
    // Unpaced frames are stamped from the clock as they are made, so only paced ones need the
    // start time.
    startMs_ = settings_.paced ? settings_.clock() : 0.0;
  }

  Sensor& DepthSensor() override {
    RequireStarted("rs2_pipeline_get_active_profile");
    return sensor_;
  }

  Intrinsics InfraredIntrinsics() const override {
    RequireStarted("rs2_get_video_stream_intrinsics");
    return mode_.intrinsics;
  }

  Frameset WaitForFrames(unsigned timeoutMs) override {
    RequireStarted("rs2_pipeline_wait_for_frames");
    uint64_t frame = next_;
    if (settings_.paced) {
      const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / mode_.fps));
      const auto now = SteadyClock::now();
      auto due = startTime_ + period * static_cast<int64_t>(frame);
      // At 30 fps with next_ at 3 and 200 ms gone, frame 3 was due at 100 ms, more than a period
      // ago, so the frame becomes 200 / 33.3 = 6, due at 200 ms.
      if (now - due > period) {
        // A slow consumer misses frames, as with a camera; no burst to catch up.
        frame = static_cast<uint64_t>((now - startTime_) / period);
        due = startTime_ + period * static_cast<int64_t>(frame);
      }
      if (due > now + std::chrono::milliseconds(timeoutMs)) {
        // The whole timeout is slept before the throw; next_ is left as it was, so the next call
        // waits for the same frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        throw Error(fmt::format("Frame didn't arrive within {}", timeoutMs), "rs2_pipeline_wait_for_frames", Args());
      }
      std::this_thread::sleep_until(due);
    }
    next_ = frame + 1;
    if (settings_.beforeFrame) {
      settings_.beforeFrame(frame);
    }

    std::shared_ptr<const void> y8;
    std::shared_ptr<const void> depth;
    // Shared planes are used without copying; a null y8 means the scene paints instead, into
    // pooled buffers.
    if (Planes shared = scene_->Share(frame, settings_.withDepth); shared.y8) {
      y8 = std::move(shared.y8);
      depth = std::move(shared.depthMm);
    } else {
      const size_t pixels = static_cast<size_t>(mode_.width) * static_cast<size_t>(mode_.height);
      // Zeroing is skipped when the scene covers every pixel, since it would only be overwritten.
      const bool zeroed = !settings_.scenePaintsEveryPixel;
      auto y8Buffer = pool_->Take(pixels, zeroed);
      // Depth takes two bytes a pixel; without depth the scene gets a null depth pointer.
      auto depthBuffer = settings_.withDepth ? pool_->Take(pixels * 2, zeroed) : nullptr;
      scene_->Paint(frame, reinterpret_cast<uint8_t*>(y8Buffer->data()), depthBuffer ? depthBuffer->data() : nullptr);
      // Aliasing pointers: the frame sees the pixels while keeping the pooled buffer alive until
      // its last frame goes.
      y8 = std::shared_ptr<const void>(y8Buffer, y8Buffer->data());
      if (depthBuffer) {
        depth = std::shared_ptr<const void>(depthBuffer, depthBuffer->data());
      }
    }

    // A camera stamps a frame when it is exposed, on its frame grid, however
    // late the consumer takes it: stamped when painted instead, a frame taken
    // late and the next one taken on time would lie a few milliseconds apart
    // in time but a whole frame apart in motion.
    const double timestamp =
        settings_.paced ? startMs_ + static_cast<double>(frame) * 1000.0 / mode_.fps : settings_.clock();
    // A stamp of 1000.5 ms becomes 1000500 µs, truncated; the sensor stamp sits the exposure
    // earlier.
    const auto frameUs = static_cast<int64_t>(timestamp * 1000.0);
    const int64_t sensorUs = frameUs - settings_.exposureMicroseconds;
    Frameset frames;
    // With infrared turned off the luma plane is dropped; depth becomes a frame whenever a plane
    // came back for it.
    if (settings_.withInfrared) {
      frames.infrared = std::make_shared<SimFrame>(Format::Y8, mode_.width, mode_.height, std::move(y8), timestamp,
                                                   settings_.domain, settings_.metadataSupported, frameUs, sensorUs);
    }
    if (depth) {
      frames.depth = std::make_shared<SimFrame>(Format::Z16, mode_.width, mode_.height, std::move(depth), timestamp,
                                                settings_.domain, settings_.metadataSupported, frameUs, sensorUs);
    }
    return frames;
  }

 private:
  std::string Args() const { return fmt::format("pipe:{}", static_cast<const void*>(this)); }

  void RequireStarted(const char* function) const {
    if (!started_) {
      throw Error("pipeline is not started", function, Args());
    }
  }

  PipelineSettings settings_;
  std::unique_ptr<Scene> scene_;
  std::shared_ptr<Recorder> recorder_;
  RecordingSensor sensor_;
  Mode mode_;
  bool started_ = false;
  uint64_t next_ = 0;
  SteadyClock::time_point startTime_;
  double startMs_ = 0;  // the clock at the start: frame 0's time stamp
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
};

}  // namespace

float PlaneDistance(const VideoFrame& frame, int x, int y) {
  // Formatted only for an error: this runs for every face of every frame.
  const auto args = [&] { return fmt::format("frame:{},x:{},y:{}", static_cast<const void*>(&frame), x, y); };
  if (frame.format() != Format::Z16) {
    throw Error("not a depth frame", "rs2_depth_frame_get_distance", args());
  }
  if (x < 0 || x >= frame.width() || y < 0 || y >= frame.height()) {
    throw Error("out of range value for argument \"x\" or \"y\"", "rs2_depth_frame_get_distance", args());
  }
  const auto* millimetres = static_cast<const uint16_t*>(frame.data());
  // Row-major with the width as stride: a value of 1500 reads as 1.5 metres.
  return static_cast<float>(millimetres[static_cast<size_t>(y) * frame.width() + x]) * 0.001f;
}

double SystemClockMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Pipeline> MakePipeline(PipelineSettings settings, std::unique_ptr<Scene> scene,
                                       std::shared_ptr<Recorder> recorder) {
  return std::make_shared<SimulatedPipeline>(std::move(settings), std::move(scene), std::move(recorder));
}

Intrinsics DefaultIntrinsics() {
  Intrinsics intrinsics;
  intrinsics.width = 848;
  intrinsics.height = 480;
  intrinsics.ppx = 424.0f;
  intrinsics.ppy = 240.0f;
  intrinsics.fx = 425.0f;
  intrinsics.fy = 425.0f;
  // All coefficients stay zero, so Distort and Undistort leave points as they are and this model
  // adds no distortion.
  intrinsics.model = Distortion::BrownConrady;
  return intrinsics;
}

}  // namespace tarsin::rs::sim
