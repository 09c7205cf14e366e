/*
 * Implements public wrappers for two pipeline stages: a 3-D landmark detector that continues from
 * head-pose results, and a triangulation stage that continues from face-detection results. Each
 * detector impl builds a Pipeline from a recipe in its constructor. estimate passes the earlier
 * stage's data to the impl and returns a new data object, and the data getters copy the stored
 * points for one source, face id and format into a ZvVector through hand_out. The landmark classes
 * go through the api::call, api::estimate, trace and ZV_MOVE_ONLY_MEMBERS helpers, while the
 * triangulation classes use defaulted moves with checked_impl and translate_failures directly.
 * Neither detector constructor reads its context or config.
 */
#include "zolvex/landmarks_3d_detector.h"

#include <utility>
#include <vector>

#include "zolvex/api/class_interface.h"
#include "zolvex/api/landmarks_3d_detector_impl.h"
#include "zolvex/api/zv_vector_impl.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {

// ---------------------------------------------------------------- 3-D landmarks

Landmarks3dDetectorConfig::Landmarks3dDetectorConfig() : impl_(std::make_unique<Landmarks3dDetectorConfigImpl>()) {
  api::trace("Landmarks3dDetectorConfig::Landmarks3dDetectorConfig");
}
ZV_MOVE_ONLY_MEMBERS(Landmarks3dDetectorConfig, "Landmarks3dDetectorConfig::operator=")
Landmarks3dDetectorConfig::~Landmarks3dDetectorConfig() {
  api::trace("Landmarks3dDetectorConfig::~Landmarks3dDetectorConfig");
}

// Without a count the data is sized for one source, and that count is what the impl constructor
// receives.
Landmarks3dDetectorData::Landmarks3dDetectorData() : impl_(std::make_unique<Landmarks3dDetectorDataImpl>(1)) {
  api::trace("Landmarks3dDetectorData::Landmarks3dDetectorData");
}
Landmarks3dDetectorData::Landmarks3dDetectorData(std::size_t number_of_sources)
    : impl_(std::make_unique<Landmarks3dDetectorDataImpl>(number_of_sources)) {
  // The trailing blank belongs to this line's text.
  api::trace("Landmarks3dDetectorData::Landmarks3dDetectorData(size_t number_of_sources) ");
}
ZV_MOVE_ONLY_MEMBERS(Landmarks3dDetectorData, "Landmarks3dDetectorData::operator=")
Landmarks3dDetectorData::~Landmarks3dDetectorData() { api::trace("Landmarks3dDetectorData::~Landmarks3dDetectorData"); }

common::ZvVector<ZvPoint3d_struct> Landmarks3dDetectorData::get_3d_landmarks(unsigned int source,
                                                                             unsigned int face_id,
                                                                             ZvImageFormat_enum format) const {
  return api::call("Landmarks3dDetectorData::get_3d_landmarks", impl_,
                   {"Failed to get 3D landmarks with status: ", "Failed to get 3D landmarks"},
                   [&](const Landmarks3dDetectorDataImpl& impl) {
                     // The public argument order source, face_id, format becomes source, format,
                     // face_id for the impl call; the same swap happens in both eye-center
                     // getters.
                     return common::hand_out(impl.get_3d_landmarks(source, format, face_id));
                   });
}

common::ZvVector<ZvPoint3d_struct> Landmarks3dDetectorData::get_3d_eye_center(unsigned int source,
                                                                              unsigned int face_id,
                                                                              ZvImageFormat_enum format) const {
  return api::call("Landmarks3dDetectorData::get_3d_eye_center", impl_,
                   {"Failed to get 3D eye center with status: ", "Failed to get 3D eye center"},
                   [&](const Landmarks3dDetectorDataImpl& impl) {
                     return common::hand_out(impl.get_3d_eye_center(source, format, face_id));
                   });
}

Landmarks3dDetector::Landmarks3dDetectorImpl::Landmarks3dDetectorImpl(const char* resourcesPath) {
  // Refused rather than read; a folder without the face model fails in the
  // stage with its own text.
  if (resourcesPath == nullptr) {
    throw ZvException("Invalid resources path", ZV_STATUS_INVALID_ARGUMENT);
  }
  // The resources path goes only to the landmarks_3d recipe; the pipeline built from it is kept in
  // the impl's pipeline_.
  pipeline_ = Pipeline::create_pipeline(recipes::landmarks_3d(resourcesPath));
}

