#pragma once

// Pieces of the V4L2 backend that need no device, for tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compat/capture/backend.h"

namespace capture::v4l2 {

// A mode as the kernel lists it.
struct KernelMode {
  uint32_t pixelformat = 0;  // V4L2_PIX_FMT_*
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

// What the camera offers for the kernel's modes, in their order: NV12 as
// "NV12", YUYV as "NV12" too (converted while capturing) unless the device
// has the same NV12 mode itself, MJPEG as "MJPG"; other formats keep their
// four characters (the camera refuses them).
std::vector<NativeMode> offered_modes(const std::vector<KernelMode>& modes);

// The kernel mode to stream for an offered one; false when there is none.
bool kernel_mode_for(const std::vector<KernelMode>& modes, const NativeMode& offered, KernelMode* out);

// YUYV rows (`stride` bytes apart) to a tight NV12 frame of width x height
// (both even): luma copied, chroma averaged over each pair of rows.
void yuyv_to_nv12(const uint8_t* yuyv, size_t stride, uint32_t width, uint32_t height, uint8_t* nv12);

// An NV12 frame with `stride` bytes per row (both planes) to a tight one.
void repack_nv12(const uint8_t* nv12, size_t stride, uint32_t width, uint32_t height, uint8_t* out);

}  // namespace capture::v4l2
