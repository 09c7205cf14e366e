#pragma once

// The two inference applications: gaze (estimator kind 0x00) calibrates on a
// 1-, 5- or 9-point layout over the gaze target and reports gaze-target
// pixels and display units; classification (kind 0x20) calibrates on fixed
// cells of a screen grid and reports the cell looked at (x column, y row).
// Display units are those of the display size in the camera extrinsics;
// tx, ty below are the extrinsics' first two translation components.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolvex/application/inference_application.h"
#include "zolvex/pipeline/filter_stages.h"

namespace zolvex {

// The classification layout of the configuration's grid, points as
// (column, row): 4 x 6 and 2 x 3 grids only (others: status 3).
std::vector<ZvPoint2i_struct> get_calibration_points(const ZvInferenceConfig_struct* config);

class GazeInferenceApplicationImpl : public InferenceApplicationImpl {
 public:
  GazeInferenceApplicationImpl(std::string resources, const ZvInferenceConfig_struct* config);

  // Gaze-target pixels: ((e.x - tx) * W / dw, (e.y - ty) * H / dh),
  // truncated; e is the calibrated point once calibrated, smoothed when a
  // filter is set.
  ZvPoint2i_struct get_estimation(std::shared_ptr<DataRecord> record) override;
  // Display units from the display's top-left corner (at tx, ty): (e.x - tx, e.y - ty).
  ZvPoint2d_struct get_estimation_cm(std::shared_ptr<DataRecord> record) override;
  // A Kalman filter over the reported point, replacing any earlier one.
  void set_kalman_filter(double q, double r) override;

  // Centre, then the four corners, then the four edge middles of the
  // target's thirds: n = 1, 5 or 9 (0 gives none, others status 3).
  static std::vector<ZvPoint2i_struct> get_default_calibration_points(ZvGazeTargetConfig_struct target,
                                                                      ZvCalibrationConfig_struct config);

 protected:
  // Layout pixels to display units: (dw / W * x + tx, dh / H * y + ty).
  ZvPoint2d_struct get_next_calibration_point(ZvPoint2i_struct point) override;
  void check_sizes(const ZvCameraConfig_struct& camera) const override;

 private:
  ZvPoint2d_struct smoothed(ZvPoint2d_struct point);

  std::mutex smoothing_mutex_;
  std::shared_ptr<SmoothingFilter> smoothing_;
  ZvGazeTargetConfig_struct target_;
};

class ClassificationInferenceApplicationImpl : public InferenceApplicationImpl {
 public:
  ClassificationInferenceApplicationImpl(std::string resources, const ZvInferenceConfig_struct* config,
                                         std::vector<ZvPoint2i_struct> points);

  // Calibrated: the cell the grid calibrator gives. Otherwise the cell under
  // the gaze estimate on the display (outside it: status 9). Cells stay
  // inside the grid.
  ZvPoint2i_struct get_estimation(std::shared_ptr<DataRecord> record) override;
  // The calibrated point once calibrated, else the gaze estimate.
  ZvPoint2d_struct get_estimation_cm(std::shared_ptr<DataRecord> record) override;
  // Always status 3.
  void set_kalman_filter(double q, double r) override;

  static std::shared_ptr<ClassificationInferenceApplicationImpl> create_classification_inference_application(
      std::string resources, const ZvInferenceConfig_struct* config);

 protected:
  void check_sizes(const ZvCameraConfig_struct& camera) const override;
  // The cell's centre in the gaze estimates' frame (display units, the
  // display's corner at the extrinsics' translation), so that the point
  // checks compare like with like; the grid calibrator still answers cells.
  ZvPoint2d_struct get_next_calibration_point(ZvPoint2i_struct point) override;

 private:
  ZvClassificationConfig_struct config_;
};

}  // namespace zolvex
