// Authors .tflite files from code, for tests, benchmarks and fixture tools.
// Each operator call adds the node, computes its output shape the way the
// format defines it and returns the new tensor's index.
#pragma once

#include "tflite_subset_generated.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tflbuild {

using Shape = std::vector<int32_t>;
using tflfmt::BuiltinOperator;
using Act = tflfmt::ActivationFunctionType;
using Padding = tflfmt::Padding;
using TensorType = tflfmt::TensorType;

constexpr int kNoTensor = -1;

class ModelBuilder {
 public:
  ModelBuilder();

  int input(const std::string& name, Shape shape, TensorType type = TensorType::FLOAT32);
  int constant(const std::string& name, Shape shape, const std::vector<float>& values);
  int constantI32(const std::string& name, Shape shape, const std::vector<int32_t>& values);
  // Float values stored as float16 or as int8 with per-tensor or per-channel scales.
  int constantF16(const std::string& name, Shape shape, const std::vector<float>& values);
  int constantI8(const std::string& name, Shape shape, const std::vector<int8_t>& values,
                 const std::vector<float>& scales, const std::vector<int64_t>& zeroPoints, int quantizedDimension = 0);
  // A tensor with raw bytes of any type, for tests of unusual files.
  int tensor(const std::string& name, Shape shape, TensorType type, const std::vector<uint8_t>& bytes = {});
  void output(int tensor);

  int conv2d(int in, int filter, int bias, Padding padding, int strideH, int strideW, Act act = Act::NONE,
             int dilationH = 1, int dilationW = 1);
  int depthwiseConv2d(int in, int filter, int bias, Padding padding, int strideH, int strideW, int multiplier,
                      Act act = Act::NONE, int dilationH = 1, int dilationW = 1);
  int fullyConnected(int in, int weights, int bias, Act act = Act::NONE, bool keepDims = false);
  int maxPool(int in, int filterH, int filterW, int strideH, int strideW, Padding padding, Act act = Act::NONE);
  int averagePool(int in, int filterH, int filterW, int strideH, int strideW, Padding padding, Act act = Act::NONE);
  // ADD, SUB, MUL, DIV (with a fused activation), MAXIMUM, MINIMUM, SQUARED_DIFFERENCE.
  int binary(BuiltinOperator op, int a, int b, Act act = Act::NONE);
  // Element-wise operators without options (RELU, LOGISTIC, TANH, EXP, ...).
  int unary(BuiltinOperator op, int in);
  int leakyRelu(int in, float alpha);
  int softmax(int in, float beta = 1.f);
  int concat(const std::vector<int>& ins, int axis, Act act = Act::NONE);
  int reshape(int in, const Shape& shape);
  int squeeze(int in, const std::vector<int32_t>& dims = {});
  int expandDims(int in, int axis);
  int mean(int in, const std::vector<int32_t>& axes, bool keepDims);
  int sum(int in, const std::vector<int32_t>& axes, bool keepDims);
  // pads: before/after per dimension; a value makes it PADV2.
  int pad(int in, const std::vector<int32_t>& pads);
  int padV2(int in, const std::vector<int32_t>& pads, float value);
  int resizeBilinear(int in, int height, int width, bool alignCorners = false, bool halfPixelCenters = false);
  int resizeNearest(int in, int height, int width, bool alignCorners = false, bool halfPixelCenters = false);
  // filter is OHWI; bias may be kNoTensor.
  int transposeConv(int in, int filter, int bias, const Shape& outputShape, Padding padding, int strideH, int strideW);
  int stridedSlice(int in, const std::vector<int32_t>& begin, const std::vector<int32_t>& end,
                   const std::vector<int32_t>& strides, int beginMask = 0, int endMask = 0, int shrinkMask = 0);
  int dequantize(int in);
  // Any operator, with the output shape given: for refusals and odd files.
  int op(BuiltinOperator code, const std::vector<int>& inputs, const Shape& outputShape,
         tflfmt::BuiltinOptionsUnion options = {}, int version = 1, TensorType outputType = TensorType::FLOAT32);
  // options: the operator's FlexBuffer bytes, if any.
  int custom(const std::string& name, const std::vector<int>& inputs, const Shape& outputShape,
             const std::vector<uint8_t>& options = {});
  int prelu(int in, int alpha);

  const Shape& shape(int tensor) const;
  // Direct access for tests that corrupt a well-formed model.
  tflfmt::ModelT& model() { return model_; }
  std::vector<uint8_t> finish() const;

 private:
  tflfmt::SubGraphT& graph() { return *model_.subgraphs[0]; }
  int addTensor(const std::string& name, Shape shape, TensorType type, std::vector<uint8_t> bytes);
  int opcode(BuiltinOperator code, int version, const std::string& custom = {});
  int addOp(int opcodeIndex, const std::vector<int>& inputs, const Shape& outputShape,
            tflfmt::BuiltinOptionsUnion options, TensorType outputType = TensorType::FLOAT32);
  int reduce(BuiltinOperator op, int in, const std::vector<int32_t>& axes, bool keepDims);
  int resize(BuiltinOperator op, int in, int height, int width, bool alignCorners, bool halfPixelCenters);
  int pool(BuiltinOperator op, int in, int filterH, int filterW, int strideH, int strideW, Padding padding, Act act);

  tflfmt::ModelT model_;
  int counter_ = 0;
};

// Writes bytes to a file; throws std::runtime_error when it cannot.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace tflbuild
