#pragma once

// A driver with a scripted scene: a head moving across a grey room, its eyes
// also written as a scripted-face header at the start of the infrared plane,
// with Z16 depth. Tests replace the painter, the depth and the clock, turn
// pacing off, and inject faults.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "compat/realsense/realsense.h"
#include "compat/realsense/simulatedPipeline.h"

namespace tarsin::rs {

struct SyntheticOptions {
  bool paced = true;
  std::function<double()> clock{};  // time stamps in ms; default: the system clock
  Intrinsics intrinsics = sim::DefaultIntrinsics();  // at 848 x 480, scaled to the mode
  // Paints the Y8 plane of frame n; default: the moving head.
  std::function<void(uint64_t frame, uint8_t* plane, int width, int height)> painter{};
  // Depth in millimetres; default: the moving head's (600 mm) before a wall (1500 mm).
  std::function<uint16_t(uint64_t frame, int x, int y)> depthMm{};
  bool withInfrared = true;
  bool withDepth = true;
  bool emitterSupported = true;
  bool metadataSupported = true;
  TimestampDomain domain = TimestampDomain::GlobalTime;
  std::function<void(uint64_t frame)> beforeFrame{};  // may throw Error
  std::function<void(const Config&)> onStart{};       // may throw Error
};

class SyntheticDriver final : public Driver {
 public:
  explicit SyntheticDriver(SyntheticOptions options = {});

  std::string Name() const override { return "synthetic"; }
  std::shared_ptr<Pipeline> CreatePipeline(int apiVersion) override;
  double Now() const override;

  // Every option written to a depth sensor of this driver, in order.
  std::vector<std::pair<Option, float>> OptionWrites() const;
  std::vector<Config> Starts() const;
  int PipelinesStopped() const;

 private:
  SyntheticOptions options_;
  std::shared_ptr<sim::Recorder> recorder_;
};

// Where the default scene puts the head in frame n of a mode.
struct SyntheticHead {
  double centreX = 0.0;
  double centreY = 0.0;
  double radiusX = 0.0;
  double radiusY = 0.0;
  double eyeOffsetX = 0.0;  // eyes at centre -/+ this
  double eyeY = 0.0;
};
SyntheticHead SyntheticHeadAt(uint64_t frame, const sim::Mode& mode);

}  // namespace tarsin::rs
