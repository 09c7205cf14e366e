/*
 * Builds the fixed set of test models. operatorModels gives one small model per operator form
 * (padding, stride, activation, broadcast, mask and resize variants), and networkModels gives a
 * few multi-layer networks. Each model is assembled with a ModelBuilder, gets its inputs and
 * outputs marked, and is serialized by finish() into bytes paired with a name. Constant weights
 * come from seededValues through a Zoo whose seed counter starts at 1 for every model and advances
 * once per weight tensor, so a model's weights do not depend on which other models were built
 * before it.
 */
#include "model_zoo.h"

#include <functional>

namespace tflbuild {

// The seed is first spread by a multiplication, then a linear congruential step (unsigned
// wraparound modulo 2^32) advances the state once per value. The top 24 bits of the state, divided
// by 2^24, give a fraction in [0, 1) that is mapped onto [lo, hi). For example, s >> 8 equal to
// 2^23 gives 0.5, so the default range yields -0.5 + 1.0 * 0.5 = 0.
std::vector<float> seededValues(uint32_t seed, size_t count, float lo, float hi) {
  std::vector<float> v(count);
  uint32_t s = seed * 2654435761u + 12345u;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = lo + (hi - lo) * static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
  }
  return v;
}

namespace {

using BuiltinOp = BuiltinOperator;

// Product of the dimensions: {4, 3, 3, 3} gives 108, an empty shape (a scalar) gives 1, and any
// zero dimension gives 0.
int64_t countOf(const Shape& s) {
  int64_t n = 1;
  for (int32_t d : s) n *= d;
  return n;
}

// Holds the next seed for one model. Each weights() call uses it and then increments it, so
// tensors in the same model get different values, and inserting a weight call shifts the values of
// every later weight.
struct Zoo {
  uint32_t seed = 1;
  // An unnamed constant of `shape` whose values are uniform in [-scale, scale).
  int weights(ModelBuilder& b, const Shape& shape, float scale = 0.5f) {
    return b.constant("", shape, seededValues(seed++, static_cast<size_t>(countOf(shape)), -scale, scale));
  }
};

// Creates a fresh builder and Zoo for each model, so seeds restart at 1. The builder has one input
// named "x", and body returns the tensor that becomes the only output.
ZooModel single(const std::string& name, const Shape& inShape, const std::function<int(ModelBuilder&, Zoo&, int)>& body) {
  ModelBuilder b;
  Zoo z;
  int x = b.input("x", inShape);
  b.output(body(b, z, x));
  return {name, b.finish()};
}

}  // namespace

