/*
 * Tests driver selection for the realsense compatibility layer and its two hardware-free drivers.
 * SyntheticDriver produces scripted frames against an injectable clock. PlaybackDriver replays a
 * folder of images (with depth from a depth/ subfolder or a fixed distance) or a video file. Each
 * test makes a driver, creates a pipeline with kApiVersion, starts it with an infrared Y8 mode
 * from Mode(), then pulls Framesets with WaitForFrames and checks pixels, stamps, depth distances,
 * or the Error's text and unrecoverable flag. SetDriverFactory and the THT_REALSENSE_DRIVER
 * variable are process-wide; ScopedEnv restores the variable, and tests clear the factory when
 * they finish.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "compat/realsense/playbackDriver.h"
#include "compat/realsense/realsense.h"
#include "compat/realsense/syntheticDriver.h"
#include "compat/realsense/fakeFaceCodec.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin::rs {
namespace {

namespace fs = std::filesystem;

// Depth is enabled with its defaults and infrared as Y8 at index -1. Sizes are passed through
// unchecked, so tests can ask for invalid modes. Mode(0, 0, 0) leaves the choice to the driver,
// which gives the 848-wide default.
Config Mode(int width, int height, int fps) {
  Config config;
  config.EnableStream(Stream::Depth);
  config.EnableStream(Stream::Infrared, -1, width, height, Format::Y8, fps);
  return config;
}

class ScopedEnv {
 public:
  // Saves any previous value before overwriting it. A null value unsets the variable for the
  // scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts the old value back, or unsets the variable if it had none before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. String literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RealsenseDriver, ChoiceFollowsTheFactoryThenTheEnvironment) {
  // With no factory and no variable, OpenDriver throws an unrecoverable error that names the
  // variable to set.
  SetDriverFactory({});
  {
    ScopedEnv unset("THT_REALSENSE_DRIVER", nullptr);
    try {
      OpenDriver();
      ADD_FAILURE() << "a driver without a camera";
    } catch (const Error& e) {
      EXPECT_TRUE(e.unrecoverable());
      EXPECT_NE(std::string(e.what()).find("THT_REALSENSE_DRIVER"), std::string::npos) << e.what();
    }
  }
  // An unknown name, an empty playback path and a missing recording each throw.
  for (const char* bad : {"bogus", "playback:", "playback:/no/such/recording"}) {
    ScopedEnv env("THT_REALSENSE_DRIVER", bad);
    EXPECT_THROW(OpenDriver(), Error) << bad;
  }
  ScopedEnv synthetic("THT_REALSENSE_DRIVER", "synthetic");
  EXPECT_EQ(OpenDriver()->Name(), "synthetic");
  testing::TempDir dir("playback");
  cv::imwrite((dir / "a.png").string(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)));
  {
    ScopedEnv playback("THT_REALSENSE_DRIVER", ("playback:" + dir.path().string()).c_str());
    EXPECT_EQ(OpenDriver()->Name(), "playback");
  }
  auto mine = std::make_shared<SyntheticDriver>(SyntheticOptions{.paced = false});
  // A factory that is set takes precedence over the variable still set to "synthetic": OpenDriver
  // returns the factory's own instance.
  SetDriverFactory([mine] { return mine; });
  EXPECT_EQ(OpenDriver(), mine);
  SetDriverFactory({});
}

TEST(SyntheticDriver, StreamsTheScriptedHeadInTheStartedMode) {
  double now = 1000.0;
  // Each clock call adds 10, so the first frame is stamped 1010 and the second 1020.
  SyntheticDriver driver({.paced = false, .clock = [&] { return now += 10.0; }});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  EXPECT_THROW(pipeline->WaitForFrames(10), Error) << "not started";
  testing::ScopedLogCapture capture;
  pipeline->Start(Mode(212, 120, 30));
  // Starting logs exactly one warning.
  EXPECT_EQ(capture.sink().Texts(spdlog::level::warn).size(), 1u) << "a start says it is not a camera";

  const Intrinsics in = pipeline->InfraredIntrinsics();
  EXPECT_EQ(in.width, 212);
  EXPECT_EQ(in.height, 120);
  // 212 is a quarter of 848, so fx is 425 / 4 = 106.25. The principal point ppx is 212 / 2 = 106.
  EXPECT_FLOAT_EQ(in.fx, 425.0f / 4);
  EXPECT_FLOAT_EQ(in.ppx, 106.0f);
  EXPECT_EQ(in.model, Distortion::BrownConrady);

  const Frameset first = pipeline->WaitForFrames(100);
  const Frameset second = pipeline->WaitForFrames(100);
  ASSERT_TRUE(first.infrared && first.depth);
  EXPECT_EQ(first.infrared->width(), 212);
  EXPECT_EQ(first.infrared->format(), Format::Y8);
  EXPECT_EQ(first.depth->format(), Format::Z16);
  EXPECT_DOUBLE_EQ(first.infrared->timestamp(), 1010.0);
  EXPECT_DOUBLE_EQ(second.infrared->timestamp(), 1020.0);
  EXPECT_EQ(first.infrared->domain(), TimestampDomain::GlobalTime);
  // The frame timestamp metadata is the stamp times 1000 (1010 gives 1010000). The sensor
  // timestamp is 1000 less.
  EXPECT_EQ(first.infrared->metadata(Metadata::FrameTimestamp), 1010000);
  EXPECT_EQ(first.infrared->metadata(Metadata::SensorTimestamp), 1009000);

  // The infrared image carries an encoded face. Decoding it gives an eye position at which depth
  // must read 0.6.
  const auto faces = testing::fakeface::Decode(static_cast<const uint8_t*>(first.infrared->data()), 212 * 120);
  ASSERT_TRUE(faces && faces->size() == 1);
  const auto& eye = (*faces)[0].eyes[0];
  EXPECT_FLOAT_EQ(first.depth->distance(static_cast<int>(eye.pixel.x), static_cast<int>(eye.pixel.y)), 0.6f);
  EXPECT_FLOAT_EQ(first.depth->distance(0, 119), 1.5f) << "the wall behind";
  // x = 212 equals the width and y = -1 is negative, so both throw.
  EXPECT_THROW(first.depth->distance(212, 0), Error);
  EXPECT_THROW(first.depth->distance(0, -1), Error);
}

TEST(SyntheticDriver, SensorRecordsOptionWritesAndRefusesTheMissingEmitter) {
  SyntheticDriver driver({.paced = false, .emitterSupported = false});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(0, 0, 0));
  Sensor& sensor = pipeline->DepthSensor();
  EXPECT_FALSE(sensor.supports(Option::EmitterEnabled));
  // The refused emitter write is not recorded. Only the gain write appears in OptionWrites.
  EXPECT_THROW(sensor.set(Option::EmitterEnabled, 1.0f), Error);
  sensor.set(Option::Gain, 16.0f);
  ASSERT_EQ(driver.OptionWrites().size(), 1u);
  EXPECT_EQ(driver.OptionWrites()[0], std::make_pair(Option::Gain, 16.0f));
  EXPECT_EQ(pipeline->InfraredIntrinsics().width, 848) << "no size asked: the default mode";
  // Destroying the started pipeline counts as one stopped pipeline.
  pipeline.reset();
  EXPECT_EQ(driver.PipelinesStopped(), 1);
}

TEST(SyntheticDriver, RefusesModesItCannotStream) {
  SyntheticDriver driver({.paced = false});
  // A negative width and an absurdly large width both fail at Start, not at CreatePipeline.
  for (const Config& config : {Mode(-1, 480, 30), Mode(100000, 480, 30)}) {
    auto pipeline = driver.CreatePipeline(kApiVersion);
    EXPECT_THROW(pipeline->Start(config), Error);
  }
  Config wrongFormat;
  // Infrared must be Y8. Asking for Z16 is refused.
  wrongFormat.EnableStream(Stream::Infrared, -1, 64, 48, Format::Z16, 30);
  EXPECT_THROW(driver.CreatePipeline(kApiVersion)->Start(wrongFormat), Error);
}

// Frames are stamped on the camera's frame grid, not when the consumer takes
// them: a late consumer misses frames, but the next frame's stamp still says
// how much time (and so how much motion) lies between the two.
using namespace std::chrono_literals;

TEST(SyntheticDriver, PacedFramesAreStampedOnTheFrameGridHoweverLateTheyAreTaken) {
  // With the clock fixed at 5000, every stamp after the first comes from the frame grid and not
  // from the clock. At 100 fps the period is 10 ms.
  SyntheticDriver driver({.paced = true, .clock = [] { return 5000.0; }});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(32, 24, 100));
  const double period = 10.0;
  double last = pipeline->WaitForFrames(1000).infrared->timestamp();
  EXPECT_DOUBLE_EQ(last, 5000.0);
  for (const auto late : {0ms, 25ms, 0ms, 37ms, 0ms}) {
    std::this_thread::sleep_for(late);
    const double stamp = pipeline->WaitForFrames(1000).infrared->timestamp();
    // Sleeping 25 ms skips frames, yet the gap from the last stamp is still a whole number of
    // periods, such as 2 or 3, and at least 1.
    const double frames = (stamp - last) / period;
    EXPECT_GE(frames, 1.0 - 1e-9) << "late by " << late.count() << " ms";
    EXPECT_NEAR(frames, std::round(frames), 1e-9) << "late by " << late.count() << " ms";
    last = stamp;
  }
}

TEST(SyntheticDriver, PacedWaitTimesOutAsAnOrdinaryError) {
  SyntheticDriver driver({.paced = true});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  // At 1 fps the period is 1000 ms. Frame 0 is due at once, so only the second 5 ms wait times
  // out.
  pipeline->Start(Mode(32, 24, 1));
  pipeline->WaitForFrames(5);  // frame 0 is due at once
  try {
    pipeline->WaitForFrames(5);
    ADD_FAILURE() << "a frame a second cannot arrive within 5 ms";
  } catch (const Error& e) {
    // A timeout is a recoverable error, and it names the wait function it stands for.
    EXPECT_FALSE(e.unrecoverable());
    EXPECT_EQ(e.function(), "rs2_pipeline_wait_for_frames");
  }
}

TEST(PlaybackDriver, LoopsOverTheImagesInNameOrderWithTheirDepth) {
  testing::TempDir dir("playback");
  const uint8_t values[] = {10, 20, 30};
  // The files are written in reverse order, so playback follows names and not creation order.
  for (int i = 2; i >= 0; --i) {
    cv::imwrite((dir / ("frame" + std::to_string(i) + ".png")).string(), cv::Mat(24, 32, CV_8UC1, cv::Scalar(values[i])));
  }
  fs::create_directories(dir / "depth");
  // A single depth image of 812 serves every frame and reads as 0.812 m. The depth is scaled up
  // with the 32x24 images to 64x48, as the read at (63, 47) shows.
  cv::imwrite((dir / "depth" / "0.png").string(), cv::Mat(24, 32, CV_16UC1, cv::Scalar(812)));

  // The 600 is overridden here by the depth folder. In the folder below, which has no depth
  // images, the number (700) is what depth reads, in millimetres.
  PlaybackDriver driver({dir.path(), 600, false});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(64, 48, 30));
  for (int i = 0; i < 4; ++i) {
    const Frameset frames = pipeline->WaitForFrames(100);
    ASSERT_TRUE(frames.infrared && frames.depth);
    EXPECT_EQ(frames.infrared->width(), 64);
    EXPECT_EQ(static_cast<const uint8_t*>(frames.infrared->data())[64 * 48 - 1], values[i % 3]) << i;
    EXPECT_FLOAT_EQ(frames.depth->distance(63, 47), 0.812f);
  }

  testing::TempDir flat("playback");
  cv::imwrite((flat / "only.png").string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(50, 50, 50)));
  PlaybackDriver constant({flat.path(), 700, false});
  auto second = constant.CreatePipeline(kApiVersion);
  second->Start(Mode(16, 16, 30));
  const Frameset frames = second->WaitForFrames(100);
  // An 8 x 8 BGR grey of 50 comes out as Y8 50.
  EXPECT_EQ(static_cast<const uint8_t*>(frames.infrared->data())[0], 50);
  EXPECT_FLOAT_EQ(frames.depth->distance(5, 5), 0.7f);
}

// Without recorded depth there is none (the face detector then estimates the
// distance); an unreadable depth image reads as "not measured" (0).
TEST(PlaybackDriver, HasNoDepthWithoutDepthImages) {
  testing::TempDir dir("playback");
  cv::imwrite((dir / "a.png").string(), cv::Mat(24, 32, CV_8UC1, cv::Scalar(10)));
  // A 0 with no depth folder gives frames with no depth at all.
  PlaybackDriver bare({dir.path(), 0, false});
  auto pipeline = bare.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(32, 24, 30));
  Frameset frames = pipeline->WaitForFrames(100);
  ASSERT_TRUE(frames.infrared);
  EXPECT_FALSE(frames.depth);

  fs::create_directories(dir / "depth");
  // A depth image that cannot be decoded still yields a depth frame, which reads 0.
  std::ofstream(dir / "depth" / "0.png") << "not an image";
  PlaybackDriver broken({dir.path(), 0, false});
  pipeline = broken.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(32, 24, 30));
  frames = pipeline->WaitForFrames(100);
  ASSERT_TRUE(frames.depth);
  EXPECT_EQ(frames.depth->distance(3, 3), 0.0f);
}

uint8_t FirstPixel(const Frameset& frames) { return static_cast<const uint8_t*>(frames.infrared->data())[0]; }

// Decoding every image before the first frame took seconds and held the
// whole folder in memory. Frames are decoded a few periods ahead instead:
// images rewritten after the first frame, far enough ahead, play their new
// content, and a folder plays in order and loops with its depth.
TEST(PlaybackDriver, DecodesAFewFramesAheadInOrderAndLoops) {
  testing::TempDir dir("playback");
  fs::create_directories(dir / "depth");
  // Images 20 to 39 are rewritten after the first frame is taken. They play their new value
  // because they had not been decoded yet.
  constexpr int kImages = 40;
  constexpr int kRewrittenFrom = 20;  // well past the decoder's window
  auto write = [&](int i, int value) {
    cv::imwrite((dir / fmt::format("frame{:02}.png", i)).string(), cv::Mat(24, 32, CV_8UC1, cv::Scalar(value)));
    cv::imwrite((dir / "depth" / fmt::format("{:02}.png", i)).string(), cv::Mat(24, 32, CV_16UC1, cv::Scalar(500 + value)));
  };
  for (int i = 0; i < kImages; ++i) {
    write(i, i);
  }
  PlaybackDriver driver({dir.path(), 0, false});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(32, 24, 90));
  ASSERT_EQ(FirstPixel(pipeline->WaitForFrames(100)), 0);
  for (int i = kRewrittenFrom; i < kImages; ++i) {
    write(i, 100 + i);
  }
  // Frames 1 to 80 cover two full passes. Image frame % 40 shows its original value below 20,
  // otherwise 100 + image. Depth is (500 + value) * 0.001 m.
  for (int frame = 1; frame < 2 * kImages + 1; ++frame) {
    const Frameset frames = pipeline->WaitForFrames(100);
    ASSERT_TRUE(frames.infrared && frames.depth);
    const int image = frame % kImages;
    const int value = image >= kRewrittenFrom ? 100 + image : image;
    EXPECT_EQ(FirstPixel(frames), value) << frame;
    EXPECT_FLOAT_EQ(frames.depth->distance(3, 3), (500 + value) * 0.001f) << frame;
  }
}

// A looping folder's frames are decoded once and kept packed; an image
// rewritten in place, or replaced by another file, after it played shows its
// new content the next time round, depth as well.
TEST(PlaybackDriver, ImagesChangedAfterTheyPlayedShowTheirNewContent) {
  testing::TempDir dir("playback");
  fs::create_directories(dir / "depth");
  fs::create_directories(dir / "next");
  constexpr int kImages = 12;  // the last ones lie past the decoder's window of the next loop
  auto write = [&](const fs::path& frame, const fs::path& depth, int value) {
    cv::imwrite(frame.string(), cv::Mat(24, 32, CV_8UC1, cv::Scalar(value)));
    cv::imwrite(depth.string(), cv::Mat(24, 32, CV_16UC1, cv::Scalar(500 + value)));
  };
  const auto frameFile = [&](int i) { return dir / fmt::format("frame{:02}.png", i); };
  const auto depthFile = [&](int i) { return dir / "depth" / fmt::format("{:02}.png", i); };
  std::vector<int> values;
  for (int i = 0; i < kImages; ++i) {
    values.push_back(10 * i);
    write(frameFile(i), depthFile(i), values[i]);
  }
  PlaybackDriver driver({dir.path(), 0, false});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(32, 24, 90));
  const auto playLoop = [&](int loop) {
    for (int i = 0; i < kImages; ++i) {
      const Frameset frames = pipeline->WaitForFrames(100);
      ASSERT_TRUE(frames.infrared && frames.depth);
      EXPECT_EQ(FirstPixel(frames), values[i]) << "loop " << loop << ", image " << i;
      EXPECT_FLOAT_EQ(frames.depth->distance(3, 3), (500 + values[i]) * 0.001f) << "loop " << loop << ", image " << i;
    }
  };
  playLoop(0);
  // After two passes every image has been decoded and kept.
  playLoop(1);  // every image has played and been kept by now
  // Image 9 is rewritten in the same file. Image 11 is replaced by renaming a different file over
  // it, which points its name at a new file.
  write(frameFile(9), depthFile(9), 7);  // in place, the same length
  write(dir / "next" / "frame.png", dir / "next" / "depth.png", 99);
  fs::rename(dir / "next" / "frame.png", frameFile(11));
  fs::rename(dir / "next" / "depth.png", depthFile(11));
  values[9] = 7;
  values[11] = 99;
  playLoop(2);
  playLoop(3);
}

// An unreadable image in the middle of the folder is passed over: its frame
// shows the next readable image, and the loop goes on.
TEST(PlaybackDriver, ABadImageMidSequenceShowsTheNextOne) {
  testing::TempDir dir("playback");
  for (int i = 0; i < 5; ++i) {
    cv::imwrite((dir / fmt::format("frame{}.png", i)).string(), cv::Mat(24, 32, CV_8UC1, cv::Scalar(10 * i)));
  }
  // Truncating frame2 makes it unreadable.
  std::ofstream(dir / "frame2.png", std::ios::trunc) << "truncated";
  testing::ScopedLogCapture log;
  PlaybackDriver driver({dir.path(), 0, false});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(32, 24, 90));
  std::vector<int> played;
  for (int frame = 0; frame < 10; ++frame) {
    played.push_back(FirstPixel(pipeline->WaitForFrames(100)));
  }
  // Frame 2 shows image 3 (30), so 30 plays twice. Each pass still takes five frames and the loop
  // goes on.
  EXPECT_THAT(played, ::testing::ElementsAre(0, 10, 30, 30, 40, 0, 10, 30, 30, 40));
}

// A video keeps its own rate: at a camera three times as fast each video
// frame shows three times; at half its rate every other one shows.
TEST(PlaybackDriver, PlaysAVideoAtItsOwnFrameRate) {
  testing::TempDir dir("playback");
  const std::string file = (dir / "clip.avi").string();
  {
    cv::VideoWriter writer(file, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(32, 24));
    if (!writer.isOpened()) {
      GTEST_SKIP() << "this OpenCV cannot write an MJPG video";
    }
    for (int i = 0; i < 3; ++i) {
      writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(40 + 80 * i)));
    }
  }
  struct Case {
    int cameraFps;
    std::vector<int> videoFrames;
  };
  // At 90 fps each 30 fps video frame shows 3 times. At 15 fps the video advances two frames each
  // time, wrapping over 3: 0, 2, 1, 0, 2.
  const Case cases[] = {{90, {0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 0}}, {15, {0, 2, 1, 0, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cameraFps);
    PlaybackDriver driver({file, 0, false});
    auto pipeline = driver.CreatePipeline(kApiVersion);
    pipeline->Start(Mode(32, 24, c.cameraFps));
    for (size_t frame = 0; frame < c.videoFrames.size(); ++frame) {
      // The ±6 tolerance allows for MJPG compression of the greys 40, 120 and 200.
      EXPECT_NEAR(FirstPixel(pipeline->WaitForFrames(100)), 40 + 80 * c.videoFrames[frame], 6) << frame;
    }
  }
}

TEST(PlaybackDriver, PlaysAVideoFile) {
  testing::TempDir dir("playback");
  const std::string file = (dir / "clip.avi").string();
  {
    cv::VideoWriter writer(file, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(32, 24));
    if (!writer.isOpened()) {
      GTEST_SKIP() << "this OpenCV cannot write an MJPG video";
    }
    for (int i = 0; i < 2; ++i) {
      writer.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(40 + 100 * i)));
    }
  }
  PlaybackDriver driver({file, 600, false});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  pipeline->Start(Mode(32, 24, 30));
  for (int i = 0; i < 3; ++i) {  // the third frame is the first again
    const Frameset frames = pipeline->WaitForFrames(100);
    // The centre pixel of the 32 x 24 frame: row 12, column 16.
    const int value = static_cast<const uint8_t*>(frames.infrared->data())[12 * 32 + 16];
    EXPECT_NEAR(value, 40 + 100 * (i % 2), 6) << i;
  }
}

TEST(PlaybackDriver, AFolderWithoutImagesFailsToStart) {
  testing::TempDir dir("playback");
  PlaybackDriver driver({dir.path(), 600, false});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  try {
    pipeline->Start(Mode(32, 24, 30));
    ADD_FAILURE() << "started without frames";
  } catch (const Error& e) {
    EXPECT_TRUE(e.unrecoverable());
    // An empty folder constructs fine but fails at Start, with an unrecoverable error naming the
    // folder.
    EXPECT_EQ(std::string(e.what()), "no images to play back: " + dir.path().string());
  }
}

TEST(PlaybackDriver, AMissingSourceIsNamedInTheError) {
  try {
    // A missing source fails in the constructor, before any pipeline exists.
    PlaybackDriver driver({"/no/such/recording", 600, false});
    ADD_FAILURE() << "a driver for nothing";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "nothing to play back: /no/such/recording");
  }
}

// A reader of a pipe waits for a writer for good, so a service on one
// never started, never told its clients, and never stopped.
TEST(PlaybackDriver, ASourceThatIsNeitherAFolderNorAFileIsRefused) {
  testing::TempDir dir("playback");
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const fs::path socketPath = dir / "socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // Binding creates the socket's file at socketPath, so it exists as a socket on disk.
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const fs::path linkToPipe = dir / "link";
  fs::create_symlink(pipe, linkToPipe);
  struct Case {
    fs::path source;
    const char* kind;
  };
  // The link to the pipe is reported as a named pipe, so the kind comes from what the link points
  // to.
  const Case cases[] = {{pipe, "a named pipe"},
                        {socketPath, "a socket"},
                        {"/dev/null", "a character device"},
                        {linkToPipe, "a named pipe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.string());
    try {
      PlaybackDriver driver({c.source, 600, false});
      ADD_FAILURE() << "a driver for it";
    } catch (const Error& e) {
      EXPECT_TRUE(e.unrecoverable());
      EXPECT_EQ(std::string(e.what()), std::string("the playback source is ") + c.kind +
                                           ", not a folder of images or a video file: " + c.source.string());
    }
  }
  close(listener);
}

// The source looked at when the driver was made may be something else by
// the start: a pipe in its place is refused there too, without waiting for
// a writer.
TEST(PlaybackDriver, AStartRefusesAPipeThatTookTheSourcesPlace) {
  testing::TempDir dir("playback");
  const fs::path source = dir / "frames";
  // A 4 x 4 binary PGM with 16 bytes of grey, enough for the folder to hold one image when the
  // driver is made.
  dir.Write("frames/a.pgm", "P5\n4 4\n255\n" + std::string(16, '\x50'));
  PlaybackDriver driver({source, 600, false});
  auto pipeline = driver.CreatePipeline(kApiVersion);
  fs::remove_all(source);
  // The folder is replaced by a FIFO after construction, so only Start can see the change.
  ASSERT_EQ(mkfifo(source.c_str(), 0600), 0);

  auto start = std::async(std::launch::async, [&]() -> std::string {
    try {
      pipeline->Start(Mode(32, 24, 30));
      return "started";
    } catch (const Error& e) {
      return e.what();
    }
  });
  // A start that waits for a writer is given one, again and again, so that
  // the test ends either way.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool waited = false;
  // Polls every 20 ms. A non-blocking write open fails while nobody has the FIFO open for reading,
  // and succeeds only if Start is blocked opening it. That open releases Start.
  while (start.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) {
      waited = true;
      if (const int writer = open(source.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) {
        close(writer);
      }
    }
  }
  // Any need to supply a writer means Start blocked on the pipe.
  EXPECT_FALSE(waited) << "the start waited on the pipe";
  EXPECT_EQ(start.get(),
            "the playback source is a named pipe, not a folder of images or a video file: " + source.string());
}

}  // namespace
}  // namespace tarsin::rs
