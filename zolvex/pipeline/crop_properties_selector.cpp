/*
 * Writes crop settings into every face of a source so the face-box and eye-box stages can read
 * them from the face. The settings come from a static table keyed by face-detector type. The
 * pupil-detection pipeline overrides the face margin and shift with zero. The constructor looks
 * the type up once, so an unknown detector fails when the stage is created rather than on a frame.
 */
#include "zolvex/pipeline/crop_properties_selector.h"

#include <map>

#include "zolvex/core/exception.h"

namespace zolvex {

std::shared_ptr<CropPropertiesSelector> CropPropertiesSelector::create_crop_properties_selector(
    PipelineType_enum pipelineType, FaceDetectorType_enum faceDetectorType) {
  return std::make_shared<CropPropertiesSelectorImpl>(pipelineType, faceDetectorType);
}

// Returns a reference into a function-local static table, so the reference stays valid for the
// rest of the program.
const std::pair<FaceBoundingBoxesProps, EyeBoundingBoxesProps>& CropPropertiesSelectorImpl::crop_properties(
    FaceDetectorType_enum faceDetectorType) {
  // Built on first use, so no other static's initialisation order matters.
  static const std::map<FaceDetectorType_enum, std::pair<FaceBoundingBoxesProps, EyeBoundingBoxesProps>> table = {
      {ZV_FACE_DETECTOR_MORVANE, {FaceBoundingBoxesProps{0.13, -0.14}, EyeBoundingBoxesProps{{36, 39, 42, 45}, 0.25}}},
  };
  const auto it = table.find(faceDetectorType);
  // Only the types listed in the table are accepted; any other type gets an invalid-argument
  // status.
  if (it == table.end()) {
    throw ZvException("Invalid face detector type", ZV_STATUS_INVALID_ARGUMENT);
  }
  return it->second;
}

CropPropertiesSelectorImpl::CropPropertiesSelectorImpl(PipelineType_enum pipelineType,
                                                       FaceDetectorType_enum faceDetectorType)
    : pipelineType_(pipelineType), faceDetectorType_(faceDetectorType) {
  crop_properties(faceDetectorType_);  // refuse an unknown type now, not per frame
}

void CropPropertiesSelectorImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  // Binding by reference avoids copying the table entry on every frame; only the face props may be
  // replaced, by value.
  const auto& [faceProps, eyeProps] = crop_properties(faceDetectorType_);
  // Pupil detection crops the face as found.
  const FaceBoundingBoxesProps face =
      pipelineType_ == ZV_PIPELINE_PUPIL_DETECTION ? FaceBoundingBoxesProps{0.0, 0.0} : faceProps;
  // Only faces already present for this source are changed. A source without faces is left
  // untouched.
  for_each_face(*record, source, [&](std::uint32_t, ZvImageFormat_enum, std::uint32_t, const auto& data) {
    data->set_face_bounding_box_props(face);
    data->set_eye_bounding_box_props(eyeProps);
  });
}

}  // namespace zolvex
