#pragma once

// Smoothing filters for per-frame outputs (gaze points, eye centres). Scalar
// filters work on doubles; point filters on std::vector<double> {x, y, ...},
// of which only x and y are filtered. One filter object belongs to one thread
// at a time: they keep per-object state and take no locks.

#include <memory>
#include <vector>

namespace zolvex {

template <typename T>
class BaseSmoothingFilter {
 public:
  virtual ~BaseSmoothingFilter() = default;
  virtual T filter(T value, T timestamp) = 0;
  virtual T filter(T value) = 0;
  virtual void reset() = 0;
};

// Exponential smoothing. The two-argument form means (alpha, value) here.
class LowPassFilter : public BaseSmoothingFilter<double> {
 public:
  // alpha in (0, 1]; the initial value is only what the accessors report
  // before the first sample, which is passed through unchanged.
  LowPassFilter(double alpha, double initialValue);

  double filter(double alpha, double value) override;
  double filter(double value) override;
  void reset() override;

  void set_alpha(double alpha);
  double get_last_raw_val() const { return lastRaw_; }
  double get_last_smoothed_val() const { return lastSmoothed_; }
  bool is_initialize() const { return initialised_; }

 private:
  double lastSmoothed_;
  double lastRaw_;
  double alpha_ = 1.0;
  bool initialised_ = false;
};

// The 1-euro filter with three local rules: the time difference is taken as
// an absolute value; a time stamp of 0 or below counts as "no time stamp"
// (the frequency then stays what it was); a sample at the same time stamp as
// the one before is left out and the last output returned. The frequency is
// in samples per time-stamp unit; callers pass seconds.
class OneEuroFilter : public BaseSmoothingFilter<double> {
 public:
  OneEuroFilter(double frequency, double initialValue, double minCutoff, double derivativeCutoff, double beta);

  double filter(double value, double timestamp) override;
  // Needs a time stamp: always fails with status 5.
  double filter(double value) override;
  // Forgets the time stamp and both inner filters; keeps the frequency.
  void reset() override;

  double get_frequency() const { return frequency_; }

 private:
  void set_frequency(double frequency);
  void set_min_cutoff(double minCutoff);
  void set_derivative_cutoff(double derivativeCutoff);
  void set_beta(double beta);
  double calc_smoothing_factor(double cutoff) const;

  double frequency_ = 0.0;
  double minCutoff_ = 0.0;
  double derivativeCutoff_ = 0.0;
  double beta_ = 0.0;
  double lastTimestamp_ = 0.0;
  std::shared_ptr<LowPassFilter> valueFilter_;
  std::shared_ptr<LowPassFilter> derivativeFilter_;
};

// Random-walk Kalman filter of a 2-D point with one scalar gain for both
// axes. Q is the process noise, R the measurement noise.
class KalmanFilter : public BaseSmoothingFilter<std::vector<double>> {
 public:
  KalmanFilter(double q, double r);

  // The time stamp is not used.
  std::vector<double> filter(std::vector<double> value, std::vector<double> timestamp) override;
  std::vector<double> filter(std::vector<double> value) override;
  // Waits for a first sample again, with P = 1.
  void reset() override;

  double get_error_estimate() const { return p_; }
  double get_gain() const { return k_; }

 private:
  bool firstSample_ = true;
  double q_;
  double r_;
  double p_ = 1.0;
  double k_ = 0.0;  // gain of the latest step, for inspection only
  std::vector<double> x_;
};

template <typename T>
class NoFilter : public BaseSmoothingFilter<T> {
 public:
  T filter(T value, T /*timestamp*/) override { return value; }
  T filter(T value) override { return value; }
  void reset() override {}
};

// Two independent 1-euro filters, both driven by timestamp[0].
class OneEuroFilter2D : public BaseSmoothingFilter<std::vector<double>> {
 public:
  OneEuroFilter2D(std::shared_ptr<OneEuroFilter> xFilter, std::shared_ptr<OneEuroFilter> yFilter);

  std::vector<double> filter(std::vector<double> value, std::vector<double> timestamp) override;
  // Needs a time stamp: always fails with status 5.
  std::vector<double> filter(std::vector<double> value) override;
  void reset() override;

 private:
  std::shared_ptr<OneEuroFilter> xFilter_;
  std::shared_ptr<OneEuroFilter> yFilter_;
};

}  // namespace zolvex
