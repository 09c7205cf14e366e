#pragma once

// Value types shared by the estimators and the stages they steer.

#include <stdint.h>

// A face-tracking command, the state of the estimator's tracking subject.
typedef struct ZvFaceTracking_struct {
  uint32_t command;  // 0 start tracking face_id, anything else reset
  uint32_t source;
  uint32_t face_id;
} ZvFaceTracking_struct;

#ifdef __cplusplus

namespace zolvex {

// 0, the landmark detector behind MorvaneAlgorithm, is the only type.
enum FaceDetectorType_enum : int32_t {
  ZV_FACE_DETECTOR_MORVANE = 0,
};

// The pipeline-kind bits (0x00F0) of an estimator type.
enum PipelineType_enum : int32_t {
  ZV_PIPELINE_GAZE = 0x00,
  ZV_PIPELINE_EYE_DETECTION = 0x10,
  ZV_PIPELINE_GAZE_CLASSIFICATION = 0x20,
  ZV_PIPELINE_PUPIL_DETECTION = 0x40,
  ZV_PIPELINE_PREPROCESSING = 0x50,
  ZV_PIPELINE_FACE_DETECTION = 0x60,
  ZV_PIPELINE_ASYNC = 0xC0,
};

}  // namespace zolvex

#endif
