/*
 * Tests CameraSource against the fake capture backend: listing cameras and stream configurations,
 * checking configuration and region of interest, refusing missing or busy devices, and reading
 * frames. Each fixture test registers one fake device at /dev/video0 with two NV12 streams and one
 * YUY2 stream. Open creates, configures (1280x720 at 30 fps) and starts a source, after which a
 * test pushes an NV12 frame with push_frame before each get_frame. BGR frames come out mirrored
 * and cropped with the principal point moved into the crop, while Y8 frames are the whole mirrored
 * frame. A last test swaps in a playback backend over a folder of symbolic links and checks which
 * warnings reach the library's own logger.
 */
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compat/capture/backend.h"
#include "compat/capture/fake.h"
#include "support/logCapture.h"
#include "support/tempDir.h"
#include "support/zvThrown.h"
#include "zolvex/application/camera_source.h"
#include "zolvex/core/logging.h"

// Lets EXPECT_EQ compare single stream configurations and vectors of them on all four fields.
static bool operator==(const ZvStreamConfiguration_struct& a, const ZvStreamConfiguration_struct& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.format == b.format;
}

namespace zolvex {
namespace {

using testing::thrown_by;

// Device path of the fake camera; push_frame, set_busy and the device list all address it by this
// string.
constexpr char kLink[] = "/dev/video0";

// Intrinsics for 1280x720 with focal length 1000 and principal point (640, 360); the crop tests
// work out their expected principal points from these.
ZvIntrinsics_struct Intrinsics() {
  ZvIntrinsics_struct k{};
  const float m[9] = {1000, 0, 640, 0, 1000, 360, 0, 0, 1};
  std::memcpy(k.camera_matrix, m, sizeof m);
  k.width = 1280;
  k.height = 720;
  return k;
}

// NV12 w x h: luma = column (so left and right are told apart), neutral chroma.
std::vector<uint8_t> ColumnRamp(uint32_t w, uint32_t h) {
  // NV12 takes w*h luma bytes followed by w*h/2 interleaved chroma bytes; filling with 128 leaves
  // the chroma neutral, and the luma is overwritten below.
  std::vector<uint8_t> frame(w * h * 3 / 2, 128);
  // Luma runs from 16 at x = 0 to 216 at x = w - 1; for w = 1280, column 1279 gives 16 +
  // 255800/1279 = 216 and column 0 gives 16.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) frame[y * w + x] = static_cast<uint8_t>(16 + (x * 200) / (w - 1));
  return frame;
}

class CameraSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One 640x480 NV12 stream, one 640x480 YUY2 stream and one 1280x720 NV12 stream; the YUY2
    // stream is left out of the supported list.
    capture::fake::add_device({"Fake Cam", kLink, {{"NV12", 640, 480, 30}, {"YUY2", 640, 480, 30}, {"NV12", 1280, 720, 30}}});
  }

  // The cast to CameraSourceImpl reaches set_frame_waits_cancelled, which the base interface
  // lacks; the 1280x720 configuration is accepted in any of the tested output formats because the
  // device has an NV12 stream of that size and rate.
  std::shared_ptr<CameraSourceImpl> Open(ZvImageFormat_enum format) {
    auto source = std::dynamic_pointer_cast<CameraSourceImpl>(
        CameraSource::create_camera_source(0, Intrinsics(), ZvExtrinsics_struct{}));
    source->set_configuration({1280, 720, 30, format});
    source->start();
    return source;
  }

  capture::fake::FakeScope scope_;
};

// A 99-character name is listed and a 100-character one is not, so the length limit falls between
// the two.
TEST_F(CameraSourceTest, OffersTheNv12StreamsAndTheCamerasThatHaveNamesThatFit) {
  capture::fake::add_device({std::string(99, 'n'), "/dev/video1", {}});
  capture::fake::add_device({std::string(100, 'l'), "/dev/video2", {}});
  EXPECT_EQ(CameraSource::get_camera_descriptions(), (std::vector<std::string>{"Fake Cam", std::string(99, 'n')}));

  auto source = CameraSource::create_camera_source(0, Intrinsics(), {});
  EXPECT_EQ(source->get_supported_configurations(),
            (std::vector<ZvStreamConfiguration_struct>{{640, 480, 30, ZV_IMAGE_FORMAT_NV12},
                                                       {1280, 720, 30, ZV_IMAGE_FORMAT_NV12}}));
  EXPECT_EQ(str_to_format("NV12"), ZV_IMAGE_FORMAT_NV12);
  // Only NV12 maps to a format; YUY2 is refused, which is why its stream is not offered.
  EXPECT_EQ(thrown_by([] { str_to_format("YUY2"); }).message, "Invalid format");
}

