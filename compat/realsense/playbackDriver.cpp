#include "compat/realsense/playbackDriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/decodeAhead.h"
#include "common/imageFile.h"
#include "common/imageFolder.h"
#include "common/logging.h"
#include "common/packedImages.h"

namespace tarsin::rs {

namespace fs = std::filesystem;

namespace {

// The folder's images; what it cannot play is reported once per start.
std::vector<fs::path> ImagesIn(const fs::path& folder) {
  ImageFolder listed = ListImageFolder(folder);
  for (const SkippedEntry& skipped : listed.skipped) {
    log::Warn("[RealSense] playback skips {}: {}", skipped.path.string(), skipped.reason);
  }
  return std::move(listed.images);
}

bool HasDepthImages(const fs::path& source) {
  std::error_code ec;
  return fs::is_directory(source, ec) && !ListImageFolder(source / "depth").images.empty();
}

// A file that could not be opened because the process had no descriptor to
// spare: the frame fails, but the next one tries again.
void ThrowIfOutOfDescriptors(const std::exception& e) {
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (system != nullptr && (system->code() == std::errc::too_many_files_open ||
                            system->code() == std::errc::too_many_files_open_in_system)) {
    throw Error(system->what(), "rs2_pipeline_wait_for_frames", "", Error::Kind::Ordinary);
  }
}

Error SourceError(const std::string& message, const fs::path& source) {
  // The "device" is gone for good: retrying cannot help.
  return Error(fmt::format("{}: {}", message, source.string()), "rs2_pipeline_start_with_config",
               fmt::format("source:{}", source.string()), Error::Kind::Backend);
}

const char* KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "a named pipe";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "a file of another kind";
  }
}

// Only a folder or a regular file can be played back: a reader would wait
// on a pipe for a writer for good, and on a device for whatever it does.
Error NotPlayable(mode_t mode, const fs::path& source) {
  return SourceError(fmt::format("the playback source is {}, not a folder of images or a video file", KindOf(mode)),
                     source);
}

// The source, opened without waiting (a pipe that took the place of what
// was looked at earlier gives no reader to block on) and checked through
// the descriptor, so that what is played is what was checked.
class OpenedSource {
 public:
  explicit OpenedSource(const fs::path& source) {
    fd_ = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      throw SourceError(fmt::format("nothing to play back ({})", std::strerror(errno)), source);
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
      const int error = errno;
      ::close(fd_);
      throw SourceError(fmt::format("cannot look at the source to play back ({})", std::strerror(error)), source);
    }
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
      ::close(fd_);
      throw NotPlayable(status.st_mode, source);
    }
    folder_ = S_ISDIR(status.st_mode);
  }
  ~OpenedSource() { ::close(fd_); }
  OpenedSource(const OpenedSource&) = delete;
  OpenedSource& operator=(const OpenedSource&) = delete;

  bool folder() const { return folder_; }
  // A name that opens this very file, whatever the source's path names by
  // now; the path itself where /proc is not there.
  std::string FileName(const fs::path& source) const {
    const std::string name = fmt::format("/proc/self/fd/{}", fd_);
    return ::access(name.c_str(), F_OK) == 0 ? name : source.string();
  }

 private:
  int fd_ = -1;
  bool folder_ = false;
};

// What tells a file changed: its size and its time of last change (a
// file that is gone has neither).
struct FileStamp {
  std::uintmax_t size = 0;
  fs::file_time_type changed{};
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const fs::path& file) {
  std::error_code ec;
  FileStamp stamp;
  stamp.size = fs::file_size(file, ec);
  if (ec) {
    return {};
  }
  stamp.changed = fs::last_write_time(file, ec);
  return ec ? FileStamp{} : stamp;
}

// Frames a few periods ahead of the camera: a PNG takes a good part of a
// frame period at 90 frames per second to decode, and longer when the
// machine is busy, so a camera decoding its frame when it is due would be
// late; and decoding a whole folder before the first frame costs seconds
// and hundreds of megabytes.
constexpr size_t kWindowFrames = 4;

