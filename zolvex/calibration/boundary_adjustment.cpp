/*
 * Fits a one-dimensional bin classifier and pairs two of them into a point calibrator, one per
 * screen axis. Fitting groups values by label, takes each group's median as a bin center, and puts
 * a boundary halfway between neighbouring centers once a margin test passes; prediction counts the
 * boundaries at or below the value. Each axis model saves itself as an encrypted JSON document,
 * and the container saves a document that holds both axes' saved bytes and their lengths. Readers
 * parse every field into locals before assigning any member, so a failing read leaves the object's
 * earlier state untouched.
 */
#include "zolvex/calibration/boundary_adjustment.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "zolvex/calibration/model_json.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace zolvex {

using model_json::Json;
using model_json::member;

namespace {

constexpr const char* kBinCenters = "bin_centers";
constexpr const char* kBoundaries = "boundaries";
constexpr const char* kHistorySize = "history_size";
constexpr const char* kMarginWidth = "margin_width";
constexpr const char* kModelX = "boundary_adjustment_x";
constexpr const char* kModelY = "boundary_adjustment_y";
constexpr const char* kSizeX = "size_x";
constexpr const char* kSizeY = "size_y";

const char* const kNotTrained = "Boundary adjustment failed. Could not predict because calibration is not trained.";

// Rounds to single precision; values beyond its range saturate to infinity
// (a plain conversion of those has no defined result).
double to_single(double v) {
  if (v > FLT_MAX) {
    return std::numeric_limits<double>::infinity();
  }
  if (v < -FLT_MAX) {
    return -std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(static_cast<float>(v));
}

// Finite values beyond single range would become infinite in to_single, so they are rejected as
// well.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

[[noreturn]] void throw_invalid_model() { throw ZvException("Invalid size or model", ZV_STATUS_INVALID_ARGUMENT); }

// Ascending order is required because predict walks boundaries from the lowest and stops at the
// first one above the value.
std::vector<double> read_ascending(Json& document, const char* key) {
  std::vector<double> values = model_json::read_finite_array(member(document, key), key);
  if (!std::is_sorted(values.begin(), values.end())) {
    model_json::throw_invalid((std::string("\"") + key + "\" is not ascending").c_str());
  }
  return values;
}

// The first `size` bytes of an array of integers 0..255.
std::vector<std::uint8_t> read_bytes(Json& document, const char* key, std::int64_t size) {
  const Json& array = member(document, key);
  // The stored length may be shorter than the array: with size 3 and five elements only the first
  // three are read.
  if (!array.is_array() || static_cast<std::uint64_t>(size) > array.size()) {
    throw_invalid_model();
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
    const Json& element = array[i];
    if (!element.is_number_integer() || element.get<std::int64_t>() < 0 || element.get<std::int64_t>() > 255) {
      throw_invalid_model();
    }
    bytes.push_back(static_cast<std::uint8_t>(element.get<std::int64_t>()));
  }
  return bytes;
}

// The share of samples whose bin is the one the reference, fitted on the
// labels themselves, gives their label.
template <typename Model, typename Value>
double accuracy(Model& model, Model& reference, const std::vector<Value>& values, const std::vector<Value>& labels) {
  // The reference is fitted with labels as both inputs and targets, so each label's bin comes from
  // boundaries between the labels themselves.
  reference.fit(labels, labels);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (model.predict(values[i]) == reference.predict(labels[i])) {
      ++hits;
    }
  }
  // Four samples with three matching bins give 0.75; callers return before this point when there
  // are no samples.
  return static_cast<double>(hits) / static_cast<double>(values.size());
}

}  // namespace

BoundaryAdjustment::BoundaryAdjustment(std::vector<double> boundaries, unsigned historySize, double marginWidth)
    : boundaries_(std::move(boundaries)), historySize_(historySize), marginWidth_(marginWidth) {}

BoundaryAdjustment::BoundaryAdjustment(const std::uint8_t* model, std::size_t size) { init_from_buffer(model, size); }

