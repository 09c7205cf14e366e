// Capture through the kernel's video interface: devices from /dev/video*,
// modes from the format, frame-size and frame-interval lists, memory-mapped
// streaming on a capture thread that repacks each frame into tight NV12
// (converting YUYV) before handing it on.

#include "compat/capture/v4l2.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

namespace capture::v4l2 {

namespace {

// The driver may grant a different count; start maps however many VIDIOC_REQBUFS returns.
constexpr uint32_t kBufferCount = 4;
// Bounds how long stop() waits for the capture thread to see running_ cleared.
constexpr int kPollMs = 100;

// The first character comes from the lowest byte, so V4L2_PIX_FMT_YUYV yields "YUYV".
std::string fourcc_text(uint32_t f) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    text[i] = static_cast<char>((f >> (8 * i)) & 0xFF);
  }
  return text;
}

// Retries when a signal interrupts the call, so only real failures reach callers, with errno still
// set for them.
int xioctl(int fd, unsigned long request, void* arg) {
  int result;
  do {
    result = ioctl(fd, request, arg);
  } while (result == -1 && errno == EINTR);
  return result;
}

// `doing` appears only in the default message; the listed errno values get fixed wording keyed to
// `link`.
std::string describe_errno(const std::string& link, const char* doing, int error) {
  switch (error) {
    case EBUSY:
      return link + " is busy (another program is using it)";
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return link + ": no such device";
    case EACCES:
    case EPERM:
      return link + ": permission denied (is the user in the \"video\" group?)";
    default:
      return link + ": " + doing + " failed: " + std::strerror(error);
  }
}

// When the driver sets V4L2_CAP_DEVICE_CAPS, device_caps describes this node alone rather than the
// whole physical device.
uint32_t device_caps(const v4l2_capability& cap) {
  return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
}

// Both bits are required because start() relies on memory-mapped streaming.
bool is_capture(const v4l2_capability& cap) {
  const uint32_t caps = device_caps(cap);
  return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
}

// Converts to 100-ns ticks: 1 s and 250 ns gives 10,000,002.
int64_t now_100ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// A buffer's time stamp in 100-ns units since the Unix epoch.
int64_t sample_time(const v4l2_buffer& buffer) {
  // Microseconds times 10 gives 100-ns units: 2 s and 5 µs gives 20,000,050.
  const int64_t stamp =
      static_cast<int64_t>(buffer.timestamp.tv_sec) * 10'000'000 + static_cast<int64_t>(buffer.timestamp.tv_usec) * 10;
  // A monotonic stamp is moved onto the wall clock by the current realtime-minus-monotonic offset;
  // other clock sources or a zero stamp fall back to the current wall time.
  if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC && stamp != 0) {
    return stamp + now_100ns(CLOCK_REALTIME) - now_100ns(CLOCK_MONOTONIC);
  }
  return now_100ns(CLOCK_REALTIME);
}

// Rates are integer frames per second, the interval's denominator over its numerator, so
// 1001/30000 gives 29 and an interval of 2/1 gives 0 and is skipped.
std::vector<uint32_t> frame_rates(int fd, uint32_t format, uint32_t width, uint32_t height) {
  std::vector<uint32_t> rates;
  v4l2_frmivalenum interval{};
  interval.pixel_format = format;
  interval.width = width;
  interval.height = height;
  for (interval.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (interval.discrete.numerator != 0 && interval.discrete.denominator / interval.discrete.numerator != 0) {
        rates.push_back(interval.discrete.denominator / interval.discrete.numerator);
      }
      continue;
    }
    // A range: its fastest rate, and 30 when it lies inside.
    const v4l2_fract fastest = interval.stepwise.min;
    const v4l2_fract slowest = interval.stepwise.max;
    if (fastest.numerator != 0 && fastest.denominator / fastest.numerator != 0) {
      rates.push_back(fastest.denominator / fastest.numerator);
    }
    if (slowest.denominator != 0 && fastest.numerator != 0 &&
        30.0 * fastest.numerator <= fastest.denominator && 30.0 * slowest.numerator >= slowest.denominator &&
        std::find(rates.begin(), rates.end(), 30u) == rates.end()) {
      rates.push_back(30);
    }
    // A stepwise or continuous range is reported only at index 0, so enumeration stops after it.
    break;
  }
  if (rates.empty()) {
    rates.push_back(30);  // the driver does not say; the usual rate
  }
  return rates;
}

