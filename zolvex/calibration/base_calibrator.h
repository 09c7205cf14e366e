#pragma once

// The one interface every calibrator is driven through: the public
// interfaces, the inference application and the calibration data action
// create a calibrator with a factory below and call its operations.
//
// Calling order: start_calibration; per screen point start_calibration_point,
// add_calibration_data n times, end_calibration_point (after a status-15
// answer: one more frame and end_calibration_point again); end_calibration;
// then calibrate_point per frame, and get_calibration_model_size before
// get_calibration_model to save the model. A calibrator is used by one
// thread at a time unless its kind says otherwise.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zolvex/core/types.h"
#include "zolvex/zv_estimator_config.h"

namespace zolvex {

class DataRecord;
class Estimator;

class BaseCalibrator {
 public:
  virtual ~BaseCalibrator() = default;

  virtual void start_calibration() = 0;
  virtual void end_calibration() = 0;
  virtual void start_calibration_point(const ZvPoint2d_struct* groundTruth, std::uint32_t numberOfFrames) = 0;
  virtual void end_calibration_point() = 0;
  virtual void add_calibration_data(std::shared_ptr<DataRecord> record) = 0;
  virtual std::size_t get_calibration_model_size() = 0;
  virtual void get_calibration_model(std::uint8_t* buffer, std::size_t size) const = 0;
  virtual ZvCalibratorType_enum get_calibrator_type() const = 0;
  virtual std::shared_ptr<DataRecord> create_calibrator_output() const = 0;
  // Writes the calibrated point into the record's calibrated slot of face 0;
  // the gaze estimate itself stays.
  virtual void calibrate_point(const std::shared_ptr<DataRecord>& record) const = 0;
  virtual double get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>& records,
                                       const std::vector<ZvPoint2d_struct>& groundTruths) const = 0;
  virtual bool is_calibration_valid() const = 0;
  virtual void reset() = 0;
  virtual void set_dump_mode(bool on, ZvDebugConfig_struct settings) = 0;
  virtual void register_on_end_calibration_point(void (*callback)(bool)) = 0;
  virtual std::vector<double> get_error_from_ground_truth(const ZvPoint2d_struct& groundTruth) = 0;

  // Types 0 and 1: the polynomial calibrator; 2: the grid calibrator, which
  // reads config as a ZvClassificationConfig_struct (the caller passes that
  // larger structure). Null config: status 3 "The config in null." (checked
  // first); any other type: status 3 "Invalid calibrator type.".
  static std::shared_ptr<BaseCalibrator> create_calibrator(ZvCalibratorType_enum type,
                                                           const ZvCalibrationConfig_struct* config);
  // As above, then: an estimator that expects reference frames gets the
  // reference-based calibrator instead, and the asynchronous estimator
  // (type 0x1000) gets it wrapped so that the estimator's records feed it.
  // A null estimator: status 2.
  static std::shared_ptr<BaseCalibrator> create_calibrator(ZvCalibratorType_enum type,
                                                           const ZvCalibrationConfig_struct* config,
                                                           std::shared_ptr<Estimator> estimator,
                                                           std::string resourcesPath);
  // A fitted calibrator from a saved model. Null or empty: status 3
  // "Invalid size or model"; format errors as the model readers give them.
  static std::shared_ptr<BaseCalibrator> load_calibrator_from_model(const std::uint8_t* model, std::size_t size);

 protected:
  // Rebuilds the saved model bytes.
  virtual void dump_model() = 0;
};

}  // namespace zolvex