BoundaryAdjustment& BoundaryAdjustment::operator=(const BoundaryAdjustment& other) {
  boundaries_ = other.boundaries_;
  historySize_ = other.historySize_;
  marginWidth_ = other.marginWidth_;
  // Bin centers and clusters are not part of this copy.
  trained_ = other.trained_;
  return *this;
}

void BoundaryAdjustment::init_from_buffer(const std::uint8_t* model, std::size_t size) {
  // History size, margin, boundaries and centers must all parse before any member changes.
  Json document = model_json::decrypt_document(model, size);
  const auto historySize = static_cast<unsigned>(model_json::read_integer(
      member(document, kHistorySize), kHistorySize, 0, std::numeric_limits<std::uint32_t>::max(), true));
  const double marginWidth = model_json::read_finite(member(document, kMarginWidth), kMarginWidth);
  std::vector<double> boundaries = read_ascending(document, kBoundaries);
  std::vector<double> binCenters = read_ascending(document, kBinCenters);
  historySize_ = historySize;
  marginWidth_ = marginWidth;
  boundaries_ = std::move(boundaries);
  binCenters_ = std::move(binCenters);
  clusters_.clear();
  // A loaded model counts as trained, so predict works at once; clusters stay empty until the next
  // fit.
  trained_ = true;
}

std::map<double, std::vector<double>> BoundaryAdjustment::map_data_by_labels(const std::vector<double>& values,
                                                                             const std::vector<double>& labels) const {
  std::map<double, std::vector<double>> byLabel;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Duplicate labels share one entry; values keep their input order within it.
    byLabel[labels[i]].push_back(values[i]);
  }
  return byLabel;
}

std::vector<double> BoundaryAdjustment::find_bin_centers(const std::map<double, std::vector<double>>& byLabel) const {
  std::vector<double> centers;
  for (const auto& [label, values] : byLabel) {
    if (values.empty()) {
      throw ZvException("Boundary adjustment failed. Could not find bin centers.", ZV_STATUS_INVALID_ARGUMENT);
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    // Odd counts take the middle element, even counts the mean of the two middle ones: values
    // {1,3,2} give 2, values {5,7} give 6.
    centers.push_back(sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) * 0.5);
  }
  std::sort(centers.begin(), centers.end());
  return centers;
}

void BoundaryAdjustment::map_centers_to_clusters(const std::vector<double>& centers,
                                                 const std::map<double, std::vector<double>>& byLabel) {
  clusters_.clear();
  auto label = byLabel.begin();
  // Pairs the i-th smallest center with the values of the i-th smallest label; the map iterates
  // labels in ascending order.
  for (std::size_t i = 0; i < centers.size() && label != byLabel.end(); ++i, ++label) {
    clusters_[centers[i]] = label->second;
  }
}

bool BoundaryAdjustment::is_in_margin(const std::vector<double>& values, double midpoint) const {
  std::size_t near = 0;
  for (double v : values) {
    if (std::fabs(v - midpoint) < marginWidth_) {
      ++near;
    }
  }
  // Returns true while the share of values closer than marginWidth_ to the midpoint stays below
  // inMarginRatioLimit_; an empty group is never passed here, since find_bin_centers rejects it.
  return inMarginRatioLimit_ > static_cast<double>(near) / static_cast<double>(values.size());
}