// Discrete sizes are taken as listed; a range yields only the common sizes it allows plus its
// maximum.
std::vector<std::pair<uint32_t, uint32_t>> frame_sizes(int fd, uint32_t format) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  v4l2_frmsizeenum size{};
  size.pixel_format = format;
  for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      sizes.emplace_back(size.discrete.width, size.discrete.height);
      continue;
    }
    // A range: the common sizes it allows, and its largest.
    const auto& s = size.stepwise;
    // A step of 0 is clamped to 1, so any size within the range passes the alignment test.
    const uint32_t stepW = std::max(s.step_width, 1u);
    const uint32_t stepH = std::max(s.step_height, 1u);
    for (const auto& [w, h] : {std::pair{640u, 480u}, std::pair{1280u, 720u}, std::pair{1920u, 1080u}}) {
      // A candidate must be in range and a whole number of steps from the minimum: with min 160
      // and step 16, 640 qualifies because 480 % 16 is 0.
      if (w >= s.min_width && w <= s.max_width && h >= s.min_height && h <= s.max_height &&
          (w - s.min_width) % stepW == 0 && (h - s.min_height) % stepH == 0) {
        sizes.emplace_back(w, h);
      }
    }
    // The maximum is added unless it already matched a common size.
    if (std::find(sizes.begin(), sizes.end(), std::pair{s.max_width, s.max_height}) == sizes.end()) {
      sizes.emplace_back(s.max_width, s.max_height);
    }
    break;
  }
  return sizes;
}

// Builds one entry per format × size × rate, in the driver's format order, then size, then rate.
std::vector<KernelMode> kernel_modes(int fd) {
  std::vector<KernelMode> modes;
  v4l2_fmtdesc format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (format.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &format) == 0; ++format.index) {
    for (const auto& [width, height] : frame_sizes(fd, format.pixelformat)) {
      for (uint32_t fps : frame_rates(fd, format.pixelformat, width, height)) {
        modes.push_back({format.pixelformat, width, height, fps});
      }
    }
  }
  return modes;
}

// Owns the descriptor from open() and closes it on destruction; the offered modes are derived once
// from the kernel's list.
class V4l2Device final : public Device {
 public:
  V4l2Device(int fd, std::string link, std::vector<KernelMode> modes)
      : fd_(fd), link_(std::move(link)), kernel_(std::move(modes)), offered_(offered_modes(kernel_)) {}

  // Stopping first joins the thread and unmaps the buffers while the descriptor is still open.
  ~V4l2Device() override {
    stop();
    close(fd_);
  }

  std::vector<NativeMode> modes() const override { return offered_; }

