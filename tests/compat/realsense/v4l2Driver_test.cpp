/*
 * Tests the webcam driver that stands in for a depth camera, run against a fake capture backend
 * instead of real hardware. Each test builds a V4l2Driver through MakeDriver with that backend,
 * creates a pipeline, starts it with a config asking for depth plus a Y8 infrared stream, and
 * pushes NV12 frames into the fake device to read back as framesets. The fixture's SetUp registers
 * one camera with one MJPG mode and four NV12 modes. The cases check mode choice, luma and
 * timestamps, the optional constant depth plane, unplugging and plugging back, error messages,
 * intrinsics that are estimated or read from an OpenCV calibration file, and picking the driver
 * through environment variables.
 */
#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "compat/capture/fake.h"
#include "compat/realsense/realsense.h"
#include "compat/realsense/v4l2Driver.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin::rs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The path the fake camera is registered under, and the device every driver from MakeDriver opens.
constexpr char kLink[] = "/dev/video0";

// Zero width, height and rate mean nothing was asked, and the driver falls back to 640x480 at 30.
Config Asking(int width, int height, int fps) {
  Config config;
  config.EnableStream(Stream::Depth);
  config.EnableStream(Stream::Infrared, -1, width, height, Format::Y8, fps);
  return config;
}

// Builds w*h luma bytes followed by w*h/2 chroma bytes set to 128, so only the luma value varies
// between frames; 640x480 gives 460800 bytes, of which the first 307200 are luma.
std::vector<uint8_t> Nv12(uint32_t w, uint32_t h, uint8_t luma) {
  std::vector<uint8_t> frame(w * h * 3 / 2, 128);
  std::fill(frame.begin(), frame.begin() + w * h, luma);
  return frame;
}

class V4l2DriverTest : public ::testing::Test {
 protected:
  // Also called again mid-test to plug the camera back in after it was unplugged.
  void SetUp() override {
    capture::fake::add_device({"Fake Cam", kLink,
                               {{"MJPG", 848, 480, 90},
                                {"NV12", 640, 480, 30},
                                {"NV12", 640, 480, 15},
                                {"NV12", 1280, 720, 30},
                                {"NV12", 320, 240, 30}}});
  }

  // A depth of 0 gives frames with no depth plane, and an empty calibration path makes the driver
  // estimate intrinsics.
  V4l2Driver MakeDriver(uint16_t depthMm = 600, std::string calibration = "") {
    V4l2Options options;
    options.device = kLink;
    options.constantDepthMm = depthMm;
    options.calibrationFile = std::move(calibration);
    options.backend = capture::fake::backend();
    return V4l2Driver(options);
  }

  // Returns the error's message, or "started" when Start does not throw.
  std::string StartFails(const Config& config) {
    auto pipeline = MakeDriver().CreatePipeline(kApiVersion);
    try {
      pipeline->Start(config);
    } catch (const Error& e) {
      return e.what();
    }
    return "started";
  }

  capture::fake::FakeScope scope_;
};

TEST_F(V4l2DriverTest, StreamsTheNv12ModeNearestTheRequest) {
  struct Case {
    int width, height, fps;
    uint32_t chosenWidth, chosenHeight, chosenFps;
  };
  // A rate that is not offered gets the nearest one at that size (60 asked, 30 given), and a size
  // that is not offered gets the nearest NV12 size (300x200 becomes 320x240).
  const Case cases[] = {{848, 480, 90, 640, 480, 30},   // the engine's default; MJPG is never chosen
                        {640, 480, 15, 640, 480, 15},   // same size: the nearest rate
                        {1280, 720, 60, 1280, 720, 30},
                        {300, 200, 30, 320, 240, 30},
                        {0, 0, 0, 640, 480, 30}};       // nothing asked: 640x480 at 30
  for (const Case& c : cases) {
    auto pipeline = MakeDriver().CreatePipeline(kApiVersion);
    pipeline->Start(Asking(c.width, c.height, c.fps));
    const auto mode = capture::fake::streaming_mode(kLink);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->width, c.chosenWidth) << c.width << "x" << c.height << "@" << c.fps;
    EXPECT_EQ(mode->height, c.chosenHeight);
    EXPECT_EQ(mode->fps, c.chosenFps);
    // The intrinsics follow the mode actually chosen, not the request.
    EXPECT_EQ(pipeline->InfraredIntrinsics().width, static_cast<int>(c.chosenWidth));
  }
}