std::vector<ZooModel> operatorModels() {
  std::vector<ZooModel> m;
  const Shape img{1, 6, 7, 3};
  // Each padding and stride pair adds four models on the 1x6x7x3 image. Odd sizes make SAME and
  // VALID differ: a 3-wide window at stride 2 over a height of 6 gives (6 - 3) / 2 + 1 = 2 rows
  // under VALID and ceil(6 / 2) = 3 under SAME. The depthwise multiplier 2 turns 3 channels into
  // the 6 in its {1, 3, 3, 6} weights.
  for (auto padding : {Padding::SAME, Padding::VALID}) {
    const std::string p = padding == Padding::SAME ? "same" : "valid";
    for (int stride : {1, 2}) {
      m.push_back(single("conv_" + p + "_s" + std::to_string(stride), img, [=](ModelBuilder& b, Zoo& z, int x) {
        return b.conv2d(x, z.weights(b, {4, 3, 3, 3}), z.weights(b, {4}), padding, stride, stride, Act::RELU);
      }));
      m.push_back(single("depthwise_" + p + "_s" + std::to_string(stride), img, [=](ModelBuilder& b, Zoo& z, int x) {
        return b.depthwiseConv2d(x, z.weights(b, {1, 3, 3, 6}), z.weights(b, {6}), padding, stride, stride, 2);
      }));
      m.push_back(single("maxpool_" + p + "_s" + std::to_string(stride), img, [=](ModelBuilder& b, Zoo&, int x) {
        return b.maxPool(x, 3, 2, stride, stride, padding);
      }));
      m.push_back(single("avgpool_" + p + "_s" + std::to_string(stride), img, [=](ModelBuilder& b, Zoo&, int x) {
        return b.averagePool(x, 3, 3, stride, stride, padding, Act::RELU6);
      }));
    }
  }
  m.push_back(single("conv_even_same_s2", {1, 8, 8, 2}, [](ModelBuilder& b, Zoo& z, int x) {
    return b.conv2d(x, z.weights(b, {3, 4, 4, 2}), z.weights(b, {3}), Padding::SAME, 2, 2);
  }));
  m.push_back(single("conv_dilated", {1, 9, 9, 2}, [](ModelBuilder& b, Zoo& z, int x) {
    return b.conv2d(x, z.weights(b, {3, 3, 3, 2}), z.weights(b, {3}), Padding::SAME, 1, 1, Act::RELU_N1_TO_1, 2, 2);
  }));
  // Fully connected weights are {outputs, inputs}, and their second dimension matches the input's
  // last one (5 here, 6 below).
  m.push_back(single("fc_bias", {2, 5}, [](ModelBuilder& b, Zoo& z, int x) {
    return b.fullyConnected(x, z.weights(b, {3, 5}), z.weights(b, {3}), Act::RELU);
  }));
  m.push_back(single("fc_no_bias", {1, 2, 6}, [](ModelBuilder& b, Zoo& z, int x) {
    return b.fullyConnected(x, z.weights(b, {4, 6}), kNoTensor);
  }));
  m.push_back(single("fc_keep_dims", {1, 2, 6}, [](ModelBuilder& b, Zoo& z, int x) {
    return b.fullyConnected(x, z.weights(b, {4, 6}), z.weights(b, {4}), Act::NONE, true);
  }));
  for (auto [name, op] : {std::pair{"add", BuiltinOp::ADD}, {"sub", BuiltinOp::SUB}, {"mul", BuiltinOp::MUL},
                          {"maximum", BuiltinOp::MAXIMUM}, {"minimum", BuiltinOp::MINIMUM},
                          {"squared_difference", BuiltinOp::SQUARED_DIFFERENCE}}) {
    // Input {2, 1, 3, 4} against a {3, 1, 4} constant broadcasts in both directions: the shapes
    // align from the right, so the input's 1 grows to 3, the constant's 1 grows to 3, and the
    // result is {2, 3, 3, 4}.
    m.push_back(single(std::string(name) + "_broadcast", {2, 1, 3, 4}, [op = op](ModelBuilder& b, Zoo& z, int x) {
      return b.binary(op, x, z.weights(b, {3, 1, 4}));
    }));
  }
  m.push_back(single("div_broadcast", {2, 3, 4}, [](ModelBuilder& b, Zoo&, int x) {
    // The {4} divisor broadcasts over the last dimension. None of its values is zero, and the
    // negative one lets RELU clip some outputs.
    return b.binary(BuiltinOp::DIV, x, b.constant("d", {4}, {0.5f, -2.f, 4.f, 1.5f}), Act::RELU);
  }));
  m.push_back(single("add_same_shape", {1, 4, 4, 2}, [](ModelBuilder& b, Zoo& z, int x) {
    return b.binary(BuiltinOp::ADD, x, z.weights(b, {1, 4, 4, 2}), Act::RELU6);
  }));
  for (auto [name, op] : {std::pair{"relu", BuiltinOp::RELU}, {"relu6", BuiltinOp::RELU6},
                          {"relu_n1_to_1", BuiltinOp::RELU_N1_TO_1}, {"logistic", BuiltinOp::LOGISTIC},
                          {"tanh", BuiltinOp::TANH}, {"hard_swish", BuiltinOp::HARD_SWISH}, {"exp", BuiltinOp::EXP},
                          {"abs", BuiltinOp::ABS}, {"neg", BuiltinOp::NEG}, {"square", BuiltinOp::SQUARE},
                          {"elu", BuiltinOp::ELU}, {"floor", BuiltinOp::FLOOR}, {"ceil", BuiltinOp::CEIL},
                          {"sin", BuiltinOp::SIN}, {"cos", BuiltinOp::COS}}) {
    // The input is multiplied by a scalar 6 (an empty shape broadcasts to every element), so an
    // input in [-0.5, 0.5) covers [-3, 3).
    m.push_back(single(name, {2, 3, 5}, [op = op](ModelBuilder& b, Zoo& z, int x) {
      // Scale into a range where the operator's interesting region lies.
      int scaled = b.binary(BuiltinOp::MUL, x, b.constant("", {}, {6.f}));
      (void)z;
      return b.unary(op, scaled);
    }));
  }
  for (auto [name, op] : {std::pair{"sqrt", BuiltinOp::SQRT}, {"rsqrt", BuiltinOp::RSQRT}, {"log", BuiltinOp::LOG}}) {
    m.push_back(single(name, {2, 5}, [op = op](ModelBuilder& b, Zoo&, int x) {
      // The argument is |x| + 0.25, which is at least 0.25, so sqrt, rsqrt and log never see zero
      // or a negative value.
      int positive = b.binary(BuiltinOp::ADD, b.unary(BuiltinOp::ABS, x), b.constant("", {1}, {0.25f}));
      return b.unary(op, positive);
    }));
  }
  m.push_back(single("leaky_relu", {3, 4}, [](ModelBuilder& b, Zoo&, int x) { return b.leakyRelu(x, 0.2f); }));
  m.push_back(single("softmax", {2, 7}, [](ModelBuilder& b, Zoo&, int x) { return b.softmax(x, 1.f); }));
  m.push_back(single("softmax_beta", {1, 2, 5}, [](ModelBuilder& b, Zoo&, int x) { return b.softmax(x, 0.5f); }));
  m.push_back(single("concat_axis3", {1, 2, 3, 2}, [](ModelBuilder& b, Zoo& z, int x) {
    // The same tensor x appears twice, giving 2 + 3 + 2 = 7 channels, for an output of {1, 2, 3,
    // 7}.
    return b.concat({x, z.weights(b, {1, 2, 3, 3}), x}, 3);
  }));
  m.push_back(single("concat_axis1_neg", {1, 2, 3, 2}, [](ModelBuilder& b, Zoo& z, int x) {
    // Along axis 1, 2 + 1 rows give {1, 3, 3, 2}. Axis -1 is then the last axis, where 2 + 1
    // channels give {1, 3, 3, 3}.
    int y = b.concat({x, z.weights(b, {1, 1, 3, 2})}, 1);
    return b.concat({y, z.weights(b, {1, 3, 3, 1})}, -1);
  }));
  m.push_back(single("reshape_squeeze_expand", {1, 2, 1, 6}, [](ModelBuilder& b, Zoo&, int x) {
    // The 12 elements reshape to {1, 3, 4}, with the -1 inferred as 4. Squeezing axis 0 gives {3,
    // 4}, and expanding at -1 gives {3, 4, 1}.
    int r = b.reshape(x, {1, 3, -1});
    int s = b.squeeze(r, {0});
    return b.expandDims(s, -1);
  }));
  m.push_back(single("mean_hw", {1, 4, 5, 3}, [](ModelBuilder& b, Zoo&, int x) { return b.mean(x, {1, 2}, false); }));
  m.push_back(single("mean_keep", {1, 4, 5, 3}, [](ModelBuilder& b, Zoo&, int x) { return b.mean(x, {1, 2}, true); }));
  m.push_back(single("mean_last", {1, 4, 5, 3}, [](ModelBuilder& b, Zoo&, int x) { return b.mean(x, {-1}, true); }));
  // Reduces two non-adjacent axes: {2, 4, 5, 3} becomes {4, 3}.
  m.push_back(single("mean_split_axes", {2, 4, 5, 3}, [](ModelBuilder& b, Zoo&, int x) { return b.mean(x, {0, 2}, false); }));
  m.push_back(single("prelu_channel", {1, 4, 5, 3}, [](ModelBuilder& b, Zoo& z, int x) {
    return b.prelu(x, z.weights(b, {1, 1, 3}));
  }));
  m.push_back(single("prelu_broadcast", {1, 4, 5, 3}, [](ModelBuilder& b, Zoo& z, int x) {
    // Aligned from the right, {4, 1, 1} varies along height and is shared across width and
    // channels.
    return b.prelu(x, z.weights(b, {4, 1, 1}));
  }));
  m.push_back(single("sum_axis1", {2, 3, 4}, [](ModelBuilder& b, Zoo&, int x) { return b.sum(x, {1}, false); }));
  m.push_back(single("pad", {1, 3, 3, 2}, [](ModelBuilder& b, Zoo&, int x) {
    // Read as (before, after) pairs per dimension, {1, 3, 3, 2} becomes {1, 6, 5, 3}. Below, padV2
    // gives {1, 5, 5, 2}, filled with -3.
    return b.pad(x, {0, 0, 1, 2, 2, 0, 0, 1});
  }));
  m.push_back(single("padv2", {1, 3, 3, 2}, [](ModelBuilder& b, Zoo&, int x) {
    return b.padV2(x, {0, 0, 1, 1, 0, 2, 0, 0}, -3.f);
  }));
  for (bool align : {false, true}) {
    for (bool half : {false, true}) {
      // Skipping the case where both flags are set leaves three variants: none (empty suffix),
      // align and half.
      if (align && half) continue;
      std::string suffix = align ? "_align" : half ? "_half" : "";
      m.push_back(single("resize_bilinear_up" + suffix, {1, 4, 5, 2}, [=](ModelBuilder& b, Zoo&, int x) {
        return b.resizeBilinear(x, 8, 10, align, half);
      }));
      m.push_back(single("resize_bilinear_down" + suffix, {1, 7, 9, 2}, [=](ModelBuilder& b, Zoo&, int x) {
        return b.resizeBilinear(x, 3, 4, align, half);
      }));
      m.push_back(single("resize_nearest_up" + suffix, {1, 4, 5, 2}, [=](ModelBuilder& b, Zoo&, int x) {
        return b.resizeNearest(x, 9, 7, align, half);
      }));
    }
  }
  for (auto padding : {Padding::SAME, Padding::VALID}) {
    const std::string p = padding == Padding::SAME ? "same" : "valid";
    m.push_back(single("transpose_conv_" + p + "_bias", {1, 3, 4, 2}, [=](ModelBuilder& b, Zoo& z, int x) {
      // Stride 2 under SAME doubles the size: 3x4 becomes 6x8. Under VALID the size is (n - 1) * 2
      // + kernel, so with a 3x3 kernel 3x4 becomes 7x9. The weights' first dimension, 3, is the
      // output's channel count.
      Shape out = padding == Padding::SAME ? Shape{1, 6, 8, 3} : Shape{1, 7, 9, 3};
      return b.transposeConv(x, z.weights(b, {3, 3, 3, 2}), z.weights(b, {3}), out, padding, 2, 2);
    }));
    m.push_back(single("transpose_conv_" + p, {1, 3, 3, 2}, [=](ModelBuilder& b, Zoo& z, int x) {
      // With a 4x4 kernel, VALID gives (3 - 1) * 2 + 4 = 8, and the single filter gives 1 output
      // channel.
      Shape out = padding == Padding::SAME ? Shape{1, 6, 6, 1} : Shape{1, 8, 8, 1};
      return b.transposeConv(x, z.weights(b, {1, 4, 4, 2}), kNoTensor, out, padding, 2, 2);
    }));
  }
  m.push_back(single("strided_slice", {2, 5, 6}, [](ModelBuilder& b, Zoo&, int x) {
    // Dimension 0 keeps 0 to 1 and dimension 1 keeps rows 1 and 3. Dimension 2 starts at -1 (index
    // 5) and steps by -2 toward the exclusive end 0, keeping 5, 3 and 1. The output is {2, 2, 3}.
    return b.stridedSlice(x, {0, 1, -1}, {2, 5, 0}, {1, 2, -2});
  }));
  m.push_back(single("strided_slice_masks_shrink", {3, 4, 5}, [](ModelBuilder& b, Zoo&, int x) {
    return b.stridedSlice(x, {1, 0, 1}, {0, 3, 0}, {1, 1, 2}, 0b010, 0b100, 0b001);
  }));
  m.push_back(single("dequantize_f16_conv", {1, 5, 5, 2}, [](ModelBuilder& b, Zoo& z, int x) {
    // 54 = 3 * 3 * 3 * 2 float16 values, converted to float before the convolution uses them.
    int w = b.dequantize(b.constantF16("w16", {3, 3, 3, 2}, seededValues(z.seed++, 54)));
    return b.conv2d(x, w, z.weights(b, {3}), Padding::SAME, 1, 1);
  }));
  m.push_back(single("dequantize_i8_per_channel", {1, 4, 4, 3}, [](ModelBuilder& b, Zoo& z, int x) {
    std::vector<int8_t> q;
    // 27 = 1 * 3 * 3 * 3 values in [-127, 127), truncated toward zero into int8. Each channel has
    // its own scale and a zero point of 0.
    for (float v : seededValues(z.seed++, 27, -127.f, 127.f)) q.push_back(static_cast<int8_t>(v));
    int w = b.dequantize(b.constantI8("w8", {1, 3, 3, 3}, q, {0.01f, 0.02f, 0.005f}, {0, 0, 0}, 3));
    return b.depthwiseConv2d(x, w, z.weights(b, {3}), Padding::VALID, 1, 1, 1);
  }));
  return m;
}

