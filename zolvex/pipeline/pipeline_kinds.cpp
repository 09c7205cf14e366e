/*
 * Builds the pipeline for an estimator type. The bits under ZV_ESTIMATOR_PIPELINE_MASK pick the
 * kind, and those under ZV_ESTIMATOR_FACE_DETECTOR_MASK pick the face detector. create_pipeline
 * dispatches to one PipelineImpl subclass per kind. Each of those constructors starts with no
 * stages and appends them through push_back_data_action, so the contract check covers every stage.
 * Limits come from the estimator config via gaze_settings or detection_settings, which keep the
 * defaults when the config is null. extract_model_path picks the model file and falls back to a
 * default under the resources folder.
 */
#include "zolvex/pipeline/pipeline_kinds.h"

#include <map>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/os_utils.h"
#include "zolvex/pipeline/async_estimator.h"
#include "zolvex/pipeline/classificator.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {

// With a null config every field keeps GazeSettings' defaults. model_path is copied only when it
// is non-null.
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
    // Only the source and face limits are read through the detection layout.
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

// options.tracking keeps its default; only the face-detection kind sets it.
recipes::FaceOptions face_options(std::uint32_t estimatorType, const std::string& folder, std::uint32_t faces,
                                  std::uint32_t sources) {
  recipes::FaceOptions options;
  options.type = detector_type(estimatorType);
  options.resources = folder;
  options.kind = pipeline_kind(estimatorType);
  options.max_faces = faces;
  options.sources = sources;
  return options;
}

[[noreturn]] void unknown_type() { throw ZvException("Unknown estimator type", ZV_STATUS_INVALID_ARGUMENT); }

}  // namespace

std::string extract_model_path(const ZvEstimatorConfig_struct* config, const std::string& resourcesFolder,
                               std::uint32_t estimatorType) {
  // The default model name is looked up by the face-detector bits alone.
  static const std::map<std::uint32_t, std::string> kModelNames = {{ZV_FACE_DETECTOR_MORVANE, "estimation_model_a"}};
  const std::string defaultPath =
      resourcesFolder + "/" + map_at(kModelNames, estimatorType & ZV_ESTIMATOR_FACE_DETECTOR_MASK);
  // A null config or null path both fall back to the default model.
  if (config == nullptr || config->model_path == nullptr) {
    log::info("No model path provided. Using default model");
    return defaultPath;
  }
  const std::string path(config->model_path);
  // A path that cannot be read is logged and replaced by the default rather than causing a throw.
  if (is_readable_file(path)) {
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
  return std::make_shared<PipelineImpl>(
      recipes::preprocessing(face_options(estimatorType, resourcesFolder, settings.max_faces, settings.max_sources),
                             (estimatorType & ZV_ESTIMATOR_NO_EYE_BOXES) == 0));
}

std::shared_ptr<Pipeline> Pipeline::create_preprocessing_filter_pipeline(std::string resourcesFolder,
                                                                         const ZvEstimatorConfig_struct*,
                                                                         std::shared_ptr<Subject<double>> threshold) {
  // The config argument is not used; only the folder and threshold shape the filter.
  return std::make_shared<PipelineImpl>(recipes::blink_filter(resourcesFolder, std::move(threshold)));
}

InferencePipelineImpl::InferencePipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                                             const ZvEstimatorConfig_struct* config,
                                             std::shared_ptr<ReferenceSubject> references,
                                             std::shared_ptr<Subject<double>> threshold)
    : PipelineImpl({}) {
  // The classificator is sized from config->max_faces and max_sources, so the config is required
  // for classification.
  const bool classification = pipeline_kind(estimatorType) == ZV_PIPELINE_GAZE_CLASSIFICATION;
  if (classification && config == nullptr) {
    // The classification grid comes from the config.
    throw ZvException("Failed to create inference pipeline. Estimator config is NULL", ZV_STATUS_INVALID_ARGUMENT);
  }
  // The order is preprocessing, then the blink filter, then gaze. Each push checks the new stage
  // against what the earlier ones write.
  push_back_data_action(create_preprocessing_pipeline(estimatorType, resourcesFolder, config));
  push_back_data_action(create_preprocessing_filter_pipeline(resourcesFolder, config, std::move(threshold)));
  auto assessor = Assessor::create_assessor(extract_model_path(config, resourcesFolder, estimatorType),
                                            std::move(references));
  // Gaze is a nested pipeline. A failure inside it is rethrown there and again by this pipeline,
  // each time with the stage's status.
  auto gaze = Pipeline::create_pipeline({assessor});
  if (classification) {
    gaze->push_back_data_action(Classificator::create_classificator(config->max_faces, config->max_sources));
  }
  push_back_data_action(gaze);
  // Taken from the assessor after it is built with the given references.
  expectedReferences_ = assessor->get_number_of_references();
}

