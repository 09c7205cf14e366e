#pragma once

// Image helpers on OpenCV. Views returned by to_cv_mat do not own pixels and
// live only as long as the viewed image.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zolvex/core/types.h"

namespace zolvex {
class ImageData;
}

namespace zolvex::opencv_utils {

// BGR -> CV_8UC3; Y8 and NV12 -> CV_8UC1; anything else status 3.
int convert_to_opencv_frame_type(ZvImageFormat_enum format);
// 1, 2, 3 -> the OpenCV rotation; 0 and anything else status 3
// "Rotation not needed" (callers test for 0 first).
cv::RotateFlags convert_2_cv_rotation(ZvDeviceOrientation_enum orientation);

// Null pixels: status 2.
cv::Mat to_cv_mat(const ZvImage_struct& image);
cv::Mat to_cv_mat(const std::shared_ptr<ImageData>& image);
// One CV_32F row per inner vector; at least one row, rows of equal length.
cv::Mat to_cv_mat(const std::vector<std::vector<float>>& rows);

// The luma plane, rotated and then mirrored, in a new buffer made with
// new[] that the caller owns (ImageData adopts it). The input is only read.
ZvImage_struct yuv_to_y8(const ZvImage_struct* image, ZvDeviceOrientation_enum orientation, bool mirror);
// The same with the luma plane in all three channels of a BGR image.
ZvImage_struct yuv_to_bgr(const ZvImage_struct* image, ZvDeviceOrientation_enum orientation, bool mirror);

// RGB copy for the landmark detector; `out` is reused when its size fits.
void convert_to_rgb(const std::shared_ptr<ImageData>& image, cv::Mat& out);

// Clips a rectangle to the image or fails with status 3 and a text that
// names the failed check.
cv::Rect adjust_rect_to_frame_bounds(const cv::Mat& image, int x, int y, int width, int height);

// The clipped region as an owned image with time stamp 0.
std::shared_ptr<ZvImage_struct> crop_roi_from_image(const std::shared_ptr<ImageData>& image,
                                                   const ZvBoundingBox_struct& box);
cv::Mat crop_roi_from_mat(const cv::Mat& image, unsigned x, unsigned y, unsigned width, unsigned height);

// F = K2^-T R K1^T [K1 R^T t]x in single precision, the inverse by SVD.
cv::Mat calculate_fundamental_matrix(const ZvIntrinsics_struct& k1, const ZvIntrinsics_struct& k2,
                                     const ZvExtrinsics_struct& rt);

// Contrast-limited adaptive histogram equalisation. One instance must not
// run on two threads at once.
class ClaheHistogramBalance {
 public:
  ClaheHistogramBalance(double clipLimit, cv::Size tileGridSize);
  virtual ~ClaheHistogramBalance() = default;
  void apply(cv::Mat& image);

 private:
  double clipLimit_;
  cv::Size tileGridSize_;
  cv::Ptr<cv::CLAHE> clahe_;
};

}  // namespace zolvex::opencv_utils