// One label gives one center and no boundaries, so every later prediction is bin 0.
void BoundaryAdjustment::fit(const std::vector<double>& values, const std::vector<double>& labels) {
  if (values.size() != labels.size()) {
    throw ZvException("Boundary adjustment failed. Data and targets sizes are not equal", ZV_STATUS_INVALID_ARGUMENT);
  }
  if (values.empty()) {
    throw ZvException("Boundary adjustment failed. No calibration data.", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Sorting and map keys need an order: no NaN, no infinity.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!usable(values[i]) || !usable(labels[i])) {
      throw ZvException("Boundary adjustment failed. Data holds values that are not finite.",
                        ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  const auto byLabel = map_data_by_labels(values, labels);
  binCenters_ = find_bin_centers(byLabel);
  map_centers_to_clusters(binCenters_, byLabel);
  std::vector<double> boundaries;
  for (std::size_t i = 0; i + 1 < binCenters_.size(); ++i) {
    const double a = binCenters_[i];
    const double b = binCenters_[i + 1];
    const double midpoint = (a + b) * 0.5;
    // Both neighbouring clusters must pass; one crowded around the midpoint fails the whole fit
    // and leaves the old boundaries in place.
    if (!is_in_margin(clusters_.at(a), midpoint) || !is_in_margin(clusters_.at(b), midpoint)) {
      throw ZvException("Boundary adjustment failed. Could not find boundaries with input data.",
                        ZV_STATUS_CALIBRATION_FAILED);
    }
    // Continuing the median example, centers 2 and 6 give one boundary at 4.
    boundaries.push_back(to_single(midpoint));
  }
  boundaries_ = std::move(boundaries);
  trained_ = true;
}

// Predictions are bin indices, not coordinates.
double BoundaryAdjustment::predict(const double& value) {
  if (!trained_) {
    throw ZvException(kNotTrained, ZV_STATUS_CALIBRATION_FAILED);
  }
  // Converted to single precision so the value is compared at the precision of the fitted
  // boundaries.
  const double v = to_single(value);
  std::size_t bin = 0;
  // With boundaries [4], 3.9 gives bin 0 and 4 gives bin 1, since a value equal to a boundary
  // falls into the upper bin.
  while (bin < boundaries_.size() && boundaries_[bin] <= v) {
    ++bin;
  }
  return static_cast<double>(bin);
}

double BoundaryAdjustment::score(const std::vector<double>& values, const std::vector<double>& labels) {
  if (!trained_) {
    throw ZvException(kNotTrained, ZV_STATUS_CALIBRATION_FAILED);
  }
  if (values.size() != labels.size()) {
    throw ZvException("Boundary adjustment failed. Data and targets sizes are not equal", ZV_STATUS_INVALID_ARGUMENT);
  }
  if (values.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // The reference gets no boundaries; accuracy fits it before use.
  BoundaryAdjustment reference({}, historySize_, marginWidth_);
  return accuracy(*this, reference, values, labels);
}

void BoundaryAdjustment::dump_model() {
  Json document;
  document[kBinCenters] = binCenters_;
  document[kBoundaries] = boundaries_;
  // The saved document has no clusters and no trained flag; loading sets trained itself.
  document[kHistorySize] = historySize_;
  document[kMarginWidth] = marginWidth_;
  model_ = model_json::encrypt_document(document);
}

namespace boundary_adjustment {

BoundaryAdjustmentContainer::BoundaryAdjustmentContainer(unsigned historySize, double marginX, double marginY)
    : x_(std::make_shared<BoundaryAdjustment>(std::vector<double>{}, historySize, marginX)),
      y_(std::make_shared<BoundaryAdjustment>(std::vector<double>{}, historySize, marginY)) {}

// Both axis models are rebuilt from the bytes, replacing the ones the other constructor would
// create.
BoundaryAdjustmentContainer::BoundaryAdjustmentContainer(const std::uint8_t* model, std::size_t size) {
  init_from_buffer(model, size);
}

void BoundaryAdjustmentContainer::init_from_buffer(const std::uint8_t* model, std::size_t size) {
  Json document = model_json::decrypt_document(model, size);
  constexpr std::int64_t kMaxCount = std::int64_t{1} << 53;
  // Each size bounds how many bytes of its array are read, so the array may hold more.
  const std::int64_t sizeX = model_json::read_integer(member(document, kSizeX), kSizeX, 0, kMaxCount);
  const std::vector<std::uint8_t> bytesX = read_bytes(document, kModelX, sizeX);
  const std::int64_t sizeY = model_json::read_integer(member(document, kSizeY), kSizeY, 0, kMaxCount);
  const std::vector<std::uint8_t> bytesY = read_bytes(document, kModelY, sizeY);
  auto x = std::make_shared<BoundaryAdjustment>(bytesX.data(), bytesX.size());
  // Either axis failing to parse throws before x_ or y_ is replaced.
  auto y = std::make_shared<BoundaryAdjustment>(bytesY.data(), bytesY.size());
  x_ = std::move(x);
  y_ = std::move(y);
  trained_ = true;
}

void BoundaryAdjustmentContainer::fit(const std::vector<Point>& values, const std::vector<Point>& labels) {
  log::trace("Calibration fitting started.");
  if (values.size() != labels.size()) {
    throw ZvException("Boundary adjustment failed. Data and targets' size are not equal", ZV_STATUS_INVALID_ARGUMENT);
  }
  std::vector<double> valuesX, valuesY, labelsX, labelsY;
  for (std::size_t i = 0; i < values.size(); ++i) {
    valuesX.push_back(std::get<0>(values[i]));
    valuesY.push_back(std::get<1>(values[i]));
    labelsX.push_back(std::get<0>(labels[i]));
    labelsY.push_back(std::get<1>(labels[i]));
  }
  // The x axis is fitted first: if y then throws, x keeps its new fit while trained_ keeps its
  // previous value.
  x_->fit(valuesX, labelsX);
  y_->fit(valuesY, labelsY);
  trained_ = true;
  log::trace("Calibration fitting completed.");
}

Point BoundaryAdjustmentContainer::predict(const Point& value) {
  // No check of trained_ here; each axis throws its own error when untrained.
  return {x_->predict(std::get<0>(value)), y_->predict(std::get<1>(value))};
}

double BoundaryAdjustmentContainer::score(const std::vector<Point>& values, const std::vector<Point>& labels) {
  if (!trained_) {
    throw ZvException("Score Failed. Can't use score because boundary adjustment calibrator is not ready yet.",
                      ZV_STATUS_CALIBRATION_FAILED);
  }
  if (values.size() != labels.size()) {
    throw ZvException("Boundary adjustment failed. Data and targets' size are not equal", ZV_STATUS_INVALID_ARGUMENT);
  }
  if (values.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Its history size comes from x only; y contributes just its margin.
  BoundaryAdjustmentContainer reference(x_->get_history_size(), x_->get_margin_width(), y_->get_margin_width());
  return accuracy(*this, reference, values, labels);
}

// Same settings as this container, with nothing fitted.
std::shared_ptr<BoundaryAdjustmentContainer> BoundaryAdjustmentContainer::make_untrained() const {
  return std::make_shared<BoundaryAdjustmentContainer>(x_->get_history_size(), x_->get_margin_width(),
                                                       y_->get_margin_width());
}

std::map<std::size_t, std::vector<double>> BoundaryAdjustmentContainer::get_boundaries() {
  if (!trained_) {
    throw ZvException(
        "Could not get boundaries. Can't use get boundaries because boundary adjustment calibrator is not ready yet.",
        ZV_STATUS_CALIBRATION_FAILED);
  }
  // Key 0 holds the x boundaries and key 1 the y boundaries.
  return {{0, x_->get_boundaries()}, {1, y_->get_boundaries()}};
}

void BoundaryAdjustmentContainer::dump_model() {
  std::vector<std::uint8_t> bytesX(x_->get_buffer_model_size());
  x_->get_model_to_buffer(bytesX.data(), bytesX.size());
  std::vector<std::uint8_t> bytesY(y_->get_buffer_model_size());
  y_->get_model_to_buffer(bytesY.data(), bytesY.size());
  Json document;
  document[kModelX] = bytesX;
  document[kModelY] = bytesY;
  // Lengths are stored next to the arrays so that init_from_buffer reads exactly these bytes back.
  document[kSizeX] = static_cast<std::uint64_t>(bytesX.size());
  document[kSizeY] = static_cast<std::uint64_t>(bytesY.size());
  model_ = model_json::encrypt_document(document);
}

}  // namespace boundary_adjustment

}  // namespace zolvex
