/*
 * Wraps a caller's picture as an ImageData the stages can share. Frames in luma-first formats are
 * converted into a new single-channel Y8 buffer, using the orientation and mirror flags. Other
 * formats are kept as given: adopted when takeOver is set, otherwise copied with
 * calculate_data_size giving the length. The crop ROI starts as the whole frame, and clone makes a
 * deep copy of the pixels.
 */
#include "zolvex/core/image_data.h"

#include <cstring>
#include <limits>

#include "zolvex/core/exception.h"
#include "zolvex/core/opencv_utils.h"

namespace {

// Frames of these formats take the Y8 conversion path in the constructor and are never stored in
// their own format.
bool is_luma_first(ZvImageFormat_enum format) {
  const int value = static_cast<int>(format);
  return value == 2 || value == 4 || value == 5 || value == 6;
}

}  // namespace

// Bytes per frame by format: 640 x 480 gives 921600 for 0, 307200 for 1 and 460800 for 2. Any
// other format throws NOT_SUPPORTED, and a result above the 32-bit range throws INVALID_ARGUMENT.
std::uint32_t calculate_data_size(const ZvImage_struct& image) {
  // 64-bit products: a 32-bit w*h wraps for large images and under-allocates.
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  std::uint64_t bytes;
  switch (static_cast<int>(image.format)) {
    case 0: bytes = pixels * 3; break;
    case 1: bytes = pixels; break;
    // Goes through double and truncates, so an odd count rounds down: 3 x 3 = 9 pixels gives 13
    // bytes.
    case 2: bytes = static_cast<std::uint64_t>(static_cast<double>(pixels) * 1.5); break;
    default: throw zolvex::ZvException("Not Supported format type", ZV_STATUS_NOT_SUPPORTED);
  }
  if (bytes > std::numeric_limits<std::uint32_t>::max()) {
    throw zolvex::ZvException("Image is too large.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return static_cast<std::uint32_t>(bytes);
}

namespace zolvex {

namespace {

class ImageDataImpl final : public ImageData {
 public:
  ImageDataImpl(const ZvImage_struct* image, const ZvIntrinsics_struct& intrinsics,
                const ZvExtrinsics_struct& extrinsics, bool takeOver, bool mirror,
                ZvDeviceOrientation_enum orientation)
      : intrinsics_(intrinsics), extrinsics_(extrinsics) {
    if (image == nullptr) {
      throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
    }
    // The conversion always reads the input pixels, so null data is rejected here even when
    // takeOver is false.
    if (is_luma_first(image->format)) {
      if (image->data == nullptr) {
        throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
      }
      if (std::uint64_t{image->width} * image->height > std::numeric_limits<std::uint32_t>::max()) {
        throw ZvException("Image is too large.", ZV_STATUS_INVALID_ARGUMENT);
      }
      const ZvImage_struct grey = opencv_utils::yuv_to_y8(image, orientation, mirror);
      // owned_ takes the converted buffer and frees it with delete[]; the converted width and
      // height may differ from the input's.
      owned_.reset(grey.data);
      data_ = grey.data;
      width_ = grey.width;
      height_ = grey.height;
      format_ = ZV_IMAGE_FORMAT_Y8;
      // The handed-over buffer was only read; it is ours to free.
      if (takeOver) {
        delete[] image->data;
      }
    } else {
      width_ = image->width;
      height_ = image->height;
      format_ = image->format;
      // With takeOver the pointer is adopted without a copy. Without it the pixels are copied; if
      // data is null in either case, data_ stays null while width, height and format are still
      // set.
      if (takeOver) {
        owned_.reset(image->data);
        data_ = image->data;
      } else if (image->data != nullptr) {
        const std::uint32_t size = calculate_data_size(*image);
        owned_.reset(new std::uint8_t[size]);
        std::memcpy(owned_.get(), image->data, size);
        data_ = owned_.get();
      }
    }
    timestamp_ = image->timestamp;
    // The crop ROI starts as the whole frame: 640 x 480 gives a box from 0, 0 spanning 640 by 480.
    roi_ = {0.0, 0.0, static_cast<double>(width_), static_cast<double>(height_)};
  }

  // Copies the pixels into a new buffer, so a clone never shares memory with its source; the byte
  // count is recomputed from the stored format.
  ImageDataImpl(const ImageDataImpl& other)
      : intrinsics_(other.intrinsics_),
        extrinsics_(other.extrinsics_),
        width_(other.width_),
        height_(other.height_),
        format_(other.format_),
        timestamp_(other.timestamp_),
        roi_(other.roi_) {
    if (other.data_ != nullptr) {
      const std::uint32_t size = other.get_data_size();
      owned_.reset(new std::uint8_t[size]);
      std::memcpy(owned_.get(), other.data_, size);
      data_ = owned_.get();
    }
  }

  std::shared_ptr<ImageData> clone() const override { return std::make_shared<ImageDataImpl>(*this); }
  ZvIntrinsics_struct get_intrinsics() const override { return intrinsics_; }
  ZvExtrinsics_struct get_extrinsics() const override { return extrinsics_; }
  std::uint32_t get_width() const override { return width_; }
  std::uint32_t get_height() const override { return height_; }
  const std::uint8_t* get_data() const override { return data_; }
  double get_timestamp() const override { return timestamp_; }
  ZvImageFormat_enum get_image_format() const override { return format_; }
  void set_image_crop_roi(ZvBoundingBox_struct roi) override { roi_ = roi; }
  ZvBoundingBox_struct get_image_crop_roi() const override { return roi_; }
  // Recomputed on each call from width, height and format, so it throws for any format
  // calculate_data_size rejects.
  std::uint32_t get_data_size() const override {
    ZvImage_struct self{width_, height_, nullptr, format_, timestamp_};
    return calculate_data_size(self);
  }

 private:
  ZvIntrinsics_struct intrinsics_;
  ZvExtrinsics_struct extrinsics_;
  std::unique_ptr<std::uint8_t[]> owned_;
  std::uint8_t* data_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  ZvImageFormat_enum format_ = ZV_IMAGE_FORMAT_BGR;
  double timestamp_ = 0.0;
  ZvBoundingBox_struct roi_{};
};

}  // namespace

std::shared_ptr<ImageData> ImageData::create_image(const ZvImage_struct* image, const ZvIntrinsics_struct& intrinsics,
                                                   const ZvExtrinsics_struct& extrinsics, bool takeOver, bool mirror,
                                                   ZvDeviceOrientation_enum orientation) {
  return std::make_shared<ImageDataImpl>(image, intrinsics, extrinsics, takeOver, mirror, orientation);
}

// Checks the frame here, then hands it to the pointer overload along with the Image's own
// intrinsics, extrinsics, mirror and orientation.
std::shared_ptr<ImageData> ImageData::create_image(const Image& image, bool takeOver) {
  // The stages cannot split or convert an empty picture.
  if (image.image.width == 0 || image.image.height == 0) {
    throw ZvException("Invalid image: a side of 0.", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Copying width x height pixels from null would read unmapped memory.
  if (image.image.data == nullptr) {
    throw ZvException("Invalid image: no pixels.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return create_image(&image.image, image.intrinsics, image.extrinsics, takeOver, image.mirror, image.orientation);
}

}  // namespace zolvex
