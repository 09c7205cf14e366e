#pragma once

#include <cstddef>
#include <memory>

#include "zolvex/context.h"
#include "zolvex/head_pose_detector.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"
#include "zolvex/zv_vector.h"

namespace zolvex {

// Nothing to configure: the detector needs only its resources folder.
class ZV_API Landmarks3dDetectorConfig {
 public:
  Landmarks3dDetectorConfig();
  Landmarks3dDetectorConfig(Landmarks3dDetectorConfig&& other);
  Landmarks3dDetectorConfig& operator=(Landmarks3dDetectorConfig&& other);
  Landmarks3dDetectorConfig(const Landmarks3dDetectorConfig&) = delete;
  Landmarks3dDetectorConfig& operator=(const Landmarks3dDetectorConfig&) = delete;
  ~Landmarks3dDetectorConfig();

 protected:
  class ZV_LOCAL Landmarks3dDetectorConfigImpl;
  std::unique_ptr<Landmarks3dDetectorConfigImpl> impl_;
};

// 3-D landmarks and eye centres (camera frame, millimetres), over the record
// of the head-pose result they came from.
class ZV_API Landmarks3dDetectorData {
 public:
  Landmarks3dDetectorData();
  explicit Landmarks3dDetectorData(std::size_t number_of_sources);
  Landmarks3dDetectorData(Landmarks3dDetectorData&& other);
  Landmarks3dDetectorData& operator=(Landmarks3dDetectorData&& other);
  Landmarks3dDetectorData(const Landmarks3dDetectorData&) = delete;
  Landmarks3dDetectorData& operator=(const Landmarks3dDetectorData&) = delete;
  virtual ~Landmarks3dDetectorData();

  // The 68 points of the face model placed at the face's head pose, in model
  // order. A source, face or format without them: status 6.
  common::ZvVector<ZvPoint3d_struct> get_3d_landmarks(unsigned int source, unsigned int face_id,
                                                      ZvImageFormat_enum format) const;
  // Eye 0 (midpoint of landmarks 36 and 39), then eye 1 (42 and 45), or
  // the triangulated centres where a Triangulation wrote them later.
  common::ZvVector<ZvPoint3d_struct> get_3d_eye_center(unsigned int source, unsigned int face_id,
                                                       ZvImageFormat_enum format) const;

 protected:
  class ZV_LOCAL Landmarks3dDetectorDataImpl;
  std::unique_ptr<Landmarks3dDetectorDataImpl> impl_;
};

// Places the face model at each face's head pose.
class ZV_API Landmarks3dDetector {
 public:
  // Loads "face_model_a" from the resources folder; its failure leaves
  // unchanged (status 3). Null folder: status 3. Neither the context nor
  // the configuration is kept.
  Landmarks3dDetector(ZolvexContext& context, const Landmarks3dDetectorConfig& config, const char* resources_path);
  Landmarks3dDetector(Landmarks3dDetector&& other);
  Landmarks3dDetector& operator=(Landmarks3dDetector&& other);
  Landmarks3dDetector(const Landmarks3dDetector&) = delete;
  Landmarks3dDetector& operator=(const Landmarks3dDetector&) = delete;
  ~Landmarks3dDetector();

  // Writes the 3-D landmarks and eye centres of every face into the head-pose
  // result's record and returns a result over that same record. The head-pose
  // result stays usable whatever happens.
  Landmarks3dDetectorData estimate(HeadPoseDetectorData& head_pose_data);

 protected:
  class ZV_LOCAL Landmarks3dDetectorImpl;
  std::unique_ptr<Landmarks3dDetectorImpl> impl_;
};

}  // namespace zolvex
