// Functions here use AVX-512: call them only where the CPU has it. Headers
// come before the target switch, so no inline function of theirs is built
// for AVX-512 and then shared with the plain code.
#include <immintrin.h>

#include "compat/zld/mesh_input_wide.h"

// GCC 12 reads the intrinsics' undefined-vector idiom as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC target("avx512f")
#endif

namespace zld {
namespace {

// Index vectors that turn 16 red, 16 green and 16 blue values into 48
// values in pixel order: first red or green, then blue.
struct Interleave {
  // first[v] takes the red and green of each slot of output vector v from channel[0] and
  // channel[1] (an index of 16 or more names the second source) and puts 0 where blue belongs;
  // second[v] keeps those slots and brings blue in from channel[2].
  __m512i first[3], second[3];
};

Interleave make_interleave() {
  alignas(64) int32_t first[3][16], second[3][16];
  for (int v = 0; v < 3; ++v) {
    for (int p = 0; p < 16; ++p) {
      // Output float e of the 48 is channel e % 3 of pixel e / 3: for v = 1, p = 0, e = 16 is
      // green of pixel 5, so first gets 21 and second keeps slot 0.
      const int e = 16 * v + p, pixel = e / 3, channel = e % 3;
      first[v][p] = channel == 0 ? pixel : channel == 1 ? 16 + pixel : 0;
      second[v][p] = channel == 2 ? 16 + pixel : p;
    }
  }
  Interleave il;
  for (int v = 0; v < 3; ++v) {
    il.first[v] = _mm512_load_si512(first[v]);
    il.second[v] = _mm512_load_si512(second[v]);
  }
  return il;
}

}  // namespace

int warp_row_avx512(const WarpSource& src, int x0, int y0, const int* dx, const int* dy, int cols, float* out) {
  // Below 2 pixels on a side no 2 x 2 block fits, so the whole row is left to the caller's
  // warp_pixel loop.
  if (src.width < 2 || src.height < 2) return 0;
  // Built on the first call and shared by every later one; C++ makes the static's initialisation
  // thread-safe.
  static const Interleave il = make_interleave();
  const __m512i vx0 = _mm512_set1_epi32(x0), vy0 = _mm512_set1_epi32(y0);
  const __m512i last_x = _mm512_set1_epi32(src.width - 1), last_y = _mm512_set1_epi32(src.height - 1);
  const __m512i step = _mm512_set1_epi32(static_cast<int>(src.step)), three = _mm512_set1_epi32(3);
  const __m512i two = _mm512_set1_epi32(2), byte = _mm512_set1_epi32(0xFF), tab = _mm512_set1_epi32(kTabMask);
  const __m512i full = _mm512_set1_epi32(1 << kTabBits), half = _mm512_set1_epi32(1 << (kWeightBits - 1));
  const __m512i lowest = _mm512_set1_epi32(-32768), highest = _mm512_set1_epi32(32767);
  const __m512 scale = _mm512_set1_ps(kUnitScale);
  int x = 0;
  for (; x + 16 <= cols; x += 16) {
    // The 32-bit adds wrap as add_wrap does on the plain path; shifting by 5 turns 1/1024 pixel
    // into the 1/32 pixel that warp_pixel takes.
    const __m512i fx = _mm512_srai_epi32(_mm512_add_epi32(vx0, _mm512_loadu_si512(dx + x)), 10 - kTabBits);
    const __m512i fy = _mm512_srai_epi32(_mm512_add_epi32(vy0, _mm512_loadu_si512(dy + x)), 10 - kTabBits);
    const __m512i sx = _mm512_min_epi32(_mm512_max_epi32(_mm512_srai_epi32(fx, kTabBits), lowest), highest);
    const __m512i sy = _mm512_min_epi32(_mm512_max_epi32(_mm512_srai_epi32(fy, kTabBits), lowest), highest);
    // Compared as unsigned, a negative sx becomes huge, so one test keeps 0 <= sx <= width - 2,
    // which puts the right and bottom taps inside too.
    const __mmask16 inside = _mm512_cmplt_epu32_mask(sx, last_x) & _mm512_cmplt_epu32_mask(sy, last_y);
    // One lane outside sends all 16 through warp_pixel, which reads black off the frame, so the
    // gathers below only run inside it.
    if (inside != 0xFFFF) {
      alignas(64) int32_t px[16], py[16];
      _mm512_store_si512(px, fx);
      _mm512_store_si512(py, fy);
      for (int k = 0; k < 16; ++k) warp_pixel(src, px[k], py[k], out + 3 * (x + k));
      continue;
    }
    const __m512i ax = _mm512_and_si512(fx, tab), ay = _mm512_and_si512(fy, tab);
    const __m512i bx = _mm512_sub_epi32(full, ax), by = _mm512_sub_epi32(full, ay);
    // Weights as in warp_pixel, summing to 32^3 = 2^15: for ax = 8, ay = 0, w00 = 24 * 32 * 32 =
    // 24576 and w01 = 8192.
    const __m512i w00 = _mm512_slli_epi32(_mm512_mullo_epi32(bx, by), 5);
    const __m512i w01 = _mm512_slli_epi32(_mm512_mullo_epi32(ax, by), 5);
    const __m512i w10 = _mm512_slli_epi32(_mm512_mullo_epi32(bx, ay), 5);
    const __m512i w11 = _mm512_slli_epi32(_mm512_mullo_epi32(ax, ay), 5);
    // Four bytes from each tap's first byte; the right taps from one byte
    // before, so no read passes the 2 x 2 block.
    const __m512i top = _mm512_add_epi32(_mm512_mullo_epi32(sy, step), _mm512_mullo_epi32(sx, three));
    const __m512i bottom = _mm512_add_epi32(top, step);
    const __m512i g00 = _mm512_i32gather_epi32(top, src.data, 1);
    // Two bytes after the left tap come its blue and the right tap's red, green and blue; shifting
    // by 8 drops that blue, leaving red in byte 0 as in g00.
    const __m512i g01 = _mm512_srli_epi32(_mm512_i32gather_epi32(_mm512_add_epi32(top, two), src.data, 1), 8);
    const __m512i g10 = _mm512_i32gather_epi32(bottom, src.data, 1);
    const __m512i g11 = _mm512_srli_epi32(_mm512_i32gather_epi32(_mm512_add_epi32(bottom, two), src.data, 1), 8);
    __m512 channel[3];
    for (int c = 0; c < 3; ++c) {
      const __m128i shift = _mm_cvtsi32_si128(8 * c);
      const __m512i p00 = _mm512_mullo_epi32(_mm512_and_si512(_mm512_srl_epi32(g00, shift), byte), w00);
      const __m512i p01 = _mm512_mullo_epi32(_mm512_and_si512(_mm512_srl_epi32(g01, shift), byte), w01);
      const __m512i p10 = _mm512_mullo_epi32(_mm512_and_si512(_mm512_srl_epi32(g10, shift), byte), w10);
      const __m512i p11 = _mm512_mullo_epi32(_mm512_and_si512(_mm512_srl_epi32(g11, shift), byte), w11);
      const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(p00, p01), _mm512_add_epi32(p10, p11));
      // Adding 2^14 and shifting by 15 gives the rounded 8-bit value; the sum stays below 255 *
      // 2^15, well within 32 bits.
      const __m512i value = _mm512_srai_epi32(_mm512_add_epi32(sum, half), kWeightBits);
      channel[c] = _mm512_mul_ps(_mm512_cvtepi32_ps(value), scale);
    }
    float* o = out + 3 * x;
    // The channels are planar; each pair of permutes fills 16 of these 16 pixels' 48 interleaved
    // floats.
    for (int v = 0; v < 3; ++v) {
      const __m512 mixed = _mm512_permutex2var_ps(channel[0], il.first[v], channel[1]);
      _mm512_storeu_ps(o + 16 * v, _mm512_permutex2var_ps(mixed, il.second[v], channel[2]));
    }
  }
  // A multiple of 16; the caller finishes the rest one pixel at a time.
  return x;
}

}  // namespace zld

#if defined(__clang__)
#pragma clang attribute pop
#endif
