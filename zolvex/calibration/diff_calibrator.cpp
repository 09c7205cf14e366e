/*
 * Collects cloned data records per ground-truth point, checks each point against distance and
 * fixation thresholds, and on failure counts retries and attempts while widening those thresholds.
 * At the end it finds the entry in the decrypted reference mapping that matches the estimator's
 * reference count and the number of collected points. It turns that entry's indexes into collected
 * points, in map order, picks each point's records by geometric median and hands them to the
 * estimator. records_ and current_ are shared state: start_calibration_point must run before
 * add_calibration_data and end_calibration_point for that point, and end_calibration comes after
 * all points.
 */
#include "zolvex/calibration/diff_calibrator.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "zolvex/core/data_record.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/math_utils.h"
#include "zolvex/core/os_utils.h"
#include "zolvex/pipeline/estimator.h"

namespace zolvex::calibration {

namespace {

using Json = nlohmann::json;

[[noreturn]] void throw_invalid_model() {
  throw ZvException("Invalid calibration model", ZV_STATUS_INVALID_ARGUMENT);
}

std::string read_resource(const std::string& path) {
  // A missing file reads as empty and fails in the decryption; a folder, pipe
  // or device in its place is refused as every other resource reader does.
  std::error_code error;
  // The error_code overload keeps a failing status call from throwing, so a path that does not
  // exist passes on to the reader.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw ZvException("Invalid resource file path : " + path, ZV_STATUS_INVALID_ARGUMENT);
  }
  const std::optional<std::vector<char>> bytes = read_resource_file(path);
  if (!bytes) {
    log::error("Could not read the reference calibration model {}", path);
    return {};
  }
  // Built from the byte range rather than as a C string, so zero bytes in the encrypted content
  // are kept.
  return {bytes->begin(), bytes->end()};
}

// The count the per-point list is compared with: members of an array or an
// object, 0 for null, 1 for any other value.
std::size_t element_count(const Json& value) {
  if (value.is_array() || value.is_object()) return value.size();
  return value.is_null() ? 0 : 1;
}

// Element i in array order or in key order of an object; a single value
// stands for itself.
const Json& element(const Json& value, std::size_t i) {
  if (value.is_array() || value.is_object()) {
    // i must be below element_count(value); choose_references compares the counts before calling
    // this.
    return *std::next(value.begin(), static_cast<std::ptrdiff_t>(i));
  }
  return value;
}

// A negative count would wrap to a huge one.
std::uint32_t reference_count(const Json& value) {
  // Both integer and float kinds are checked; a value that is not a number at all fails in get
  // with the JSON library's type error.
  if ((value.is_number_integer() && value.get<std::int64_t>() < 0) || (value.is_number_float() && value.get<double>() < 0)) {
    throw_invalid_model();
  }
  return value.get<std::uint32_t>();
}

}  // namespace

const Json* get_calibration_metadata(const Json& mapping, int references, int calibrationPoints) {
  // Null entries are skipped. For example, with entries {points 9, refs 4} and {points 5, refs 4},
  // a call with references 4 and calibrationPoints 5 returns the second entry.
  for (const Json& entry : mapping) {
    if (entry.is_null()) {
      continue;
    }
    const auto& members = entry.get_ref<const Json::object_t&>();
    const auto points = members.find("number_of_calibration_points");
    const auto refs = members.find("number_of_reference_points");
    if (points != members.end() && refs != members.end() && points->second == calibrationPoints &&
        refs->second == references) {
      return &entry;
    }
  }
  return nullptr;
}

