/*
 * Implements the public face detector, its config and its result on top of the library bases. The
 * config's values are copied once, when FaceDetectorImpl is built, into the options of a parallel
 * pipeline, so later changes to a config do not reach a detector already built from it. estimate()
 * copies the images into a new record, runs the pipeline over it and wraps the record in a
 * FaceDetectorData, whose getters read it by source, format and face. Tracking requests go to a
 * subject that the face stage also holds. Each public method passes its body to an api helper
 * together with two failure texts.
 */
#include "zolvex/face_detector.h"

#include <string>
#include <utility>
#include <vector>

#include "zolvex/api/class_interface.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/api/zv_vector_impl.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {


using common::hand_out;

// ---------------------------------------------------------------- config

FaceDetectorConfig::FaceDetectorConfig() : impl_(std::make_unique<FaceDetectorConfigImpl>()) {
  api::trace("FaceDetectorConfig::FaceDetectorConfig");
}

ZV_MOVE_ONLY_MEMBERS(FaceDetectorConfig, "FaceDetectorConfig::operator=")

FaceDetectorConfig::~FaceDetectorConfig() = default;

ZV_CONFIG_FIELD(FaceDetectorConfig, unsigned int, max_number_of_sources)
ZV_CONFIG_FIELD(FaceDetectorConfig, unsigned int, max_num_of_faces)
ZV_CONFIG_FIELD(FaceDetectorConfig, bool, enable_iris_detection)
ZV_CONFIG_FIELD(FaceDetectorConfig, EFaceDetectorType, face_detector_type)

const char* FaceDetectorConfig::get_resources_dir_path() const {
  api::trace("FaceDetectorConfig::get_resources_dir_path");
  // The pointer is into the config's own string, so a later set_resources_dir_path or the config's
  // destruction can invalidate it.
  return api::checked_impl(impl_).resources_dir_path.c_str();
}

void FaceDetectorConfig::set_resources_dir_path(const char* path) {
  api::trace("FaceDetectorConfig::set_resources_dir_path");
  // A null path is stored as an empty string instead of being read.
  api::checked_impl(impl_).resources_dir_path = path == nullptr ? "" : path;
}

// ---------------------------------------------------------------- result

ZV_RESULT_CONSTRUCTORS(FaceDetectorData)
ZV_MOVE_ONLY_MEMBERS(FaceDetectorData, "FaceDetectorData::operator=(FaceDetectorData&& other)")
FaceDetectorData::~FaceDetectorData() = default;

common::ZvVector<unsigned int> FaceDetectorData::get_face_ids(unsigned int source, ZvImageFormat_enum format) const {
  // Each getter reads the shared store through api::call with its pair of failure texts; hand_out
  // turns the store's std::vector into the returned ZvVector.
  return api::call("FaceDetectorData::get_face_ids", impl_,
                   {"Failed to get face IDs with status: ", "Failed to get face IDs"},
                   [&](const FaceDetectorDataImpl& impl) { return hand_out(impl.get_face_ids(source, format)); });
}

common::ZvVector<ZvPoint2d_struct> FaceDetectorData::get_eye_centers(unsigned int source, unsigned int face_id,
                                                                      ZvImageFormat_enum format) const {
  // The public order is (source, face_id, format), while the store takes (source, format, face),
  // so the arguments are reordered here.
  return api::call("FaceDetectorData::get_eye_centers", impl_,
                   {"Failed to get eye centers with status: ", "Failed to get eye centers"},
                   [&](const FaceDetectorDataImpl& impl) {
                     return hand_out(impl.get_eye_centers(source, format, face_id));
                   });
}

ZvBoundingBox_struct FaceDetectorData::get_face_bounding_box(unsigned int source, unsigned int face_id,
                                                             ZvImageFormat_enum format) const {
  return api::call("FaceDetectorData::get_face_bounding_box", impl_,
                   {"Failed to get face bounding box with status: ", "Failed to get face bounding box"},
                   [&](const FaceDetectorDataImpl& impl) { return impl.get_face_bounding_box(source, format, face_id); });
}

common::ZvVector<ZvPoint2d_struct> FaceDetectorData::get_landmarks(unsigned int source, unsigned int face_id,
                                                                    ZvImageFormat_enum format,
                                                                    ZvLandmarksType_enum type) const {
  return api::call("FaceDetectorData::get_landmarks", impl_,
                   {"Failed to get landmarks with status: ", "Failed to get landmarks"},
                   [&](const FaceDetectorDataImpl& impl) {
                     return hand_out(impl.get_landmarks(source, format, face_id, type));
                   });
}

