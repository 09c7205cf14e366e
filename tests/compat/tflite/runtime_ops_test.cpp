// Single-operator cases with values worked out by hand, chosen where a
// plausible mistake would show: TensorFlow's SAME padding with even sizes,
// half-pixel resizing, average pooling at edges, transposed-convolution bias,
// broadcasting and missing optional biases. Each runs on the reference
// kernels and on both delegates.
#include "model_runner.h"
#include "model_zoo.h"
#include "compat/tflite/used_outputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace tflbuild;
using ::testing::Pointwise;
using ::testing::FloatNear;

namespace {

std::vector<float> iota(int n, float start = 1.f) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + static_cast<float>(i);
  return v;
}

struct HandCase {
  const char* name;
  std::function<void(ModelBuilder&)> build;
  std::vector<std::vector<float>> inputs;
  std::vector<float> expected;
};

std::vector<HandCase> handCases() {
  return {
      // 4x4 input 1..16, 3x3 ones, stride 2, SAME: TensorFlow pads 0 before
      // and 1 after, so the first window is the top-left 3x3 block.
      {"conv_same_even_input_pads_after",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 4, 4, 1});
         b.output(b.conv2d(x, b.constant("w", {1, 3, 3, 1}, std::vector<float>(9, 1.f)), kNoTensor, Padding::SAME, 2, 2));
       },
       {iota(16)},
       {54, 45, 72, 54}},
      // Two filters (all ones, centre tap) with bias {0, -5} and RELU, then a
      // dense layer without bias.
      {"conv_valid_relu_then_dense_without_bias",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 4, 4, 1});
         std::vector<float> w(18, 0.f);
         for (int i = 0; i < 9; ++i) w[static_cast<size_t>(i)] = 1.f;
         w[9 + 4] = 1.f;
         int c = b.conv2d(x, b.constant("w", {2, 3, 3, 1}, w), b.constant("b", {2}, {0, -5}), Padding::VALID, 1, 1,
                          Act::RELU);
         int flat = b.reshape(c, {1, 8});
         b.output(b.fullyConnected(flat, b.constant("fc", {1, 8}, std::vector<float>(8, 0.5f)), kNoTensor));
       },
       {iota(16)},
       {160}},
      {"dense_with_bias",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 3});
         b.output(b.fullyConnected(x, b.constant("w", {2, 3}, {1, 2, 3, 4, 5, 6}), b.constant("b", {2}, {0.5f, -0.5f})));
       },
       {{1, 1, 1}},
       {6.5f, 14.5f}},
      // [0, 1] to width 4: half-pixel centres sample at -0.25, 0.25, 0.75, 1.25.
      {"resize_bilinear_half_pixel",
       [](ModelBuilder& b) { b.output(b.resizeBilinear(b.input("x", {1, 1, 2, 1}), 1, 4, false, true)); },
       {{0, 1}},
       {0, 0.25f, 0.75f, 1}},
      {"resize_bilinear_align_corners",
       [](ModelBuilder& b) { b.output(b.resizeBilinear(b.input("x", {1, 1, 2, 1}), 1, 4, true, false)); },
       {{0, 3}},
       {0, 1, 2, 3}},
      {"resize_bilinear_plain",
       [](ModelBuilder& b) { b.output(b.resizeBilinear(b.input("x", {1, 1, 2, 1}), 1, 4)); },
       {{0, 1}},
       {0, 0.5f, 1, 1}},
      {"resize_nearest_half_pixel",
       [](ModelBuilder& b) { b.output(b.resizeNearest(b.input("x", {1, 1, 3, 1}), 1, 2, false, true)); },
       {{10, 20, 30}},
       {10, 30}},
      // 3x3 input 1..9, 2x2 windows, stride 2, SAME: edge windows average only
      // the cells inside the input.
      {"average_pool_same_edges",
       [](ModelBuilder& b) { b.output(b.averagePool(b.input("x", {1, 3, 3, 1}), 2, 2, 2, 2, Padding::SAME)); },
       {iota(9)},
       {3, 4.5f, 7.5f, 9}},
      {"max_pool_same_edges",
       [](ModelBuilder& b) { b.output(b.maxPool(b.input("x", {1, 3, 3, 1}), 2, 2, 2, 2, Padding::SAME)); },
       {iota(9, -5)},
       {-1, 0, 2, 3}},
      // Each input pixel spreads over its own 2x2 block; the bias adds 10.
      {"transpose_conv_bias",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 2, 2, 1});
         b.output(b.transposeConv(x, b.constant("w", {1, 2, 2, 1}, {1, 1, 1, 1}), b.constant("b", {1}, {10}),
                                  {1, 4, 4, 1}, Padding::VALID, 2, 2));
       },
       {{1, 2, 3, 4}},
       {11, 11, 12, 12, 11, 11, 12, 12, 13, 13, 14, 14, 13, 13, 14, 14}},
      // Output 3 from input 2 with a 3-tap kernel, stride 2, SAME: padding 1
      // before, so output row 0 takes tap 1 of input row 0 and row 1 sums
      // tap 2 of input row 0 and tap 0 of input row 1.
      {"transpose_conv_same_crops_before",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 2, 1, 1});
         b.output(b.transposeConv(x, b.constant("w", {1, 3, 1, 1}, {1, 10, 100}), kNoTensor, {1, 3, 1, 1},
                                  Padding::SAME, 2, 1));
       },
       {{1, 2}},
       {10, 102, 20}},
      {"add_broadcast_row",
       [](ModelBuilder& b) {
         b.output(b.binary(BuiltinOperator::ADD, b.input("x", {2, 3}), b.constant("c", {3}, {10, 20, 30})));
       },
       {{1, 2, 3, 4, 5, 6}},
       {11, 22, 33, 14, 25, 36}},
      {"mul_broadcast_both_sides",
       [](ModelBuilder& b) {
         int a = b.input("a", {2, 1});
         b.output(b.binary(BuiltinOperator::MUL, a, b.input("b", {1, 3})));
       },
       {{1, 2}, {1, 2, 3}},
       {1, 2, 3, 2, 4, 6}},
      {"sub_broadcast_with_relu",
       [](ModelBuilder& b) {
         b.output(b.binary(BuiltinOperator::SUB, b.input("a", {1, 2, 2}), b.constant("c", {1, 2, 1}, {1, 5}),
                           Act::RELU));
       },
       {{0, 2, 4, 8}},
       {0, 1, 0, 3}},
      {"div_by_one_value_with_relu6",
       [](ModelBuilder& b) {
         b.output(b.binary(BuiltinOperator::DIV, b.input("x", {1, 2, 2}), b.constant("c", {1}, {-2}), Act::RELU6));
       },
       {{-20, -4, 1, 6}},
       {6, 2, 0, 0}},
      {"constant_first_minus_input",
       [](ModelBuilder& b) {
         b.output(b.binary(BuiltinOperator::SUB, b.constant("c", {1, 1, 3}, {1, 2, 3}), b.input("x", {1, 2, 3})));
       },
       {iota(6)},
       {0, 0, 0, -3, -3, -3}},
      {"prelu_one_slope_per_channel",
       [](ModelBuilder& b) {
         b.output(b.prelu(b.input("x", {1, 1, 3, 2}), b.constant("alpha", {1, 1, 2}, {0.5f, -2})));
       },
       {{-4, -4, 0, 3, 2, -1}},
       {-2, 8, 0, 3, 2, 2}},
      {"pad_channels_and_width",
       [](ModelBuilder& b) { b.output(b.pad(b.input("x", {1, 1, 2, 2}), {0, 0, 0, 0, 1, 0, 0, 2})); },
       {{1, 2, 3, 4}},
       {0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0}},
      {"relu_family_clamps",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 4});
         int relu = b.unary(BuiltinOperator::RELU, x);
         int relu6 = b.unary(BuiltinOperator::RELU6, x);
         int unit = b.unary(BuiltinOperator::RELU_N1_TO_1, x);
         b.output(b.concat({relu, relu6, unit}, 1));
       },
       {{-7, -0.5f, 0.5f, 7}},
       {0, 0, 0.5f, 7, 0, 0, 0.5f, 6, -1, -0.5f, 0.5f, 1}},
      {"sin_and_cos",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 3});
         b.output(b.concat({b.unary(BuiltinOperator::SIN, x), b.unary(BuiltinOperator::COS, x)}, 1));
       },
       {{0, 0.5f * 3.14159265f, -3.14159265f}},
       {0, 1, 0, 1, 0, -1}},
      {"mean_over_height_and_width",
       [](ModelBuilder& b) { b.output(b.mean(b.input("x", {1, 2, 2, 2}), {1, 2}, false)); },
       {iota(8)},
       {4, 5}},
      {"softmax_beta_half",
       [](ModelBuilder& b) { b.output(b.softmax(b.input("x", {1, 2}), 0.5f)); },
       {{0, 2.f * std::log(3.f)}},
       {0.25f, 0.75f}},
      {"strided_slice_reverse_with_shrink",
       [](ModelBuilder& b) { b.output(b.stridedSlice(b.input("x", {2, 4}), {1, -1}, {2, 0}, {1, -2}, 0, 0, 1)); },
       {iota(8)},
       {8, 6}},
      {"pad_channels_only_with_value",
       [](ModelBuilder& b) { b.output(b.padV2(b.input("x", {1, 1, 2, 2}), {0, 0, 0, 0, 0, 0, 1, 2}, -1)); },
       {{1, 2, 3, 4}},
       {-1, 1, 2, -1, -1, -1, 3, 4, -1, -1}},
      {"max_pool_halving_clamped",
       [](ModelBuilder& b) { b.output(b.maxPool(b.input("x", {1, 2, 4, 2}), 2, 2, 2, 2, Padding::VALID, Act::RELU6)); },
       {{-5, 1, -3, 9, -2, 0, -8, 0, -4, -1, -6, 2, -1, -7, 3, 0}},
       {0, 6, 3, 0}},
      {"max_pool_halving_leaves_the_odd_row_and_column",
       [](ModelBuilder& b) { b.output(b.maxPool(b.input("x", {1, 3, 5, 1}), 2, 2, 2, 2, Padding::VALID)); },
       {{1, 2, 3, 4, 50, 6, 7, 8, 9, 60, 70, 80, 90, 100, 110}},
       {7, 9}},
      {"pad_v2_with_value",
       [](ModelBuilder& b) { b.output(b.padV2(b.input("x", {1, 2}), {0, 0, 1, 2}, -1)); },
       {{5, 6}},
       {-1, 5, 6, -1, -1}},
      {"dequantized_float16_weights",
       [](ModelBuilder& b) {
         int w = b.dequantize(b.constantF16("w", {2, 2}, {0.5f, -2, 1024, 0.25f}));
         b.output(b.fullyConnected(b.input("x", {1, 2}), w, kNoTensor));
       },
       {{2, 1}},
       {-1, 2048.25f}},
      {"dequantized_int8_per_channel_weights",
       [](ModelBuilder& b) {
         int w = b.dequantize(b.constantI8("w", {2, 2}, {10, -4, 3, 7}, {0.5f, 2.f}, {2, -1}, 0));
         b.output(b.fullyConnected(b.input("x", {1, 2}), w, kNoTensor));
       },
       {{1, 1}},
       {4 - 3, 8 + 16}},
  };
}

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class HandComputed : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandComputed, EveryDelegateGivesTheHandValues) {
  const HandCase& c = GetParam();
  ModelBuilder b;
  c.build(b);
  auto bytes = b.finish();
  for (TflrtDelegateKind delegate : {kTflrtDelegateNone, kTflrtDelegateXnnpack, kTflrtDelegateGpu}) {
    SCOPED_TRACE(::testing::Message() << "delegate " << delegate);
    ModelRunner runner(bytes, delegate);
    auto out = runner.run(c.inputs);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(out[0], Pointwise(FloatNear(1e-5f), c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Operators, HandComputed, ::testing::ValuesIn(handCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Tensors written and read inside a run share memory once the last reader
// of one has run: a chain of eight 128 KB intermediates, one of them read
// again three steps later, needs about three blocks, not eight; and the
// results stay those of separate memory.
TEST(IntermediateMemory, TensorsShareMemoryOnlyWhenTheirLifetimesDoNotOverlap) {
  ModelBuilder b;
  const int x = b.input("x", {1, 64, 64, 8});
  const int one = b.constant("one", {1}, {1.f});
  const int a = b.binary(BuiltinOperator::ADD, x, one);                        // v + 1
  const int twice = b.binary(BuiltinOperator::MUL, a, b.constant("two", {1}, {2.f}));  // 2 (v + 1)
  int chain = b.binary(BuiltinOperator::ADD, a, twice);                        // 3 (v + 1)
  for (int i = 0; i < 6; ++i) chain = b.binary(BuiltinOperator::ADD, chain, one);
  b.output(chain);  // 3 (v + 1) + 6
  const auto bytes = b.finish();
  const std::vector<float> input = seededValues(3, 64 * 64 * 8, -1, 1);
  constexpr uint64_t kBlock = 64 * 64 * 8 * sizeof(float);
  for (TflrtDelegateKind delegate : {kTflrtDelegateNone, kTflrtDelegateXnnpack}) {
    SCOPED_TRACE(::testing::Message() << "delegate " << delegate);
    const uint64_t before = TflrtGetCounters().intermediate_bytes;
    {
      ModelRunner runner(bytes, delegate);
      const uint64_t held = TflrtGetCounters().intermediate_bytes - before;
      EXPECT_GE(held, 2 * kBlock);
      EXPECT_LE(held, 3 * kBlock + 3 * 128);
      for (int run = 0; run < 2; ++run) {
        const auto out = runner.run({input});
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), input.size());
        for (size_t i = 0; i < input.size(); i += 97) {
          EXPECT_NEAR(out[0][i], 3 * (input[i] + 1) + 6, 1e-5f) << i;
        }
      }
    }
    EXPECT_EQ(TflrtGetCounters().intermediate_bytes, before) << "freed with the interpreter";
  }
}

// Dequantized weights that XNNPACK packed into its own copy are dropped; the
// reference kernels keep reading them. Either way the results stay right
// run after run.
TEST(IntermediateMemory, DequantizedWeightsArePackedNotKeptTwice) {
  ModelBuilder b;
  const int w = b.dequantize(b.constantF16("w", {2, 2}, {0.5f, -2, 1024, 0.25f}));
  const int x = b.input("x", {1, 2});
  const int dense = b.fullyConnected(x, w, kNoTensor);
  b.output(dense);
  const auto bytes = b.finish();
  struct Case {
    TflrtDelegateKind delegate;
    uint64_t kept;
  };
  for (const Case& c : {Case{kTflrtDelegateNone, 4 * sizeof(float)}, Case{kTflrtDelegateXnnpack, 0}}) {
    SCOPED_TRACE(::testing::Message() << "delegate " << c.delegate);
    const uint64_t before = TflrtGetCounters().folded_bytes;
    {
      ModelRunner runner(bytes, c.delegate);
      EXPECT_EQ(TflrtGetCounters().folded_bytes - before, c.kept);
      for (int run = 0; run < 2; ++run) {
        auto out = runner.run({{2, 1}});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_THAT(out[0], Pointwise(FloatNear(1e-5f), std::vector<float>{-1, 2048.25f}));
      }
    }
    EXPECT_EQ(TflrtGetCounters().folded_bytes, before);
  }
}

// The heavy operators must actually reach XNNPACK, and whole networks must
// agree across the three paths.
TEST(DelegatePaths, WholeNetworksAgreeAndUseXnnpack) {
  for (const ZooModel& m : networkModels()) {
    SCOPED_TRACE(m.name);
    ModelRunner reference(m.bytes, kTflrtDelegateNone);
    std::vector<std::vector<float>> inputs;
    for (int i = 0; i < reference.inputCount(); ++i)
      inputs.push_back(seededValues(static_cast<uint32_t>(i + 7), reference.inputBytes(i) / sizeof(float), -1, 1));
    auto expected = reference.run(inputs);
    for (TflrtDelegateKind delegate : {kTflrtDelegateXnnpack, kTflrtDelegateGpu}) {
      uint64_t before = TflrtGetCounters().accelerated_nodes;
      ModelRunner runner(m.bytes, delegate);
      EXPECT_GT(TflrtGetCounters().accelerated_nodes, before) << "no node went to XNNPACK";
      auto out = runner.run(inputs);
      ASSERT_EQ(out.size(), expected.size());
      for (size_t o = 0; o < out.size(); ++o) {
        ASSERT_EQ(out[o].size(), expected[o].size());
        for (size_t i = 0; i < out[o].size(); ++i)
          ASSERT_NEAR(out[o][i], expected[o][i], 1e-5 * std::max(1.f, std::fabs(expected[o][i])))
              << "delegate " << delegate << " output " << o << " element " << i;
      }
    }
  }
}

// An input wider than the output shape implies, with a huge stride: XNNPACK
// would size its buffers for the uncropped output (found by fuzzing, where it
// asked for terabytes), so the node stays on the reference kernel.
TEST(DelegatePaths, TransposedConvolutionCroppedBeyondItsKernelStaysOnTheReference) {
  ModelBuilder b;
  int x = b.input("x", {1, 1, 3, 1});
  b.output(b.transposeConv(x, b.constant("w", {1, 1, 1, 1}, {2}), kNoTensor, {1, 1, 2, 1}, Padding::VALID, 1,
                           1 << 20));
  auto bytes = b.finish();
  uint64_t before = TflrtGetCounters().accelerated_nodes;
  ModelRunner runner(bytes, kTflrtDelegateXnnpack);
  EXPECT_EQ(TflrtGetCounters().accelerated_nodes, before);
  EXPECT_THAT(runner.run({{1, 2, 3}})[0], Pointwise(FloatNear(1e-6f), std::vector<float>{2, 0}));
}

TEST(DelegatePaths, SingleThreadedXnnpackMatchesFourThreads) {
  ZooModel m = gazeLikeModel();
  std::vector<std::vector<float>> inputs{seededValues(3, 64 * 64, 0, 1)};
  ModelRunner one(m.bytes, kTflrtDelegateXnnpack, 1);
  // Interpreters keep to one thread unless ZV_TFLITE_THREADS allows more.
  setenv("ZV_TFLITE_THREADS", "4", 1);
  ModelRunner four(m.bytes, kTflrtDelegateXnnpack, 4);
  unsetenv("ZV_TFLITE_THREADS");
  EXPECT_THAT(one.run(inputs)[0], Pointwise(FloatNear(1e-5f), four.run(inputs)[0]));
}

TEST(DelegatePaths, GpuDelegateSaysOnceThatItRunsOnTheCpu) {
  ZooModel m = gazeLikeModel();
  ModelRunner first(m.bytes, kTflrtDelegateGpu);
  ModelRunner second(m.bytes, kTflrtDelegateGpu);
  EXPECT_THAT(first.errors(), ::testing::HasSubstr("runs on the CPU"));
  EXPECT_EQ(second.errors(), "");
}

// Intermediates share memory once their last reader has run: a value read
// again far down the graph (a residual) must survive the nodes in between,
// whose outputs have other sizes and reuse what is free.
TEST(Invoke, ValuesReadLateSurviveTheMemoryTheirNeighboursReuse) {
  ModelBuilder b;
  int x = b.input("x", {1, 2, 2, 2});
  int a = b.binary(BuiltinOperator::ADD, x, b.constant("one", {1}, {1}));      // x + 1
  int wide = b.pad(a, {0, 0, 1, 1, 1, 1, 0, 0});                                // 4x4, zero border
  int pooled = b.maxPool(wide, 3, 3, 1, 1, Padding::VALID);                     // back to 2x2
  int doubled = b.binary(BuiltinOperator::MUL, pooled, b.constant("two", {1}, {2}));
  int again = b.binary(BuiltinOperator::ADD, doubled, b.constant("three", {1}, {3}));
  b.output(b.binary(BuiltinOperator::SUB, again, a));  // reads a after four other nodes
  auto bytes = b.finish();
  // Every 3x3 window of the padded 2x2 covers all of it: the max per channel.
  const std::vector<float> in{1, -4, 2, 0, -3, 5, 0, 1};
  const float max0 = 2 + 1, max1 = 5 + 1;
  std::vector<float> expected;
  for (size_t i = 0; i < in.size(); ++i) expected.push_back(2 * (i % 2 == 0 ? max0 : max1) + 3 - (in[i] + 1));
  for (TflrtDelegateKind delegate : {kTflrtDelegateNone, kTflrtDelegateXnnpack}) {
    SCOPED_TRACE(::testing::Message() << "delegate " << delegate);
    ModelRunner runner(bytes, delegate);
    for (int run = 0; run < 2; ++run) EXPECT_THAT(runner.run({in})[0], Pointwise(FloatNear(1e-6f), expected));
  }
}

// Two heads on one trunk: with one output selected, the other head does not
// run (its output keeps the last run's values) and the selected one is
// unchanged; an empty selection runs everything again.
TEST(Invoke, OnlyTheNodesTheSelectedOutputsNeedRun) {
  ModelBuilder b;
  int x = b.input("x", {1, 4});
  int trunk = b.binary(BuiltinOperator::MUL, x, b.constant("two", {1}, {2}));
  b.output(b.binary(BuiltinOperator::ADD, trunk, b.constant("one", {1}, {1})));
  b.output(b.binary(BuiltinOperator::SUB, trunk, b.constant("five", {1}, {5})));
  auto bytes = b.finish();
  for (TflrtDelegateKind delegate : {kTflrtDelegateNone, kTflrtDelegateXnnpack}) {
    SCOPED_TRACE(::testing::Message() << "delegate " << delegate);
    ModelRunner runner(bytes, delegate);
    auto first = runner.run({{1, 2, 3, 4}});
    EXPECT_THAT(first[1], Pointwise(FloatNear(1e-6f), std::vector<float>{-3, -1, 1, 3}));

    const int32_t head[] = {0};
    ASSERT_EQ(TflrtInterpreterUseOutputs(runner.interpreter(), head, 1), kTfLiteOk);
    auto selected = runner.run({{10, 20, 30, 40}});
    EXPECT_THAT(selected[0], Pointwise(FloatNear(1e-6f), std::vector<float>{21, 41, 61, 81}));
    EXPECT_THAT(selected[1], Pointwise(FloatNear(1e-6f), first[1])) << "the other head ran";

    const int32_t outOfRange[] = {0, 2};
    EXPECT_EQ(TflrtInterpreterUseOutputs(runner.interpreter(), outOfRange, 2), kTfLiteError);
    EXPECT_EQ(TflrtInterpreterUseOutputs(nullptr, head, 1), kTfLiteError);
    EXPECT_THAT(runner.run({{0, 0, 0, 0}})[1], Pointwise(FloatNear(1e-6f), first[1])) << "a refused call changed it";

    ASSERT_EQ(TflrtInterpreterUseOutputs(runner.interpreter(), nullptr, 0), kTfLiteOk);
    EXPECT_THAT(runner.run({{0, 0, 0, 0}})[1], Pointwise(FloatNear(1e-6f), std::vector<float>(4, -5)));
  }
}

}  // namespace

namespace {

// A residual sum and the PReLU after it run as one pass on XNNPACK when
// nothing else reads the sum: same values, and the sum needs no memory.
// Twenty channels cover the vector loop and its tail; a sum that is also
// read elsewhere, or is an output itself, keeps its own node.
TEST(Fusion, ResidualSumAndPreluGiveTheValuesOfSeparateNodes) {
  struct Case {
    const char* name;
    Act act;
    bool sumReadElsewhere, sumIsOutput;
  };
  const Case cases[] = {
      {"fused", Act::NONE, false, false},
      {"fused after RELU6 on the sum", Act::RELU6, false, false},
      {"sum read by another node", Act::NONE, true, false},
      {"sum is an output", Act::NONE, false, true},
  };
  constexpr int kChannels = 20;
  std::vector<float> slopes(kChannels);
  for (int c = 0; c < kChannels; ++c) slopes[c] = 0.05f * static_cast<float>(c) - 0.3f;
  const std::vector<float> x = seededValues(5, 3 * 5 * kChannels, -4, 4);
  const std::vector<float> y = seededValues(6, 3 * 5 * kChannels, -4, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    const int in0 = b.input("x", {1, 3, 5, kChannels});
    const int in1 = b.input("y", {1, 3, 5, kChannels});
    const int sum = b.binary(BuiltinOperator::ADD, in0, in1, c.act);
    b.output(b.prelu(sum, b.constant("slopes", {1, 1, kChannels}, slopes)));
    if (c.sumReadElsewhere) b.output(b.binary(BuiltinOperator::MUL, sum, b.constant("two", {1}, {2})));
    if (c.sumIsOutput) b.output(sum);
    const auto bytes = b.finish();
    std::vector<float> expected(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      float v = x[i] + y[i];
      if (c.act == Act::RELU6) v = std::min(std::max(v, 0.f), 6.f);
      expected[i] = v < 0 ? v * slopes[i % kChannels] : v;
    }
    for (TflrtDelegateKind delegate : {kTflrtDelegateNone, kTflrtDelegateXnnpack}) {
      SCOPED_TRACE(::testing::Message() << "delegate " << delegate);
      const uint64_t before = TflrtGetCounters().intermediate_bytes;
      ModelRunner runner(bytes, delegate);
      const bool fused = delegate == kTflrtDelegateXnnpack && !c.sumReadElsewhere && !c.sumIsOutput;
      const uint64_t held = TflrtGetCounters().intermediate_bytes - before;
      if (fused) {
        EXPECT_EQ(held, 0u) << "the sum was kept";
      } else if (!c.sumIsOutput) {
        EXPECT_GT(held, 0u);
      }
      for (int run = 0; run < 2; ++run) {
        const auto out = runner.run({x, y});
        EXPECT_THAT(out[0], Pointwise(::testing::FloatEq(), expected));
      }
    }
  }
}

}  // namespace
