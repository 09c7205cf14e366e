#pragma once

// Pipeline stages that smooth the gaze estimates a record carries.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zolvex/core/data_action.h"
#include "zolvex/core/types.h"

namespace zolvex {

// Kinds of eye-centre smoothing stage.
enum PostProcessingType_enum : int32_t {
  ZV_POST_PROCESSING_EYE_CENTER_KALMAN_ONE_EURO = 0x1000,
};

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
  // One 1-euro filter per axis ("one_euro_filter"), time in seconds; the
  // initial point only seeds the filters' reported values.
  static std::shared_ptr<SmoothingFilter> create_one_euro_filter(double frequency, ZvPoint2d_struct initialPoint,
                                                                 double minCutoff, double derivativeCutoff,
                                                                 double beta);

  // Eye-centre stages: they smooth both eye centres of every face, not the
  // gaze estimate (see eye_center_filter.h). Any type but 0x1000: status 3.
  static std::shared_ptr<SmoothingFilter> create_eye_center_filter(PostProcessingType_enum type);
  // A complete set of nine registry values under
  // SOFTWARE\Zolvex\Eye_Center\Kalman_One_Euro_SB replaces the arguments;
  // a value that is not a number throws std::invalid_argument or
  // std::out_of_range, a history size below 1 fails with status 3.
  static std::shared_ptr<SmoothingFilter> create_eye_center_kalman_one_euro_filter(
      double q, double r, double frequency, std::vector<ZvPoint2d_struct> initialPoints, double minCutoff,
      double derivativeCutoff, double beta, double staticThreshold, double dynamicThreshold, std::size_t historySize,
      std::uint32_t numberOfSources);
};

}  // namespace zolvex
