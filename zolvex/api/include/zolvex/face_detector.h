#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zolvex/context.h"
#include "zolvex/image.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"
#include "zolvex/zv_vector.h"

namespace zolvex {

// Which face detector a detector is built for. Only 0 exists; other values
// are stored, and refused when a detector is built.
enum EFaceDetectorType : int32_t {
  ZV_FACE_DETECTOR_TYPE_DEFAULT = 0,
};

class ZV_API FaceDetectorConfig {
 public:
  // 1 source, 1 face, no iris detection, type 0, empty resources path.
  FaceDetectorConfig();
  FaceDetectorConfig(FaceDetectorConfig&& other);
  FaceDetectorConfig& operator=(FaceDetectorConfig&& other);
  FaceDetectorConfig(const FaceDetectorConfig&) = delete;
  FaceDetectorConfig& operator=(const FaceDetectorConfig&) = delete;
  ~FaceDetectorConfig();

  // Number of images (cameras) one estimate may take; at most 10.
  unsigned int get_max_number_of_sources() const;
  void set_max_number_of_sources(unsigned int value);
  // Most faces reported per source; at most 3.
  unsigned int get_max_num_of_faces() const;
  void set_max_num_of_faces(unsigned int value);
  bool get_enable_iris_detection() const;
  void set_enable_iris_detection(bool value);
  EFaceDetectorType get_face_detector_type() const;
  void set_face_detector_type(EFaceDetectorType value);
  // Stored only: detectors take their resources folder as an argument.
  // Valid until the next set; a null pointer stores "".
  const char* get_resources_dir_path() const;
  void set_resources_dir_path(const char* path);

 protected:
  class ZV_LOCAL FaceDetectorConfigImpl;
  std::unique_ptr<FaceDetectorConfigImpl> impl_;
};

// Faces of one estimate. Arguments are (source, face id, format): source is
// the image's position in the estimate, format the image's own format.
// Results share the frame's record with every result made from them.
class ZV_API FaceDetectorData {
 public:
  // A result over a fresh empty record of one source, or of n sources.
  FaceDetectorData();
  explicit FaceDetectorData(std::size_t number_of_sources);
  FaceDetectorData(FaceDetectorData&& other);
  FaceDetectorData& operator=(FaceDetectorData&& other);
  FaceDetectorData(const FaceDetectorData&) = delete;
  FaceDetectorData& operator=(const FaceDetectorData&) = delete;
  virtual ~FaceDetectorData();

  // Ascending. A source or format without results: status 3.
  common::ZvVector<unsigned int> get_face_ids(unsigned int source, ZvImageFormat_enum format) const;
  // Image pixels: eye side 0, then eye side 1. An unknown face: status 6.
  common::ZvVector<ZvPoint2d_struct> get_eye_centers(unsigned int source, unsigned int face_id,
                                                      ZvImageFormat_enum format) const;
  ZvBoundingBox_struct get_face_bounding_box(unsigned int source, unsigned int face_id,
                                             ZvImageFormat_enum format) const;
  // A 468-point mesh comes back reduced to 129 points; other sets unchanged.
  common::ZvVector<ZvPoint2d_struct> get_landmarks(unsigned int source, unsigned int face_id,
                                                    ZvImageFormat_enum format, ZvLandmarksType_enum type) const;
  // Two inner vectors: eye side 0, then eye side 1 (needs iris detection).
  common::ZvVector<common::ZvVector<ZvPoint2d_struct>> get_iris_landmarks(unsigned int source,
                                                                           unsigned int face_id,
                                                                           ZvImageFormat_enum format) const;

 protected:
  class ZV_LOCAL FaceDetectorDataImpl;
  std::unique_ptr<FaceDetectorDataImpl> impl_;
};

// Finds faces, their landmarks, eye centres and face boxes: one image per
// source, all sources at once. Keeps face tracking across estimates.
class ZV_API FaceDetector {
 public:
  // The context is not kept. Empty or null resources path: status 3.
  FaceDetector(ZolvexContext& context, const FaceDetectorConfig& config, const char* resources_path);
  FaceDetector(FaceDetector&& other);
  FaceDetector& operator=(FaceDetector&& other);
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;
  virtual ~FaceDetector();

  // Copies the pixels; the result owns a new record. No face: status 1;
  // no images, more images than max_number_of_sources, an image with a
  // side of 0 or without pixels: status 3.
  FaceDetectorData estimate(common::ZvVector<Image>& images);
  // Follow this face id on this source; reset: detect afresh.
  void start_tracking(unsigned int source, unsigned int face_id);
  void reset_tracking(unsigned int source);

 protected:
  class ZV_LOCAL FaceDetectorImpl;
  std::unique_ptr<FaceDetectorImpl> impl_;
};

}  // namespace zolvex
