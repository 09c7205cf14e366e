#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zolvex/core/data_record.h"
#include "zolvex/core/types.h"

namespace zolvex {

// Per-face (and per-source) results that stages hand to one another through
// the record. A stage's contract names the ones it reads and writes.
enum class FaceResult : std::uint32_t {
  kNone = 0,
  kLandmarks = 1u << 0,        // 2-D landmarks (all and the 68-point set)
  kEyeCenters = 1u << 1,       // 2-D eye centres
  kIrisLandmarks = 1u << 2,
  kCropProperties = 1u << 3,   // face- and eye-box properties
  kFaceBox = 1u << 4,
  kEyeCrops = 1u << 5,
  kHeadPose = 1u << 6,
  kLandmarks3d = 1u << 7,      // 3-D landmarks and 3-D eye centres
  kBlink = 1u << 8,            // per-eye blink probabilities
  kGaze = 1u << 9,             // the per-source gaze estimate
  kClassification = 1u << 10,
  kPupils = 1u << 11,
};

constexpr FaceResult operator|(FaceResult a, FaceResult b) {
  return static_cast<FaceResult>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr FaceResult operator&(FaceResult a, FaceResult b) {
  return static_cast<FaceResult>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr FaceResult operator~(FaceResult a) { return static_cast<FaceResult>(~static_cast<std::uint32_t>(a)); }
constexpr bool any(FaceResult a) { return a != FaceResult::kNone; }

// The name of each result set in a, joined by ", " ("landmarks, head pose").
std::string face_result_names(FaceResult a);

// What a stage reads from the record and what it writes there. A pipeline
// checks the contracts of its list when it is built: a stage that reads a
// result which only a later stage of the same list writes is refused.
// Results no stage of the list writes are the record's input and pass.
//
// How a stage declares it: override contract(), for example
//   StageContract contract() const override {
//     return {FaceResult::kLandmarks, FaceResult::kHeadPose};  // reads, writes
//   }
// A stage that declares nothing (the default) is not checked.
struct StageContract {
  FaceResult reads = FaceResult::kNone;
  FaceResult writes = FaceResult::kNone;
};

// One processing step over the shared per-frame record. A stage that also
// follows a Subject derives from Observer as a second base.
class DataAction {
 public:
  virtual ~DataAction() = default;
  // By default apply_on_source for every source, in order, on this thread.
  virtual void apply(std::shared_ptr<DataRecord> record);
  // By default status 5: stages used per source (the default apply, the
  // parallel pipeline) override it.
  virtual void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source);
  virtual std::string get_name() = 0;
  virtual void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) = 0;
  virtual StageContract contract() const { return {}; }
};

}  // namespace zolvex
