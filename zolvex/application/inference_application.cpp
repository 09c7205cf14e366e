/*
 * Implements the camera-driven application, its user judgement and its calibration. Start opens a
 * camera source; estimate then reads one frame under the frame mutex, runs the estimator, judges
 * presence and engagement from the head pose and may move the region of interest.
 * start_calibration_point converts the point on the caller's thread, records it as a request, and
 * either starts a thread running calibrate or wakes the one already running. That thread gathers
 * frames through get_record into the calibrator, then removes the point from the remaining ones.
 * The atomic state is what is_point_calibrated and is_calibrated report back to the caller.
 */
#include "zolvex/application/inference_application.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/estimator_config.h"

namespace zolvex {

namespace {

// The fixed region size update_roi places; only streams larger than this get a recentred region.
constexpr double kRoiWidth = 1920.0;
constexpr double kRoiHeight = 1080.0;

bool same_point(const ZvPoint2i_struct& a, const ZvPoint2i_struct& b) { return a.x == b.x && a.y == b.y; }

// A linear scan by coordinates, used on the remaining points and on the gathered ones.
bool contains(const std::vector<ZvPoint2i_struct>& points, const ZvPoint2i_struct& p) {
  return std::any_of(points.begin(), points.end(), [&](const ZvPoint2i_struct& q) { return same_point(p, q); });
}

// The face whose pose judges the user: source 0 of the record's smallest
// image format, the smallest face id. Null when there is none.
std::shared_ptr<AlgoProcessedData> judged_face(const std::shared_ptr<DataRecord>& record) {
  if (!record) return nullptr;
  const std::set<ZvImageFormat_enum> formats = record->get_supported_image_formats();
  if (formats.empty()) return nullptr;
  const auto faces = record->get_algo_data(0, *formats.begin());
  return faces.empty() ? nullptr : faces.begin()->second;
}

// Truncated toward zero to a multiple of 8; at or below 0 gives 0.
int offset_of(double value) {
  // The remainder keeps the sign, so negatives also move toward zero before the clamp: 37.9 gives
  // 37, then 32; -13.5 gives -13, then -8, then 0.
  int v = static_cast<int>(value);
  v -= v % 8;
  return v <= 0 ? 0 : v;
}

}  // namespace

InferenceApplicationImpl::InferenceApplicationImpl(std::string resources, const ZvInferenceConfig_struct* config,
                                                   std::vector<ZvPoint2i_struct> points)
    : all_points_(points) {
  if (config == nullptr) throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  // Bits 4 to 7 are cleared first, so the asynchronous check and the estimator factory both see
  // the masked kind.
  const std::uint32_t type = config->estimator_type & 0xFF0Fu;
  if (type == ZV_ESTIMATOR_ASYNC) {
    throw ZvException("The asynchronous estimator is not supported by the inference application",
                      ZV_STATUS_NOT_SUPPORTED);
  }
  estimator_ = Estimator::create_estimator(type, resources, config->estimator_config);
  // Dumps stay off until a folder is given.
  estimator_->set_dump_mode(true, ZvDebugConfig_struct{nullptr, ZV_DEBUG_LEVEL_CSV});
  // Created after the estimator because the calibrator is handed it.
  calibrator_ =
      BaseCalibrator::create_calibrator(config->calibrator_type, config->calibration_config, estimator_, resources);
  // all_points_ was already copied in the initializer list, so moving here leaves the full list
  // for reset_calibration.
  remaining_points_ = std::move(points);
}

InferenceApplicationImpl::~InferenceApplicationImpl() {
  try {
    // The calibration thread runs member functions, so it must be joined before any member is
    // destroyed.
    stop_calibration_thread();
  } catch (...) {
    // Nothing may leave a destructor.
  }
}

void InferenceApplicationImpl::start(const ZvCameraConfig_struct* camera, const ZvInputConfig_struct* input) {
  if (camera == nullptr || input == nullptr) throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  // Checked before the old camera is released, so a bad configuration leaves the running camera
  // alone.
  check_sizes(*camera);
  {
    // A device streams to one reader: the earlier source lets go first.
    std::lock_guard lock(camera_mutex_);
    camera_.reset();
    // While the new source is built, camera_extrinsics and start_calibration_point fail; if
    // creation throws, the application stays unstarted.
    started_ = false;
  }
  auto source = CameraSource::create_camera_source(camera->camera_index, camera->intrinsics, camera->extrinsics);
  source->set_configuration(camera->stream);
  source->set_roi(input->roi);
  source->start();
  {
    std::lock_guard lock(frame_mutex_);
    // The region is stored under the frame mutex because estimate reads it there.
    roi_ = input->roi;
  }
  {
    std::lock_guard lock(camera_mutex_);
    camera_ = std::move(source);
    input_ = *input;
    camera_config_ = *camera;
    started_ = true;
  }
  log::info("Camera started");
  log::info("Camera {} started", camera->camera_index);
  log::info("Camera resolution : {}x{}", camera->stream.width, camera->stream.height);
}

std::shared_ptr<CameraSource> InferenceApplicationImpl::camera_source() const {
  std::lock_guard lock(camera_mutex_);
  // stop and estimate before any start fail here.
  if (!camera_) throw ZvException("The camera is not started", ZV_STATUS_INVALID_OBJECT);
  return camera_;
}

ZvExtrinsics_struct InferenceApplicationImpl::camera_extrinsics() const {
  std::lock_guard lock(camera_mutex_);
  if (!started_) throw ZvException("The camera is not started", ZV_STATUS_INVALID_OBJECT);
  return camera_config_.extrinsics;
}

ZvBoundingBox_struct InferenceApplicationImpl::current_roi() const {
  std::lock_guard lock(frame_mutex_);
  return roi_;
}

void InferenceApplicationImpl::stop() { camera_source()->stop(); }

UserFrame InferenceApplicationImpl::estimate() {
  // Held for the whole frame, so the caller's and the calibration thread's frames never
  // interleave.
  std::lock_guard lock(frame_mutex_);
  const std::shared_ptr<CameraSource> source = camera_source();
  source->set_roi(roi_);
  std::shared_ptr<DataRecord> record = source->get_frame();
  // Stored with a zero status first, so if the estimator throws, the last frame still shows this
  // record as not present and not engaged.
  last_frame_ = {ZvUserStatus_struct{0, 0}, record};
  estimator_->estimate(record);
  ZvUserStatus_struct status{};
  status.engaged = is_user_engaged(record) ? 1 : 0;
  status.present = is_user_present(record) ? 1 : 0;
  last_frame_.first = status;
  // The region moves only on frames where the user is both present and engaged.
  if (status.present && status.engaged) update_roi(record);
  return {status, record};
}

UserFrame InferenceApplicationImpl::get_last_proccessed_frame() {
  std::lock_guard lock(frame_mutex_);
  return last_frame_;
}

bool InferenceApplicationImpl::is_user_present(const std::shared_ptr<DataRecord>& record) {
  const auto face = judged_face(record);
  ZvRange_struct r1;
  {
    std::lock_guard lock(camera_mutex_);
    r1 = input_.distance;
  }
  if (face) {
    const ZvHeadPose_struct pose = face->get_head_pose();
    // Presence checks distance alone with inclusive bounds; engagement uses strict bounds, so a
    // pose at exactly distance.min is present but not engaged.
    if (r1.min <= pose.z && pose.z <= r1.max) return true;
  }
  log::trace("user is not present");
  return false;
}

bool InferenceApplicationImpl::is_user_engaged(const std::shared_ptr<DataRecord>& record) {
  const auto face = judged_face(record);
  ZvInputConfig_struct input;
  {
    std::lock_guard lock(camera_mutex_);
    input = input_;
  }
  if (face) {
    const ZvHeadPose_struct p = face->get_head_pose();
    const auto inside = [](double v, const ZvRange_struct& r) { return r.min < v && v < r.max; };
    if (inside(p.z, input.distance) && inside(p.x_angle, input.x_angle) && inside(p.y_angle, input.y_angle)) {
      return true;
    }
  }
  log::trace("user is not engaged");
  return false;
}

// Called by estimate, under the frame mutex.
void InferenceApplicationImpl::update_roi(const std::shared_ptr<DataRecord>& record) {
  // A region already of the fixed size stays where it is, so it is placed once until
  // reset_user_roi restores the input's region.
  if (roi_.width == kRoiWidth && roi_.height == kRoiHeight) return;
  ZvStreamConfiguration_struct stream;
  {
    std::lock_guard lock(camera_mutex_);
    stream = camera_config_.stream;
  }
  // Only a stream larger than the region leaves anything to recentre.
  const double W = stream.width;
  const double H = stream.height;
  // For example, a 1280 x 720 stream, or exactly 1920 x 1080, returns here.
  if (W < kRoiWidth || H < kRoiHeight || (W == kRoiWidth && H == kRoiHeight)) return;
  const auto face = judged_face(record);
  if (!face) return;
  const std::set<ZvImageFormat_enum> formats = record->get_supported_image_formats();
  // The format set is not empty here, since judged_face found a face in it.
  const auto image = record->get_image_data(0, *formats.begin());
  if (!image) return;
  // The image is the region's crop mirrored left-right (its edges rounded
  // down to even): take the face centre back into frame pixels.
  const ZvBoundingBox_struct box = face->get_face_bounding_box();
  // Clearing the lowest bit rounds down to even: 101 becomes 100.
  const double cropX = static_cast<double>(static_cast<std::int64_t>(roi_.x) & ~std::int64_t{1});
  const double cropY = static_cast<double>(static_cast<std::int64_t>(roi_.y) & ~std::int64_t{1});
  // The box x is counted from the mirrored image's left edge: width 1920, box x 800, width 200
  // gives 1920 - 900 = 1020, plus cropX 100 gives 1120.
  const double centreX = cropX + (image->get_width() - (box.x + box.width * 0.5));
  const double centreY = cropY + box.y + box.height * 0.5;
  // With centreX 1120: 1120 - 960 = 160, so offset 160; on a 2560-wide stream it is capped at 2560
  // - 1920 = 640.
  const double ox = std::min<double>(offset_of(centreX - kRoiWidth / 2), W - kRoiWidth);
  const double oy = std::min<double>(offset_of(centreY - kRoiHeight / 2), H - kRoiHeight);
  roi_ = {ox, oy, kRoiWidth, kRoiHeight};
}

void InferenceApplicationImpl::reset_user_roi() {
  ZvBoundingBox_struct input;
  {
    std::lock_guard lock(camera_mutex_);
    // The camera mutex is released before the frame mutex is taken, so the two are never held
    // together here.
    input = input_.roi;
  }
  std::lock_guard lock(frame_mutex_);
  roi_ = input;
}

UserFrame InferenceApplicationImpl::get_record() {
  // Tried again every 10 ms while the camera is gone: each failure is
  // written once, then at most once a second with its count.
  const auto write = [](const std::vector<log::RepeatThrottle::Line>& lines) {
    for (const auto& line : lines) log::write(line.level, "{}", line.text);
  };
  try {
    // Qualified, so a variant's override of estimate is never reached from the calibration thread.
    UserFrame frame = InferenceApplicationImpl::estimate();
    {
      std::lock_guard lock(status_mutex_);
      cameraFailure_.clear();
    }
    write(failures_.succeeded({}));
    return frame;
  } catch (const CameraReadFailure& e) {
    {
      std::lock_guard lock(status_mutex_);
      cameraFailure_ = e.what();
    }
    write(failures_.failed({}, spdlog::level::err, e.what()));
  } catch (const ZvException& e) {
    {
      // Not the camera's read: no camera failure to report.
      std::lock_guard lock(status_mutex_);
      cameraFailure_.clear();
    }
    // A blink only skips the frame, so it goes to the debug log and not to the throttled errors.
    if (e.status() == ZV_STATUS_BLINK_DETECTED) {
      log::debug("{}", e.what());
    } else {
      write(failures_.failed({}, spdlog::level::err, e.what()));
    }
  }
  // An empty record makes calibrate_point wait up to 10 ms before reading again.
  return {ZvUserStatus_struct{0, 0}, nullptr};
}

std::vector<std::string> InferenceApplicationImpl::get_camera_descriptions() {
  return CameraSource::get_camera_descriptions();
}

void InferenceApplicationImpl::set_dump_mode(bool on, ZvDebugConfig_struct config) {
  estimator_->set_dump_mode(on, config);
  std::lock_guard lock(calibrator_mutex_);
  // The estimator is switched without a lock; the calibrator, shared with the calibration thread,
  // under its mutex.
  calibrator_->set_dump_mode(on, config);
}

std::vector<double> InferenceApplicationImpl::get_distance_from_ground_truth(const ZvPoint2d_struct& truth) {
  std::lock_guard lock(calibrator_mutex_);
  return calibrator_->get_error_from_ground_truth(truth);
}

ZvPoint2d_struct InferenceApplicationImpl::calibrated_estimate(const std::shared_ptr<DataRecord>& record,
                                                               bool* calibrated) {
  if (!record) throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  std::unique_lock lock(calibrator_mutex_);
  const bool valid = calibrator_->is_calibration_valid();
  if (calibrated != nullptr) *calibrated = valid;
  // Uncalibrated: face 0's raw estimate, with no calibrator call.
  if (!valid) return record->get_estimation(0);
  calibrator_->calibrate_point(record);
  // calibrate_point wrote its result into the record, so the record is read after the lock is
  // released.
  lock.unlock();
  return record->get_calib_estimation(0);
}

ZvPoint2d_struct InferenceApplicationImpl::get_next_calibration_point(ZvPoint2i_struct point) {
  // Layout coordinates unchanged; the variants override this with their own frame.
  return {static_cast<double>(point.x), static_cast<double>(point.y)};
}

ZvPoint2i_struct InferenceApplicationImpl::get_next_point() {
  std::lock_guard lock(points_mutex_);
  if (remaining_points_.empty()) throw ZvException("There are no points to calibrate", ZV_STATUS_OUT_OF_BOUNDS);
  // The front is returned but not removed; only the calibration thread removes a point, once
  // gathered.
  return remaining_points_.front();
}

void InferenceApplicationImpl::start_calibration_point(const ZvPoint2i_struct& point, std::uint32_t frames) {
  {
    // Frames are gathered through estimate, which needs the camera.
    std::lock_guard lock(camera_mutex_);
    if (!started_) throw ZvException("The camera is not started", ZV_STATUS_INVALID_OBJECT);
  }
  // A point of no frames would count as gathered with nothing gathered.
  if (frames == 0) throw ZvException("A calibration point needs at least one frame", ZV_STATUS_INVALID_ARGUMENT);
  // Atomic: calibrate_point reads it once per point, so a new count applies from the next point.
  frames_per_point_ = frames;
  {
    std::lock_guard lock(points_mutex_);
    if (!contains(remaining_points_, point)) {
      throw ZvException("The calibration point is not part of the points to calibrate", ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  // Converted here, on the caller's thread: the calibration thread makes no
  // virtual call, so it cannot meet a variant that is being destroyed.
  const ZvPoint2d_struct truth = get_next_calibration_point(point);
  // kFailed ignores the request; the failure is reported by is_point_calibrated and is_calibrated.
  switch (state()) {
    case kCalibrated:
      throw ZvException("The calibration is done", ZV_STATUS_FAILURE);
    case kIdle: {
      {
        std::lock_guard lock(request_mutex_);
        request_ = true;
        requested_point_ = point;
        requested_truth_ = truth;
      }
      // Set before the thread is launched, so a second call takes the kCalibrating branch.
      state_.exchange(kCalibrating);
      if (thread_.joinable()) thread_.join();  // a thread that already ended
      running_ = true;
      thread_ = std::thread(&InferenceApplicationImpl::calibrate, this);
      break;
    }
    case kCalibrating: {
      {
        std::lock_guard lock(request_mutex_);
        // A pending request not yet taken is overwritten: only the latest point is kept.
        request_ = true;
        requested_point_ = point;
        requested_truth_ = truth;
      }
      request_cv_.notify_all();
      break;
    }
    case kFailed:
      break;
  }
}

bool InferenceApplicationImpl::is_point_calibrated(ZvPoint2i_struct point, ZvUserStatus_struct& status) {
  std::lock_guard lock(status_mutex_);
  if (state() == kFailed) throw ZvException("Calibration point process failed", ZV_STATUS_INVALID_CALIBRATION_POINT);
  // The user status of the last frame the calibration thread examined.
  status = point_status_;
  const bool done = contains(calibrated_points_, point);
  // A camera that delivers nothing is no user who looks away.
  if (!done && state() == kCalibrating && !cameraFailure_.empty()) {
    throw ZvException(cameraFailure_, ZV_STATUS_FAILURE);
  }
  return done;
}

bool InferenceApplicationImpl::is_calibrated() {
  State current;
  {
    std::lock_guard lock(status_mutex_);
    current = state();
  }
  if (current == kFailed) {
    // Reset before throwing, so the next start_calibration_point starts over from kIdle with every
    // point.
    reset_calibration();
    throw ZvException("Calibration process failed", ZV_STATUS_CALIBRATION_FAILED);
  }
  // Points, then calibrator: the lock order the header fixes.
  std::lock_guard lock(points_mutex_);
  std::lock_guard calibratorLock(calibrator_mutex_);
  // All three must hold.
  return calibrator_->is_calibration_valid() && remaining_points_.empty() && current == kCalibrated;
}

void InferenceApplicationImpl::stop_calibration_thread() {
  running_ = false;
  {
    // Taking the mutex once after clearing running_ means a thread in request_cv_.wait has either
    // already seen the flag or is already waiting, so the notify cannot be missed.
    std::lock_guard lock(request_mutex_);
  }
  request_cv_.notify_all();
  std::shared_ptr<CameraSourceImpl> camera;
  {
    std::lock_guard lock(camera_mutex_);
    camera = std::dynamic_pointer_cast<CameraSourceImpl>(camera_);
  }
  // A point whose frames never come must not hold the reset up.
  if (camera) camera->set_frame_waits_cancelled(true);
  // Frame waits are re-enabled when this scope ends, even if the join throws.
  struct Restore {
    std::shared_ptr<CameraSourceImpl> camera;
    ~Restore() {
      if (camera) camera->set_frame_waits_cancelled(false);
    }
  } restore{camera};
  if (thread_.joinable()) thread_.join();
}

void InferenceApplicationImpl::reset_calibration() {
  // The thread is joined first, so it cannot add frames to the calibrator while it is reset.
  stop_calibration_thread();
  state_.exchange(kIdle);
  {
    std::lock_guard lock(calibrator_mutex_);
    calibrator_->reset();
  }
  {
    std::lock_guard lock(points_mutex_);
    remaining_points_ = all_points_;
  }
  {
    std::lock_guard lock(status_mutex_);
    point_status_ = {};
    calibrated_points_.clear();
    cameraFailure_.clear();
  }
  {
    std::lock_guard lock(request_mutex_);
    request_ = false;
    requested_point_ = {-1, -1};
  }
}

void InferenceApplicationImpl::calibrate() {
  pthread_setname_np(pthread_self(), "zv-calibration");
  try {
    {
      std::lock_guard lock(calibrator_mutex_);
      calibrator_->start_calibration();
    }
    // Each iteration serves one request, then returns once no point remains.
    while (running_ && state() != kCalibrated) {
      ZvPoint2i_struct point;
      ZvPoint2d_struct truth;
      {
        std::unique_lock lock(request_mutex_);
        // The first request was set before the thread began, so that wait returns at once.
        request_cv_.wait(lock, [&] { return request_ || !running_; });
        if (!running_) return;
        request_ = false;
        point = requested_point_;
        truth = requested_truth_;
      }
      calibrate_point(truth);
      if (!running_) return;  // the point was abandoned
      {
        std::lock_guard lock(status_mutex_);
        // The status mutex is released before the points mutex is taken; the two are never nested.
        calibrated_points_.push_back(point);
      }
      std::lock_guard lock(points_mutex_);
      const auto it = std::find_if(remaining_points_.begin(), remaining_points_.end(),
                                   [&](const ZvPoint2i_struct& p) { return same_point(p, point); });
      if (it != remaining_points_.end()) remaining_points_.erase(it);
      if (remaining_points_.empty()) {
        end_calibration();
        return;
      }
    }
  } catch (const ZvException& e) {
    // Callers polling the point or the calibration learn of it as failed.
    log::error("{}", e.what());
    // Calibrator and thread errors end up here; frame failures were already absorbed by
    // get_record.
    state_.exchange(kFailed);
  } catch (const std::exception& e) {
    log::error("{}", e.what());
    state_.exchange(kFailed);
  }
}

void InferenceApplicationImpl::calibrate_point(const ZvPoint2d_struct& truth) {
  // Read once, so this point's count stays fixed while it is gathered.
  const std::uint32_t frames = frames_per_point_;
  {
    std::lock_guard lock(calibrator_mutex_);
    calibrator_->start_calibration_point(&truth, frames);
  }
  std::uint32_t accepted = 0;
  // Only accepted frames count: empty records and absent or disengaged users never advance, so a
  // point can run until a reset.
  while (accepted < frames) {
    if (!running_) return;
    auto [status, record] = get_record();
    {
      std::lock_guard lock(status_mutex_);
      point_status_ = status;
    }
    if (!record) {
      // No frame: wait a little before the next try, but not past a reset.
      std::unique_lock lock(request_mutex_);
      request_cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !running_; });
      continue;
    }
    // No wait here: the next get_record waits on the camera's next frame.
    if (!(status.present && status.engaged)) continue;
    {
      std::lock_guard lock(calibrator_mutex_);
      calibrator_->add_calibration_data(record);
    }
    ++accepted;
    if (accepted == frames) {
      std::size_t remaining;
      {
        std::lock_guard lock(points_mutex_);
        remaining = remaining_points_.size();
      }
      // The count still includes this point, which is removed only after calibrate_point returns.
      log::info("End calibration process {}", remaining);
      try {
        std::lock_guard lock(calibrator_mutex_);
        calibrator_->end_calibration_point();
      } catch (const ZvException& e) {
        log::debug("{}", e.what());
        // A rejected point gathers one frame more and tries again: with 30 frames, 30 fails, drops
        // to 29, one more frame, then 30 again.
        --accepted;
      }
    }
  }
}

void InferenceApplicationImpl::end_calibration() {
  try {
    {
      std::lock_guard lock(calibrator_mutex_);
      calibrator_->end_calibration();
    }
    // The thread returns after this either way, leaving kCalibrated or, if the calibrator refuses,
    // kFailed.
    state_.exchange(kCalibrated);
  } catch (const ZvException& e) {
    log::warn("{}", e.what());
    state_.exchange(kFailed);
  }
}

}  // namespace zolvex
