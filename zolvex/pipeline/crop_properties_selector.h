#pragma once

// Stores, for every face, the face-box margin and shift and the eye-box
// corners and scale that the box stages read. Values per face-detector type;
// the pupil-detection pipeline asks for a face box without margin or shift.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "zolvex/core/algo_processed_data.h"
#include "zolvex/core/data_action.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex {

class CropPropertiesSelector : public DataAction {
 public:
  // A face-detector type without crop properties: status 3.
  static std::shared_ptr<CropPropertiesSelector> create_crop_properties_selector(
      PipelineType_enum pipelineType, FaceDetectorType_enum faceDetectorType);
};

class CropPropertiesSelectorImpl : public CropPropertiesSelector {
 public:
  CropPropertiesSelectorImpl(PipelineType_enum pipelineType, FaceDetectorType_enum faceDetectorType);

  // Writes into the faces already in the record; creates none.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "Crop Properties Selector"; }
  StageContract contract() const override { return {FaceResult::kNone, FaceResult::kCropProperties}; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}

  // Status 3 for a type the table lacks.
  static const std::pair<FaceBoundingBoxesProps, EyeBoundingBoxesProps>& crop_properties(
      FaceDetectorType_enum faceDetectorType);

 private:
  PipelineType_enum pipelineType_;
  FaceDetectorType_enum faceDetectorType_;
};

}  // namespace zolvex
