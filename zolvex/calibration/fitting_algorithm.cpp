/*
 * Fits and applies linear calibration models, keeping one model per vector separator.
 * PolynomialRegression solves ridge weights from a design matrix and its targets and stores them
 * through set_weights. Its predict multiplies new rows by those weights, and its score gives the
 * mean squared distance between rows. FittingAlgorithmContainer clones a prototype into one
 * untrained model per separator at construction. It then routes each separator's matrices in fit,
 * predict, get_model and set_model to that separator's model, and score first merges a separated
 * x/y pair into one matrix. OpenCV errors inside a model are logged and rethrown as ZvException.
 */
#include "zolvex/calibration/fitting_algorithm.h"

#include <limits>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace zolvex {

namespace {

// Returns the same header when the matrix is already double, so callers can read it with
// at<double> without a copy. Any other depth is converted; for example, a CV_32F matrix becomes a
// new CV_64F one.
cv::Mat as_double(const cv::Mat& m) {
  if (m.type() == CV_64F) {
    return m;
  }
  cv::Mat converted;
  m.convertTo(converted, CV_64F);
  return converted;
}

}  // namespace

void PolynomialRegression::fit(cv::Mat X, cv::Mat Y, double alpha) {
  try {
    const cv::Mat Xt = X.t();
    // For n samples of k features, X is n×k, so A is k×k and the weights end up k×m for m target
    // columns.
    cv::Mat A = Xt * X;
    if (alpha != 0.0) {
      // Adds alpha to every diagonal entry, including the bias column's; alpha 0 skips the
      // addition and gives plain least squares.
      A = A + alpha * cv::Mat::eye(A.size(), A.type());
    }
    // SVD inversion yields the pseudo-inverse when A is singular, for example with fewer samples
    // than features, instead of throwing.
    A = A.inv(cv::DECOMP_SVD);
    cv::Mat weights = (A * Xt) * Y;
    // Reached only when every step above succeeded, so a failed fit leaves the previous weights
    // and the trained flag untouched.
    set_weights(weights);
  } catch (const cv::Exception& e) {
    log::error("{}", e.what());
    throw ZvException("Failed to calibrate", ZV_STATUS_FAILURE);
  }
}

cv::Mat PolynomialRegression::predict(cv::Mat X) {
  try {
    if (!trained_ || weights_.empty()) {
      // The product of an empty row and empty weights would not fail by itself.
      CV_Error(cv::Error::StsNullPtr, "the model has no weights");
    }
    // X must have as many columns as weights_ has rows; otherwise the product throws, and the
    // handler below turns that into a ZvException.
    return X * weights_;
  } catch (const cv::Exception& e) {
    log::error("{}", e.what());
    throw ZvException("Failed to calibrate point", ZV_STATUS_FAILURE);
  }
}

double PolynomialRegression::score(cv::Mat A, cv::Mat B) {
  // Shapes are compared before any conversion, so matrices of different depth but equal shape are
  // accepted.
  if (A.cols != B.cols || A.rows != B.rows) {
    throw ZvException("Matrices dims are not compatible. ", ZV_STATUS_FAILURE);
  }
  const cv::Mat a = as_double(A);
  const cv::Mat b = as_double(B);
  double sum = 0.0;
  for (int r = 0; r < a.rows; ++r) {
    for (int c = 0; c < a.cols; ++c) {
      const double d = a.at<double>(r, c) - b.at<double>(r, c);
      sum += d * d;
    }
  }
  // Divides by rows, not by elements: rows (1,2) and (0,0) scored against two zero rows sum to 5
  // over 2 rows, giving 2.5. Zero rows returns NaN.
  return a.rows == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / a.rows;
}

std::shared_ptr<FittingAlgorithm> PolynomialRegression::make_untrained() const {
  return std::make_shared<PolynomialRegression>();
}

FittingAlgorithmContainer::FittingAlgorithmContainer(const std::vector<VectorSeparator>& separators,
                                                     const std::shared_ptr<FittingAlgorithm>& prototype) {
  if (!prototype) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  for (VectorSeparator separator : separators) {
    // Each separator gets its own fresh model, so training one never changes another's weights; a
    // separator listed twice simply gets a fresh model again.
    models_[separator] = prototype->make_untrained();
  }
}

