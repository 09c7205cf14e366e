/*
 * Exercises the capture library against an in-process fake backend, a playback backend that reads
 * a folder of images, the V4L2 conversion helpers, and a real camera when the machine has one.
 * Each fixture test registers a fake device offering four modes, and Started() performs the
 * required open, select and start sequence. Frames are then fed with fake::push_frame and read
 * back either raw or as mirrored BGR. The tests check the C-style handle functions, the exact
 * messages printed to stdout, the three-frame queue, crop bounds, and that a blocked read ends
 * when streaming is stopped, waits are cancelled or the device is unplugged.
 */
#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/capture/backend.h"
#include "compat/capture/capture.h"
#include "compat/capture/fake.h"
#include "compat/capture/v4l2.h"
#include "support/tempDir.h"

namespace capture {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// fake::push_frame, fake::unplug and fake::set_busy address the fake device by this link. The same
// link is its DeviceInfo link.
constexpr char kLink[] = "/dev/video0";
// 16 x 8 keeps every frame small: an NV12 frame is 16 * 8 * 3 / 2 = 192 bytes, and the matching
// BGR buffer is 16 * 8 * 3 = 384 bytes.
constexpr uint32_t kW = 16;
constexpr uint32_t kH = 8;

// Copies exactly four bytes of the fourcc with no terminator. The bytes_per_pixel values the tests
// pass (1.5 NV12, 2.0 YUY2, 0.0 MJPG) are what the library reports, since the fake device's modes
// carry only fourcc, size and fps.
CameraStreamDescription Describe(const char* fourcc, uint32_t w, uint32_t h, uint32_t fps, float bpp) {
  CameraStreamDescription d;
  std::memcpy(d.format, fourcc, 4);
  d.width = w;
  d.height = h;
  d.fps = fps;
  d.bytes_per_pixel = bpp;
  return d;
}

// A uniform NV12 frame; the first luma byte carries `tag`.
std::vector<uint8_t> Nv12(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v, uint8_t tag = 0) {
  // The whole buffer starts as luma y. The chroma half after the first w * h bytes is then
  // overwritten with interleaved U,V pairs. For 16 x 8 that is 128 luma bytes followed by 32 U,V
  // pairs.
  std::vector<uint8_t> frame(w * h * 3 / 2, y);
  // Writing i + 1 stays in range only while the chroma area, w * h / 2 bytes, has an even length,
  // which holds for the sizes used here.
  for (size_t i = w * h; i < frame.size(); i += 2) {
    frame[i] = u;
    frame[i + 1] = v;
  }
  // A tag of 0 leaves the first byte as plain luma. That is why tests that identify frames use
  // tags starting at 1.
  frame[0] = tag != 0 ? tag : y;
  return frame;
}

// Every test in this fixture sees one fake device, "Fake Cam", whose four modes are listed in a
// fixed order. ListsDevicesAndMapsTheirFormats relies on that order by index.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The MJPG mode is there to be refused by select_configuration. The second NV12 mode differs
    // in size and fps, so the one at index 0 is not the only NV12 choice.
    fake::add_device({"Fake Cam", kLink,
                      {{"NV12", kW, kH, 30}, {"YUY2", kW, kH, 30}, {"MJPG", 64, 48, 30}, {"NV12", 32, 16, 15}}});
  }

  // A started camera on the fake device in NV12 kW x kH.
  std::unique_ptr<Camera> Started() {
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
    // value. A failure is recorded and the caller still gets the camera.
    auto camera = std::make_unique<Camera>(fake::backend(), DeviceInfo{"Fake Cam", kLink});
    EXPECT_TRUE(camera->open_device());
    EXPECT_TRUE(camera->select_configuration(Describe("NV12", kW, kH, 30, 1.5f)));
    EXPECT_TRUE(camera->start_streaming());
    // Reads made without an explicit timeout wait at most 50 ms. With this bound, "nothing queued"
    // shows up as a quick return of 0.
    camera->set_frame_wait(50ms);
    return camera;
  }

  // As a member, it is constructed before SetUp runs and destroyed after the test ends, so its
  // lifetime brackets each test.
  fake::FakeScope scope_;
};

