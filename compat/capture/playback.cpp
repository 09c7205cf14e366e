// A device that plays a folder of images (in name order) or a video file,
// looped, as an NV12 stream at the size of the first frame and the video's
// rate (30 fps for images). Image headers and the video's frame size are
// checked against kMaxImageSide before anything is decoded. Frames are decoded
// a few periods ahead on a thread of their own and stamped on the frame grid;
// a folder's frames, once converted, are kept packed for the next loop.
// Entries of the folder that cannot be played (a link that loops or leads
// nowhere, a file that cannot be read) are left out when it is opened and
// handed up through Device::skipped(): this library has no logger.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/decodeAhead.h"
#include "common/imageFile.h"
#include "common/imageFolder.h"
#include "common/packedImages.h"
#include "compat/capture/backend.h"

namespace capture {

namespace {

namespace fs = std::filesystem;

// BGR to tight NV12 of the given (even) size.
void to_nv12(const cv::Mat& bgr, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  cv::Mat sized;
  if (bgr.cols == static_cast<int>(width) && bgr.rows == static_cast<int>(height)) {
    sized = bgr;
  } else {
    cv::resize(bgr, sized, cv::Size(static_cast<int>(width), static_cast<int>(height)), 0, 0, cv::INTER_AREA);
  }
  cv::Mat i420;
  cv::cvtColor(sized, i420, cv::COLOR_BGR2YUV_I420);
  const size_t pixels = static_cast<size_t>(width) * height;
  out.resize(pixels * 3 / 2);
  const uint8_t* planes = i420.ptr<uint8_t>();
  std::copy(planes, planes + pixels, out.begin());
  const uint8_t* u = planes + pixels;
  const uint8_t* v = u + pixels / 4;
  for (size_t i = 0; i < pixels / 4; ++i) {
    out[pixels + 2 * i] = u[i];
    out[pixels + 2 * i + 1] = v[i];
  }
}

// Frames of the source in order, looping; an empty image when none is
// readable, with the reason in problem().
class FrameSource {
 public:
  // A folder's images, listed beforehand, or (folder false) the video at `path`.
  FrameSource(const fs::path& path, bool folder, std::vector<fs::path> images) : path_(path) {
    if (folder) {
      images_ = std::move(images);
      if (images_.empty()) {
        problem_ = "no images to play back";
      }
    } else if (!video_.open(path.string())) {
      problem_ = "cannot open the video to play back";
    } else {
      problem_ = tarsin::ImageSizeProblem("the video", video_.get(cv::CAP_PROP_FRAME_WIDTH),
                                          video_.get(cv::CAP_PROP_FRAME_HEIGHT));
      if (!problem_.empty()) {
        video_.release();
      }
    }
  }

  bool opened() const { return !images_.empty() || video_.isOpened(); }
  double fps() const { return images_.empty() ? video_.get(cv::CAP_PROP_FPS) : 0.0; }
  const std::string& problem() const { return problem_; }

  // The next frame as tight NV12 of the given size; false when none is
  // readable (problem() says why). Images come from the packed ones when
  // their file's bytes were converted before.
  bool next_nv12(uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    if (images_.empty()) {
      const cv::Mat frame = next();
      if (frame.empty()) {
        return false;
      }
      to_nv12(frame, width, height, out);
      return true;
    }
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    for (size_t tries = 0; tries < images_.size(); ++tries) {
      const fs::path& file = images_[next_++ % images_.size()];
      try {
        const std::vector<uint8_t> bytes = tarsin::ReadImageFileBytes(file);
        out.resize(size);
        cv::Mat unpacked(1, static_cast<int>(size), CV_8UC1, out.data());
        if (packed_.Find(bytes, 0, unpacked)) {
          if (unpacked.data != out.data()) {
            std::copy(unpacked.data, unpacked.data + unpacked.total(), out.begin());
          }
          return true;
        }
        to_nv12(tarsin::DecodeImageFileBytes(bytes, file, cv::IMREAD_COLOR), width, height, out);
        packed_.Keep(bytes, 0, cv::Mat(1, static_cast<int>(out.size()), CV_8UC1, out.data()));
        return true;
      } catch (const std::exception& e) {
        problem_ = e.what();
      }
    }
    return false;
  }

  cv::Mat next() {
    cv::Mat frame;
    if (!images_.empty()) {
      // Unreadable images (and ones declaring a huge size) are skipped.
      for (size_t tries = 0; tries < images_.size() && frame.empty(); ++tries) {
        try {
          frame = tarsin::ReadImageFile(images_[next_++ % images_.size()], cv::IMREAD_COLOR);
        } catch (const std::exception& e) {
          problem_ = e.what();
        }
      }
      return frame;
    }
    if (!video_.isOpened()) {
      return frame;
    }
    if (!video_.read(frame)) {
      video_.set(cv::CAP_PROP_POS_FRAMES, 0);
      video_.read(frame);
    }
    if (frame.empty()) {
      problem_ = "the video has no readable frames";
    } else if (frame.channels() == 1) {
      cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
    } else if (frame.channels() == 4) {
      cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
    }
    return frame;
  }

 private:
  // About 100 frames of 640 x 480 colour: the rest of a longer folder is
  // decoded every time round.
  static constexpr size_t kPackedBytes = 16u << 20;

