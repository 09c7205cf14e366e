#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "zolvex/core/types.h"

namespace zolvex {

// An eye box in image pixels and the image cut out of it (shared, never
// copied here).
struct BoundingBoxCrop {
  ZvBoundingBox_struct box{};
  std::shared_ptr<ZvImage_struct> crop;
};

struct TightCrop {
  // Top-left, top-right, bottom-left, bottom-right, source image pixels.
  std::vector<ZvPoint2d_struct> corners;
  double angle = 0.0;  // of the eye-corner line, radians
  std::shared_ptr<ZvImage_struct> crop;
};

struct EyeBoundingBoxesProps {
  // 68-point indices: two eye corners of side 0, then two of side 1.
  std::array<std::int32_t, 4> landmark_indices{};
  double eye_box_scale = 0.0;  // fraction of the face-box width
};

struct FaceBoundingBoxesProps {
  double margin = 0.0;
  double vertical_shift = 0.0;
};

// Everything the stages compute for one face in one image. Each accessor
// takes the object's own lock, so a dump may read while a stage writes.
// Getters return copies. Missing keys: landmarks, eye crop and pupil throw
// ZvException 3; iris landmarks, eye centres and tight crops throw
// std::out_of_range "invalid map<K, T> key".
class AlgoProcessedData {
 public:
  virtual ~AlgoProcessedData() = default;
  // Containers are copied; crop images are shared with this object.
  virtual std::shared_ptr<AlgoProcessedData> clone() const = 0;

  virtual void set_landmarks(ZvLandmarksType_enum type, std::vector<ZvPoint2d_struct>&& points) = 0;
  virtual void set_landmarks(ZvLandmarksType_enum type, const std::vector<ZvPoint2d_struct>& points) = 0;
  virtual std::vector<ZvPoint2d_struct> get_landmarks(ZvLandmarksType_enum type) = 0;

  virtual void set_3d_landmarks(std::vector<ZvPoint3d_struct>&& points) = 0;
  virtual void set_3d_landmarks(const std::vector<ZvPoint3d_struct>& points) = 0;
  virtual std::vector<ZvPoint3d_struct> get_3d_landmarks() = 0;

  virtual void set_head_pose(ZvHeadPose_struct&& pose) = 0;
  virtual void set_head_pose(const ZvHeadPose_struct& pose) = 0;
  virtual ZvHeadPose_struct get_head_pose() = 0;

  virtual void set_face_bounding_box(ZvBoundingBox_struct&& box) = 0;
  virtual void set_face_bounding_box(const ZvBoundingBox_struct& box) = 0;
  virtual ZvBoundingBox_struct get_face_bounding_box() = 0;

  virtual void set_iris_landmarks(std::vector<ZvPoint2d_struct>&& points, EyeSide_enum side) = 0;
  virtual void set_iris_landmarks(const std::vector<ZvPoint2d_struct>& points, EyeSide_enum side) = 0;
  virtual std::vector<ZvPoint2d_struct> get_iris_landmarks(EyeSide_enum side) = 0;

  virtual void set_eye_crop(EyeSide_enum side, BoundingBoxCrop&& crop) = 0;
  virtual void set_eye_crop(EyeSide_enum side, const BoundingBoxCrop& crop) = 0;
  virtual BoundingBoxCrop get_eye_crop(EyeSide_enum side) = 0;

  virtual void set_eye_center(ZvPoint2d_struct&& center, EyeSide_enum side) = 0;
  virtual void set_eye_center(const ZvPoint2d_struct& center, EyeSide_enum side) = 0;
  virtual ZvPoint2d_struct get_eye_center(EyeSide_enum side) = 0;

  virtual void set_3D_eye_center(ZvPoint3d_struct&& center, EyeSide_enum side) = 0;
  virtual void set_3D_eye_center(const ZvPoint3d_struct& center, EyeSide_enum side) = 0;
  virtual ZvPoint3d_struct get_3D_eye_center(EyeSide_enum side) = 0;

  virtual void set_eye_bounding_box_props(EyeBoundingBoxesProps&& props) = 0;
  virtual void set_eye_bounding_box_props(const EyeBoundingBoxesProps& props) = 0;
  virtual EyeBoundingBoxesProps get_eye_bounding_box_props() = 0;

  virtual void set_face_bounding_box_props(FaceBoundingBoxesProps&& props) = 0;
  virtual void set_face_bounding_box_props(const FaceBoundingBoxesProps& props) = 0;
  virtual FaceBoundingBoxesProps get_face_bounding_box_props() = 0;

  virtual void set_tight_crops(TightCrop&& crop, EyeSide_enum side) = 0;
  virtual void set_tight_crops(const TightCrop& crop, EyeSide_enum side) = 0;
  virtual TightCrop get_tight_crops(EyeSide_enum side) = 0;

  // Sides other than 0 and 1 are ignored when set and read as side 1.
  virtual void set_eye_blink_probability(EyeSide_enum side, float probability) = 0;
  virtual float get_eye_blink_probability(EyeSide_enum side) const = 0;

  virtual void set_face_model_ratio(float ratio) = 0;
  virtual float get_face_model_ratio() const = 0;

  virtual void set_face_model_region(std::uint32_t region) = 0;
  virtual std::uint32_t get_face_model_region() const = 0;

  virtual void set_pupil_location(EyeSide_enum side, ZvPupilLocation_struct&& location) = 0;
  virtual void set_pupil_location(EyeSide_enum side, const ZvPupilLocation_struct& location) = 0;
  virtual ZvPupilLocation_struct get_pupil_location(EyeSide_enum side) = 0;

  static std::shared_ptr<AlgoProcessedData> create_algo_processed_data();
};

}  // namespace zolvex
