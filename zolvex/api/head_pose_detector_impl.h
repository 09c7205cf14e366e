/*
 * Private impl classes for the head-pose detector. The config impl holds the type, the result impl
 * reuses DetectorDataImpl's constructors, and the detector impl adds only its constructor and
 * estimate.
 */
#pragma once

#include "zolvex/api/detector_impl.h"
#include "zolvex/head_pose_detector.h"

namespace zolvex {

class HeadPoseDetectorConfig::HeadPoseDetectorConfigImpl {
 public:
  // The only field, read by the detector impl's constructor through get_face_detector_type.
  EFaceDetectorType face_detector_type = ZV_FACE_DETECTOR_TYPE_DEFAULT;
};

class HeadPoseDetectorData::HeadPoseDetectorDataImpl : public DetectorDataImpl {
 public:
  using DetectorDataImpl::DetectorDataImpl;
};

class HeadPoseDetector::HeadPoseDetectorImpl : public DetectorImpl {
 public:
  HeadPoseDetectorImpl(const HeadPoseDetectorConfig& config, const char* resourcesPath);
  // Adds no steps of its own: DetectorImpl's continue_on runs this pipeline on the face result and
  // returns it typed as HeadPoseDetectorData.
  HeadPoseDetectorData estimate(FaceDetectorData& faceData) { return continue_on<HeadPoseDetectorData>(faceData); }
};

using HeadPoseDetectorAdapter = DetectorAdapter<HeadPoseDetector>;
using HeadPoseDetectorDataAdapter = ResultAdapter<HeadPoseDetectorData>;

}  // namespace zolvex
