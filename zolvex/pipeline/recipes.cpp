/*
 * Builds the named stage lists as plain vectors of shared stage objects and leaves the choice of
 * pipeline to the caller. Small builders each create one or two stages through the factories of
 * the stage classes. Larger recipes join them in a fixed order with operator+ or push_back: face
 * or iris detection first, then crop properties, head pose, 3-D landmarks and boxes, with eye and
 * blink stages last. FaceOptions fills the detector config and picks the crop properties; the
 * other builders take only the resources folder and, where needed, the detector type.
 */
#include "zolvex/pipeline/recipes.h"

#include <utility>

#include "zolvex/pipeline/blink_detection.h"
#include "zolvex/pipeline/bounding_boxes.h"
#include "zolvex/pipeline/crop_properties_selector.h"
#include "zolvex/pipeline/face_detector.h"
#include "zolvex/pipeline/landmarks_3d.h"
#include "zolvex/pipeline/pnp.h"
#include "zolvex/pipeline/pupil_data_action.h"
#include "zolvex/pipeline/pupil_detection.h"

namespace zolvex::recipes {

namespace {

// The selector is chosen by the options' pipeline kind and detector type; pupils() passes the
// pupil kind itself instead.
std::shared_ptr<DataAction> crop_properties(const FaceOptions& options) {
  return CropPropertiesSelector::create_crop_properties_selector(options.kind, options.type);
}

}  // namespace

// Taking a by value copies the left list and appends b after it, so {face} + {left, right} gives
// {face, left, right} and neither operand changes.
Stages operator+(Stages a, const Stages& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Stages are built in list order (their failures and log lines come in that
// order); the operands of + would be evaluated in any order.
Stages face_landmarks(const FaceOptions& options) {
  FaceDetectorDataActionConfig config;
  config.detector_type = options.type;
  config.resource_path = options.resources;
  // The counts are unsigned in FaceOptions and are converted to the signed 32-bit fields of the
  // detector config.
  config.max_faces = static_cast<std::int32_t>(options.max_faces);
  config.number_of_sources = static_cast<std::int32_t>(options.sources);
  config.tracking_subject = options.tracking;
  // With iris set, the iris detector is built from the same config and takes the face detector's
  // place instead of being added to it.
  if (options.iris) {
    return {FaceDetectorDataAction::create_iris_detector_data_action(config)};
  }
  return {FaceDetectorDataAction::create_face_detector_data_action(config)};
}

Stages face(const FaceOptions& options) {
  Stages stages = face_landmarks(options);
  stages.push_back(crop_properties(options));
  stages.push_back(CreateFaceBoundingBox::create_face_bounding_box());
  return stages;
}

Stages head_pose(const std::string& resources, FaceDetectorType_enum type) {
  return {PnpDataAction::create_pnp_data_action(resources, type)};
}

Stages landmarks_3d(const std::string& resources) {
  return {Landmarks3DDataAction::create_3d_landmarks_data_action(resources)};
}

Stages triangulation() { return {TriangulationDataAction::create_triangulation_data_action()}; }

Stages eye_boxes() {
  return {CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_LEFT), CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_RIGHT)};
}

Stages blink(const std::string& resources) {
  // The model is looked up in the subfolder blink_detector_model of the resources folder and run
  // through the TFLite assessor.
  return {BlinkDetectorDataAction::create_blink_detector(ZV_ASSESSOR_TFLITE, resources + "/blink_detector_model")};
}

Stages eye_blink(const std::string& resources) { return eye_boxes() + blink(resources); }

Stages blink_filter(const std::string& resources, std::shared_ptr<Subject<double>> threshold) {
  Stages stages = blink(resources);
  stages.push_back(BlinkValidator::create_blink_validator(std::move(threshold)));
  return stages;
}

Stages gaze(std::shared_ptr<DataAction> gazeStage) {
  // The validator gets no threshold subject and always runs ahead of the given gaze stage.
  return {BlinkValidator::create_blink_validator(nullptr), std::move(gazeStage)};
}

Stages pupil_stage(const std::string& resources) {
  PupilDetectionSegmentationAlgorithmConfig algorithm;
  algorithm.type = ZV_PUPIL_DETECTOR_SEGMENTATION;
  // The assessor is loaded from the pupil_detector_segmentation file while the list is built, with
  // its delegate taken from the model's metadata.
  algorithm.assessor = dl_assessment::DLAssessmentFactory::get_assessor_from_file(
      resources + "/pupil_detector_segmentation", ZV_DELEGATE_FROM_METADATA);
  algorithm.mask_threshold = 0.5f;
  return {PupilDetectorDataAction::create_pupil_detector(
      PupilDetectionAlgorithm::create_pupil_detection_algorithm(&algorithm))};
}

Stages pupils(const std::string& resources, FaceDetectorType_enum type) {
  // Here the crop properties ignore FaceOptions and always use the pupil-detection kind.
  Stages stages = {CropPropertiesSelector::create_crop_properties_selector(ZV_PIPELINE_PUPIL_DETECTION, type)};
  stages = stages + eye_boxes();
  return stages + pupil_stage(resources);
}

Stages preprocessing(const FaceOptions& options, bool eyeBoxes) {
  Stages stages = face_landmarks(options);
  stages.push_back(crop_properties(options));
  // Head pose comes before the face box here; face_detection also puts the 3-D landmarks ahead of
  // the crop properties.
  stages = stages + head_pose(options.resources, options.type);
  stages.push_back(CreateFaceBoundingBox::create_face_bounding_box());
  return eyeBoxes ? stages + eye_boxes() : stages;
}

Stages face_detection(const FaceOptions& options) {
  Stages stages = face_landmarks(options);
  stages = stages + head_pose(options.resources, options.type);
  stages = stages + landmarks_3d(options.resources);
  stages.push_back(crop_properties(options));
  stages.push_back(CreateFaceBoundingBox::create_face_bounding_box());
  return stages + eye_blink(options.resources);
}

}  // namespace zolvex::recipes
