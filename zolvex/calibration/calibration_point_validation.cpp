/*
 * Checks the frames recorded for one calibration target. It collects each record's face-0 estimate
 * and requires every value to be finite. It then takes the geometric median of the estimates and
 * compares two things with thresholds: the median's distance to the target and the spread of the
 * estimates around it. Rejections and passes go through a shared failure counter under one scope,
 * which decides which warning lines are actually written.
 */
#include "zolvex/calibration/calibration_point_validation.h"

#include <cmath>

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/math_utils.h"

namespace zolvex::calibration::utils {

namespace {

// A point that never holds still is checked again on every frame the
// asynchronous calibrator adds: each reason is written once, then at most
// once a second with its count.
constexpr const char* kScope = "calibration point validation";

bool reject(const std::string& reason, const std::string& text) {
  // Writes whatever lines the counter returns, each at the level it chose; there may be none.
  for (const auto& line : log::call_failures().failed(kScope, spdlog::level::warn, text, reason)) {
    log::write(line.level, "{}", line.text);
  }
  return false;
}

}  // namespace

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
  // Finiteness of the target and of all estimates is gathered over the whole loop, so a null
  // record still throws before any rejection is logged.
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
    return reject("not finite", "The calibration point predictions are not finite");
  }
  // The median is computed on a copy because it sorts its input, and points keeps record order for
  // the distance step.
  std::vector<ZvPoint2d_struct> sorted = points;
  const ZvPoint2d_struct median = math_utils::calculate_geometric_median(sorted, 1).front();
  if (math_utils::euclidean_distance(groundTruth, median) > distanceThreshold_) {
    return reject("too far", fmt::format("The calibration point predictions are too far : {:f},{:f}", median.x,
                                         median.y));
  }
  // With one estimate the spread stays 0, since the sample deviation divides by n - 1; a single
  // frame therefore always passes the fixation check.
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
    // Example: distances 1, 2 and 3 give mean 2, squared deviations 1 + 0 + 1 = 2, and spread
    // sqrt(2 / 2) = 1.
    spread = std::sqrt(sum / static_cast<double>(distances.size() - 1));
  }
  if (spread > fixationThreshold_) {
    return reject("no fixation", "Calibration point has no fixation");
  }
  // Reports the pass to the counter and writes any lines it returns.
  for (const auto& line : log::call_failures().succeeded(kScope)) log::write(line.level, "{}", line.text);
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
