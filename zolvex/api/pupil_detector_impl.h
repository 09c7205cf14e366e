/*
 * Library-side halves of the pupil detector's config, result and detector classes. The config
 * holds only the face detector type, the result reuses DetectorDataImpl's constructors, and the
 * detector builds on DetectorImpl.
 */
#pragma once

#include "zolvex/api/detector_impl.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/pupil_detector.h"

namespace zolvex {

class PupilDetectorConfig::PupilDetectorConfigImpl {
 public:
  EFaceDetectorType face_detector_type = ZV_FACE_DETECTOR_TYPE_DEFAULT;
};

class PupilDetectorData::PupilDetectorDataImpl : public DetectorDataImpl {
 public:
  using DetectorDataImpl::DetectorDataImpl;
};

class PupilDetector::PupilDetectorImpl : public DetectorImpl {
 public:
  PupilDetectorImpl(const PupilDetectorConfig& config, const char* resourcesPath);
  // Pupil results come from face results through DetectorImpl's shared continue_on step. The face
  // data is taken by non-const reference.
  PupilDetectorData estimate(FaceDetectorData& faceData) { return continue_on<PupilDetectorData>(faceData); }
};

using PupilDetectorAdapter = DetectorAdapter<PupilDetector>;
using PupilDetectorDataAdapter = ResultAdapter<PupilDetectorData>;

}  // namespace zolvex
