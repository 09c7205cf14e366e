#pragma once

// A pipeline stage that hands every record to a fitted calibrator, which
// writes the calibrated point into the record's calibrated slot (the
// reference-based calibrator leaves the record as it is). Without a
// calibrator records pass unchanged.

#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/core/data_action.h"

namespace zolvex {

class CalibrationDataAction : public DataAction {
 public:
  // set_calibrator and reset_calibrator are not synchronised with apply: the
  // caller changes the calibrator between records.
  virtual void set_calibrator(std::shared_ptr<BaseCalibrator> calibrator) = 0;
  virtual void reset_calibrator() = 0;

  static std::shared_ptr<CalibrationDataAction> create_calibration_data_action();
};

class CalibrationDataActionImpl : public CalibrationDataAction {
 public:
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "calibration_data_action"; }
  // "calibration_data_action.csv": the record id, then per source i the
  // fields i, x, y of the estimate stored under index i, each followed by a
  // comma. The header is written once per source of the first record.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;
  StageContract contract() const override { return {FaceResult::kGaze, FaceResult::kNone}; }

  void set_calibrator(std::shared_ptr<BaseCalibrator> calibrator) override { calibrator_ = std::move(calibrator); }
  void reset_calibrator() override { calibrator_.reset(); }

 private:
  std::shared_ptr<BaseCalibrator> calibrator_;
  std::ofstream dump_;
  std::mutex dumpMutex_;
};

}  // namespace zolvex
