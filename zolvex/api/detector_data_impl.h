#pragma once

// The store behind every result class: one shared per-frame record, read and
// written per (source, format, face id[, eye side]).
//
// Failures pass out as the record raised them: ZvException with its status,
// std::out_of_range "invalid map<K, T> key" for a face (or eye side) that
// the record does not hold. The result classes translate them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zolvex/core/data_record.h"
#include "zolvex/core/types.h"
#include "zolvex/image.h"

namespace zolvex {

// Indices into a 468-point face mesh of the 129 points a reduced set keeps.
extern const std::array<std::uint16_t, 129> kMeshReductionIndices;

class DetectorDataImpl {
 public:
  // A fresh empty record with that many sources and id 0.
  explicit DetectorDataImpl(std::size_t numberOfSources);
  explicit DetectorDataImpl(std::shared_ptr<DataRecord> record);
  DetectorDataImpl(const DetectorDataImpl&) = default;
  virtual ~DetectorDataImpl() = default;

  std::shared_ptr<DataRecord> get_record() const { return record_; }

  std::vector<std::uint32_t> get_face_ids(std::uint32_t source, ZvImageFormat_enum format) const;
  std::size_t get_number_of_faces(std::uint32_t source, ZvImageFormat_enum format) const;
  ZvBoundingBox_struct get_face_bounding_box(std::uint32_t source, ZvImageFormat_enum format,
                                             std::uint32_t face) const;
  std::vector<ZvPoint2d_struct> get_landmarks(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                                              ZvLandmarksType_enum type) const;
  ZvPoint2d_struct get_eye_center(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                                  EyeSide_enum side) const;
  std::vector<ZvPoint2d_struct> get_eye_centers(std::uint32_t source, ZvImageFormat_enum format,
                                                std::uint32_t face) const;
  std::vector<ZvPoint2d_struct> get_iris_landmarks(std::uint32_t source, ZvImageFormat_enum format,
                                                   std::uint32_t face, EyeSide_enum side) const;
  std::vector<ZvPoint3d_struct> get_3d_landmarks(std::uint32_t source, ZvImageFormat_enum format,
                                                 std::uint32_t face) const;
  ZvPoint3d_struct get_3D_eye_center(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                                     EyeSide_enum side) const;
  std::vector<ZvPoint3d_struct> get_3d_eye_center(std::uint32_t source, ZvImageFormat_enum format,
                                                  std::uint32_t face) const;
  ZvHeadPose_struct get_head_pose(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face) const;
  float get_eye_blink_probability(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                                  EyeSide_enum side) const;
  ZvPupilLocation_struct get_pupil_location(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                                            EyeSide_enum side) const;
  ZvPoint2d_struct get_estimation(std::uint32_t source) const;
  // The pixel pointer points into the record: valid while the record lives.
  Image get_image_data(std::uint32_t source, ZvImageFormat_enum format) const;

  // Create-or-update: a face the record lacks is added with just this value.
  void set_face_bounding_box(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                             ZvBoundingBox_struct&& box);
  void set_eye_center(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face, ZvPoint2d_struct&& center,
                      EyeSide_enum side);
  void set_iris_landmarks(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                          std::vector<ZvPoint2d_struct>&& points, EyeSide_enum side);
  void set_3d_landmarks(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                        std::vector<ZvPoint3d_struct>&& points);
  void set_3D_eye_center(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                         ZvPoint3d_struct&& center, EyeSide_enum side);
  void set_head_pose(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face, ZvHeadPose_struct&& pose);
  void set_eye_blink_probability(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face,
                                 EyeSide_enum side, float probability);
  void set_pupil_location(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t face, EyeSide_enum side,
                          ZvPupilLocation_struct&& location);
  void set_estimation(const ZvPoint2d_struct& point, std::uint32_t source);
  // Copies the pixels, with the image's own mirror flag and orientation.
  void set_image_data(std::uint32_t source, ZvImageFormat_enum format, const Image& image);

 private:
  std::shared_ptr<AlgoProcessedData> face(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id) const;
  std::shared_ptr<AlgoProcessedData> face_or_new(std::uint32_t source, ZvImageFormat_enum format,
                                                 std::uint32_t id);

  std::shared_ptr<DataRecord> record_;
};

}  // namespace zolvex
