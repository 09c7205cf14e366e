#pragma once

// Rejects a frame whose eye centres in two calibrated views do not lie on
// each other's epipolar lines.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zolvex/core/data_action.h"
#include "zolvex/core/types.h"

namespace zolvex {

struct EpipolarConstraintFilterConfig {
  std::shared_ptr<void> owner;  // kept alive with the filter, not used
  std::uint32_t sourceA;
  std::uint32_t sourceB;
  float threshold;  // pixels
};

// Checks both eye centres of face 0 in sources A and B. The fundamental
// matrix is taken from the first record and format the filter sees (A's and
// B's intrinsics, B's extrinsics) and kept for the filter's lifetime, so a
// later change of calibration needs a new filter.
class EpipolarConstraintFilter : public DataAction {
 public:
  // A null configuration: status 2.
  explicit EpipolarConstraintFilter(const EpipolarConstraintFilterConfig* config);

  // Any distance of an eye from its epipolar line (either view, either
  // side) at or beyond the threshold: status 13, the record unchanged. Face
  // 0 missing in A or B: status 1.
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "Epipolar Constraint Filter Data Action"; }
  StageContract contract() const override { return {FaceResult::kEyeCenters, FaceResult::kNone}; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}

  // The distances of the last check: view A's left, right, then view B's.
  const std::vector<float>& last_distances() const { return distances_; }

 private:
  void validate_fundamental_metrix(DataRecord& record, ZvImageFormat_enum format);

  std::shared_ptr<void> owner_;
  cv::Mat fundamental_;
  std::uint32_t sourceA_;
  std::uint32_t sourceB_;
  float threshold_;
  bool computed_ = false;
  std::vector<float> distances_;
};

}  // namespace zolvex