TEST_F(CameraSourceTest, SelectsAStreamAndKeepsTheRegionInsideIt) {
  auto source = CameraSource::create_camera_source(0, Intrinsics(), {});
  // BGR output is accepted at a size and rate that an NV12 stream offers, and the configuration
  // reads back as set.
  source->set_configuration({1280, 720, 30, ZV_IMAGE_FORMAT_BGR});
  EXPECT_EQ(source->get_configuration(), (ZvStreamConfiguration_struct{1280, 720, 30, ZV_IMAGE_FORMAT_BGR}));

  // A rate (15 fps) and a size (800x600) that no stream has are each refused.
  for (const auto& stream : {ZvStreamConfiguration_struct{1280, 720, 15, ZV_IMAGE_FORMAT_BGR},
                             ZvStreamConfiguration_struct{800, 600, 30, ZV_IMAGE_FORMAT_BGR}}) {
    const auto t = thrown_by([&] { source->set_configuration(stream); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(t.message, "Not supported camera configuration");
  }

  // The right half fits exactly: 640 + 640 = 1280.
  source->set_roi({640, 0, 640, 720});
  // The first box ends at 1281, the second at 721 rows, and the third starts left of the frame;
  // each lies partly outside 1280x720.
  for (const ZvBoundingBox_struct& roi : {ZvBoundingBox_struct{641, 0, 640, 720}, ZvBoundingBox_struct{0, 1, 1280, 720},
                                          ZvBoundingBox_struct{-2, 0, 640, 720}}) {
    const auto t = thrown_by([&] { source->set_roi(roi); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT) << roi.x;
    EXPECT_EQ(t.message, "Invalid camera roi");
  }
}

TEST_F(CameraSourceTest, CannotOpenAMissingOrBusyCamera) {
  EXPECT_EQ(thrown_by([] { CameraSource::create_camera_source(3, Intrinsics(), {}); }).message,
            "Failed to create camera handler");
  capture::fake::set_busy(kLink, true);
  const auto t = thrown_by([] { CameraSource::create_camera_source(0, Intrinsics(), {}); });
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
  EXPECT_EQ(t.message, "Failed to open the camera");
}

TEST_F(CameraSourceTest, BgrFramesAreTheMirroredCropWithThePrincipalPointInIt) {
  auto source = Open(ZV_IMAGE_FORMAT_BGR);
  // The crop's odd edges round down to even: 400 x 300 at (101, 51) -> (100, 50).
  source->set_roi({101, 51, 401, 301});
  // Record ids count 0, 1, 2 across successive get_frame calls on one source.
  for (uint64_t id = 0; id < 3; ++id) {
    // A frame has to be waiting before get_frame is called, so one is pushed for each read.
    ASSERT_TRUE(capture::fake::push_frame(kLink, ColumnRamp(1280, 720), 0));
    const auto record = source->get_frame();
    EXPECT_EQ(record->get_record_id(), id);
    EXPECT_EQ(record->get_number_of_sources(), 1u);
    const auto image = record->get_image_data(0, ZV_IMAGE_FORMAT_BGR);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->get_width(), 400u);
    EXPECT_EQ(image->get_height(), 300u);
    EXPECT_EQ(image->get_timestamp(), 0.0);
    // Mirrored: the first pixel is the crop's right edge (column 499).
    const uint8_t* bgr = image->get_data();
    // Worked values: column 499 = 100 + 400 - 1 gives 16 + 99800/1279 = 94 and column 100 gives 16
    // + 20000/1279 = 31; scaled as (y - 16) * 255 / 219 they become 90 and 17, each checked within
    // 3.
    const int rightEdge = 16 + (499 * 200) / 1279;
    const int leftEdge = 16 + (100 * 200) / 1279;
    EXPECT_NEAR(bgr[0], (rightEdge - 16) * 255 / 219, 3);
    // Offset 399*3 is the first byte of the last pixel in the first row, which after mirroring is
    // the crop's left edge.
    EXPECT_NEAR(bgr[399 * 3], (leftEdge - 16) * 255 / 219, 3);
    // In the mirrored frame the crop starts at 1280 - 100 - 400 = 780.
    const ZvIntrinsics_struct k = image->get_intrinsics();
    // The principal point moves by the crop origin in the mirrored frame and may go negative: 640
    // - 780 = -140, and 360 - 50 = 310.
    EXPECT_FLOAT_EQ(k.camera_matrix[2], 640 - 780);
    EXPECT_FLOAT_EQ(k.camera_matrix[5], 360 - 50);
    EXPECT_EQ(k.width, 400);
    EXPECT_EQ(k.height, 300);
  }
}

TEST_F(CameraSourceTest, Y8FramesAreTheWholeMirroredFrame) {
  auto source = Open(ZV_IMAGE_FORMAT_Y8);
  // Y8 output ignores the region of interest, so the full 1280 columns come back.
  source->set_roi({640, 0, 640, 720});  // not applied to Y8
  ASSERT_TRUE(capture::fake::push_frame(kLink, ColumnRamp(1280, 720), 0));
  const auto record = source->get_frame();
  const auto image = record->get_image_data(0, ZV_IMAGE_FORMAT_Y8);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->get_width(), 1280u);
  EXPECT_EQ(image->get_height(), 720u);
  // Raw luma without range scaling: index 0 holds 216, the right-most column, because the frame is
  // mirrored.
  EXPECT_EQ(image->get_data()[0], 216);     // the right-most column
  EXPECT_EQ(image->get_data()[1279], 16);  // the left-most one
  // 640 is the centre column, so mirroring the whole frame leaves cx at 640 either way.
  EXPECT_FLOAT_EQ(image->get_intrinsics().camera_matrix[2], 640);
}

// With frame waits cancelled no frame arrives, and both BGR and Y8 reads throw ZV_STATUS_FAILURE
// instead of returning an earlier buffer.
TEST_F(CameraSourceTest, AFrameThatCannotBeReadFailsInsteadOfHandingOutStaleBytes) {
  for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}) {
    auto source = Open(format);
    source->set_frame_waits_cancelled(true);  // no frame, at once
    const auto t = thrown_by([&] { source->get_frame(); });
    EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
    EXPECT_EQ(t.message, "Failed to read camera frame");
  }
  // An NV12 configuration starts without complaint, but get_frame then refuses it with
  // ZV_STATUS_INVALID_ARGUMENT.
  auto source = Open(ZV_IMAGE_FORMAT_NV12);
  const auto t = thrown_by([&] { source->get_frame(); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t.message, "Format is not supported : 2");
}

