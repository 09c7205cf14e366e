/*
 * Converts between the library's image structs and OpenCV matrices and does the pixel work built
 * on them: orienting and mirroring a luma plane, RGB conversion, bounded crops, a fundamental
 * matrix and CLAHE. Views made by to_cv_mat point into the caller's pixels. oriented_luma and the
 * crops produce matrices that own their data. hand_over copies a matrix into a new[] buffer whose
 * ownership leaves with the returned ZvImage_struct. adjust_rect_to_frame_bounds is where every
 * crop rectangle is clipped.
 */
#include "zolvex/core/opencv_utils.h"

#include <algorithm>
#include <cstring>

#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"

namespace zolvex::opencv_utils {

namespace {

void require_pixels(const void* data) {
  if (data == nullptr) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
}

// Luma plane, rotated and mirrored, as a matrix that owns its pixels.
cv::Mat oriented_luma(const ZvImage_struct* image, ZvDeviceOrientation_enum orientation, bool mirror) {
  if (image == nullptr) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  require_pixels(image->data);
  // Reads the first height × width bytes as one 8-bit plane, so for NV12 input only the luma rows
  // are used. The matrix wraps the caller's bytes without copying.
  const cv::Mat luma(static_cast<int>(image->height), static_cast<int>(image->width), CV_8UC1, image->data);
  cv::Mat result;
  if (orientation != ZV_DEVICE_ORIENTATION_NONE) {
    cv::rotate(luma, result, convert_2_cv_rotation(orientation));
  } else {
    // The clone gives the unrotated path its own pixels too, so the flip below never writes into
    // the input.
    result = luma.clone();
  }
  if (mirror) {
    // Flip code 1 mirrors around the vertical axis, after any rotation.
    cv::flip(result, result, 1);
  }
  return result;
}

ZvImage_struct hand_over(const cv::Mat& mat, ZvImageFormat_enum format, double timestamp) {
  const std::size_t bytes = mat.total() * mat.elemSize();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bytes]);
  // ROI views such as view(rect) are not continuous and are copied row by row. A 10-pixel-wide BGR
  // crop copies 30 bytes per row.
  if (mat.isContinuous()) {
    std::memcpy(buffer.get(), mat.data, bytes);
  } else {
    const std::size_t row = static_cast<std::size_t>(mat.cols) * mat.elemSize();
    for (int r = 0; r < mat.rows; ++r) {
      std::memcpy(buffer.get() + r * row, mat.ptr(r), row);
    }
  }
  // release hands the buffer to the returned struct, and whoever holds it must free it with
  // delete[].
  return ZvImage_struct{static_cast<std::uint32_t>(mat.cols), static_cast<std::uint32_t>(mat.rows), buffer.release(),
                        format, timestamp};
}

}  // namespace

int convert_to_opencv_frame_type(ZvImageFormat_enum format) {
  switch (static_cast<int>(format)) {
    case ZV_IMAGE_FORMAT_BGR: return CV_8UC3;
    case ZV_IMAGE_FORMAT_Y8:
    case ZV_IMAGE_FORMAT_NV12: return CV_8UC1;
    default: throw ZvException("Failed to convert image format", ZV_STATUS_INVALID_ARGUMENT);
  }
}

cv::RotateFlags convert_2_cv_rotation(ZvDeviceOrientation_enum orientation) {
  switch (static_cast<int>(orientation)) {
    case ZV_DEVICE_ORIENTATION_90_CCW: return cv::ROTATE_90_COUNTERCLOCKWISE;
    case ZV_DEVICE_ORIENTATION_180: return cv::ROTATE_180;
    case ZV_DEVICE_ORIENTATION_90_CW: return cv::ROTATE_90_CLOCKWISE;
    default: throw ZvException("Rotation not needed", ZV_STATUS_INVALID_ARGUMENT);
  }
}

