#pragma once

// Boundary adjustment for the grid calibrator: per screen axis, one bin per
// target position (its centre is the median of the values recorded for it)
// and a boundary halfway between neighbouring bins. A value's bin index is
// the number of boundaries at or below it. Both models store themselves as
// encrypted compact JSON (calibration-model key string, stride 1).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "zolvex/calibration/estimation_algorithm.h"

namespace zolvex {

class BoundaryAdjustment : public EstimationAlgorithm<std::vector<double>, double> {
 public:
  // Untrained.
  BoundaryAdjustment(std::vector<double> boundaries, unsigned historySize, double marginWidth);
  // Restored and trained:
  // {"bin_centers","boundaries","history_size","margin_width"}. Values must be
  // finite and ascending, the history size fit 32 bits.
  BoundaryAdjustment(const std::uint8_t* model, std::size_t size);

  // A boundary is accepted only while strictly fewer than 40 % of each
  // neighbouring bin's values lie within the margin of the midpoint (status
  // 10 otherwise). No values, lists of different lengths, or values that are
  // not finite or beyond single precision: status 3. A failed fit keeps the
  // previous boundaries.
  void fit(const std::vector<double>& values, const std::vector<double>& labels) override;
  // The value is rounded to single precision; one on a boundary falls into
  // the upper bin. Untrained: status 10.
  double predict(const double& value) override;
  // Accuracy against a model fitted on the labels themselves; NaN for no
  // samples.
  double score(const std::vector<double>& values, const std::vector<double>& labels) override;

  std::vector<double> get_boundaries() const { return boundaries_; }
  std::vector<double> get_bin_centers() const { return binCenters_; }
  unsigned get_history_size() const { return historySize_; }
  double get_margin_width() const { return marginWidth_; }

  // Copies the boundaries, history size, margin width and trained flag.
  BoundaryAdjustment& operator=(const BoundaryAdjustment& other);
  BoundaryAdjustment(const BoundaryAdjustment&) = default;

 protected:
  void dump_model() override;

 private:
  std::map<double, std::vector<double>> map_data_by_labels(const std::vector<double>& values,
                                                           const std::vector<double>& labels) const;
  std::vector<double> find_bin_centers(const std::map<double, std::vector<double>>& byLabel) const;
  void map_centers_to_clusters(const std::vector<double>& centers,
                               const std::map<double, std::vector<double>>& byLabel);
  bool is_in_margin(const std::vector<double>& values, double midpoint) const;
  void init_from_buffer(const std::uint8_t* model, std::size_t size);

  std::vector<double> boundaries_;
  std::vector<double> binCenters_;
  unsigned historySize_ = 0;
  double marginWidth_ = 0.0;
  double inMarginRatioLimit_ = 0.4;
  std::map<double, std::vector<double>> clusters_;
};

namespace boundary_adjustment {

using Point = std::tuple<double, double>;  // (x, y)

class BoundaryAdjustmentContainer : public EstimationAlgorithm<std::vector<Point>, Point> {
 public:
  BoundaryAdjustmentContainer(unsigned historySize, double marginX, double marginY);
  // Restored and trained:
  // {"boundary_adjustment_x","boundary_adjustment_y","size_x","size_y"}, each
  // array the bytes (0..255) of an axis model's stored form.
  BoundaryAdjustmentContainer(const std::uint8_t* model, std::size_t size);

  void fit(const std::vector<Point>& values, const std::vector<Point>& labels) override;
  Point predict(const Point& value) override;
  double score(const std::vector<Point>& values, const std::vector<Point>& labels) override;
  // {0: x boundaries, 1: y boundaries}. Untrained: status 10.
  std::map<std::size_t, std::vector<double>> get_boundaries();
  // An untrained container with this one's history size and margins.
  std::shared_ptr<BoundaryAdjustmentContainer> make_untrained() const;

 protected:
  void dump_model() override;

 private:
  void init_from_buffer(const std::uint8_t* model, std::size_t size);

  std::shared_ptr<BoundaryAdjustment> x_;
  std::shared_ptr<BoundaryAdjustment> y_;
};

}  // namespace boundary_adjustment

}  // namespace zolvex
