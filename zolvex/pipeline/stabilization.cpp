/*
 * Computes head pose and eye centres for each face with a personal PnP face model built from that
 * face's measured 3-D landmarks. In the default mode the personal model is rebuilt from every
 * frame. In fixed mode, a reference PnP algorithm with the generic model gives a pose that feeds a
 * per-source mobility state and a shared head-pose region. The personal model is then taken only
 * while no region has been reached, or when a still head inside the distance gate reaches a
 * strictly narrower region. Each face then gets the personal model's pose, projected eye centres
 * and region; dump() writes the eye centres to a CSV file under a mutex.
 */
#include "zolvex/pipeline/stabilization.h"

#include <cassert>
#include <cmath>
#include <fstream>
#include <mutex>
#include <vector>

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/dump_csv.h"
#include "zolvex/pipeline/pnp.h"
#include "zolvex/pipeline/state_based_filter.h"

namespace zolvex {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Only a head in this box is judged for a region at all.
constexpr double kGateMinZ = 400.0;
constexpr double kGateMaxZ = 700.0;
constexpr double kGateMaxAbsX = 370.0;

// Still head: x and y spread at most 2 mm over the last 10 poses.
constexpr double kStaticThresholdMm = 2.0;
// A spread above 2 mm but at most 4 mm on both axes counts as dynamic, anything beyond that as
// fast; only static lets the region drop.
constexpr double kDynamicThresholdMm = 4.0;
constexpr std::size_t kMobilityHistory = 10;
constexpr std::size_t kFixedModeSources = 2;

// Region limits are in degrees and pose angles in radians, so the limits are converted before the
// open-interval test.
bool strictly_inside(double value, const double (&rangeDeg)[2]) {
  return value > rangeDeg[0] * kDegToRad && value < rangeDeg[1] * kDegToRad;
}

bool is_hp_valid(const ZvHeadPose_struct& p, const HeadPoseRegionLimits& limits) {
  // A y range {a, b} becomes {-b, -a} for heads at x >= 0; for example {-5, 12} would become {-12,
  // 5}.
  const double mirrored[2] = {-limits.yAngle[1], -limits.yAngle[0]};
  return strictly_inside(p.x_angle, limits.xAngle) && strictly_inside(p.z_angle, limits.zAngle) &&
         strictly_inside(p.y_angle, p.x < 0 ? limits.yAngle : mirrored);
}

class StabilizationDataActionImpl final : public StabilizationDataAction {
 public:
  StabilizationDataActionImpl() { log::info("Head Pose 3D stabilization enabled with dynamic face model"); }

  StabilizationDataActionImpl(const std::string& resourcesFolder, FaceDetectorType_enum type)
      : reference_(std::make_unique<PnpAlgorithm>(resourcesFolder, type)), fixed_(true) {
    log::info("Head Pose 3D stabilization enabled with fixed face model");
    for (std::size_t s = 0; s < kFixedModeSources; ++s) {
      mobility_.emplace_back(kStaticThresholdMm, kDynamicThresholdMm, kMobilityHistory);
    }
  }

  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override {
    // Fixed mode has only the two mobility states made in its constructor, so sources 2 and up
    // throw before any face is touched; the default mode has no such limit.
    if (fixed_ && source >= mobility_.size()) {
      throw ZvException("Fixed face model stabilization supports sources 0 and 1 only, not " + std::to_string(source),
                        ZV_STATUS_OUT_OF_BOUNDS);
    }
    for_each_face(*record, source, [&](std::uint32_t, ZvImageFormat_enum format, std::uint32_t, const auto& face) {
      const ZvIntrinsics_struct intrinsics = record->get_image_data(source, format)->get_intrinsics();
      std::vector<ZvPoint2d_struct> landmarks = face->get_landmarks(ZV_LANDMARKS_68);
      const Refresh refresh =
          fixed_ ? update_fixed_face_model(*record, source, landmarks, intrinsics) : Refresh{true, region_};
      if (refresh.model) {
        std::vector<float> values;
        for (const ZvPoint3d_struct& p : face->get_3d_landmarks()) {
          values.push_back(static_cast<float>(p.x));
          values.push_back(static_cast<float>(p.y));
          values.push_back(static_cast<float>(p.z));
        }
        personal_.update_face_model(values);
        hasPersonalModel_ = true;
      }
      // Only a model actually taken lowers the region: a frame that failed
      // above leaves the region as it was, so a later frame retakes it.
      region_ = refresh.region;
      // Both modes refresh on the first frame they see.
      assert(hasPersonalModel_);
      // Pose, posed 3-D landmarks and eye centres all come from the personal model, not from the
      // reference pose used to choose it.
      const ZvHeadPose_struct pose = personal_.calc_headpose(landmarks, intrinsics, true);
      face->set_head_pose(pose);
      const cv::Mat posed = personal_.calc_3d_landmarks(pose);
      face->set_eye_center(personal_.project_landmarks(posed, intrinsics, EYE_SIDE_LEFT), EYE_SIDE_LEFT);
      face->set_eye_center(personal_.project_landmarks(posed, intrinsics, EYE_SIDE_RIGHT), EYE_SIDE_RIGHT);
      face->set_face_model_region(static_cast<std::uint32_t>(region_));
    });
  }

