#pragma once

/* Plain C layouts of the camera-driven inference application's settings and
 * results; the flat interface hands them across as they are. */

#include <stdint.h>

#include "zolvex/zv_estimator_config.h"
#include "zolvex/zv_types.h"

#pragma GCC visibility push(default)

/* One stream of a camera. In the list a camera offers, format is always
 * NV12; when selecting, it is the format frames are wanted in (BGR or Y8). */
typedef struct ZvStreamConfiguration_struct {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  ZvImageFormat_enum format;
} ZvStreamConfiguration_struct;

/* The extrinsics' translation (x, y) places the camera against the
 * display: it is the display's top-left corner in the frame of the raw gaze
 * estimates (centimetres from the camera, x right, y down), so minus the
 * camera's place on the display; for a camera centred on the top edge of a
 * 34.5 cm wide display, (-17.25, 0). Their display width and height give the
 * display's size (centimetres). */
typedef struct ZvCameraConfig_struct {
  uint32_t camera_index;
  ZvIntrinsics_struct intrinsics;
  ZvExtrinsics_struct extrinsics;
  ZvStreamConfiguration_struct stream;
} ZvCameraConfig_struct;

/* The region of the frame to process and the head-pose limits of a present
 * and engaged user: z (millimetres), x_angle and y_angle (radians). */
typedef struct ZvInputConfig_struct {
  ZvBoundingBox_struct roi;
  ZvRange_struct distance;
  ZvRange_struct x_angle;
  ZvRange_struct y_angle;
} ZvInputConfig_struct;

/* The user of the last processed frame (both false after a failed one). */
typedef struct ZvUserStatus_struct {
  uint8_t present;
  uint8_t engaged;
} ZvUserStatus_struct;

/* The gaze target's size in pixels. It spans the whole display: pixel
 * results are the display's centimetres scaled to it. */
typedef struct ZvGazeTargetConfig_struct {
  uint32_t width;
  uint32_t height;
} ZvGazeTargetConfig_struct;

/* How an inference application is made. */
typedef struct ZvInferenceConfig_struct {
  uint32_t estimator_type;  /* 0x00 gaze application, 0x20 classification application */
  const ZvEstimatorConfig_struct* estimator_config;  /* may be null */
  ZvCalibratorType_enum calibrator_type;
  /* A whole ZvClassificationConfig_struct for the classification
   * application: it is read through this pointer. */
  const ZvCalibrationConfig_struct* calibration_config;
  const ZvGazeTargetConfig_struct* gaze_target;
} ZvInferenceConfig_struct;

#pragma GCC visibility pop
