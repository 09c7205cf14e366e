#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zolvex/blink_detector.h"
#include "zolvex/context.h"
#include "zolvex/face_detector.h"
#include "zolvex/gaze_detector.h"
#include "zolvex/head_pose_detector.h"
#include "zolvex/image.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"
#include "zolvex/zv_vector.h"

namespace cv {
class VideoCapture;  // <opencv2/videoio.hpp>, for calibrate()
}  // namespace cv

namespace zolvex {

// Settings of a Calibrator. Setters store what they are given; the
// Calibrator checks them when it is built.
class ZV_API CalibratorConfig {
 public:
  // Type 0, 3 attempts per point, fixation {3, 9} cm, distance {6, 18} cm,
  // blink window 100 ms.
  CalibratorConfig();
  CalibratorConfig(CalibratorConfig&& other);
  CalibratorConfig& operator=(CalibratorConfig&& other);
  CalibratorConfig(const CalibratorConfig&) = delete;
  CalibratorConfig& operator=(const CalibratorConfig&) = delete;
  ~CalibratorConfig();

  // 0 or 1: polynomial calibration. 2 (the grid) needs settings this class
  // does not carry: a Calibrator refuses it.
  ZvCalibratorType_enum get_calibrator_type() const;
  void set_calibrator_type(ZvCalibratorType_enum value);
  std::uint32_t get_number_of_calibration_attempts_per_calibration_point() const;
  void set_number_of_calibration_attempts_per_calibration_point(std::uint32_t value);
  // How far a point's estimates may spread, in centimetres; the calibrator
  // starts from min and may raise it toward max after failed attempts.
  ZvRange_struct get_cluster_radius_threshold_cm() const;
  void set_cluster_radius_threshold_cm(ZvRange_struct value);
  // How far their centre may lie from the point, in centimetres.
  ZvRange_struct get_bin_center_to_cluster_center_distance_threshold_cm() const;
  void set_bin_center_to_cluster_center_distance_threshold_cm(ZvRange_struct value);
  // Whole milliseconds are used (99.9 is 99); not a number or negative: 0.
  double get_max_blink_windows_threshold_ms() const;
  void set_max_blink_windows_threshold_ms(double value);

 protected:
  class ZV_LOCAL CalibratorConfigImpl;
  std::unique_ptr<CalibratorConfigImpl> impl_;
};

// Calibrates a GazeDetector. It chains the pipelines of the four detectors
// (face, blink, head pose, gaze) into one estimator; when the gaze network
// works from reference frames, the references chosen at end_calibration
// reach the caller's GazeDetector, whose later estimates use them. The
// detectors are borrowed only while the constructor runs and are the
// caller's again, whole, when it returns or throws.
//
// Calling order: start_calibration; per screen point
// start_calibration_point, then add_calibration_data and
// end_calibration_point until it answers true; end_calibration.
class ZV_API Calibrator {
 public:
  // resources_path: the folder of the library's resources. Type 2 or
  // another unknown type, a null folder: status 3.
  Calibrator(ZolvexContext& context, const CalibratorConfig& config, FaceDetector& face_detector,
             HeadPoseDetector& head_pose_detector, ZolvexDetector& blink_detector, GazeDetector& gaze_detector,
             const char* resources_path);
  Calibrator(Calibrator&& other);
  Calibrator& operator=(Calibrator&& other);
  Calibrator(const Calibrator&) = delete;
  Calibrator& operator=(const Calibrator&) = delete;
  ~Calibrator();

  // Forgets the collected frames.
  void start_calibration();
  // point: where the user looks, in the frame of GazeDetectorData's
  // estimates (centimetres from the camera): the point checks measure in
  // centimetres against those estimates.
  void start_calibration_point(const ZvPoint2d_struct& point, unsigned number_of_frames);
  // One frame of the current point: one image per camera source. A frame
  // without a face or with a blink fails (status 1, 14): add another. No
  // point open (none started, or the last one accepted): status 3 (with a
  // gaze network that works from reference frames: a log line, nothing
  // kept).
  void add_calibration_data(common::ZvVector<Image>& images);
  // True when the point is accepted (the polynomial calibrator then closes
  // it: more frames need a new point); false when it needs more frames, and
  // also while no point is open. A point that failed for good (reference
  // frames only): status 10.
  bool end_calibration_point();
  void end_calibration();
  bool is_calibrated() const;
  // Forgets the collected frames; a calibration from reference frames is
  // no longer valid (a fitted polynomial stays until the next end).
  void reset();

 protected:
  class ZV_LOCAL CalibratorImpl;
  std::unique_ptr<CalibratorImpl> impl_;
};

// Usage example: runs the points of a started calibration on the camera's
// frames, one point after the other (20 frames each, a new frame for every
// add_calibration_data; frames without usable eyes are skipped). Stops at
// the first empty frame: true when every point was accepted, false when the
// camera ran out first. Other failures are thrown.
ZV_API bool calibrate(Calibrator& calibrator, const std::vector<ZvPoint2d_struct>& points, cv::VideoCapture& camera);

// Usage example: a Calibrator with the default settings over detectors on
// the library's own resources, calibrated on camera 0 at (100, 100),
// (200, 200) and (300, 300); when ending the calibration fails it resets and
// calibrates once more. 0 when the calibration is valid; 1, logged, when it
// is not or when something failed (no camera, no resources).
ZV_API int calibrator_example();

}  // namespace zolvex