  fs::path path_;
  std::vector<fs::path> images_;
  size_t next_ = 0;
  cv::VideoCapture video_;
  std::string problem_;
  tarsin::PackedImages packed_{kPackedBytes};  // NV12 frames of images, by their file's bytes
};

// A folder, listed once when it is opened: the same images play at every
// start, and what was left out is reported once.
struct Listing {
  bool folder = false;
  tarsin::ImageFolder listed;
};

Listing list_source(const fs::path& path) {
  Listing listing;
  std::error_code ec;
  listing.folder = fs::is_directory(path, ec);
  if (listing.folder) {
    listing.listed = tarsin::ListImageFolder(path);
  }
  return listing;
}

class PlaybackDevice final : public Device {
 public:
  PlaybackDevice(fs::path path, Listing listing, NativeMode mode)
      : path_(std::move(path)), listing_(std::move(listing)), mode_(std::move(mode)) {}
  ~PlaybackDevice() override { stop(); }

  std::vector<NativeMode> modes() const override { return {mode_}; }
  std::vector<tarsin::SkippedEntry> skipped() const override { return listing_.listed.skipped; }

  bool select(const NativeMode& mode, std::string* error) override {
    if (mode.fourcc != mode_.fourcc || mode.width != mode_.width || mode.height != mode_.height ||
        mode.fps != mode_.fps) {
      *error = path_.string() + " plays only NV12 " + std::to_string(mode_.width) + "x" +
               std::to_string(mode_.height) + "@" + std::to_string(mode_.fps);
      return false;
    }
    return true;
  }

  bool start(FrameSink* sink, std::string* error) override {
    stop();
    auto source = std::make_shared<FrameSource>(path_, listing_.folder, listing_.listed.images);
    if (!source->opened()) {
      *error = path_.string() + ": " + source->problem();
      return false;
    }
    running_ = true;
    thread_ = std::thread([this, sink, source] { play(*sink, source); });
    return true;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  // A frame as delivered, or why there is none.
  struct Decoded {
    std::vector<uint8_t> nv12;
    std::string problem;
  };

  void play(FrameSink& sink, const std::shared_ptr<FrameSource>& source) {
    pthread_setname_np(pthread_self(), "capture-play");
    // Frames are decoded and converted a few periods ahead, so a slow decode
    // does not make a frame late; the source is read on the decoder thread only.
    tarsin::DecodeAhead<Decoded> window(
        kWindowFrames,
        [this, source](uint64_t) {
          Decoded decoded;
          if (!source->next_nv12(mode_.width, mode_.height, decoded.nv12)) {
            decoded.nv12.clear();
            decoded.problem = source->problem();
          }
          return decoded;
        },
        "capture-decode");
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / mode_.fps));
    const auto start = std::chrono::steady_clock::now();
    const auto startTime = std::chrono::system_clock::now().time_since_epoch();
    for (uint64_t n = 0;; ++n) {
      const Decoded decoded = window.Take(n);
      const auto due = start + period * static_cast<int64_t>(n);
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, due, [this] { return !running_; })) {
          return;
        }
      }
      if (decoded.nv12.empty()) {
        sink.on_stream_ended(path_.string() + ": no readable frames (" + decoded.problem + ")");
        return;
      }
      // Stamped on the frame grid, as a camera stamps its exposures, not when
      // this thread got to it.
      const auto time = startTime + period * static_cast<int64_t>(n);
      sink.on_sample(decoded.nv12.data(), decoded.nv12.size(),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(time).count() / 100);
    }
  }

  static constexpr size_t kWindowFrames = 4;

  fs::path path_;
  Listing listing_;
  NativeMode mode_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread thread_;
};

class PlaybackBackend final : public Backend {
 public:
  explicit PlaybackBackend(fs::path path) : path_(std::move(path)) {}

  std::vector<DeviceInfo> devices() override {
    std::error_code ec;
    if (!fs::exists(path_, ec)) {
      return {};
    }
    return {{"Playback " + path_.filename().string(), path_.string()}};
  }

  std::unique_ptr<Device> open(const DeviceInfo& device, std::string* error) override {
    Listing listing = list_source(device.link);
    FrameSource source(device.link, listing.folder, listing.listed.images);
    const cv::Mat first = source.opened() ? source.next() : cv::Mat();
    if (first.cols < 2 || first.rows < 2) {
      *error = device.link + ": nothing to play back" + (source.problem().empty() ? "" : " (" + source.problem() + ")");
      for (const tarsin::SkippedEntry& skipped : listing.listed.skipped) {
        *error += "; skipped " + skipped.path.filename().string() + ": " + skipped.reason;
      }
      return nullptr;
    }
    const double fps = source.fps();
    const NativeMode mode{"NV12", static_cast<uint32_t>(first.cols) & ~1u, static_cast<uint32_t>(first.rows) & ~1u,
                          fps >= 1.0 ? static_cast<uint32_t>(std::lround(fps)) : 30u};
    return std::make_unique<PlaybackDevice>(device.link, std::move(listing), mode);
  }

 private:
  fs::path path_;
};

}  // namespace

std::shared_ptr<Backend> make_playback_backend(const std::string& path) {
  return std::make_shared<PlaybackBackend>(path);
}

}  // namespace capture