TEST_F(V4l2DriverTest, DeliversLumaWithTheCameraTimeAndAConstantDepthPlane) {
  auto pipeline = MakeDriver(750).CreatePipeline(kApiVersion);
  pipeline->Start(Asking(640, 480, 30));
  // The timestamp divided by 1e4 gives milliseconds, and the 333'333 units added below are 33.3333
  // ms, one frame at 30 fps.
  const int64_t first = 17'000'000'000'000'000;  // 100-ns units since the epoch
  ASSERT_TRUE(capture::fake::push_frame(kLink, Nv12(640, 480, 42), first));
  ASSERT_TRUE(capture::fake::push_frame(kLink, Nv12(640, 480, 43), first + 333'333));

  // Frames come back in the order they were pushed: this call gets luma 42 and the next one gets
  // 43.
  Frameset frames = pipeline->WaitForFrames(1000);
  ASSERT_TRUE(frames.infrared && frames.depth);
  EXPECT_EQ(frames.infrared->format(), Format::Y8);
  EXPECT_EQ(frames.infrared->width(), 640);
  EXPECT_EQ(frames.infrared->height(), 480);
  const auto* luma = static_cast<const uint8_t*>(frames.infrared->data());
  EXPECT_EQ(luma[0], 42);
  EXPECT_EQ(luma[640 * 480 - 1], 42);
  EXPECT_EQ(frames.infrared->domain(), TimestampDomain::GlobalTime);
  EXPECT_DOUBLE_EQ(frames.infrared->timestamp(), first / 1e4);
  EXPECT_FALSE(frames.infrared->supportsMetadata(Metadata::SensorTimestamp));
  // 750 mm gives 0.75 m at every pixel; column 640 is one past the last, so it throws.
  EXPECT_FLOAT_EQ(frames.depth->distance(0, 0), 0.75f);
  EXPECT_FLOAT_EQ(frames.depth->distance(639, 479), 0.75f);
  EXPECT_THROW(frames.depth->distance(640, 0), Error);

  frames = pipeline->WaitForFrames(1000);
  EXPECT_EQ(static_cast<const uint8_t*>(frames.infrared->data())[0], 43);
  EXPECT_NEAR(frames.infrared->timestamp(), first / 1e4 + 33.3333, 1e-3);
  EXPECT_EQ(frames.depth->timestamp(), frames.infrared->timestamp());

  // The options the engine sets are accepted; a webcam has no emitter.
  EXPECT_FALSE(pipeline->DepthSensor().supports(Option::EmitterEnabled));
  EXPECT_NO_THROW(pipeline->DepthSensor().set(Option::Exposure, 9000.0f));
  EXPECT_THROW(pipeline->DepthSensor().set(Option::EmitterEnabled, 0.0f), Error);

  // Nothing is pushed, so the 20 ms wait has to time out, and that error must stay recoverable.
  try {
    pipeline->WaitForFrames(20);
    ADD_FAILURE() << "a frame without one pushed";
  } catch (const Error& e) {
    EXPECT_FALSE(e.unrecoverable()) << "a late frame may still come";
  }
}

// A webcam measures no depth: unless a plane is asked for, frames carry none,
// so the face detector's own distance estimate is used, not a made-up one.
TEST_F(V4l2DriverTest, HasNoDepthUnlessAPlaneIsAskedFor) {
  auto pipeline = MakeDriver(0).CreatePipeline(kApiVersion);
  pipeline->Start(Asking(640, 480, 30));
  ASSERT_TRUE(capture::fake::push_frame(kLink, Nv12(640, 480, 42), 17'000'000'000'000'000));
  const Frameset frames = pipeline->WaitForFrames(1000);
  ASSERT_TRUE(frames.infrared);
  EXPECT_FALSE(frames.depth);
  // With nothing asked, the constant depth defaults to 0.
  EXPECT_EQ(V4l2Options::FromEnvironment("/dev/video9").constantDepthMm, 0) << "the default";
}

TEST_F(V4l2DriverTest, AnUnpluggedCameraIsLostAndWorksAgainOncePluggedBack) {
  auto pipeline = MakeDriver().CreatePipeline(kApiVersion);
  pipeline->Start(Asking(640, 480, 30));
  // The unplug comes 50 ms into a 15 s wait. The 5 s bound below proves that losing the camera
  // ends the wait early rather than letting it run to its time-out.
  std::thread unplug([] {
    std::this_thread::sleep_for(50ms);
    capture::fake::unplug(kLink);
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    pipeline->WaitForFrames(15000);
    ADD_FAILURE() << "a frame from an unplugged camera";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::CameraDisconnected) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(kLink));
  }
  unplug.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pipeline.reset();  // the engine drops the lost camera

  // With the device gone, the message lists no cameras and points to the playback driver instead.
  const std::string none = StartFails(Asking(640, 480, 30));
  EXPECT_THAT(none, HasSubstr("cameras here: none"));
  EXPECT_THAT(none, HasSubstr("play back a video or a folder of images: THT_REALSENSE_DRIVER=playback:"));
  SetUp();  // plugged back in
  pipeline = MakeDriver().CreatePipeline(kApiVersion);
  pipeline->Start(Asking(640, 480, 30));
  ASSERT_TRUE(capture::fake::push_frame(kLink, Nv12(640, 480, 7), 1));
  EXPECT_EQ(static_cast<const uint8_t*>(pipeline->WaitForFrames(1000).infrared->data())[0], 7);
}

TEST_F(V4l2DriverTest, ExplainsCamerasThatCannotBeUsed) {
  // A camera offering only MJPG can never stream, so its error is unrecoverable and lists the
  // modes it does offer.
  capture::fake::add_device({"Jpeg Cam", "/dev/video2", {{"MJPG", 1920, 1080, 30}}});
  V4l2Options options;
  options.device = "/dev/video2";
  options.backend = capture::fake::backend();
  try {
    V4l2Driver(options).CreatePipeline(kApiVersion)->Start(Asking(848, 480, 90));
    ADD_FAILURE() << "started on a camera without a usable mode";
  } catch (const Error& e) {
    EXPECT_TRUE(e.unrecoverable());
    EXPECT_THAT(e.what(), HasSubstr("camera /dev/video2 (Jpeg Cam) offers no usable mode"));
    EXPECT_THAT(e.what(), HasSubstr("MJPG 1920x1080@30"));
  }

  // Turned off again right after, so the next case can open the same device.
  capture::fake::set_busy(kLink, true);
  const std::string busy = StartFails(Asking(640, 480, 30));
  EXPECT_THAT(busy, HasSubstr("cannot open camera /dev/video0"));
  EXPECT_THAT(busy, HasSubstr("busy"));
  capture::fake::set_busy(kLink, false);

  options.device = "/dev/video9";
  try {
    V4l2Driver(options).CreatePipeline(kApiVersion)->Start(Asking(848, 480, 90));
    ADD_FAILURE() << "started on a missing camera";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("/dev/video9: no such device"));
    // A missing device lists every registered camera by name and path.
    EXPECT_THAT(e.what(), HasSubstr("cameras here: Fake Cam (/dev/video0), Jpeg Cam (/dev/video2)"));
  }

  options.device = "";
  // An empty device path fails when the driver is built, before any pipeline exists.
  EXPECT_THROW(V4l2Driver{options}, Error);
}

TEST_F(V4l2DriverTest, EstimatesIntrinsicsOnceWithoutACalibrationFile) {
  // Captures warnings so the estimate message can be counted across both starts of the same
  // driver.
  testing::ScopedLogCapture log;
  V4l2Driver driver = MakeDriver();
  for (int start = 0; start < 2; ++start) {
    auto pipeline = driver.CreatePipeline(kApiVersion);
    pipeline->Start(Asking(640, 480, 30));
    const Intrinsics in = pipeline->InfraredIntrinsics();
    // A 60 degree horizontal view gives fx = (640/2)/tan(30°) ≈ 554.26, with the principal point
    // at the image centre.
    EXPECT_NEAR(in.fx, 320.0 / std::tan(M_PI / 6), 1e-3);  // 60 degrees across
    EXPECT_EQ(in.fy, in.fx);
    EXPECT_EQ(in.ppx, 320.0f);
    EXPECT_EQ(in.ppy, 240.0f);
    EXPECT_EQ(in.model, Distortion::None);
  }
  int estimates = 0;
  for (const std::string& line : log.sink().Texts(spdlog::level::warn)) {
    estimates += line.find("estimate") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(estimates, 1);
}

TEST_F(V4l2DriverTest, ReadsAnOpenCvCalibrationFileAndScalesItToTheStream) {
  tarsin::testing::TempDir folder("v4l2-calibration");
  const std::string file = (folder / "camera.yml").string();
  {
    cv::FileStorage storage(file, cv::FileStorage::WRITE);
    // The file is calibrated at 1280x960 and the stream is 640x480, so every value is halved: fx
    // 1000→500, fy 1010→505, ppx 650→325, ppy 470→235.
    storage << "image_width" << 1280 << "image_height" << 960;
    storage << "camera_matrix" << (cv::Mat_<double>(3, 3) << 1000, 0, 650, 0, 1010, 470, 0, 0, 1);
    storage << "distortion_coefficients" << (cv::Mat_<double>(5, 1) << 0.1, -0.2, 0.001, 0.002, 0.05);
  }
  auto pipeline = MakeDriver(600, file).CreatePipeline(kApiVersion);
  pipeline->Start(Asking(640, 480, 30));
  const Intrinsics in = pipeline->InfraredIntrinsics();
  EXPECT_FLOAT_EQ(in.fx, 500.0f);
  EXPECT_FLOAT_EQ(in.fy, 505.0f);
  EXPECT_FLOAT_EQ(in.ppx, 325.0f);
  EXPECT_FLOAT_EQ(in.ppy, 235.0f);
  EXPECT_EQ(in.model, Distortion::BrownConrady);
  EXPECT_FLOAT_EQ(in.coeffs[1], -0.2f);
  EXPECT_FLOAT_EQ(in.coeffs[4], 0.05f);

  pipeline.reset();

  // The broken file has a width but no camera matrix, and the missing one does not exist; both
  // errors must name the variable and the path.
  folder.Write("broken.yml", "%YAML:1.0\nimage_width: 640\n");
  for (const std::string& bad : {(folder / "broken.yml").string(), (folder / "missing.yml").string()}) {
    try {
      MakeDriver(600, bad).CreatePipeline(kApiVersion)->Start(Asking(640, 480, 30));
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("THT_CAMERA_CALIBRATION")) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(bad));
    }
  }
}

TEST(V4l2DriverChoice, TheVariableOpensTheWebcamModule) {
  SetDriverFactory({});
  // The "v4l2:" prefix picks the webcam driver and carries the device path. A device that does not
  // exist only fails at Start, not at OpenDriver.
  setenv("THT_REALSENSE_DRIVER", "v4l2:/dev/nonexistent-camera", 1);
  setenv("THT_CAMERA_DEPTH_MM", "800", 1);
  std::shared_ptr<Driver> driver = OpenDriver();
  EXPECT_EQ(driver->Name(), "v4l2");
  try {
    driver->CreatePipeline(kApiVersion)->Start(Asking(848, 480, 90));
    ADD_FAILURE() << "a camera that does not exist";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("/dev/nonexistent-camera: no such device"));
  }
  // A depth that is not a number makes OpenDriver throw. Both variables are unset afterwards so
  // later tests do not see them.
  setenv("THT_CAMERA_DEPTH_MM", "deep", 1);
  EXPECT_THROW(OpenDriver(), Error);
  unsetenv("THT_CAMERA_DEPTH_MM");
  unsetenv("THT_REALSENSE_DRIVER");
}

}  // namespace
}  // namespace tarsin::rs
