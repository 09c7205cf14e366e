/*
 * Supplies the default scripted scene for the synthetic driver, and the glue that turns the
 * driver's options into simulated pipelines. SyntheticHeadAt places an elliptical head for a frame
 * number and mode. SyntheticScene::Paint uses that head to fill the Y8 plane (a grey gradient, the
 * head, two dark eyes, then the scripted face written in by Encode) and a two-level depth plane,
 * unless the options supply a painter or a depth function. Each CreatePipeline call gets a fresh
 * scene, but all pipelines of one driver share a single Recorder, whose mutex guards the
 * accessors' reads.
 */
#include "compat/realsense/syntheticDriver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "compat/realsense/fakeFaceCodec.h"

namespace tarsin::rs {

namespace {

constexpr uint16_t kHeadDepthMm = 600;
constexpr uint16_t kWallDepthMm = 1500;
constexpr double kEyeDistanceMm = 63.0;

// Ellipse test scaled by the radii, with the boundary counted inside: for a centre of (424, 240)
// and radiusX 80, pixel (504, 240) gives dx = 1 and dy = 0, so it is inside.
bool InsideHead(const SyntheticHead& head, int x, int y) {
  const double dx = (x - head.centreX) / head.radiusX;
  const double dy = (y - head.centreY) / head.radiusY;
  return dx * dx + dy * dy <= 1.0;
}

class SyntheticScene final : public sim::Scene {
 public:
  explicit SyntheticScene(const SyntheticOptions& options) : options_(options) {}

  // Only records the mode; Paint takes the size, rate and intrinsics from it, so Start must come
  // before the first Paint.
  void Start(const sim::Mode& mode) override { mode_ = mode; }

  // The head is computed once per frame and serves both the default Y8 painting and the default
  // depth.
  void Paint(uint64_t frame, uint8_t* y8, uint16_t* depthMm) override {
    const int w = mode_.width;
    const int h = mode_.height;
    const SyntheticHead head = SyntheticHeadAt(frame, mode_);
    if (options_.painter) {
      options_.painter(frame, y8, w, h);
    } else {
      PaintHead(head, y8);
    }
    // A null depth pointer means no depth was asked for; the Y8 plane has already been painted.
    if (depthMm == nullptr) {
      return;
    }
    // A custom depth function is called once per pixel in row-major order and replaces both
    // default levels.
    if (options_.depthMm) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          depthMm[static_cast<size_t>(y) * w + x] = options_.depthMm(frame, x, y);
        }
      }
      return;
    }
    // The wall fills every pixel first and head pixels then overwrite it, so each depth pixel gets
    // a value without any prior clearing.
    std::fill(depthMm, depthMm + static_cast<size_t>(w) * h, kWallDepthMm);
    ForHeadPixels(head, [&](int x, int y) { depthMm[static_cast<size_t>(y) * w + x] = kHeadDepthMm; });
  }

 private:
  // Calls f(x, y) for the pixels of the head, looking only at its bounding box.
  template <typename F>
  void ForHeadPixels(const SyntheticHead& head, F&& f) const {
    // The bounding box is clamped to the image, and the +1 on the upper ends covers truncation of
    // a fractional edge. A head entirely off one side gives x0 > x1, so the loop runs zero times.
    const int x0 = std::max(0, static_cast<int>(head.centreX - head.radiusX));
    const int x1 = std::min(mode_.width - 1, static_cast<int>(head.centreX + head.radiusX) + 1);
    const int y0 = std::max(0, static_cast<int>(head.centreY - head.radiusY));
    const int y1 = std::min(mode_.height - 1, static_cast<int>(head.centreY + head.radiusY) + 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (InsideHead(head, x, y)) {
          f(x, y);
        }
      }
    }
  }

  void PaintHead(const SyntheticHead& head, uint8_t* y8) const {
    const int w = mode_.width;
    const int h = mode_.height;
    for (int y = 0; y < h; ++y) {
      // Each row gets 50 + 60·y/h by integer division; at h = 480 the rows run from 50 at the top
      // to 109 on row 479.
      std::memset(y8 + static_cast<size_t>(y) * w, 50 + (60 * y) / std::max(1, h), static_cast<size_t>(w));
    }
    // The eye radius is 12% of the head's horizontal radius, and never less than 2 px.
    const double eyeRadius = std::max(2.0, head.radiusX * 0.12);
    ForHeadPixels(head, [&](int x, int y) {
      uint8_t value = 170;
      for (double eyeX : {head.centreX - head.eyeOffsetX, head.centreX + head.eyeOffsetX}) {
        if (std::hypot(x - eyeX, y - head.eyeY) <= eyeRadius) {
          value = 30;
        }
      }
      y8[static_cast<size_t>(y) * w + x] = value;
    });
    // The scripted face: eye 0 is the person's right eye, on the image's left.
    const Intrinsics& in = mode_.intrinsics;
    const float depthM = kHeadDepthMm * 0.001f;
    testing::fakeface::Face face;
    face.eyes[0] = {{head.centreX - head.eyeOffsetX, head.eyeY}, depthM};
    face.eyes[1] = {{head.centreX + head.eyeOffsetX, head.eyeY}, depthM};
    // Back-projects the head centre through the pinhole intrinsics at the head depth, in
    // millimetres: X = (u − ppx) / fx · Z.
    face.posePosition = {static_cast<float>((head.centreX - in.ppx) / in.fx * kHeadDepthMm),
                         static_cast<float>((head.centreY - in.ppy) / in.fy * kHeadDepthMm),
                         static_cast<float>(kHeadDepthMm)};
    // Runs last, so the painted head cannot overwrite the encoded face data.
    testing::fakeface::Encode({face}, y8, static_cast<size_t>(w) * static_cast<size_t>(h));
  }

  SyntheticOptions options_;
  sim::Mode mode_;
};

}  // namespace

