/*
 * Classifies 2-D motion from the spread of recent samples and uses that class to choose among
 * per-class filters. State keeps a sliding window of x, y samples and compares the per-axis
 * standard deviation with two thresholds to report static, dynamic or fast. StateBasedFilter runs
 * every filter on each sample and returns the output of the class set by the last calculate_state
 * call, so calculate_state must come before filter for the same frame. The Kalman and one-euro
 * variant uses Kalman when static, 2-D one-euro when dynamic and no filtering when fast.
 */
#include "zolvex/pipeline/state_based_filter.h"

#include <algorithm>
#include <utility>

#include "zolvex/core/exception.h"
#include "zolvex/core/math_utils.h"

namespace zolvex {
namespace {

// The history size may come from a registry override; don't let a huge
// value allocate up front.
constexpr std::size_t kMaxReserve = 1024;

}  // namespace

State<std::vector<double>>::State(double staticThreshold, double dynamicThreshold, std::size_t historySize)
    : staticThreshold_(staticThreshold), dynamicThreshold_(dynamicThreshold), historySize_(historySize) {
  // NaN thresholds would classify every moving sample as fast.
  if (!(staticThreshold >= 0.0) || !(dynamicThreshold >= 0.0)) {
    throw ZvException("Invalid state parameter. thresholds should be >= 0", ZV_STATUS_INVALID_ARGUMENT);
  }
  window_.reserve(std::min(historySize, kMaxReserve));
}

MobilityState State<std::vector<double>>::calculate_state(std::vector<double> sample) {
  if (sample.size() < 2) {
    throw ZvException("Invalid point. At least two components (x, y) are needed.", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Only x and y enter the window, and the oldest sample leaves once it holds more than
  // historySize, so the spread covers at most the last historySize samples.
  sample.resize(2);
  window_.push_back(std::move(sample));
  if (window_.size() > historySize_) {
    window_.erase(window_.begin());
  }
  const MobilityState next = update_state();
  if (next != currentState_) {
    // Only a return to stillness restarts a filter: the still filter must not
    // drag in the positions from before the motion.
    if (next == ZV_MOBILITY_STATIC) {
      // Resetting the static Kalman filter here, before filter runs for the same frame, makes this
      // frame's point its first sample, which it returns unchanged.
      reset_on_state_change(ZV_MOBILITY_STATIC);
    }
    currentState_ = next;
  }
  return next;
}

MobilityState State<std::vector<double>>::update_state() {
  const std::vector<double> sd = math_utils::calculate_window_std(window_);
  // Both axes must be within a threshold: spreads of 1.5 and 3 with thresholds 2 and 4 give
  // dynamic, while 1 and 5 give fast.
  if (sd.size() < 2 || (sd[0] <= staticThreshold_ && sd[1] <= staticThreshold_)) {
    return ZV_MOBILITY_STATIC;
  }
  if (sd[0] <= dynamicThreshold_ && sd[1] <= dynamicThreshold_) {
    return ZV_MOBILITY_DYNAMIC;
  }
  return ZV_MOBILITY_FAST;
}

// Only the window is cleared; the current state stays until the next sample.
void State<std::vector<double>>::reset() { window_.clear(); }

StateBasedFilter<std::vector<double>>::StateBasedFilter(double staticThreshold, double dynamicThreshold,
                                                        std::size_t historySize)
    : State(staticThreshold, dynamicThreshold, historySize) {}

void StateBasedFilter<std::vector<double>>::reset_on_state_change(MobilityState state) {
  auto it = filters_.find(state);
  if (it != filters_.end()) {
    it->second->reset();
  }
}

std::vector<double> StateBasedFilter<std::vector<double>>::filter(const std::vector<double>& value,
                                                                  const std::vector<double>& timestamp) {
  std::vector<double> result;
  // Every filter sees every sample, so the inactive ones keep their time stamps and estimates up
  // to date; a current state with no filter gives an empty result.
  for (auto& [state, filter] : filters_) {
    std::vector<double> out = filter->filter(value, timestamp);
    if (state == currentState_) {
      result = std::move(out);
    }
  }
  return result;
}

StateBasedKalmanOneEuroFilter::StateBasedKalmanOneEuroFilter(double q, double r, double frequency,
                                                             double initialValue, double minCutoff,
                                                             double derivativeCutoff, double beta,
                                                             double staticThreshold, double dynamicThreshold,
                                                             std::size_t historySize)
    : StateBasedFilter(staticThreshold, dynamicThreshold, historySize) {
  filters_[ZV_MOBILITY_STATIC] = std::make_shared<KalmanFilter>(q, r);
  // x and y get separate one-euro filters with the same parameters.
  filters_[ZV_MOBILITY_DYNAMIC] = std::make_shared<OneEuroFilter2D>(
      std::make_shared<OneEuroFilter>(frequency, initialValue, minCutoff, derivativeCutoff, beta),
      std::make_shared<OneEuroFilter>(frequency, initialValue, minCutoff, derivativeCutoff, beta));
  filters_[ZV_MOBILITY_FAST] = std::make_shared<NoFilter<std::vector<double>>>();
}

}  // namespace zolvex