EyeDetectionPipelineImpl::EyeDetectionPipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                                                   const ZvEstimatorConfig_struct* config)
    : PipelineImpl({}) {
  const DetectionSettings settings = detection_settings(config);
  log::info("Maximum number of sources is set to {}", settings.max_sources);
  // The face limit is fixed at 1 here; only the source limit comes from the config.
  push_back_data_action(Pipeline::create_parallel_pipeline(
      recipes::face_landmarks(face_options(estimatorType, resourcesFolder, 1, settings.max_sources))));
}

void EyeDetectionPipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  // After a frame that ended with no face, the next frame first asks the record to reset its face
  // model.
  if (noFace_) {
    record->set_face_model_reset();
    noFace_ = false;
  }
  for (const auto& stage : stages_) {
    try {
      apply_stage(*stage, record);
    } catch (const ZvException& e) {
      // apply_stage rethrows with the stage's status, so a no-face outcome is still recognised
      // here. The exception itself is rethrown unchanged.
      if (e.status() == ZV_STATUS_NO_FACE) noFace_ = true;
      throw;
    }
  }
  succeeded();
}

FaceDetectionPipelineImpl::FaceDetectionPipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                                                     const ZvEstimatorConfig_struct* config,
                                                     std::shared_ptr<Subject<ZvFaceTracking_struct>> tracking)
    : PipelineImpl({}) {
  const DetectionSettings settings = detection_settings(config);
  recipes::FaceOptions options = face_options(estimatorType, resourcesFolder, settings.max_faces, settings.max_sources);
  // Only this kind passes a tracking subject to the face-detection stages.
  options.tracking = std::move(tracking);
  push_back_data_action(Pipeline::create_parallel_pipeline(recipes::face_detection(options)));
}

// With no stages, apply does nothing.
PupilDetectionPipelineImpl::PupilDetectionPipelineImpl() : PipelineImpl({}) {}

PupilDetectionPipelineImpl::PupilDetectionPipelineImpl(const std::string& resourcesFolder,
                                                       const ZvEstimatorConfig_struct* config)
    : PipelineImpl({}) {
  if (config == nullptr) {
    throw ZvException("Failed to create pupil estimator pipeline. Estimator config is NULL",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  const DetectionSettings settings = detection_settings(config);
  push_back_data_action(std::make_shared<PipelineImpl>(recipes::preprocessing(
      face_options(ZV_PIPELINE_PUPIL_DETECTION, resourcesFolder, 1, settings.max_sources), true)));
  for (auto& stage : recipes::pupil_stage(resourcesFolder)) push_back_data_action(std::move(stage));
}

void PupilDetectionPipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  // Calls the stages directly, bypassing apply_stage. Failures are therefore neither logged nor
  // rewrapped, and succeeded() is never called.
  for (const auto& stage : stages_) stage->apply(record);
}

std::shared_ptr<Pipeline> Pipeline::create_pipeline(std::uint32_t estimatorType,
                                                    const ZvEstimatorConfig_struct* config,
                                                    std::string resourcesFolder) {
  switch (pipeline_kind(estimatorType)) {
    case ZV_PIPELINE_GAZE:
    case ZV_PIPELINE_GAZE_CLASSIFICATION:
      // The gaze kinds get null references and threshold from this entry point.
      return std::make_shared<InferencePipelineImpl>(estimatorType, resourcesFolder, config, nullptr, nullptr);
    case ZV_PIPELINE_EYE_DETECTION:
      return std::make_shared<EyeDetectionPipelineImpl>(estimatorType, resourcesFolder, config);
    case ZV_PIPELINE_PUPIL_DETECTION:
      return std::make_shared<PupilDetectionPipelineImpl>(resourcesFolder, config);
    case ZV_PIPELINE_ASYNC:
      return std::make_shared<AsyncPipelineImpl>(estimatorType, resourcesFolder, config);
    default:
      // unknown_type never returns, so no return is needed after it.
      unknown_type();
  }
}

}  // namespace zolvex
