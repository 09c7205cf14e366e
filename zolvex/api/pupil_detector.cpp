/*
 * Implements the public pupil detector. Its config carries a face detector type; the detector impl
 * maps that type to the internal enum and builds a pupils pipeline from it and the resources path.
 * estimate continues that pipeline from face-detector results. The returned data answers pupil
 * queries for one source and format by picking the lowest face id in the record and reading the
 * left and right pupil locations for it. Calls go through api::call, api::estimate, trace and
 * ZV_MOVE_ONLY_MEMBERS.
 */
#include "zolvex/pupil_detector.h"

#include <cstdint>
#include <stdexcept>


#include "zolvex/api/class_interface.h"
#include "zolvex/api/pupil_detector_impl.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {

namespace {

// The lowest face id, which is face 0 whenever the record holds one: the
// landmark detector numbers the faces it finds from 1.
std::uint32_t first_face(const DetectorDataImpl& impl, std::uint32_t source, ZvImageFormat_enum format) {
  const auto faces = impl.get_record()->get_algo_data(source, format);
  // An empty face set throws std::out_of_range, so get_pupil_estimation fails inside api::call
  // instead of reading a face id that is not there.
  if (faces.empty()) throw std::out_of_range("invalid map<K, T> key");
  return faces.begin()->first;
}

}  // namespace


// ---------------------------------------------------------------- config

PupilDetectorConfig::PupilDetectorConfig() : impl_(std::make_unique<PupilDetectorConfigImpl>()) {
  api::trace("PupilDetectorConfig::PupilDetectorConfig");
}
ZV_MOVE_ONLY_MEMBERS(PupilDetectorConfig, "PupilDetectorConfig::operator=")
PupilDetectorConfig::~PupilDetectorConfig() { api::trace("PupilDetectorConfig::~PupilDetectorConfig"); }
// The field generated here is read back through get_face_detector_type when the detector impl is
// built.
ZV_CONFIG_FIELD(PupilDetectorConfig, EFaceDetectorType, face_detector_type)

// ---------------------------------------------------------------- result

PupilDetectorData::PupilDetectorData() : impl_(std::make_unique<PupilDetectorDataImpl>(std::size_t{2})) {
  api::trace("PupilDetectorData::PupilDetectorData");
}
PupilDetectorData::PupilDetectorData(std::size_t number_of_sources)
    : impl_(std::make_unique<PupilDetectorDataImpl>(number_of_sources)) {
  api::trace("PupilDetectorData::PupilDetectorData(size_t number_of_sources)");
}
ZV_MOVE_ONLY_MEMBERS(PupilDetectorData, "PupilDetectorData::operator=")
PupilDetectorData::~PupilDetectorData() { api::trace("PupilDetectorData::~PupilDetectorData"); }

PupilEstimation PupilDetectorData::get_pupil_estimation(unsigned int source, ZvImageFormat_enum format) {
  return api::call("PupilDetectorData::get_pupil_estimation", impl_,
                   {"Failed to extrant pupil location tracking with status: ",
                    "Failed to extrant pupil location tracking"},
                   [&](const PupilDetectorDataImpl& impl) {
                     // Only one face is reported: with faces 0 and 2 in the record, face 0 is read
                     // and face 2 is ignored.
                     const std::uint32_t face = first_face(impl, source, format);
                     const ZvPupilLocation_struct left = impl.get_pupil_location(source, format, face, EYE_SIDE_LEFT);
                     const ZvPupilLocation_struct right =
                         impl.get_pupil_location(source, format, face, EYE_SIDE_RIGHT);
                     // Field order is left point, right point, left confidence, right confidence.
                     return PupilEstimation{{left.x, left.y}, {right.x, right.y}, left.confidence, right.confidence};
                   });
}

// ---------------------------------------------------------------- detector

PupilDetector::PupilDetectorImpl::PupilDetectorImpl(const PupilDetectorConfig& config, const char* resourcesPath) {
  // The null check sits outside translate_failures, so its message carries the full prefixed text
  // itself.
  if (resourcesPath == nullptr) {
    throw ZvException("Failed to create pupil detector with status: Invalid resources path",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  api::translate_failures("Failed to create pupil detector with status: ", "Failed to create pupil detector",
                          api::LogFailure::kYes, [&] {
                            const FaceDetectorType_enum type =
                                internal_face_detector_type(config.get_face_detector_type());
                            // pipeline_ is set through the by-reference capture, so a failure in
                            // the type mapping or the recipe leaves it unassigned.
                            pipeline_ = Pipeline::create_pipeline(recipes::pupils(resourcesPath, type));
                          });
}

PupilDetector::PupilDetector(ZolvexContext& /*context*/, const PupilDetectorConfig& config,
                             const char* resources_path)
    : impl_(std::make_unique<PupilDetectorImpl>(config, resources_path)) {
  api::trace("PupilDetector::PupilDetector");
}

ZV_MOVE_ONLY_MEMBERS(PupilDetector, "PupilDetector::operator=")
PupilDetector::~PupilDetector() { api::trace("PupilDetector::~PupilDetector"); }

PupilDetectorData PupilDetector::estimate(FaceDetectorData& face_data) {
  return api::estimate("PupilDetector::estimate", impl_,
                       {"Failed to estimate pupil location tracking with status: ",
                        "Failed to estimate pupil location tracking"},
                       [&](PupilDetectorImpl& impl) { return impl.estimate(face_data); });
}

}  // namespace zolvex
