/*
 * Tests the OpenCV helpers. The rectangle clipper either trims a rectangle to the frame or names
 * the check it failed, and it computes its sums in a type wider than int. The format and rotation
 * mappings are checked, and RGB conversion swaps or replicates channels. Crops are clipped copies,
 * and luma is turned into grey BGR. Float rows become a matrix, the fundamental matrix comes from
 * the camera parameters, and contrast-limited equalisation works in place.
 */
#include "zolvex/core/opencv_utils.h"

#include <vector>

#include <gtest/gtest.h>

#include "zolvex/core/image_data.h"
#include "zv_test_util.h"

namespace zolvex::opencv_utils {
namespace {

using Failure = std::pair<ZvStatus_enum, std::string>;

TEST(OpencvUtils, AdjustRectClipsOrNamesTheFailedCheck) {
  const cv::Mat image(480, 640, CV_8UC1);
  struct Case {
    int x, y, width, height;
    cv::Rect expected;
    std::string error;
  };
  const std::string prefix = "Invalid rect adjustment params. ";
  // For example, a 100-wide rectangle at x = -10 ends at 90, so it clips to 0..90. At (600, 400)
  // only 40 x 80 fits in 640 x 480. A left edge equal to the width is already refused. When x +
  // width is exactly 0, the clipped width is 0 and is refused as such.
  const std::vector<Case> cases = {
      {-10, -10, 100, 100, {0, 0, 90, 90}, ""},
      {600, 400, 100, 100, {600, 400, 40, 80}, ""},
      {0, 0, 640, 480, {0, 0, 640, 480}, ""},
      {640, 0, 10, 10, {}, "Left x coordinate is larger than image width."},
      {-100, 0, 50, 10, {}, "Requested width and left coordinate is < 0 ."},
      {-50, 0, 50, 10, {}, "Invalid width <= 0."},
      {0, 480, 10, 10, {}, "Left y coordinate is larger than image height."},
      {0, -100, 10, 50, {}, "Requested height and top coordinate is < 0 ."},
      {0, -50, 10, 50, {}, "Invalid height <= 0."},
      // Sums that would overflow in int.
      {600, 0, 2147483647, 10, {600, 0, 40, 10}, ""},
      {-2147483647 - 1, 0, -10, 10, {}, "Requested width and left coordinate is < 0 ."},
  };
  for (const auto& c : cases) {
    cv::Rect result;
    const Failure failure = ZvFailureOf([&] { result = adjust_rect_to_frame_bounds(image, c.x, c.y, c.width, c.height); });
    if (c.error.empty()) {
      EXPECT_EQ(failure.first, ZV_STATUS_SUCCESS) << failure.second;
      EXPECT_EQ(result, c.expected);
    } else {
      EXPECT_EQ(failure, Failure(ZV_STATUS_INVALID_ARGUMENT, prefix + c.error)) << c.x << "," << c.y;
    }
  }
}

TEST(OpencvUtils, FormatAndRotationMappings) {
  EXPECT_EQ(convert_to_opencv_frame_type(ZV_IMAGE_FORMAT_BGR), CV_8UC3);
  // NV12 maps to a single 8-bit channel, meaning only its luma plane is used.
  EXPECT_EQ(convert_to_opencv_frame_type(ZV_IMAGE_FORMAT_NV12), CV_8UC1);
  EXPECT_EQ(ZvFailureOf([] { convert_to_opencv_frame_type(static_cast<ZvImageFormat_enum>(4)); }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Failed to convert image format"));
  EXPECT_EQ(convert_2_cv_rotation(ZV_DEVICE_ORIENTATION_90_CCW), cv::ROTATE_90_COUNTERCLOCKWISE);
  EXPECT_EQ(convert_2_cv_rotation(ZV_DEVICE_ORIENTATION_90_CW), cv::ROTATE_90_CLOCKWISE);
  EXPECT_EQ(ZvFailureOf([] { convert_2_cv_rotation(ZV_DEVICE_ORIENTATION_NONE); }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Rotation not needed"));
}

TEST(OpencvUtils, ConvertToRgbSwapsOrReplicatesAndReusesTheOutput) {
  std::vector<std::uint8_t> bgr = {10, 20, 30, 10, 20, 30};
  const ZvImage_struct colourImage{2, 1, bgr.data(), ZV_IMAGE_FORMAT_BGR, 0};
  const auto colour = ImageData::create_image(&colourImage, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE);
  cv::Mat out;
  convert_to_rgb(colour, out);
  ASSERT_EQ(out.type(), CV_8UC3);
  // The BGR pixel (10,20,30) comes out as (30,20,10).
  EXPECT_EQ(out.at<cv::Vec3b>(0, 1), cv::Vec3b(30, 20, 10));
  const uchar* reused = out.data;

  std::vector<std::uint8_t> grey = {7, 7};
  const ZvImage_struct greyImage{2, 1, grey.data(), ZV_IMAGE_FORMAT_Y8, 0};
  convert_to_rgb(ImageData::create_image(&greyImage, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE), out);
  // Both outputs are 2x1 with three channels, so the existing buffer is reused. The grey value is
  // replicated into all three channels.
  EXPECT_EQ(out.data, reused);
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(7, 7, 7));
}

TEST(OpencvUtils, CropPastTheEdgeIsClippedAndOwned) {
  std::vector<std::uint8_t> grey(10 * 8);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    grey[i] = static_cast<std::uint8_t>(i);
  }
  const ZvImage_struct source{10, 8, grey.data(), ZV_IMAGE_FORMAT_Y8, 33.0};
  const auto image = ImageData::create_image(&source, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE);
  // The origin (6.7, 5.2) becomes row 5, column 6, and the 10 x 10 request clips to 4 x 3 inside
  // the 10 x 8 image. The last byte is row 7, column 9, which is 79. The crop does not carry the
  // timestamp.
  const auto crop = crop_roi_from_image(image, {6.7, 5.2, 10, 10});
  EXPECT_EQ(crop->width, 4u);
  EXPECT_EQ(crop->height, 3u);
  EXPECT_EQ(crop->format, ZV_IMAGE_FORMAT_Y8);
  EXPECT_EQ(crop->timestamp, 0.0);
  EXPECT_EQ(crop->data[0], 56);  // row 5, column 6
  EXPECT_EQ(crop->data[11], 79);
  EXPECT_NE(crop->data, image->get_data());

  const cv::Mat mat = to_cv_mat(image);
  const cv::Mat part = crop_roi_from_mat(mat, 8, 0, 5, 2);
  EXPECT_EQ(part.size(), cv::Size(2, 2));
  // The 5-wide request at x = 8 clips to 2 columns, and the result is a copy, not a view into the
  // source.
  EXPECT_NE(part.data, mat.data + 8);
}

TEST(OpencvUtils, Y8AndBgrFromLumaLeaveTheInputAlone) {
  std::vector<std::uint8_t> nv12 = {0, 1, 2, 3, 4, 5, 6, 7, 50, 60, 70, 80};
  const auto original = nv12;
  const ZvImage_struct image{4, 2, nv12.data(), ZV_IMAGE_FORMAT_NV12, 2.0};
  // The luma rows 0..3 and 4..7 turned by 180 become 7..4 and 3..0, and mirroring gives 4..7 and
  // 0..3. So the first pixels are 4 and 5 in every channel, and the chroma bytes do not tint the
  // output.
  const ZvImage_struct bgr = yuv_to_bgr(&image, ZV_DEVICE_ORIENTATION_180, true);
  // The returned pixel buffer belongs to the caller and is released here with delete[].
  std::unique_ptr<std::uint8_t[]> owned(bgr.data);
  EXPECT_EQ(bgr.format, ZV_IMAGE_FORMAT_BGR);
  EXPECT_EQ((std::vector<std::uint8_t>(bgr.data, bgr.data + 6)), (std::vector<std::uint8_t>{4, 4, 4, 5, 5, 5}));
  EXPECT_EQ(bgr.timestamp, 2.0);
  EXPECT_EQ(nv12, original);
}

TEST(OpencvUtils, FloatRowsBecomeAMatrix) {
  const cv::Mat mat = to_cv_mat(std::vector<std::vector<float>>{{1, 2, 3}, {4, 5, 6}});
  ASSERT_EQ(mat.type(), CV_32F);
  EXPECT_EQ(mat.size(), cv::Size(3, 2));
  EXPECT_EQ(mat.at<float>(1, 2), 6.0f);
}

TEST(OpencvUtils, FundamentalMatrixOfAPureSideStep) {
  ZvIntrinsics_struct k{};
  // camera_matrix is read row-major, so indices 0, 4 and 8 form the diagonal.
  k.camera_matrix[0] = k.camera_matrix[4] = k.camera_matrix[8] = 1.0f;
  ZvExtrinsics_struct rt{};
  rt.rotation[0] = rt.rotation[4] = rt.rotation[8] = 1.0f;
  rt.translation[0] = 1.0f;
  const cv::Mat f = calculate_fundamental_matrix(k, k, rt);
  ASSERT_EQ(f.type(), CV_32F);
  // With identity intrinsics and rotation, F reduces to the cross-product matrix of t = (1,0,0).
  // Its only nonzero entries are -1 at (1,2) and 1 at (2,1).
  const cv::Mat expected = (cv::Mat_<float>(3, 3) << 0, 0, 0, 0, 0, -1, 0, 1, 0);
  EXPECT_LT(cv::norm(f, expected, cv::NORM_INF), 1e-6);
}

TEST(OpencvUtils, ClaheRaisesContrastInPlace) {
  cv::Mat flat(32, 32, CV_8UC1);
  for (int r = 0; r < flat.rows; ++r) {
    // Rows cycle through 100 to 103, so the input spans only 3 grey levels.
    flat.row(r).setTo(100 + r % 4);
  }
  ClaheHistogramBalance clahe(4.0, cv::Size(2, 2));
  double before[2];
  cv::minMaxLoc(flat, &before[0], &before[1]);
  clahe.apply(flat);
  double after[2];
  cv::minMaxLoc(flat, &after[0], &after[1]);
  EXPECT_GT(after[1] - after[0], before[1] - before[0]);
}

}  // namespace
}  // namespace zolvex::opencv_utils