void FittingAlgorithmContainer::fit(SeparatorMats X, SeparatorMats Y, std::map<VectorSeparator, double> alpha) {
  // Only X's separators are visited, so entries of Y or alpha that X lacks are ignored. The alpha
  // lookup happens after the model and Y checks have passed.
  for (const auto& [separator, x] : X) {
    auto model = models_.find(separator);
    auto y = Y.find(separator);
    if (model == models_.end() || y == Y.end()) {
      throw ZvException("Failed to fit. Wrong vector seperator type", ZV_STATUS_INVALID_ARGUMENT);
    }
    model->second->fit(x, y->second, map_at(alpha, separator));
  }
}

SeparatorMats FittingAlgorithmContainer::predict(SeparatorMats X) {
  SeparatorMats result;
  for (const auto& [separator, x] : X) {
    auto model = models_.find(separator);
    if (model == models_.end()) {
      throw ZvException("Failed to predict. Wrong vector seperator type", ZV_STATUS_INVALID_ARGUMENT);
    }
    // Separators with no input in X get no entry in the result.
    result[separator] = model->second->predict(x);
  }
  return result;
}

double FittingAlgorithmContainer::score(SeparatorMats P, SeparatorMats T) {
  // validate_vector_separators returns true on a mismatch, so true here means the two key sets
  // differ.
  if (validate_vector_separators(P, T)) {
    throw ZvException("Matrices dims are not compatible. ", ZV_STATUS_FAILURE);
  }
  const cv::Mat p = extract_mat(P);
  const cv::Mat t = extract_mat(T);
  // Both maps hold the same non-empty key set here, because extract_mat refused an empty map. The
  // first key's model therefore does the scoring; for a separated pair that is the x model,
  // scoring the merged two-column matrices.
  auto model = models_.find(P.begin()->first);
  if (model == models_.end()) {
    throw ZvException("Failed to score. Wrong vector seperator type", ZV_STATUS_INVALID_ARGUMENT);
  }
  return model->second->score(p, t);
}

SeparatorMats FittingAlgorithmContainer::get_model() {
  SeparatorMats result;
  for (const auto& [separator, model] : models_) {
    // The returned matrices share data with the models' weights, so writing into them changes the
    // models.
    result[separator] = model->get_weights();
  }
  return result;
}

void FittingAlgorithmContainer::set_model(SeparatorMats weights) {
  for (const auto& [separator, w] : weights) {
    auto model = models_.find(separator);
    if (model == models_.end()) {
      throw ZvException("Failed to set models", ZV_STATUS_INVALID_ARGUMENT);
    }
    // Marks the model trained even for an empty matrix; predict still refuses empty weights.
    model->second->set_weights(w);
  }
}

std::map<VectorSeparator, bool> FittingAlgorithmContainer::is_trained() const {
  std::map<VectorSeparator, bool> result;
  for (const auto& [separator, model] : models_) {
    result[separator] = model->is_trained();
  }
  return result;
}

cv::Mat FittingAlgorithmContainer::extract_mat(const SeparatorMats& mats) {
  if (mats.empty()) {
    throw ZvException("Failed to merge matrices. ", ZV_STATUS_INVALID_ARGUMENT);
  }
  if (!is_vector_separated(mats)) {
    // A single joint matrix, or any other key set, comes back as a deep copy of its smallest-key
    // entry.
    return mats.begin()->second.clone();
  }
  const cv::Mat x = as_double(mats.at(cross_validation::ZV_SEPARATOR_X));
  const cv::Mat y = as_double(mats.at(cross_validation::ZV_SEPARATOR_Y));
  if (x.rows != y.rows || x.cols != y.cols || x.cols < 1) {
    throw ZvException("Failed to merge matrices. ", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Each separated matrix carries its coordinate in column 0; columns past
  // the first two stay zero.
  cv::Mat merged = cv::Mat::zeros(x.rows, x.cols + y.cols, CV_64F);
  // Takes column 0 of each input: with n×1 inputs, row r becomes [x_r, y_r].
  for (int r = 0; r < x.rows; ++r) {
    merged.at<double>(r, 0) = x.at<double>(r, 0);
    merged.at<double>(r, 1) = y.at<double>(r, 0);
  }
  return merged;
}

bool FittingAlgorithmContainer::is_vector_separated(const SeparatorMats& mats) {
  return mats.size() == 2 && mats.count(cross_validation::ZV_SEPARATOR_X) == 1 &&
         mats.count(cross_validation::ZV_SEPARATOR_Y) == 1;
}

bool FittingAlgorithmContainer::validate_vector_separators(const SeparatorMats& a, const SeparatorMats& b) {
  if (a.size() != b.size()) {
    return true;
  }
  // Both maps are ordered by key, so walking them in step compares the key sets exactly.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) {
      return true;
    }
  }
  return false;
}

}  // namespace zolvex