// Frames of a looping folder are decoded once and kept packed up to this
// many bytes (about 300 frames of 848 x 480): unpacking one costs a fifth
// of decoding its PNG. Frames past the budget are decoded every time round.
constexpr size_t kPackedBytes = 16u << 20;

// The pixels of one frame, at the stream's size. Images travel between the
// threads in shared pointers: cv::Mat's own count lives in OpenCV, where the
// thread sanitizer cannot see it order the last release.
using Image = std::shared_ptr<const cv::Mat>;
struct Decoded {
  Image y8;
  Image depthMm;  // null: the constant plane stands in
};

// Memory of unpacked frames, reused: a fresh image per frame costs more in
// page faults than unpacking it. An image comes back when the last frame
// holding it goes, on whichever thread that is.
class ImagePool : public std::enable_shared_from_this<ImagePool> {
 public:
  cv::Mat Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) {
      return {};
    }
    cv::Mat image = std::move(free_.back());
    free_.pop_back();
    return image;
  }

  Image Share(cv::Mat image) {
    std::weak_ptr<ImagePool> pool = weak_from_this();
    return Image(new cv::Mat(std::move(image)), [pool](const cv::Mat* shared) {
      std::unique_ptr<cv::Mat> owned(const_cast<cv::Mat*>(shared));
      if (auto alive = pool.lock()) {
        alive->Give(std::move(*owned));
      }
    });
  }

 private:
  void Give(cv::Mat image) {
    std::lock_guard lock(mutex_);
    if (free_.size() < 2) {  // images come back one at a time
      free_.push_back(std::move(image));
    }
  }

  std::mutex mutex_;
  std::vector<cv::Mat> free_;
};

class PlaybackScene final : public sim::Scene {
 public:
  explicit PlaybackScene(PlaybackOptions options) : options_(std::move(options)) {}

  void Start(const sim::Mode& mode) override {
    window_.reset();  // the decoder of a previous start, before what it reads changes
    mode_ = mode;
    constantDepth_.reset();
    images_.clear();
    depths_.clear();
    video_.release();
    const OpenedSource opened(options_.source);
    if (opened.folder()) {
      images_ = ImagesIn(options_.source);
      if (images_.empty()) {
        throw SourceError("no images to play back", options_.source);
      }
      unreadable_.assign(images_.size(), std::nullopt);
      depths_ = ImagesIn(options_.source / "depth");
      image_ = {};
      depth_ = {};
      packed_ = std::make_unique<PackedImages>(kPackedBytes);
    } else if (!video_.open(opened.FileName(options_.source))) {
      throw SourceError("cannot open the video to play back", options_.source);
    } else if (std::string problem = ImageSizeProblem("the video", video_.get(cv::CAP_PROP_FRAME_WIDTH),
                                                      video_.get(cv::CAP_PROP_FRAME_HEIGHT));
               !problem.empty()) {
      video_.release();
      throw SourceError(problem, options_.source);
    } else {
      const double videoFps = video_.get(cv::CAP_PROP_FPS);
      videoFramesPerFrame_ = videoFps > 0 && std::isfinite(videoFps) ? videoFps / mode_.fps : 1.0;
      videoNext_ = 0;
      videoImage_ = nullptr;
    }
    window_ = std::make_unique<DecodeAhead<Decoded>>(
        kWindowFrames, [this](uint64_t frame) { return Decode(frame); }, "rs-playback");
  }

  // Frames point into the decoded images, which are made at the stream's
  // size: no copy per frame.
  sim::Planes Share(uint64_t frame, bool withDepth) override {
    const Decoded decoded = window_->Take(frame);
    sim::Planes planes;
    planes.y8 = std::shared_ptr<const uint8_t>(decoded.y8, decoded.y8->ptr<uint8_t>());
    if (!withDepth) {
      return planes;
    }
    if (decoded.depthMm) {
      planes.depthMm = std::shared_ptr<const uint16_t>(decoded.depthMm, decoded.depthMm->ptr<uint16_t>());
    } else {
      if (!constantDepth_) {
        auto plane = std::make_shared<cv::Mat>(mode_.height, mode_.width, CV_16UC1, cv::Scalar(options_.constantDepthMm));
        constantDepth_ = std::shared_ptr<const uint16_t>(plane, plane->ptr<uint16_t>());
      }
      planes.depthMm = constantDepth_;
    }
    return planes;
  }

