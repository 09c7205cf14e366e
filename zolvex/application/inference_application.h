#pragma once

// The camera-driven gaze application: it captures webcam frames through the
// camera source, runs an estimator over each, judges from the head pose
// whether the user is present and engaged, keeps a 1920 x 1080 region of
// interest on the face of large streams, and calibrates point by point on a
// thread of its own.
//
// Caller's protocol: start; then get_next_point, show it,
// start_calibration_point, poll is_point_calibrated until true, until
// get_next_point fails with status 9 or is_calibrated holds; then per frame
// estimate and get_estimation or get_estimation_cm on the returned record.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zolvex/application/camera_source.h"
#include "zolvex/application/inference_types.h"
#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/estimator.h"


namespace zolvex {

using UserFrame = std::pair<ZvUserStatus_struct, std::shared_ptr<DataRecord>>;

class InferenceApplication {
 public:
  virtual ~InferenceApplication() = default;
  // Both required (status 2). Opens the camera, selects the stream, applies
  // the region of interest and starts capturing.
  virtual void start(const ZvCameraConfig_struct* camera, const ZvInputConfig_struct* input) = 0;
  virtual void stop() = 0;
  virtual ZvPoint2i_struct get_estimation(std::shared_ptr<DataRecord> record) = 0;
  virtual ZvPoint2d_struct get_estimation_cm(std::shared_ptr<DataRecord> record) = 0;
  virtual bool is_calibrated() = 0;
  virtual ZvPoint2i_struct get_next_point() = 0;
  virtual void start_calibration_point(const ZvPoint2i_struct& point, std::uint32_t frames) = 0;
  // Whether the point is gathered; status: the user in the last frame
  // examined. While the point waits on a camera whose last read failed:
  // that failure (status 6, with the capture layer's reason).
  virtual bool is_point_calibrated(ZvPoint2i_struct point, ZvUserStatus_struct& status) = 0;
  virtual void reset_user_roi() = 0;
  virtual void reset_calibration() = 0;
  virtual UserFrame get_last_proccessed_frame() = 0;
  virtual std::vector<std::string> get_camera_descriptions() = 0;
  virtual void set_dump_mode(bool on, ZvDebugConfig_struct config) = 0;
  // Captures and processes one frame. A camera whose stream ended fails at
  // once (CameraReadFailure, status 6) until it is stopped and started.
  virtual UserFrame estimate() = 0;
  virtual void set_kalman_filter(double q, double r) = 0;
  virtual std::vector<double> get_distance_from_ground_truth(const ZvPoint2d_struct& truth) = 0;

  // Estimator kind 0x00: the gaze application; 0x20: the classification
  // application; others: status 3. A null configuration: status 2.
  static std::shared_ptr<InferenceApplication> create_inference_application(std::string resources,
                                                                            const ZvInferenceConfig_struct* config);

 protected:
  // The ground truth handed to the calibrator for a layout point.
  virtual ZvPoint2d_struct get_next_calibration_point(ZvPoint2i_struct point) = 0;
};

class InferenceApplicationImpl : public InferenceApplication {
 public:
  enum State : std::int32_t { kIdle = 0, kCalibrating = 1, kCalibrated = 2, kFailed = 3 };

  // The asynchronous estimator (0x1000) is refused with status 5: its
  // records carry no head pose when the user is judged.
  InferenceApplicationImpl(std::string resources, const ZvInferenceConfig_struct* config,
                           std::vector<ZvPoint2i_struct> points);
  ~InferenceApplicationImpl() override;

  void start(const ZvCameraConfig_struct* camera, const ZvInputConfig_struct* input) override;
  void stop() override;
  bool is_calibrated() override;
  ZvPoint2i_struct get_next_point() override;
  void start_calibration_point(const ZvPoint2i_struct& point, std::uint32_t frames) override;
  bool is_point_calibrated(ZvPoint2i_struct point, ZvUserStatus_struct& status) override;
  void reset_user_roi() override;
  void reset_calibration() override;
  UserFrame get_last_proccessed_frame() override;
  std::vector<std::string> get_camera_descriptions() override;
  void set_dump_mode(bool on, ZvDebugConfig_struct config) override;
  // One frame at a time: the caller's and the calibration thread's calls
  // take turns.
  UserFrame estimate() override;
  std::vector<double> get_distance_from_ground_truth(const ZvPoint2d_struct& truth) override;

 protected:
  ZvPoint2d_struct get_next_calibration_point(ZvPoint2i_struct point) override;
  // Sizes the variant divides by; zero ones: status 3.
  virtual void check_sizes(const ZvCameraConfig_struct& camera) const = 0;

  void calibrate();
  void calibrate_point(const ZvPoint2d_struct& truth);
  void end_calibration();
  // estimate, with frame failures logged and answered by an empty record.
  UserFrame get_record();
  bool is_user_present(const std::shared_ptr<DataRecord>& record);
  bool is_user_engaged(const std::shared_ptr<DataRecord>& record);
  void update_roi(const std::shared_ptr<DataRecord>& record);

  State state() const { return static_cast<State>(state_.load()); }
  ZvExtrinsics_struct camera_extrinsics() const;
  ZvBoundingBox_struct current_roi() const;

  std::shared_ptr<Estimator> estimator_;
  // The calibrator serves the calibration thread and the caller's thread;
  // taken after the points mutex where both are held.
  std::mutex calibrator_mutex_;
  std::shared_ptr<BaseCalibrator> calibrator_;
  // The calibrated point of face 0 when the calibrator is fitted, else the
  // gaze estimate; the flag tells which.
  ZvPoint2d_struct calibrated_estimate(const std::shared_ptr<DataRecord>& record, bool* calibrated = nullptr);

 private:
  std::shared_ptr<CameraSource> camera_source() const;
  // Stops the calibration thread; waits on the camera end at once meanwhile.
  void stop_calibration_thread();

  mutable std::mutex camera_mutex_;  // camera source pointer and configurations
  std::shared_ptr<CameraSource> camera_;
  ZvInputConfig_struct input_{};
  ZvCameraConfig_struct camera_config_{};
  bool started_ = false;

  mutable std::mutex frame_mutex_;  // estimate, the last frame and the region
  ZvBoundingBox_struct roi_{};
  UserFrame last_frame_{};

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<std::int32_t> state_{kIdle};

  std::mutex status_mutex_;
  ZvUserStatus_struct point_status_{};
  std::vector<ZvPoint2i_struct> calibrated_points_;
  // Why the calibration thread's last frame read failed; empty once a frame
  // came.
  std::string cameraFailure_;
  log::RepeatThrottle failures_;  // the calibration thread's frame failures

  std::mutex points_mutex_;
  std::vector<ZvPoint2i_struct> remaining_points_;
  const std::vector<ZvPoint2i_struct> all_points_;

  std::mutex request_mutex_;
  std::condition_variable request_cv_;
  ZvPoint2i_struct requested_point_{-1, -1};
  ZvPoint2d_struct requested_truth_{};  // its ground truth for the calibrator
  bool request_ = false;
  std::atomic<std::uint32_t> frames_per_point_{0};
};

}  // namespace zolvex
