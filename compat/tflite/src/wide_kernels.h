// Kernels written for AVX-512 (built in a file of their own with the
// instruction set enabled; call them only where the CPU has it). They stand
// in for XNNPACK operators and give XNNPACK's values bit for bit; callers
// run them with denormals flushed, as XNNPACK does.
#pragma once

#include <cstdint>

namespace tflrt {

bool cpuHasAvx512();

// A 3x3 depthwise convolution (one filter per channel, channels a multiple
// of 16), NHWC, stride 1 or 2, dilation 1, output clamped to [lo, hi].
struct Depthwise3x3 {
  int batch, inH, inW, channels, outH, outW, stride, padTop, padLeft;
  const float* in;
  const float* weights;  // [3][3][channels]
  const float* bias;     // null for none
  float lo, hi;
  float* out;
};
void depthwise3x3Avx512(const Depthwise3x3& d);

// out = PReLU(clamp(a + b, lo, hi)), one slope per channel, over
// pixels x channels values.
void addThenPreluAvx512(const float* a, const float* b, const float* slope, float* out, int64_t pixels,
                        int64_t channels, float lo, float hi);

}  // namespace tflrt
