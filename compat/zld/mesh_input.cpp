#include "compat/zld/mesh_input.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "compat/zld/mesh_input_wide.h"

namespace zld {
namespace {

// Sampling positions are fixed point: 10 fraction bits for the affine sums,
// of which 5 select one of 32 x 32 weight sets; weights sum to 2^15.
constexpr int kAbBits = 10;
constexpr double kAbScale = 1 << kAbBits;
constexpr int kRoundDelta = (1 << kAbBits) / (1 << kTabBits) / 2;

// Round to nearest, ties to even; out of range gives INT_MIN (the
// instruction's own answer, as OpenCV's rounding gives).
inline int round_int(double v) { return _mm_cvtsd_si32(_mm_set_sd(v)); }

// Two's-complement wrap, as the 32-bit vector adds do.
inline int add_wrap(int a, int b) {
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

bool cpu_has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

}  // namespace

void warp_pixel(const WarpSource& src, int fx_fixed, int fy_fixed, float* out3) {
  const int sx = std::clamp(fx_fixed >> kTabBits, -32768, 32767);
  const int sy = std::clamp(fy_fixed >> kTabBits, -32768, 32767);
  const int ax = fx_fixed & kTabMask, ay = fy_fixed & kTabMask;
  const int w00 = (32 - ax) * (32 - ay) * 32, w01 = ax * (32 - ay) * 32;
  const int w10 = (32 - ax) * ay * 32, w11 = ax * ay * 32;
  // Taps outside the frame read black.
  auto tap = [&](int tx, int ty, int c) -> int {
    if (tx < 0 || ty < 0 || tx >= src.width || ty >= src.height) return 0;
    return src.data[static_cast<std::size_t>(ty) * src.step + static_cast<std::size_t>(tx) * 3 + c];
  };
  for (int c = 0; c < 3; ++c) {
    const int sum =
        tap(sx, sy, c) * w00 + tap(sx + 1, sy, c) * w01 + tap(sx, sy + 1, c) * w10 + tap(sx + 1, sy + 1, c) * w11;
    out3[c] = static_cast<float>((sum + (1 << (kWeightBits - 1))) >> kWeightBits) * kUnitScale;
  }
}

void warp_to_unit_floats(const cv::Mat& frame, const cv::Matx23f& to_frame, int cols, int rows, float* out) {
  CV_Assert(frame.type() == CV_8UC3);
  const double m[6] = {to_frame(0, 0), to_frame(0, 1), to_frame(0, 2),
                       to_frame(1, 0), to_frame(1, 1), to_frame(1, 2)};
  const WarpSource src{frame.data, frame.step[0], frame.cols, frame.rows};
  // Byte offsets must fit 32 bits for the vector gathers. Without AVX-512,
  // OpenCV's vector code beats a pixel at a time, and gives the same values.
  if (!cpu_has_avx512() || src.step * static_cast<std::size_t>(src.height) >= (std::size_t{1} << 31)) {
    thread_local cv::Mat crop;  // reused frame after frame
    cv::warpAffine(frame, crop, to_frame, cv::Size(cols, rows), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::Mat floats(rows, cols, CV_32FC3, out);
    crop.convertTo(floats, CV_32FC3, 1.0 / 255.0);
    return;
  }
  // The x terms of the positions are the same on every row; both terms are
  // in units of 1/32 pixel from here on.
  std::vector<int> dx(static_cast<std::size_t>(cols)), dy(static_cast<std::size_t>(cols));
  for (int x = 0; x < cols; ++x) {
    dx[static_cast<std::size_t>(x)] = round_int(m[0] * x * kAbScale);
    dy[static_cast<std::size_t>(x)] = round_int(m[3] * x * kAbScale);
  }
  for (int y = 0; y < rows; ++y) {
    const int x0 = add_wrap(round_int((m[1] * y + m[2]) * kAbScale), kRoundDelta);
    const int y0 = add_wrap(round_int((m[4] * y + m[5]) * kAbScale), kRoundDelta);
    float* row = out + static_cast<std::size_t>(y) * cols * 3;
    for (int x = warp_row_avx512(src, x0, y0, dx.data(), dy.data(), cols, row); x < cols; ++x) {
      warp_pixel(src, add_wrap(x0, dx[static_cast<std::size_t>(x)]) >> (kAbBits - kTabBits),
                 add_wrap(y0, dy[static_cast<std::size_t>(x)]) >> (kAbBits - kTabBits), row + 3 * x);
    }
  }
}

}  // namespace zld
