#pragma once

// Decides whether the frames of one calibration point are usable: the
// median of their gaze estimates (the estimate nearest their mean) must lie
// within the distance threshold of the target, and the estimates must stay
// steady (sample standard deviation of their distances to that median at
// most the fixation threshold). A rejection is logged as a warning; the
// caller turns false into its own failure.

#include <memory>
#include <vector>

#include "zolvex/core/types.h"

namespace zolvex {
class DataRecord;
}

namespace zolvex::calibration::utils {

class CalibrationPointValidation {
 public:
  CalibrationPointValidation(double distanceThreshold, double fixationThreshold);

  void update_threshold(double distanceThreshold, double fixationThreshold);

  // Reads the gaze estimate of face 0 of every record (a record without one
  // throws its ZvException; a null record is status 2). An empty list is
  // false without a log line; estimates or a target that are not finite
  // are false with a warning. Values equal to a threshold pass.
  bool validate(const ZvPoint2d_struct& groundTruth, std::vector<std::shared_ptr<DataRecord>> records);

  double distance_threshold() const { return distanceThreshold_; }
  double fixation_threshold() const { return fixationThreshold_; }

 private:
  std::vector<double> calculate_distance_vector(const std::vector<ZvPoint2d_struct>& points,
                                                const ZvPoint2d_struct& center) const;

  double distanceThreshold_;
  double fixationThreshold_;
};

}  // namespace zolvex::calibration::utils
