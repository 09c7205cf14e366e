/*
 * Implements smoothing filters behind one interface: filter with a time stamp, filter without one,
 * and reset. The low-pass filter is exponential smoothing that passes its first sample through
 * unchanged. The one-euro filter owns two low-pass filters, one for the rate of change and one for
 * the value. On each sample it recomputes their smoothing factors from the frequency implied by
 * the time stamps. The Kalman and 2-D one-euro filters take points, check that x and y exist and
 * filter only those two; bad parameters or points throw ZvException.
 */
#include "zolvex/pipeline/smoothing_filters.h"

#include <cmath>
#include <utility>

#include "zolvex/core/exception.h"

namespace zolvex {
namespace {

constexpr double kTwoPi = 6.283185307179586;

constexpr const char* kAlphaText = "Invalid smoothing parameter. alpha should be in (0.0., 1.0]";
constexpr const char* kNotImplementedText = "This method is not implemented.";
constexpr const char* kPointText = "Invalid point. At least two components (x, y) are needed.";

// Points come from callers outside the filter; fewer than x and y would be
// read out of bounds.
void require_point(const std::vector<double>& value) {
  if (value.size() < 2) {
    throw ZvException(kPointText, ZV_STATUS_INVALID_ARGUMENT);
  }
}

}  // namespace

// ---------------------------------------------------------------- low-pass

LowPassFilter::LowPassFilter(double alpha, double initialValue)
    : lastSmoothed_(initialValue), lastRaw_(initialValue) {
  set_alpha(alpha);
}

void LowPassFilter::set_alpha(double alpha) {
  // Written so that NaN fails as well.
  if (!(alpha > 0.0) || alpha > 1.0) {
    throw ZvException(kAlphaText, ZV_STATUS_INVALID_ARGUMENT);
  }
  alpha_ = alpha;
}

double LowPassFilter::filter(double alpha, double value) {
  // The new alpha is kept, so later one-argument calls use it as well; the one-euro filter relies
  // on this by passing a fresh factor with each sample.
  set_alpha(alpha);
  return filter(value);
}

double LowPassFilter::filter(double value) {
  if (!initialised_) {
    lastRaw_ = value;
    lastSmoothed_ = value;
    initialised_ = true;
    return value;
  }
  lastRaw_ = value;
  // Example: alpha 0.25, previous output 10 and sample 14 give 0.25 * 14 + 0.75 * 10 = 11; alpha 1
  // passes every sample through.
  lastSmoothed_ = alpha_ * value + (1.0 - alpha_) * lastSmoothed_;
  return lastSmoothed_;
}

void LowPassFilter::reset() {
  lastRaw_ = 0.0;
  lastSmoothed_ = 0.0;
  initialised_ = false;
}

// ---------------------------------------------------------------- one-euro

OneEuroFilter::OneEuroFilter(double frequency, double initialValue, double minCutoff, double derivativeCutoff,
                             double beta) {
  set_frequency(frequency);
  set_min_cutoff(minCutoff);
  set_derivative_cutoff(derivativeCutoff);
  set_beta(beta);
  valueFilter_ = std::make_shared<LowPassFilter>(calc_smoothing_factor(minCutoff_), initialValue);
  derivativeFilter_ = std::make_shared<LowPassFilter>(calc_smoothing_factor(derivativeCutoff_), initialValue);
}

void OneEuroFilter::set_frequency(double frequency) {
  if (!(frequency > 0.0)) {
    throw ZvException("Invalid smoothing parameter. frequency should be in > 0", ZV_STATUS_INVALID_ARGUMENT);
  }
  frequency_ = frequency;
}

void OneEuroFilter::set_min_cutoff(double minCutoff) {
  if (!(minCutoff > 0.0)) {
    throw ZvException("Invalid smoothing parameter. min cutoff should be in > 0.", ZV_STATUS_INVALID_ARGUMENT);
  }
  minCutoff_ = minCutoff;
}

void OneEuroFilter::set_derivative_cutoff(double derivativeCutoff) {
  if (!(derivativeCutoff > 0.0)) {
    throw ZvException("Invalid smoothing parameter. derivative cutoff should be in > 0.",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  derivativeCutoff_ = derivativeCutoff;
}

void OneEuroFilter::set_beta(double beta) {
  // Zero is allowed (a plain low-pass at the min cutoff); NaN is not.
  if (!(beta >= 0.0)) {
    throw ZvException("Invalid smoothing parameter. beta should be in > 0", ZV_STATUS_INVALID_ARGUMENT);
  }
  beta_ = beta;
}

double OneEuroFilter::calc_smoothing_factor(double cutoff) const {
  // alpha = 1 / (1 + frequency / (2 pi cutoff)). At 30 samples per unit and cutoff 1, tau is
  // 0.159, te is 0.0333 and alpha is about 0.173. With a positive frequency and cutoff it stays in
  // (0, 1), so set_alpha accepts it.
  const double tau = 1.0 / (kTwoPi * cutoff);
  const double te = 1.0 / frequency_;
  return 1.0 / (1.0 + tau / te);
}

double OneEuroFilter::filter(double value, double timestamp) {
  if (lastTimestamp_ > 0.0 && timestamp > 0.0) {
    // Time stamps 1.00 and 1.04 give a frequency of 25; a zero difference gives infinity, which is
    // caught below.
    const double frequency = 1.0 / std::fabs(timestamp - lastTimestamp_);
    if (!std::isfinite(frequency)) {
      // A repeated time stamp (a frame delivered twice) has no time step to
      // smooth over: the sample is left out and the last output stands.
      return valueFilter_->is_initialize() ? valueFilter_->get_last_smoothed_val() : value;
    }
    frequency_ = frequency;
  }
  // The time stamp is stored even when it is 0 or below, so the sample after one without a time
  // stamp does not update the frequency either.
  lastTimestamp_ = timestamp;

  // The rate of change is in value units per time-stamp unit and is measured against the last raw
  // sample, not the smoothed one. It is 0 for the first sample, which has nothing to compare with.
  const double dx =
      valueFilter_->is_initialize() ? frequency_ * (value - valueFilter_->get_last_raw_val()) : 0.0;
  const double edx = derivativeFilter_->filter(calc_smoothing_factor(derivativeCutoff_), dx);
  // Faster motion raises the cutoff and so the alpha: min cutoff 1, beta 0.1 and a smoothed rate
  // of 20 give a cutoff of 3.
  const double cutoff = minCutoff_ + beta_ * std::fabs(edx);
  return valueFilter_->filter(calc_smoothing_factor(cutoff), value);
}

double OneEuroFilter::filter(double /*value*/) {
  throw ZvException(kNotImplementedText, ZV_STATUS_NOT_SUPPORTED);
}

void OneEuroFilter::reset() {
  lastTimestamp_ = 0.0;
  // Both inner filters pass their next sample through, and with the time stamp back at 0 the next
  // call keeps the current frequency.
  valueFilter_->reset();
  derivativeFilter_->reset();
}

// ---------------------------------------------------------------- Kalman

KalmanFilter::KalmanFilter(double q, double r) : q_(q), r_(r) {
  // Noise variances: negative or non-finite values give NaN gains, and with
  // both at 0 the second step divides 0 by 0.
  if (!std::isfinite(q) || !std::isfinite(r) || q < 0.0 || r < 0.0 || (q == 0.0 && r == 0.0)) {
    throw ZvException("Invalid Kalman parameters. Q and R should be finite, >= 0 and not both 0.",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
}

std::vector<double> KalmanFilter::filter(std::vector<double> value, std::vector<double> /*timestamp*/) {
  return filter(std::move(value));
}

std::vector<double> KalmanFilter::filter(std::vector<double> z) {
  require_point(z);
  if (firstSample_) {
    x_ = std::move(z);
    firstSample_ = false;
    // The first sample is returned whole and P stays as it was; from the next step on, x_ holds
    // only x and y.
    return x_;
  }
  const double pPrior = p_ + q_;
  // Example: P 1, Q 0.01 and R 0.1 give a prior of 1.01 and a gain of 1.01 / 1.11 = 0.91, so the
  // output moves 91% of the way to the measurement and P becomes about 0.091.
  k_ = pPrior / (pPrior + r_);
  const double x0 = x_[0] + k_ * (z[0] - x_[0]);
  const double x1 = x_[1] + k_ * (z[1] - x_[1]);
  x_ = {x0, x1};
  p_ = (1.0 - k_) * pPrior;
  return x_;
}

void KalmanFilter::reset() {
  // The one-element x_ is never read, because the next sample replaces it before any update; the
  // gain keeps its last value.
  x_ = {0.0};
  firstSample_ = true;
  p_ = 1.0;
}

// ---------------------------------------------------------------- 2-D one-euro

OneEuroFilter2D::OneEuroFilter2D(std::shared_ptr<OneEuroFilter> xFilter, std::shared_ptr<OneEuroFilter> yFilter)
    : xFilter_(std::move(xFilter)), yFilter_(std::move(yFilter)) {
  if (!xFilter_ || !yFilter_) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
}

std::vector<double> OneEuroFilter2D::filter(std::vector<double> value, std::vector<double> timestamp) {
  require_point(value);
  if (timestamp.empty()) {
    throw ZvException("Invalid time stamp. At least one component is needed.", ZV_STATUS_INVALID_ARGUMENT);
  }
  const double x = xFilter_->filter(value[0], timestamp[0]);
  // Both axes use timestamp[0]; components beyond x and y are dropped.
  const double y = yFilter_->filter(value[1], timestamp[0]);
  return {x, y};
}

std::vector<double> OneEuroFilter2D::filter(std::vector<double> /*value*/) {
  throw ZvException(kNotImplementedText, ZV_STATUS_NOT_SUPPORTED);
}

void OneEuroFilter2D::reset() {
  xFilter_->reset();
  yFilter_->reset();
}

}  // namespace zolvex