  // The driver may adjust a requested format, so the one it returns is compared against the mode
  // and any mismatch fails without streaming.
  bool select(const NativeMode& mode, std::string* error) override {
    KernelMode wanted;
    if (!kernel_mode_for(kernel_, mode, &wanted)) {
      *error = link_ + " does not offer " + mode.fourcc + " " + std::to_string(mode.width) + "x" +
               std::to_string(mode.height) + "@" + std::to_string(mode.fps);
      return false;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = wanted.width;
    format.fmt.pix.height = wanted.height;
    format.fmt.pix.pixelformat = wanted.pixelformat;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd_, VIDIOC_S_FMT, &format) != 0) {
      *error = describe_errno(link_, "setting the format", errno);
      return false;
    }
    if (format.fmt.pix.width != wanted.width || format.fmt.pix.height != wanted.height ||
        format.fmt.pix.pixelformat != wanted.pixelformat) {
      *error = link_ + " chose " + fourcc_text(format.fmt.pix.pixelformat) + " " + std::to_string(format.fmt.pix.width) +
               "x" + std::to_string(format.fmt.pix.height) + " in place of the mode asked for";
      return false;
    }
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parameters.parm.capture.timeperframe = {1, wanted.fps};
    xioctl(fd_, VIDIOC_S_PARM, &parameters);  // not every driver sets rates; it streams at its own
    selected_ = wanted;
    // Bytes per source row: the driver's bytesperline, but never less than a tight row, so
    // 640-wide YUYV with bytesperline 0 gets 1280.
    stride_ = std::max<uint32_t>(format.fmt.pix.bytesperline,
                                 wanted.pixelformat == V4L2_PIX_FMT_YUYV ? wanted.width * 2 : wanted.width);
    return true;
  }

  // Needs a successful select() first, recognised by a nonzero selected width.
  bool start(FrameSink* sink, std::string* error) override {
    if (selected_.width == 0) {
      *error = link_ + ": no mode selected";
      return false;
    }
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &request) != 0) {
      *error = describe_errno(link_, "requesting buffers", errno);
      return false;
    }
    // Each buffer is queried, mapped and queued in turn; any failure unmaps everything mapped so
    // far and frees the driver's buffers.
    for (uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
        *error = describe_errno(link_, "querying a buffer", errno);
        release_buffers();
        return false;
      }
      void* memory = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
      if (memory == MAP_FAILED) {
        *error = describe_errno(link_, "mapping a buffer", errno);
        release_buffers();
        return false;
      }
      // Recorded before queueing so release_buffers also unmaps this buffer if VIDIOC_QBUF fails.
      mapped_.push_back({memory, buffer.length});
      if (xioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
        *error = describe_errno(link_, "queueing a buffer", errno);
        release_buffers();
        return false;
      }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
      *error = describe_errno(link_, "starting the stream", errno);
      release_buffers();
      return false;
    }
    // Tight NV12 takes width·height·3/2 bytes: 640x480 needs 460,800.
    tight_.assign(static_cast<size_t>(selected_.width) * selected_.height * 3 / 2, 0);
    sink_ = sink;
    running_ = true;
    // The sink and the output buffer are set before the thread starts reading them.
    thread_ = std::thread([this] { capture_loop(); });
    return true;
  }

  // Clearing running_ lets the loop exit within one poll timeout. Stream-off and unmapping run
  // only while buffers are mapped, so a second call does nothing more.
  void stop() override {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (!mapped_.empty()) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_, VIDIOC_STREAMOFF, &type);
      release_buffers();
    }
  }

 private:
  struct Mapping {
    void* memory;
    size_t length;
  };

  // Unmaps, then asks for zero buffers so the driver frees its own; that call's result is ignored.
  void release_buffers() {
    for (const Mapping& mapping : mapped_) {
      munmap(mapping.memory, mapping.length);
    }
    mapped_.clear();
    v4l2_requestbuffers request{};
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_, VIDIOC_REQBUFS, &request);
  }

  // The poll timeout lets the loop recheck running_ even when no frames arrive; an interrupted
  // poll simply loops.
  void capture_loop() {
    pthread_setname_np(pthread_self(), "v4l2-capture");
    while (running_) {
      pollfd descriptor{fd_, POLLIN, 0};
      const int ready = poll(&descriptor, 1, kPollMs);
      if (ready < 0 && errno != EINTR) {
        return end(describe_errno(link_, "waiting for a frame", errno));
      }
      if (ready <= 0) {
        continue;
      }
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
        const int error = errno;
        // EAGAIN without an error condition on the descriptor is a wake-up with no frame and is
        // retried; with one, the device counts as removed.
        if (error == EAGAIN && (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
          continue;
        }
        return end(error == ENODEV || error == EAGAIN || error == EIO ? link_ + ": the device was removed"
                                                                      : describe_errno(link_, "reading a frame", error));
      }
      // Frames flagged as errors or with an unknown index are not delivered but still requeued;
      // the length is clamped to the mapping.
      if ((buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 && buffer.index < mapped_.size()) {
        deliver(static_cast<const uint8_t*>(mapped_[buffer.index].memory),
                std::min<size_t>(buffer.bytesused, mapped_[buffer.index].length), sample_time(buffer));
      }
      if (xioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
        return end(errno == ENODEV ? link_ + ": the device was removed" : describe_errno(link_, "requeueing", errno));
      }
    }
  }

  // Hands on a tight NV12 frame; a short frame is dropped.
  void deliver(const uint8_t* data, size_t length, int64_t time) {
    const uint32_t w = selected_.width;
    const uint32_t h = selected_.height;
    if (selected_.pixelformat == V4L2_PIX_FMT_YUYV) {
      if (length < stride_ * (h - 1) + size_t{w} * 2) {
        return;
      }
      yuyv_to_nv12(data, stride_, w, h, tight_.data());
    } else if (selected_.pixelformat == V4L2_PIX_FMT_NV12) {
      // NV12 has h + h/2 rows across both planes: 640x480 with stride 640 needs 640·719 + 640 =
      // 460,800 bytes.
      if (length < stride_ * (h + h / 2 - 1) + w) {
        return;
      }
      // A tight frame is passed straight from the mapped buffer with no copy; that buffer is
      // requeued as soon as on_sample returns.
      if (stride_ == w) {
        sink_->on_sample(data, tight_.size(), time);
        return;
      }
      repack_nv12(data, stride_, w, h, tight_.data());
    } else {
      return;
    }
    sink_->on_sample(tight_.data(), tight_.size(), time);
  }

  // Runs on the capture thread, and the loop returns right after it, so the sink hears the end
  // only once.
  void end(const std::string& reason) { sink_->on_stream_ended(reason); }

  int fd_;
  std::string link_;
  std::vector<KernelMode> kernel_;
  std::vector<NativeMode> offered_;
  KernelMode selected_;
  // Bytes between source rows, set by select().
  size_t stride_ = 0;
  // Indexed by the kernel's buffer index.
  std::vector<Mapping> mapped_;
  // Reused for every frame while streaming.
  std::vector<uint8_t> tight_;
  FrameSink* sink_ = nullptr;
  // Written by stop() on the caller's thread and read by the capture thread.
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class V4l2Backend final : public Backend {
 public:
  // Scans /dev for video followed by digits, sorts by number so video10 follows video2, and keeps
  // nodes that open and report capture streaming, named by their card string.
  std::vector<DeviceInfo> devices() override {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    // The error code keeps an unreadable /dev from throwing; it just yields no devices.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("video", 0) == 0 && name.size() > 5 &&
          std::all_of(name.begin() + 5, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
        nodes.emplace_back(std::stoi(name.substr(5)), entry.path().string());
      }
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<DeviceInfo> devices;
    for (const auto& [number, path] : nodes) {
      const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      v4l2_capability cap{};
      if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && is_capture(cap)) {
        devices.push_back({reinterpret_cast<const char*>(cap.card), path});
      }
      close(fd);
    }
    return devices;
  }

  // The descriptor is non-blocking, so VIDIOC_DQBUF returns EAGAIN instead of waiting and poll
  // does the waiting; modes are listed once here.
  std::unique_ptr<Device> open(const DeviceInfo& device, std::string* error) override {
    const int fd = ::open(device.link.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = describe_errno(device.link, "opening", errno);
      return nullptr;
    }
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0 || !is_capture(cap)) {
      close(fd);
      *error = device.link + " is not a video capture device";
      return nullptr;
    }
    return std::make_unique<V4l2Device>(fd, device.link, kernel_modes(fd));
  }
};

}  // namespace

