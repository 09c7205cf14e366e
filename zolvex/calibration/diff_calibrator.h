#pragma once

// The calibrator of gaze networks that estimate relative to reference
// frames: it collects frames per screen point, checks each point with
// thresholds that rise after failed attempts, and at the end hands a few
// frames per point, with their points, to the estimator as references. It
// fits no model of its own.
//
// Which points give references, and how many frames each, comes from the
// encrypted "calibration_model" resource: entries keyed by the number of
// calibration points and the number of references the network expects.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/calibration/calibration_point_validation.h"
#include "zolvex/calibration/calibrator_handler.h"
#include "zolvex/calibration/estimation_algorithm.h"
#include "zolvex/pipeline/gaze_assessor.h"

namespace zolvex::calibration {

// The first entry whose number_of_calibration_points is calibrationPoints
// and whose number_of_reference_points is references; null when none. An
// entry that is neither an object nor null fails with the JSON library's
// type error.
const nlohmann::json* get_calibration_metadata(const nlohmann::json& mapping, int references,
                                               int calibrationPoints);

class DiffCalibratorHandlerImpl : public BaseCalibrator {
 public:
  // Reads resourcesFolder + "/calibration_model". Missing or too short:
  // status 6 from the decryption; a folder, pipe or device in its place, or
  // a file above kMaxResourceFileBytes: status 3; not JSON, or not in the
  // layout: the JSON library's errors.
  DiffCalibratorHandlerImpl(std::shared_ptr<Estimator> estimator, const std::string& resourcesFolder,
                            const ZvCalibrationConfig_struct& config);

  // Both forget every collected point; the thresholds and attempt counters
  // stay.
  void start_calibration() override { reset(); }
  void reset() override;
  // Chooses the references and hands them to the estimator; on any failure
  // the estimator keeps its earlier references.
  void end_calibration() override;
  // Opens the point's list afresh. Null: status 2; not finite: status 3.
  void start_calibration_point(const ZvPoint2d_struct* groundTruth, std::uint32_t numberOfFrames) override;
  // Fewer frames than announced: status 15. A point that does not validate
  // drops its oldest frame (when exactly the announced count is held) and
  // fails with status 15, raising the thresholds one step each time its
  // n + 1 tries are spent; with no attempt left: status 10.
  void end_calibration_point() override;
  // Stores a deep copy (images included). Failures are logged, never thrown.
  void add_calibration_data(std::shared_ptr<DataRecord> record) override;
  // It saves no model: its size is 0, and any other size is status 4.
  std::size_t get_calibration_model_size() override { return 0; }
  void get_calibration_model(std::uint8_t* buffer, std::size_t size) const override {
    copy_model_to_buffer({}, buffer, size);
  }
  ZvCalibratorType_enum get_calibrator_type() const override { return ZV_CALIBRATOR_POLYNOMIAL; }
  std::shared_ptr<DataRecord> create_calibrator_output() const override;
  void calibrate_point(const std::shared_ptr<DataRecord>&) const override {}
  double get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>&,
                               const std::vector<ZvPoint2d_struct>&) const override {
    return 0.0;
  }
  bool is_calibration_valid() const override { return valid_; }
  // Writes no dumps; forgets the collected points.
  void set_dump_mode(bool on, ZvDebugConfig_struct settings) override;
  void register_on_end_calibration_point(void (*)(bool)) override {}
  // Distances of the point's stored estimates to it. A point not collected
  // (compared exactly): status 3 "Invalid ground truth point.".
  std::vector<double> get_error_from_ground_truth(const ZvPoint2d_struct& groundTruth) override;

  const std::vector<std::vector<float>>& head_pose_mapping() const { return headPoseMapping_; }
  const utils::CalibrationPointValidation& validation() const { return validation_; }

 protected:
  void dump_model() override {}

 private:
  ReferenceList choose_references();
  void update_attempts_status();
  void update_thresholds();
  std::vector<ZvPoint2d_struct> get_list_of_gt_from_indexes(const std::vector<int>& indexes) const;

  std::shared_ptr<Estimator> estimator_;
  RecordsByPoint records_;
  utils::CalibrationPointValidation validation_;
  ZvPoint2d_struct current_{0.0, 0.0};
  std::vector<std::vector<float>> headPoseMapping_;
  nlohmann::json referenceMapping_;
  ZvRange_struct distanceRange_;
  double distanceThreshold_;
  ZvRange_struct fixationRange_;
  double fixationThreshold_;
  std::uint32_t attemptsPerPoint_;
  std::uint32_t framesRequired_ = 0;
  std::uint32_t framesPerPoint_ = 0;
  std::uint32_t retriesLeft_ = 0;
  std::uint32_t attemptsLeft_;
  bool valid_ = false;
};

}  // namespace zolvex::calibration
