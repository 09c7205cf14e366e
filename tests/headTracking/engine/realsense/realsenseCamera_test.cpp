/*
 * Tests the RealSense camera against a synthetic driver that each test installs through the driver
 * factory. RealsenseCameraTest builds a fresh unpaced driver for each camera, whose clock advances
 * 10 ms per reading, and RecordingListener records what the capture thread delivers. The
 * listener's mutex and condition variable let the test thread wait for frame counts, with a 20 s
 * bound so a fault shows as a failure. The tests cover the streams requested at creation, option
 * writes, frame contents and timestamps, error and loss handling in the capture loop, projection
 * helpers, dynamic reconfiguration and creation failures. TearDown clears the factory, and
 * SaveCameraFrame is checked separately by decoding the PNG it writes.
 */
#include "headTracking/engine/realsenseCamera.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "common/exception.h"
#include "compat/realsense/syntheticDriver.h"
#include "headTracking/engine/realsenseCameraTesting.h"
#include "headTracking/engine/sharedCamera.h"
#include "compat/realsense/fakeFaceCodec.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin::head {
namespace {

namespace support = tarsin::testing;
using rs::Option;
using namespace std::chrono_literals;

// What a listener saw, with a way to wait for frames from the capture thread.
class RecordingListener final : public Camera::Listener {
 public:
  // Runs on the capture thread. When throwOnFrame says yes for the current count, the frame is
  // counted but not recorded, waiters are woken, and the exception propagates back into the
  // camera, so tests can see whether the loop survives a throwing listener.
  void OnCameraFrameAvailable(Camera*, const CameraFrame& frame) override {
    if (throwOnFrame && throwOnFrame(frames)) {
      std::lock_guard lock(mutex_);
      ++frames;
      changed_.notify_all();
      throw std::runtime_error("listener failure");
    }
    Seen seen;
    // The timestamp is read twice so that tests can check a second read returns the same value as
    // the first.
    seen.first = frame.timestamp();
    seen.second = frame.timestamp();
    const auto images = frame.imageDescs();
    seen.images = images.size();
    if (!images.empty()) {
      seen.image = images[0];
      // The fake codec reads the scripted head back out of the first image's pixels. The pixel
      // count is computed in size_t so that width times height cannot overflow int.
      seen.faces = support::fakeface::Decode(images[0].data, size_t(images[0].width) * size_t(images[0].height));
    }
    if (seen.faces && !seen.faces->empty()) {
      // Depth is sampled at the first eye of the first decoded face; a failed lookup leaves
      // depthAtEye empty rather than zero.
      const auto& eye = (*seen.faces)[0].eyes[0].pixel;
      float depth = 0;
      seen.depthAtEye = frame.GetDepth(eye, &depth) ? std::optional<float>(depth) : std::nullopt;
    }
    if (onFrame) {
      // onFrame runs before the frame is counted, so anything it stores is already in place when a
      // waiting test wakes.
      onFrame(frame);
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    ++frames;
    changed_.notify_all();
  }

  void OnCameraIntrinsicsChange(Camera*, const CameraIntrinsics& in) override {
    std::lock_guard lock(mutex_);
    intrinsics.push_back(in);
  }

  // Reasons are kept in order, which lets a test check that a loss was reported exactly once.
  void OnCameraLost(Camera*, const std::string& reason) override {
    std::lock_guard lock(mutex_);
    losses_.push_back(reason);
  }
  std::vector<std::string> Losses() {
    std::lock_guard lock(mutex_);
    return losses_;
  }

  // One delivered frame as the test saw it: both timestamp reads, the image count and first image,
  // the decoded faces and the depth at the first eye.
  struct Seen {
    Timestamp first, second;
    size_t images = 0;
    ImageDesc image;
    std::optional<std::vector<support::fakeface::Face>> faces;
    std::optional<float> depthAtEye;
  };

  // Waits for `more` frames after those seen so far (up to a generous bound,
  // so a fault shows as a failure, not a hang).
  bool WaitForMoreFrames(int more) {
    std::unique_lock lock(mutex_);
    // The target is fixed from the count at call time. For example, with frames at 4 and more at 3
    // the wait is for 7. wait_for returns false if the count is not reached within 20 s.
    const int target = frames + more;
    return changed_.wait_for(lock, 20s, [&] { return frames >= target; });
  }
  // Unlike WaitForMoreFrames, total is an absolute count since the listener was made.
  bool WaitForFrames(int total) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return frames >= total; });
  }
  int Frames() {
    std::lock_guard lock(mutex_);
    return frames;
  }
  std::vector<Seen> Seen_() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // The argument is the number of frames counted before this one, so a predicate of n == 0 throws
  // on the first frame only.
  std::function<bool(int)> throwOnFrame;
  std::function<void(const CameraFrame&)> onFrame;
  std::vector<CameraIntrinsics> intrinsics;
  // frames counts every delivery, including the ones that threw, while seen_ holds only the frames
  // that did not throw.
  int frames = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<std::string> losses_;
};

