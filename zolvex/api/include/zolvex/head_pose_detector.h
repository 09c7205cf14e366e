#pragma once

#include <cstddef>
#include <memory>

#include "zolvex/context.h"
#include "zolvex/face_detector.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"

namespace zolvex {

class ZV_API HeadPoseDetectorConfig {
 public:
  // Type 0.
  HeadPoseDetectorConfig();
  HeadPoseDetectorConfig(HeadPoseDetectorConfig&& other);
  HeadPoseDetectorConfig& operator=(HeadPoseDetectorConfig&& other);
  HeadPoseDetectorConfig(const HeadPoseDetectorConfig&) = delete;
  HeadPoseDetectorConfig& operator=(const HeadPoseDetectorConfig&) = delete;
  ~HeadPoseDetectorConfig();

  EFaceDetectorType get_face_detector_type() const;
  // Unchecked here; a detector built from an unknown type fails.
  void set_face_detector_type(EFaceDetectorType value);

 protected:
  class ZV_LOCAL HeadPoseDetectorConfigImpl;
  std::unique_ptr<HeadPoseDetectorConfigImpl> impl_;
};

// Head poses of one estimate, over the record of the face data it came from.
class ZV_API HeadPoseDetectorData {
 public:
  HeadPoseDetectorData();
  explicit HeadPoseDetectorData(std::size_t number_of_sources);
  HeadPoseDetectorData(HeadPoseDetectorData&& other);
  HeadPoseDetectorData& operator=(HeadPoseDetectorData&& other);
  HeadPoseDetectorData(const HeadPoseDetectorData&) = delete;
  HeadPoseDetectorData& operator=(const HeadPoseDetectorData&) = delete;
  virtual ~HeadPoseDetectorData();

  // Position of the face model (camera frame, millimetres) and its rotation
  // vector (radians). A source, face or format without a pose: status 6.
  ZvHeadPose_struct get_head_pose(unsigned int source, unsigned int face_id, ZvImageFormat_enum format) const;

 protected:
  class ZV_LOCAL HeadPoseDetectorDataImpl;
  std::unique_ptr<HeadPoseDetectorDataImpl> impl_;
};

// Head pose by perspective-n-point of the face model on each face's landmarks.
class ZV_API HeadPoseDetector {
 public:
  // Loads "face_model_a" from the resources folder. The context is not
  // kept. Null or empty folder, or no readable face model: status 3.
  HeadPoseDetector(ZolvexContext& context, const HeadPoseDetectorConfig& config, const char* resources_path);
  HeadPoseDetector(HeadPoseDetector&& other);
  HeadPoseDetector& operator=(HeadPoseDetector&& other);
  HeadPoseDetector(const HeadPoseDetector&) = delete;
  HeadPoseDetector& operator=(const HeadPoseDetector&) = delete;
  virtual ~HeadPoseDetector();

  // Writes a pose into every face of the face data's record and returns a
  // result over that same record. The face data stays usable whatever
  // happens, and answers its own getters as before.
  HeadPoseDetectorData estimate(FaceDetectorData& face_data);

 protected:
  class ZV_LOCAL HeadPoseDetectorImpl;
  std::unique_ptr<HeadPoseDetectorImpl> impl_;
};

// Usage example: a head-pose detector on the library's own resources,
// estimating on an empty frame (which has no pose: the getter's answer is
// logged). 0 once the calls ran; 1, logged, when one of them failed.
ZV_API int head_pose_detector_example();

}  // namespace zolvex