// A playback folder holding one good image beside links that cannot be
// followed: the camera opens and plays the image, and the library's own log
// (never the host's) names each link it left out.
TEST(CameraSourcePlayback, PlaysPastLinksItCannotFollowAndLogsEach) {
  tarsin::testing::TempDir folder("camera-source-links");
  folder.Write("good.pgm", "P5\n64 48\n255\n" + std::string(64 * 48, '\xC8'));  // grey 200
  // A link to itself, a two-link cycle and a link to a file that does not exist; each should be
  // skipped with its own warning.
  std::filesystem::create_symlink("loop.png", folder / "loop.png");
  std::filesystem::create_symlink("cycle_b.png", folder / "cycle_a.png");
  std::filesystem::create_symlink("cycle_a.png", folder / "cycle_b.png");
  std::filesystem::create_symlink("gone.png", folder / "dangling.png");

  // Captures the host's logger so the test can show that nothing from the library reaches it.
  tarsin::testing::ScopedLogCapture host;
  auto library = std::make_shared<tarsin::testing::CapturingSink>();
  // The library logger is swapped for one writing to a capturing sink, so its warnings can be read
  // back by level.
  log::set_logger_for_testing(std::make_shared<spdlog::logger>("zolvex", library));
  // From here on every camera is the folder played back; the backend and the logger are restored
  // only after the source has been destroyed at the end of the inner scope.
  capture::set_backend(capture::make_playback_backend(folder.path().string()));
  {
    auto source = CameraSource::create_camera_source(0, Intrinsics(), {});
    source->set_configuration({64, 48, 30, ZV_IMAGE_FORMAT_Y8});
    source->start();
    for (int frame = 0; frame < 3; ++frame) {  // round the folder more than once
      const auto image = source->get_frame()->get_image_data(0, ZV_IMAGE_FORMAT_Y8);
      ASSERT_TRUE(image);
      EXPECT_NEAR(image->get_data()[0], 16 + 219 * 200 / 255, 2);  // grey 200 as limited-range luma
    }
    // The source is stopped before it goes out of scope and before the backend is cleared.
    source->stop();
  }
  capture::set_backend(nullptr);
  log::reset_for_testing();

  const std::string folderName = folder.path().string();
  // ElementsAre fixes both order and count, here one warning per bad link in file-name order; each
  // names the kind of failure and puts the system error text in parentheses.
  EXPECT_THAT(library->Texts(spdlog::level::warn),
              ::testing::ElementsAre(
                  "Camera playback skips " + folderName + "/cycle_a.png: a loop of links (Too many levels of symbolic links)",
                  "Camera playback skips " + folderName + "/cycle_b.png: a loop of links (Too many levels of symbolic links)",
                  "Camera playback skips " + folderName + "/dangling.png: a link to nothing (No such file or directory)",
                  "Camera playback skips " + folderName + "/loop.png: a loop of links (Too many levels of symbolic links)"));
  // Any line in the host's sink means the library logged there instead of to its own logger.
  EXPECT_TRUE(host.sink().Lines().empty()) << host.sink().Lines().front().text;
}

}  // namespace
}  // namespace zolvex