  // Share hands every frame over; painting copies what it would share.
  void Paint(uint64_t frame, uint8_t* y8, uint16_t* depthMm) override {
    const sim::Planes planes = Share(frame, depthMm != nullptr);
    const size_t pixels = static_cast<size_t>(mode_.width) * static_cast<size_t>(mode_.height);
    std::memcpy(y8, planes.y8.get(), pixels);
    if (depthMm != nullptr) {
      std::memcpy(depthMm, planes.depthMm.get(), pixels * sizeof(uint16_t));
    }
  }

 private:
  // An image file decoded at the stream's size, remembered with its bytes:
  // the next file, when it is the same (a still scene, a depth plane that
  // does not change), costs no decoding.
  struct LastImage {
    std::vector<uint8_t> bytes;
    Image sized;
  };

  // What a file's bytes were made into, for the packed images.
  enum Flavour : uint32_t { kFrame, kDepth };

  // On the decoder thread, as everything it calls.
  Decoded Decode(uint64_t frame) {
    if (images_.empty()) {
      return {VideoImage(frame), nullptr};
    }
    return {Plane(frame), depths_.empty() ? nullptr : Depth(frame % depths_.size())};
  }

  // The image of frame n, or the next readable one after it; an unreadable
  // image is skipped (and reported once) until it changes: one copied into
  // the folder while it plays may have been caught half written. The camera
  // is lost only when no image of the folder can be read. Running out of
  // descriptors fails the frame alone.
  Image Plane(uint64_t frame) {
    for (size_t tried = 0; tried < images_.size(); ++tried) {
      const size_t index = (frame + tried) % images_.size();
      // Taken before the read: a file that changes during it counts as
      // changed at the next look.
      const FileStamp stamp = StampOf(images_[index]);
      if (unreadable_[index] && *unreadable_[index] == stamp) {
        continue;
      }
      try {
        Image image = Load(images_[index], kFrame, cv::IMREAD_GRAYSCALE, cv::INTER_AREA, image_);
        unreadable_[index].reset();
        return image;
      } catch (const std::exception& e) {
        ThrowIfOutOfDescriptors(e);
        unreadable_[index] = stamp;
        ReportOnce(images_[index], e.what());
      }
    }
    throw SourceError("none of the images to play back can be read", options_.source);
  }

  // The depth image at that index, or null when it cannot be read.
  Image Depth(size_t index) {
    try {
      Image depth = Load(depths_[index], kDepth, cv::IMREAD_ANYDEPTH, cv::INTER_NEAREST, depth_);
      if (depth->type() == CV_16UC1) {
        return depth;
      }
      ReportOnce(depths_[index], "not a 16-bit image");
    } catch (const std::exception& e) {
      ThrowIfOutOfDescriptors(e);
      ReportOnce(depths_[index], e.what());
    }
    return nullptr;
  }

  Image Load(const fs::path& file, Flavour flavour, int flags, int interpolation, LastImage& last) {
    std::vector<uint8_t> bytes = ReadImageFileBytes(file);
    if (last.sized && bytes == last.bytes) {
      return last.sized;
    }
    if (cv::Mat kept = pool_->Take(); packed_->Find(bytes, flavour, kept)) {
      Image sized = pool_->Share(std::move(kept));
      last = {std::move(bytes), sized};
      return sized;
    }
    cv::Mat image = DecodeImageFileBytes(bytes, file, flags);
    auto sized = std::make_shared<cv::Mat>();
    if (image.cols == mode_.width && image.rows == mode_.height) {
      *sized = std::move(image);
    } else {
      cv::resize(image, *sized, cv::Size(mode_.width, mode_.height), 0, 0, interpolation);
    }
    if (!sized->isContinuous()) {
      *sized = sized->clone();  // frames point into it as one block
    }
    packed_->Keep(bytes, flavour, *sized);
    last = {std::move(bytes), sized};
    return sized;
  }

