// Models the runtime must refuse, and misuse of the C interface: every case
// fails with a message and without touching memory it does not own.
#include "model_runner.h"
#include "model_zoo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tflbuild;
using ::testing::HasSubstr;

namespace {

// Builds a runner on XNNPACK and returns the message of the exception its constructor throws, or
// an empty string when the model loads, so a HasSubstr check on a non-empty message fails for any
// model that is accepted.
std::string refusal(const std::vector<uint8_t>& bytes) {
  try {
    ModelRunner runner(bytes, kTflrtDelegateXnnpack);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One fully connected layer with no bias: a {1, 3} input times {2, 3} weights gives a {1, 2}
// output. The truncation, identifier and Interface tests all rely on these shapes, for example a
// 12-byte input and an 8-byte output.
std::vector<uint8_t> simpleModel() {
  ModelBuilder b;
  int x = b.input("x", {1, 3});
  b.output(b.fullyConnected(x, b.constant("w", {2, 3}, {1, 2, 3, 4, 5, 6}), kNoTensor));
  return b.finish();
}

TEST(ModelLoading, TruncatedBuffersAreRefused) {
  auto bytes = simpleModel();
  // Sizes run from nothing (passed with a null pointer), through 4, 7 and 8 bytes, to half the
  // model and all but its last byte. Each of them must give a null model rather than a partial
  // one.
  for (size_t size : {size_t{0}, size_t{4}, size_t{7}, size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(TfLiteModelCreate(size == 0 ? nullptr : bytes.data(), size), nullptr);
  }
}

TEST(ModelLoading, WrongIdentifierIsNamed) {
  auto bytes = simpleModel();
  // Overwrites one byte of the identifier the loader checks. The rest of the buffer stays valid,
  // so only the identifier check can refuse it.
  bytes[4] = 'X';
  EXPECT_THAT(refusal(bytes), HasSubstr("wrong file identifier"));
}

// Each case builds a small graph that a single check should refuse. The refusal message must
// contain the expected text, which ties each check to its own wording.
TEST(ModelLoading, RefusedGraphsSayWhy) {
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> build;
    const char* message;
  };
  std::vector<Case> cases = {
      {"unknown operator",
       [](ModelBuilder& b) { b.output(b.op(BuiltinOperator::GELU, {b.input("x", {1, 4})}, {1, 4})); },
       "Didn't find op for builtin opcode 'GELU' (150) version '1' (operator 0)"},
      {"custom operator", [](ModelBuilder& b) { b.output(b.custom("MyOp", {b.input("x", {1, 4})}, {1, 4})); },
       "Custom operator 'MyOp' is not supported"},
      {"quantized activations",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 4, 4, 1}, TensorType::INT8);
         b.output(b.op(BuiltinOperator::MAX_POOL_2D, {x}, {1, 2, 2, 1}, {}, 1, TensorType::INT8));
       },
       "only float32 graphs are supported"},
      {"shape from a computed tensor",
       [](ModelBuilder& b) {
         int x = b.input("x", {1, 4});
         int shape = b.input("shape", {2}, TensorType::INT32);
         b.output(b.op(BuiltinOperator::RESHAPE, {x, shape}, {2, 2}));
       },
       "dynamic shapes are not supported"},
      {"negative dimension",
       [](ModelBuilder& b) { b.output(b.unary(BuiltinOperator::RELU, b.input("x", {1, -1}))); },
       "dynamic or negative shape"},
      {"tensor over the size cap",
       [](ModelBuilder& b) { b.output(b.unary(BuiltinOperator::RELU, b.input("x", {65536, 65536, 64}))); },
       "too large"},
      {"work far beyond the networks run here",
       [](ModelBuilder& b) {
         // The output keeps 512x512x16 elements under SAME padding, and each element needs 5*5*16
         // = 400 multiply-adds. That is about 1.68e9 in all, enough to trip the step limit while
         // every tensor stays within the size cap.
         int x = b.input("x", {1, 512, 512, 16});
         int w = b.constant("w", {16, 5, 5, 16}, std::vector<float>(16 * 5 * 5 * 16, 0.f));
         b.output(b.conv2d(x, w, kNoTensor, Padding::SAME, 1, 1));
       },
       "steps per run"},
      {"resize of an empty input",
       [](ModelBuilder& b) { b.output(b.resizeBilinear(b.input("x", {1, 5, 0, 2}), 3, 4)); },
       "cannot resize the empty input"},
      {"constant smaller than its shape",
       [](ModelBuilder& b) {
         // A {2, 3} float32 tensor needs 2*3*4 = 24 bytes, but only 20 are given.
         int w = b.tensor("w", {2, 3}, TensorType::FLOAT32, std::vector<uint8_t>(20, 0));
         b.output(b.fullyConnected(b.input("x", {1, 3}), w, kNoTensor));
       },
       "needs 24 bytes, its buffer holds 20"},
      {"input read before written",
       [](ModelBuilder& b) {
         // Neither a graph input nor a constant, and no operator writes it, so the ADD would read
         // memory that was never set.
         int ghost = b.tensor("ghost", {1, 2}, TensorType::FLOAT32);
         b.output(b.binary(BuiltinOperator::ADD, b.input("x", {1, 2}), ghost));
       },
       "reads tensor 'ghost' before anything writes it"},
      {"tensor index out of range",
       [](ModelBuilder& b) { b.output(b.op(BuiltinOperator::RELU, {b.input("x", {2}) + 40}, {2})); },
       "names tensor 40"},
      {"concatenation of mismatched shapes",
       [](ModelBuilder& b) {
         // With axis 2, the shapes {1, 2, 3} and {1, 3, 3} must agree in dimension 1, but they
         // hold 2 and 3 there.
         b.output(b.op(BuiltinOperator::CONCATENATION, {b.input("a", {1, 2, 3}), b.input("b", {1, 3, 3})}, {1, 5, 3},
                       [] {
                         tflfmt::BuiltinOptionsUnion u;
                         tflfmt::ConcatenationOptionsT o;
                         o.axis = 2;
                         u.Set(o);
                         return u;
                       }()));
       },
       "differ outside the axis"},
      {"fused tanh", [](ModelBuilder& b) {
         int x = b.input("x", {1, 2});
         b.output(b.binary(BuiltinOperator::ADD, x, x, Act::TANH));
       },
       "fused activation TANH is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    c.build(b);
    EXPECT_THAT(refusal(b.finish()), HasSubstr(c.message));
  }
}

TEST(ModelLoading, SeveralSubgraphsAreRefused) {
  ModelBuilder b;
  b.output(b.unary(BuiltinOperator::RELU, b.input("x", {2})));
  // Appends an empty second subgraph after the builder has already filled the first.
  b.model().subgraphs.push_back(std::make_unique<tflfmt::SubGraphT>());
  EXPECT_THAT(refusal(b.finish()), HasSubstr("2 subgraphs"));
}

TEST(ModelLoading, ModelWithoutOperatorsPassesItsInputThrough) {
  ModelBuilder b;
  // An INT16 tensor of 3 elements, so its byte size is 3*2 = 6, the value checked below.
  int x = b.input("x", {3}, TensorType::INT16);
  b.output(x);
  auto bytes = b.finish();
  ModelRunner runner(bytes, kTflrtDelegateNone);
  const TfLiteTensor* in = TfLiteInterpreterGetInputTensor(runner.interpreter(), 0);
  EXPECT_EQ(TfLiteTensorType(in), kTfLiteInt16);
  EXPECT_EQ(TfLiteTensorByteSize(in), 6u);
  // With no operators, the output is the input tensor itself, not a copy.
  EXPECT_EQ(TfLiteInterpreterGetOutputTensor(runner.interpreter(), 0), in);
}

// bytes_ is declared first, so it outlives model_. Per the fuzz target's comment, the runtime
// reads models in place. TearDown deletes the interpreter before the model it was created from.
class Interface : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = simpleModel();
    model_ = TfLiteModelCreate(bytes_.data(), bytes_.size());
    ASSERT_NE(model_, nullptr);
    interpreter_ = TfLiteInterpreterCreate(model_, nullptr);
    ASSERT_NE(interpreter_, nullptr);
  }
  void TearDown() override {
    TfLiteInterpreterDelete(interpreter_);
    TfLiteModelDelete(model_);
  }
  std::vector<uint8_t> bytes_;
  TfLiteModel* model_ = nullptr;
  TfLiteInterpreter* interpreter_ = nullptr;
};