TEST_F(CaptureTest, ListsDevicesAndMapsTheirFormats) {
  DeviceHandler_struct* devices = nullptr;
  ASSERT_TRUE(create_device_handler(&devices));
  EXPECT_EQ(get_number_of_devices(devices), 1u);
  // "Fake Cam" is 8 characters plus its terminator, so 9 bytes is the smallest buffer accepted.
  // The call below with 8 bytes is refused.
  char name[9];
  EXPECT_TRUE(get_device_name(devices, 0, name, 9));  // "Fake Cam" and its zero
  EXPECT_STREQ(name, "Fake Cam");
  EXPECT_FALSE(get_device_name(devices, 0, name, 8));
  // Index 1 is out of range with a single device, and so is a null buffer. Each call just returns
  // false.
  EXPECT_FALSE(get_device_name(devices, 1, name, 9));
  EXPECT_FALSE(get_device_name(devices, 0, nullptr, 9));

  CameraHandler_struct* camera = nullptr;
  EXPECT_FALSE(create_camera_handler(devices, 1, &camera));
  ASSERT_TRUE(create_camera_handler(devices, 0, &camera));
  ASSERT_TRUE(open_camera(camera));
  ASSERT_EQ(get_number_of_camera_configurations(camera), 4);
  // The expected descriptions match the fake's four modes in order, with bytes_per_pixel filled in
  // per format by the library.
  const CameraStreamDescription expected[] = {Describe("NV12", kW, kH, 30, 1.5f), Describe("YUY2", kW, kH, 30, 2.0f),
                                              Describe("MJPG", 64, 48, 30, 0.0f), Describe("NV12", 32, 16, 15, 1.5f)};
  for (uint32_t i = 0; i < 4; ++i) {
    CameraStreamDescription d;
    ASSERT_TRUE(get_camera_configuration(camera, i, &d));
    // to_string(d) only labels a failing comparison in the test output.
    EXPECT_EQ(d, expected[i]) << i << ": " << to_string(d);
  }
  CameraStreamDescription d;
  // Index 4 equals the count, the first index past the end.
  EXPECT_FALSE(get_camera_configuration(camera, 4, &d));
  // The camera is closed and released before the device handler it was created from.
  close_camera(camera);
  release_camera_handler(camera);
  release_device_handler(devices);
}

TEST_F(CaptureTest, AnUnknownFormatMakesTheDeviceUnopenable) {
  // One unknown fourcc among supported modes is enough for open_device to fail. last_error then
  // names that fourcc.
  fake::add_device({"Odd Cam", "/dev/video1", {{"NV12", kW, kH, 30}, {"RGB3", kW, kH, 30}}});
  Camera camera(fake::backend(), {"Odd Cam", "/dev/video1"});
  CaptureStdout();
  EXPECT_FALSE(camera.open_device());
  // The expected text has no trailing newline, unlike the other messages checked in this file.
  EXPECT_EQ(GetCapturedStdout(), "Unknown format type");
  EXPECT_THAT(camera.last_error(), ::testing::HasSubstr("RGB3"));
  EXPECT_FALSE(camera.is_open());
}

TEST_F(CaptureTest, RefusesCallsOutOfOrderAndModesItCannotStream) {
  Camera camera(fake::backend(), {"Fake Cam", kLink});
  CaptureStdout();
  // Both calls fail before open_device. Each prints its own message, in call order.
  EXPECT_FALSE(camera.select_configuration(Describe("NV12", kW, kH, 30, 1.5f)));
  EXPECT_FALSE(camera.start_streaming());
  EXPECT_EQ(GetCapturedStdout(),
            "The camera is closed, open the camera before setting a configuration\n"
            "The camera is closed, open camera before start streaming\n");
  ASSERT_TRUE(camera.open_device());
  CaptureStdout();
  EXPECT_FALSE(camera.select_configuration(Describe("MJPG", 64, 48, 30, 0.0f)));
  // A mode that differs from an offered one only in fps fails without printing anything. Only the
  // MJPG message is captured.
  EXPECT_FALSE(camera.select_configuration(Describe("NV12", kW, kH, 25, 1.5f)));  // not offered
  EXPECT_EQ(GetCapturedStdout(), "MJPG streams are not supported, select an NV12 configuration\n");
  CaptureStdout();
  // The device is open but no configuration was selected, so start fails with the samples message.
  EXPECT_FALSE(camera.start_streaming());  // nothing selected
  EXPECT_EQ(GetCapturedStdout(), "Failed to start streaming, failed to retrieve samples\n");
}

