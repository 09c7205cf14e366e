#pragma once

#include <cstddef>
#include <memory>

#include "zolvex/blink_detector.h"
#include "zolvex/context.h"
#include "zolvex/face_detector.h"
#include "zolvex/head_pose_detector.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"

namespace zolvex {

class ZV_API GazeDetectorConfig {
 public:
  // Type 0.
  GazeDetectorConfig();
  GazeDetectorConfig(GazeDetectorConfig&& other);
  GazeDetectorConfig& operator=(GazeDetectorConfig&& other);
  GazeDetectorConfig(const GazeDetectorConfig&) = delete;
  GazeDetectorConfig& operator=(const GazeDetectorConfig&) = delete;
  ~GazeDetectorConfig();

  // Chooses the default gaze model: 0 "estimation_model_b", 1 and 2
  // "estimation_model_a". Unchecked here; a detector built from another
  // type fails with status 6.
  EFaceDetectorType get_face_detector_type() const;
  void set_face_detector_type(EFaceDetectorType value);

 protected:
  class ZV_LOCAL GazeDetectorConfigImpl;
  std::unique_ptr<GazeDetectorConfigImpl> impl_;
};

// The gaze point of one estimate, over the blink result's record.
class ZV_API GazeDetectorData {
 public:
  GazeDetectorData();
  explicit GazeDetectorData(std::size_t number_of_sources);
  GazeDetectorData(GazeDetectorData&& other);
  GazeDetectorData& operator=(GazeDetectorData&& other);
  GazeDetectorData(const GazeDetectorData&) = delete;
  GazeDetectorData& operator=(const GazeDetectorData&) = delete;
  virtual ~GazeDetectorData();

  // The gaze estimate stored under that index; a frame stores one, under 0.
  // Another index: status 3. Raw: centimetres in the display's plane with
  // the origin at the camera, x to the right and y down along the image as
  // the library holds it (x is the user's right on a mirrored camera image).
  ZvPoint2d_struct get_gaze_estimation(unsigned int index);

 protected:
  class ZV_LOCAL GazeDetectorDataImpl;
  std::unique_ptr<GazeDetectorDataImpl> impl_;
};

// The gaze point of the first face, from its eye crops and head pose.
class ZV_API GazeDetector {
 public:
  // model_path names the gaze model file itself, or the resources folder
  // holding the type's default model (a path that is not a readable regular
  // file is taken as a folder, with a warning). Null: the default model at
  // the file-system root. No readable model: status 3. The context is not
  // kept.
  GazeDetector(ZolvexContext& context, const GazeDetectorConfig& config, const char* model_path);
  GazeDetector(GazeDetector&& other);
  GazeDetector& operator=(GazeDetector&& other);
  GazeDetector(const GazeDetector&) = delete;
  GazeDetector& operator=(const GazeDetector&) = delete;
  virtual ~GazeDetector();

  // Copies the head poses into the blink result's record, refuses the frame
  // when the first face has an eye above blink probability 0.5 (status 14:
  // skip the frame), then estimates the gaze point. The result shares the
  // blink result's record. Results with different numbers of sources:
  // status 3; a head-pose face the blink result lacks: status 6. Both
  // arguments stay usable whatever happens.
  GazeDetectorData estimate(HeadPoseDetectorData& head_pose_data, BlinkDetectorData& blink_data);

 protected:
  class ZV_LOCAL GazeDetectorImpl;
  std::unique_ptr<GazeDetectorImpl> impl_;
};

}  // namespace zolvex
