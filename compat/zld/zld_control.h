#pragma once
// Controls of the landmark detector beyond its C interface: the clock, the
// model location and per-face boxes for tools and tests.

#include <functional>
#include <string>

#include "compat/zld/zolvex_landmark_detector.h"

namespace zld {

// Milliseconds on a monotonic time line.
using Clock = std::function<double()>;

// Replaces the handle's clock (an empty function restores the steady clock).
bool set_clock(ZolvexLandmarkDetector_struct* detector, Clock clock);

// Clock given to handles created from now on (empty: the steady clock).
void set_default_clock(Clock clock);

// Detector box of a face of the last processed frame, in frame pixels.
struct Box {
  float x = 0, y = 0, width = 0, height = 0;
};
bool get_face_box(ZolvexLandmarkDetector_struct* detector, uint64_t face_id, Box* box);

// Shape model file: $ZLD_SHAPE_PREDICTOR, or the Debian package's file.
std::string shape_model_path();

// True when the model file exists, so handles use the real back end.
bool shape_model_available();

}  // namespace zld