class RealsenseCameraTest : public ::testing::Test {
 protected:
  // Each test starts with a default driver; a test calls Use again to change options before it
  // creates a camera.
  void SetUp() override { Use({}); }
  void TearDown() override { testing::SetRealsenseDriverFactory({}); }

  // Every camera made from now on uses a fresh synthetic driver with these
  // options, unpaced and on a clock that steps 10 ms per frame.
  void Use(rs::SyntheticOptions options) {
    // Pacing is forced off whatever the caller passed, so frames come as fast as the loop asks for
    // them.
    options.paced = false;
    if (!options.clock) {
      // The default clock starts at 5000 and adds 10 on each read, so successive reads give 5010,
      // 5020 and so on. It is atomic because the test thread reads it while the driver advances
      // it.
      options.clock = [this] { return clockMs += 10.0; };
    }
    driver = std::make_shared<rs::SyntheticDriver>(options);
    // The factory captures the current driver by shared_ptr, so each camera keeps the driver that
    // was current at its creation. The fixture keeps its own handle for inspecting starts and
    // option writes.
    testing::SetRealsenseDriverFactory([d = driver] { return d; });
  }

  std::unique_ptr<Camera> Create(RealsenseCameraConfiguration configuration = {}) {
    return CreateRealsenseCamera(&listener, configuration);
  }

  std::atomic<double> clockMs{5000.0};
  std::shared_ptr<rs::SyntheticDriver> driver;
  RecordingListener listener;
};

// With a zero configuration, the camera requests depth in any format plus infrared at 848x480 in
// Y8 format, 90 fps, stream index -1. The rate is fixed, so SetFps fails and no supported rates
// are listed. Intrinsics reach the listener during creation.
TEST_F(RealsenseCameraTest, ZeroConfigurationAsksForTheDefaultModeAndReportsIntrinsics) {
  support::ScopedLogCapture capture;
  auto camera = Create();
  ASSERT_EQ(driver->Starts().size(), 1u);
  const auto streams = driver->Starts()[0].streams;
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].stream, rs::Stream::Depth);
  EXPECT_EQ(streams[0].format, rs::Format::Any);
  EXPECT_EQ(streams[1].stream, rs::Stream::Infrared);
  EXPECT_EQ(streams[1].index, -1);
  EXPECT_EQ(streams[1].width, 848);
  EXPECT_EQ(streams[1].height, 480);
  EXPECT_EQ(streams[1].format, rs::Format::Y8);
  EXPECT_EQ(streams[1].fps, 90);
  EXPECT_EQ(camera->GetFps(), 90);
  EXPECT_FALSE(camera->SetFps(30));
  EXPECT_TRUE(camera->GetSupportedFps().empty());

  const auto debug = capture.sink().Texts(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "[RealsenseCamera] Initializing: w=848, h=480, fps=90"), debug.end());
  ASSERT_EQ(listener.intrinsics.size(), 1u) << "reported before the camera is returned";
  EXPECT_EQ(listener.intrinsics[0].width, 848);
  EXPECT_FLOAT_EQ(listener.intrinsics[0].fx, 425.0f);
  EXPECT_TRUE(listener.intrinsics[0].isMirrored);
}

// Each case uses a fresh driver and checks the exact sequence of option writes. The emitter is
// written first, and only when the driver supports it. Auto exposure comes next, then exposure and
// gain only when auto exposure is off, and global time always comes last.
TEST_F(RealsenseCameraTest, DynamicConfigurationWritesOptionsInOrder) {
  using W = std::pair<Option, float>;
  const struct Case {
    const char* name;
    bool emitterSupported;
    RealsenseCameraDynamicConfiguration dynamic;
    std::vector<W> writes;
  } cases[] = {
      {"auto exposure", true, {false, true, 9000, 50},
       {{Option::EmitterEnabled, 0}, {Option::EnableAutoExposure, 1}, {Option::GlobalTimeEnabled, 1}}},
      {"manual exposure", true, {true, false, 8000, 40},
       {{Option::EmitterEnabled, 1},
        {Option::EnableAutoExposure, 0},
        {Option::Exposure, 8000},
        {Option::Gain, 40},
        {Option::GlobalTimeEnabled, 1}}},
      {"no emitter", false, {true, true, 9000, 50}, {{Option::EnableAutoExposure, 1}, {Option::GlobalTimeEnabled, 1}}},
  };
  for (const auto& c : cases) {
    Use({.emitterSupported = c.emitterSupported});
    RealsenseCameraConfiguration configuration;
    configuration.dynamic = c.dynamic;
    auto camera = Create(configuration);
    EXPECT_EQ(driver->OptionWrites(), c.writes) << c.name;
  }
}

