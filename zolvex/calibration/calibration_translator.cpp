/*
 * Builds the calibration translators and supplies their conversions. The factory and the loader
 * choose the grid model or the polynomial model by calibrator type. The polynomial translator
 * wraps a cross-validation handler over a fixed scenario grid and polynomial regressions per
 * separator. The grid translator wraps a container of two per-axis boundary models. Each
 * translator turns a record's face-0 estimate into a model input, a screen target into a model
 * target, and a model output back into a screen point.
 */
#include "zolvex/calibration/calibration_translator.h"

#include "zolvex/core/data_record.h"

namespace zolvex::calibration {

namespace {

using namespace cross_validation;

const std::vector<VectorSeparator> kSeparators = {ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y};

ScenarioList system_scenarios() {
  // The grid is built anew on every call, so the restoring constructor and each untrained model
  // get their own scenario list.
  return PolyParamGrid({1}, false, true, {10, 1, 0, 0.1, 0.01, 0.001, 0.0001}, kSeparators).get_cv_strategy();
}

std::shared_ptr<FittingAlgorithmContainer> system_container() {
  return std::make_shared<FittingAlgorithmContainer>(kSeparators, std::make_shared<PolynomialRegression>());
}

}  // namespace

std::shared_ptr<CalibrationTranslator> CalibrationTranslator::create_grid_calibration_translator(
    std::uint32_t historySize, double marginX, double marginY) {
  return std::make_shared<BoundaryAdjustmentTranslator>(historySize, marginX, marginY);
}

std::shared_ptr<CalibrationTranslator> CalibrationTranslator::load_calibration_translator_from_buffer(
    ZvCalibratorType_enum type, const std::uint8_t* model, std::size_t size) {
  // The switch has no default, so an enum value outside the three cases falls through to the throw
  // below.
  switch (type) {
    case ZV_CALIBRATOR_POLYNOMIAL:
    case ZV_CALIBRATOR_POLYNOMIAL_1:
      return std::make_shared<PolyTranslator>(model, size);
    case ZV_CALIBRATOR_GRID:
      return std::make_shared<BoundaryAdjustmentTranslator>(model, size);
  }
  throw ZvException("Invalid calibration type", ZV_STATUS_INVALID_ARGUMENT);
}

// The model cannot be built in the base initialiser because make_untrained_model is a member call,
// so the base starts with a null model that the body replaces.
PolyTranslator::PolyTranslator() : CalibrationTranslatorImpl(nullptr) { model_ = make_untrained_model(); }

PolyTranslator::PolyTranslator(const std::uint8_t* model, std::size_t size)
    : CalibrationTranslatorImpl(std::make_shared<CVHandler>(system_scenarios(), system_container(),
                                                            std::make_shared<CVPolyDataHandler>(), model, size)) {}

std::shared_ptr<PolyTranslator::Model> PolyTranslator::make_untrained_model() const {
  return std::make_shared<CVHandler>(system_scenarios(), system_container(), std::make_shared<CVPolyDataHandler>());
}

ZvPoint2d_struct PolyTranslator::transform_data(const std::vector<double>& output) {
  // Outputs shorter than two values fail as ZV_STATUS_FAILURE instead of reading past the end;
  // extra values are ignored.
  if (output.size() < 2) {
    throw ZvException("Calibrator prediction returned invalid data", ZV_STATUS_FAILURE);
  }
  return {output[0], output[1]};
}

std::vector<double> PolyTranslator::transform_data(std::shared_ptr<DataRecord> record) {
  if (!record) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  // Only face 0's estimate is used; other faces in the record are ignored.
  const ZvPoint2d_struct p = record->get_estimation(0);
  return {p.x, p.y};
}

std::vector<double> PolyTranslator::transform_data(const ZvPoint2d_struct& groundTruth) {
  return {groundTruth.x, groundTruth.y};
}

BoundaryAdjustmentTranslator::BoundaryAdjustmentTranslator(std::uint32_t historySize, double marginX, double marginY)
    : CalibrationTranslatorImpl(
          std::make_shared<boundary_adjustment::BoundaryAdjustmentContainer>(historySize, marginX, marginY)) {}

BoundaryAdjustmentTranslator::BoundaryAdjustmentTranslator(const std::uint8_t* model, std::size_t size)
    : CalibrationTranslatorImpl(std::make_shared<boundary_adjustment::BoundaryAdjustmentContainer>(model, size)) {}

std::shared_ptr<BoundaryAdjustmentTranslator::Model> BoundaryAdjustmentTranslator::make_untrained_model() const {
  // Both constructors, and fit through this method, store a BoundaryAdjustmentContainer in model_,
  // so the static cast holds.
  return std::static_pointer_cast<boundary_adjustment::BoundaryAdjustmentContainer>(model_)->make_untrained();
}

ZvPoint2d_struct BoundaryAdjustmentTranslator::transform_data(const std::tuple<double, double>& output) {
  return {std::get<0>(output), std::get<1>(output)};
}

std::tuple<double, double> BoundaryAdjustmentTranslator::transform_data(std::shared_ptr<DataRecord> record) {
  if (!record) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  const ZvPoint2d_struct p = record->get_estimation(0);
  return {p.x, p.y};
}

std::tuple<double, double> BoundaryAdjustmentTranslator::transform_data(const ZvPoint2d_struct& groundTruth) {
  return {groundTruth.x, groundTruth.y};
}

}  // namespace zolvex::calibration
