#pragma once

// Linear models of the polynomial calibrator. Every matrix is one channel of
// 64-bit floats (CV_64F); a design matrix has one feature row per sample, a
// weight matrix one row per feature and one column per target coordinate.

#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "zolvex/calibration/cv_scenario.h"

namespace zolvex {

using cross_validation::VectorSeparator;
using SeparatorMats = std::map<VectorSeparator, cv::Mat>;

class FittingAlgorithm {
 public:
  virtual ~FittingAlgorithm() = default;
  virtual void fit(cv::Mat X, cv::Mat Y, double alpha) = 0;
  virtual cv::Mat predict(cv::Mat X) = 0;
  virtual bool is_trained() { return trained_; }
  // A header that shares the weights (empty until trained).
  virtual cv::Mat get_weights() { return weights_; }
  virtual double score(cv::Mat A, cv::Mat B) = 0;
  // A new, untrained model of the same kind.
  virtual std::shared_ptr<FittingAlgorithm> make_untrained() const = 0;

  void set_weights(cv::Mat weights) {
    weights_ = weights;
    trained_ = true;
  }

 protected:
  cv::Mat weights_;
  bool trained_ = false;
};

// Ridge regression: W = (XᵀX + αI)⁻¹ XᵀY, every column penalised (the bias
// too). The inverse is taken by SVD, so a singular XᵀX gives the
// pseudo-inverse rather than a failure.
class PolynomialRegression : public FittingAlgorithm {
 public:
  // OpenCV failures (sizes, types): status 6 "Failed to calibrate"; the
  // weights keep their previous value.
  void fit(cv::Mat X, cv::Mat Y, double alpha) override;
  // X·W. Untrained or a wrong column count: status 6 "Failed to calibrate
  // point".
  cv::Mat predict(cv::Mat X) override;
  // Mean over rows of the squared distance between corresponding rows (no
  // square root). Different shapes: status 6. No rows: NaN.
  double score(cv::Mat A, cv::Mat B) override;
  std::shared_ptr<FittingAlgorithm> make_untrained() const override;
};

// One independent model per vector separator. Destroyed through its own type.
class FittingAlgorithmContainer {
 public:
  // Every listed separator gets its own untrained model of the prototype's
  // kind.
  FittingAlgorithmContainer(const std::vector<VectorSeparator>& separators,
                            const std::shared_ptr<FittingAlgorithm>& prototype);

  // Fits each separator of X in ascending order. A separator without a model
  // or without Y: status 3; without alpha: std::out_of_range. Separators fitted
  // before a failure stay fitted.
  virtual void fit(SeparatorMats X, SeparatorMats Y, std::map<VectorSeparator, double> alpha);
  virtual SeparatorMats predict(SeparatorMats X);
  // P and T must hold the same separators (status 6). {0, 1} are merged into
  // one two-column matrix first.
  virtual double score(SeparatorMats P, SeparatorMats T);
  virtual SeparatorMats get_model();
  virtual void set_model(SeparatorMats weights);

  std::map<VectorSeparator, bool> is_trained() const;

 protected:
  // {0: n×1, 1: n×1} → n×2 [x, y]; any other map: a copy of the smallest
  // separator's matrix. Unequal shapes or an empty map: status 3.
  virtual cv::Mat extract_mat(const SeparatorMats& mats);
  static bool is_vector_separated(const SeparatorMats& mats);
  static bool validate_vector_separators(const SeparatorMats& a, const SeparatorMats& b);

 private:
  std::map<VectorSeparator, std::shared_ptr<FittingAlgorithm>> models_;
};

}  // namespace zolvex
