#pragma once

// Public value types of the eye-tracking library, shared by its stages and
// both of its interfaces. Plain C layouts: the flat interface hands them out.

#include <stdint.h>

#include "zolvex/zv_status.h"

// Default visibility, so that templates over these types (common::ZvVector)
// are exported from the library like the templates themselves.
#pragma GCC visibility push(default)

#ifdef __cplusplus
#define ZV_ENUM(name) enum name : int32_t
#else
#define ZV_ENUM(name) enum name
#endif

typedef struct ZvPoint2d_struct {
  double x;
  double y;
} ZvPoint2d_struct;

typedef struct ZvPoint3d_struct {
  double x;
  double y;
  double z;
} ZvPoint3d_struct;

typedef struct ZvPoint2i_struct {
  int32_t x;
  int32_t y;
} ZvPoint2i_struct;

// Top-left corner and size, pixels.
typedef struct ZvBoundingBox_struct {
  double x;
  double y;
  double width;
  double height;
} ZvBoundingBox_struct;

// Position of the face model's origin in the camera frame (millimetres) and
// the rotation vector (axis times angle, radians) from model to camera.
typedef struct ZvHeadPose_struct {
  float x;
  float y;
  float z;
  float x_angle;
  float y_angle;
  float z_angle;
} ZvHeadPose_struct;

typedef struct ZvPupilLocation_struct {
  double x;  // pixels
  double y;
  float confidence;  // 0 to 1
} ZvPupilLocation_struct;

typedef struct ZvRange_struct {
  double min;
  double max;
} ZvRange_struct;

// 0 and 1: polynomial regression (the value given is kept), 2: the
// boundary-adjustment grid.
typedef ZV_ENUM(ZvCalibratorType_enum) {
  ZV_CALIBRATOR_POLYNOMIAL = 0,
  ZV_CALIBRATOR_POLYNOMIAL_1 = 1,
  ZV_CALIBRATOR_GRID = 2,
} ZvCalibratorType_enum;

// Calibration settings; thresholds in centimetres. The calibrators start
// from each range's min.
typedef struct ZvCalibrationConfig_struct {
  ZvRange_struct cluster_radius_threshold_cm;  // fixation: spread of a point's estimates
  ZvRange_struct bin_center_to_cluster_center_distance_threshold_cm;  // distance to the target
  uint32_t max_blink_windows_threshold_ms;
  uint32_t number_of_calibration_points;
  uint32_t number_of_calibration_attempts_per_calibration_point;
} ZvCalibrationConfig_struct;

// The calibration fields, then the grid: what calibrator type 2 and the
// classification application read. Flat, so that a pointer to it can be
// passed where a ZvCalibrationConfig_struct pointer is expected.
typedef struct ZvClassificationConfig_struct {
  ZvRange_struct cluster_radius_threshold_cm;
  ZvRange_struct bin_center_to_cluster_center_distance_threshold_cm;
  uint32_t max_blink_windows_threshold_ms;
  uint32_t number_of_calibration_points;
  uint32_t number_of_calibration_attempts_per_calibration_point;
  uint32_t grid_columns;
  uint32_t grid_rows;
  double screen_width;
  double screen_height;
  uint32_t history_size;
} ZvClassificationConfig_struct;

// 4 to 6 are further layouts that start with a full-resolution 8-bit luma
// plane; like NV12 they are reduced to Y8 on entry. 3 has no layout.
typedef ZV_ENUM(ZvImageFormat_enum) {
  ZV_IMAGE_FORMAT_BGR = 0,
  ZV_IMAGE_FORMAT_Y8 = 1,
  ZV_IMAGE_FORMAT_NV12 = 2,
} ZvImageFormat_enum;

// A caller's image buffer: rows packed, no padding between rows.
typedef struct ZvImage_struct {
  uint32_t width;
  uint32_t height;
  uint8_t* data;
  ZvImageFormat_enum format;
  double timestamp;  // milliseconds, as the caller gives it
} ZvImage_struct;

typedef struct ZvIntrinsics_struct {
  float camera_matrix[9];  // row-major
  float distortion[5];     // k1, k2, p1, p2, k3
  int32_t width;
  int32_t height;
  int32_t reserved;
} ZvIntrinsics_struct;

typedef struct ZvExtrinsics_struct {
  float rotation[9];  // row-major
  float translation[3];
  // Size of the display, for pixel to centimetre conversion.
  double display_width;
  double display_height;
} ZvExtrinsics_struct;

typedef ZV_ENUM(ZvDeviceOrientation_enum) {
  ZV_DEVICE_ORIENTATION_NONE = 0,
  ZV_DEVICE_ORIENTATION_90_CCW = 1,
  ZV_DEVICE_ORIENTATION_180 = 2,
  ZV_DEVICE_ORIENTATION_90_CW = 3,
} ZvDeviceOrientation_enum;

typedef ZV_ENUM(EyeSide_enum) {
  EYE_SIDE_LEFT = 0,
  EYE_SIDE_RIGHT = 1,
} EyeSide_enum;

typedef ZV_ENUM(ZvLandmarksType_enum) {
  ZV_LANDMARKS_68 = 0,   // the 68-point set
  ZV_LANDMARKS_ALL = 1,  // every point as the landmark detector returned it
  ZV_LANDMARKS_EYE = 2,
} ZvLandmarksType_enum;

// 0 writes nothing; CSV dumps from 1; images above 1.
typedef ZV_ENUM(ZvDebugLevel_enum) {
  ZV_DEBUG_LEVEL_NONE = 0,
  ZV_DEBUG_LEVEL_CSV = 1,
  ZV_DEBUG_LEVEL_IMAGES = 2,
} ZvDebugLevel_enum;

#undef ZV_ENUM

#pragma GCC visibility pop
