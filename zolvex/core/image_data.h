#pragma once

#include <cstdint>
#include <memory>

#include "zolvex/core/types.h"
#include "zolvex/image.h"

namespace zolvex {

// A camera known only by its frame size: a pinhole with focal length `focal`
// (pixels) and the principal point at the frame's centre.
inline ZvIntrinsics_struct centred_pinhole(int width, int height, float focal) {
  ZvIntrinsics_struct k{};
  const float m[9] = {focal, 0, width / 2.0f, 0, focal, height / 2.0f, 0, 0, 1};
  for (int i = 0; i < 9; ++i) k.camera_matrix[i] = m[i];
  k.width = width;
  k.height = height;
  return k;
}

// One camera image of a record. Luma-first input (NV12 and formats 4 to 6)
// is reduced on entry to an owned Y8 image, turned to the device orientation
// and then mirrored, so stages only ever see BGR or Y8. Immutable apart from
// the crop region, which the record's builder sets before sharing it.
class ImageData {
 public:
  virtual ~ImageData() = default;
  // Deep copy with private pixels.
  virtual std::shared_ptr<ImageData> clone() const = 0;
  virtual ZvIntrinsics_struct get_intrinsics() const = 0;
  virtual ZvExtrinsics_struct get_extrinsics() const = 0;
  virtual std::uint32_t get_width() const = 0;
  virtual std::uint32_t get_height() const = 0;
  virtual const std::uint8_t* get_data() const = 0;
  virtual double get_timestamp() const = 0;
  virtual ZvImageFormat_enum get_image_format() const = 0;
  virtual void set_image_crop_roi(ZvBoundingBox_struct roi) = 0;
  virtual ZvBoundingBox_struct get_image_crop_roi() const = 0;
  virtual std::uint32_t get_data_size() const = 0;

  // takeOver: the caller hands over a buffer made with new[] in this
  // library's runtime, which the image frees (also after a luma reduction).
  // Only for internal producers; never for buffers from outside callers.
  // Without takeOver BGR and Y8 pixels are copied (a null buffer gives an
  // image without pixels). A null image or null luma-first pixels: status 2;
  // format 3 or above 6 without takeOver: status 5; orientation above 3 for
  // luma-first input: status 3; images above 4 GiB: status 3.
  static std::shared_ptr<ImageData> create_image(const ZvImage_struct* image, const ZvIntrinsics_struct& intrinsics,
                                                 const ZvExtrinsics_struct& extrinsics, bool takeOver, bool mirror,
                                                 ZvDeviceOrientation_enum orientation);
  // An image of the class interface, with its own mirror flag and
  // orientation. Refuses an image that has a size but no pixels (status 3).
  static std::shared_ptr<ImageData> create_image(const Image& image, bool takeOver);
};

}  // namespace zolvex

// Bytes of a caller's image: BGR w*h*3, Y8 w*h, NV12 w*h*1.5 truncated.
// Other formats: status 5 "Not Supported format type"; above 4 GiB: status 3.
std::uint32_t calculate_data_size(const ZvImage_struct& image);