// Keeps the kernel order of first appearance and drops duplicates: YUYV 640x480@30 listed next to
// NV12 640x480@30 yields a single NV12 entry.
std::vector<NativeMode> offered_modes(const std::vector<KernelMode>& modes) {
  auto has_nv12 = [&](const KernelMode& m) {
    return std::any_of(modes.begin(), modes.end(), [&](const KernelMode& n) {
      return n.pixelformat == V4L2_PIX_FMT_NV12 && n.width == m.width && n.height == m.height && n.fps == m.fps;
    });
  };
  std::vector<NativeMode> offered;
  for (const KernelMode& mode : modes) {
    std::string fourcc;
    switch (mode.pixelformat) {
      case V4L2_PIX_FMT_NV12:
        fourcc = "NV12";
        break;
      case V4L2_PIX_FMT_YUYV:
        if (has_nv12(mode)) {
          continue;
        }
        fourcc = "NV12";
        break;
      case V4L2_PIX_FMT_MJPEG:
        fourcc = "MJPG";
        break;
      default:
        fourcc = fourcc_text(mode.pixelformat);
    }
    const NativeMode native{fourcc, mode.width, mode.height, mode.fps};
    const bool seen = std::any_of(offered.begin(), offered.end(), [&](const NativeMode& o) {
      return o.fourcc == native.fourcc && o.width == native.width && o.height == native.height && o.fps == native.fps;
    });
    if (!seen) {
      offered.push_back(native);
    }
  }
  return offered;
}

