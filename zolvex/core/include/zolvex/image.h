#pragma once

#include "zolvex/zv_types.h"

// Default visibility, so that templates over these types (common::ZvVector)
// are exported from the library like the templates themselves.
#pragma GCC visibility push(default)

namespace zolvex {

// One camera image handed to a detector, with its camera model. The library
// copies the pixels during the call; the caller keeps its buffer.
// Value-initialised (Image{}), every field is zero and the pixels are null.
struct Image {
  ZvImage_struct image;
  ZvIntrinsics_struct intrinsics;
  ZvExtrinsics_struct extrinsics;
  bool mirror;  // mirror left-right (applies to luma-first input)
  ZvDeviceOrientation_enum orientation;
};

}  // namespace zolvex

#pragma GCC visibility pop