ZooModel gazeLikeModel() {
  ModelBuilder b;
  Zoo z;
  int x = b.input("eye", {1, 64, 64, 1});
  int channels = 1;
  for (int c : {16, 32, 32, 32}) {
    // SAME convolution keeps the size and each 2x2 stride-2 pool halves it, so 64 becomes 32, 16,
    // 8 and then 4. `channels` carries each layer's filter count into the next weights' last
    // dimension.
    x = b.conv2d(x, z.weights(b, {c, 3, 3, channels}, 0.3f), z.weights(b, {c}, 0.1f), Padding::SAME, 1, 1, Act::RELU);
    x = b.maxPool(x, 2, 2, 2, 2, Padding::VALID);
    channels = c;
  }
  x = b.reshape(x, {1, -1});
  // 4 * 4 * 32 = 512 flattened values must match the second dimension of these weights.
  x = b.fullyConnected(x, z.weights(b, {64, 4 * 4 * 32}, 0.1f), z.weights(b, {64}, 0.1f), Act::RELU);
  b.output(b.fullyConnected(x, z.weights(b, {2, 64}, 0.2f), z.weights(b, {2}, 0.1f)));
  return {"gaze_like", b.finish()};
}

std::vector<ZooModel> networkModels() {
  std::vector<ZooModel> m;
  m.push_back(gazeLikeModel());
  {
    // Encoder-decoder with skips, upsampling and a sigmoid mask.
    ModelBuilder b;
    Zoo z;
    int x = b.input("image", {1, 32, 32, 3});
    int e1 = b.conv2d(x, z.weights(b, {8, 3, 3, 3}), z.weights(b, {8}), Padding::SAME, 1, 1, Act::RELU);
    int e2 = b.conv2d(e1, z.weights(b, {16, 3, 3, 8}, 0.2f), z.weights(b, {16}), Padding::SAME, 2, 2, Act::RELU);
    int e3 = b.conv2d(e2, z.weights(b, {16, 3, 3, 16}, 0.2f), z.weights(b, {16}), Padding::SAME, 2, 2, Act::RELU);
    // Sizes along the way: e1 is 32x32x8, e2 is 16x16x16 and e3 is 8x8x16. u2 restores 16x16x16,
    // and concatenating it with e2 gives the 32 channels the depthwise {1, 3, 3, 32} weights
    // expect. Resizing to 32x32 and concatenating with e1 gives 40 channels for the final 1x1
    // convolution.
    int u2 = b.transposeConv(e3, z.weights(b, {16, 3, 3, 16}, 0.2f), z.weights(b, {16}), {1, 16, 16, 16},
                             Padding::SAME, 2, 2);
    int c2 = b.concat({u2, e2}, 3);
    int d2 = b.depthwiseConv2d(c2, z.weights(b, {1, 3, 3, 32}), z.weights(b, {32}), Padding::SAME, 1, 1, 1, Act::RELU);
    int u1 = b.resizeBilinear(d2, 32, 32, false, true);
    int c1 = b.concat({u1, e1}, -1);
    int logits = b.conv2d(c1, z.weights(b, {1, 1, 1, 40}, 0.2f), z.weights(b, {1}), Padding::VALID, 1, 1);
    b.output(b.unary(BuiltinOp::LOGISTIC, logits));
    m.push_back({"seg_like", b.finish()});
  }
  {
    // Compact classifier with float16 and int8 weights, pooling to a softmax.
    ModelBuilder b;
    Zoo z;
    int x = b.input("eye_crop", {1, 32, 32, 1});
    int w1 = b.dequantize(b.constantF16("w1", {8, 3, 3, 1}, seededValues(z.seed++, 72)));
    x = b.conv2d(x, w1, z.weights(b, {8}), Padding::SAME, 2, 2, Act::RELU6);
    std::vector<int8_t> q;
    // 72 = 1 * 3 * 3 * 8 depthwise values. Each of the 8 channels has its own scale in [0.002,
    // 0.01) and a zero point of 0.
    for (float v : seededValues(z.seed++, 72, -127.f, 127.f)) q.push_back(static_cast<int8_t>(v));
    std::vector<float> scales = seededValues(z.seed++, 8, 0.002f, 0.01f);
    int w2 = b.dequantize(b.constantI8("w2", {1, 3, 3, 8}, q, scales, std::vector<int64_t>(8, 0), 3));
    x = b.depthwiseConv2d(x, w2, z.weights(b, {8}), Padding::SAME, 1, 1, 1, Act::RELU);
    x = b.conv2d(x, z.weights(b, {16, 1, 1, 8}), z.weights(b, {16}), Padding::VALID, 1, 1, Act::RELU);
    // Stride 2 under SAME takes 16x16 to 8x8. The mean over height and width then leaves {1, 16}
    // for the 16-input dense layer.
    x = b.averagePool(x, 3, 3, 2, 2, Padding::SAME);
    x = b.mean(x, {1, 2}, false);
    x = b.fullyConnected(x, z.weights(b, {2, 16}), z.weights(b, {2}));
    b.output(b.softmax(x));
    m.push_back({"blink_like", b.finish()});
  }
  {
    // Two inputs, two outputs, and the less common operators in between.
    ModelBuilder b;
    Zoo z;
    int a = b.input("a", {1, 6, 6, 2});
    int c = b.input("c", {1, 1, 1, 2});
    int p = b.pad(a, {0, 0, 1, 1, 1, 1, 0, 0});
    int s = b.binary(BuiltinOp::MUL, p, c);
    int h = b.unary(BuiltinOp::HARD_SWISH, s);
    int l = b.leakyRelu(b.binary(BuiltinOp::SUB, h, z.weights(b, {2})), 0.1f);
    // The 8x8x2 padded tensor is sliced from 1 to 7 with step 2 on height and width, keeping
    // 3x3x2. Nearest resize then gives 6x6x2 = 72 values, matching the reshape to {1, 72}.
    int sl = b.stridedSlice(l, {0, 1, 1, 0}, {1, 7, 7, 2}, {1, 2, 2, 1});
    int pooled = b.averagePool(sl, 2, 2, 1, 1, Padding::SAME);
    int near = b.resizeNearest(pooled, 6, 6, false, true);
    int flat = b.reshape(near, {1, 72});
    int fc = b.unary(BuiltinOp::TANH, b.fullyConnected(flat, z.weights(b, {5, 72}, 0.1f), kNoTensor));
    b.output(b.softmax(fc));
    // The second output sums the channels with dimensions kept, giving {1, 6, 6, 1}. Outputs
    // follow the order of the output() calls, so the softmax comes first.
    b.output(b.sum(b.unary(BuiltinOp::EXP, near), {3}, true));
    m.push_back({"mixed", b.finish()});
  }
  return m;
}

}  // namespace tflbuild
