#pragma once

// The pipeline machinery the non-hardware drivers share: stream modes, frame
// pacing, time stamps and metadata, a depth sensor that records its option
// writes. A Scene fills the pixels.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compat/realsense/realsense.h"

namespace tarsin::rs::sim {

// The stream mode a pipeline was started in.
struct Mode {
  int width = 0;
  int height = 0;
  int fps = 0;
  Intrinsics intrinsics;
};

// Planes a scene holds already made, each continuous at the mode's size:
// frames point into them instead of copying them.
struct Planes {
  std::shared_ptr<const uint8_t> y8;
  std::shared_ptr<const uint16_t> depthMm;
};

class Scene {
 public:
  virtual ~Scene() = default;
  // May throw Error (a source that cannot be opened).
  virtual void Start(const Mode& mode) = 0;
  // Fills frame n: the Y8 plane and, when asked for, depth in millimetres.
  virtual void Paint(uint64_t frame, uint8_t* y8, uint16_t* depthMm) = 0;
  // Frame n's planes when the scene holds them already (a player's decoded
  // images), in place of Paint: all that are asked for, or none (then Paint
  // is called for the frame).
  virtual Planes Share(uint64_t /*frame*/, bool /*withDepth*/) { return {}; }
};

struct PipelineSettings {
  std::string driverName;
  // Deliver each frame at its time (1/fps apart); off, frames come at once.
  bool paced = true;
  std::function<double()> clock;  // milliseconds for time stamps
  Intrinsics baseIntrinsics;      // scaled to the started size
  bool emitterSupported = true;
  bool metadataSupported = true;
  TimestampDomain domain = TimestampDomain::GlobalTime;
  bool withInfrared = true;
  bool withDepth = true;
  // The scene writes every pixel of both planes: frame memory need not be
  // cleared first (a megabyte per frame at 848 x 480 with depth).
  bool scenePaintsEveryPixel = false;
  int64_t exposureMicroseconds = 1000;  // sensor time stamp lies this far before the frame's
  // Runs before frame n is made; may throw Error to inject a fault.
  std::function<void(uint64_t frame)> beforeFrame;
  // Runs at Start with the configuration; may throw Error.
  std::function<void(const Config&)> onStart;
};

// What the pipelines of one driver did, for tests.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<Option, float>> optionWrites;
  std::vector<Config> starts;
  int stopped = 0;
};

double SystemClockMs();

// Metres at a pixel of a Z16 frame (millimetres); throws Error for another
// format and outside the image.
float PlaneDistance(const VideoFrame& frame, int x, int y);

std::shared_ptr<Pipeline> MakePipeline(PipelineSettings settings, std::unique_ptr<Scene> scene,
                                       std::shared_ptr<Recorder> recorder);

// The 848 x 480 infrared intrinsics of the default camera mode.
Intrinsics DefaultIntrinsics();

}  // namespace tarsin::rs::sim