// distanceThreshold_, fixationThreshold_ and attemptsLeft_ are declared after the members they are
// initialised from, so reordering the declarations would make them read uninitialised values.
DiffCalibratorHandlerImpl::DiffCalibratorHandlerImpl(std::shared_ptr<Estimator> estimator,
                                                     const std::string& resourcesFolder,
                                                     const ZvCalibrationConfig_struct& config)
    : estimator_(std::move(estimator)),
      validation_(config.bin_center_to_cluster_center_distance_threshold_cm.min,
                  config.cluster_radius_threshold_cm.min),
      distanceRange_(config.bin_center_to_cluster_center_distance_threshold_cm),
      distanceThreshold_(distanceRange_.min),
      fixationRange_(config.cluster_radius_threshold_cm),
      fixationThreshold_(fixationRange_.min),
      attemptsPerPoint_(config.number_of_calibration_attempts_per_calibration_point),
      attemptsLeft_(attemptsPerPoint_) {
  if (!estimator_) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  const std::string text = encryption::decrypt_string(read_resource(resourcesFolder + "/calibration_model"),
                                                      std::string(encryption::keys::kReferenceCalibration), 1);
  const Json document = Json::parse(text);
  // A top-level value that is not an object fails here with the JSON library's type error.
  const auto& members = document.get_ref<const Json::object_t&>();
  if (const auto it = members.find("hp_mapping"); it != members.end()) {
    for (const Json& row : it->second) headPoseMapping_.push_back(row.get<std::vector<float>>());
  }
  if (const auto it = members.find("reference_calibration_points_mapping"); it != members.end()) {
    // When the key is absent the mapping stays null and iterates as empty, so every later
    // end_calibration fails with "Invalid number of calibration points or incompatible model".
    referenceMapping_ = it->second;
  }
}

void DiffCalibratorHandlerImpl::reset() {
  records_.clear();
  valid_ = false;
}

void DiffCalibratorHandlerImpl::set_dump_mode(bool, ZvDebugConfig_struct) { records_.clear(); }

void DiffCalibratorHandlerImpl::start_calibration_point(const ZvPoint2d_struct* groundTruth,
                                                        std::uint32_t numberOfFrames) {
  current_ = checked_ground_truth(groundTruth);
  // Retries restart at the frame count, so each attempt allows numberOfFrames + 1 failed checks.
  framesPerPoint_ = framesRequired_ = retriesLeft_ = numberOfFrames;
  // operator[] creates the entry that add_calibration_data looks up; restarting the same point
  // discards its earlier frames.
  records_[current_].clear();
}

void DiffCalibratorHandlerImpl::add_calibration_data(std::shared_ptr<DataRecord> record) {
  try {
    log::info("DiffCalibratorHandlerImpl::add_calibration_data: GroundTruth: {:f}, {:f}", current_.x, current_.y);
    const auto it = records_.find(current_);
    // Before any start_calibration_point, or after reset, current_ has no entry, and frames are
    // dropped with only a warning.
    if (it == records_.end()) {
      log::warn("current ground truth point is unavailable");
      return;
    }
    if (!record) {
      throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
    }
    it->second.push_back(record->clone());
  } catch (const ZvException& e) {
    log::warn("{}", e.what());
  }
}

void DiffCalibratorHandlerImpl::end_calibration_point() {
  const auto it = records_.find(current_);
  if (it == records_.end() || it->second.size() < framesRequired_) {
    throw ZvException("Too few frames for calibration ", ZV_STATUS_INVALID_CALIBRATION_POINT);
  }
  // A valid point brings the thresholds and both counters back to their starting values for the
  // next point.
  if (validation_.validate(current_, it->second)) {
    distanceThreshold_ = distanceRange_.min;
    fixationThreshold_ = fixationRange_.min;
    validation_.update_threshold(distanceThreshold_, fixationThreshold_);
    retriesLeft_ = framesPerPoint_;
    attemptsLeft_ = attemptsPerPoint_;
    return;
  }
  // Dropping the oldest frame leaves the list one short, so one more frame must be added before
  // the next check; the non-empty test covers a point announced with zero frames.
  if (it->second.size() == framesRequired_ && !it->second.empty()) {
    it->second.erase(it->second.begin());
  }
  update_attempts_status();
}

void DiffCalibratorHandlerImpl::update_attempts_status() {
  // Trace with 3 frames and 2 attempts: failures 1–3 take retries from 3 to 0, failure 4 resets
  // retries and raises the thresholds with attempts at 1, failure 8 leaves attempts at 0, and
  // failure 9 throws this error.
  if (attemptsLeft_ == 0) {
    throw ZvException("Calibration on this point has failed " + std::to_string(attemptsPerPoint_) +
                          "consecutive times. Please restart calibration or change position.",
                      ZV_STATUS_CALIBRATION_FAILED);
  }
  if (retriesLeft_ > 0) {
    --retriesLeft_;
  } else {
    retriesLeft_ = framesPerPoint_;
    --attemptsLeft_;
    update_thresholds();
  }
  // Thrown on every path that gets here; the attempt number is how many attempts have been spent.
  throw ZvException("Calibration point is not valid, continue calibrating (Attempt number" +
                        std::to_string(attemptsPerPoint_ - attemptsLeft_) + " ).",
                    ZV_STATUS_INVALID_CALIBRATION_POINT);
}