TEST_F(CaptureTest, HoldsTheThreeNewestFramesAndHandsOutTheOldest) {
  auto camera = Started();
  // Five frames are tagged 1 to 5 and stamped 1010 to 1050. The queue keeps only the three newest
  // (3, 4 and 5) and hands them out oldest first.
  for (uint8_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(fake::push_frame(kLink, Nv12(kW, kH, 100, 128, 128, i), 1000 + i * 10));
  }
  std::vector<uint8_t> out(kW * kH * 3 / 2);
  for (uint8_t expected = 3; expected <= 5; ++expected) {
    int64_t time = -1;
    ASSERT_EQ(camera->read_raw_frame(out.data(), out.size(), 50ms, &time), out.size());
    EXPECT_EQ(out[0], expected);
    // Times are relative to base_time, which is the first pushed sample's stamp. Frame 3 arrived
    // at 1030, so its time is 1030 - 1010 = 20 = (3 - 1) * 10.
    EXPECT_EQ(time, (expected - 1) * 10);  // relative to the first sample
  }
  EXPECT_EQ(camera->base_time(), 1010);
  // The queue is now empty. With no timeout argument the read uses the 50 ms frame wait, then
  // returns 0.
  EXPECT_EQ(camera->read_raw_frame(out.data(), out.size()), 0u);  // none left: the wait ends

  // A buffer one byte short drops the frame; the next read gets the next one.
  fake::push_frame(kLink, Nv12(kW, kH, 100, 128, 128, 6), 2000);
  fake::push_frame(kLink, Nv12(kW, kH, 100, 128, 128, 7), 2010);
  std::vector<uint8_t> bgr(kW * kH * 3);
  CaptureStdout();
  // The buffer is 383 bytes, one short of 384. Frame 6 is consumed and dropped, with a printed
  // message and 0 bytes returned.
  EXPECT_EQ(camera->read_bgr_frame(bgr.data(), bgr.size() - 1, {}), 0u);
  EXPECT_EQ(GetCapturedStdout(), "The buffer is too small\n");
  EXPECT_EQ(camera->read_raw_frame(out.data(), out.size()), out.size());
  EXPECT_EQ(out[0], 7);

  // A sample larger than its buffer (w x h x 2) is dropped, not copied.
  fake::push_frame(kLink, std::vector<uint8_t>(kW * kH * 2 + 1, 9), 3000);
  EXPECT_EQ(camera->read_raw_frame(out.data(), out.size()), 0u);
}