  // The video frame shown at camera frame n: the video keeps its own rate
  // whatever the camera's, so frames repeat or are passed over.
  Image VideoImage(uint64_t frame) {
    const auto wanted = static_cast<uint64_t>(std::floor(static_cast<double>(frame) * videoFramesPerFrame_ + 1e-9));
    if (videoImage_ && wanted < videoNext_) {
      return videoImage_;
    }
    while (videoNext_ < wanted) {  // passed over: not decoded
      if (!video_.grab()) {
        Rewind();
        if (!video_.grab()) {
          throw SourceError("the video has no frames", options_.source);
        }
      }
      ++videoNext_;
    }
    cv::Mat image;
    if (!video_.read(image)) {
      Rewind();
      if (!video_.read(image)) {
        throw SourceError("the video has no frames", options_.source);
      }
    }
    ++videoNext_;
    if (image.channels() == 3) {
      cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
    } else if (image.channels() == 4) {
      cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
    }
    // A new buffer each time: frames still in the window share the ones before.
    auto sized = std::make_shared<cv::Mat>();
    cv::resize(image, *sized, cv::Size(mode_.width, mode_.height), 0, 0, cv::INTER_AREA);
    videoImage_ = sized;
    return sized;
  }

  void Rewind() {
    video_.set(cv::CAP_PROP_POS_FRAMES, 0);  // loop
  }

  void ReportOnce(const fs::path& file, const char* what) {
    if (reported_.insert(file).second) {
      log::Warn("[RealSense] playback skips {}: {}", file.string(), what);
    }
  }

  PlaybackOptions options_;
  sim::Mode mode_;
  std::shared_ptr<const uint16_t> constantDepth_;  // the plane standing in for missing depth, made once
  // Read by the decoder thread only, while it runs:
  std::vector<fs::path> images_;
  // For each image that could not be read, what it looked like then.
  std::vector<std::optional<FileStamp>> unreadable_;
  std::set<fs::path> reported_;
  std::vector<fs::path> depths_;
  LastImage image_;
  LastImage depth_;
  std::unique_ptr<PackedImages> packed_;
  std::shared_ptr<ImagePool> pool_ = std::make_shared<ImagePool>();
  cv::VideoCapture video_;
  double videoFramesPerFrame_ = 1.0;
  uint64_t videoNext_ = 0;  // frames read since the start, across loops
  Image videoImage_;
  // Last: stopped before the members it reads go.
  std::unique_ptr<DecodeAhead<Decoded>> window_;
};

}  // namespace

PlaybackDriver::PlaybackDriver(PlaybackOptions options)
    : options_(std::move(options)), recorder_(std::make_shared<sim::Recorder>()) {
  std::error_code ec;
  if (!fs::exists(options_.source, ec)) {  // a link that loops is a source like a missing one
    throw SourceError(ec ? "nothing to play back (" + ec.message() + ")" : "nothing to play back", options_.source);
  }
  // Refused here, with a reason the clients hear; the start checks again
  // what it opens.
  struct stat looked {};
  if (::stat(options_.source.c_str(), &looked) == 0 && !S_ISDIR(looked.st_mode) && !S_ISREG(looked.st_mode)) {
    throw NotPlayable(looked.st_mode, options_.source);
  }
}

std::shared_ptr<Pipeline> PlaybackDriver::CreatePipeline(int /*apiVersion*/) {
  sim::PipelineSettings settings;
  // A made-up depth would put every face at one distance; without depth the
  // face detector takes it from the head's size instead.
  settings.withDepth = options_.constantDepthMm != 0 || HasDepthImages(options_.source);
  settings.driverName = Name();
  settings.paced = options_.paced;
  settings.scenePaintsEveryPixel = true;
  settings.clock = sim::SystemClockMs;
  settings.baseIntrinsics = sim::DefaultIntrinsics();
  return sim::MakePipeline(std::move(settings), std::make_unique<PlaybackScene>(options_), recorder_);
}

double PlaybackDriver::Now() const { return sim::SystemClockMs(); }

}  // namespace tarsin::rs
