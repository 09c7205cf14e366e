// 3x3 depthwise convolutions on the XNNPACK path give, bit for bit, what
// XNNPACK's own operator gives: the runtime may run them with a kernel of
// its own, and the landmark networks' results must not move by it.

#include "model_runner.h"
#include "model_zoo.h"

#include <gtest/gtest.h>
#include <xnnpack.h>

#include <cmath>
#include <limits>

using namespace tflbuild;

namespace {

// One layer: input geometry, stride, padding and activation, and whether a bias tensor is given.
struct Case {
  const char* name;
  int batch, height, width, channels, stride;
  Padding padding;
  Act act;
  bool bias;
};

// SAME gives ceil(in / stride) and VALID gives floor((in - 3) / stride) + 1 for the 3x3 kernel.
// For example, 25 at stride 2 gives 13 with SAME, and 10 at stride 2 gives (10 - 3 + 2) / 2 = 4
// with VALID.
int outSize(Padding padding, int in, int stride) {
  return padding == Padding::SAME ? (in + stride - 1) / stride : (in - 3 + stride) / stride;
}

// XNNPACK's depthwise operator on its own, in the runtime's geometry.
std::vector<float> byXnnpack(const Case& c, const std::vector<float>& in, const std::vector<float>& w,
                             const std::vector<float>& bias) {
  EXPECT_EQ(xnn_initialize(nullptr), xnn_status_success);
  const int outH = outSize(c.padding, c.height, c.stride), outW = outSize(c.padding, c.width, c.stride);
  // The total SAME padding that makes the output size come out right. For 25 at stride 2 it is 12
  // * 2 + 3 - 25 = 2, one on each side.
  auto pad = [&](int in, int out) { return c.padding == Padding::SAME ? std::max(0, (out - 1) * c.stride + 3 - in) : 0; };
  const int padH = pad(c.height, outH), padW = pad(c.width, outW);
  float lo = -std::numeric_limits<float>::infinity(), hi = std::numeric_limits<float>::infinity();
  // The bounds are left infinite when there is no activation, so the clamp changes nothing.
  if (c.act == Act::RELU) lo = 0;
  if (c.act == Act::RELU6) lo = 0, hi = 6;
  xnn_operator_t op = nullptr;
  // Padding goes top, right, bottom, left, and any odd extra pixel goes to the bottom and right.
  // There is one group per channel with one input and one output channel each, and the filter
  // keeps the {1, 3, 3, C} layout the model gets.
  EXPECT_EQ(xnn_create_convolution2d_nhwc_f32(padH / 2, padW - padW / 2, padH - padH / 2, padW / 2, 3, 3, c.stride,
                                              c.stride, 1, 1, c.channels, 1, 1, c.channels, c.channels, w.data(),
                                              c.bias ? bias.data() : nullptr, lo, hi, XNN_FLAG_DEPTHWISE_CONVOLUTION,
                                              &op),
            xnn_status_success);
  // Sixteen spare floats past the input and output give XNNPACK's kernels room past the end. They
  // are cut from out before it is returned.
  std::vector<float> padded(in.size() + 16), out(static_cast<size_t>(c.batch) * outH * outW * c.channels + 16);
  std::copy(in.begin(), in.end(), padded.begin());
  EXPECT_EQ(xnn_setup_convolution2d_nhwc_f32(op, c.batch, c.height, c.width, padded.data(), out.data(), nullptr),
            xnn_status_success);
  EXPECT_EQ(xnn_run_operator(op, nullptr), xnn_status_success);
  xnn_delete_operator(op);
  out.resize(out.size() - 16);
  return out;
}

TEST(Depthwise3x3, EqualsXnnpacksOperatorBitForBit) {
  const Case cases[] = {
      {"first layer of the mesh network", 1, 96, 96, 16, 1, Padding::SAME, Act::NONE, true},
      {"stride 2, odd sizes, RELU6", 1, 25, 33, 32, 2, Padding::SAME, Act::RELU6, true},
      {"valid padding without bias", 1, 17, 20, 48, 1, Padding::VALID, Act::NONE, false},
      {"stride 2, valid, RELU", 1, 10, 7, 16, 2, Padding::VALID, Act::RELU, true},
      {"two images", 2, 9, 9, 16, 1, Padding::SAME, Act::NONE, true},
      {"channels not a multiple of 16", 1, 8, 8, 20, 1, Padding::SAME, Act::NONE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fixed seeds make the inputs the same on every run of the case.
    const std::vector<float> in = seededValues(1, static_cast<size_t>(c.batch) * c.height * c.width * c.channels, -2, 2);
    const std::vector<float> w = seededValues(2, 9 * static_cast<size_t>(c.channels), -1, 1);
    const std::vector<float> bias = seededValues(3, static_cast<size_t>(c.channels), -0.5f, 0.5f);
    ModelBuilder b;
    const int x = b.input("x", {c.batch, c.height, c.width, c.channels});
    const int filter = b.constant("w", {1, 3, 3, c.channels}, w);
    const int biasTensor = c.bias ? b.constant("b", {c.channels}, bias) : kNoTensor;
    b.output(b.depthwiseConv2d(x, filter, biasTensor, c.padding, c.stride, c.stride, 1, c.act));
    ModelRunner runner(b.finish(), kTflrtDelegateXnnpack, 1);
    const std::vector<float> expected = byXnnpack(c, in, w, bias);
    // Two runs on one runner check that a repeat run gives the same bits as the first.
    for (int run = 0; run < 2; ++run) {
      const std::vector<float> got = runner.run({in})[0];
      ASSERT_EQ(got.size(), expected.size());
      int differing = 0;
      // Exact float inequality: one differing bit in any element counts.
      for (size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i];
      EXPECT_EQ(differing, 0);
    }
  }
}

}  // namespace