cv::Mat to_cv_mat(const ZvImage_struct& image) {
  // The format is checked before the pointer, so an unsupported format fails with
  // ZV_STATUS_INVALID_ARGUMENT even when the pixels are null.
  const int type = convert_to_opencv_frame_type(image.format);
  require_pixels(image.data);
  return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), type, image.data);
}

cv::Mat to_cv_mat(const std::shared_ptr<ImageData>& image) {
  if (!image) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  const int type = convert_to_opencv_frame_type(image->get_image_format());
  require_pixels(image->get_data());
  // cv::Mat takes a non-const pointer, and writing through the returned view changes the
  // ImageData's pixels.
  return cv::Mat(static_cast<int>(image->get_height()), static_cast<int>(image->get_width()), type,
                 const_cast<std::uint8_t*>(image->get_data()));
}

cv::Mat to_cv_mat(const std::vector<std::vector<float>>& rows) {
  // Empty input yields a 0 × 0 matrix. Every row must match the first row's length.
  const int columns = rows.empty() ? 0 : static_cast<int>(rows.front().size());
  cv::Mat_<float> mat(static_cast<int>(rows.size()), columns);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (static_cast<int>(rows[r].size()) != columns) {
      throw ZvException("Size mismatch", ZV_STATUS_SIZE_MISMATCH);
    }
    std::copy(rows[r].begin(), rows[r].end(), mat.ptr<float>(static_cast<int>(r)));
  }
  return mat;
}

ZvImage_struct yuv_to_y8(const ZvImage_struct* image, ZvDeviceOrientation_enum orientation, bool mirror) {
  const cv::Mat luma = oriented_luma(image, orientation, mirror);
  return hand_over(luma, ZV_IMAGE_FORMAT_Y8, image->timestamp);
}

ZvImage_struct yuv_to_bgr(const ZvImage_struct* image, ZvDeviceOrientation_enum orientation, bool mirror) {
  const cv::Mat luma = oriented_luma(image, orientation, mirror);
  cv::Mat bgr;
  cv::merge(std::vector<cv::Mat>{luma, luma, luma}, bgr);
  return hand_over(bgr, ZV_IMAGE_FORMAT_BGR, image->timestamp);
}

void convert_to_rgb(const std::shared_ptr<ImageData>& image, cv::Mat& out) {
  const cv::Mat view = to_cv_mat(image);
  // An empty picture has no planes to split and swap.
  if (view.empty()) {
    throw ZvException("Empty image.", ZV_STATUS_INVALID_ARGUMENT);
  }
  std::vector<cv::Mat> planes;
  // BGR is split and channels 0 and 2 are swapped to give RGB. Single-plane formats repeat their
  // plane in all three channels as gray.
  if (image->get_image_format() == ZV_IMAGE_FORMAT_BGR) {
    cv::split(view, planes);
    std::swap(planes[0], planes[2]);
  } else {
    planes = {view, view, view};
  }
  // out is reallocated only when its size or type differs, so a caller that passes the same Mat
  // every frame avoids a new allocation.
  if (out.rows != view.rows || out.cols != view.cols || out.type() != CV_8UC3) {
    out = cv::Mat(view.rows, view.cols, CV_8UC3);
  }
  cv::merge(planes, out);
}

cv::Rect adjust_rect_to_frame_bounds(const cv::Mat& image, int x, int y, int width, int height) {
  // 64-bit sums: x + width must not overflow for extreme arguments.
  const auto clip = [](std::int64_t start, std::int64_t length, std::int64_t limit, const char* beyond,
                       const char* negative, const char* empty) {
    if (start >= limit) {
      throw ZvException(beyond, ZV_STATUS_INVALID_ARGUMENT);
    }
    if (start + length < 0) {
      throw ZvException(negative, ZV_STATUS_INVALID_ARGUMENT);
    }
    const std::int64_t low = std::max<std::int64_t>(start, 0);
    // Examples for an image 100 wide: x = -10 with width 50 gives left 0 and size 40. x = 80 with
    // width 50 gives left 80 and size 20, cut at the edge.
    const std::int64_t size = start + length > limit ? limit - low : length + std::min<std::int64_t>(start, 0);
    if (size <= 0) {
      throw ZvException(empty, ZV_STATUS_INVALID_ARGUMENT);
    }
    return std::pair<int, int>(static_cast<int>(low), static_cast<int>(size));
  };
  const auto [left, newWidth] =
      clip(x, width, image.cols, "Invalid rect adjustment params. Left x coordinate is larger than image width.",
           "Invalid rect adjustment params. Requested width and left coordinate is < 0 .",
           "Invalid rect adjustment params. Invalid width <= 0.");
  const auto [top, newHeight] =
      clip(y, height, image.rows, "Invalid rect adjustment params. Left y coordinate is larger than image height.",
           "Invalid rect adjustment params. Requested height and top coordinate is < 0 .",
           "Invalid rect adjustment params. Invalid height <= 0.");
  return cv::Rect(left, top, newWidth, newHeight);
}

