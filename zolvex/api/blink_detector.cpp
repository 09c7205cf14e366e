/*
 * Public blink detector API: a configuration that holds a face detector type, a result that reads
 * per-eye blink probabilities out of a face record, and a detector that builds the eye-blink
 * pipeline from a resources path and runs it on face-detector output. Each public method goes
 * through the api helpers. These trace the call, refuse a moved-from object and rethrow failures
 * as ZvException behind the method's prefix. estimate takes a FaceDetectorData already filled by a
 * face detector, continues the blink pipeline on it and returns a BlinkDetectorData.
 */
#include "zolvex/blink_detector.h"

#include "zolvex/api/blink_detector_impl.h"
#include "zolvex/api/class_interface.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {

// ---------------------------------------------------------------- config

BlinkDetectorConfig::BlinkDetectorConfig() : impl_(std::make_unique<BlinkDetectorConfigImpl>()) {
  api::trace("BlinkDetectorConfig::BlinkDetectorConfig");
}
ZV_MOVE_ONLY_MEMBERS(BlinkDetectorConfig, "BlinkDetectorConfig::operator=")
BlinkDetectorConfig::~BlinkDetectorConfig() { api::trace("BlinkDetectorConfig::~BlinkDetectorConfig"); }

// ---------------------------------------------------------------- result

ZV_RESULT_CONSTRUCTORS(BlinkDetectorData)
ZV_MOVE_ONLY_MEMBERS(BlinkDetectorData, "BlinkDetectorData::operator=")
BlinkDetectorData::~BlinkDetectorData() { api::trace("BlinkDetectorData::~BlinkDetectorData"); }

// Returns two values, left eye first and then right, for the face with face_id in the given source
// and image format. Any failure of either lookup leaves through api::call as a ZvException behind
// the blink-probability prefix.
common::ZvVector<float> BlinkDetectorData::get_blink_probability(unsigned int source, unsigned int face_id,
                                                                 ZvImageFormat_enum format) const {
  return api::call("BlinkDetectorData::get_blink_probability", impl_,
                   {"Failed to get blink probability with status: ", "Failed to get blink probability"},
                   [&](const BlinkDetectorDataImpl& impl) {
                     // Both read before the vector is made: no partial result.
                     const float left = impl.get_eye_blink_probability(source, format, face_id, EYE_SIDE_LEFT);
                     const float right = impl.get_eye_blink_probability(source, format, face_id, EYE_SIDE_RIGHT);
                     common::ZvVector<float> probabilities;
                     probabilities.push_back(left);
                     probabilities.push_back(right);
                     return probabilities;
                   });
}

// ---------------------------------------------------------------- detector

BlinkDetector::BlinkDetectorImpl::BlinkDetectorImpl(const char* resourcesPath) {
  // A null path is refused here with INVALID_ARGUMENT before any pipeline is built, so it never
  // reaches the translation below.
  if (resourcesPath == nullptr) {
    throw ZvException("Failed to create face detector with status: Invalid resources path",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  // Failures while building the pipeline are logged and rethrown behind this prefix. A bad
  // resources path therefore surfaces as a ZvException from the constructor.
  api::translate_failures("Failed to create face detector with status: ", "Failed to create face detector",
                          api::LogFailure::kYes, [&] {
                            pipeline_ = Pipeline::create_pipeline(recipes::eye_blink(resourcesPath));
                          });
}

ZolvexDetector::ZolvexDetector(ZolvexContext& /*context*/, const BlinkDetectorConfig& /*config*/,
                               const char* resources_path)
    : impl_(std::make_unique<BlinkDetectorImpl>(resources_path)) {
  api::trace("BlinkDetector::BlinkDetector");
}

// Leaves other without an implementation; any later method on it is refused by checked_impl.
ZolvexDetector::ZolvexDetector(ZolvexDetector&& other) : impl_(std::move(other.impl_)) {
  api::trace("BlinkDetector::BlinkDetector(ZolvexDetector&& other)");
}

ZolvexDetector& ZolvexDetector::operator=(ZolvexDetector&& other) {
  api::trace("BlinkDetector::operator=");
  // The self-assignment test keeps impl_ from being emptied when an object is assigned to itself.
  if (this != &other) impl_ = std::move(other.impl_);
  return *this;
}

ZolvexDetector::~ZolvexDetector() { api::trace("BlinkDetector::~BlinkDetector"); }

// Uses api::estimate rather than api::call, so the detector's outcome run sets the log level. For
// example, an expected outcome thrown on ten frames in a row logs an error once and the other nine
// at debug level.
BlinkDetectorData ZolvexDetector::estimate(FaceDetectorData& face_data) {
  return api::estimate("BlinkDetector::estimate", impl_,
                       {"Failed to estimate blink probability with status: ", "Failed to estimate blink probability"},
                       [&](BlinkDetectorImpl& impl) { return impl.estimate(face_data); });
}

}  // namespace zolvex
