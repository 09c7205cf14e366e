/*
 * Exposes a two-value Kalman smoother. The config keeps q and r in its impl, with defaults of 5
 * and 100. The filter constructor reads both values once to build the internal KalmanFilter, so
 * later config changes never reach a filter that is already built. Each estimate call checks that
 * the measurement holds exactly two values, runs the same KalmanFilter member, and copies its
 * output into a new ZvVector<double>.
 */
#include "zolvex/kalman_filter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zolvex/api/class_interface.h"
#include "zolvex/api/zv_vector_impl.h"
#include "zolvex/pipeline/smoothing_filters.h"

namespace zolvex {

class ZvKalmanFilterConfig::ZvKalmanFilterConfigImpl {
 public:
  double q = 5.0;
  double r = 100.0;
};

class ZvKalmanFilter::ZvKalmanFilterImpl {
 public:
  ZvKalmanFilterImpl(double q, double r) : filter_(q, r) {}

  common::ZvVector<double> estimate(const common::ZvVector<double>& measurement) {
    // Elements are null for an empty or moved-from vector; size then reads as 0 and falls into the
    // size error below instead of dereferencing null.
    const std::vector<double>* values = common::ZvVectorAccess<double>::elements(measurement);
    const std::size_t size = values == nullptr ? 0 : values->size();
    // The filter moves x and y only; other lengths would be read or written past.
    if (size != 2) {
      throw ZvException("Invalid measurement size: " + std::to_string(size) + " (expected 2: x and y).",
                        ZV_STATUS_INVALID_ARGUMENT);
    }
    const std::vector<double> filtered = filter_.filter(*values);
    // ZvVector<double> offers only its size constructor, move constructor, destructor and begin,
    // so the result is sized first and then filled through begin; there is no push_back or pointer
    // constructor to use.
    common::ZvVector<double> result(filtered.size());
    std::copy(filtered.begin(), filtered.end(), result.begin());
    return result;
  }

 private:
  KalmanFilter filter_;
};

// ---------------------------------------------------------------- config

ZvKalmanFilterConfig::ZvKalmanFilterConfig() : impl_(std::make_unique<ZvKalmanFilterConfigImpl>()) {}
ZvKalmanFilterConfig::ZvKalmanFilterConfig(ZvKalmanFilterConfig&& other) = default;
ZvKalmanFilterConfig& ZvKalmanFilterConfig::operator=(ZvKalmanFilterConfig&& other) = default;
ZvKalmanFilterConfig::~ZvKalmanFilterConfig() = default;

double ZvKalmanFilterConfig::get_Q_value() const { return api::checked_impl(impl_).q; }
double ZvKalmanFilterConfig::get_R_value() const { return api::checked_impl(impl_).r; }
void ZvKalmanFilterConfig::set_Q_value(double value) { api::checked_impl(impl_).q = value; }
void ZvKalmanFilterConfig::set_R_value(double value) { api::checked_impl(impl_).r = value; }

// ---------------------------------------------------------------- filter

// Invalid noise values leave with the filter's own text and status 3.
ZvKalmanFilter::ZvKalmanFilter(ZolvexContext& /*context*/, const ZvKalmanFilterConfig& config)
    : impl_(std::make_unique<ZvKalmanFilterImpl>(config.get_Q_value(), config.get_R_value())) {}
ZvKalmanFilter::ZvKalmanFilter(ZvKalmanFilter&& other) = default;
ZvKalmanFilter& ZvKalmanFilter::operator=(ZvKalmanFilter&& other) = default;
ZvKalmanFilter::~ZvKalmanFilter() = default;

common::ZvVector<double> ZvKalmanFilter::estimate(const common::ZvVector<double>& measurement) {
  ZvKalmanFilterImpl& impl = api::checked_impl(impl_);
  // checked_impl runs before translate_failures, so only the size check and the filter's own
  // failures pass through that translation, and LogFailure::kYes logs them.
  return api::translate_failures("Failed to calculate kalman filter with status: ", "Failed to estimate kalman filter",
                                 api::LogFailure::kYes, [&] { return impl.estimate(measurement); });
}

}  // namespace zolvex