// Uses 212x120 frames. Starting capture twice must still run a single capture thread.
TEST_F(RealsenseCameraTest, FramesCarryTheInfraredPlaneDepthAndCorrectedTime) {
  RealsenseCameraConfiguration configuration;
  configuration.width = 212;
  configuration.height = 120;
  auto camera = Create(configuration);
  camera->StartCapture();
  camera->StartCapture();  // one thread only
  ASSERT_TRUE(listener.WaitForMoreFrames(3));
  camera->StopCapture();
  const auto seen = listener.Seen_();
  ASSERT_GE(seen.size(), 3u);
  // Timestamps must strictly increase from frame to frame.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].first.ms, seen[i - 1].first.ms);
  }
  const auto& s = seen[0];
  EXPECT_EQ(s.images, 1u);
  EXPECT_EQ(s.image.width, 212);
  EXPECT_EQ(s.image.rotation, 0);
  ASSERT_TRUE(s.faces && s.faces->size() == 1) << "the scripted head";
  ASSERT_TRUE(s.depthAtEye.has_value());
  EXPECT_FLOAT_EQ(*s.depthAtEye, 0.6f);
  // Global time moved back by the 1 ms between exposure and frame time.
  EXPECT_EQ(s.first.space, Timestamp::Space::System);
  // The synthetic clock only yields whole milliseconds, so adding the 1 ms back must give a whole
  // number; for example, a clock reading of 5020 shows up as 5019.
  EXPECT_DOUBLE_EQ(s.first.ms + 1.0, std::round(s.first.ms + 1.0));
  EXPECT_EQ(s.first, s.second) << "cached";
}

// Global time with metadata gives system time moved back 1 ms, and without metadata it gives
// unshifted system time plus one debug note per camera. The hardware clock gives Unknown space.
// With no infrared frame, the next clock reading, 10 ms later, is used and one error is logged per
// frame.
TEST_F(RealsenseCameraTest, TimestampFollowsTheTimeDomain) {
  const struct Case {
    const char* name;
    rs::TimestampDomain domain;
    bool metadata;
    bool infrared;
    Timestamp::Space space;
    double offsetMs;  // from the driver's clock when the frame was made
    size_t debugNotes;  // the missing-metadata note, once per camera
  } cases[] = {
      {"global with metadata", rs::TimestampDomain::GlobalTime, true, true, Timestamp::Space::System, -1.0, 0},
      {"global without metadata", rs::TimestampDomain::GlobalTime, false, true, Timestamp::Space::System, 0.0, 1},
      {"hardware clock", rs::TimestampDomain::HardwareClock, true, true, Timestamp::Space::Unknown, 0.0, 0},
      // No infrared frame: the query fails and the driver's clock, read once
      // more, stands in.
      {"query fails", rs::TimestampDomain::GlobalTime, true, false, Timestamp::Space::Unknown, 10.0, 0},
  };
  for (const auto& c : cases) {
    Use({.withInfrared = c.infrared, .metadataSupported = c.metadata, .domain = c.domain});
    support::ScopedLogCapture capture;
    auto camera = Create();
    // Read after creation, so the first captured frame is made at before + 10 plus the case's
    // offset.
    const double before = clockMs;
    // The listener outlives each case, so this case's frames start at index first.
    const size_t first = listener.Seen_().size();
    camera->StartCapture();
    ASSERT_TRUE(listener.WaitForMoreFrames(2)) << c.name;
    camera->StopCapture();
    const auto seen = listener.Seen_();
    const size_t frames = seen.size() - first;
    const auto& frame = seen[first];
    EXPECT_EQ(frame.first.space, c.space) << c.name;
    EXPECT_DOUBLE_EQ(frame.first.ms, before + 10.0 + c.offsetMs) << c.name;
    EXPECT_EQ(frame.first, frame.second) << c.name << ": cached";
    size_t timestampErrors = 0;
    for (const auto& text : capture.sink().Texts(spdlog::level::err)) {
      // rfind starting at position 0 acts as a prefix test.
      timestampErrors += text.rfind("Failed to query frame timestamp: func=\"rs2_get_frame_timestamp\" "
                                    "args=\"frame:nullptr\"",
                                    0) == 0;
    }
    // The listener reads each timestamp twice, yet the failed query must appear only once per
    // frame.
    EXPECT_EQ(timestampErrors, c.infrared ? 0 : frames) << c.name << ": one per frame, not per call";
    size_t notes = 0;
    for (const auto& text : capture.sink().Texts(spdlog::level::debug)) {
      notes += text.find("metadata unavailable") != std::string::npos;
    }
    EXPECT_EQ(notes, c.debugNotes) << c.name;
  }
}

