#include "zolvex/pipeline/pipeline_kinds.h"

#include <fstream>
#include <map>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/async_estimator.h"
#include "zolvex/pipeline/blink_detection.h"
#include "zolvex/pipeline/bounding_boxes.h"
#include "zolvex/pipeline/classificator.h"
#include "zolvex/pipeline/crop_properties_selector.h"
#include "zolvex/pipeline/face_detector.h"
#include "zolvex/pipeline/landmarks_3d.h"
#include "zolvex/pipeline/pnp.h"
#include "zolvex/pipeline/pupil_data_action.h"
#include "zolvex/pipeline/pupil_detection.h"

namespace zolvex {

GazeSettings gaze_settings(const ZvEstimatorConfig_struct* config) {
  GazeSettings settings;
  if (config != nullptr) {
    if (config->model_path != nullptr) settings.model_path = std::string(config->model_path);
    settings.max_sources = config->max_sources;
    settings.max_faces = config->max_faces;
    settings.blink_close_ms = config->blink_close_ms;
    settings.blink_open_ms = config->blink_open_ms;
  }
  return settings;
}

DetectionSettings detection_settings(const ZvEstimatorConfig_struct* config) {
  DetectionSettings settings;
  if (config != nullptr) {
    // The detection kinds take the shorter layout through the same pointer.
    const auto* detection = reinterpret_cast<const ZvDetectionEstimatorConfig_struct*>(config);
    settings.max_sources = detection->max_sources;
    settings.max_faces = detection->max_faces;
  }
  return settings;
}

namespace {

FaceDetectorType_enum detector_type(std::uint32_t estimatorType) {
  return static_cast<FaceDetectorType_enum>(estimatorType & ZV_ESTIMATOR_FACE_DETECTOR_MASK);
}

PipelineType_enum pipeline_kind(std::uint32_t estimatorType) {
  return static_cast<PipelineType_enum>(estimatorType & ZV_ESTIMATOR_PIPELINE_MASK);
}

std::shared_ptr<DataAction> face_detector(FaceDetectorType_enum type, const std::string& folder,
                                          std::uint32_t faces, std::uint32_t sources,
                                          std::shared_ptr<Subject<ZvFaceTracking_struct>> tracking = nullptr) {
  FaceDetectorDataActionConfig config;
  config.detector_type = type;
  config.resource_path = folder;
  config.max_faces = static_cast<int32_t>(faces);
  config.number_of_sources = static_cast<int32_t>(sources);
  config.tracking_subject = std::move(tracking);
  return FaceDetectorDataAction::create_face_detector_data_action(config);
}

std::shared_ptr<DataAction> blink_detector(const std::string& folder) {
  return BlinkDetectorDataAction::create_blink_detector(ZV_ASSESSOR_TFLITE, folder + "/blink_detector_model");
}

[[noreturn]] void unknown_type() { throw ZvException("Unknown estimator type", ZV_STATUS_INVALID_ARGUMENT); }

}  // namespace

std::string extract_model_path(const ZvEstimatorConfig_struct* config, const std::string& resourcesFolder,
                               std::uint32_t estimatorType) {
  static const std::map<std::uint32_t, std::string> kModelNames = {{ZV_FACE_DETECTOR_MORVANE, "estimation_model_a"}};
  const std::string defaultPath =
      resourcesFolder + "/" + map_at(kModelNames, estimatorType & ZV_ESTIMATOR_FACE_DETECTOR_MASK);
  if (config == nullptr || config->model_path == nullptr) {
    log::info("No model path provided. Using default model");
    return defaultPath;
  }
  const std::string path(config->model_path);
  if (std::ifstream(path).is_open()) {
    log::info("Provided model path: {}", path);
    return path;
  }
  log::warn("Invalid model file path : {} Using default model.", path);
  return defaultPath;
}

std::shared_ptr<Pipeline> Pipeline::create_preprocessing_pipeline(std::uint32_t estimatorType,
                                                                  std::string resourcesFolder,
                                                                  const ZvEstimatorConfig_struct* config) {
  const GazeSettings settings = gaze_settings(config);
  const FaceDetectorType_enum type = detector_type(estimatorType);
  auto pipeline = std::make_shared<PipelineImpl>(std::vector<std::shared_ptr<DataAction>>{
      face_detector(type, resourcesFolder, settings.max_faces, settings.max_sources),
      CropPropertiesSelector::create_crop_properties_selector(pipeline_kind(estimatorType), type),
      PnpDataAction::create_pnp_data_action(resourcesFolder, type),
      CreateFaceBoundingBox::create_face_bounding_box()});
  if ((estimatorType & ZV_ESTIMATOR_NO_EYE_BOXES) == 0) {
    pipeline->push_back_data_action(CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_LEFT));
    pipeline->push_back_data_action(CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_RIGHT));
  }
  return pipeline;
}

std::shared_ptr<Pipeline> Pipeline::create_preprocessing_filter_pipeline(std::string resourcesFolder,
                                                                         const ZvEstimatorConfig_struct*,
                                                                         std::shared_ptr<Subject<double>> threshold) {
  return std::make_shared<PipelineImpl>(std::vector<std::shared_ptr<DataAction>>{
      blink_detector(resourcesFolder), BlinkValidator::create_blink_validator(std::move(threshold))});
}

