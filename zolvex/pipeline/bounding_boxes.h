#pragma once

// The face box (from the 68 landmarks, grown by a margin, shifted and
// clipped to the image) and the square eye boxes around the eye-corner
// midpoints, stored with a copy of the image region as each eye's crop.
// Boxes are whole pixels: every coordinate is floored.

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolvex/core/data_action.h"
#include "zolvex/core/types.h"

namespace zolvex {

class FaceBoundingBoxDetectorAlgorithm {
 public:
  // Empty or non-finite landmarks: status 3.
  static ZvBoundingBox_struct calc_bounding_box_from_landmarks(std::vector<ZvPoint2d_struct> landmarks,
                                                               double margin, double shift);
};

class CreateFaceBoundingBox : public DataAction {
 public:
  static std::shared_ptr<CreateFaceBoundingBox> create_face_bounding_box();
};

class CreateEyeBoundingBox : public DataAction {
 public:
  // Side 0 takes the eye-side-0 corners, every other side those of side 1.
  static std::shared_ptr<CreateEyeBoundingBox> create_eye_crop(EyeSide_enum side);
};

class CreateFaceBoundingBoxImpl : public CreateFaceBoundingBox {
 public:
  // A box with nothing left inside the image: status 9.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "face_bounding_box"; }
  StageContract contract() const override { return {FaceResult::kLandmarks | FaceResult::kCropProperties, FaceResult::kFaceBox}; }
  // One line per record in <folder>/face_bounding_box.csv, at any level.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

  // Moves x and y up to 0 first, then shortens at the right and bottom only.
  static void adjust_bounding_box_on_edges(ZvBoundingBox_struct& box, std::uint32_t width, std::uint32_t height);

 private:
  void set_dump_file(const std::string& folder);

  std::ofstream dump_;
  std::mutex mutex_;
};

class CreateEyeBoundingBoxImpl : public CreateEyeBoundingBox {
 public:
  explicit CreateEyeBoundingBoxImpl(EyeSide_enum side) : side_(side) {}

  // Stores the eye centre, then fails with status 9 when the eye box leaves
  // the image (it is never clipped). Corner indices outside the landmark
  // set: status 3.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "eye_bounding_box"; }
  StageContract contract() const override { return {FaceResult::kLandmarks | FaceResult::kCropProperties, FaceResult::kEyeCrops | FaceResult::kEyeCenters}; }
  // One line per record in <folder>/eye_bounding_box_<left|right>.csv;
  // above level 1 also each crop as a PNG.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

  static ZvPoint2d_struct calc_eye_center(const ZvPoint2d_struct& a, const ZvPoint2d_struct& b);
  // A square of scale * face-box width around the floored centre.
  static ZvBoundingBox_struct create_bounding_box(const ZvPoint2d_struct& center, const ZvBoundingBox_struct& faceBox,
                                                  double scale);
  // Status 9 unless the box is non-empty and inside width x height.
  static void validate_bounding_box(const ZvBoundingBox_struct& box, std::uint32_t width, std::uint32_t height);
  static std::string eye_side_to_string(EyeSide_enum side) { return side == EYE_SIDE_LEFT ? "left" : "right"; }

 private:
  void set_dump_file(const std::string& folder);
  void record_image(const std::string& folder, const std::shared_ptr<ZvImage_struct>& crop, int recordId, int source);

  std::ofstream dump_;
  std::mutex mutex_;
  EyeSide_enum side_;
};

}  // namespace zolvex
