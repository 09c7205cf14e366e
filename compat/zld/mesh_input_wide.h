// The mesh input's sampling, shared by the plain and the AVX-512 code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zld {

constexpr int kTabBits = 5;
constexpr int kTabMask = (1 << kTabBits) - 1;
constexpr int kWeightBits = 15;
constexpr float kUnitScale = static_cast<float>(1.0 / 255.0);

struct WarpSource {
  const uint8_t* data;  // 8-bit RGB
  std::size_t step;
  int width, height;
};

// One output pixel at a position in 1/32 pixel (x, y), any position.
void warp_pixel(const WarpSource& src, int fx_fixed, int fy_fixed, float* out3);

// Output pixels of one row, 16 at a time, while their positions (x0 + dx[x],
// y0 + dy[x], in 1/1024 pixel) lie inside the frame; blocks that reach
// outside go through warp_pixel. Returns how many pixels it wrote (a
// multiple of 16). Only for CPUs with AVX-512.
int warp_row_avx512(const WarpSource& src, int x0, int y0, const int* dx, const int* dy, int cols, float* out);

}  // namespace zld
