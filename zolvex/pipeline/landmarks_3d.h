#pragma once

// 3-D results: the face model posed with each face's head pose, and points
// triangulated between two calibrated sources (0 and 1).

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolvex/core/algo_processed_data.h"
#include "zolvex/core/data_action.h"
#include "zolvex/core/types.h"
#include "zolvex/pipeline/pnp.h"

namespace zolvex {

class TriangulationAlgorithm {
 public:
  // Point i of both lists -> point i in camera 0's frame. rt carries camera-0
  // coordinates into camera 1's. Distortion is ignored. A point at infinity
  // (W = 0): status 6; lists of different or zero length: OpenCV's error.
  std::vector<ZvPoint3d_struct> calc_triangulation(const std::vector<ZvPoint2d_struct>& points0,
                                                   const std::vector<ZvPoint2d_struct>& points1,
                                                   const ZvIntrinsics_struct& k0, const ZvIntrinsics_struct& k1,
                                                   const ZvExtrinsics_struct& rt) const;
};

class Landmarks3DDataAction : public DataAction {
 public:
  // Loads the face model now: its failures reach the caller.
  static std::shared_ptr<Landmarks3DDataAction> create_3d_landmarks_data_action(const std::string& resourcePath);
};

class TriangulationDataAction : public DataAction {
 public:
  static std::shared_ptr<TriangulationDataAction> create_triangulation_data_action();
};

class FaceModelDataAction : public DataAction {
 public:
  static std::shared_ptr<FaceModelDataAction> create_face_model_data_action();
};

class Landmarks3DDataActionImpl : public Landmarks3DDataAction {
 public:
  explicit Landmarks3DDataActionImpl(const std::string& resourcePath);
  // Per face: the 68 posed model points and the 3-D eye-corner midpoints.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "3D_eye_localization"; }
  StageContract contract() const override { return {FaceResult::kLandmarks | FaceResult::kEyeCenters | FaceResult::kHeadPose, FaceResult::kLandmarks3d}; }
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

 private:
  std::ofstream dump_;
  std::mutex mutex_;
  PnpAlgorithm algorithm_;
};

// The 2-D eye centres of face id 0 in sources 0 and 1 become the 3-D eye
// centres of face 0 of source 0; source 0's extrinsics are the camera-0 to
// camera-1 transform. Face id 0 missing in either source: status 3.
class TriangulationDataActionImpl : public TriangulationDataAction {
 public:
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "triangulation"; }
  // Faces without 3-D eye centres are left out of the line.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

 private:
  TriangulationAlgorithm algorithm_;
  std::ofstream dump_;
  std::mutex mutex_;
};

// The 68 landmarks of face ids 0 .. n-1 (n: the smaller face count of the
// two sources), triangulated with source 1's extrinsics, centred on their
// mean and stored in both sources. An id missing in either source: status 3.
class FaceModelDataActionImpl : public FaceModelDataAction {
 public:
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "face_model_triangulation"; }
  // Faces without 3-D landmarks are left out of the line.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

  static void normalize_landmarks(std::vector<ZvPoint3d_struct>& points, std::uint32_t count);

 private:
  TriangulationAlgorithm algorithm_;
  std::ofstream dump_;
  std::mutex mutex_;
};

}  // namespace zolvex
