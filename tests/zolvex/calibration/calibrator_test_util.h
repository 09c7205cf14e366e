/*
 * Builds the fixtures the calibrator tests share: gaze records carrying a single face-0 estimate,
 * calibration and classification configs filled from a few numbers, an estimator fake that records
 * what it is handed, and a calibrator base whose overrides do nothing or return fixed values. A
 * test passes FakeEstimator to a calibrator as a shared pointer, then reads its public references
 * and thresholds vectors to see what the calibrator pushed. StubCalibrator is meant to be
 * subclassed, so a fake overrides only the hook its test watches and inherits harmless defaults
 * for the rest.
 */
#pragma once

// Scripted records and configurations shared by the calibrator tests.

#include <cstdint>
#include <memory>
#include <vector>

#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/core/data_record.h"
#include "zolvex/pipeline/estimator.h"
#include "zolvex/zv_types.h"

namespace zolvex::testing {

// A one-source record whose face-0 gaze estimate is (x, y).
inline std::shared_ptr<DataRecord> gaze_record(double x, double y, std::uint64_t id = 0) {
  auto record = DataRecord::create_data_record(1, id);
  record->set_estimation({x, y}, 0);
  return record;
}

// Fixation threshold from the cluster radius range, distance threshold from
// the distance range, both starting at their min.
inline ZvCalibrationConfig_struct calibration_config(double fixationMin, double fixationMax, double distanceMin,
                                                     double distanceMax, std::uint32_t attempts = 3,
                                                     std::uint32_t blinkWindowMs = 100) {
  // Value-initialised, so every field not set below starts at zero.
  ZvCalibrationConfig_struct config{};
  config.cluster_radius_threshold_cm = {fixationMin, fixationMax};
  config.bin_center_to_cluster_center_distance_threshold_cm = {distanceMin, distanceMax};
  config.max_blink_windows_threshold_ms = blinkWindowMs;
  // The point count is fixed at 9 in every test; only the attempt count and the blink window come
  // from the caller.
  config.number_of_calibration_points = 9;
  config.number_of_calibration_attempts_per_calibration_point = attempts;
  return config;
}

// Classification config with thresholds fixed at 3–9 cm fixation and 6–18 cm distance and 3
// attempts; only the grid, screen size and history length come from the caller, e.g.
// grid_config(3, 2, w, h) gives 3 columns and 2 rows.
inline ZvClassificationConfig_struct grid_config(std::uint32_t columns, std::uint32_t rows, double width,
                                                 double height, std::uint32_t history = 5) {
  ZvClassificationConfig_struct config{};
  config.cluster_radius_threshold_cm = {3.0, 9.0};
  config.bin_center_to_cluster_center_distance_threshold_cm = {6.0, 18.0};
  config.number_of_calibration_attempts_per_calibration_point = 3;
  config.grid_columns = columns;
  config.grid_rows = rows;
  config.screen_width = width;
  config.screen_height = height;
  config.history_size = history;
  return config;
}

// Records what a calibrator hands the estimator; estimates nothing.
class FakeEstimator : public Estimator {
 public:
  // expectedReferences is what expected_number_of_references reports until
  // set_expected_number_of_references overwrites it; type is returned unchanged as the estimator
  // type.
  explicit FakeEstimator(std::uint32_t expectedReferences = 0, std::uint32_t type = 0)
      : expected_(expectedReferences), type_(type) {}

  // Returns the record it was given, so any estimate a test set beforehand passes through
  // untouched.
  std::shared_ptr<DataRecord> estimate(std::shared_ptr<DataRecord> record) override { return record; }
  void set_dump_mode(bool, ZvDebugConfig_struct) override {}
  // Appends instead of replacing, so a test can count how many times references were pushed; each
  // element is a copy of the list passed in that call.
  void set_references(const ReferenceList& list) override { references.push_back(list); }
  void set_expected_number_of_references(std::uint32_t count) override { expected_ = count; }
  void set_blink_probability_threshold(double threshold) override { thresholds.push_back(threshold); }
  void start_tracking(std::uint32_t, std::uint32_t) override {}
  void reset_tracking(std::uint32_t) override {}
  std::uint32_t expected_number_of_references() const override { return expected_; }
  std::uint32_t get_estimator_type() const override { return type_; }
  void set_pipeline(std::shared_ptr<Pipeline>) override {}
  void set_ref_subject(std::shared_ptr<ReferenceSubject>) override {}
  void set_blink_probability_threshold_subject(std::shared_ptr<Subject<double>>) override {}
  void set_tracking_subject(std::shared_ptr<Subject<ZvFaceTracking_struct>>) override {}

  std::vector<ReferenceList> references;  // one list per set_references
  std::vector<double> thresholds;         // every blink threshold set

 private:
  std::uint32_t expected_;
  std::uint32_t type_;
};

// A valid polynomial calibrator that does nothing: fakes override what their
// test watches.
class StubCalibrator : public BaseCalibrator {
 public:
  void start_calibration() override {}
  void end_calibration() override {}
  void start_calibration_point(const ZvPoint2d_struct*, std::uint32_t) override {}
  void end_calibration_point() override {}
  void add_calibration_data(std::shared_ptr<DataRecord>) override {}
  std::size_t get_calibration_model_size() override { return 0; }
  void get_calibration_model(std::uint8_t*, std::size_t) const override {}
  ZvCalibratorType_enum get_calibrator_type() const override { return ZV_CALIBRATOR_POLYNOMIAL; }
  // Each call builds a new one-source record with a (0, 0) face-0 estimate.
  std::shared_ptr<DataRecord> create_calibrator_output() const override { return gaze_record(0, 0); }
  void calibrate_point(const std::shared_ptr<DataRecord>&) const override {}
  double get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>&,
                               const std::vector<ZvPoint2d_struct>&) const override {
    return 0;
  }
  // Always reports a valid calibration, so code gated on validity goes ahead.
  bool is_calibration_valid() const override { return true; }
  void reset() override {}
  void set_dump_mode(bool, ZvDebugConfig_struct) override {}
  void register_on_end_calibration_point(void (*)(bool)) override {}
  std::vector<double> get_error_from_ground_truth(const ZvPoint2d_struct&) override { return {}; }

 protected:
  void dump_model() override {}
};

}  // namespace zolvex::testing
