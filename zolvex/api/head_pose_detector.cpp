#include "zolvex/head_pose_detector.h"

#include <map>
#include <string>
#include <utility>

#include "zolvex/api/class_interface.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/api/head_pose_detector_impl.h"
#include "zolvex/pipeline/pnp.h"

namespace zolvex {

namespace {
const std::map<EFaceDetectorType, FaceDetectorType_enum> kFaceDetectorTypes = {
    {ZV_FACE_DETECTOR_TYPE_DEFAULT, ZV_FACE_DETECTOR_MORVANE},
};
}  // namespace

// ---------------------------------------------------------------- config

HeadPoseDetectorConfig::HeadPoseDetectorConfig() : impl_(std::make_unique<HeadPoseDetectorConfigImpl>()) {
  api::trace("HeadPoseDetectorConfig::HeadPoseDetectorConfig");
}

HeadPoseDetectorConfig::HeadPoseDetectorConfig(HeadPoseDetectorConfig&& other) : impl_(std::move(other.impl_)) {
  api::trace("HeadPoseDetectorConfig::HeadPoseDetectorConfig(HeadPoseDetectorConfig&& other)");
}

HeadPoseDetectorConfig& HeadPoseDetectorConfig::operator=(HeadPoseDetectorConfig&& other) {
  api::trace("HeadPoseDetectorConfig::operator=");
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

HeadPoseDetectorConfig::~HeadPoseDetectorConfig() { api::trace("HeadPoseDetectorConfig::~HeadPoseDetectorConfig"); }

EFaceDetectorType HeadPoseDetectorConfig::get_face_detector_type() const {
  api::trace("HeadPoseDetectorConfig::get_face_detector_type");
  return api::checked_impl(impl_).face_detector_type;
}

void HeadPoseDetectorConfig::set_face_detector_type(EFaceDetectorType value) {
  api::trace("HeadPoseDetectorConfig::set_face_detector_type");
  api::checked_impl(impl_).face_detector_type = value;
}

// ---------------------------------------------------------------- result

HeadPoseDetectorData::HeadPoseDetectorData() : impl_(std::make_unique<HeadPoseDetectorDataImpl>(std::size_t{1})) {
  api::trace("HeadPoseDetectorData::HeadPoseDetectorData");
}

HeadPoseDetectorData::HeadPoseDetectorData(std::size_t number_of_sources)
    : impl_(std::make_unique<HeadPoseDetectorDataImpl>(number_of_sources)) {
  api::trace("HeadPoseDetectorData::HeadPoseDetectorData(size_t number_of_sources)");
}

HeadPoseDetectorData::HeadPoseDetectorData(HeadPoseDetectorData&& other) : impl_(std::move(other.impl_)) {
  api::trace("HeadPoseDetectorData::HeadPoseDetectorData(HeadPoseDetectorData&& other)");
}

HeadPoseDetectorData& HeadPoseDetectorData::operator=(HeadPoseDetectorData&& other) {
  api::trace("HeadPoseDetectorData::operator=");
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

HeadPoseDetectorData::~HeadPoseDetectorData() { api::trace("HeadPoseDetectorData::~HeadPoseDetectorData"); }

ZvHeadPose_struct HeadPoseDetectorData::get_head_pose(unsigned int source, unsigned int face_id,
                                                      ZvImageFormat_enum format) const {
  api::trace("HeadPoseDetectorData::get_head_pose");
  const HeadPoseDetectorDataImpl& impl = api::checked_impl(impl_);
  return api::translate_failures("Failed to get head pose with status: ", "Failed to get head pose",
                                 api::LogFailure::kYes,
                                 [&] { return impl.get_head_pose(source, format, face_id); });
}

HeadPoseDetectorDataAdapter::HeadPoseDetectorDataAdapter(std::shared_ptr<DataRecord> record)
    : HeadPoseDetectorData(static_cast<std::size_t>(record->get_number_of_sources())) {
  share_record(std::move(record));
}

void HeadPoseDetectorDataAdapter::share_record(std::shared_ptr<DataRecord> record) {
  impl_ = std::make_unique<HeadPoseDetectorDataImpl>(std::move(record));
}

// ---------------------------------------------------------------- detector

HeadPoseDetector::HeadPoseDetectorImpl::HeadPoseDetectorImpl(const HeadPoseDetectorConfig& config,
                                                             const char* resourcesPath) {
  // Refused before a string is made from it; an empty folder fails below,
  // as any folder without a face model does.
  if (resourcesPath == nullptr) {
    throw ZvException("Failed to create Head Pose with status: Invalid resources path", ZV_STATUS_INVALID_ARGUMENT);
  }
  api::translate_failures("Failed to create Head Pose with status: ", "Failed to create Head Pose Detector",
                          api::LogFailure::kYes, [&] {
                            const EFaceDetectorType configured = config.get_face_detector_type();
                            const std::string folder = resourcesPath;
                            const FaceDetectorType_enum type = map_at(kFaceDetectorTypes, configured);
                            pipeline_ = Pipeline::create_pipeline({PnpDataAction::create_pnp_data_action(folder, type)});
                          });
}

HeadPoseDetectorData HeadPoseDetector::HeadPoseDetectorImpl::estimate(FaceDetectorData& faceData) {
  // Borrow the caller's result and give it back on every path, so it keeps
  // its record also when the pipeline fails.
  FaceDetectorDataAdapter borrowed(std::move(faceData));
  api::ScopeExit giveBack([&] { faceData = std::move(borrowed); });
  const DetectorDataImpl& store = api::checked_impl(borrowed.get_impl());
  std::shared_ptr<DataRecord> record = store.get_record();
  pipeline_->apply(record);
  return data_record_2_data_api_object<HeadPoseDetectorData, HeadPoseDetectorDataAdapter>(std::move(record));
}

HeadPoseDetector::HeadPoseDetector(ZolvexContext& /*context*/, const HeadPoseDetectorConfig& config,
                                   const char* resources_path)
    : impl_(std::make_unique<HeadPoseDetectorImpl>(config, resources_path)) {
  api::trace("HeadPoseDetector::HeadPoseDetector");
}

HeadPoseDetector::HeadPoseDetector(HeadPoseDetector&& other) : impl_(std::move(other.impl_)) {
  api::trace("HeadPoseDetector::HeadPoseDetector(HeadPoseDetector&& other)");
}

HeadPoseDetector& HeadPoseDetector::operator=(HeadPoseDetector&& other) {
  api::trace("HeadPoseDetector::operator=");
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

HeadPoseDetector::~HeadPoseDetector() { api::trace("HeadPoseDetector::~HeadPoseDetector"); }

HeadPoseDetectorData HeadPoseDetector::estimate(FaceDetectorData& face_data) {
  api::trace("HeadPoseDetector::estimate");
  HeadPoseDetectorImpl& impl = api::checked_impl(impl_);
  return api::translate_failures("Failed to estimate Head Pose with status: ", "Failed to estimate head pose",
                                 api::LogFailure::kYes, [&] { return impl.estimate(face_data); });
}

}  // namespace zolvex