TEST_F(Interface, InvokeBeforeAllocateFails) {
  EXPECT_EQ(TfLiteInterpreterInvoke(interpreter_), kTfLiteError);
  // Until tensors are allocated, the input has no data pointer. Invoke must also fail until then,
  // and it works once allocation succeeds.
  EXPECT_EQ(TfLiteTensorData(TfLiteInterpreterGetInputTensor(interpreter_, 0)), nullptr);
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter_), kTfLiteOk);
  EXPECT_EQ(TfLiteInterpreterInvoke(interpreter_), kTfLiteOk);
}

TEST_F(Interface, SecondAllocationIsANoOp) {
  // Reading the counter before and after lets the test ignore allocations made by other tests. Two
  // allocate calls must add exactly one allocation and keep the same data pointer.
  uint64_t before = TflrtGetCounters().tensor_allocations;
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter_), kTfLiteOk);
  void* data = TfLiteTensorData(TfLiteInterpreterGetInputTensor(interpreter_, 0));
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter_), kTfLiteOk);
  EXPECT_EQ(TfLiteTensorData(TfLiteInterpreterGetInputTensor(interpreter_, 0)), data);
  EXPECT_EQ(TflrtGetCounters().tensor_allocations, before + 1);
}

TEST_F(Interface, IndicesAndSizesAreChecked) {
  EXPECT_EQ(TfLiteInterpreterGetInputTensorCount(interpreter_), 1);
  // The model has one input and one output, so index -1 and index 1 are out of range for both.
  EXPECT_EQ(TfLiteInterpreterGetInputTensor(interpreter_, -1), nullptr);
  EXPECT_EQ(TfLiteInterpreterGetInputTensor(interpreter_, 1), nullptr);
  EXPECT_EQ(TfLiteInterpreterGetOutputTensor(interpreter_, 1), nullptr);
  const TfLiteTensor* out = TfLiteInterpreterGetOutputTensor(interpreter_, 0);
  EXPECT_EQ(TfLiteTensorNumDims(out), 2);
  EXPECT_EQ(TfLiteTensorDim(out, 1), 2);
  // Asking for a dimension past the tensor's rank (2 here) gives -1.
  EXPECT_EQ(TfLiteTensorDim(out, 2), -1);
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter_), kTfLiteOk);
  float small[2] = {};
  // The input holds 3 floats (12 bytes), so an 8-byte source is refused. Below, 7 bytes cannot
  // hold the 8-byte output.
  EXPECT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(interpreter_, 0), small, sizeof small),
            kTfLiteError);
  EXPECT_EQ(TfLiteTensorCopyToBuffer(out, small, sizeof small - 1), kTfLiteError);
  int same[] = {1, 3};
  int other[] = {2, 3};
  // Resizing to the shape the input already has succeeds, while any other shape is refused.
  EXPECT_EQ(TfLiteInterpreterResizeInputTensor(interpreter_, 0, same, 2), kTfLiteOk);
  EXPECT_EQ(TfLiteInterpreterResizeInputTensor(interpreter_, 0, other, 2), kTfLiteError);
}

