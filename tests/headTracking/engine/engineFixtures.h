#pragma once

// A host that feeds an engine through a shared camera, with images that carry
// scripted faces for the test face-detector plug-in.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "headTracking/engine/sharedCamera.h"
#include "compat/realsense/fakeFaceCodec.h"
#include "support/fakeFaceDetector/fakeDetector.h"

namespace tarsin::head::test {

inline constexpr int32_t kWidth = 640;
inline constexpr int32_t kHeight = 480;

// 640 x 480, f = 500 px, principal point at the centre: a pixel 100 px right of
// the centre at 0.5 m lies 100 mm right of the optical axis.
inline CameraIntrinsics TestIntrinsics() {
  CameraIntrinsics intrinsics;
  intrinsics.width = kWidth;
  intrinsics.height = kHeight;
  intrinsics.ppx = 320.0f;
  intrinsics.ppy = 240.0f;
  intrinsics.fx = 500.0f;
  intrinsics.fy = 500.0f;
  return intrinsics;
}

// A face at depth z (m) whose eye midpoint is `offsetPx` right of the image
// centre, eyes 40 px apart: at 0.5 m that is 40 mm.
inline testing::fakeface::Face FaceAt(double offsetPx, float depthMetres = 0.5f, float yaw = 0.0f) {
  testing::fakeface::Face face;
  face.eyes[0] = {{320.0 + offsetPx - 20.0, 240.0}, depthMetres};
  face.eyes[1] = {{320.0 + offsetPx + 20.0, 240.0}, depthMetres};
  face.posePosition = glm::vec3(1.0f, 2.0f, 3.0f);
  face.poseAngle = glm::vec3(0.0f, yaw, 0.0f);
  return face;
}

// Pushes frames and intrinsics through a sink, each on a thread of its own
// (the camera thread as the engine sees it), and remembers that thread.
class Host {
 public:
  SharedCameraSink sink;

  void PushIntrinsics(const CameraIntrinsics& intrinsics = TestIntrinsics()) {
    RunOnHostThread([&] { sink.onIntrinsics(intrinsics); });
  }

  // Returns false when the sink has no frame callable (no camera on it).
  bool Push(const std::vector<testing::fakeface::Face>& faces, double ms) {
    testing::fakeface::Encode(faces, image_.data(), image_.size());
    const ImageDesc desc{kWidth, kHeight, 0, image_.data()};
    bool pushed = false;
    RunOnHostThread([&] {
      if (sink.onFrame) {
        sink.onFrame(desc, Timestamp{Timestamp::Space::System, ms});
        pushed = true;
      }
    });
    return pushed;
  }

  pthread_t lastThread() const { return lastThread_; }

 private:
  template <typename F>
  void RunOnHostThread(F f) {
    std::thread([&] {
      lastThread_ = pthread_self();
      f();
    }).join();
  }

  std::vector<uint8_t> image_ = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight, 0);
  pthread_t lastThread_{};
};

// A clock that advances by 1 µs at every reading.
class SteppingPlatform final : public Platform {
 public:
  int64_t Now() override { return now_ += 1000; }

 private:
  std::atomic<int64_t> now_{1'000'000'000};
};

inline std::filesystem::path FakePluginPath(const char* word) {
  return std::filesystem::path(TARSIN_TEST_DIR) / (std::string("tarsinHeadTrackingZolvexDetector") + word + ".so");
}

// The counters of the test plug-in's copy beside the tests; null when that
// copy is not loaded.
inline testing::FakeDetectorStats* CpuStats() { return testing::FakeDetectorStatsOf(FakePluginPath("cpu")); }
inline testing::FakeDetectorStats* GpuStats() { return testing::FakeDetectorStatsOf(FakePluginPath("gpu")); }

}  // namespace tarsin::head::test