TEST_F(CaptureTest, ConvertsToBgrWithinTwoOfTheReferences) {
  struct Case {
    uint8_t y, u, v;
    int b, g, r;
  };
  // Each case gives Y, U, V and the expected B, G, R. Limited-range luma 16 maps to black and 235
  // to white, and (81, 90, 240) is red.
  const Case cases[] = {{81, 90, 240, 0, 0, 254}, {235, 128, 128, 255, 255, 255}, {16, 128, 128, 0, 0, 0},
                        {128, 128, 128, 130, 130, 130}};
  auto camera = Started();
  std::vector<uint8_t> bgr(kW * kH * 3);
  for (const Case& c : cases) {
    fake::push_frame(kLink, Nv12(kW, kH, c.y, c.u, c.v), 0);
    ASSERT_EQ(camera->read_bgr_frame(bgr.data(), bgr.size(), {}), bgr.size());
    // The frame is uniform, so any pixel would do. This is the offset of the last pixel's blue
    // byte: 384 - 3 = 381.
    const size_t last = bgr.size() - 3;
    EXPECT_NEAR(bgr[last], c.b, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    EXPECT_NEAR(bgr[last + 1], c.g, 2);
    EXPECT_NEAR(bgr[last + 2], c.r, 2);
  }
}

TEST_F(CaptureTest, MirrorsTheCropAndKeepsItInsideTheFrame) {
  auto camera = Started();
  // Left half red, right half white.
  std::vector<uint8_t> frame = Nv12(kW, kH, 235, 128, 128);
  // Luma 81 in the left eight columns of every row. Together with the chroma below, the left half
  // becomes red and the right half keeps white (235, 128, 128).
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW / 2; ++x) {
      frame[y * kW + x] = 81;
    }
  }
  // There are 8 / 2 = 4 chroma rows. Each chroma pair covers two luma columns, so columns 0 to 7
  // of each chroma row cover the left half.
  for (uint32_t y = 0; y < kH / 2; ++y) {
    for (uint32_t x = 0; x < kW / 2; x += 2) {
      frame[kW * kH + y * kW + x] = 90;
      frame[kW * kH + y * kW + x + 1] = 240;
    }
  }
  const auto red = [](const uint8_t* p) { return p[2] > 200 && p[0] < 20 && p[1] < 20; };
  const auto white = [](const uint8_t* p) { return p[0] > 240 && p[1] > 240 && p[2] > 240; };

  std::vector<uint8_t> bgr(kW * kH * 3);
  fake::push_frame(kLink, frame, 0);
  // The output is mirrored: the source's white right half lands at pixel 0, and its red left half
  // reaches the last pixel of the first row.
  ASSERT_EQ(camera->read_bgr_frame(bgr.data(), bgr.size(), {0, 5, 0, 0}), bgr.size());  // height 0: whole frame
  EXPECT_TRUE(white(&bgr[0]));
  EXPECT_TRUE(red(&bgr[(kW - 1) * 3]));

  // The left 4 columns of rows 2..5 (odd numbers rounded down to even).
  fake::push_frame(kLink, frame, 0);
  CropRectangle crop{5, 5, 1, 3};
  // The crop yields a 4 x 4 block, 4 * 4 * 3 = 48 bytes, and all 16 of its pixels come from the
  // red half.
  ASSERT_EQ(camera->read_bgr_frame(bgr.data(), bgr.size(), crop), 4u * 4u * 3u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(red(&bgr[i * 3])) << i;
  }

  CaptureStdout();
  // Three rectangles are refused, each with 0 bytes and one message: one with a negative value,
  // one reaching past the 16-pixel width, and one with INT32_MAX.
  EXPECT_EQ(camera->read_bgr_frame(bgr.data(), bgr.size(), {4, 4, -2, 0}), 0u);
  EXPECT_EQ(camera->read_bgr_frame(bgr.data(), bgr.size(), {4, 4, kW - 2, 0}), 0u);
  EXPECT_EQ(camera->read_bgr_frame(bgr.data(), bgr.size(), {INT32_MAX, 4, INT32_MAX, 0}), 0u);
  EXPECT_EQ(GetCapturedStdout(), "Roi is out of bound\nRoi is out of bound\nRoi is out of bound\n");
}

