#pragma once

// The library's door to the facial-landmark detector (zld_ functions).
//
// One instance owns one detector handle and serves one camera source. It
// reads the detector settings from the encrypted "morvane_config" resource,
// warms the handle up on a black frame, and turns each frame's answers into
// maps keyed by face id. Every detector failure is a ZvException (status 6,
// or 1 when no face is found); configuration errors are status 3 (missing
// file) or the JSON reader's own exception.
//
// Thread safety: one mutex serialises every use of the handle, so tracking
// commands may arrive from another thread while a frame is processed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compat/zld/zolvex_landmark_detector.h"

namespace zolvex {

struct MorvaneConfig {
  std::string resource_path;  // folder holding "morvane_config", no trailing separator
  uint32_t max_faces = 1;
};

// Face id -> x0, y0, x1, y1, ... in pixels of the frame given.
using FacialLandmarksMap = std::map<unsigned long long, std::vector<float>>;
// Low 32 bits of the face id -> (eye side 0 points, eye side 1 points).
using IrisLandmarksMap = std::map<unsigned int, std::pair<std::vector<float>, std::vector<float>>>;

// Reads and decrypts <resource path>/morvane_config into the detector's
// configuration record.
ZolvexLandmarkDetectorConfig_s init_zld_config(const MorvaneConfig& config);

class MorvaneAlgorithm {
 public:
  explicit MorvaneAlgorithm(const MorvaneConfig& config);
  virtual ~MorvaneAlgorithm();
  MorvaneAlgorithm(const MorvaneAlgorithm&) = delete;
  MorvaneAlgorithm& operator=(const MorvaneAlgorithm&) = delete;

  // data: width x height pixels, 3 bytes each (RGB), rows tightly packed.
  // No usable face: status 1, and when the detector saw nothing at all its
  // tracks are reset.
  virtual FacialLandmarksMap calc_landmarks(const unsigned char* data, int width, int height);
  // For the frame of the last calc_landmarks; empty when no face is usable.
  virtual IrisLandmarksMap calc_iris_landmarks();
  virtual void start_tracking(unsigned long long face_id);
  virtual void reset_tracking();

 private:
  std::mutex mutex_;
  std::shared_ptr<ZolvexLandmarkDetector_struct> handle_;
};

}  // namespace zolvex
