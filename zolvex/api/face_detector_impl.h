#pragma once

#include <memory>

#include "zolvex/api/detector_impl.h"
#include "zolvex/core/subject.h"
#include "zolvex/face_detector.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex {

class FaceDetectorConfig::FaceDetectorConfigImpl {
 public:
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
  unsigned int numberOfSources_ = 1;
};

// The library's own door to a face detector's pipeline.
class FaceDetectorAdapter : public FaceDetector {
 public:
  explicit FaceDetectorAdapter(FaceDetector&& detector) : FaceDetector(std::move(detector)) {}
  // Null when the detector was moved from.
  DetectorImpl* get_impl() const { return impl_.get(); }
};

class FaceDetectorDataAdapter : public FaceDetectorData {
 public:
  explicit FaceDetectorDataAdapter(FaceDetectorData&& data) : FaceDetectorData(std::move(data)) {}
  explicit FaceDetectorDataAdapter(std::size_t numberOfSources) : FaceDetectorData(numberOfSources) {}
  explicit FaceDetectorDataAdapter(std::shared_ptr<DataRecord> record);

  // Null when the result was moved from.
  DetectorDataImpl* get_impl() const { return impl_.get(); }
  void share_record(std::shared_ptr<DataRecord> record);
};

}  // namespace zolvex