TEST_F(CaptureTest, ReadsNeverHangOrHandOutStaleBytes) {
  auto camera = Started();
  // A 10 s wait would make a hang obvious. The 5 s bound below shows the read ended on stop, not
  // on timeout.
  camera->set_frame_wait(std::chrono::milliseconds(10'000));
  std::vector<uint8_t> out(kW * kH * 3);
  // A reader waiting when streaming stops returns at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    camera->stop_streaming();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(camera->read_raw_frame(out.data(), out.size()), 0u);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(camera->is_streaming());
  // After stop_streaming, reads return 0 and the fake device takes no more frames.
  EXPECT_EQ(camera->read_bgr_frame(out.data(), out.size(), {}), 0u);
  EXPECT_FALSE(fake::push_frame(kLink, Nv12(kW, kH, 1, 2, 3), 0));
  // Stopped counts as closed until opened again.
  CaptureStdout();
  // A stopped camera must be opened again before streaming. The printed message is only discarded
  // here.
  EXPECT_FALSE(camera->start_streaming());
  GetCapturedStdout();

  // A YUY2 stream has no BGR conversion here: 0, never unconverted bytes.
  ASSERT_TRUE(camera->open_device());
  ASSERT_TRUE(camera->select_configuration(Describe("YUY2", kW, kH, 30, 2.0f)));
  ASSERT_TRUE(camera->start_streaming());
  // 256 bytes is one whole YUY2 frame (w * h * 2). The BGR read still returns 0 and prints
  // "Unknown format".
  fake::push_frame(kLink, std::vector<uint8_t>(kW * kH * 2, 7), 0);
  CaptureStdout();
  EXPECT_EQ(camera->read_bgr_frame(out.data(), out.size(), {}), 0u);
  EXPECT_EQ(GetCapturedStdout(), "Unknown format\n");
}

TEST_F(CaptureTest, CancelledWaitsEndAtOnceUntilCleared) {
  auto camera = Started();
  camera->set_frame_wait(std::chrono::milliseconds(10'000));
  std::vector<uint8_t> out(kW * kH * 3 / 2);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    // Cancelling from another thread wakes the reader blocked in its 10 s wait.
    camera->set_waits_cancelled(true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(camera->read_raw_frame(out.data(), out.size()), 0u);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(fake::push_frame(kLink, Nv12(kW, kH, 50, 128, 128, 7), 0));
  // While waits are cancelled, a read returns 0 even though a frame is queued. The frame stays
  // queued, and the read after clearing gets it (tag 7).
  EXPECT_EQ(camera->read_raw_frame(out.data(), out.size()), 0u);
  camera->set_waits_cancelled(false);
  ASSERT_EQ(camera->read_raw_frame(out.data(), out.size()), out.size());
  EXPECT_EQ(out[0], 7);
}

TEST_F(CaptureTest, AnUnpluggedCameraEndsItsStreamAndABusyOneDoesNotOpen) {
  auto camera = Started();
  camera->set_frame_wait(std::chrono::milliseconds(10'000));
  std::thread unplugger([] {
    std::this_thread::sleep_for(50ms);
    // Unplugging from another thread ends the stream and wakes the blocked read. stream_failure
    // then explains why.
    fake::unplug(kLink);
  });
  std::vector<uint8_t> out(kW * kH * 3 / 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(camera->read_raw_frame(out.data(), out.size()), 0u);
  unplugger.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(camera->is_streaming());
  EXPECT_THAT(camera->stream_failure(), ::testing::HasSubstr("removed"));
  // Destroying the Camera closes its fake device, so the fake counts no open devices.
  camera.reset();
  EXPECT_EQ(fake::open_devices(), 0);

  DeviceList list;
  // The unplugged device is gone from enumeration, and asking for index 0 throws.
  EXPECT_EQ(list.device_count(), 0u);
  EXPECT_THROW(list.get_device(0), std::runtime_error);

  fake::add_device({"Fake Cam", kLink, {{"NV12", kW, kH, 30}}});
  // A busy device makes open_device fail with a printed message and "busy" in last_error. Once the
  // flag is cleared, the same Camera object opens.
  fake::set_busy(kLink, true);
  Camera busy(fake::backend(), {"Fake Cam", kLink});
  CaptureStdout();
  EXPECT_FALSE(busy.open_device());
  EXPECT_EQ(GetCapturedStdout(), "Failed to create media source\n");
  EXPECT_THAT(busy.last_error(), ::testing::HasSubstr("busy"));
  fake::set_busy(kLink, false);
  EXPECT_TRUE(busy.open_device());
}

TEST_F(CaptureTest, HandleFunctionsRefuseNullArguments) {
  // Every handle function is given null. Each returns false or 0, and the void ones (close_camera
  // and the releases) simply return.
  EXPECT_FALSE(create_device_handler(nullptr));
  EXPECT_EQ(get_number_of_devices(nullptr), 0u);
  CameraHandler_struct* camera = nullptr;
  EXPECT_FALSE(create_camera_handler(nullptr, 0, &camera));
  EXPECT_FALSE(open_camera(nullptr));
  EXPECT_FALSE(start_camera(nullptr));
  EXPECT_FALSE(is_camera_started(nullptr));
  EXPECT_FALSE(stop_camera(nullptr));
  close_camera(nullptr);
  EXPECT_EQ(get_number_of_camera_configurations(nullptr), 0);
  EXPECT_FALSE(set_camera_configuration(nullptr, nullptr));
  uint8_t byte = 0;
  EXPECT_EQ(get_camera_y8_frame(nullptr, &byte, 1), 0u);
  release_camera_handler(nullptr);
  release_device_handler(nullptr);

  DeviceHandler_struct* devices = nullptr;
  ASSERT_TRUE(create_device_handler(&devices));
  ASSERT_TRUE(create_camera_handler(devices, 0, &camera));
  // A valid but unopened camera with a null description, null buffer or zero size is refused the
  // same way.
  EXPECT_FALSE(set_camera_configuration(camera, nullptr));
  EXPECT_FALSE(get_camera_configuration(camera, 0, nullptr));
  EXPECT_EQ(get_camera_y8_frame(camera, nullptr, 10), 0u);
  EXPECT_EQ(get_camera_y8_frame(camera, &byte, 0), 0u);
  release_camera_handler(camera);
  release_device_handler(devices);
}

// A plain TEST with no fixture, so fake state is reset explicitly at both ends.
TEST(CaptureBackendChoice, FollowsZvCameraBackend) {
  struct Case {
    const char* value;
    size_t devices;
    std::string output;
  };
  fake::reset();
  fake::add_device({"Fake Cam", kLink, {{"NV12", kW, kH, 30}}});
  // A playback folder that does not exist yields 0 devices silently. An unknown value also yields
  // 0 devices, but prints the accepted choices.
  const Case cases[] = {{"fake", 1, ""},
                        {"playback:/nonexistent/folder", 0, ""},
                        {"bogus", 0, "Unknown camera backend \"bogus\" (ZV_CAMERA_BACKEND: v4l2, fake or playback:<path>)\n"}};
  for (const Case& c : cases) {
    setenv("ZV_CAMERA_BACKEND", c.value, 1);
    CaptureStdout();
    DeviceList list;
    EXPECT_EQ(list.device_count(), c.devices) << c.value;
    EXPECT_EQ(GetCapturedStdout(), c.output);
  }
  // Unsetting the variable keeps this choice from leaking into later tests.
  unsetenv("ZV_CAMERA_BACKEND");
  fake::reset();
}

TEST(CaptureV4l2, OffersYuyvAsNv12AndMjpegUnselectable) {
  using v4l2::KernelMode;
  // Five kernel modes: YUYV at two sizes, native NV12 at the same 640x480 as one YUYV mode, MJPEG,
  // and GREY.
  const std::vector<KernelMode> kernel = {
      {V4L2_PIX_FMT_YUYV, 640, 480, 30}, {V4L2_PIX_FMT_YUYV, 1280, 720, 10}, {V4L2_PIX_FMT_NV12, 640, 480, 30},
      {V4L2_PIX_FMT_MJPEG, 1920, 1080, 30}, {v4l2_fourcc('G', 'R', 'E', 'Y'), 640, 480, 30}};
  const auto offered = v4l2::offered_modes(kernel);
  std::vector<std::string> text;
  for (const NativeMode& m : offered) {
    text.push_back(m.fourcc + " " + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.fps));
  }
  // YUYV is offered as NV12, and the two 640x480@30 modes merge into a single entry, so five
  // kernel modes become four offered ones.
  EXPECT_THAT(text, ::testing::ElementsAre("NV12 1280x720@10", "NV12 640x480@30", "MJPG 1920x1080@30", "GREY 640x480@30"));
  KernelMode mode;
  // kernel_mode_for maps an offered mode back to a kernel mode. 1280x720 exists only as YUYV,
  // while for 640x480 the native NV12 wins.
  ASSERT_TRUE(v4l2::kernel_mode_for(kernel, offered[0], &mode));
  EXPECT_EQ(mode.pixelformat, V4L2_PIX_FMT_YUYV);
  ASSERT_TRUE(v4l2::kernel_mode_for(kernel, offered[1], &mode));
  EXPECT_EQ(mode.pixelformat, V4L2_PIX_FMT_NV12);  // the device's own NV12 comes first
  // A size no kernel mode has is not found.
  EXPECT_FALSE(v4l2::kernel_mode_for(kernel, {"NV12", 320, 240, 30}, &mode));
}

TEST(CaptureV4l2, ConvertsYuyvAndRepacksPaddedNv12) {
  // 4 x 2 YUYV with 2 bytes of padding per row.
  const std::vector<uint8_t> yuyv = {10, 100, 11, 200, 12, 50, 13, 60, 0, 0,
                                     20, 102, 21, 202, 22, 53, 23, 61, 0, 0};
  std::vector<uint8_t> nv12(4 * 2 * 3 / 2);
  // The stride is 10 bytes: 4 pixels * 2 bytes + 2 padding. Chroma is averaged over the two rows
  // and rounded half up: U (100 + 102) / 2 = 101, V (200 + 202) / 2 = 201, U (50 + 53) / 2 = 51.5
  // to 52, V (60 + 61) / 2 = 60.5 to 61.
  v4l2::yuyv_to_nv12(yuyv.data(), 10, 4, 2, nv12.data());
  EXPECT_THAT(nv12, ::testing::ElementsAre(10, 11, 12, 13, 20, 21, 22, 23, 101, 201, 52, 61));

  const std::vector<uint8_t> padded = {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0, 9, 10, 11, 12, 0, 0};
  std::vector<uint8_t> tight(12);
  // Stride 6 over width 4: two luma rows and one chroma row, each losing its 2 padding bytes,
  // leave 12 packed bytes.
  v4l2::repack_nv12(padded.data(), 6, 4, 2, tight.data());
  EXPECT_THAT(tight, ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
}

TEST(CapturePlayback, PlaysImagesAsAnNv12Stream) {
  tarsin::testing::TempDir folder("capture-playback");
  cv::Mat image(48, 64, CV_8UC3, cv::Scalar(0, 0, 255));                 // red
  image(cv::Rect(32, 0, 32, 48)).setTo(cv::Scalar(255, 255, 255));       // right half white
  ASSERT_TRUE(cv::imwrite((folder / "a.png").string(), image));
  folder.Write("b.png", "not an image");  // skipped

  // set_backend replaces the backend that DeviceList uses. It is reset to nullptr at the end so
  // later tests get the default.
  set_backend(make_playback_backend(folder.path().string()));
  DeviceList list;
  ASSERT_EQ(list.device_count(), 1u);
  Camera camera(list.backend(), list.get_device(0));
  ASSERT_TRUE(camera.open_device());
  CameraStreamDescription mode;
  ASSERT_EQ(camera.get_native_configuration_count(), 1u);
  ASSERT_TRUE(camera.get_native_configuration(0, &mode));
  // The mode comes from the one readable image: NV12 at its 64x48 size and 30 fps.
  EXPECT_EQ(mode, Describe("NV12", 64, 48, 30, 1.5f));
  ASSERT_TRUE(camera.select_configuration(mode));
  ASSERT_TRUE(camera.start_streaming());
  std::vector<uint8_t> bgr(64 * 48 * 3);
  // Two frames from a single image show the folder looping.
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_EQ(camera.read_bgr_frame(bgr.data(), bgr.size(), {}), bgr.size());
    EXPECT_GT(bgr[0], 240);                 // mirrored: white on the left
    // These are the last pixel's red byte (high) and blue byte (low): red, after mirroring.
    EXPECT_GT(bgr[(64 * 48 - 1) * 3 + 2], 240);  // and red on the right
    EXPECT_LT(bgr[(64 * 48 - 1) * 3], 20);
  }
  camera.stop_streaming();
  set_backend(nullptr);
}

// Records what a started device delivers: the first luma byte and the time
// of each frame.
class RecordingSink final : public FrameSink {
 public:
  // Runs on the device's thread. The mutex guards both vectors, and notify_all wakes
  // WaitForFrames.
  void on_sample(const uint8_t* data, size_t, int64_t time) override {
    std::lock_guard lock(mutex_);
    firstBytes.push_back(data[0]);
    times.push_back(time);
    changed_.notify_all();
  }
  void on_stream_ended(const std::string& reason) override {
    std::lock_guard lock(mutex_);
    ended = reason;
    changed_.notify_all();
  }
  // Returns once count frames have arrived or the stream ended, whichever comes first.
  void WaitForFrames(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return firstBytes.size() >= count || !ended.empty(); });
  }

  std::vector<int> firstBytes;
  std::vector<int64_t> times;
  std::string ended;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Frames are decoded ahead on a thread of their own; they come in name
// order, looped, passing over an unreadable image in the middle, and are
// stamped exactly one frame period apart.
TEST(CapturePlayback, PlaysInOrderLoopedOnTheFrameGrid) {
  tarsin::testing::TempDir folder("capture-playback");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(cv::imwrite((folder / ("f" + std::to_string(i) + ".png")).string(),
                            cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(40 * (i + 1)))));
  }
  // The content of f2.png is replaced with text, so the readable greys are 40, 80 and 160 (f0, f1,
  // f3).
  folder.Write("f2.png", "truncated");
  auto backend = make_playback_backend(folder.path().string());
  std::string error;
  // at(0) throws rather than returning a device when the folder yields none.
  auto device = backend->open(backend->devices().at(0), &error);
  ASSERT_TRUE(device) << error;
  ASSERT_TRUE(device->select(device->modes().at(0), &error)) << error;
  RecordingSink sink;
  ASSERT_TRUE(device->start(&sink, &error)) << error;
  sink.WaitForFrames(7);
  device->stop();
  ASSERT_TRUE(sink.ended.empty()) << sink.ended;
  ASSERT_GE(sink.firstBytes.size(), 7u);
  // Grey images: limited-range luma of grey levels 40, 80 and 160.
  EXPECT_THAT(std::vector<int>(sink.firstBytes.begin(), sink.firstBytes.begin() + 7),
              ::testing::ElementsAre(50, 85, 153, 50, 85, 153, 50));
  for (size_t i = 1; i < 7; ++i) {
    // At 30 fps the stamps step by 1e7 / 30, about 333333.3, which means they count 100 ns ticks.
    EXPECT_NEAR(static_cast<double>(sink.times[i] - sink.times[i - 1]), 1e7 / 30, 1.0) << i;
  }
}

// Runs only where the machine has a camera.
TEST(CaptureV4l2, GrabsAFrameFromARealCamera) {
  const auto devices = make_v4l2_backend()->devices();
  if (devices.empty()) {
    GTEST_SKIP() << "no V4L2 capture device (/dev/video*) on this machine";
  }
  Camera camera(make_v4l2_backend(), devices[0]);
  ASSERT_TRUE(camera.open_device()) << camera.last_error();
  // A zero width marks "nothing chosen yet". The loop keeps the smallest NV12 mode by area.
  CameraStreamDescription chosen{};
  for (uint32_t i = 0; i < camera.get_native_configuration_count(); ++i) {
    CameraStreamDescription d;
    camera.get_native_configuration(i, &d);
    if (std::memcmp(d.format, "NV12", 4) == 0 && (chosen.width == 0 || d.width * d.height < chosen.width * chosen.height)) {
      chosen = d;
    }
  }
  if (chosen.width == 0) {
    // The message also names YUYV because the V4L2 backend offers YUYV modes as NV12.
    GTEST_SKIP() << devices[0].link << " offers no NV12 or YUYV mode";
  }
  ASSERT_TRUE(camera.select_configuration(chosen)) << camera.last_error();
  ASSERT_TRUE(camera.start_streaming()) << camera.last_error();
  std::vector<uint8_t> frame(chosen.width * chosen.height * 3 / 2);
  EXPECT_EQ(camera.read_raw_frame(frame.data(), frame.size()), frame.size()) << camera.last_error();
}

}  // namespace
}  // namespace capture
