#pragma once

// The pipelines the estimators run, one class per synchronous kind. Each is
// fully built by its constructor; stage factories fail construction with
// their own messages.

#include <cstdint>
#include <memory>
#include <string>

#include "zolvex/core/subject.h"
#include "zolvex/pipeline/estimator_config.h"
#include "zolvex/pipeline/gaze_assessor.h"
#include "zolvex/pipeline/pipeline.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex {

// The gaze model file: the config's path when it can be opened, otherwise
// <resources>/<default model of the face-detector type> (a type without a
// default model: std::out_of_range).
std::string extract_model_path(const ZvEstimatorConfig_struct* config, const std::string& resourcesFolder,
                               std::uint32_t estimatorType);

// Preprocessing, blink filter and gaze stages; gaze classification (0x20)
// adds a classificator whose grid is max_faces rows by max_sources columns.
class InferencePipelineImpl : public PipelineImpl {
 public:
  // Gaze classification without a config: status 3.
  InferencePipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                        const ZvEstimatorConfig_struct* config, std::shared_ptr<ReferenceSubject> references,
                        std::shared_ptr<Subject<double>> threshold);

  std::string get_name() override { return "InferencePipeline"; }
  std::uint32_t expected_number_of_references() const { return expectedReferences_; }

 private:
  std::uint32_t expectedReferences_ = 0;
};

// Face detection per source in parallel. After a frame without a face the
// next record is marked for a face-model reset.
class EyeDetectionPipelineImpl : public PipelineImpl {
 public:
  EyeDetectionPipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                           const ZvEstimatorConfig_struct* config);

  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "Eye Detection Pipeline"; }

 private:
  bool noFace_ = false;  // only the applying thread touches it
};

// Face, head pose, 3-D landmarks, crops and blink per source in parallel.
class FaceDetectionPipelineImpl : public PipelineImpl {
 public:
  FaceDetectionPipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                            const ZvEstimatorConfig_struct* config,
                            std::shared_ptr<Subject<ZvFaceTracking_struct>> tracking);

  std::string get_name() override { return "Face Detection Pipeline"; }
};

// Face stages, then the pupil finder on the Y8 eye crops. Failures pass
// unwrapped: the pupil finder's with its own message.
class PupilDetectionPipelineImpl : public PipelineImpl {
 public:
  PupilDetectionPipelineImpl();
  // A null config: status 3.
  PupilDetectionPipelineImpl(const std::string& resourcesFolder, const ZvEstimatorConfig_struct* config);

  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "Pupil Detection Pipeline"; }
};

}  // namespace zolvex
