// Opens the RealSense camera through the driver THT_REALSENSE_DRIVER names,
// prints its intrinsics and the time stamps of ten frames, and saves the last
// of them as a PNG.
//
//   THT_REALSENSE_DRIVER=synthetic tarsinRealsenseProbe [out.png]
//   THT_REALSENSE_DRIVER=playback:<folder or video> tarsinRealsenseProbe [out.png]
//   THT_REALSENSE_DRIVER=v4l2:/dev/video0 tarsinRealsenseProbe [out.png]

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/platform.h"
#include "headTracking/engine/realsenseCamera.h"
#include "tools/common/usage.h"

namespace {

constexpr int kFrames = 10;

// Listener whose callbacks share count_, saved_ and lost_ under mutex_ with WaitAndReport, so main
// can block until ten frames arrive or the camera is lost.
class Probe final : public tarsin::head::Camera::Listener {
 public:
  explicit Probe(std::string pngPath) : pngPath_(std::move(pngPath)) {}

  // Only prints, so it touches no shared state and takes no lock.
  void OnCameraIntrinsicsChange(tarsin::head::Camera*, const tarsin::CameraIntrinsics& intrinsics) override {
    fmt::print("intrinsics: {} coeffs=[{}, {}, {}, {}, {}]\n", intrinsics, intrinsics.coeffs[0], intrinsics.coeffs[1],
               intrinsics.coeffs[2], intrinsics.coeffs[3], intrinsics.coeffs[4]);
  }

  void OnCameraLost(tarsin::head::Camera*, const std::string& reason) override {
    std::lock_guard lock(mutex_);
    // A later loss overwrites an earlier reason; any recorded reason wakes WaitAndReport.
    lost_ = reason;
    done_.notify_all();
  }

  void OnCameraFrameAvailable(tarsin::head::Camera*, const tarsin::head::CameraFrame& frame) override {
    std::lock_guard lock(mutex_);
    // Frames after the tenth return at once, so count_ never exceeds kFrames and the PNG is
    // written exactly once.
    if (count_ >= kFrames) {
      return;
    }
    ++count_;
    const auto images = frame.imageDescs();
    fmt::print("frame {:2}: {} {}\n", count_, frame.timestamp(),
               images.empty() ? std::string("no image") : fmt::format("{}", images[0]));
    if (count_ == kFrames) {
      // Saved inside the callback, while the frame is still being delivered; the result is kept
      // for WaitAndReport to report.
      saved_ = tarsin::head::SaveCameraFrame(frame, pngPath_.c_str());
      done_.notify_all();
    }
  }

  bool WaitAndReport() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a notify that came before the wait began.
    done_.wait(lock, [&] { return count_ >= kFrames || lost_; });
    // Ten frames count as success even if a loss was also recorded, so *lost_ is read only when it
    // is set.
    if (count_ < kFrames) {
      fmt::print(stderr, "camera failed: {}\n", *lost_);
      return false;
    }
    if (saved_) {
      fmt::print("saved frame {} as {}\n", kFrames, pngPath_);
    } else {
      fmt::print(stderr, "could not save {}\n", pngPath_);
    }
    // True only when all ten frames arrived and the tenth was saved as a PNG.
    return saved_;
  }

 private:
  std::string pngPath_;
  std::mutex mutex_;
  std::condition_variable done_;
  int count_ = 0;
  bool saved_ = false;
  std::optional<std::string> lost_;
};

}  // namespace

constexpr char kUsage[] =
    "usage: tarsinRealsenseProbe [out.png]\n"
    "Opens the RealSense camera through the driver THT_REALSENSE_DRIVER names (synthetic,\n"
    "playback:<folder or video>), prints its intrinsics and the time stamps of ten frames and\n"
    "saves the last one (default realsenseProbe.png).\n";

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  tarsin::tools::RejectOptions(argc, argv, kUsage);
  if (argc > 2) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "at most 1"));
  }
  tarsin::SetModuleIdentity({"THT-RealsenseProbe", nullptr, [] {
                               spdlog::set_default_logger(spdlog::stderr_color_mt("THT-RealsenseProbe"));
                             }});
  tarsin::Platform::OnLibraryLoad();
  const char* driver = std::getenv("THT_REALSENSE_DRIVER");
  fmt::print("driver: {}\n", driver != nullptr ? driver : "(THT_REALSENSE_DRIVER not set)");
  // Starts as failure, so a thrown exception leaves exit status 1.
  int status = 1;
  try {
    // Probe is declared before the camera, so the camera is destroyed first while its listener
    // pointer still refers to a live Probe.
    Probe probe(argc > 1 ? argv[1] : "realsenseProbe.png");
    auto camera = tarsin::head::CreateRealsenseCamera(&probe, {});
    camera->StartCapture();
    status = probe.WaitAndReport() ? 0 : 1;
    camera->StopCapture();
  } catch (const std::exception& e) {
    fmt::print(stderr, "camera failed: {}\n", e.what());
  }
  // Runs on both the normal path and after a caught exception.
  tarsin::Platform::OnLibraryUnload();
  return status;
}
