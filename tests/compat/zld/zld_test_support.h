/*
 * Test-side wrapper around the detector's C API: make_config builds a config with fixed thresholds
 * and a chosen face limit, Handle creates a detector from it and releases it on destruction, and
 * run_frame passes one RGB frame through set, process and the result getters into FaceResult
 * values. load_rgb and on_canvas build RGB inputs from the photographs under LANDMARK_TEST_DATA.
 * Results are read through the Handle's pointer, so the Handle must outlive every run_frame call
 * on it.
 */
#pragma once
// Shared helpers of the landmark-detector tests: a handle that releases
// itself, one frame's results, and the test photographs.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_layout.h"
#include "compat/zld/zolvex_landmark_detector.h"

namespace zld_test {

// Starts from a zeroed config and sets every field the tests rely on; detection_ms and recheck_ms
// go to the face-detection and tracking delta fields.
inline ZolvexLandmarkDetectorConfig_s make_config(uint64_t max_faces = 1, bool video = false,
                                                  double detection_ms = 100, double recheck_ms = 33) {
  ZolvexLandmarkDetectorConfig_s c{};
  c.max_faces = max_faces;
  c.video_mode = video;
  c.face_detection_delta_ms = detection_ms;
  c.tracking_delta_ms = recheck_ms;
  c.detection_confidence_face = 0.0;
  c.detection_confidence_landmarks = 0.5;
  c.face_iou_threshold = 0.3;
  c.landmark_flags = 0x107;
  return c;
}

class Handle {
 public:
  // ok_ records whether creation succeeded; the destructor releases handle_ whenever creation left
  // it non-null, even if ok_ is false.
  explicit Handle(const ZolvexLandmarkDetectorConfig_s& config) {
    ok_ = zld_create_facial_landmark_detector(&handle_, &config);
  }
  ~Handle() {
    if (handle_ != nullptr) zld_release(handle_);
  }
  // Copies are deleted so each detector is released exactly once.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return ok_; }
  ZolvexLandmarkDetector_struct* get() const { return handle_; }

 private:
  ZolvexLandmarkDetector_struct* handle_ = nullptr;
  bool ok_ = false;
};

struct FaceResult {
  uint64_t id = 0;
  face_status status = 0;
  std::vector<float> raw;           // 2 * 468 floats; empty for lost faces
  std::vector<cv::Point2f> shape;   // the 68 points picked from their slots
  cv::Point2f eye_centre[2];        // midpoints of the eye corners
};

// Sets and processes one RGB frame; fills the faces (false on any failure).
inline bool run_frame(ZolvexLandmarkDetector_struct* h, const cv::Mat& rgb, std::vector<FaceResult>* faces) {
  // Cleared first, so after a false return the vector holds only the faces gathered before the
  // failure.
  faces->clear();
  uint64_t n = 0, m = 0;
  if (!zld_set_frame(h, rgb.data, rgb.cols, rgb.rows) || !zld_process_facial_landmarks(h) ||
      !zld_get_num_detected_faces(h, &n) || !zld_get_num_facial_landmarks(h, &m))
    return false;
  // n is the face count and m the landmark points per face; ids and statuses are fetched only when
  // n > 0.
  std::vector<uint64_t> ids(n);
  std::vector<face_status> statuses(n);
  if (n > 0 && (!zld_get_detected_faces_id(h, ids.data()) || !zld_get_detected_faces_status(h, statuses.data())))
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    FaceResult f;
    f.id = ids[i];
    f.status = statuses[i];
    // Lost faces keep empty raw and shape and zero eye centres; any other face must return
    // landmarks or the whole frame fails.
    if (f.status != ZLD_FACE_LOST) {
      f.raw.resize(2 * m);
      if (!zld_get_facial_landmarks(h, f.id, f.raw.data())) return false;
      // Each slot is a point index into raw, with x at 2 * slot and y at 2 * slot + 1; the eye
      // centres below need at least 46 picked points.
      for (uint16_t slot : zld::kShapeSlots) f.shape.emplace_back(f.raw[2 * slot], f.raw[2 * slot + 1]);
      // Float midpoints; the scene test recomputes them in double to compare exactly with the
      // oracle.
      f.eye_centre[0] = (f.shape[36] + f.shape[39]) * 0.5f;
      f.eye_centre[1] = (f.shape[42] + f.shape[45]) * 0.5f;
    }
    faces->push_back(std::move(f));
  }
  return true;
}

inline cv::Mat load_rgb(const std::string& name) {
  // imread returns BGR; an unreadable file gives an empty Mat, which is returned as is.
  cv::Mat bgr = cv::imread(std::string(LANDMARK_TEST_DATA) + "/" + name, cv::IMREAD_COLOR);
  cv::Mat rgb;
  if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// The photograph pasted on a plain canvas at (x, y), scaled.
inline cv::Mat on_canvas(const cv::Mat& photo, cv::Size canvas, int x, int y, double scale = 1.0) {
  cv::Mat out(canvas, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::Mat scaled;
  cv::resize(photo, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  const cv::Rect target = cv::Rect(x, y, scaled.cols, scaled.rows) & cv::Rect(cv::Point(0, 0), canvas);
  scaled(cv::Rect(target.x - x, target.y - y, target.width, target.height)).copyTo(out(target));
  return out;
}

}  // namespace zld_test
