// Functions below the target switch use AVX-512: none may run before
// cpuHasAvx512(). Headers come first, so no inline function of theirs is
// built for AVX-512 and then shared with the plain code.
#include "wide_kernels.h"

#include <immintrin.h>

// GCC 12 reads the intrinsics' undefined-vector idiom as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tflrt {

bool cpuHasAvx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

}  // namespace tflrt

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC target("avx512f")
#endif

namespace tflrt {

namespace {

struct Taps {
  __m512 k0, k1, k2, k3, k4, k5, k6, k7, k8, bias, lo, hi;
};

// The sum in XNNPACK's order: column by column, top to bottom; tN is the
// tap of weight kN (row N / 3, column N % 3).
inline __m512 depthwiseSum(const Taps& k, __m512 t0, __m512 t3, __m512 t6, __m512 t1, __m512 t4, __m512 t7,
                           __m512 t2, __m512 t5, __m512 t8) {
  __m512 acc = _mm512_fmadd_ps(t0, k.k0, k.bias);
  acc = _mm512_fmadd_ps(t3, k.k3, acc);
  acc = _mm512_fmadd_ps(t6, k.k6, acc);
  acc = _mm512_fmadd_ps(t1, k.k1, acc);
  acc = _mm512_fmadd_ps(t4, k.k4, acc);
  acc = _mm512_fmadd_ps(t7, k.k7, acc);
  acc = _mm512_fmadd_ps(t2, k.k2, acc);
  acc = _mm512_fmadd_ps(t5, k.k5, acc);
  acc = _mm512_fmadd_ps(t8, k.k8, acc);
  return _mm512_min_ps(_mm512_max_ps(acc, k.lo), k.hi);
}

// A tap that may lie in the padding (a missing row, or a column outside).
inline __m512 edgeTap(const float* row, int ix, int width, int64_t channels) {
  return row != nullptr && ix >= 0 && ix < width ? _mm512_loadu_ps(row + ix * channels) : _mm512_setzero_ps();
}

// An output pixel whose window reaches into the padding.
inline void edgePixel(const Taps& k, const float* const rows[3], const Depthwise3x3& d, int ox, float* o) {
  const int64_t c = d.channels;
  const int ix = ox * d.stride - d.padLeft;
  _mm512_storeu_ps(o + ox * c, depthwiseSum(k, edgeTap(rows[0], ix, d.inW, c), edgeTap(rows[1], ix, d.inW, c),
                                            edgeTap(rows[2], ix, d.inW, c), edgeTap(rows[0], ix + 1, d.inW, c),
                                            edgeTap(rows[1], ix + 1, d.inW, c), edgeTap(rows[2], ix + 1, d.inW, c),
                                            edgeTap(rows[0], ix + 2, d.inW, c), edgeTap(rows[1], ix + 2, d.inW, c),
                                            edgeTap(rows[2], ix + 2, d.inW, c)));
}

float addPreluOne(float a, float b, float slope, float lo, float hi) {
  float v = a + b;
  v = lo < v ? v : lo;
  v = v < hi ? v : hi;
  return v < 0.f ? v * slope : v;
}

}  // namespace

// A 3x3 depthwise convolution walking the rows. XNNPACK's kernel reads
// nine pointers per output pixel from a table that, on the networks' first
// layers (96 x 96 x 16), outweighs the tensors and leaves the level-2 cache.
// Each sum is formed in XNNPACK's order (bias, then the taps column by
// column, a tap in the padding adding zero times its weight) and clamped as
// XNNPACK clamps.
void depthwise3x3Avx512(const Depthwise3x3& d) {
  const __m512 vlo = _mm512_set1_ps(d.lo), vhi = _mm512_set1_ps(d.hi), zero = _mm512_setzero_ps();
  const int64_t c = d.channels;
  const int64_t step = d.stride * c;  // between neighbouring output pixels' inputs
  for (int cb = 0; cb < d.channels; cb += 16) {
    const float* w = d.weights + cb;
    // Tap (row ky, column kx) has weight k.k{3 ky + kx}.
    const Taps k{_mm512_loadu_ps(w),         _mm512_loadu_ps(w + c),     _mm512_loadu_ps(w + 2 * c),
                 _mm512_loadu_ps(w + 3 * c), _mm512_loadu_ps(w + 4 * c), _mm512_loadu_ps(w + 5 * c),
                 _mm512_loadu_ps(w + 6 * c), _mm512_loadu_ps(w + 7 * c), _mm512_loadu_ps(w + 8 * c),
                 d.bias != nullptr ? _mm512_loadu_ps(d.bias + cb) : zero, vlo, vhi};
    for (int n = 0; n < d.batch; ++n) {
      for (int oy = 0; oy < d.outH; ++oy) {
        const float* rows[3];
        for (int ky = 0; ky < 3; ++ky) {
          const int iy = oy * d.stride - d.padTop + ky;
          rows[ky] = iy >= 0 && iy < d.inH ? d.in + ((int64_t{n} * d.inH + iy) * d.inW) * c + cb : nullptr;
        }
        float* o = d.out + ((int64_t{n} * d.outH + oy) * d.outW) * c + cb;
        // Output columns whose three input columns all lie inside.
        const int first = (d.padLeft + d.stride - 1) / d.stride;
        const int inside = (d.inW - 3 + d.padLeft) / d.stride + 1;
        const int last = inside < d.outW ? inside : d.outW;
        const bool allRows = rows[0] != nullptr && rows[1] != nullptr && rows[2] != nullptr;
        int ox = 0;
        if (!allRows || first >= last) {
          for (; ox < d.outW; ++ox) edgePixel(k, rows, d, ox, o);
          continue;
        }
        for (; ox < first; ++ox) edgePixel(k, rows, d, ox, o);
        const int64_t at = (int64_t{first} * d.stride - d.padLeft) * c;
        const float *p0 = rows[0] + at, *p1 = rows[1] + at, *p2 = rows[2] + at;
        for (; ox < last; ++ox, p0 += step, p1 += step, p2 += step) {
          _mm512_storeu_ps(o + ox * c, depthwiseSum(k, _mm512_loadu_ps(p0), _mm512_loadu_ps(p1), _mm512_loadu_ps(p2),
                                                    _mm512_loadu_ps(p0 + c), _mm512_loadu_ps(p1 + c),
                                                    _mm512_loadu_ps(p2 + c), _mm512_loadu_ps(p0 + 2 * c),
                                                    _mm512_loadu_ps(p1 + 2 * c), _mm512_loadu_ps(p2 + 2 * c)));
        }
        for (; ox < d.outW; ++ox) edgePixel(k, rows, d, ox, o);
      }
    }
  }
}

void addThenPreluAvx512(const float* a, const float* b, const float* slope, float* out, int64_t pixels,
                        int64_t channels, float lo, float hi) {
  const __m512 vlo = _mm512_set1_ps(lo), vhi = _mm512_set1_ps(hi), zero = _mm512_setzero_ps();
  for (int64_t p = 0; p < pixels; ++p, a += channels, b += channels, out += channels) {
    int64_t c = 0;
    for (; c + 16 <= channels; c += 16) {
      // max(lo, v) and min(hi, v) keep a NaN v.
      __m512 v = _mm512_add_ps(_mm512_loadu_ps(a + c), _mm512_loadu_ps(b + c));
      v = _mm512_min_ps(vhi, _mm512_max_ps(vlo, v));
      const __mmask16 negative = _mm512_cmp_ps_mask(v, zero, _CMP_LT_OQ);
      _mm512_storeu_ps(out + c, _mm512_mask_mul_ps(v, negative, v, _mm512_loadu_ps(slope + c)));
    }
    for (; c < channels; ++c) out[c] = addPreluOne(a[c], b[c], slope[c], lo, hi);
  }
}

}  // namespace tflrt

#if defined(__clang__)
#pragma clang attribute pop
#endif
