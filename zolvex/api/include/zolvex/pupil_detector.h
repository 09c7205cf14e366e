#pragma once

#include <cstddef>
#include <memory>

#include "zolvex/context.h"
#include "zolvex/face_detector.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"

namespace zolvex {

// Both pupils of one face: centres in image pixels and confidences (0 to 1).
struct PupilEstimation {
  ZvPoint2d_struct left_pupil;   // eye side 0
  ZvPoint2d_struct right_pupil;  // eye side 1
  float left_confidence;
  float right_confidence;
};

class ZV_API PupilDetectorConfig {
 public:
  // Type 0.
  PupilDetectorConfig();
  PupilDetectorConfig(PupilDetectorConfig&& other);
  PupilDetectorConfig& operator=(PupilDetectorConfig&& other);
  PupilDetectorConfig(const PupilDetectorConfig&) = delete;
  PupilDetectorConfig& operator=(const PupilDetectorConfig&) = delete;
  ~PupilDetectorConfig();

  EFaceDetectorType get_face_detector_type() const;
  // Unchecked here; a detector built from an unknown type fails (status 6).
  void set_face_detector_type(EFaceDetectorType value);

 protected:
  class ZV_LOCAL PupilDetectorConfigImpl;
  std::unique_ptr<PupilDetectorConfigImpl> impl_;
};

// Pupils of one estimate, over the record of the face result they came from.
class ZV_API PupilDetectorData {
 public:
  // Two sources (not one).
  PupilDetectorData();
  explicit PupilDetectorData(std::size_t number_of_sources);
  PupilDetectorData(PupilDetectorData&& other);
  PupilDetectorData& operator=(PupilDetectorData&& other);
  PupilDetectorData(const PupilDetectorData&) = delete;
  PupilDetectorData& operator=(const PupilDetectorData&) = delete;
  virtual ~PupilDetectorData();

  // Both pupils of the first face (the lowest face id). A source or format
  // without faces: status 6; a face without pupils: status 3.
  PupilEstimation get_pupil_estimation(unsigned int source, ZvImageFormat_enum format);

 protected:
  class ZV_LOCAL PupilDetectorDataImpl;
  std::unique_ptr<PupilDetectorDataImpl> impl_;
};

// Finds the pupil of each eye of every face in grey (Y8) images with the
// pupil segmentation network.
class ZV_API PupilDetector {
 public:
  // Loads "pupil_detector_segmentation" from the resources folder. Null
  // folder or no readable model: status 3. The context is not kept.
  PupilDetector(ZolvexContext& context, const PupilDetectorConfig& config, const char* resources_path);
  PupilDetector(PupilDetector&& other);
  PupilDetector& operator=(PupilDetector&& other);
  PupilDetector(const PupilDetector&) = delete;
  PupilDetector& operator=(const PupilDetector&) = delete;
  virtual ~PupilDetector();

  // Writes the eye crops and pupils of every face into the face result's
  // record and returns a result over that same record. The face result
  // stays usable whatever happens.
  PupilDetectorData estimate(FaceDetectorData& face_data);

 protected:
  class ZV_LOCAL PupilDetectorImpl;
  std::unique_ptr<PupilDetectorImpl> impl_;
};

// Usage example: the pupil detector on the library's own resources and an
// empty frame of two sources, as head_pose_detector_example.
ZV_API int pupil_detector_example();

}  // namespace zolvex
