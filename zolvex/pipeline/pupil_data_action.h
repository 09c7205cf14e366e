#pragma once

// Finds the pupil of each eye of each face in the Y8 image of a source and
// stores it in image pixels (crop position + the finder's crop-space result).

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "zolvex/core/algo_processed_data.h"
#include "zolvex/core/data_action.h"
#include "zolvex/pipeline/pupil_detection.h"

namespace zolvex {

class PupilDetectorDataAction : public DataAction {
 public:
  static std::shared_ptr<PupilDetectorDataAction> create_pupil_detector(
      std::shared_ptr<PupilDetectionAlgorithm> algorithm);
};

class PupilDetectorDataActionImpl : public PupilDetectorDataAction {
 public:
  explicit PupilDetectorDataActionImpl(std::shared_ptr<PupilDetectionAlgorithm> algorithm);

  // Only Y8 faces; a face stores both eyes or neither.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "pupil detector"; }
  StageContract contract() const override { return {FaceResult::kEyeCrops, FaceResult::kPupils}; }
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

 protected:
  // Crop-space {x, y, confidence}; any other result size: status 13.
  virtual ZvPupilLocation_struct calculate_pupil_center(BoundingBoxCrop& crop);

 private:
  std::shared_ptr<PupilDetectionAlgorithm> algorithm_;
  std::ofstream dump_;
};

}  // namespace zolvex
