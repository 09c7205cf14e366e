#pragma once

#include "zolvex/calibrator.h"
#include "zolvex/zv_types.h"

namespace zolvex {

// The calibration settings a Calibrator hands the calibrator factory: the
// two ranges and the attempts as configured, the blink window in whole
// milliseconds (clamped to what a uint32 holds; not a number: 0), 20 points.
ZvCalibrationConfig_struct calibration_settings(const CalibratorConfig& config);

}  // namespace zolvex