void DiffCalibratorHandlerImpl::update_thresholds() {
  // Each raise adds one equal share of the range. For example, min 2, max 6 and 2 attempts go 2,
  // then 4, then 6, so the maximum is reached after the last attempt.
  distanceThreshold_ += (distanceRange_.max - distanceRange_.min) / attemptsPerPoint_;
  fixationThreshold_ += (fixationRange_.max - fixationRange_.min) / attemptsPerPoint_;
  validation_.update_threshold(distanceThreshold_, fixationThreshold_);
}

void DiffCalibratorHandlerImpl::end_calibration() {
  // valid_ is set only after the estimator accepts the references, so a throwing choice leaves it
  // as it was.
  ReferenceList references = choose_references();
  estimator_->set_references(references);
  valid_ = true;
}

std::vector<ZvPoint2d_struct> DiffCalibratorHandlerImpl::get_list_of_gt_from_indexes(
    const std::vector<int>& indexes) const {
  // The map keeps the points in x, then y order.
  std::vector<ZvPoint2d_struct> sorted;
  // The mapping's indexes refer to this order of collected points, not to the order in which they
  // were collected.
  for (const auto& entry : records_) sorted.push_back(entry.first);
  std::vector<ZvPoint2d_struct> points;
  for (const int index : indexes) {
    if (index < 0 || static_cast<std::size_t>(index) >= sorted.size()) {
      throw_invalid_model();
    }
    points.push_back(sorted[static_cast<std::size_t>(index)]);
  }
  return points;
}

ReferenceList DiffCalibratorHandlerImpl::choose_references() {
  const auto expected = static_cast<int>(estimator_->expected_number_of_references());
  const auto points = static_cast<int>(records_.size());
  const Json* entry = get_calibration_metadata(referenceMapping_, expected, points);
  if (entry == nullptr) {
    log::info("number_of_references {} number_of_calibration_points {}", expected, points);
    throw ZvException("Invalid number of calibration points or incompatible model", ZV_STATUS_INVALID_ARGUMENT);
  }
  // A missing key reads as null. A missing index list then fails in get with the JSON library's
  // type error, and a null per-point list counts 0.
  const Json none;
  const auto member = [&](const char* key) -> const Json& {
    const auto it = entry->find(key);
    return it == entry->end() ? none : *it;
  };
  const std::vector<ZvPoint2d_struct> chosenPoints =
      get_list_of_gt_from_indexes(member("calibration_points_index_for_references").get<std::vector<int>>());
  const Json& perPoint = member("number_of_references_per_point");
  if (element_count(perPoint) != chosenPoints.size()) {
    throw_invalid_model();
  }

  ReferenceList result;
  for (std::size_t i = 0; i < chosenPoints.size(); ++i) {
    const std::uint32_t k = reference_count(element(perPoint, i));
    Records candidates = records_.at(chosenPoints[i]);
    // A point cannot give more references than it has stored frames.
    if (candidates.size() < k) {
      throw ZvException("Number of calibration points is too small < " + std::to_string(k),
                        ZV_STATUS_INVALID_ARGUMENT);
    }
    const Records chosen = math_utils::calculate_geometric_median(candidates, k, 0);
    log::debug("Chosen references: ");
    for (const auto& record : chosen) {
      const ZvPoint2d_struct p = record->get_estimation(0);
      log::debug("Reference {}: {:f}, {:f}", record->get_record_id(), p.x, p.y);
      // References come out grouped by point, in the order of the mapping's index list.
      result.emplace_back(chosenPoints[i], record);
    }
  }
  return result;
}

std::shared_ptr<DataRecord> DiffCalibratorHandlerImpl::create_calibrator_output() const {
  return DataRecord::create_data_record(0, 1, 0);
}

std::vector<double> DiffCalibratorHandlerImpl::get_error_from_ground_truth(const ZvPoint2d_struct& groundTruth) {
  const auto it = records_.find(groundTruth);
  if (it == records_.end()) {
    throw ZvException("Invalid ground truth point.", ZV_STATUS_INVALID_ARGUMENT);
  }
  std::vector<double> distances;
  for (const auto& record : it->second) {
    // Uses the record's estimate at index 0, the same one the reference log prints.
    distances.push_back(math_utils::euclidean_distance(groundTruth, record->get_estimation(0)));
  }
  return distances;
}

}  // namespace zolvex::calibration
