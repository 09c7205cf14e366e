#include "zolvex/face_detector.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zolvex/api/class_interface.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/api/zv_vector_impl.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/bounding_boxes.h"
#include "zolvex/pipeline/crop_properties_selector.h"
#include "zolvex/pipeline/face_detector.h"

namespace zolvex {

namespace {

const std::map<EFaceDetectorType, FaceDetectorType_enum> kFaceDetectorTypes = {
    {ZV_FACE_DETECTOR_TYPE_DEFAULT, ZV_FACE_DETECTOR_MORVANE},
};

template <typename T>
common::ZvVector<T> hand_out(std::vector<T>&& elements) {
  return common::ZvVector<T>(common::ZvVectorAdapter<T>(std::move(elements)));
}

}  // namespace

// ---------------------------------------------------------------- config

FaceDetectorConfig::FaceDetectorConfig() : impl_(std::make_unique<FaceDetectorConfigImpl>()) {
  api::trace("FaceDetectorConfig::FaceDetectorConfig");
}

FaceDetectorConfig::FaceDetectorConfig(FaceDetectorConfig&& other) : impl_(std::move(other.impl_)) {
  api::trace("FaceDetectorConfig::FaceDetectorConfig(FaceDetectorConfig&& other)");
}

FaceDetectorConfig& FaceDetectorConfig::operator=(FaceDetectorConfig&& other) {
  api::trace("FaceDetectorConfig::operator=");
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

FaceDetectorConfig::~FaceDetectorConfig() = default;

unsigned int FaceDetectorConfig::get_max_number_of_sources() const {
  api::trace("FaceDetectorConfig::get_max_number_of_sources");
  return api::checked_impl(impl_).max_number_of_sources;
}

void FaceDetectorConfig::set_max_number_of_sources(unsigned int value) {
  api::trace("FaceDetectorConfig::set_max_number_of_sources");
  api::checked_impl(impl_).max_number_of_sources = value;
}

unsigned int FaceDetectorConfig::get_max_num_of_faces() const {
  api::trace("FaceDetectorConfig::get_max_num_of_faces");
  return api::checked_impl(impl_).max_num_of_faces;
}

void FaceDetectorConfig::set_max_num_of_faces(unsigned int value) {
  api::trace("FaceDetectorConfig::set_max_num_of_faces");
  api::checked_impl(impl_).max_num_of_faces = value;
}

bool FaceDetectorConfig::get_enable_iris_detection() const {
  api::trace("FaceDetectorConfig::get_enable_iris_detection");
  return api::checked_impl(impl_).enable_iris_detection;
}

void FaceDetectorConfig::set_enable_iris_detection(bool value) {
  api::trace("FaceDetectorConfig::set_enable_iris_detection");
  api::checked_impl(impl_).enable_iris_detection = value;
}

EFaceDetectorType FaceDetectorConfig::get_face_detector_type() const {
  api::trace("FaceDetectorConfig::get_face_detector_type");
  return api::checked_impl(impl_).face_detector_type;
}

void FaceDetectorConfig::set_face_detector_type(EFaceDetectorType value) {
  api::trace("FaceDetectorConfig::set_face_detector_type");
  api::checked_impl(impl_).face_detector_type = value;
}

const char* FaceDetectorConfig::get_resources_dir_path() const {
  api::trace("FaceDetectorConfig::get_resources_dir_path");
  return api::checked_impl(impl_).resources_dir_path.c_str();
}

void FaceDetectorConfig::set_resources_dir_path(const char* path) {
  api::trace("FaceDetectorConfig::set_resources_dir_path");
  api::checked_impl(impl_).resources_dir_path = path == nullptr ? "" : path;
}

// ---------------------------------------------------------------- result

FaceDetectorData::FaceDetectorData() : impl_(std::make_unique<FaceDetectorDataImpl>(std::size_t{1})) {
  api::trace("FaceDetectorData::FaceDetectorData");
}

FaceDetectorData::FaceDetectorData(std::size_t number_of_sources)
    : impl_(std::make_unique<FaceDetectorDataImpl>(number_of_sources)) {
  api::trace("FaceDetectorData::FaceDetectorData(size_t number_of_sources)");
}

FaceDetectorData::FaceDetectorData(FaceDetectorData&& other) : impl_(std::move(other.impl_)) {
  api::trace("FaceDetectorData::FaceDetectorData(FaceDetectorData&& other)");
}

FaceDetectorData& FaceDetectorData::operator=(FaceDetectorData&& other) {
  api::trace("FaceDetectorData::operator=(FaceDetectorData&& other)");
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

FaceDetectorData::~FaceDetectorData() = default;

common::ZvVector<unsigned int> FaceDetectorData::get_face_ids(unsigned int source, ZvImageFormat_enum format) const {
  api::trace("FaceDetectorData::get_face_ids");
  const FaceDetectorDataImpl& impl = api::checked_impl(impl_);
  return api::translate_failures("Failed to get face IDs with status: ", "Failed to get face IDs",
                                 api::LogFailure::kYes,
                                 [&] { return hand_out(impl.get_face_ids(source, format)); });
}

common::ZvVector<ZvPoint2d_struct> FaceDetectorData::get_eye_centers(unsigned int source, unsigned int face_id,
                                                                      ZvImageFormat_enum format) const {
  api::trace("FaceDetectorData::get_eye_centers");
  const FaceDetectorDataImpl& impl = api::checked_impl(impl_);
  return api::translate_failures("Failed to get eye centers with status: ", "Failed to get eye centers",
                                 api::LogFailure::kYes,
                                 [&] { return hand_out(impl.get_eye_centers(source, format, face_id)); });
}

ZvBoundingBox_struct FaceDetectorData::get_face_bounding_box(unsigned int source, unsigned int face_id,
                                                             ZvImageFormat_enum format) const {
  api::trace("FaceDetectorData::get_face_bounding_box");
  const FaceDetectorDataImpl& impl = api::checked_impl(impl_);
  return api::translate_failures("Failed to get face bounding box with status: ", "Failed to get face bounding box",
                                 api::LogFailure::kYes,
                                 [&] { return impl.get_face_bounding_box(source, format, face_id); });
}

common::ZvVector<ZvPoint2d_struct> FaceDetectorData::get_landmarks(unsigned int source, unsigned int face_id,
                                                                    ZvImageFormat_enum format,
                                                                    ZvLandmarksType_enum type) const {
  api::trace("FaceDetectorData::get_landmarks");
  const FaceDetectorDataImpl& impl = api::checked_impl(impl_);
  return api::translate_failures("Failed to get landmarks with status: ", "Failed to get landmarks",
                                 api::LogFailure::kYes,
                                 [&] { return hand_out(impl.get_landmarks(source, format, face_id, type)); });
}

common::ZvVector<common::ZvVector<ZvPoint2d_struct>> FaceDetectorData::get_iris_landmarks(
    unsigned int source, unsigned int face_id, ZvImageFormat_enum format) const {
  api::trace("FaceDetectorData::get_iris_landmarks");
  const FaceDetectorDataImpl& impl = api::checked_impl(impl_);
  return api::translate_failures(
      "Failed to get iris landmarks with status: ", "Failed to get iris landmarks", api::LogFailure::kYes, [&] {
        common::ZvVector<common::ZvVector<ZvPoint2d_struct>> eyes;
        for (const EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
          eyes.push_back(hand_out(impl.get_iris_landmarks(source, format, face_id, side)));
        }
        return eyes;
      });
}

FaceDetectorDataAdapter::FaceDetectorDataAdapter(std::shared_ptr<DataRecord> record)
    : FaceDetectorData(static_cast<std::size_t>(record->get_number_of_sources())) {
  share_record(std::move(record));
}

void FaceDetectorDataAdapter::share_record(std::shared_ptr<DataRecord> record) {
  impl_ = std::make_unique<FaceDetectorDataImpl>(std::move(record));
}

// ---------------------------------------------------------------- detector

FaceDetector::FaceDetectorImpl::FaceDetectorImpl(const FaceDetectorConfig& config, const char* resourcesPath)
    : trackingSubject_(std::make_shared<Subject<ZvFaceTracking_struct>>()) {
  if (resourcesPath == nullptr || *resourcesPath == '\0') {
    throw ZvException("Failed to create face detector with status: Invalid resources path",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  api::translate_failures("Failed to create face detector with status: ", "Failed to create face detector",
                          api::LogFailure::kYes, [&] {
                            FaceDetectorDataActionConfig stageConfig;
                            stageConfig.detector_type = map_at(kFaceDetectorTypes, config.get_face_detector_type());
                            stageConfig.resource_path = resourcesPath;
                            stageConfig.flag = true;
                            stageConfig.max_faces = static_cast<std::int32_t>(config.get_max_num_of_faces());
                            numberOfSources_ = config.get_max_number_of_sources();
                            stageConfig.number_of_sources = static_cast<std::int32_t>(numberOfSources_);
                            stageConfig.tracking_subject = trackingSubject_;

                            pipeline_ = Pipeline::create_parallel_pipeline({});
                            if (config.get_enable_iris_detection()) {
                              pipeline_->push_back_data_action(
                                  FaceDetectorDataAction::create_iris_detector_data_action(stageConfig));
                            } else {
                              pipeline_->push_back_data_action(
                                  FaceDetectorDataAction::create_face_detector_data_action(stageConfig));
                            }
                            const FaceDetectorType_enum type =
                                map_at(kFaceDetectorTypes, config.get_face_detector_type());
                            pipeline_->push_back_data_action(CropPropertiesSelector::create_crop_properties_selector(
                                ZV_PIPELINE_FACE_DETECTION, type));
                            pipeline_->push_back_data_action(CreateFaceBoundingBox::create_face_bounding_box());
                          });
}

FaceDetector::FaceDetectorImpl::~FaceDetectorImpl() {
  trackingSubject_->detach_all();
}

FaceDetectorData FaceDetector::FaceDetectorImpl::estimate(common::ZvVector<Image>& images) {
  // The face stage has one landmark detector per configured source; more
  // images would have none, and an empty call has nothing to find.
  if (images.size() == 0 || images.size() > numberOfSources_) {
    throw ZvException("Invalid number of images: " + std::to_string(images.size()) + " (sources: 1 to " +
                          std::to_string(numberOfSources_) + ").",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  std::shared_ptr<DataRecord> record = DataRecord::create_data_record(images.size(), 0);
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    const Image& image = images[i];
    record->set_image_data(i, image.image.format, ImageData::create_image(image, false));
  }
  pipeline_->apply(record);
  return data_record_2_data_api_object<FaceDetectorData, FaceDetectorDataAdapter>(std::move(record));
}

void FaceDetector::FaceDetectorImpl::start_tracking(unsigned int source, unsigned int faceId) {
  trackingSubject_->set_state(ZvFaceTracking_struct{0, source, faceId});
}

void FaceDetector::FaceDetectorImpl::reset_tracking(unsigned int source) {
  trackingSubject_->set_state(ZvFaceTracking_struct{1, source, 0});
}

FaceDetector::FaceDetector(ZolvexContext& /*context*/, const FaceDetectorConfig& config, const char* resources_path)
    : impl_(std::make_unique<FaceDetectorImpl>(config, resources_path)) {
  api::trace("FaceDetector::FaceDetector");
}

FaceDetector::FaceDetector(FaceDetector&& other) : impl_(std::move(other.impl_)) {
  api::trace("FaceDetector::FaceDetector(FaceDetector&& other)");
}

FaceDetector& FaceDetector::operator=(FaceDetector&& other) {
  api::trace("FaceDetector::operator=");
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

FaceDetector::~FaceDetector() = default;

FaceDetectorData FaceDetector::estimate(common::ZvVector<Image>& images) {
  api::trace("FaceDetector::estimate");
  FaceDetectorImpl& impl = api::checked_impl(impl_);
  return api::translate_failures("Failed to detect face with status: ", "Failed to estimate face detection",
                                 api::LogFailure::kYes, [&] { return impl.estimate(images); });
}

void FaceDetector::start_tracking(unsigned int source, unsigned int face_id) {
  api::trace("FaceDetector::start_tracking");
  FaceDetectorImpl& impl = api::checked_impl(impl_);
  api::translate_failures("Failed to start tracking with status: ", "Failed to start tracking",
                          api::LogFailure::kYes, [&] { impl.start_tracking(source, face_id); });
}

void FaceDetector::reset_tracking(unsigned int source) {
  api::trace("FaceDetector::reset_tracking");
  FaceDetectorImpl& impl = api::checked_impl(impl_);
  api::translate_failures("Failed to reset tracking with status: ", "Failed to reset tracking",
                          api::LogFailure::kYes, [&] { impl.reset_tracking(source); });
}

}  // namespace zolvex