TEST(Delegates, FailingGpuDelegateMakesCreateFail) {
  auto bytes = simpleModel();
  // The failure switch is cleared before the checks, so the last line and later tests build GPU
  // runners normally.
  TflrtSetGpuDelegateFails(1);
  std::string why;
  try {
    ModelRunner runner(bytes, kTflrtDelegateGpu);
  } catch (const std::exception& e) {
    why = e.what();
  }
  TflrtSetGpuDelegateFails(0);
  EXPECT_THAT(why, HasSubstr("could not be applied"));
  // With the switch cleared, the same model and delegate load without throwing, so the earlier
  // refusal came from the forced failure.
  EXPECT_NO_THROW(ModelRunner(bytes, kTflrtDelegateGpu));
}

TEST(Delegates, OptionsDefaultsAndNullArguments) {
  TfLiteGpuDelegateOptionsV2 gpu = TfLiteGpuDelegateOptionsV2Default();
  EXPECT_EQ(gpu.max_delegated_partitions, 1);
  EXPECT_EQ(TfLiteGpuDelegateV2Create(nullptr), nullptr);
  EXPECT_EQ(TfLiteXNNPackDelegateCreate(nullptr), nullptr);
  TfLiteXNNPackDelegateOptions xnn = TfLiteXNNPackDelegateOptionsDefault();
  // A negative thread count is refused at delegate creation.
  xnn.num_threads = -2;
  EXPECT_EQ(TfLiteXNNPackDelegateCreate(&xnn), nullptr);
  EXPECT_EQ(TfLiteInterpreterCreate(nullptr, nullptr), nullptr);
  // The delete functions accept null without effect.
  TfLiteModelDelete(nullptr);
  TfLiteInterpreterDelete(nullptr);
  TfLiteXNNPackDelegateDelete(nullptr);
}

}  // namespace
