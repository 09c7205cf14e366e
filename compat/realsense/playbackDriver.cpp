#include "compat/realsense/playbackDriver.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/imageFile.h"
#include "common/logging.h"

namespace tarsin::rs {

namespace fs = std::filesystem;

namespace {

bool IsImageFile(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".pgm", ".ppm", ".tif", ".tiff"};
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

std::vector<fs::path> ImagesIn(const fs::path& folder) {
  std::vector<fs::path> images;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && IsImageFile(entry.path())) {
      images.push_back(entry.path());
    }
  }
  std::sort(images.begin(), images.end());
  return images;
}

bool HasDepthImages(const fs::path& source) {
  std::error_code ec;
  return fs::is_directory(source, ec) && !ImagesIn(source / "depth").empty();
}

Error SourceError(const std::string& message, const fs::path& source) {
  // The "device" is gone for good: retrying cannot help.
  return Error(fmt::format("{}: {}", message, source.string()), "rs2_pipeline_start_with_config",
               fmt::format("source:{}", source.string()), Error::Kind::Backend);
}

class PlaybackScene final : public sim::Scene {
 public:
  explicit PlaybackScene(PlaybackOptions options) : options_(std::move(options)) {}

  void Start(const sim::Mode& mode) override {
    mode_ = mode;
    if (fs::is_directory(options_.source)) {
      images_ = ImagesIn(options_.source);
      if (images_.empty()) {
        throw SourceError("no images to play back", options_.source);
      }
      unreadable_.assign(images_.size(), false);
      depths_ = ImagesIn(options_.source / "depth");
      planes_.assign(images_.size(), cv::Mat());
      depthPlanes_.assign(depths_.size(), cv::Mat());
      depthUnusable_.assign(depths_.size(), false);
      keptBytes_ = 0;
      // Decoded before streaming starts, as far as they are kept, so the
      // first pass runs at the frame rate too.
      for (size_t i = 0; i < images_.size() && keptBytes_ < kMaxKeptBytes; ++i) {
        try {
          Plane(i);
        } catch (const Error&) {
          break;  // no image can be read: the first frame says so
        }
      }
      for (size_t i = 0; i < depths_.size() && keptBytes_ < kMaxKeptBytes; ++i) {
        Depth(i);
      }
    } else if (!video_.open(options_.source.string())) {
      throw SourceError("cannot open the video to play back", options_.source);
    } else if (std::string problem = ImageSizeProblem("the video", video_.get(cv::CAP_PROP_FRAME_WIDTH),
                                                      video_.get(cv::CAP_PROP_FRAME_HEIGHT));
               !problem.empty()) {
      video_.release();
      throw SourceError(problem, options_.source);
    }
  }

  void Paint(uint64_t frame, uint8_t* y8, uint16_t* depthMm) override {
    cv::Mat plane(mode_.height, mode_.width, CV_8UC1, y8);
    if (images_.empty()) {
      cv::resize(NextVideoImage(), plane, plane.size(), 0, 0, cv::INTER_AREA);
    } else {
      Plane(frame).copyTo(plane);
    }
    if (depthMm == nullptr) {
      return;
    }
    cv::Mat depth(mode_.height, mode_.width, CV_16UC1, depthMm);
    const cv::Mat recorded = depths_.empty() ? cv::Mat() : Depth(frame % depths_.size());
    if (!recorded.empty()) {
      recorded.copyTo(depth);
      return;
    }
    depth.setTo(options_.constantDepthMm);
  }

 private:
  // Each image is decoded and sized once and kept (up to kMaxKeptBytes):
  // decoding a PNG takes longer than a frame period at 90 frames per second,
  // and a camera that spends it on every frame drops the frames in between.
  // An unreadable image is skipped (and reported once); the camera is lost
  // only when no image of the folder can be read.
  const cv::Mat& Plane(uint64_t frame) {
    for (size_t tried = 0; tried < images_.size(); ++tried) {
      const size_t index = (frame + tried) % images_.size();
      if (unreadable_[index]) {
        continue;
      }
      if (!planes_[index].empty()) {
        return planes_[index];
      }
      cv::Mat grey;
      try {
        grey = ReadImageFile(images_[index], cv::IMREAD_GRAYSCALE);
      } catch (const std::exception& e) {
        unreadable_[index] = true;
        ReportOnce(images_[index], e.what());
        continue;
      }
      cv::Mat sized;
      cv::resize(grey, sized, cv::Size(mode_.width, mode_.height), 0, 0, cv::INTER_AREA);
      return Keep(planes_[index], std::move(sized));
    }
    throw SourceError("none of the images to play back can be read", options_.source);
  }

