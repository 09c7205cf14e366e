#pragma once

// Head pose by perspective-n-point on a 68-point 3-D face model, and the
// stage that stores it per face.
//
// The pose is the position of the model's origin in the camera frame (model
// units, millimetres) and the rotation vector turning the model into the
// camera frame.

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zolvex/core/data_action.h"
#include "zolvex/core/types.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex {

// 68-point indices: the sparse solve's eye corners and nose bridge, and the
// six points of each eye.
inline constexpr std::array<int, 8> kPnpLandmarkIndices = {36, 39, 42, 45, 27, 28, 29, 30};
inline constexpr std::array<int, 6> kLeftEyeIndices = {36, 37, 38, 39, 40, 41};
inline constexpr std::array<int, 6> kRightEyeIndices = {45, 43, 44, 42, 46, 47};

inline constexpr int kFaceModelPoints = 68;

// The same rotation as the rotation vector r, as the vector of norm at most
// pi (the iterative solver can wander to any multiple of 2 pi around it).
cv::Vec3d principal_rotation_vector(const cv::Vec3d& r);

class PnpAlgorithm {
 public:
  // No face model: every calc_ call fails with status 2 until
  // update_face_model.
  PnpAlgorithm();
  // Loads <resourcePath>/face_model_a (encrypted, 68 x 3 float32). A type
  // without a model file: std::out_of_range. Unreadable file: status 3 with
  // the path; a model of the wrong size: status 6.
  PnpAlgorithm(const std::string& resourcePath, FaceDetectorType_enum type);

  // Sparse: the eight points of kPnpLandmarkIndices of the 68-point set (at
  // least 46 points given). All points: 6 to 68 points, model rows in order.
  // Otherwise status 3. No plausible pose in front of the camera: status 6.
  ZvHeadPose_struct calc_headpose(std::vector<ZvPoint2d_struct>& landmarks, const ZvIntrinsics_struct& intrinsics,
                                  bool useAllPoints) const;
  // The model posed in the camera frame, 68 x 3 CV_32F: row i = R * model_i + t.
  cv::Mat calc_3d_landmarks(ZvHeadPose_struct pose) const;
  // Image position of the mean of one eye's six points (side 0, or any other
  // side for the second eye) of a 68 x 3 CV_32F matrix.
  ZvPoint2d_struct project_landmarks(cv::Mat landmarks3d, ZvIntrinsics_struct intrinsics, EyeSide_enum side) const;
  // The first 204 values, x, y, z per point; fewer: status 3. Safe while
  // other threads solve: they keep the model they started with.
  void update_face_model(const std::vector<float>& values);

  // The current model (68 x 3 CV_32F); empty when none is loaded.
  cv::Mat face_model() const;

 private:
  std::shared_ptr<const cv::Mat> model() const;

  std::map<FaceDetectorType_enum, std::string> modelFiles_;
  mutable std::mutex modelMutex_;
  std::shared_ptr<const cv::Mat> model_;
};

class PnpDataAction : public DataAction {
 public:
  // Loads the face model now: its failures reach the caller.
  static std::shared_ptr<PnpDataAction> create_pnp_data_action(const std::string& resourcePath,
                                                               FaceDetectorType_enum type);
};

class PnpDataActionImpl : public PnpDataAction {
 public:
  PnpDataActionImpl(const std::string& resourcePath, FaceDetectorType_enum type);

  // Solves (sparse) and stores the head pose of every face of the source.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "pnp"; }
  StageContract contract() const override { return {FaceResult::kLandmarks, FaceResult::kHeadPose}; }
  // One line per record in <folder>/pnp.csv, at any level.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

  // Landmarks of a cropped image count from the crop's corner. The shift
  // applies only when both x and y of the crop region are non-zero.
  static bool crop_region_applies(const ZvBoundingBox_struct& region);
  static void shift_landmarks(const ZvBoundingBox_struct& box, std::vector<ZvPoint2d_struct>& landmarks);

 private:
  void set_dump_file(const std::string& folder);

  std::ofstream dump_;
  std::mutex mutex_;
  PnpAlgorithm algorithm_;
};

}  // namespace zolvex
