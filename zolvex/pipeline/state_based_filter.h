#pragma once

// Motion-dependent smoothing of a 2-D point: the recent motion is classified
// as still, slow or fast from the spread of a sliding window, and each class
// has its own filter (Kalman when still, 1-euro when slow, none when fast).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "zolvex/pipeline/smoothing_filters.h"

namespace zolvex {

enum MobilityState : int32_t {
  ZV_MOBILITY_STATIC = 0,
  ZV_MOBILITY_DYNAMIC = 1,
  ZV_MOBILITY_FAST = 2,
  ZV_MOBILITY_UNKNOWN = 3,
};

template <typename T>
class State;

// Motion classifier over the last `historySize` samples. A sample is still
// when the population standard deviation of the window is at most the static
// threshold on both x and y, slow when at most the dynamic threshold, else
// fast. Only x and y of each sample are kept.
template <>
class State<std::vector<double>> {
 public:
  State(double staticThreshold, double dynamicThreshold, std::size_t historySize);
  virtual ~State() = default;

  // Adds the sample to the window and classifies it. Entering the still
  // state calls reset_on_state_change(ZV_MOBILITY_STATIC) first.
  virtual MobilityState calculate_state(std::vector<double> sample);
  virtual void reset_on_state_change(MobilityState /*state*/) {}
  // Empties the window; the current state is kept.
  virtual void reset();

  MobilityState get_current_state() const { return currentState_; }
  std::size_t get_window_size() const { return window_.size(); }

 protected:
  // Classifies the window as it is, without storing the result.
  MobilityState update_state();

  MobilityState currentState_ = ZV_MOBILITY_UNKNOWN;
  double staticThreshold_;
  double dynamicThreshold_;
  std::size_t historySize_;
  std::vector<std::vector<double>> window_;
};

template <typename T>
class StateBasedFilter;

// A classifier with one filter per state. Every filter sees every sample, so
// a filter that takes over has followed the signal all along.
template <>
class StateBasedFilter<std::vector<double>> : public State<std::vector<double>> {
 public:
  using Filter = BaseSmoothingFilter<std::vector<double>>;

  StateBasedFilter(double staticThreshold, double dynamicThreshold, std::size_t historySize);

  void reset_on_state_change(MobilityState state) override;

  // Runs all filters in ascending state order on their own copies of the
  // inputs and returns the current state's output (empty when that state has
  // no filter). Does not classify: call calculate_state first.
  std::vector<double> filter(const std::vector<double>& value, const std::vector<double>& timestamp);

 protected:
  std::map<MobilityState, std::shared_ptr<Filter>> filters_;
};

class StateBasedKalmanOneEuroFilter : public StateBasedFilter<std::vector<double>> {
 public:
  StateBasedKalmanOneEuroFilter(double q, double r, double frequency, double initialValue, double minCutoff,
                                double derivativeCutoff, double beta, double staticThreshold,
                                double dynamicThreshold, std::size_t historySize);
};

}  // namespace zolvex