// For "NV12" a native NV12 mode is preferred over YUYV; any fourcc other than "NV12" or "MJPG"
// tries no formats and returns false.
bool kernel_mode_for(const std::vector<KernelMode>& modes, const NativeMode& offered, KernelMode* out) {
  std::vector<uint32_t> formats;
  if (offered.fourcc == "NV12") {
    formats = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV};
  } else if (offered.fourcc == "MJPG") {
    formats = {V4L2_PIX_FMT_MJPEG};
  }
  for (uint32_t format : formats) {
    for (const KernelMode& mode : modes) {
      if (mode.pixelformat == format && mode.width == offered.width && mode.height == offered.height &&
          mode.fps == offered.fps) {
        *out = mode;
        return true;
      }
    }
  }
  return false;
}

// Works on pairs of rows and pairs of columns, so an odd last row or column is never written.
// Chroma row y/2 starts at width·height + (y/2)·width with U and V interleaved.
void yuyv_to_nv12(const uint8_t* yuyv, size_t stride, uint32_t width, uint32_t height, uint8_t* nv12) {
  uint8_t* luma = nv12;
  uint8_t* chroma = nv12 + static_cast<size_t>(width) * height;
  for (uint32_t y = 0; y + 1 < height; y += 2) {
    const uint8_t* top = yuyv + y * stride;
    const uint8_t* bottom = top + stride;
    uint8_t* lumaTop = luma + static_cast<size_t>(y) * width;
    uint8_t* lumaBottom = lumaTop + width;
    uint8_t* uv = chroma + static_cast<size_t>(y / 2) * width;
    for (uint32_t x = 0; x + 1 < width; x += 2) {
      // Y0 U Y1 V for two pixels.
      const uint8_t* a = top + x * 2;
      const uint8_t* b = bottom + x * 2;
      lumaTop[x] = a[0];
      lumaTop[x + 1] = a[2];
      lumaBottom[x] = b[0];
      lumaBottom[x + 1] = b[2];
      // Averaging rounds halves up: (100 + 101 + 1) / 2 = 101.
      uv[x] = static_cast<uint8_t>((a[1] + b[1] + 1) / 2);
      uv[x + 1] = static_cast<uint8_t>((a[3] + b[3] + 1) / 2);
    }
  }
}

// Copies h + h/2 rows, since both planes share the stride: a height of 480 gives 720 rows.
void repack_nv12(const uint8_t* nv12, size_t stride, uint32_t width, uint32_t height, uint8_t* out) {
  for (uint32_t row = 0; row < height + height / 2; ++row) {
    std::memcpy(out + static_cast<size_t>(row) * width, nv12 + row * stride, width);
  }
}

}  // namespace capture::v4l2

namespace capture {

// Each call creates a new backend.
std::shared_ptr<Backend> make_v4l2_backend() { return std::make_shared<v4l2::V4l2Backend>(); }

}  // namespace capture
