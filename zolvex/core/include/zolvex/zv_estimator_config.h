#pragma once

// Settings an estimator is created with and its debug-dump settings. Plain C
// layouts: the flat interface takes them from callers.

#include <stdint.h>

#include "zolvex/zv_types.h"

// Settings of the gaze kinds (0x00, 0x20, 0x50, 0xC0 and the asynchronous
// estimator). A null pointer means: default model, one source, one face.
typedef struct ZvEstimatorConfig_struct {
  const char* model_path;  // null: the default gaze model
  uint32_t max_sources;
  uint32_t max_faces;
  uint64_t blink_close_ms;  // how long eyes stay closed before a blink event
  uint64_t blink_open_ms;   // how long eyes stay open before the next blink
} ZvEstimatorConfig_struct;

// Settings of the detection kinds (0x10, 0x40, 0x60), passed through the same
// ZvEstimatorConfig_struct pointer.
typedef struct ZvDetectionEstimatorConfig_struct {
  uint32_t max_sources;
  uint32_t max_faces;
} ZvDetectionEstimatorConfig_struct;

typedef struct ZvDebugConfig_struct {
  const char* dump_folder;  // null keeps the folder set before
  ZvDebugLevel_enum level;
} ZvDebugConfig_struct;
