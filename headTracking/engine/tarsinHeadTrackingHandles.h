#pragma once

// What the flat interface's opaque handles hold.

#include <memory>

#include "common/platform.h"
#include "headTracking/common/frame.h"
#include "headTracking/common/frameAdapter.h"
#include "headTracking/engine/engine.h"
#include "headTracking/engine/tarsinHeadTracking.h"

struct tarsin_head_tracking_engine_s {
  // Destroyed in reverse: the engine, then the adapter it delivers to, then
  // the platform both use.
  std::unique_ptr<tarsin::Platform> platform;
  std::unique_ptr<tarsin::head::FrameAdapter> frameAdapter;
  std::unique_ptr<tarsin::head::Engine> engine;
};

struct tarsin_head_tracking_frame_s {
  std::unique_ptr<tarsin::head::WrappedFrame> wrapped;
};

namespace tarsin::head::detail {

// tarsinHeadTrackingEngineInitArgs with a host-fed camera in place of the
// RealSense one (null: the RealSense camera).
TARSIN_API int32_t InitEngine(const tarsin_head_tracking_engine_init_args_s* args, SharedCameraSink* sink,
                              tarsin_head_tracking_engine_s** engine);

}  // namespace tarsin::head::detail