// The driver throws a timeout before frame 0 and a disconnect before frame 3, and the listener
// throws on its first delivery. The ordinary errors are logged and capture goes on. The disconnect
// is logged as critical, ends the thread and marks the camera lost.
TEST_F(RealsenseCameraTest, CaptureLoopSurvivesOrdinaryErrorsAndEndsOnLoss) {
  Use({.beforeFrame = [](uint64_t frame) {
    if (frame == 0) {
      throw rs::Error("Frame didn't arrive within 15000", "rs2_pipeline_wait_for_frames", "pipe:1");
    }
    if (frame == 3) {
      throw rs::Error("Camera not connected", "rs2_pipeline_wait_for_frames", "pipe:1",
                      rs::Error::Kind::CameraDisconnected);
    }
  }});
  listener.throwOnFrame = [](int n) { return n == 0; };
  support::ScopedLogCapture capture;
  auto camera = Create();
  EXPECT_FALSE(camera->IsLost());
  camera->StartCapture();
  ASSERT_TRUE(listener.WaitForFrames(2));  // only two ever arrive
  // The loss ends the thread; wait for it through the interface.
  for (int i = 0; i < 2000 && !camera->IsLost(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(camera->IsLost());
  EXPECT_EQ(listener.Frames(), 2) << "frames 1 and 2 arrived; the listener threw on the first";
  EXPECT_EQ(capture.sink().Texts(spdlog::level::err),
            (std::vector<std::string>{"[RealsenseCamera.background] Frame didn't arrive within 15000",
                                      "[RealsenseCamera.background] listener failure"}));
  EXPECT_EQ(capture.sink().Texts(spdlog::level::critical),
            std::vector<std::string>{"[RealsenseCamera.background] Camera not connected"});
  EXPECT_THROW(camera->StartCapture(), rs::Error) << "a lost camera must not look alive";
  camera->StopCapture();
}

// A run of failed waits is reported through OnCameraLost a single time; once frames return, IsLost
// reads false again and capture can be restarted.
TEST_F(RealsenseCameraTest, ACameraFailingForAWhileIsReportedLostAndComesBack) {
  // Four failed waits in a row (a process out of descriptors, say), then frames.
  Use({.beforeFrame = [](uint64_t frame) {
    if (frame < 4) {
      throw rs::Error("cannot open the image a.png: Too many open files", "rs2_pipeline_wait_for_frames", "");
    }
  }});
  support::ScopedLogCapture capture;
  auto camera = Create();
  camera->StartCapture();
  ASSERT_TRUE(listener.WaitForFrames(3)) << "the frames never came back";
  EXPECT_FALSE(camera->IsLost());
  EXPECT_EQ(listener.Losses(),
            std::vector<std::string>{"RealSense camera lost: cannot open the image a.png: Too many open files"})
      << "reported once";
  camera->StopCapture();
  camera->StartCapture();  // still a working camera
  ASSERT_TRUE(listener.WaitForMoreFrames(1));
  camera->StopCapture();
}

// Every wait fails. After at least five attempts only three error lines appear, so a repeated
// error is not logged on every attempt. StopCapture must still return promptly while the loop
// waits between attempts.
TEST_F(RealsenseCameraTest, RepeatedErrorsAreNotLoggedForEverAndStopStillWorks) {
  std::mutex mutex;
  std::condition_variable seen;
  int attempts = 0;
  // Attempts are counted under a separate mutex, which wakes the test thread waiting for five of
  // them.
  Use({.beforeFrame = [&](uint64_t) {
    {
      std::lock_guard lock(mutex);
      ++attempts;
    }
    seen.notify_all();
    throw rs::Error("backend hiccup", "rs2_pipeline_wait_for_frames", "pipe:1");
  }});
  support::ScopedLogCapture capture;
  auto camera = Create();
  camera->StartCapture();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, 20s, [&] { return attempts >= 5; }));
  }
  camera->StopCapture();  // wakes the loop from its back-off
  EXPECT_EQ(capture.sink().Texts(spdlog::level::err).size(), 3u);
  EXPECT_EQ(listener.Frames(), 0);
}

