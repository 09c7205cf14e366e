/*
 * Collects estimate frames per screen point during a calibration session and fits a translator on
 * them. The expected order is: `start_calibration` clears state; then, for each point,
 * `start_calibration_point` opens it with a frame count, `add_calibration_data` counts `expected_`
 * down, and `end_calibration_point` validates and closes it; finally `end_calibration` flattens
 * `collected_` into parallel record and ground-truth lists for the fit. The `pointOpen_` flag and
 * the `expected_` counter are shared by these calls and gate every step. Models leave as an
 * envelope tagged with the calibrator type around the translator's own bytes. The two subclasses
 * differ only in the translator they build and in how `retry` rebuilds it.
 */
#include "zolvex/calibration/calibrator_handler.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "zolvex/calibration/calibration_envelope.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex::calibration {

namespace {

[[noreturn]] void throw_not_implemented() {
  throw ZvException("This method is not implemented.", ZV_STATUS_NOT_SUPPORTED);
}

[[noreturn]] void throw_frames_expected() {
  throw ZvException("Invalid number of calibration points", ZV_STATUS_INVALID_ARGUMENT);
}

[[noreturn]] void throw_no_point_open() {
  throw ZvException("No calibration point is open: start one first", ZV_STATUS_INVALID_ARGUMENT);
}

// Zero cells, or a screen size that is not a positive finite number, would
// divide by zero or give NaN thresholds.
const ZvClassificationConfig_struct& checked_grid(const ZvClassificationConfig_struct& config) {
  // Rejects NaN, infinities, zero and negatives, so each division by a screen side or cell count
  // stays finite.
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (config.grid_columns == 0 || config.grid_rows == 0 || !positive(config.screen_width) ||
      !positive(config.screen_height) || config.screen_width >= 4294967296.0) {
    throw ZvException("Invalid grid configuration.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return config;
}

}  // namespace

ZvPoint2d_struct checked_ground_truth(const ZvPoint2d_struct* groundTruth) {
  // Both checks throw before anything is returned, so the caller's state stays untouched on bad
  // input.
  if (groundTruth == nullptr) {
    throw ZvException("Invalid ground truth ptr (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  // NaN would break the ordering of the collected points.
  if (!std::isfinite(groundTruth->x) || !std::isfinite(groundTruth->y)) {
    throw ZvException("Invalid ground truth point.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return *groundTruth;
}

CalibratorHandlerImpl::CalibratorHandlerImpl(ZvCalibratorType_enum type, double fixationThreshold,
                                             double distanceThreshold)
    : validation_(distanceThreshold, fixationThreshold), type_(type) {}

void CalibratorHandlerImpl::start_calibration() { reset(); }

void CalibratorHandlerImpl::end_calibration() {
  // Non-zero means the open point still lacks frames, so fitting now would use a point with fewer
  // frames than announced.
  if (expected_ != 0) {
    throw_frames_expected();
  }
  if (dumpOn_) {
    dump();
  }
  Records records;
  GroundTruths groundTruths;
  // The map iterates by x, then y, so `records[i]` always belongs to `groundTruths[i]`. Example:
  // two frames at (100,200) and one at (50,80) give the (50,80) frame first, then both (100,200)
  // frames.
  for (const auto& [point, frames] : collected_) {
    for (const auto& frame : frames) {
      records.push_back(frame);
      groundTruths.push_back(point);
    }
  }
  // Both vectors are moved, so the translator takes ownership of this flattened copy while
  // `collected_` keeps its own frames.
  translator_->fit(std::move(records), std::move(groundTruths));
}

void CalibratorHandlerImpl::start_calibration_point(const ZvPoint2d_struct* groundTruth,
                                                    std::uint32_t numberOfFrames) {
  // `checked_ground_truth` throws before any member changes, so a rejected point leaves the
  // previous point, count and open flag as they were.
  current_ = checked_ground_truth(groundTruth);
  expected_ = numberOfFrames;
  pointOpen_ = true;
}

void CalibratorHandlerImpl::end_calibration_point() {
  if (!pointOpen_) {
    throw_no_point_open();
  }
  // An open point with frames still outstanding cannot be judged yet.
  if (expected_ != 0) {
    throw_frames_expected();
  }
  const auto it = collected_.find(current_);
  // A point opened with zero frames has no entry, so an empty list is validated instead of
  // dereferencing `end()`.
  Records frames = it == collected_.end() ? Records{} : it->second;
  if (validation_.validate(current_, frames)) {
    pointOpen_ = false;
    return;
  }
  // The oldest frame is dropped and one more is requested while the point stays open. Example: 10
  // frames fail, 9 remain, the caller adds one and ends again, and 10 frames are judged.
  if (it != collected_.end() && !it->second.empty()) {
    it->second.erase(it->second.begin());
  }
  expected_ = 1;
  throw ZvException("Calibration point is not valid", ZV_STATUS_INVALID_CALIBRATION_POINT);
}

void CalibratorHandlerImpl::add_calibration_data(std::shared_ptr<DataRecord> record) {
  if (!record) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  if (!pointOpen_) {
    throw_no_point_open();
  }
  if (expected_ == 0) {
    throw ZvException("Too many calibration points for the current ground truth", ZV_STATUS_INVALID_ARGUMENT);
  }
  // `operator[]` creates the list on the first frame; a point started again appends to its earlier
  // frames.
  collected_[current_].push_back(std::move(record));
  --expected_;
}

std::size_t CalibratorHandlerImpl::get_calibration_model_size() {
  if (!is_calibration_valid()) {
    throw ZvException("Could not get the model size. Calibrator not initialied.", ZV_STATUS_SIZE_MISMATCH);
  }
  // Refreshes `savedModel_` so the reported size matches the model as it is now.
  dump_model();
  return savedModel_.size();
}

void CalibratorHandlerImpl::get_calibration_model(std::uint8_t* buffer, std::size_t size) const {
  // Built anew, not the copy the last size call built: a calibration ended
  // since then would be read as the old model.
  if (!is_calibration_valid()) {
    throw ZvException("No model to copy: the calibrator is not calibrated.", ZV_STATUS_SIZE_MISMATCH);
  }
  copy_model_to_buffer(current_model(), buffer, size);
}

std::shared_ptr<DataRecord> CalibratorHandlerImpl::create_calibrator_output() const {
  return DataRecord::create_data_record(static_cast<std::uint32_t>(type_), 1, 0);
}

void CalibratorHandlerImpl::calibrate_point(const std::shared_ptr<DataRecord>& record) const {
  if (!record) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  const ZvPoint2d_struct point = translator_->predict(record);
  // A model with huge weights overflows: a point at infinity is no answer.
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
    throw ZvException("The calibrated point is not finite", ZV_STATUS_FAILURE);
  }
  // The prediction is written only after the finiteness check, so a failing record is never
  // modified.
  record->set_calib_estimation(point, 0);
}

double CalibratorHandlerImpl::get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>& records,
                                                    const std::vector<ZvPoint2d_struct>& groundTruths) const {
  return translator_->score(records, groundTruths);
}

bool CalibratorHandlerImpl::is_calibration_valid() const { return translator_->is_fitted(); }

void CalibratorHandlerImpl::reset() {
  collected_.clear();
  expected_ = 0;
  pointOpen_ = false;
}

void CalibratorHandlerImpl::set_dump_mode(bool on, ZvDebugConfig_struct settings) {
  dumpOn_ = on;
  // With a null folder, or with dumping turned off, the previously set folder is kept.
  if (on && settings.dump_folder != nullptr) {
    dumpFolder_ = settings.dump_folder;
  }
}

void CalibratorHandlerImpl::register_on_end_calibration_point(void (*)(bool)) { throw_not_implemented(); }

std::vector<double> CalibratorHandlerImpl::get_error_from_ground_truth(const ZvPoint2d_struct&) {
  throw_not_implemented();
}

void CalibratorHandlerImpl::dump_model() { savedModel_ = current_model(); }

std::vector<unsigned char> CalibratorHandlerImpl::current_model() const {
  // Asks the translator for its byte size, fills a buffer of exactly that size, then wraps it
  // together with the type.
  std::vector<unsigned char> inner(translator_->get_model_size());
  translator_->get_model(inner.data(), inner.size());
  return write_calibration_envelope(static_cast<std::int32_t>(type_), inner);
}

void CalibratorHandlerImpl::dump() const {
  std::ofstream out;
  // When the file cannot be opened, the dump is skipped silently and calibration continues.
  if (!open_dump_csv(out, dumpFolder_ + "/calibrator.csv", "record_id,source_id,x,y,gt_x,gt_y")) {
    return;
  }
  for (const auto& [point, frames] : collected_) {
    for (const auto& frame : frames) {
      // One line per frame: the record id, then for each source its index, its estimate and the
      // frame's ground-truth point.
      out << frame->get_record_id();
      for (std::uint64_t i = 0; i < frame->get_number_of_sources(); ++i) {
        const ZvPoint2d_struct p = frame->get_estimation(static_cast<std::uint32_t>(i));
        out << ',' << i << ',' << p.x << ',' << p.y << ',' << point.x << ',' << point.y;
      }
      out << '\n' << std::flush;
    }
  }
}

PolyCalibrationHandler::PolyCalibrationHandler(ZvCalibratorType_enum type, double fixationThreshold,
                                               double distanceThreshold)
    : CalibratorHandlerImpl(type, fixationThreshold, distanceThreshold) {
  // Starts with an unfitted polynomial translator; `end_calibration` fits it.
  translator_ = std::make_shared<PolyTranslator>();
}

PolyCalibrationHandler::PolyCalibrationHandler(ZvCalibratorType_enum type, const std::uint8_t* model,
                                               std::size_t size)
    : CalibratorHandlerImpl(type, 0.0, 0.0) {
  // The translator is restored from the buffer; the thresholds are 0 because no points are
  // validated for a loaded model.
  translator_ = CalibrationTranslator::load_calibration_translator_from_buffer(type, model, size);
}

void PolyCalibrationHandler::retry() { translator_ = std::make_shared<PolyTranslator>(); }

BoundaryAdjustmentCalibrationHandler::BoundaryAdjustmentCalibrationHandler(const ZvClassificationConfig_struct& config)
    : CalibratorHandlerImpl(ZV_CALIBRATOR_GRID, calculate_cluster_radius(checked_grid(config)),
                            config.bin_center_to_cluster_center_distance_threshold_cm.min) {
  init_calibration_translator(config);
}

BoundaryAdjustmentCalibrationHandler::BoundaryAdjustmentCalibrationHandler(const std::uint8_t* model,
                                                                           std::size_t size)
    : CalibratorHandlerImpl(ZV_CALIBRATOR_GRID, 0.0, 0.0) {
  translator_ = CalibrationTranslator::load_calibration_translator_from_buffer(ZV_CALIBRATOR_GRID, model, size);
}

void BoundaryAdjustmentCalibrationHandler::init_calibration_translator(const ZvClassificationConfig_struct& config) {
  // Example: width 1920 and 3 columns give 1920/3 × 0.25 = 160.
  margin_ = calculate_margin(config.grid_columns, static_cast<std::uint32_t>(config.screen_width));
  historySize_ = config.history_size;
  translator_ = std::make_shared<BoundaryAdjustmentTranslator>(historySize_, margin_, margin_);
}

double BoundaryAdjustmentCalibrationHandler::calculate_cluster_radius(const ZvClassificationConfig_struct& config) {
  return std::max(config.screen_height / config.grid_rows, config.screen_width / config.grid_columns);
}

double BoundaryAdjustmentCalibrationHandler::calculate_margin(std::uint32_t gridColumns, std::uint32_t screenWidth) {
  return static_cast<double>(screenWidth) / gridColumns * 0.25;
}

void BoundaryAdjustmentCalibrationHandler::retry() {
  // Each retry halves the margin: 160, then 80, then 40, and so on. The translator is rebuilt from
  // scratch with that margin and the stored history size.
  margin_ *= 0.5;
  translator_ = CalibrationTranslator::create_grid_calibration_translator(historySize_, margin_, margin_);
}

}  // namespace zolvex::calibration
