#pragma once

// The calibrators that collect frames per screen point and fit a model on
// all of them: the polynomial regression calibrator (types 0 and 1) and the
// boundary-adjustment grid calibrator (type 2).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/calibration/calibration_point_validation.h"
#include "zolvex/calibration/calibration_translator.h"

namespace zolvex::calibration {

// Screen points ordered by x, then y.
struct PointLess {
  bool operator()(const ZvPoint2d_struct& a, const ZvPoint2d_struct& b) const {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  }
};

using RecordsByPoint = std::map<ZvPoint2d_struct, Records, PointLess>;

// The point a calibration point is started with. Null: status 2; a
// coordinate that is not finite: status 3.
ZvPoint2d_struct checked_ground_truth(const ZvPoint2d_struct* groundTruth);

class CalibratorHandlerImpl : public BaseCalibrator {
 public:
  CalibratorHandlerImpl(ZvCalibratorType_enum type, double fixationThreshold, double distanceThreshold);

  // Calls reset.
  void start_calibration() override;
  // Fits on every collected frame (points in x, y order), after the CSV dump
  // when dump mode is on. Frames still expected: status 3. A failed fit
  // keeps the earlier model.
  void end_calibration() override;
  // Opens the point; frames already collected for the same point stay.
  // Null: status 2; a point that is not finite: status 3.
  void start_calibration_point(const ZvPoint2d_struct* groundTruth, std::uint32_t numberOfFrames) override;
  // No point open (none started, or the last one already ended): status 3.
  // Frames still expected: status 3 "Invalid number of calibration points".
  // A point that does not validate loses its oldest frame and expects one
  // more (a sliding window): status 15 "Calibration point is not valid".
  // A point that validates is closed.
  void end_calibration_point() override;
  // No point open, or none expected: status 3, nothing added. Null: status 2.
  void add_calibration_data(std::shared_ptr<DataRecord> record) override;
  // Rebuilds the saved model. Not fitted: status 4.
  std::size_t get_calibration_model_size() override;
  // Copies the current model, built anew. Not fitted, or a size other than
  // the current model's: status 4 (the latter naming both sizes); a null
  // buffer: status 2.
  void get_calibration_model(std::uint8_t* buffer, std::size_t size) const override;
  ZvCalibratorType_enum get_calibrator_type() const override { return type_; }
  std::shared_ptr<DataRecord> create_calibrator_output() const override;
  // A calibrated point that is not finite: status 6, the record unchanged.
  void calibrate_point(const std::shared_ptr<DataRecord>& record) const override;
  double get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>& records,
                               const std::vector<ZvPoint2d_struct>& groundTruths) const override;
  bool is_calibration_valid() const override;
  // Forgets the collected frames and closes the point; the fitted model
  // stays.
  void reset() override;
  void set_dump_mode(bool on, ZvDebugConfig_struct settings) override;
  // Not provided here: status 5.
  void register_on_end_calibration_point(void (*callback)(bool)) override;
  std::vector<double> get_error_from_ground_truth(const ZvPoint2d_struct& groundTruth) override;

  const RecordsByPoint& collected() const { return collected_; }
  const utils::CalibrationPointValidation& validation() const { return validation_; }

 protected:
  void dump_model() override;
  virtual void retry() = 0;

  std::shared_ptr<CalibrationTranslator> translator_;

 private:
  // "calibrator.csv" in the dump folder.
  void dump() const;
  // The envelope of the translator's model as it is now.
  std::vector<unsigned char> current_model() const;

  utils::CalibrationPointValidation validation_;
  RecordsByPoint collected_;
  ZvPoint2d_struct current_{0.0, 0.0};
  // A point started and not yet ended: without one, frames would be
  // collected for a point nobody gave (current_'s default).
  bool pointOpen_ = false;
  ZvCalibratorType_enum type_;
  std::uint32_t expected_ = 0;
  std::vector<unsigned char> savedModel_;
  bool dumpOn_ = false;
  std::string dumpFolder_;
};

class PolyCalibrationHandler : public CalibratorHandlerImpl {
 public:
  PolyCalibrationHandler(ZvCalibratorType_enum type, double fixationThreshold, double distanceThreshold);
  // Fitted at once from the inner model document; both thresholds 0.
  PolyCalibrationHandler(ZvCalibratorType_enum type, const std::uint8_t* model, std::size_t size);

 protected:
  void retry() override;
};

class BoundaryAdjustmentCalibrationHandler : public CalibratorHandlerImpl {
 public:
  // Columns, rows, screen width and height must be positive and the width
  // fit 32 bits: status 3 otherwise.
  explicit BoundaryAdjustmentCalibrationHandler(const ZvClassificationConfig_struct& config);
  BoundaryAdjustmentCalibrationHandler(const std::uint8_t* model, std::size_t size);

  // The larger cell side: max(height / rows, width / columns).
  static double calculate_cluster_radius(const ZvClassificationConfig_struct& config);
  // The screen width cut to a whole number, / columns × 0.25.
  static double calculate_margin(std::uint32_t gridColumns, std::uint32_t screenWidth);

  double margin() const { return margin_; }
  std::uint32_t history_size() const { return historySize_; }

 protected:
  void retry() override;

 private:
  void init_calibration_translator(const ZvClassificationConfig_struct& config);

  double margin_ = 0.0;
  std::uint32_t historySize_ = 0;
};

}  // namespace zolvex::calibration