  std::string get_name() override { return "3D_stabilization"; }
  StageContract contract() const override {
    return {FaceResult::kLandmarks | FaceResult::kLandmarks3d, FaceResult::kHeadPose | FaceResult::kEyeCenters};
  }

  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) override {
    std::lock_guard lock(dumpMutex_);
    // The file is opened with its header on the first dump. If opening fails, nothing is written
    // and the next dump tries again.
    if (!dump_.is_open() &&
        !open_dump_csv(dump_, folder + "/" + get_name() + ".csv",
                       "record_id,source_id,format,face_id,left_eye_x,left_eye_y,right_eye_x,right_eye_y," +
                           std::string(21, ' ') +
                           "source_id,format,face_id,left_eye_x,left_eye_y,right_eye_x,right_eye_y")) {
      return;
    }
    write_face_line(dump_, *record, [&](std::uint32_t, ZvImageFormat_enum, const auto& face) {
      const ZvPoint2d_struct l = face->get_eye_center(EYE_SIDE_LEFT);
      const ZvPoint2d_struct r = face->get_eye_center(EYE_SIDE_RIGHT);
      dump_ << l.x << ',' << l.y << ',' << r.x << ',' << r.y << ',';
    });
  }

 private:
  struct Refresh {
    bool model;             // this frame's 3-D landmarks become the personal model
    HeadPoseRegion region;  // the region once that model is taken
  };

  Refresh update_fixed_face_model(DataRecord& record, std::uint32_t source, std::vector<ZvPoint2d_struct>& landmarks,
                                  const ZvIntrinsics_struct& intrinsics) {
    // A reset request from the record empties this source's mobility window and sets the shared
    // region back to none before the pose is judged.
    if (record.get_face_model_reset()) reset_face_model_selection(source);
    const ZvHeadPose_struct p = reference_->calc_headpose(landmarks, intrinsics, true);
    const MobilityState mobility = mobility_[source].calculate_state({p.x, p.y, p.z});
    const HeadPoseRegion current = region_;
    // While no region is set, keep refreshes the model on every frame; once a region is set, keep
    // leaves the model as it is.
    const Refresh keep{current == ZV_HEAD_POSE_REGION_NONE, current};
    // Region 0 is final: neither motion nor a better pose changes it until a reset request.
    if (current == ZV_HEAD_POSE_REGION_0) return {false, current};
    if (mobility != ZV_MOBILITY_STATIC) return keep;
    const HeadPoseRegion candidate = evaluate_gated_hp_region(p);
    // Trace: region 2, a still head and a candidate of 1 take this frame's model and region 1. On
    // the next still frame at region 1 the search stops at 1, so keep applies.
    if (candidate < current) return {true, candidate};
    return keep;
  }

  // Outside the distance gate the current region stands.
  HeadPoseRegion evaluate_gated_hp_region(const ZvHeadPose_struct& p) const {
    // Returning region_ makes the candidate equal to the current region, which is never taken.
    if (p.z < kGateMinZ || p.z > kGateMaxZ || std::fabs(p.x) > kGateMaxAbsX) return region_;
    return evaluate_hp_region(ZV_HEAD_POSE_REGION_0, p, region_);
  }

  void reset_face_model_selection(std::uint32_t source) {
    mobility_[source].reset();
    region_ = ZV_HEAD_POSE_REGION_NONE;
  }

  std::ofstream dump_;
  std::mutex dumpMutex_;
  std::unique_ptr<PnpAlgorithm> reference_;  // fixed mode only
  PnpAlgorithm personal_;
  // One region for the whole stage: both sources lower and reset it.
  HeadPoseRegion region_ = ZV_HEAD_POSE_REGION_NONE;
  bool fixed_ = false;
  bool hasPersonalModel_ = false;
  std::vector<State<std::vector<double>>> mobility_;  // per source, fixed mode only
};

}  // namespace

HeadPoseRegion evaluate_hp_region(HeadPoseRegion first, const ZvHeadPose_struct& p, HeadPoseRegion current) {
  // Regions are tried from first toward wider ones. Reaching current stops the search, and a
  // current of none never stops it, so every region up to 2 is tried.
  for (int k = first; k < ZV_HEAD_POSE_REGION_NONE; ++k) {
    if (k == current) return current;
    const HeadPoseRegionLimits& limits = kHeadPoseRegionTable[static_cast<std::size_t>(k)];
    // The |x| limit is interpolated over z: region 1 at z = 550 gives 100 + 150 * 140 / 300 = 170
    // mm. Outside 400 to 700 mm the same line is extrapolated.
    const double limit =
        limits.maxAbsXAt400 + (p.z - 400.0) * (limits.maxAbsXAt700 - limits.maxAbsXAt400) / 300.0;
    if (std::fabs(p.x) < limit && is_hp_valid(p, limits)) return static_cast<HeadPoseRegion>(k);
  }
  return ZV_HEAD_POSE_REGION_NONE;
}

std::shared_ptr<StabilizationDataAction> StabilizationDataAction::create_3d_stabilization_data_action() {
  return std::make_shared<StabilizationDataActionImpl>();
}

std::shared_ptr<StabilizationDataAction> StabilizationDataAction::create_fixed_3d_stabilization_data_action(
    std::string resourcesFolder, FaceDetectorType_enum type) {
  return std::make_shared<StabilizationDataActionImpl>(resourcesFolder, type);
}

}  // namespace zolvex
