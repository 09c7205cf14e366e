/*
 * Adapts a capture Backend to a camera that hands out frames on demand. DeviceList snapshots the
 * backend's devices; a Camera then goes through open_device (turning the device's modes into
 * descriptions), select_configuration, start_streaming and reads, each refusing when the step
 * before is missing. The capture thread delivers frames through Sink into on_sample, which copies
 * them into a pool of three buffers; readers take the oldest filled buffer under frame_mutex_,
 * waiting on frame_ready_. control_mutex_ guards the device, its descriptions and the selection;
 * frame_mutex_ guards buffers, streaming_ and failure_; error_mutex_ guards last_error_.
 */
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/capture/backend.h"
#include "compat/capture/capture.h"

namespace capture {

namespace {

// Buffers in the frame pool: when all three hold unread frames, on_sample recycles the oldest, so
// readers see at most the three newest.
constexpr size_t kBufferCount = 3;

// Compares the four format bytes; no terminator is expected.
bool is_format(const CameraStreamDescription& d, const char* fourcc) { return std::memcmp(d.format, fourcc, 4) == 0; }

// Bytes per pixel of the formats a camera may offer; false for others.
bool bytes_per_pixel(const std::string& fourcc, float* bpp) {
  if (fourcc == "NV12") {
    *bpp = 1.5f;
  } else if (fourcc == "YUY2") {
    *bpp = 2.0f;
  } else if (fourcc == "MJPG") {
    *bpp = 0.0f;  // compressed: no fixed size, and we cannot decode it
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool operator==(const CameraStreamDescription& a, const CameraStreamDescription& b) {
  // bytes_per_pixel is part of equality, so a selection must match a listed description in every
  // field, not only format and size.
  return std::memcmp(a.format, b.format, 4) == 0 && a.width == b.width && a.height == b.height && a.fps == b.fps &&
         a.bytes_per_pixel == b.bytes_per_pixel;
}

std::string to_string(const CameraStreamDescription& d) {
  // For example "NV12 640x480@30".
  return std::string(d.format, 4) + " " + std::to_string(d.width) + "x" + std::to_string(d.height) + "@" +
         std::to_string(d.fps);
}

bool nv12_to_mirrored_bgr(const uint8_t* nv12, uint32_t frame_width, uint32_t frame_height, const CropRectangle& crop,
                          uint8_t* bgr) {
  const size_t W = frame_width;
  const size_t H = frame_height;
  auto* frame = const_cast<uint8_t*>(nv12);
  try {
    // The luma plane has W bytes a row; the crop starts y rows and x bytes in.
    const cv::Mat luma(crop.height, crop.width, CV_8UC1, frame + static_cast<size_t>(crop.y) * W + crop.x, W);
    // Interleaved chroma follows the W * H luma bytes at half resolution both ways, W bytes a row;
    // one U/V byte pair covers two pixels, so pixel column x starts at byte x (crop.x = 4 is the
    // pair for pixels 4 and 5). This needs even x and y, which read_bgr_frame ensures.
    const cv::Mat chroma(crop.height / 2, crop.width / 2, CV_8UC2,
                         frame + W * H + static_cast<size_t>(crop.y / 2) * W + crop.x, W);
    // out wraps the caller's buffer with rows of crop.width * 3 bytes, so the result is tightly
    // packed BGR.
    cv::Mat out(crop.height, crop.width, CV_8UC3, bgr, static_cast<size_t>(crop.width) * 3);
    cv::cvtColorTwoPlane(luma, chroma, out, cv::COLOR_YUV2BGR_NV12);
    if (out.data != bgr) {
      return false;  // OpenCV wrote elsewhere: the caller's buffer holds nothing
    }
    // Flip code 1 mirrors around the vertical axis, in place in the caller's buffer.
    cv::flip(out, out, 1);
  } catch (const cv::Exception&) {
    return false;
  }
  return true;
}

// ---- device list ----

DeviceList::DeviceList() : DeviceList(current_backend()) {}

// The list is taken once here; devices added or removed later need a new DeviceList. A null
// backend gives an empty list.
DeviceList::DeviceList(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {
  if (backend_) {
    devices_ = backend_->devices();
  }
}

DeviceList::~DeviceList() = default;

uint32_t DeviceList::device_count() const { return static_cast<uint32_t>(devices_.size()); }

std::string DeviceList::get_friendly_name(uint32_t index) const {
  // An index past the list gives an empty string instead of throwing, unlike get_device.
  return index < devices_.size() ? devices_[index].name : std::string();
}

std::string DeviceList::get_symbolic_link(uint32_t index) const {
  return index < devices_.size() ? devices_[index].link : std::string();
}

DeviceInfo DeviceList::get_device(uint32_t index) const {
  if (index >= devices_.size()) {
    throw std::runtime_error("Unavailable device id");
  }
  return devices_[index];
}

// ---- camera ----

class Camera::Sink final : public FrameSink {
 public:
  // The camera owns its sink and stops streaming in its destructor, so camera_ stays valid for
  // every callback.
  explicit Sink(Camera* camera) : camera_(camera) {}
  void on_sample(const uint8_t* data, size_t length, int64_t time) override { camera_->on_sample(data, length, time); }
  void on_stream_ended(const std::string& reason) override { camera_->on_stream_ended(reason); }

 private:
  Camera* camera_;
};

Camera::Camera(std::shared_ptr<Backend> backend, const DeviceInfo& device)
    : backend_(std::move(backend)), info_(std::make_unique<DeviceInfo>(device)), sink_(std::make_unique<Sink>(this)) {}

Camera::~Camera() {
  // stop_streaming already stops and drops the device; the reset below repeats it under
  // control_mutex_.
  stop_streaming();
  std::lock_guard control(control_mutex_);
  device_.reset();
}

void Camera::note(const std::string& reason) const {
  std::lock_guard lock(error_mutex_);
  last_error_ = reason;
}

// note plus a message on stdout; a null `printed` records the reason only.
void Camera::fail(const std::string& reason, const char* printed) const {
  note(reason);
  if (printed != nullptr) {
    std::fputs(printed, stdout);
    std::fflush(stdout);
  }
}

bool Camera::open_device() {
  std::lock_guard control(control_mutex_);
  // Opening again while a device is held does nothing and keeps the current selection.
  if (device_) {
    return true;
  }
  std::string error;
  std::unique_ptr<Device> device = backend_ ? backend_->open(*info_, &error) : nullptr;
  if (!device) {
    fail(error.empty() ? info_->link + ": cannot open the device" : error, "Failed to create media source\n");
    return false;
  }
  std::vector<CameraStreamDescription> configurations;
  for (const NativeMode& mode : device->modes()) {
    CameraStreamDescription d;
    // One mode outside NV12, YUY2 and MJPG fails the whole open; the opened device is dropped when
    // `device` leaves scope, and earlier descriptions stay as they were.
    if (mode.fourcc.size() != 4 || !bytes_per_pixel(mode.fourcc, &d.bytes_per_pixel)) {
      fail(info_->link + " offers the format \"" + mode.fourcc + "\", which is not NV12, YUY2 or MJPG",
           "Unknown format type");
      return false;
    }
    std::memcpy(d.format, mode.fourcc.data(), 4);
    d.width = mode.width;
    d.height = mode.height;
    d.fps = mode.fps;
    configurations.push_back(d);
  }
  device_ = std::move(device);
  configurations_ = std::move(configurations);
  // A fresh open clears the selection, so start_streaming needs a new select_configuration.
  current_ = {};
  open_ = true;
  return true;
}

bool Camera::select_configuration(CameraStreamDescription description) {
  std::lock_guard control(control_mutex_);
  if (!device_) {
    fail(info_->link + " is closed", "The camera is closed, open the camera before setting a configuration\n");
    return false;
  }
  size_t index = 0;
  // Linear search for a description equal in every field, as operator== defines it.
  while (index < configurations_.size() && !(configurations_[index] == description)) {
    ++index;
  }
  if (index == configurations_.size()) {
    fail(info_->link + " does not offer " + to_string(description), nullptr);
    return false;
  }
  // MJPG descriptions are listed by get_native_configuration but cannot be selected.
  if (is_format(description, "MJPG")) {
    fail(info_->link + ": MJPG streams cannot be decoded", "MJPG streams are not supported, select an NV12 configuration\n");
    return false;
  }
  // The mode cannot change mid-stream; stop_streaming comes first.
  if (streaming_) {
    fail(info_->link + " is streaming", "Failed to set input configuration\n");
    return false;
  }
  std::string error;
  const NativeMode mode{std::string(description.format, 4), description.width, description.height, description.fps};
  if (!device_->select(mode, &error)) {
    fail(error, "Failed to set input configuration\n");
    return false;
  }
  current_ = description;
  return true;
}

bool Camera::start_streaming() {
  std::lock_guard control(control_mutex_);
  if (!device_) {
    fail(info_->link + " is closed", "The camera is closed, open camera before start streaming\n");
    return false;
  }
  if (streaming_) {
    return true;
  }
  if (current_.width == 0 || current_.height == 0) {
    fail(info_->link + ": no configuration selected", "Failed to start streaming, failed to retrieve samples\n");
    return false;
  }
  first_sample_ = true;
  base_time_ = 0;
  {
    std::lock_guard frames(frame_mutex_);
    // Twice width x height covers YUY2 at 2 bytes a pixel and NV12 at 1.5; 640 x 480 gives 614400
    // bytes per buffer. Larger samples are dropped in on_sample.
    capacity_ = static_cast<size_t>(current_.width) * current_.height * 2;
    for (size_t i = 0; i < kBufferCount; ++i) {
      storage_.push_back(std::make_unique<uint8_t[]>(capacity_));
      free_.push_back(storage_.back().get());
    }
    failure_.clear();
    // streaming_ is set before the device starts so that on_sample accepts frames delivered while
    // start is still running.
    streaming_ = true;
  }
  std::string error;
  if (!device_->start(sink_.get(), &error)) {
    std::lock_guard frames(frame_mutex_);
    streaming_ = false;
    // free_buffers needs frame_mutex_, which `frames` holds here.
    free_buffers();
    fail(error, "Failed to start streaming, failed to retrieve samples\n");
    return false;
  }
  return true;
}

bool Camera::is_streaming() {
  std::lock_guard frames(frame_mutex_);
  // A stream that ended on its own reads as not streaming here while streaming_ is still set,
  // until stop_streaming.
  return streaming_ && failure_.empty();
}

bool Camera::stop_streaming() {
  {
    std::lock_guard frames(frame_mutex_);
    // Clearing streaming_ before notifying makes waiting readers return at once and on_sample drop
    // late samples.
    streaming_ = false;
  }
  frame_ready_.notify_all();  // waiting readers give up
  {
    std::lock_guard control(control_mutex_);
    if (device_) {
      device_->stop();  // no frame arrives after this
      // With the device dropped, open_device must run again before the next start.
      device_.reset();
    }
  }
  std::lock_guard frames(frame_mutex_);
  // Buffers are freed only after device->stop returned, so the capture thread is no longer writing
  // into them.
  free_buffers();
  return true;
}

bool Camera::get_native_configuration(uint32_t index, CameraStreamDescription* out) {
  std::lock_guard control(control_mutex_);
  // An empty list is taken as a camera never opened, so a device offering no modes also reads as
  // closed.
  if (configurations_.empty()) {
    fail(info_->link + " is closed",
         "The camera is closed, open the camera before asking for supported configurations\n");
    return false;
  }
  if (out == nullptr || index >= configurations_.size()) {
    // A null out or an index past the list fails without recording a reason.
    return false;
  }
  *out = configurations_[index];
  return true;
}

uint32_t Camera::get_native_configuration_count() {
  std::lock_guard control(control_mutex_);
  return static_cast<uint32_t>(configurations_.size());
}

void Camera::set_waits_cancelled(bool cancelled) {
  {
    std::lock_guard lock(frame_mutex_);
    // While set, every wait_for_frame returns false at once, even with frames queued; clearing it
    // lets reads wait again.
    waits_cancelled_ = cancelled;
  }
  frame_ready_.notify_all();
}

// Caller holds `lock` on frame_mutex_. Wakes on a frame, stop, failure or cancellation, or after
// `wait`; the checks then rank not streaming, then cancelled, then no frame. A queued frame is
// still handed out after the stream ended; with no frame, failure_ becomes the reason, else e.g.
// "... no frame within 200 ms".
bool Camera::wait_for_frame(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
  frame_ready_.wait_for(lock, wait,
                        [&] { return !filled_.empty() || !streaming_ || !failure_.empty() || waits_cancelled_; });
  if (!streaming_) {
    note(info_->link + " is not streaming");
    return false;
  }
  if (waits_cancelled_) {
    note(info_->link + ": frame reads are cancelled");
    return false;
  }
  if (filled_.empty()) {
    note(failure_.empty() ? info_->link + ": no frame within " + std::to_string(wait.count()) + " ms" : failure_);
    return false;
  }
  return true;
}

// Needs frame_mutex_ held and a filled frame; the buffer returns to the pool for on_sample.
void Camera::release_oldest() {
  free_.push_back(filled_.front().buffer);
  filled_.pop_front();
}

void Camera::free_buffers() {
  free_.clear();
  filled_.clear();
  storage_.clear();
  capacity_ = 0;
}

// Waits frame_wait_ and does not report the sample time.
uint32_t Camera::read_raw_frame(uint8_t* buffer, size_t size) { return read_raw_frame(buffer, size, frame_wait_, nullptr); }

uint32_t Camera::read_raw_frame(uint8_t* buffer, size_t size, std::chrono::milliseconds wait, int64_t* sample_time) {
  // This early check runs before frame_mutex_ is taken; wait_for_frame checks streaming_ again
  // under the lock.
  if (!streaming_ || buffer == nullptr) {
    note(buffer == nullptr ? info_->link + ": no buffer to read into" : info_->link + " is not streaming");
    return 0;
  }
  std::unique_lock lock(frame_mutex_);
  if (!wait_for_frame(lock, wait)) {
    return 0;
  }
  // The record points into the pool; those bytes stay put while frame_mutex_ is held, since
  // on_sample needs that lock to recycle the buffer.
  const CapturedFrame frame = filled_.front();
  if (size < frame.length) {
    note(info_->link + ": a frame of " + std::to_string(frame.length) + " bytes does not fit " +
         std::to_string(size));
    std::fputs("The buffer is too small\n", stdout);
    std::fflush(stdout);
    // A frame too large for the caller's buffer is dropped, not kept for the next read.
    release_oldest();
    return 0;
  }
  std::memcpy(buffer, frame.buffer, frame.length);
  if (sample_time != nullptr) {
    *sample_time = frame.sample_time;
  }
  // sample_time is relative to the first sample of this stream.
  release_oldest();
  return frame.length;
}

uint32_t Camera::read_bgr_frame(uint8_t* buffer, size_t size, CropRectangle crop) {
  if (!streaming_ || buffer == nullptr) {
    note(buffer == nullptr ? info_->link + ": no buffer to read into" : info_->link + " is not streaming");
    return 0;
  }
  const CameraStreamDescription current = current_configuration();
  const int64_t W = current.width;
  const int64_t H = current.height;
  if (crop.width == 0 || crop.height == 0) {
    // A crop with zero width or height means the whole frame from the origin.
    crop = {static_cast<int32_t>(W), static_cast<int32_t>(H), 0, 0};
  } else {
    const int64_t x = crop.x;
    const int64_t y = crop.y;
    // Bounds are checked in 64 bits, so x + width cannot overflow.
    if (x < 0 || y < 0 || crop.width < 0 || crop.height < 0 || x + crop.width > W || y + crop.height > H) {
      note(info_->link + ": the crop leaves the frame");
      std::fputs("Roi is out of bound\n", stdout);
      std::fflush(stdout);
      return 0;
    }
  }
  // Chroma comes in 2 x 2 pixel blocks: an odd edge would split them.
  crop.x &= ~1;
  // Rounding down keeps an in-bounds crop in bounds: x 3, width 5 becomes x 2, width 4.
  crop.y &= ~1;
  crop.width &= ~1;
  crop.height &= ~1;
  if (crop.width == 0 || crop.height == 0) {
    note(info_->link + ": the crop is narrower than 2 pixels");
    std::fputs("Roi is out of bound\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  // Three bytes a pixel: a 640 x 480 crop needs 921600.
  const size_t bytes = static_cast<size_t>(crop.width) * static_cast<size_t>(crop.height) * 3;
  std::unique_lock lock(frame_mutex_);
  if (!wait_for_frame(lock, frame_wait_)) {
    return 0;
  }
  const CapturedFrame frame = filled_.front();
  uint32_t answer = 0;
  // Every outcome from here releases the frame, so a failed conversion also uses it up.
  if (size < bytes) {
    note(info_->link + ": a crop of " + std::to_string(bytes) + " bytes does not fit " + std::to_string(size));
    std::fputs("The buffer is too small\n", stdout);
  } else if (!is_format(current, "NV12")) {
    note(info_->link + ": frames of " + to_string(current) + " cannot be converted");
    std::fputs("Unknown format\n", stdout);
  } else if (frame.length < static_cast<size_t>(W * H * 3 / 2) ||
             !nv12_to_mirrored_bgr(frame.buffer, current.width, current.height, crop, buffer)) {
    // A frame shorter than a full NV12 image, W * H * 3 / 2 bytes, is refused before conversion
    // reads it.
    note(info_->link + ": a frame could not be converted to BGR");
    std::fputs("Failed to convert native image to bgr\n", stdout);
  } else {
    answer = static_cast<uint32_t>(bytes);
  }
  std::fflush(stdout);
  release_oldest();
  return answer;
}

bool Camera::is_open() { return open_; }

bool Camera::close_device() {
  stop_streaming();  // also releases the device
  // exchange reports whether the camera was open, so a second close returns false.
  return open_.exchange(false);
}

// Runs on the backend's capture thread.
void Camera::on_sample(const uint8_t* data, size_t length, int64_t time) {
  {
    std::lock_guard frames(frame_mutex_);
    if (!streaming_ || length > capacity_) {
      return;  // a sample larger than its buffer is dropped
    }
    if (free_.empty()) {
      release_oldest();  // the oldest frame is dropped
    }
    // The first accepted sample sets the base, so times start at 0: samples at 1000 and 1333
    // become 0 and 333.
    if (first_sample_.exchange(false)) {
      base_time_ = time;
    }
    uint8_t* buffer = free_.front();
    free_.pop_front();
    std::memcpy(buffer, data, length);
    // Frames queue oldest first; readers take from the front.
    filled_.push_back({buffer, static_cast<uint32_t>(length), time - base_time_});
  }
  // Notified after unlocking, so woken readers find frame_mutex_ free.
  frame_ready_.notify_all();
}

void Camera::on_stream_ended(const std::string& reason) {
  {
    std::lock_guard frames(frame_mutex_);
    // An empty reason is replaced so that a non-empty failure_ marks the end; frames already
    // queued stay readable.
    failure_ = reason.empty() ? info_->link + ": streaming ended" : reason;
  }
  frame_ready_.notify_all();
}

std::string Camera::stream_failure() const {
  std::lock_guard frames(frame_mutex_);
  return failure_;
}

std::string Camera::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

std::vector<tarsin::SkippedEntry> Camera::skipped_entries() const {
  std::lock_guard control(control_mutex_);
  // Skipped entries are known only while a device is held; after stop_streaming the list is empty.
  return device_ ? device_->skipped() : std::vector<tarsin::SkippedEntry>{};
}

const std::string& Camera::symbolic_link() const { return info_->link; }

CameraStreamDescription Camera::current_configuration() const {
  std::lock_guard control(control_mutex_);
  return current_;
}

}  // namespace capture
