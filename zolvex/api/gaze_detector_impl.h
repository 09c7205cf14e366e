#pragma once

#include <memory>

#include "zolvex/api/blink_detector_impl.h"
#include "zolvex/api/detector_impl.h"
#include "zolvex/api/head_pose_detector_impl.h"
#include "zolvex/gaze_detector.h"
#include "zolvex/pipeline/gaze_assessor.h"

namespace zolvex {

class GazeDetectorConfig::GazeDetectorConfigImpl {
 public:
  EFaceDetectorType face_detector_type = ZV_FACE_DETECTOR_TYPE_DEFAULT;
};

class GazeDetectorData::GazeDetectorDataImpl : public DetectorDataImpl {
 public:
  using DetectorDataImpl::DetectorDataImpl;
};

class GazeDetector::GazeDetectorImpl : public DetectorImpl {
 public:
  GazeDetectorImpl(const GazeDetectorConfig& config, const char* modelLocation);
  // Detaches the gaze stage from the reference subject first, so reference
  // sets given to a subject that outlives the detector reach no gaze stage.
  ~GazeDetectorImpl() override;

  GazeDetectorData estimate(HeadPoseDetectorData& headPoseData, BlinkDetectorData& blinkData);

  unsigned int get_expected_number_of_references() const { return expectedReferences_; }
  std::shared_ptr<ReferenceSubject> get_ref_subject() const { return references_; }

 private:
  std::shared_ptr<ReferenceSubject> references_ = std::make_shared<ReferenceSubject>();
  unsigned int expectedReferences_ = 0;
};

// The gaze detector as a calibrator sees it: its pipeline, the number of
// reference frames its network expects and the subject that takes them.
class GazeDetectorAdapter : public DetectorAdapter<GazeDetector> {
 public:
  using DetectorAdapter<GazeDetector>::DetectorAdapter;

  // Status 2 when the detector was moved from.
  unsigned int get_expected_number_of_references() const {
    return api::checked_impl(impl_).get_expected_number_of_references();
  }
  // A second owner of the detector's subject.
  std::shared_ptr<ReferenceSubject> get_ref_subject() const { return api::checked_impl(impl_).get_ref_subject(); }
};

using GazeDetectorDataAdapter = ResultAdapter<GazeDetectorData>;

}  // namespace zolvex
