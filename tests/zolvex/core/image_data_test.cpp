/*
 * Tests ImageData::create_image and the size rules it relies on. Luma-first inputs are cut to
 * their leading width*height bytes and turned by the device orientation. Those inputs are then
 * mirrored and become Y8. The caller's buffer is left untouched, and a handed-over buffer is freed
 * after the reduction. BGR input is copied, or adopted when handed over, and is never turned.
 * clone copies the pixels, ROI and timestamp. calculate_data_size and construction refuse
 * unsupported formats, sizes that overflow 32 bits, and missing pixels where pixels are required.
 */
#include "zolvex/core/image_data.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "zolvex/core/opencv_utils.h"
#include "zv_test_util.h"

namespace zolvex {
namespace {

using Failure = std::pair<ZvStatus_enum, std::string>;

// Builds an image with empty intrinsics and extrinsics. takeOver hands ownership of the pixel
// buffer to the image.
std::shared_ptr<ImageData> Make(const ZvImage_struct& image, bool takeOver = false, bool mirror = false,
                                 int orientation = 0) {
  return ImageData::create_image(&image, ZvIntrinsics_struct{}, ZvExtrinsics_struct{}, takeOver, mirror,
                                 static_cast<ZvDeviceOrientation_enum>(orientation));
}

std::vector<std::uint8_t> Pixels(const ImageData& image) {
  return {image.get_data(), image.get_data() + image.get_data_size()};
}

TEST(ImageData, LumaFirstInputIsTurnedThenMirroredIntoY8) {
  // 4x2 luma ramp; the chroma that follows must never be read.
  std::vector<std::uint8_t> buffer = {0, 1, 2, 3, 4, 5, 6, 7, 99, 99, 99, 99};
  const std::vector<std::uint8_t> original = buffer;
  struct Case {
    int format;
    int orientation;
    bool mirror;
    std::uint32_t width, height;
    std::vector<std::uint8_t> pixels;
  };
  // These rows pin the direction of each turn. With input rows 0 1 2 3 and 4 5 6 7, orientation 1
  // gives 3,7 / 2,6 / 1,5 / 0,4, a quarter turn counterclockwise. Orientation 3 gives 4,0 / 5,1 /
  // ..., a quarter turn clockwise. The mirror reverses each row after the turn.
  const std::vector<Case> cases = {
      {2, 0, false, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
      {2, 0, true, 4, 2, {3, 2, 1, 0, 7, 6, 5, 4}},
      {2, 1, false, 2, 4, {3, 7, 2, 6, 1, 5, 0, 4}},
      {2, 1, true, 2, 4, {7, 3, 6, 2, 5, 1, 4, 0}},
      {2, 2, false, 4, 2, {7, 6, 5, 4, 3, 2, 1, 0}},
      {2, 2, true, 4, 2, {4, 5, 6, 7, 0, 1, 2, 3}},
      {2, 3, false, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3}},
      {4, 0, false, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
      {5, 3, false, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3}},
      {6, 0, true, 4, 2, {3, 2, 1, 0, 7, 6, 5, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + " orientation " + std::to_string(c.orientation) +
                 (c.mirror ? " mirrored" : ""));
    // The four 99s after the 4x2 luma plane must never appear in any output.
    const ZvImage_struct input{4, 2, buffer.data(), static_cast<ZvImageFormat_enum>(c.format), 12.5};
    const auto image = Make(input, false, c.mirror, c.orientation);
    EXPECT_EQ(image->get_image_format(), ZV_IMAGE_FORMAT_Y8);
    EXPECT_EQ(image->get_width(), c.width);
    EXPECT_EQ(image->get_height(), c.height);
    EXPECT_EQ(image->get_timestamp(), 12.5);
    EXPECT_EQ(Pixels(*image), c.pixels);
    const ZvBoundingBox_struct roi = image->get_image_crop_roi();
    EXPECT_EQ(roi.width, c.width);
    EXPECT_EQ(roi.height, c.height);
    // The caller's buffer must be identical after every conversion, so all the work happens on a
    // copy.
    EXPECT_EQ(buffer, original);
  }
}

TEST(ImageData, Nv12OfVgaTurnedIsPortraitY8) {
  // The NV12 buffer is 640*480*3/2 bytes. Only the 307200 luma bytes survive, and the quarter turn
  // makes them 480 wide by 640 high.
  std::vector<std::uint8_t> buffer(640 * 480 * 3 / 2, 128);
  const auto image = Make({640, 480, buffer.data(), ZV_IMAGE_FORMAT_NV12, 0.0}, false, false, 1);
  EXPECT_EQ(image->get_width(), 480u);
  EXPECT_EQ(image->get_height(), 640u);
  EXPECT_EQ(image->get_data_size(), 307200u);
  const ZvBoundingBox_struct roi = image->get_image_crop_roi();
  EXPECT_EQ((std::vector<double>{roi.x, roi.y, roi.width, roi.height}), (std::vector<double>{0, 0, 480, 640}));
}

TEST(ImageData, BgrIsCopiedOrAdoptedButNeverTurned) {
  std::vector<std::uint8_t> bgr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // BGR ignores both the mirror and the orientation, and the pixels are copied. Changing the
  // source afterwards must therefore not show in the image.
  const auto copy = Make({2, 2, bgr.data(), ZV_IMAGE_FORMAT_BGR, 0.0}, false, true, 2);
  bgr[0] = 200;
  EXPECT_EQ(Pixels(*copy), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_NE(copy->get_data(), bgr.data());

  // Adopted buffers are freed with the image (the sanitizer build checks).
  auto* handed = new std::uint8_t[12]{};
  const auto adopted = Make({2, 2, handed, ZV_IMAGE_FORMAT_BGR, 0.0}, true);
  // An adopted BGR buffer is used in place, not copied.
  EXPECT_EQ(adopted->get_data(), handed);

  // A luma-first buffer handed over is freed after the reduction, not leaked.
  auto* nv12 = new std::uint8_t[6]{9, 9, 9, 9, 0, 0};
  const auto reduced = Make({2, 2, nv12, ZV_IMAGE_FORMAT_NV12, 0.0}, true);
  EXPECT_EQ(Pixels(*reduced), (std::vector<std::uint8_t>{9, 9, 9, 9}));
}

TEST(ImageData, CloneOwnsItsPixelsAndKeepsTheRoi) {
  std::vector<std::uint8_t> grey = {1, 2, 3, 4, 5, 6};
  const auto image = Make({3, 2, grey.data(), ZV_IMAGE_FORMAT_Y8, 4.0});
  image->set_image_crop_roi({1, 1, 2, 1});
  const auto clone = image->clone();
  EXPECT_NE(clone->get_data(), image->get_data());
  EXPECT_EQ(Pixels(*clone), Pixels(*image));
  const auto roi = clone->get_image_crop_roi();
  EXPECT_EQ((std::vector<double>{roi.x, roi.y, roi.width, roi.height}), (std::vector<double>{1, 1, 2, 1}));
  EXPECT_EQ(clone->get_timestamp(), 4.0);

  // No pixels stays no pixels.
  const auto empty = Make({3, 2, nullptr, ZV_IMAGE_FORMAT_Y8, 0.0});
  EXPECT_EQ(empty->get_data(), nullptr);
  EXPECT_EQ(empty->clone()->get_data(), nullptr);
  EXPECT_EQ(ZvFailureOf([&] { opencv_utils::to_cv_mat(empty); }).first, ZV_STATUS_INVALID_OBJECT);
}

TEST(ImageData, SizesAndRefusals) {
  struct SizeCase {
    std::uint32_t width, height;
    int format;
    Failure failure;
    std::uint32_t size;
  };
  // The expected sizes agree with these products: 13 is 3*3*3/2 rounded down, 12 is three bytes
  // per pixel for 2x2, and 15 is one byte per pixel for 5x3. A product reaching 2^32 does not fit
  // in uint32, which happens already at 65536 x 65536 with one byte per pixel.
  const std::vector<SizeCase> sizes = {
      {3, 3, 2, {}, 13},
      {2, 2, 0, {}, 12},
      {5, 3, 1, {}, 15},
      {3, 3, 3, {ZV_STATUS_NOT_SUPPORTED, "Not Supported format type"}, 0},
      {3, 3, 7, {ZV_STATUS_NOT_SUPPORTED, "Not Supported format type"}, 0},
      {70000, 70000, 0, {ZV_STATUS_INVALID_ARGUMENT, "Image is too large."}, 0},
      {65536, 65536, 1, {ZV_STATUS_INVALID_ARGUMENT, "Image is too large."}, 0},
  };
  for (const auto& c : sizes) {
    const ZvImage_struct image{c.width, c.height, nullptr, static_cast<ZvImageFormat_enum>(c.format), 0.0};
    std::uint32_t size = 0;
    EXPECT_EQ(ZvFailureOf([&] { size = calculate_data_size(image); }), c.failure) << c.width << "x" << c.height;
    EXPECT_EQ(size, c.size);
  }

  std::vector<std::uint8_t> pixels(64, 0);
  const ZvImage_struct format3{2, 2, pixels.data(), static_cast<ZvImageFormat_enum>(3), 0.0};
  // An unsupported format is refused when its pixels would be copied. When the buffer is handed
  // over, construction succeeds, but sizing and cloning then throw.
  EXPECT_EQ(ZvFailureOf([&] { Make(format3); }), Failure(ZV_STATUS_NOT_SUPPORTED, "Not Supported format type"));
  // Handed over, it is kept, but cannot be sized or cloned.
  const auto kept = Make({2, 2, new std::uint8_t[16], static_cast<ZvImageFormat_enum>(3), 0.0}, true);
  EXPECT_EQ(ZvFailureOf([&] { kept->get_data_size(); }).first, ZV_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(ZvFailureOf([&] { kept->clone(); }).first, ZV_STATUS_NOT_SUPPORTED);

  EXPECT_EQ(ZvFailureOf([&] { Make({2, 2, pixels.data(), ZV_IMAGE_FORMAT_NV12, 0.0}, false, false, 4); }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Rotation not needed"));
  // NV12 with null data is refused, unlike the Y8 case above.
  EXPECT_EQ(ZvFailureOf([&] { Make({2, 2, nullptr, ZV_IMAGE_FORMAT_NV12, 0.0}); }).first, ZV_STATUS_INVALID_OBJECT);
  EXPECT_EQ(ZvFailureOf([] {
              ImageData::create_image(nullptr, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE);
            }).first,
            ZV_STATUS_INVALID_OBJECT);
}

}  // namespace
}  // namespace zolvex
