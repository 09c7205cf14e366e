/*
 * Builds the inference applications and their screen mappings. create_inference_application
 * chooses the gaze or the classification application from the high nibble of the estimator type,
 * and each is constructed over InferenceApplicationImpl with its own list of calibration points.
 * Gaze maps between target pixels and display coordinates through the camera extrinsics, with an
 * optional Kalman smoothing step guarded by a mutex. Classification maps points to and from the
 * cells of a fixed grid. Both check the config pointers before use and throw ZvException with a
 * status when sizes, grids or estimates fall outside what they support.
 */
#include "zolvex/application/gaze_applications.h"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "zolvex/core/exception.h"

namespace zolvex {

namespace {

const ZvInferenceConfig_struct& checked(const ZvInferenceConfig_struct* config) {
  // A null config throws with status invalid-object.
  if (config == nullptr) throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  return *config;
}

std::vector<ZvPoint2i_struct> gaze_layout(const ZvInferenceConfig_struct* config) {
  const ZvInferenceConfig_struct& c = checked(config);
  // Both pointers are needed: the layout reads them, and the constructor copies *gaze_target after
  // this check.
  if (c.gaze_target == nullptr || c.calibration_config == nullptr) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  return GazeInferenceApplicationImpl::get_default_calibration_points(*c.gaze_target, *c.calibration_config);
}

// A conversion result that an int32 holds; anything else is off every screen.
std::int32_t to_pixel(double value) {
  // The negated test also rejects NaN. The bounds leave room for values that truncate into range:
  // 2147483647.9 becomes 2147483647.
  if (!(value > std::numeric_limits<std::int32_t>::min() - 1.0 && value < std::numeric_limits<std::int32_t>::max() + 1.0)) {
    throw ZvException("Estimation out of bounds", ZV_STATUS_OUT_OF_BOUNDS);
  }
  return static_cast<std::int32_t>(value);
}

void check_display(const ZvExtrinsics_struct& e) {
  // The negated test rejects zero, negative and NaN sizes alike.
  if (!(e.display_width > 0) || !(e.display_height > 0)) {
    throw ZvException("Invalid display size", ZV_STATUS_INVALID_ARGUMENT);
  }
}

}  // namespace

std::shared_ptr<InferenceApplication> InferenceApplication::create_inference_application(
    std::string resources, const ZvInferenceConfig_struct* config) {
  const std::uint32_t type = checked(config).estimator_type;
  // For example, 0x23 masks to 0x20 and gives classification, 0x05 gives gaze, and 0x10 throws.
  switch (type & 0xF0u) {
    case 0x00:
      return std::make_shared<GazeInferenceApplicationImpl>(std::move(resources), config);
    case 0x20:
      return ClassificationInferenceApplicationImpl::create_classification_inference_application(std::move(resources),
                                                                                                 config);
    default:
      throw ZvException("Invalid estimator type : " + std::to_string(type), ZV_STATUS_INVALID_ARGUMENT);
  }
}

// ---- gaze ----

std::vector<ZvPoint2i_struct> GazeInferenceApplicationImpl::get_default_calibration_points(
    ZvGazeTargetConfig_struct target, ZvCalibrationConfig_struct config) {
  const std::uint32_t n = config.number_of_calibration_points;
  // The target is cut into a 3×3 grid, and points sit at cell centres. For 1920×1080, a is 640, b
  // is 360, s is 320 and t is 180, so the centre point is (960, 540) and the corners are (320,
  // 180) through (1600, 900).
  const std::uint32_t a = target.width / 3;
  const std::uint32_t b = target.height / 3;
  const std::uint32_t s = a / 2;
  const std::uint32_t t = b / 2;
  const auto point = [](std::uint32_t x, std::uint32_t y) {
    return ZvPoint2i_struct{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
  };
  std::vector<ZvPoint2i_struct> points;
  if (n >= 1) points.push_back(point(s + a, t + b));
  if (n >= 5) {
    points.insert(points.end(), {point(s, t), point(s + 2 * a, t), point(s, t + 2 * b), point(s + 2 * a, t + 2 * b)});
  }
  if (n == 9) {
    points.insert(points.end(), {point(s + a, t), point(s, t + b), point(s + 2 * a, t + b), point(s + a, t + 2 * b)});
  }
  // Only counts of 0, 1, 5 and 9 pass. A count of 0 passes with an empty list.
  if (points.size() != n) throw ZvException("Invalid number of calibration points", ZV_STATUS_INVALID_ARGUMENT);
  return points;
}

GazeInferenceApplicationImpl::GazeInferenceApplicationImpl(std::string resources,
                                                           const ZvInferenceConfig_struct* config)
    : InferenceApplicationImpl(std::move(resources), config, gaze_layout(config)), target_(*config->gaze_target) {}

void GazeInferenceApplicationImpl::check_sizes(const ZvCameraConfig_struct& camera) const {
  // Both target dimensions are divisors in the point mappings.
  if (target_.width == 0 || target_.height == 0) {
    throw ZvException("Invalid gaze target size", ZV_STATUS_INVALID_ARGUMENT);
  }
  check_display(camera.extrinsics);
}

ZvPoint2d_struct GazeInferenceApplicationImpl::get_next_calibration_point(ZvPoint2i_struct point) {
  const ZvExtrinsics_struct e = camera_extrinsics();
  // For example, a display 50 wide and a target 1920 wide map x 960 to 25 plus the x translation.
  return {e.display_width / target_.width * point.x + e.translation[0],
          e.display_height / target_.height * point.y + e.translation[1]};
}

ZvPoint2d_struct GazeInferenceApplicationImpl::smoothed(ZvPoint2d_struct point) {
  std::lock_guard lock(smoothing_mutex_);
  // Without a filter, the point passes through unchanged.
  if (!smoothing_) return point;
  // The filter smooths a record's estimate; this one carries the reported point.
  auto carrier = DataRecord::create_data_record(1, 0);
  carrier->set_estimation(point, 0);
  smoothing_->apply(carrier);
  return carrier->get_estimation(0);
}

ZvPoint2i_struct GazeInferenceApplicationImpl::get_estimation(std::shared_ptr<DataRecord> record) {
  const ZvExtrinsics_struct ex = camera_extrinsics();
  const ZvPoint2d_struct e = smoothed(calibrated_estimate(record));
  // This is the inverse of get_next_calibration_point: with the numbers above, an estimate of 25
  // plus the x translation returns 960.
  return {to_pixel(target_.width / ex.display_width * (e.x - ex.translation[0])),
          to_pixel((e.y - ex.translation[1]) * (target_.height / ex.display_height))};
}

ZvPoint2d_struct GazeInferenceApplicationImpl::get_estimation_cm(std::shared_ptr<DataRecord> record) {
  const ZvExtrinsics_struct ex = camera_extrinsics();
  const ZvPoint2d_struct e = smoothed(calibrated_estimate(record));
  // Only the translation is removed, so there is no scaling to target pixels.
  return {e.x - ex.translation[0], e.y - ex.translation[1]};
}

void GazeInferenceApplicationImpl::set_kalman_filter(double q, double r) {
  // The filter is built outside the lock, so the lock covers only the swap.
  auto filter = SmoothingFilter::create_kalman_filter(q, r);
  std::lock_guard lock(smoothing_mutex_);
  smoothing_ = std::move(filter);
}

// ---- classification ----

std::vector<ZvPoint2i_struct> get_calibration_points(const ZvInferenceConfig_struct* config) {
  const ZvInferenceConfig_struct& c = checked(config);
  if (c.calibration_config == nullptr) throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  // For this estimator type, calibration_config is read as a classification config.
  const auto& grid = *reinterpret_cast<const ZvClassificationConfig_struct*>(c.calibration_config);
  // Points are (column, row) cells, matching get_next_calibration_point's use of x with columns.
  // The 4×6 grid gets six cells and the 2×3 grid gets three.
  if (grid.grid_rows == 4 && grid.grid_columns == 6) return {{2, 0}, {0, 1}, {4, 1}, {1, 2}, {5, 2}, {3, 3}};
  if (grid.grid_rows == 2 && grid.grid_columns == 3) return {{0, 0}, {1, 1}, {2, 0}};
  throw ZvException("Screen grid is not supported", ZV_STATUS_INVALID_ARGUMENT);
}

std::shared_ptr<ClassificationInferenceApplicationImpl>
ClassificationInferenceApplicationImpl::create_classification_inference_application(
    std::string resources, const ZvInferenceConfig_struct* config) {
  std::vector<ZvPoint2i_struct> points = get_calibration_points(config);
  return std::make_shared<ClassificationInferenceApplicationImpl>(std::move(resources), config, std::move(points));
}

ClassificationInferenceApplicationImpl::ClassificationInferenceApplicationImpl(std::string resources,
                                                                               const ZvInferenceConfig_struct* config,
                                                                               std::vector<ZvPoint2i_struct> points)
    : InferenceApplicationImpl(std::move(resources), config, std::move(points)),
      config_(*reinterpret_cast<const ZvClassificationConfig_struct*>(config->calibration_config)) {
  // The constructor repeats the grid check, so a direct construction with another grid also
  // throws.
  get_calibration_points(config);  // only the supported grids
}

void ClassificationInferenceApplicationImpl::check_sizes(const ZvCameraConfig_struct& camera) const {
  check_display(camera.extrinsics);
}

// A cell number as ground truth would be checked against estimates in
// centimetres and fail every point. The grid calibrator numbers its bins by
// the order of their labels, and cell centres keep the order of the cells.
ZvPoint2d_struct ClassificationInferenceApplicationImpl::get_next_calibration_point(ZvPoint2i_struct point) {
  const ZvExtrinsics_struct e = camera_extrinsics();
  // For example, a display 60 wide with 6 columns has cells 10 wide, so column 2 maps to 25 plus
  // the x translation.
  return {e.display_width / config_.grid_columns * (point.x + 0.5) + e.translation[0],
          e.display_height / config_.grid_rows * (point.y + 0.5) + e.translation[1]};
}

ZvPoint2i_struct ClassificationInferenceApplicationImpl::get_estimation(std::shared_ptr<DataRecord> record) {
  const std::int32_t columns = static_cast<std::int32_t>(config_.grid_columns);
  const std::int32_t rows = static_cast<std::int32_t>(config_.grid_rows);
  const auto clamp_cell = [&](std::int32_t column, std::int32_t row) {
    return ZvPoint2i_struct{std::clamp(column, 0, columns - 1), std::clamp(row, 0, rows - 1)};
  };
  // The call is made for its effect on the record and the application state; its return value is
  // unused.
  calibrated_estimate(record);
  if (state() == kCalibrated) {
    const ZvPoint2d_struct cell = record->get_calib_estimation(0);
    // to_pixel throws for NaN and values beyond int32 before the clamp applies.
    return clamp_cell(to_pixel(cell.x), to_pixel(cell.y));
  }
  // The display geometry travels with the record's image; Y8 records have
  // no BGR one, so the smallest format present is read.
  const std::set<ZvImageFormat_enum> formats = record->get_supported_image_formats();
  if (formats.empty()) throw ZvException("The record has no image", ZV_STATUS_INVALID_ARGUMENT);
  const auto image = record->get_image_data(0, *formats.begin());
  if (!image) throw ZvException("The record has no image", ZV_STATUS_INVALID_ARGUMENT);
  const ZvExtrinsics_struct ex = image->get_extrinsics();
  const ZvPoint2d_struct e = record->get_estimation(0);
  const double dx = e.x - ex.translation[0];
  const double dy = e.y - ex.translation[1];
  const double dw = ex.display_width;
  const double dh = ex.display_height;
  if (!(dx >= 0 && dx <= dw && dy >= 0 && dy <= dh) || !(dw > 0) || !(dh > 0)) {
    throw ZvException("Estimation out of bounds", ZV_STATUS_OUT_OF_BOUNDS);
  }
  // For example, with dw 60 and 6 columns, dx 25 gives floor(2.5) = 2. dx equal to 60 gives 6,
  // which the clamp turns into 5.
  return clamp_cell(static_cast<std::int32_t>(std::floor(dx / (dw / columns))),
                    static_cast<std::int32_t>(std::floor(dy / (dh / rows))));
}

ZvPoint2d_struct ClassificationInferenceApplicationImpl::get_estimation_cm(std::shared_ptr<DataRecord> record) {
  // The calibrated estimate is returned as it is, with no smoothing and no translation.
  return calibrated_estimate(record);
}

void ClassificationInferenceApplicationImpl::set_kalman_filter(double q, double r) {
  // Every call throws, whatever q and r are.
  throw ZvException(fmt::format("Kalman setting ({:f},{:f}) is not support in classification app", q, r),
                    ZV_STATUS_INVALID_ARGUMENT);
}

}  // namespace zolvex
