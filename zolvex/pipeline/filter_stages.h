#pragma once

// Pipeline stages that smooth the gaze estimates a record carries.

#include <memory>

#include "zolvex/pipeline/data_action.h"

namespace zolvex {

// Smoothing stages. apply() filters get_estimation(i) for every source index
// i and writes the result back under the same id; one filter (or x/y pair)
// serves every index. dump() appends "record_id,source_id,x,y" lines to
// <get_name()>.csv in the folder of the first dump that could open it.
class SmoothingFilter : public DataAction {
 public:
  // Random-walk Kalman filter over both axes ("kalman_filter").
  static std::shared_ptr<SmoothingFilter> create_kalman_filter(double q, double r);
  // One low-pass filter per axis ("low_pass_filter"); alpha in (0, 1].
  static std::shared_ptr<SmoothingFilter> create_low_pass_filter(double alpha);
};

}  // namespace zolvex
