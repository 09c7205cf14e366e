#pragma once

#include <cstddef>
#include <memory>

#include "zolvex/context.h"
#include "zolvex/face_detector.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"
#include "zolvex/zv_vector.h"

namespace zolvex {

// Holds a face-detector type (0) that nothing reads: a blink detector has
// nothing to configure but its resources folder.
class ZV_API BlinkDetectorConfig {
 public:
  BlinkDetectorConfig();
  BlinkDetectorConfig(BlinkDetectorConfig&& other);
  BlinkDetectorConfig& operator=(BlinkDetectorConfig&& other);
  BlinkDetectorConfig(const BlinkDetectorConfig&) = delete;
  BlinkDetectorConfig& operator=(const BlinkDetectorConfig&) = delete;
  ~BlinkDetectorConfig();

 protected:
  class ZV_LOCAL BlinkDetectorConfigImpl;
  std::unique_ptr<BlinkDetectorConfigImpl> impl_;
};

// Blink probabilities of one estimate, over the record of the face result
// they came from (which also holds the eye crops a GazeDetector needs).
class ZV_API BlinkDetectorData {
 public:
  BlinkDetectorData();
  explicit BlinkDetectorData(std::size_t number_of_sources);
  BlinkDetectorData(BlinkDetectorData&& other);
  BlinkDetectorData& operator=(BlinkDetectorData&& other);
  BlinkDetectorData(const BlinkDetectorData&) = delete;
  BlinkDetectorData& operator=(const BlinkDetectorData&) = delete;
  virtual ~BlinkDetectorData();

  // Two values: eye 0 (left), then eye 1 (right); above 0.5 counts as a
  // closed eye. A source, face or format without them: status 6.
  common::ZvVector<float> get_blink_probability(unsigned int source, unsigned int face_id,
                                                ZvImageFormat_enum format) const;

 protected:
  class ZV_LOCAL BlinkDetectorDataImpl;
  std::unique_ptr<BlinkDetectorDataImpl> impl_;
};

// The blink detector: cuts a square crop around each eye of every face and
// runs the blink network on it. (Not the face-detector plug-in's class of
// the same name, which lives in another namespace.)
class ZV_API ZolvexDetector {
 public:
  // Loads "blink_detector_model" from the resources folder. Null folder or
  // no readable model: status 3. Neither the context nor the configuration
  // is kept.
  ZolvexDetector(ZolvexContext& context, const BlinkDetectorConfig& config, const char* resources_path);
  ZolvexDetector(ZolvexDetector&& other);
  ZolvexDetector& operator=(ZolvexDetector&& other);
  ZolvexDetector(const ZolvexDetector&) = delete;
  ZolvexDetector& operator=(const ZolvexDetector&) = delete;
  virtual ~ZolvexDetector();

  // Writes both eye crops and blink probabilities of every face into the face
  // result's record and returns a result over that same record. An eye box
  // outside the image: status 9. The face result stays usable whatever
  // happens.
  BlinkDetectorData estimate(FaceDetectorData& face_data);

 protected:
  class ZV_LOCAL BlinkDetectorImpl;
  std::unique_ptr<BlinkDetectorImpl> impl_;
};

// Usage example: the blink detector on the library's own resources and an
// empty frame, as head_pose_detector_example.
ZV_API int blink_detector_example();

}  // namespace zolvex
