/*
 * Private implementation classes behind the blink detector's public handles. The configuration
 * stores only a face detector type, and the result reuses the shared face-record storage of
 * DetectorDataImpl. The detector's estimate hands face data to DetectorImpl::continue_on, and the
 * adapter aliases let a calibrator borrow the detector.
 */
#pragma once

#include "zolvex/api/detector_impl.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/blink_detector.h"

namespace zolvex {

// The name the blink detector's trace lines use.
using BlinkDetector = ZolvexDetector;

class BlinkDetectorConfig::BlinkDetectorConfigImpl {
 public:
  EFaceDetectorType face_detector_type = ZV_FACE_DETECTOR_TYPE_DEFAULT;
};

class BlinkDetectorData::BlinkDetectorDataImpl : public DetectorDataImpl {
 public:
  using DetectorDataImpl::DetectorDataImpl;
};

class BlinkDetector::BlinkDetectorImpl : public DetectorImpl {
 public:
  explicit BlinkDetectorImpl(const char* resourcesPath);
  BlinkDetectorData estimate(FaceDetectorData& faceData) { return continue_on<BlinkDetectorData>(faceData); }
};

using BlinkDetectorAdapter = DetectorAdapter<ZolvexDetector>;
using BlinkDetectorDataAdapter = ResultAdapter<BlinkDetectorData>;

}  // namespace zolvex
