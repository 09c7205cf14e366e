#include "tools/zv_gaze_accuracy/scene_player.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "compat/zld/frame_tag.h"

namespace tarsin::gaze {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLiveName = "frame.png";
constexpr const char* kIncoming = ".incoming";  // no image extension: never listed as a frame
}  // namespace

fs::path frame_path(const fs::path& frames, uint32_t index) { return frames / fmt::format("frame_{:04}.png", index); }

std::optional<uint32_t> frame_tag(const uint8_t* row0, int width, int channels) {
  return zld::tag::read(row0, width, channels);
}

namespace {

// Grey levels that BGR -> I420 -> NV12 -> BGR gives back unchanged, with
// the conversions the playback device and the camera use.
std::array<bool, 256> kept_grey_levels() {
  cv::Mat grey(2, 256, CV_8UC1);
  for (int x = 0; x < 256; ++x) grey.at<uint8_t>(0, x) = grey.at<uint8_t>(1, x) = static_cast<uint8_t>(x);
  cv::Mat bgr, i420, back;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  const cv::Mat luma = i420.rowRange(0, 2);
  cv::Mat chroma(1, 128, CV_8UC2);
  const uint8_t* u = i420.ptr<uint8_t>(2);
  const uint8_t* v = u + 128;
  for (int i = 0; i < 128; ++i) chroma.at<cv::Vec2b>(0, i) = {u[i], v[i]};
  cv::cvtColorTwoPlane(luma, chroma, back, cv::COLOR_YUV2BGR_NV12);
  std::array<bool, 256> kept{};
  for (int x = 0; x < 256; ++x) kept[static_cast<std::size_t>(x)] = back.at<cv::Vec3b>(0, x)[0] == x;
  return kept;
}

}  // namespace

bool tag_survives_playback(uint32_t index) {
  static const std::array<bool, 256> kept = kept_grey_levels();
  const auto tag = zld::tag::encode(index);
  return std::all_of(tag.begin(), tag.end(), [](uint8_t b) { return kept[b]; });
}

ScenePlayer::ScenePlayer(fs::path frames, fs::path live, std::chrono::milliseconds period)
    : frames_(std::move(frames)), live_(std::move(live)), period_(period) {
  fs::create_directories(live_);
  for (const auto& entry : fs::directory_iterator(live_))
    if (entry.is_regular_file()) fs::remove(entry.path());
  thread_ = std::thread([this] { run(); });
}

ScenePlayer::~ScenePlayer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ScenePlayer::play(std::vector<uint32_t> frames) {
  if (frames.empty()) throw std::invalid_argument("nothing to play");
  std::lock_guard lock(mutex_);
  playing_ = std::move(frames);
  next_ = 1 % playing_.size();
  show(playing_[0]);
}

// Called under the mutex, so a frame of an earlier choice never lands after
// play() has returned.
void ScenePlayer::show(uint32_t frame) {
  fs::copy_file(frame_path(frames_, frame), live_ / kIncoming, fs::copy_options::overwrite_existing);
  fs::rename(live_ / kIncoming, live_ / kLiveName);
}

void ScenePlayer::run() {
  pthread_setname_np(pthread_self(), "scene-player");
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
    if (playing_.empty()) continue;
    try {
      show(playing_[next_]);
    } catch (const fs::filesystem_error&) {
      // The camera keeps the frame in place; the next turn tries again.
    }
    next_ = (next_ + 1) % playing_.size();
  }
}

}  // namespace tarsin::gaze
