/*
 * Implements the public gaze detector, its configuration and its result over the pipeline layer.
 * The detector's impl turns the configured face-detector type into a model path, builds an
 * assessor that shares the reference subject the impl owns, and wraps that assessor's gaze recipe
 * in a pipeline. estimate borrows the head-pose and blink results, copies the head poses into the
 * blink result's record, runs the pipeline on that record and returns a result sharing it. Public
 * methods pass through api::call or api::estimate with a trace name and two message prefixes.
 */
#include "zolvex/gaze_detector.h"

#include <map>
#include <string>

#include "zolvex/api/class_interface.h"
#include "zolvex/api/gaze_detector_impl.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/os_utils.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {

namespace {

// The default model file name for each face-detector type; a type missing here fails in map_at
// before any path is looked at.
const std::map<EFaceDetectorType, std::string> kDefaultModels = {
    {static_cast<EFaceDetectorType>(0), "estimation_model_b"},
    {static_cast<EFaceDetectorType>(1), "estimation_model_a"},
    {static_cast<EFaceDetectorType>(2), "estimation_model_a"},
};

// The model file itself, or the folder holding the type's default model.
std::string resolve_model_path(const char* location, EFaceDetectorType type) {
  // Looked up first, so an unknown type fails even when location names a readable model file.
  const std::string& name = map_at(kDefaultModels, type);
  if (location == nullptr) {
    log::info("No model path provided. Using default model");
    // A null location yields the name at the file-system root, e.g. "/estimation_model_b" for type
    // 0.
    return "/" + name;
  }
  const std::string path(location);
  if (is_readable_file(path)) {
    log::info("Provided model path: {}", path);
    return path;
  }
  // Anything not a readable file, a folder included, is taken as a folder: "res" with type 1
  // becomes "res/estimation_model_a".
  log::warn("Invalid model file path : {} Using default model.", path);
  return path + "/" + name;
}

// Copies the head pose of every face of `from` into the same face of `into`.
void join_head_poses(DataRecord& from, DataRecord& into) {
  // The loop below indexes into by from's sources, so the counts must agree.
  if (from.get_number_of_sources() != into.get_number_of_sources()) {
    throw ZvException(
        "The number of sources in blink detector data and in head pose detector data mismatch. Suppose to be equal.",
        ZV_STATUS_INVALID_ARGUMENT);
  }
  for (std::uint32_t source = 0; source < from.get_number_of_sources(); ++source) {
    // Only formats that from supports are visited; a face id of from missing in into makes map_at
    // throw, after earlier faces were already copied.
    for (const ZvImageFormat_enum format : from.get_supported_image_formats()) {
      const auto targets = into.get_algo_data(source, format);
      for (const auto& [id, face] : from.get_algo_data(source, format)) {
        // Only the head pose moves; crops and blink probabilities already in into stay as they
        // are.
        map_at(targets, id)->set_head_pose(face->get_head_pose());
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- config

GazeDetectorConfig::GazeDetectorConfig() : impl_(std::make_unique<GazeDetectorConfigImpl>()) {
  api::trace("GazeDetectorConfig::GazeDetectorConfig");
}
ZV_MOVE_ONLY_MEMBERS(GazeDetectorConfig, "GazeDetectorConfig::operator=")
GazeDetectorConfig::~GazeDetectorConfig() { api::trace("GazeDetectorConfig::~GazeDetectorConfig"); }
ZV_CONFIG_FIELD(GazeDetectorConfig, EFaceDetectorType, face_detector_type)

// ---------------------------------------------------------------- result

ZV_RESULT_CONSTRUCTORS(GazeDetectorData)
ZV_MOVE_ONLY_MEMBERS(GazeDetectorData, "GazeDetectorData::operator=")
GazeDetectorData::~GazeDetectorData() { api::trace("GazeDetectorData::~GazeDetectorData"); }

// index goes unchanged to the impl's get_estimation.
ZvPoint2d_struct GazeDetectorData::get_gaze_estimation(unsigned int index) {
  return api::call("GazeDetectorData::get_gaze_estimation", impl_,
                   {"Failed to get gaze estimation with status: ", "Failed to get gaze estimation"},
                   [&](const GazeDetectorDataImpl& impl) { return impl.get_estimation(index); });
}

// ---------------------------------------------------------------- detector

GazeDetector::GazeDetectorImpl::GazeDetectorImpl(const GazeDetectorConfig& config, const char* modelLocation) {
  // Every step runs inside translate_failures, so a failure in path resolution, assessor creation
  // or pipeline building is logged and reported with the create prefix.
  api::translate_failures("Failed to create gaze detector with status: ", "Failed to create gaze detector",
                          api::LogFailure::kYes, [&] {
                            const std::string path = resolve_model_path(modelLocation, config.get_face_detector_type());
                            // The assessor shares references_, so reference sets given to that
                            // subject later reach this detector's gaze stage; the expected count
                            // is read once here and kept.
                            const auto assessor = Assessor::create_assessor(path, references_);
                            expectedReferences_ = assessor->get_number_of_references();
                            pipeline_ = Pipeline::create_pipeline(recipes::gaze(assessor));
                          });
}

GazeDetector::GazeDetectorImpl::~GazeDetectorImpl() { references_->detach_all(); }

GazeDetectorData GazeDetector::GazeDetectorImpl::estimate(HeadPoseDetectorData& headPoseData,
                                                          BlinkDetectorData& blinkData) {
  // Given back in the opposite order: the blink result first.
  Borrowed<HeadPoseDetectorData> headPose(headPoseData);
  Borrowed<BlinkDetectorData> blink(blinkData);
  // The blink result's record is the one the pipeline writes into and the returned result shares.
  std::shared_ptr<DataRecord> record = blink.record();
  // Head poses are joined before apply, because the gaze stage works on the blink record alone.
  join_head_poses(*headPose.record(), *record);
  // A throw here unwinds both Borrowed guards, so both arguments are given back before it leaves.
  pipeline_->apply(record);
  return data_record_2_data_api_object<GazeDetectorData>(std::move(record));
}

// The context is unused and the config is read only while the impl is built.
GazeDetector::GazeDetector(ZolvexContext& /*context*/, const GazeDetectorConfig& config, const char* model_path)
    : impl_(std::make_unique<GazeDetectorImpl>(config, model_path)) {
  api::trace("GazeDetector::GazeDetector");
}

ZV_MOVE_ONLY_MEMBERS(GazeDetector, "GazeDetector::operator=")
GazeDetector::~GazeDetector() { api::trace("GazeDetector::~GazeDetector"); }

// api::estimate is used here instead of api::call, which serves the result's getters.
GazeDetectorData GazeDetector::estimate(HeadPoseDetectorData& head_pose_data, BlinkDetectorData& blink_data) {
  return api::estimate("GazeDetector::estimate", impl_,
                       {"Failed to estimate gaze with status: ", "Failed to estimate gaze"},
                       [&](GazeDetectorImpl& impl) { return impl.estimate(head_pose_data, blink_data); });
}

}  // namespace zolvex