  // The depth image at that index in the frame's size, or empty when it
  // cannot be read (the constant plane stands in).
  cv::Mat Depth(size_t index) {
    if (!depthPlanes_[index].empty() || depthUnusable_[index]) {
      return depthPlanes_[index];
    }
    const fs::path& file = depths_[index];
    cv::Mat recorded;
    try {
      recorded = ReadImageFile(file, cv::IMREAD_ANYDEPTH);
    } catch (const std::exception& e) {
      ReportOnce(file, e.what());
    }
    if (recorded.empty() || recorded.type() != CV_16UC1) {
      depthUnusable_[index] = true;
      return {};
    }
    cv::Mat sized;
    cv::resize(recorded, sized, cv::Size(mode_.width, mode_.height), 0, 0, cv::INTER_NEAREST);
    return Keep(depthPlanes_[index], std::move(sized));
  }

  // Stores the image while the kept images stay under the limit; beyond it,
  // images are decoded again each time they are played.
  const cv::Mat& Keep(cv::Mat& slot, cv::Mat image) {
    const size_t bytes = image.total() * image.elemSize();
    if (keptBytes_ + bytes <= kMaxKeptBytes) {
      keptBytes_ += bytes;
      slot = std::move(image);
      return slot;
    }
    scratch_ = std::move(image);
    return scratch_;
  }

  cv::Mat NextVideoImage() {
    cv::Mat image;
    if (!video_.read(image)) {
      video_.set(cv::CAP_PROP_POS_FRAMES, 0);  // loop
      if (!video_.read(image)) {
        throw SourceError("the video has no frames", options_.source);
      }
    }
    if (image.channels() == 3) {
      cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
    } else if (image.channels() == 4) {
      cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
    }
    return image;
  }

  void ReportOnce(const fs::path& file, const char* what) {
    if (reported_.insert(file).second) {
      log::Warn("[RealSense] playback skips {}: {}", file.string(), what);
    }
  }

  PlaybackOptions options_;
  sim::Mode mode_;
  std::vector<fs::path> images_;
  std::vector<bool> unreadable_;
  std::set<fs::path> reported_;
  std::vector<fs::path> depths_;
  cv::VideoCapture video_;
  static constexpr size_t kMaxKeptBytes = size_t{512} << 20;
  std::vector<cv::Mat> planes_;
  std::vector<cv::Mat> depthPlanes_;
  std::vector<bool> depthUnusable_;
  size_t keptBytes_ = 0;
  cv::Mat scratch_;
};

}  // namespace

PlaybackDriver::PlaybackDriver(PlaybackOptions options)
    : options_(std::move(options)), recorder_(std::make_shared<sim::Recorder>()) {
  if (!fs::exists(options_.source)) {
    throw SourceError("nothing to play back", options_.source);
  }
}

std::shared_ptr<Pipeline> PlaybackDriver::CreatePipeline(int /*apiVersion*/) {
  sim::PipelineSettings settings;
  // A made-up depth would put every face at one distance; without depth the
  // face detector takes it from the head's size instead.
  settings.withDepth = options_.constantDepthMm != 0 || HasDepthImages(options_.source);
  settings.driverName = Name();
  settings.paced = options_.paced;
  settings.clock = sim::SystemClockMs;
  settings.baseIntrinsics = sim::DefaultIntrinsics();
  return sim::MakePipeline(std::move(settings), std::make_unique<PlaybackScene>(options_), recorder_);
}

double PlaybackDriver::Now() const { return sim::SystemClockMs(); }

}  // namespace tarsin::rs
