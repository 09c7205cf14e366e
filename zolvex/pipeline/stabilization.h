#pragma once

// Head pose and eye centres computed with a personal face model, made from
// the face's own measured 3-D landmarks instead of the generic model.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zolvex/core/data_action.h"
#include "zolvex/core/types.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex {

// Where the head is relative to the camera: 0 is the narrowest (best)
// region, 2 the widest, 3 none.
enum HeadPoseRegion : std::int32_t {
  ZV_HEAD_POSE_REGION_0 = 0,
  ZV_HEAD_POSE_REGION_1 = 1,
  ZV_HEAD_POSE_REGION_2 = 2,
  ZV_HEAD_POSE_REGION_NONE = 3,
};

struct HeadPoseRegionLimits {
  double maxAbsXAt400;  // mm, at z = 400 mm
  double maxAbsXAt700;  // mm, at z = 700 mm
  double xAngle[2];     // open ranges, degrees
  double yAngle[2];
  double zAngle[2];
};

inline constexpr std::array<HeadPoseRegionLimits, 3> kHeadPoseRegionTable = {{
    {60, 120, {-10, 10}, {-10, 10}, {-15, 15}},
    {100, 240, {-10, 10}, {-10, 10}, {-15, 15}},
    {200, 370, {-10, 10}, {-10, 10}, {-15, 15}},
}};

// The narrowest region from `first` on that holds the pose, or 3. The search
// stops at the current region: a pose no better than it gives it back. The
// |x| limit grows linearly with z from its 400 mm to its 700 mm value; the
// y_angle range is mirrored for heads right of the camera (x >= 0).
HeadPoseRegion evaluate_hp_region(HeadPoseRegion first, const ZvHeadPose_struct& pose, HeadPoseRegion current);

class StabilizationDataAction : public DataAction {
 public:
  // Refreshes the personal model from every frame.
  static std::shared_ptr<StabilizationDataAction> create_3d_stabilization_data_action();
  // Refreshes it while no region was reached, then only from a still head in
  // a strictly better region; region 0 keeps it until the record asks for a
  // new face model. The generic model of `type` in `resourcesFolder` gives
  // the reference pose; its load failures reach the caller.
  static std::shared_ptr<StabilizationDataAction> create_fixed_3d_stabilization_data_action(
      std::string resourcesFolder, FaceDetectorType_enum type);
};

}  // namespace zolvex