// Stopping a camera that never started only logs the call at trace level; the single warning comes
// from the synthetic driver.
TEST_F(RealsenseCameraTest, StopWithoutAThreadOnlyLogs) {
  support::ScopedLogCapture capture;
  auto camera = Create();
  camera->StopCapture();
  EXPECT_EQ(capture.sink().Texts(spdlog::level::trace), std::vector<std::string>{"[RealsenseCamera] StopCapture"});
  EXPECT_TRUE(capture.sink().AtLeast(spdlog::level::warn).size() == 1u) << "only the driver's not-a-camera warning";
}

// On the first frame with depth, lookups outside the 212x120 image or at NaN fail, and a pixel
// deprojected at 0.8 projects back to the same pixel and depth. A point at z 0 cannot be projected
// and logs one error. A second camera without depth makes GetDepth return false.
TEST_F(RealsenseCameraTest, FrameGeometryWithAndWithoutDepth) {
  std::optional<bool> outside, nan, projected, behind;
  glm::vec3 point;
  glm::dvec2 pixel;
  float depth = -1;
  listener.onFrame = [&](const CameraFrame& frame) {
    // outside is set on the first frame, so later frames return at once and the stored results all
    // come from that first frame.
    if (outside) {
      return;
    }
    float d = 0;
    // x = 212 is one past the last column of a 212-wide image, and x = -1 lies before the first
    // column.
    outside = frame.GetDepth({212.0, 5.0}, &d) || frame.GetDepth({-1.0, 5.0}, &d);
    nan = frame.GetDepth({std::nan(""), 5.0}, &d);
    frame.DeprojectPixelToPoint({150.25, 80.5}, 0.8f, &point);
    projected = frame.ProjectPointToPixel(point, &pixel, &depth);
    glm::dvec2 unused;
    // A point at z 0 lies on the camera plane, so projection fails; this is the single error
    // checked below.
    behind = frame.ProjectPointToPixel({0.1f, 0.1f, 0.0f}, &unused, &d);
  };
  RealsenseCameraConfiguration configuration;
  configuration.width = 212;
  configuration.height = 120;
  support::ScopedLogCapture capture;
  auto camera = Create(configuration);
  camera->StartCapture();
  ASSERT_TRUE(listener.WaitForMoreFrames(1));
  camera->StopCapture();
  EXPECT_FALSE(*outside);
  EXPECT_FALSE(*nan);
  EXPECT_TRUE(*projected);
  EXPECT_FLOAT_EQ(point.z, 0.8f);
  EXPECT_FLOAT_EQ(depth, 0.8f);
  EXPECT_NEAR(pixel.x, 150.25, 1e-3);
  EXPECT_NEAR(pixel.y, 80.5, 1e-3);
  EXPECT_FALSE(*behind);
  const auto errors = capture.sink().Texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to roject pixel to point: func=\"rs2_project_point_to_pixel\"", 0), 0u)
      << errors[0];

  // Installs a new driver without depth, and swaps the listener's onFrame before that camera
  // starts.
  Use({.withDepth = false});
  std::optional<bool> noDepth;
  listener.onFrame = [&](const CameraFrame& frame) {
    float d = 0;
    noDepth = frame.GetDepth({10.0, 10.0}, &d);
  };
  auto depthless = Create(configuration);
  depthless->StartCapture();
  ASSERT_TRUE(listener.WaitForMoreFrames(1));
  depthless->StopCapture();
  EXPECT_FALSE(*noDepth) << "no depth frame: false, not an exception";
}

