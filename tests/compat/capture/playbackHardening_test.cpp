// The capture library's playback backend against image and video files that
// declare a huge size (refused from their header, never decoded) and links
// that cannot be followed.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "common/imageLimits.h"
#include "compat/capture/backend.h"
#include "compat/capture/capture.h"
#include "support/imageBytes.h"
#include "support/tempDir.h"

namespace capture {
namespace {

using ::testing::HasSubstr;
using tarsin::testing::Encode;
using tarsin::testing::PngClaiming;
using tarsin::testing::TempDir;

// The description the playback backend is expected to report: NV12 at the source's size, 30 fps,
// 1.5 bytes per pixel.
CameraStreamDescription Nv12(uint32_t width, uint32_t height) {
  CameraStreamDescription d;
  std::memcpy(d.format, "NV12", 4);
  d.width = width;
  d.height = height;
  d.fps = 30;
  d.bytes_per_pixel = 1.5f;
  return d;
}

// Each camera gets its own playback backend, and the source path doubles as the device link.
Camera PlaybackCamera(const std::filesystem::path& source) {
  return Camera(make_playback_backend(source.string()), DeviceInfo{"Playback", source.string()});
}

TEST(CapturePlaybackHardening, ImagesDeclaringAHugeSizeAreSkipped) {
  TempDir folder("capture-huge");
  // These names sort before c_good.png, so the device mode can only come from the third file.
  folder.Write("a_huge.png", PngClaiming(20000, 20000));
  // This image is one pixel wider than the side limit and one pixel tall, so it exceeds the limit
  // on width alone.
  folder.Write("b_wide.png", PngClaiming(tarsin::kMaxImageSide + 1, 1));
  folder.Write("c_good.png", Encode(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 200, 0)), ".png"));

  Camera camera = PlaybackCamera(folder.path());
  ASSERT_TRUE(camera.open_device()) << camera.last_error();
  CameraStreamDescription mode;
  ASSERT_TRUE(camera.get_native_configuration(0, &mode));
  EXPECT_EQ(mode, Nv12(64, 48));  // the size of the first readable image
  ASSERT_TRUE(camera.select_configuration(mode));
  ASSERT_TRUE(camera.start_streaming());
  std::vector<uint8_t> bgr(64 * 48 * 3);
  // Four frames go round the folder more than once. A refused image never gets a frame.
  for (int frame = 0; frame < 4; ++frame) {  // more than once round the folder
    ASSERT_EQ(camera.read_bgr_frame(bgr.data(), bgr.size(), {}), bgr.size()) << camera.stream_failure();
    // bgr[1] is the green byte. The source green of 200 stays above 180 after the NV12 round trip.
    EXPECT_GT(bgr[1], 180);
  }
  camera.stop_streaming();
}

TEST(CapturePlaybackHardening, AFolderOfOnlyHugeImagesDoesNotOpen) {
  TempDir folder("capture-only-huge");
  folder.Write("huge.png", PngClaiming(20000, 20000));
  Camera camera = PlaybackCamera(folder.path());
  EXPECT_FALSE(camera.open_device());
  // The error names the size the header declared.
  EXPECT_THAT(camera.last_error(), HasSubstr("20000x20000"));
}

TEST(CapturePlaybackHardening, AFolderOfOnlyLinksThatCannotBeFollowedSaysWhyItDoesNotOpen) {
  TempDir folder("capture-only-links");
  // loop.png links to itself, and dangling.png links to a file that does not exist.
  std::filesystem::create_symlink("loop.png", folder / "loop.png");
  std::filesystem::create_symlink("gone.png", folder / "dangling.png");
  Camera camera = PlaybackCamera(folder.path());
  EXPECT_FALSE(camera.open_device());
  EXPECT_THAT(camera.last_error(), HasSubstr("no images to play back"));
  EXPECT_THAT(camera.last_error(), HasSubstr("skipped dangling.png: a link to nothing"));
  EXPECT_THAT(camera.last_error(), HasSubstr("skipped loop.png: a loop of links"));
  // The skip reasons appear only in last_error. skipped_entries stays empty because the device
  // never opened.
  EXPECT_TRUE(camera.skipped_entries().empty()) << "nothing opened";
}

TEST(CapturePlaybackHardening, AVideoOfFramesWiderThanTheLimitDoesNotOpen) {
  TempDir folder("capture-video");
  // Returns an empty path when OpenCV cannot open an MJPG writer, so the test skips instead of
  // failing.
  const auto write = [&](const char* name, cv::Size size) {
    const std::string file = (folder / name).string();
    cv::VideoWriter writer(file, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, size);
    if (!writer.isOpened()) {
      return std::string();
    }
    for (int i = 0; i < 3; ++i) {
      writer.write(cv::Mat(size, CV_8UC3, cv::Scalar(40, 80, 120)));
    }
    return file;
  };
  const std::string fine = write("fine.avi", {64, 48});
  // The wide video is 8 pixels past the side limit and only 16 tall.
  const std::string wide = write("wide.avi", {static_cast<int>(tarsin::kMaxImageSide) + 8, 16});
  if (fine.empty() || wide.empty()) {
    GTEST_SKIP() << "OpenCV cannot write MJPG videos here";
  }
  Camera good = PlaybackCamera(fine);
  // The first video doubles as a check that OpenCV can read back what it wrote. Without that, the
  // refusal below would prove nothing.
  if (!good.open_device()) {
    GTEST_SKIP() << "OpenCV cannot read back its MJPG video: " << good.last_error();
  }
  CameraStreamDescription mode;
  ASSERT_TRUE(good.get_native_configuration(0, &mode));
  EXPECT_EQ(mode, Nv12(64, 48));

  Camera camera = PlaybackCamera(wide);
  EXPECT_FALSE(camera.open_device());
  EXPECT_THAT(camera.last_error(), HasSubstr("at most 8192 pixels on a side"));
}

}  // namespace
}  // namespace capture
