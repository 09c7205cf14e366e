#pragma once

#include <memory>

#include "zolvex/api/detector_impl.h"
#include "zolvex/head_pose_detector.h"

namespace zolvex {

class HeadPoseDetectorConfig::HeadPoseDetectorConfigImpl {
 public:
  EFaceDetectorType face_detector_type = ZV_FACE_DETECTOR_TYPE_DEFAULT;
};

class HeadPoseDetectorData::HeadPoseDetectorDataImpl : public DetectorDataImpl {
 public:
  using DetectorDataImpl::DetectorDataImpl;
};

class HeadPoseDetector::HeadPoseDetectorImpl : public DetectorImpl {
 public:
  HeadPoseDetectorImpl(const HeadPoseDetectorConfig& config, const char* resourcesPath);
  HeadPoseDetectorData estimate(FaceDetectorData& faceData);
};

class HeadPoseDetectorAdapter : public HeadPoseDetector {
 public:
  explicit HeadPoseDetectorAdapter(HeadPoseDetector&& detector) : HeadPoseDetector(std::move(detector)) {}
  DetectorImpl* get_impl() const { return impl_.get(); }
};

class HeadPoseDetectorDataAdapter : public HeadPoseDetectorData {
 public:
  explicit HeadPoseDetectorDataAdapter(HeadPoseDetectorData&& data) : HeadPoseDetectorData(std::move(data)) {}
  explicit HeadPoseDetectorDataAdapter(std::size_t numberOfSources) : HeadPoseDetectorData(numberOfSources) {}
  explicit HeadPoseDetectorDataAdapter(std::shared_ptr<DataRecord> record);

  DetectorDataImpl* get_impl() const { return impl_.get(); }
  void share_record(std::shared_ptr<DataRecord> record);
};

}  // namespace zolvex