InferencePipelineImpl::InferencePipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                                             const ZvEstimatorConfig_struct* config,
                                             std::shared_ptr<ReferenceSubject> references,
                                             std::shared_ptr<Subject<double>> threshold)
    : PipelineImpl({}) {
  const bool classification = pipeline_kind(estimatorType) == ZV_PIPELINE_GAZE_CLASSIFICATION;
  if (classification && config == nullptr) {
    // The classification grid comes from the config.
    throw ZvException("Failed to create inference pipeline. Estimator config is NULL", ZV_STATUS_INVALID_ARGUMENT);
  }
  push_back_data_action(create_preprocessing_pipeline(estimatorType, resourcesFolder, config));
  push_back_data_action(create_preprocessing_filter_pipeline(resourcesFolder, config, std::move(threshold)));
  auto assessor = Assessor::create_assessor(extract_model_path(config, resourcesFolder, estimatorType),
                                            std::move(references));
  auto gaze = Pipeline::create_pipeline({assessor});
  if (classification) {
    gaze->push_back_data_action(Classificator::create_classificator(config->max_faces, config->max_sources));
  }
  push_back_data_action(gaze);
  expectedReferences_ = assessor->get_number_of_references();
}

EyeDetectionPipelineImpl::EyeDetectionPipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                                                   const ZvEstimatorConfig_struct* config)
    : PipelineImpl({}) {
  const DetectionSettings settings = detection_settings(config);
  log::info("Maximum number of sources is set to {}", settings.max_sources);
  push_back_data_action(Pipeline::create_parallel_pipeline(
      {face_detector(detector_type(estimatorType), resourcesFolder, 1, settings.max_sources)}));
}

void EyeDetectionPipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  if (noFace_) {
    record->set_face_model_reset();
    noFace_ = false;
  }
  for (const auto& stage : stages_) {
    try {
      stage->apply(record);
    } catch (const ZvException& e) {
      if (e.status() == ZV_STATUS_NO_FACE) noFace_ = true;
      log::warn("{}", e.what());
      throw ZvException("Failed to estimate.", e.status());
    }
  }
}

FaceDetectionPipelineImpl::FaceDetectionPipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                                                     const ZvEstimatorConfig_struct* config,
                                                     std::shared_ptr<Subject<ZvFaceTracking_struct>> tracking)
    : PipelineImpl({}) {
  const DetectionSettings settings = detection_settings(config);
  const FaceDetectorType_enum type = detector_type(estimatorType);
  push_back_data_action(Pipeline::create_parallel_pipeline({
      face_detector(type, resourcesFolder, settings.max_faces, settings.max_sources, std::move(tracking)),
      PnpDataAction::create_pnp_data_action(resourcesFolder, type),
      Landmarks3DDataAction::create_3d_landmarks_data_action(resourcesFolder),
      CropPropertiesSelector::create_crop_properties_selector(pipeline_kind(estimatorType), type),
      CreateFaceBoundingBox::create_face_bounding_box(),
      CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_LEFT),
      CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_RIGHT),
      blink_detector(resourcesFolder),
  }));
}

PupilDetectionPipelineImpl::PupilDetectionPipelineImpl() : PipelineImpl({}) {}

PupilDetectionPipelineImpl::PupilDetectionPipelineImpl(const std::string& resourcesFolder,
                                                       const ZvEstimatorConfig_struct* config)
    : PipelineImpl({}) {
  if (config == nullptr) {
    throw ZvException("Failed to create pupil estimator pipeline. Estimator config is NULL",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  const DetectionSettings settings = detection_settings(config);
  push_back_data_action(std::make_shared<PipelineImpl>(std::vector<std::shared_ptr<DataAction>>{
      face_detector(ZV_FACE_DETECTOR_MORVANE, resourcesFolder, 1, settings.max_sources),
      CropPropertiesSelector::create_crop_properties_selector(ZV_PIPELINE_PUPIL_DETECTION, ZV_FACE_DETECTOR_MORVANE),
      PnpDataAction::create_pnp_data_action(resourcesFolder, ZV_FACE_DETECTOR_MORVANE),
      CreateFaceBoundingBox::create_face_bounding_box(),
      CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_LEFT),
      CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_RIGHT),
  }));
  PupilDetectionSegmentationAlgorithmConfig algorithm;
  algorithm.type = ZV_PUPIL_DETECTOR_SEGMENTATION;
  algorithm.assessor = dl_assessment::DLAssessmentFactory::get_assessor_from_file(
      resourcesFolder + "/pupil_detector_segmentation", ZV_DELEGATE_FROM_METADATA);
  algorithm.mask_threshold = 0.5f;
  push_back_data_action(PupilDetectorDataAction::create_pupil_detector(
      PupilDetectionAlgorithm::create_pupil_detection_algorithm(&algorithm)));
}

void PupilDetectionPipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  for (const auto& stage : stages_) stage->apply(record);
}

std::shared_ptr<Pipeline> Pipeline::create_pipeline(std::uint32_t estimatorType,
                                                    const ZvEstimatorConfig_struct* config,
                                                    std::string resourcesFolder) {
  switch (pipeline_kind(estimatorType)) {
    case ZV_PIPELINE_GAZE:
    case ZV_PIPELINE_GAZE_CLASSIFICATION:
      return std::make_shared<InferencePipelineImpl>(estimatorType, resourcesFolder, config, nullptr, nullptr);
    case ZV_PIPELINE_EYE_DETECTION:
      return std::make_shared<EyeDetectionPipelineImpl>(estimatorType, resourcesFolder, config);
    case ZV_PIPELINE_PUPIL_DETECTION:
      return std::make_shared<PupilDetectionPipelineImpl>(resourcesFolder, config);
    case ZV_PIPELINE_ASYNC:
      return std::make_shared<AsyncPipelineImpl>(estimatorType, resourcesFolder, config);
    default:
      unknown_type();
  }
}

}  // namespace zolvex
