#pragma once

// For tests and demos only: replaces the camera layer's driver choice for
// every RealSense camera created afterwards (an empty factory restores
// THT_REALSENSE_DRIVER). Exported, so hosts of the engine library can use it.

#include "common/tarsinExport.h"
#include "compat/realsense/realsense.h"

namespace tarsin::head::testing {

TARSIN_API void SetRealsenseDriverFactory(rs::DriverFactory factory);

}  // namespace tarsin::head::testing
