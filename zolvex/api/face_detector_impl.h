/*
 * Private implementations behind FaceDetectorConfig, FaceDetectorData and FaceDetector: plain
 * config fields with their defaults, a result store that adds nothing to the shared one, and the
 * detector that owns the pipeline and the tracking subject.
 */
#pragma once

#include <memory>
#include <string>

#include "zolvex/api/detector_impl.h"
#include "zolvex/core/subject.h"
#include "zolvex/face_detector.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex {

class FaceDetectorConfig::FaceDetectorConfigImpl {
 public:
  // The defaults are one source, one face, no iris detection and the default detector type.
  unsigned int max_number_of_sources = 1;
  unsigned int max_num_of_faces = 1;
  bool enable_iris_detection = false;
  EFaceDetectorType face_detector_type = ZV_FACE_DETECTOR_TYPE_DEFAULT;
  std::string resources_dir_path;
};

class FaceDetectorData::FaceDetectorDataImpl : public DetectorDataImpl {
 public:
  using DetectorDataImpl::DetectorDataImpl;
};

class FaceDetector::FaceDetectorImpl : public DetectorImpl {
 public:
  FaceDetectorImpl(const FaceDetectorConfig& config, const char* resourcesPath);
  // Detaches the face stage from the tracking subject first: they refer to
  // each other.
  ~FaceDetectorImpl() override;

  FaceDetectorData estimate(common::ZvVector<Image>& images);
  void start_tracking(unsigned int source, unsigned int faceId);
  void reset_tracking(unsigned int source);

 private:
  std::shared_ptr<Subject<ZvFaceTracking_struct>> trackingSubject_;
  // Copied from the config in the constructor; estimate() accepts 1 to this many images.
  unsigned int numberOfSources_ = 1;
};

using FaceDetectorAdapter = DetectorAdapter<FaceDetector>;
using FaceDetectorDataAdapter = ResultAdapter<FaceDetectorData>;

}  // namespace zolvex