// Updating a running camera writes five options: emitter, auto exposure, exposure, gain and global
// time, which puts exposure third. Capture then resumes. A SharedCamera or a null pointer is
// rejected with Exception.
TEST_F(RealsenseCameraTest, DynamicUpdateRestartsCaptureAndChecksTheCameraType) {
  auto camera = Create();
  camera->StartCapture();
  ASSERT_TRUE(listener.WaitForMoreFrames(1));
  // Only writes made after this point belong to the update.
  const size_t before = driver->OptionWrites().size();
  UpdateRealsenseCameraDynamicConfiguration(camera.get(), {false, false, 100, 2});
  const auto writes = driver->OptionWrites();
  ASSERT_EQ(writes.size(), before + 5);
  EXPECT_EQ(writes[before + 2], std::make_pair(Option::Exposure, 100.0f));
  ASSERT_TRUE(listener.WaitForMoreFrames(2)) << "capturing again";
  camera->StopCapture();

  SharedCameraSink sink;
  SharedCamera shared(&listener, &sink);
  EXPECT_THROW(UpdateRealsenseCameraDynamicConfiguration(&shared, {}), Exception);
  EXPECT_THROW(UpdateRealsenseCameraDynamicConfiguration(nullptr, {}), Exception);
}

// When starting the pipeline throws, creation logs the function, arguments and message and
// rethrows the driver's error, and no intrinsics are reported. With no factory and
// THT_REALSENSE_DRIVER unset, creation throws an unrecoverable error.
TEST_F(RealsenseCameraTest, CreationFailuresLeaveAsCameraLayerErrors) {
  Use({.onStart = [](const rs::Config&) {
    throw rs::Error("Couldn't resolve requests", "rs2_pipeline_start_with_config", "pipe:1, config:2");
  }});
  support::ScopedLogCapture capture;
  EXPECT_THROW(Create(), rs::Error);
  EXPECT_EQ(capture.sink().Texts(spdlog::level::err),
            std::vector<std::string>{"Failed to start realsense pipe: func=\"rs2_pipeline_start_with_config\" "
                                     "args=\"pipe:1, config:2\" message=\"Couldn't resolve requests\""});
  EXPECT_TRUE(listener.intrinsics.empty());

  testing::SetRealsenseDriverFactory({});
  // The variable is saved and restored so that later tests in the same process see it unchanged.
  const char* old = std::getenv("THT_REALSENSE_DRIVER");
  const std::string saved = old ? old : "";
  unsetenv("THT_REALSENSE_DRIVER");
  try {
    Create();
    ADD_FAILURE() << "a camera without a driver";
  } catch (const rs::Error& e) {
    EXPECT_TRUE(e.unrecoverable());
  }
  if (old) {
    setenv("THT_REALSENSE_DRIVER", saved.c_str(), 1);
  }
}

// Reads four bytes starting at `at` as an unsigned big-endian integer, the way PNG stores header
// fields; the bytes 00 00 00 02 give 2.
uint32_t BigEndian(const std::string& bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]);
}

// Writes a 2x2 grey frame, checks its header and decodes it back byte for byte. A missing folder,
// a null path, null pixels, a zero width and a negative width each make the save return false.
TEST(SaveCameraFrame, WritesAGreyPngOrReportsFailure) {
  support::TempDir dir("png");
  const uint8_t pixels[4] = {0, 85, 170, 255};
  const TrivialCameraFrame frame({2, 2, 0, pixels}, {});
  const auto file = dir / "frame.png";
  ASSERT_TRUE(SaveCameraFrame(frame, file.c_str()));
  std::ifstream in(file, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 33 bytes cover the 8-byte signature and the IHDR chunk: 4 length, 4 type, 13 data and 4 CRC.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // The IHDR data starts at byte 16 with the width, followed by the height at 20.
  EXPECT_EQ(BigEndian(png, 16), 2u);
  EXPECT_EQ(BigEndian(png, 20), 2u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 0) << "grey";
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* decoded = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                           &width, &height, &channels, 0);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + 4), std::vector<uint8_t>(pixels, pixels + 4));
  // With 0 requested channels, stb reports the file's own channel count, so 1 confirms a single
  // grey channel.
  EXPECT_EQ(channels, 1);
  stbi_image_free(decoded);

  EXPECT_FALSE(SaveCameraFrame(frame, (dir / "no" / "such" / "folder.png").c_str()));
  EXPECT_FALSE(SaveCameraFrame(frame, nullptr));
  EXPECT_FALSE(SaveCameraFrame(TrivialCameraFrame({2, 2, 0, nullptr}, {}), file.c_str()));
  EXPECT_FALSE(SaveCameraFrame(TrivialCameraFrame({0, 2, 0, pixels}, {}), file.c_str()));
  EXPECT_FALSE(SaveCameraFrame(TrivialCameraFrame({-2, 2, 0, pixels}, {}), file.c_str()));
}

}  // namespace
}  // namespace tarsin::head
