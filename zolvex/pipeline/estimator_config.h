#pragma once

// Estimator types and the settings an estimator is created with.
//
// An estimator type is a bit field: 0x000F face-detector type, 0x00F0
// pipeline kind (PipelineType_enum), any bit of 0x0F00 drops the eye-box
// stages, and exactly 0x1000 is the asynchronous estimator.

#include <stdint.h>

#include "zolvex/core/types.h"

#define ZV_ESTIMATOR_FACE_DETECTOR_MASK 0x000Fu
#define ZV_ESTIMATOR_PIPELINE_MASK 0x00F0u
#define ZV_ESTIMATOR_NO_EYE_BOXES 0x0F00u
#define ZV_ESTIMATOR_ASYNC 0x1000u

// ZvEstimatorConfig_struct, ZvDetectionEstimatorConfig_struct and
// ZvDebugConfig_struct are public: the flat interface takes them.
#include "zolvex/zv_estimator_config.h"

#ifdef __cplusplus

#include <optional>
#include <string>

namespace zolvex {

// Both layouts read through the caller's one pointer; the kind decides which.
struct GazeSettings {
  std::optional<std::string> model_path;
  uint32_t max_sources = 1;
  uint32_t max_faces = 1;
  uint64_t blink_close_ms = 0;
  uint64_t blink_open_ms = 0;
};

struct DetectionSettings {
  uint32_t max_sources = 1;
  uint32_t max_faces = 1;
};

GazeSettings gaze_settings(const ZvEstimatorConfig_struct* config);
DetectionSettings detection_settings(const ZvEstimatorConfig_struct* config);

}  // namespace zolvex

#endif
