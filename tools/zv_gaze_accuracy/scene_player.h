#pragma once

// Plays chosen frames of a rendered scene to the playback camera: the
// camera's folder holds one image, replaced in turn (atomically, by rename)
// by each frame of the current choice, so an application that asks for a
// calibration point can be shown that point's frames while it gathers them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarsin::gaze {

class ScenePlayer {
 public:
  // frames: the scene's frames folder (frame_NNNN.png); live: the folder to
  // hand to the playback camera (created, and emptied of images).
  ScenePlayer(std::filesystem::path frames, std::filesystem::path live,
              std::chrono::milliseconds period = std::chrono::milliseconds(15));
  ~ScenePlayer();
  ScenePlayer(const ScenePlayer&) = delete;
  ScenePlayer& operator=(const ScenePlayer&) = delete;

  // From now on these frames, in turn; the first is in place on return.
  void play(std::vector<uint32_t> frames);
  const std::filesystem::path& folder() const { return live_; }

 private:
  void show(uint32_t frame);
  void run();

  std::filesystem::path frames_;
  std::filesystem::path live_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<uint32_t> playing_;
  std::size_t next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Path of a scene frame: <frames>/frame_NNNN.png.
std::filesystem::path frame_path(const std::filesystem::path& frames, uint32_t index);

// The scene frame index a tagged BGR or grey image carries in row 0.
std::optional<uint32_t> frame_tag(const uint8_t* row0, int width, int channels);

// Whether the tag of a frame index comes through the playback camera: it
// hands frames on as NV12 (limited range), which moves some grey levels by
// one, and a tag with such a level no longer reads.
bool tag_survives_playback(uint32_t index);

}  // namespace tarsin::gaze
