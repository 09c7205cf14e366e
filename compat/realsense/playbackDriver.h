#pragma once

// A driver that plays recorded frames: a folder of images (in name order) or
// a video file, looped, as the infrared stream at the configured size and
// rate; a video keeps its own rate (frames repeat or are passed over). Frames
// are decoded a few periods ahead on a thread of their own, so memory does
// not grow with the folder. Depth comes from a "depth" subfolder of 16-bit
// images in millimetres when the folder has one; without one (and for a
// video) the frames have no depth, unless a constant plane is asked for.

#include <filesystem>
#include <memory>
#include <string>

#include "compat/realsense/realsense.h"
#include "compat/realsense/simulatedPipeline.h"

namespace tarsin::rs {

struct PlaybackOptions {
  std::filesystem::path source{};
  // Depth where none is recorded; 0: none. An unreadable depth image reads
  // as this too (0 is "not measured" at every pixel).
  uint16_t constantDepthMm = 0;
  bool paced = true;
};

class PlaybackDriver final : public Driver {
 public:
  explicit PlaybackDriver(PlaybackOptions options);

  std::string Name() const override { return "playback"; }
  std::shared_ptr<Pipeline> CreatePipeline(int apiVersion) override;
  double Now() const override;

 private:
  PlaybackOptions options_;
  std::shared_ptr<sim::Recorder> recorder_;
};

}  // namespace tarsin::rs