SyntheticHead SyntheticHeadAt(uint64_t frame, const sim::Mode& mode) {
  SyntheticHead head;
  // Falls back to 30 fps when the mode gives none, which keeps the phase free of a division by
  // zero.
  const double fps = mode.fps > 0 ? mode.fps : 30.0;
  // One sweep left and right every 8 seconds.
  const double phase = 2.0 * std::numbers::pi * static_cast<double>(frame) / (8.0 * fps);
  // Swings ±20% of the width around the middle; at 848 wide the centre moves between 254.4 and
  // 593.6.
  head.centreX = mode.width * (0.5 + 0.2 * std::sin(phase));
  head.centreY = mode.height * 0.5;
  // Projects the 63 mm eye spacing at 600 mm. For fx = 420 that is 44.1 px, giving eyeOffsetX
  // 22.05, radiusX 52.92 and radiusY about 71.4.
  const double eyeDistancePx = kEyeDistanceMm * mode.intrinsics.fx / kHeadDepthMm;
  head.eyeOffsetX = eyeDistancePx / 2.0;
  head.radiusX = eyeDistancePx * 1.2;
  head.radiusY = head.radiusX * 1.35;
  head.eyeY = head.centreY - head.radiusY * 0.15;
  return head;
}

SyntheticDriver::SyntheticDriver(SyntheticOptions options)
    : options_(std::move(options)), recorder_(std::make_shared<sim::Recorder>()) {
  // Fills in the system clock so that Now and every pipeline always have a clock to call.
  if (!options_.clock) {
    options_.clock = sim::SystemClockMs;
  }
}

// apiVersion is ignored. Settings not copied here keep their PipelineSettings defaults.
std::shared_ptr<Pipeline> SyntheticDriver::CreatePipeline(int /*apiVersion*/) {
  sim::PipelineSettings settings;
  settings.driverName = Name();
  settings.paced = options_.paced;
  settings.clock = options_.clock;
  settings.baseIntrinsics = options_.intrinsics;
  settings.emitterSupported = options_.emitterSupported;
  settings.metadataSupported = options_.metadataSupported;
  settings.domain = options_.domain;
  settings.withInfrared = options_.withInfrared;
  settings.withDepth = options_.withDepth;
  settings.beforeFrame = options_.beforeFrame;
  settings.onStart = options_.onStart;
  return sim::MakePipeline(std::move(settings), std::make_unique<SyntheticScene>(options_), recorder_);
}

double SyntheticDriver::Now() const { return options_.clock(); }

// Returns a copy taken under the lock, so tests can read while pipelines are still recording.
std::vector<std::pair<Option, float>> SyntheticDriver::OptionWrites() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->optionWrites;
}

std::vector<Config> SyntheticDriver::Starts() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->starts;
}

int SyntheticDriver::PipelinesStopped() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->stopped;
}

}  // namespace tarsin::rs