// Context and config are accepted but unused; the config impl holds no fields, so only
// resources_path shapes the detector.
Landmarks3dDetector::Landmarks3dDetector(ZolvexContext& /*context*/, const Landmarks3dDetectorConfig& /*config*/,
                                         const char* resources_path)
    : impl_(std::make_unique<Landmarks3dDetectorImpl>(resources_path)) {
  api::trace("Landmarks3dDetector::Landmarks3dDetector");
}
ZV_MOVE_ONLY_MEMBERS(Landmarks3dDetector, "Landmarks3dDetector::operator=")
Landmarks3dDetector::~Landmarks3dDetector() { api::trace("Landmarks3dDetector::~Landmarks3dDetector"); }

Landmarks3dDetectorData Landmarks3dDetector::estimate(HeadPoseDetectorData& head_pose_data) {
  // api::estimate receives the trace name, impl_ and both failure texts, and runs the lambda on
  // the impl, which continues from head_pose_data.
  return api::estimate("Landmarks3dDetector::estimate", impl_,
                       {"Failed to estimate 3D landmarks with status: ", "Failed to estimate 3D landmarks"},
                       [&](Landmarks3dDetectorImpl& impl) { return impl.estimate(head_pose_data); });
}

// ---------------------------------------------------------------- triangulation
// No trace lines in these classes.

TriangulationConfig::TriangulationConfig() : impl_(std::make_unique<TriangulationConfigImpl>()) {}
TriangulationConfig::TriangulationConfig(TriangulationConfig&& other) = default;
TriangulationConfig& TriangulationConfig::operator=(TriangulationConfig&& other) = default;
TriangulationConfig::~TriangulationConfig() = default;

TriangulationData::TriangulationData() : impl_(std::make_unique<TriangulationDataImpl>(1)) {}
TriangulationData::TriangulationData(std::size_t number_of_sources)
    : impl_(std::make_unique<TriangulationDataImpl>(number_of_sources)) {}
TriangulationData::TriangulationData(TriangulationData&& other) = default;
TriangulationData& TriangulationData::operator=(TriangulationData&& other) = default;
TriangulationData::~TriangulationData() = default;

common::ZvVector<ZvPoint3d_struct> TriangulationData::get_3d_eye_center(unsigned int source, unsigned int face_id,
                                                                        ZvImageFormat_enum format) const {
  // The impl is fetched before translate_failures, so a missing impl is reported by checked_impl
  // itself rather than through the eye-center failure texts.
  const TriangulationDataImpl& impl = api::checked_impl(impl_);
  return api::translate_failures("Failed to get 3D eye center with status: ", "Failed to get 3D eye center",
                                 api::LogFailure::kYes,
                                 [&] { return common::hand_out(impl.get_3d_eye_center(source, format, face_id)); });
}

Triangulation::TriangulationImpl::TriangulationImpl() {
  // Unlike the landmark stage, the triangulation recipe takes no resources path, so there is no
  // null check to make.
  pipeline_ = Pipeline::create_pipeline(recipes::triangulation());
}

Triangulation::Triangulation(ZolvexContext& /*context*/, const TriangulationConfig& /*config*/)
    : impl_(std::make_unique<TriangulationImpl>()) {}
Triangulation::Triangulation(Triangulation&& other) = default;
Triangulation& Triangulation::operator=(Triangulation&& other) = default;
Triangulation::~Triangulation() = default;

TriangulationData Triangulation::estimate(FaceDetectorData& face_data) {
  TriangulationImpl& impl = api::checked_impl(impl_);
  // The work is continue_on<TriangulationData> on face-detector results rather than head-pose
  // results, so this stage runs directly after face detection.
  return api::translate_failures("Failed to detect face with status: ", "Failed to estimate face detection",
                                 api::LogFailure::kYes, [&] { return impl.estimate(face_data); });
}

}  // namespace zolvex
