#pragma once

// The class interface of the eye-tracking library. Clients need g++ (>= 5)
// or clang with libstdc++ in the C++11 ABI: std::unique_ptr and
// std::shared_ptr appear in the class layouts.

#include "zolvex/blink_detector.h"
#include "zolvex/calibrator.h"
#include "zolvex/context.h"
#include "zolvex/face_detector.h"
#include "zolvex/gaze_detector.h"
#include "zolvex/head_pose_detector.h"
#include "zolvex/image.h"
#include "zolvex/kalman_filter.h"
#include "zolvex/landmarks_3d_detector.h"
#include "zolvex/pupil_detector.h"
#include "zolvex/triangulation.h"
#include "zolvex/zv_exception.h"
#include "zolvex/zv_status.h"
#include "zolvex/zv_types.h"
#include "zolvex/zv_vector.h"
