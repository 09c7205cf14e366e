// The engine and its flat interface on their own camera: the camera layer's
// synthetic driver paints a moving head whose eyes the test plug-in reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/exception.h"
#include "common/platform.h"
#include "compat/realsense/syntheticDriver.h"
#include "headTracking/engine/engine.h"
#include "headTracking/engine/realsenseCameraTesting.h"
#include "headTracking/engine/tarsinHeadTracking.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin::head {
namespace {

namespace support = tarsin::testing;

// Installs a synthetic driver for the test's cameras and removes it after.
class SyntheticCamera {
 public:
  explicit SyntheticCamera(rs::SyntheticOptions options = {}) {
    options.paced = true;
    driver_ = std::make_shared<rs::SyntheticDriver>(options);
    testing::SetRealsenseDriverFactory([driver = driver_] { return driver; });
  }
  ~SyntheticCamera() { testing::SetRealsenseDriverFactory({}); }

  rs::SyntheticDriver& driver() { return *driver_; }

 private:
  std::shared_ptr<rs::SyntheticDriver> driver_;
};

// The init arguments of an engine on its own camera at 30 frames a second,
// with what they point to.
struct OwnCameraArgs {
  explicit OwnCameraArgs(bool lazy) {
    args.platform = platform.get();
    args.frameAdapter = &adapter;
    args.configuration.camera.fps = 30;
    args.configuration.initializeFaceDetectorLazily = lazy;
  }
  std::unique_ptr<Platform> platform = Platform::Create({});
  FrameAdapter adapter{nullptr, true};
  EngineInitArgs args;
};

// Before each frame: the error of a device that is gone, once `unplug` is
// set (counted in `lost` when given).
std::function<void(uint64_t)> Unplugged(std::atomic<bool>& unplug, std::atomic<int>* lost = nullptr) {
  return [&unplug, lost](uint64_t) {
    if (unplug.load()) {
      if (lost != nullptr) {
        ++*lost;
      }
      throw rs::Error("device disconnected", "rs2_pipeline_wait_for_frames", "", rs::Error::Kind::CameraDisconnected);
    }
  };
}

// Polls the engine's newest frame until it has a face; false after 10 s.
bool WaitForFace(tarsin_head_tracking_engine_s* engine, tarsin_head_tracking_result_s* result) {
  for (int i = 0; i < 1000; ++i) {
    tarsin_head_tracking_frame_s* frame = nullptr;
    if (tarsinHeadTrackingEngineGetLatestFrame(engine, &frame) == TARSIN_HEAD_TRACKING_OK) {
      const int32_t status = tarsinHeadTrackingFrameGetTrackingResult(frame, result);
      tarsinHeadTrackingFrameRelease(frame);
      if (status == TARSIN_HEAD_TRACKING_OK && result->numFaces > 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(EngineOnItsCamera, FlatInterfaceTracksTheSyntheticHead) {
  SyntheticCamera camera;
  tarsin_head_tracking_engine_init_args_s args{};
  args.polling = 1;
  args.fps = 30;
  tarsin_head_tracking_engine_s* engine = nullptr;
  ASSERT_EQ(tarsinHeadTrackingEngineInitArgs(&args, &engine), TARSIN_HEAD_TRACKING_OK);
  ASSERT_EQ(tarsinHeadTrackingEngineStartTracking(engine), TARSIN_HEAD_TRACKING_OK);
  tarsin_head_tracking_result_s result{};
  EXPECT_TRUE(WaitForFace(engine, &result));
  EXPECT_EQ(result.trackingStarted, 1);
  EXPECT_EQ(result.timestampSpace, 0) << "the camera's global time is the system clock";
  EXPECT_GT(result.faces[0].position[2], 300.0f) << "in front of the camera, mm";
  EXPECT_EQ(tarsinHeadTrackingEngineStopTracking(engine), TARSIN_HEAD_TRACKING_OK);
  tarsinHeadTrackingEngineRelease(engine);
}

TEST(EngineOnItsCamera, InitWithoutACameraFailsCleanly) {
  support::ScopedLogCapture capture;
  testing::SetRealsenseDriverFactory({});
  unsetenv("THT_REALSENSE_DRIVER");
  tarsin_head_tracking_engine_init_args_s args{};
  args.polling = 1;
  tarsin_head_tracking_engine_s* engine = nullptr;
  EXPECT_EQ(tarsinHeadTrackingEngineInitArgs(&args, &engine), TARSIN_HEAD_TRACKING_EXCEPTION);
  EXPECT_EQ(engine, nullptr);
  EXPECT_THAT(capture.sink().Texts(spdlog::level::err),
              ::testing::Contains(::testing::StartsWith("Failed to initialize head tracking engine: ")));
}

TEST(EngineOnItsCamera, LostCameraIsMadeAnewAtTheNextStart) {
  std::atomic<bool> unplug{false};
  std::atomic<int> lost{0};
  rs::SyntheticOptions options;
  options.beforeFrame = Unplugged(unplug, &lost);
  SyntheticCamera camera(options);
  OwnCameraArgs own(/*lazy=*/false);
  Engine engine(own.args);
  EXPECT_EQ(camera.driver().Starts().size(), 1u) << "an eager engine opens its camera at once";
  ASSERT_TRUE(engine.StartTracking());
  unplug = true;
  for (int i = 0; i < 10000 && lost.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(lost.load(), 0);
  ASSERT_TRUE(engine.StopTracking());  // joins the capture thread, which ended on the loss
  unplug = false;
  ASSERT_TRUE(engine.StartTracking());
  EXPECT_EQ(camera.driver().Starts().size(), 2u) << "the dead camera was replaced";
  EXPECT_EQ(engine.GetCameraFps(), 30);
}

// A start no longer did anything while the engine still counted itself as
// tracking, so a camera lost for good stayed lost until a stop came first.
TEST(EngineOnItsCamera, FailedTrackingIsKnownAndTheNextStartTriesAgain) {
  std::atomic<bool> unplug{false};
  std::atomic<bool> refuseStart{true};
  rs::SyntheticOptions options;
  options.beforeFrame = Unplugged(unplug);
  options.onStart = [&](const rs::Config&) {
    if (refuseStart.load()) {
      throw rs::Error("device busy", "rs2_pipeline_start_with_config", "", rs::Error::Kind::Backend);
    }
  };
  SyntheticCamera camera(options);
  OwnCameraArgs own(/*lazy=*/true);  // as the service makes it
  FrameAdapter& adapter = own.adapter;
  Engine engine(own.args);
  EXPECT_FALSE(engine.HasTrackingFailed());

  EXPECT_THROW(engine.StartTracking(), std::exception);
  EXPECT_TRUE(engine.HasTrackingFailed()) << "a start that threw";
  refuseStart = false;
  ASSERT_TRUE(engine.StartTracking());
  EXPECT_FALSE(engine.HasTrackingFailed());

  unplug = true;
  for (int i = 0; i < 10000 && !engine.HasTrackingFailed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(engine.HasTrackingFailed()) << "the camera was lost for good while tracking";
  ASSERT_TRUE(engine.IsTracking());
  unplug = false;
  const size_t starts = camera.driver().Starts().size();
  EXPECT_TRUE(engine.StartTracking()) << "stopped and started anew, without a stop from outside";
  EXPECT_EQ(camera.driver().Starts().size(), starts + 1) << "with a new camera";
  EXPECT_FALSE(engine.HasTrackingFailed());
  EXPECT_FALSE(engine.StartTracking()) << "tracking that works is left alone";
  const double before = adapter.GetFrame().data.timestamp.ms;
  bool newFrame = false;
  for (int i = 0; i < 1000 && !newFrame; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    newFrame = adapter.GetFrame().data.timestamp.ms > before;
  }
  EXPECT_TRUE(newFrame) << "frames come again";
}

// What a host of the flat interface meets when the playback folder of an
// engine it made is emptied: a start begins capture and answers 0, the
// camera is lost at its first frame, and a later start makes the camera
// anew and answers 2 until the folder is filled again.
TEST(EngineOnItsCamera, FlatStartOnAnEmptiedPlaybackFolderComesBackOnceItIsFilled) {
  support::TempDir folder("flat-playback");
  const std::filesystem::path images = folder / "images";
  const std::filesystem::path away = folder / "away";
  std::filesystem::create_directories(images);
  for (int i = 0; i < 2; ++i) {
    std::ofstream(images / ("f" + std::to_string(i) + ".pgm"), std::ios::binary)
        << "P5\n64 48\n255\n" << std::string(64 * 48, static_cast<char>(60 + 80 * i));
  }
  testing::SetRealsenseDriverFactory({});
  setenv("THT_REALSENSE_DRIVER", ("playback:" + images.string()).c_str(), 1);
  tarsin_head_tracking_engine_init_args_s args{};
  args.polling = 1;
  args.fps = 30;
  tarsin_head_tracking_engine_s* engine = nullptr;
  ASSERT_EQ(tarsinHeadTrackingEngineInitArgs(&args, &engine), TARSIN_HEAD_TRACKING_OK);

  std::filesystem::rename(images, away);
  std::filesystem::create_directories(images);
  EXPECT_EQ(tarsinHeadTrackingEngineStartTracking(engine), TARSIN_HEAD_TRACKING_OK) << "capture began";
  int32_t code = TARSIN_HEAD_TRACKING_OK;
  for (int i = 0; i < 1000 && code == TARSIN_HEAD_TRACKING_OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    code = tarsinHeadTrackingEngineStartTracking(engine);  // nothing while the camera still works
  }
  EXPECT_EQ(code, TARSIN_HEAD_TRACKING_EXCEPTION) << "the camera made anew finds no images";

  std::filesystem::remove(images);
  std::filesystem::rename(away, images);
  EXPECT_EQ(tarsinHeadTrackingEngineStartTracking(engine), TARSIN_HEAD_TRACKING_OK);
  bool frame = false;
  for (int i = 0; i < 1000 && !frame; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tarsin_head_tracking_frame_s* latest = nullptr;
    tarsin_head_tracking_result_s result{};
    if (tarsinHeadTrackingEngineGetLatestFrame(engine, &latest) == TARSIN_HEAD_TRACKING_OK) {
      frame = tarsinHeadTrackingFrameGetTrackingResult(latest, &result) == TARSIN_HEAD_TRACKING_OK &&
              result.timestampMs > 0;
      tarsinHeadTrackingFrameRelease(latest);
    }
  }
  EXPECT_TRUE(frame) << "frames come";
  tarsinHeadTrackingEngineRelease(engine);
  unsetenv("THT_REALSENSE_DRIVER");
}

}  // namespace
}  // namespace tarsin::head