std::shared_ptr<ZvImage_struct> crop_roi_from_image(const std::shared_ptr<ImageData>& image,
                                                   const ZvBoundingBox_struct& box) {
  const cv::Mat view = to_cv_mat(image);
  const cv::Rect rect = adjust_rect_to_frame_bounds(view, static_cast<int>(box.x), static_cast<int>(box.y),
                                                    static_cast<int>(box.width), static_cast<int>(box.height));
  const ZvImage_struct crop = hand_over(view(rect), image->get_image_format(), 0.0);
  // pixels owns the new buffer until holder exists, so a throwing make_unique does not leak it.
  std::unique_ptr<std::uint8_t[]> pixels(crop.data);
  auto holder = std::make_unique<ZvImage_struct>(crop);
  pixels.release();
  // From here the deleter owns both, also if the control block fails.
  return std::shared_ptr<ZvImage_struct>(holder.release(), [](ZvImage_struct* owned) {
    delete[] owned->data;
    delete owned;
  });
}

cv::Mat crop_roi_from_mat(const cv::Mat& image, unsigned x, unsigned y, unsigned width, unsigned height) {
  const cv::Rect rect = adjust_rect_to_frame_bounds(image, static_cast<int>(x), static_cast<int>(y),
                                                    static_cast<int>(width), static_cast<int>(height));
  // clone detaches the crop from the input, so it outlives image.
  return image(rect).clone();
}

cv::Mat calculate_fundamental_matrix(const ZvIntrinsics_struct& k1, const ZvIntrinsics_struct& k2,
                                     const ZvExtrinsics_struct& rt) {
  // These headers wrap the struct arrays without copying. They read nine floats each from
  // camera_matrix and rotation and three from translation, row-major.
  const cv::Mat K1(3, 3, CV_32F, const_cast<float*>(k1.camera_matrix));
  const cv::Mat K2(3, 3, CV_32F, const_cast<float*>(k2.camera_matrix));
  const cv::Mat R(3, 3, CV_32F, const_cast<float*>(rt.rotation));
  const cv::Mat t(3, 1, CV_32F, const_cast<float*>(rt.translation));
  const cv::Mat e = K1 * R.t() * t;
  cv::Mat k2Inverse;
  cv::invert(K2, k2Inverse, cv::DECOMP_SVD);
  const cv::Mat M = k2Inverse.t() * R * K1.t();
  cv::Mat F(3, 3, CV_32F);
  const cv::Mat eRow = e.t();
  // Crossing each row of M with e gives that row of M multiplied by the skew matrix of e.
  for (int i = 0; i < 3; ++i) {
    M.row(i).cross(eRow).copyTo(F.row(i));
  }
  return F;
}

ClaheHistogramBalance::ClaheHistogramBalance(double clipLimit, cv::Size tileGridSize)
    : clipLimit_(clipLimit), tileGridSize_(tileGridSize), clahe_(cv::createCLAHE(clipLimit, tileGridSize)) {}

// Works in place on the given image.
void ClaheHistogramBalance::apply(cv::Mat& image) { clahe_->apply(image, image); }

}  // namespace zolvex::opencv_utils
