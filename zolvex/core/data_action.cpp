/*
 * Supplies the default per-source dispatch for DataAction and turns a FaceResult bit set into
 * readable names.
 */
#include "zolvex/core/data_action.h"

#include <utility>

#include "zolvex/core/exception.h"

namespace zolvex {

void DataAction::apply(std::shared_ptr<DataRecord> record) {
  const std::uint64_t sources = record->get_number_of_sources();
  // Sources are visited from 0 upward, and a record with zero sources calls nothing. The index is
  // narrowed to 32 bits to match apply_on_source.
  for (std::uint64_t i = 0; i < sources; ++i) {
    apply_on_source(record, static_cast<std::uint32_t>(i));
  }
}

void DataAction::apply_on_source(std::shared_ptr<DataRecord>, std::uint32_t) {
  throw ZvException("The apply method is not implemented", ZV_STATUS_NOT_SUPPORTED);
}

std::string face_result_names(FaceResult a) {
  static constexpr std::pair<FaceResult, const char*> kNames[] = {
      {FaceResult::kLandmarks, "landmarks"},
      {FaceResult::kEyeCenters, "eye centres"},
      {FaceResult::kIrisLandmarks, "iris landmarks"},
      {FaceResult::kCropProperties, "crop properties"},
      {FaceResult::kFaceBox, "face box"},
      {FaceResult::kEyeCrops, "eye crops"},
      {FaceResult::kHeadPose, "head pose"},
      {FaceResult::kLandmarks3d, "3-D landmarks"},
      {FaceResult::kBlink, "blink"},
      {FaceResult::kGaze, "gaze"},
      {FaceResult::kClassification, "classification"},
      {FaceResult::kPupils, "pupils"},
  };
  std::string names;
  for (const auto& [result, name] : kNames) {
    // Names follow the table's bit order, not the order in which the flags were combined:
    // kHeadPose | kLandmarks gives "landmarks, head pose". kNone, and bits absent from the table,
    // add nothing, so the string may stay empty.
    if (any(a & result)) {
      names += names.empty() ? name : std::string(", ") + name;
    }
  }
  return names;
}

}  // namespace zolvex
