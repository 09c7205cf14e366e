#pragma once

// Status codes of the eye-tracking library: the return codes of its flat
// interface, the status of every ZvException and of error callbacks.

#include <stdint.h>

#ifdef __cplusplus
typedef enum ZvStatus_enum : int32_t {
#else
typedef enum ZvStatus_enum {  // int-sized in C as well
#endif
  ZV_STATUS_SUCCESS = 0,
  ZV_STATUS_NO_FACE = 1,
  ZV_STATUS_INVALID_OBJECT = 2,
  ZV_STATUS_INVALID_ARGUMENT = 3,
  ZV_STATUS_SIZE_MISMATCH = 4,
  ZV_STATUS_NOT_SUPPORTED = 5,
  ZV_STATUS_FAILURE = 6,
  // 7 and 8 are reserved.
  ZV_STATUS_OUT_OF_BOUNDS = 9,
  ZV_STATUS_CALIBRATION_FAILED = 10,
  // 11 and 12 are reserved.
  ZV_STATUS_PUPIL_DETECTION_FAILED = 13,
  ZV_STATUS_BLINK_DETECTED = 14,
  ZV_STATUS_INVALID_CALIBRATION_POINT = 15,
} ZvStatus_enum;

// Handed to error callbacks together with the failed frame's time stamp.
// `message` is valid only while the callback runs; copy it to keep it.
typedef struct ZvErrorStatus_struct {
  ZvStatus_enum status;
  const char* message;
} ZvErrorStatus_struct;
