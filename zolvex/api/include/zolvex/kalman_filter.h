#pragma once

#include <memory>

#include "zolvex/context.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_vector.h"

namespace zolvex {

// Noise values of a ZvKalmanFilter. Neither class writes log lines.
class ZV_API ZvKalmanFilterConfig {
 public:
  // Q (process noise) 5.0, R (measurement noise) 100.0.
  ZvKalmanFilterConfig();
  ZvKalmanFilterConfig(ZvKalmanFilterConfig&& other);
  ZvKalmanFilterConfig& operator=(ZvKalmanFilterConfig&& other);
  ZvKalmanFilterConfig(const ZvKalmanFilterConfig&) = delete;
  ZvKalmanFilterConfig& operator=(const ZvKalmanFilterConfig&) = delete;
  ~ZvKalmanFilterConfig();

  double get_Q_value() const;
  double get_R_value() const;
  // Stored unchecked; a filter built from values it cannot use fails.
  void set_Q_value(double value);
  void set_R_value(double value);

 protected:
  class ZV_LOCAL ZvKalmanFilterConfigImpl;
  std::unique_ptr<ZvKalmanFilterConfigImpl> impl_;
};

// Smooths a stream of 2-D points (x, y) with one scalar gain for both axes.
class ZV_API ZvKalmanFilter {
 public:
  // Reads Q and R now: later changes to the configuration do not reach the
  // filter. The context is not kept. Negative or non-finite Q or R, or both
  // 0: status 3.
  ZvKalmanFilter(ZolvexContext& context, const ZvKalmanFilterConfig& config);
  ZvKalmanFilter(ZvKalmanFilter&& other);
  ZvKalmanFilter& operator=(ZvKalmanFilter&& other);
  ZvKalmanFilter(const ZvKalmanFilter&) = delete;
  ZvKalmanFilter& operator=(const ZvKalmanFilter&) = delete;
  ~ZvKalmanFilter();

  // The filtered point of a measurement of exactly two values (x, y),
  // in a new vector; the first measurement comes back unchanged. Any other
  // length: status 3.
  common::ZvVector<double> estimate(const common::ZvVector<double>& measurement);

 protected:
  class ZV_LOCAL ZvKalmanFilterImpl;
  std::unique_ptr<ZvKalmanFilterImpl> impl_;
};

}  // namespace zolvex
