/*
 * Implements the public head-pose detector, its configuration and its result. The detector's impl
 * refuses a null resources folder, then builds a pipeline from the head-pose recipe for that
 * folder and the internal face-detector type. estimate continues that pipeline on a face result
 * and returns a head-pose result over it. Public calls pass through api::call or api::estimate
 * with a trace name and two message prefixes, and the getter reorders its arguments for the impl.
 */
#include "zolvex/head_pose_detector.h"

#include <string>

#include "zolvex/api/class_interface.h"
#include "zolvex/api/face_detector_impl.h"
#include "zolvex/api/head_pose_detector_impl.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {


// ---------------------------------------------------------------- config

HeadPoseDetectorConfig::HeadPoseDetectorConfig() : impl_(std::make_unique<HeadPoseDetectorConfigImpl>()) {
  api::trace("HeadPoseDetectorConfig::HeadPoseDetectorConfig");
}

ZV_MOVE_ONLY_MEMBERS(HeadPoseDetectorConfig, "HeadPoseDetectorConfig::operator=")
HeadPoseDetectorConfig::~HeadPoseDetectorConfig() { api::trace("HeadPoseDetectorConfig::~HeadPoseDetectorConfig"); }
ZV_CONFIG_FIELD(HeadPoseDetectorConfig, EFaceDetectorType, face_detector_type)

// ---------------------------------------------------------------- result

ZV_RESULT_CONSTRUCTORS(HeadPoseDetectorData)
ZV_MOVE_ONLY_MEMBERS(HeadPoseDetectorData, "HeadPoseDetectorData::operator=")
HeadPoseDetectorData::~HeadPoseDetectorData() { api::trace("HeadPoseDetectorData::~HeadPoseDetectorData"); }

// The public order (source, face id, format) becomes (source, format, face id) for the impl.
ZvHeadPose_struct HeadPoseDetectorData::get_head_pose(unsigned int source, unsigned int face_id,
                                                      ZvImageFormat_enum format) const {
  return api::call("HeadPoseDetectorData::get_head_pose", impl_,
                   {"Failed to get head pose with status: ", "Failed to get head pose"},
                   [&](const HeadPoseDetectorDataImpl& impl) { return impl.get_head_pose(source, format, face_id); });
}

// ---------------------------------------------------------------- detector

HeadPoseDetector::HeadPoseDetectorImpl::HeadPoseDetectorImpl(const HeadPoseDetectorConfig& config,
                                                             const char* resourcesPath) {
  // Refused before a string is made from it; an empty folder fails below,
  // as any folder without a face model does.
  if (resourcesPath == nullptr) {
    // Thrown before translate_failures, so this message is not prefixed again and not logged by
    // that wrapper.
    throw ZvException("Failed to create Head Pose with status: Invalid resources path", ZV_STATUS_INVALID_ARGUMENT);
  }
  api::translate_failures("Failed to create Head Pose with status: ", "Failed to create Head Pose Detector",
                          api::LogFailure::kYes, [&] {
                            // Converting the public type inside the wrapper means a refusal of it
                            // comes out with the create prefix and is logged.
                            const FaceDetectorType_enum type = internal_face_detector_type(config.get_face_detector_type());
                            pipeline_ = Pipeline::create_pipeline(recipes::head_pose(resourcesPath, type));
                          });
}

// The context is unused; the config is read only while the impl is built.
HeadPoseDetector::HeadPoseDetector(ZolvexContext& /*context*/, const HeadPoseDetectorConfig& config,
                                   const char* resources_path)
    : impl_(std::make_unique<HeadPoseDetectorImpl>(config, resources_path)) {
  api::trace("HeadPoseDetector::HeadPoseDetector");
}

ZV_MOVE_ONLY_MEMBERS(HeadPoseDetector, "HeadPoseDetector::operator=")
HeadPoseDetector::~HeadPoseDetector() { api::trace("HeadPoseDetector::~HeadPoseDetector"); }

// face_data is passed by reference to the impl, whose result continues from it.
HeadPoseDetectorData HeadPoseDetector::estimate(FaceDetectorData& face_data) {
  return api::estimate("HeadPoseDetector::estimate", impl_,
                       {"Failed to estimate Head Pose with status: ", "Failed to estimate head pose"},
                       [&](HeadPoseDetectorImpl& impl) { return impl.estimate(face_data); });
}

}  // namespace zolvex