// The outer vector has two entries, left eye first, then right.
common::ZvVector<common::ZvVector<ZvPoint2d_struct>> FaceDetectorData::get_iris_landmarks(
    unsigned int source, unsigned int face_id, ZvImageFormat_enum format) const {
  return api::call("FaceDetectorData::get_iris_landmarks", impl_,
                   {"Failed to get iris landmarks with status: ", "Failed to get iris landmarks"},
                   [&](const FaceDetectorDataImpl& impl) {
                     common::ZvVector<common::ZvVector<ZvPoint2d_struct>> eyes;
                     for (const EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
                       // If the store lacks either side for this face, the whole call fails
                       // instead of returning one eye.
                       eyes.push_back(hand_out(impl.get_iris_landmarks(source, format, face_id, side)));
                     }
                     return eyes;
                   });
}

// ---------------------------------------------------------------- detector

FaceDetector::FaceDetectorImpl::FaceDetectorImpl(const FaceDetectorConfig& config, const char* resourcesPath)
    : trackingSubject_(std::make_shared<Subject<ZvFaceTracking_struct>>()) {
  // A null or empty path is refused with invalid-argument before any option is read or any
  // pipeline is built.
  if (resourcesPath == nullptr || *resourcesPath == '\0') {
    throw ZvException("Failed to create face detector with status: Invalid resources path",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  api::translate_failures("Failed to create face detector with status: ", "Failed to create face detector",
                          api::LogFailure::kYes, [&] {
                            recipes::FaceOptions face;
                            // An unknown configured type throws here, before numberOfSources_ or
                            // pipeline_ is set.
                            face.type = internal_face_detector_type(config.get_face_detector_type());
                            face.resources = resourcesPath;
                            face.max_faces = config.get_max_num_of_faces();
                            // The source count is set before the pipeline is built and matches
                            // face.sources. For example, with max 2 sources, estimate() accepts 1
                            // or 2 images and refuses 3.
                            numberOfSources_ = config.get_max_number_of_sources();
                            face.sources = numberOfSources_;
                            face.iris = config.get_enable_iris_detection();
                            // The face stage shares this subject, which is why the destructor
                            // detaches it first.
                            face.tracking = trackingSubject_;
                            // Assigned last: if this throws, the constructor fails and no detector
                            // exists.
                            pipeline_ = Pipeline::create_parallel_pipeline(recipes::face(face));
                          });
}

FaceDetector::FaceDetectorImpl::~FaceDetectorImpl() { trackingSubject_->detach_all(); }

FaceDetectorData FaceDetector::FaceDetectorImpl::estimate(common::ZvVector<Image>& images) {
  // The face stage has one landmark detector per configured source; more
  // images would have none, and an empty call has nothing to find.
  if (images.size() == 0 || images.size() > numberOfSources_) {
    // With 3 images and 2 sources the text reads "Invalid number of images: 3 (sources: 1 to 2)."
    throw ZvException("Invalid number of images: " + std::to_string(images.size()) + " (sources: 1 to " +
                          std::to_string(numberOfSources_) + ").",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  // Each call builds a new record, so results of earlier calls keep their own records.
  std::shared_ptr<DataRecord> record = record_of(images);
  pipeline_->apply(record);
  // The returned result shares the record, so its image pointers stay valid for as long as the
  // result lives.
  return data_record_2_data_api_object<FaceDetectorData>(std::move(record));
}

void FaceDetector::FaceDetectorImpl::start_tracking(unsigned int source, unsigned int faceId) {
  // A first field of 0 marks a start request; reset_tracking sends 1. Neither source nor face id
  // is checked here.
  trackingSubject_->set_state(ZvFaceTracking_struct{0, source, faceId});
}

void FaceDetector::FaceDetectorImpl::reset_tracking(unsigned int source) {
  // A reset names no face, so the face id is sent as 0.
  trackingSubject_->set_state(ZvFaceTracking_struct{1, source, 0});
}

// The context is not used.
FaceDetector::FaceDetector(ZolvexContext& /*context*/, const FaceDetectorConfig& config, const char* resources_path)
    : impl_(std::make_unique<FaceDetectorImpl>(config, resources_path)) {
  api::trace("FaceDetector::FaceDetector");
}

ZV_MOVE_ONLY_MEMBERS(FaceDetector, "FaceDetector::operator=")
FaceDetector::~FaceDetector() = default;

FaceDetectorData FaceDetector::estimate(common::ZvVector<Image>& images) {
  return api::estimate("FaceDetector::estimate", impl_,
                       {"Failed to detect face with status: ", "Failed to estimate face detection"},
                       [&](FaceDetectorImpl& impl) { return impl.estimate(images); });
}

void FaceDetector::start_tracking(unsigned int source, unsigned int face_id) {
  // The request only updates the subject's state; the face stage sees it on later frames.
  api::call("FaceDetector::start_tracking", impl_, {"Failed to start tracking with status: ", "Failed to start tracking"},
            [&](FaceDetectorImpl& impl) { impl.start_tracking(source, face_id); });
}

void FaceDetector::reset_tracking(unsigned int source) {
  api::call("FaceDetector::reset_tracking", impl_, {"Failed to reset tracking with status: ", "Failed to reset tracking"},
            [&](FaceDetectorImpl& impl) { impl.reset_tracking(source); });
}

}  // namespace zolvex
