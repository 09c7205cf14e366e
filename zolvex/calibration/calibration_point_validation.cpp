#include "zolvex/calibration/calibration_point_validation.h"

#include <cmath>

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/math_utils.h"

namespace zolvex::calibration::utils {

CalibrationPointValidation::CalibrationPointValidation(double distanceThreshold, double fixationThreshold)
    : distanceThreshold_(distanceThreshold), fixationThreshold_(fixationThreshold) {}

void CalibrationPointValidation::update_threshold(double distanceThreshold, double fixationThreshold) {
  distanceThreshold_ = distanceThreshold;
  fixationThreshold_ = fixationThreshold;
}

bool CalibrationPointValidation::validate(const ZvPoint2d_struct& groundTruth,
                                          std::vector<std::shared_ptr<DataRecord>> records) {
  if (records.empty()) {
    return false;
  }
  std::vector<ZvPoint2d_struct> points;
  points.reserve(records.size());
  bool finite = std::isfinite(groundTruth.x) && std::isfinite(groundTruth.y);
  for (const auto& record : records) {
    if (!record) {
      throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
    }
    const ZvPoint2d_struct estimate = record->get_estimation(0);
    finite = finite && std::isfinite(estimate.x) && std::isfinite(estimate.y);
    points.push_back(estimate);
  }
  // The median's sort needs an order, which NaN does not have.
  if (!finite) {
    log::warn("The calibration point predictions are not finite");
    return false;
  }
  std::vector<ZvPoint2d_struct> sorted = points;
  const ZvPoint2d_struct median = math_utils::calculate_geometric_median(sorted, 1).front();
  if (math_utils::euclidean_distance(groundTruth, median) > distanceThreshold_) {
    log::warn("The calibration point predictions are too far : {:f},{:f}", median.x, median.y);
    return false;
  }
  double spread = 0.0;
  if (points.size() > 1) {
    const std::vector<double> distances = calculate_distance_vector(points, median);
    double mean = 0.0;
    for (double d : distances) {
      mean += d;
    }
    mean /= static_cast<double>(distances.size());
    double sum = 0.0;
    for (double d : distances) {
      sum += (d - mean) * (d - mean);
    }
    spread = std::sqrt(sum / static_cast<double>(distances.size() - 1));
  }
  if (spread > fixationThreshold_) {
    log::warn("Calibration point has no fixation");
    return false;
  }
  return true;
}

std::vector<double> CalibrationPointValidation::calculate_distance_vector(const std::vector<ZvPoint2d_struct>& points,
                                                                          const ZvPoint2d_struct& center) const {
  std::vector<double> distances;
  distances.reserve(points.size());
  for (const auto& p : points) {
    distances.push_back(math_utils::euclidean_distance(p, center));
  }
  return distances;
}

}  // namespace zolvex::calibration::utils
