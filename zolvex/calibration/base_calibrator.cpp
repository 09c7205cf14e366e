/*
 * Builds calibrators in three ways: by type from a configuration, by type with the estimator
 * deciding the final kind, and from saved model bytes. The estimator-aware factory always runs the
 * plain factory first, so a null config or an unknown type is reported before a null estimator. It
 * then may replace the result with the reference-based calibrator, and may wrap whichever
 * calibrator it holds for the asynchronous estimator. An asynchronous estimator that expects
 * references therefore yields the asynchronous wrapper around the reference-based calibrator.
 * Loading from a model never wraps: the envelope's stored type alone picks the class.
 */
#include "zolvex/calibration/base_calibrator.h"

#include "zolvex/calibration/async_calibrator.h"
#include "zolvex/calibration/calibration_envelope.h"
#include "zolvex/calibration/calibrator_handler.h"
#include "zolvex/calibration/diff_calibrator.h"
#include "zolvex/core/exception.h"
#include "zolvex/pipeline/async_estimator.h"
#include "zolvex/pipeline/estimator_config.h"

namespace zolvex {

std::shared_ptr<BaseCalibrator> BaseCalibrator::create_calibrator(ZvCalibratorType_enum type,
                                                                  const ZvCalibrationConfig_struct* config) {
  if (config == nullptr) {
    throw ZvException("The config in null.", ZV_STATUS_INVALID_ARGUMENT);
  }
  switch (type) {
    case ZV_CALIBRATOR_POLYNOMIAL:
    case ZV_CALIBRATOR_POLYNOMIAL_1:
      return std::make_shared<calibration::PolyCalibrationHandler>(
          type, config->cluster_radius_threshold_cm.min,
          config->bin_center_to_cluster_center_distance_threshold_cm.min);
    case ZV_CALIBRATOR_GRID:
      // The caller passes the larger structure for this type.
      return std::make_shared<calibration::BoundaryAdjustmentCalibrationHandler>(
          *reinterpret_cast<const ZvClassificationConfig_struct*>(config));
  }
  // Reached for any value outside the three handled enumerators, since the switch has no default.
  throw ZvException("Invalid calibrator type.", ZV_STATUS_INVALID_ARGUMENT);
}

std::shared_ptr<BaseCalibrator> BaseCalibrator::create_calibrator(ZvCalibratorType_enum type,
                                                                  const ZvCalibrationConfig_struct* config,
                                                                  std::shared_ptr<Estimator> estimator,
                                                                  std::string resourcesPath) {
  auto calibrator = create_calibrator(type, config);
  if (!estimator) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  // A gaze network that works with reference frames needs them chosen
  // instead of a fitted mapping.
  if (estimator->expected_number_of_references() != 0) {
    // The calibrator built above is dropped here; only its config checks mattered.
    calibrator = std::make_shared<calibration::DiffCalibratorHandlerImpl>(estimator, resourcesPath, *config);
  }
  if (estimator->get_estimator_type() == ZV_ESTIMATOR_ASYNC) {
    // A null result means the estimator reports the asynchronous type but is some other class.
    auto async = std::dynamic_pointer_cast<AsyncEstimatorImpl>(estimator);
    if (!async) {
      throw ZvException("The estimator of type 0x1000 is not the asynchronous estimator.",
                        ZV_STATUS_INVALID_ARGUMENT);
    }
    calibrator = std::make_shared<calibration::AsyncCalibratorHandlerImpl>(calibrator, async, *config);
  }
  return calibrator;
}

// The envelope reader checks the bytes first; only the inner model bytes reach the chosen
// constructor.
std::shared_ptr<BaseCalibrator> BaseCalibrator::load_calibrator_from_model(const std::uint8_t* model,
                                                                           std::size_t size) {
  const calibration::CalibrationEnvelope envelope = calibration::read_calibration_envelope(model, size);
  const auto type = static_cast<ZvCalibratorType_enum>(envelope.calibrator_type);
  switch (type) {
    case ZV_CALIBRATOR_POLYNOMIAL:
    case ZV_CALIBRATOR_POLYNOMIAL_1:
      return std::make_shared<calibration::PolyCalibrationHandler>(type, envelope.model.data(),
                                                                   envelope.model.size());
    case ZV_CALIBRATOR_GRID:
      return std::make_shared<calibration::BoundaryAdjustmentCalibrationHandler>(envelope.model.data(),
                                                                                 envelope.model.size());
  }
  throw ZvException("Invalid calibrator type.", ZV_STATUS_INVALID_ARGUMENT);
}

}  // namespace zolvex
