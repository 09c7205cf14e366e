/*
 * Builds a TensorFlow Lite model in its flatbuffer object form, with one subgraph, and serialises
 * it with finish(). Each tensor goes through addTensor, which appends it to subgraph 0 and, when
 * it has data, to a new buffer. Each operator goes through addOp, which creates the operator's
 * single output tensor and points the operator at a shared opcode entry from opcode(). The public
 * operator methods work out the output shape from input shapes read back through shape(), add
 * their parameters as int32 constant tensors where the operator takes them, fill the builtin
 * options and pick the operator version. Indices returned by one call feed the next, so a graph is
 * built in dataflow order.
 */
#include "model_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tflbuild {
namespace {

// Output length of one spatial dimension. SAME gives ceil(in/stride), e.g. in 7, stride 2 gives
// (7+1)/2 = 4, ignoring the kernel. VALID counts the window positions that fit: with kernel 3 and
// dilation 1 the effective size is 3, so (7-3+2)/2 = 3. With dilation 2 the effective size becomes
// 5, giving (7-5+2)/2 = 2. The max keeps a too-small input at 0 instead of a negative size.
int windowOut(Padding padding, int in, int kernel, int stride, int dilation) {
  int effective = (kernel - 1) * dilation + 1;
  if (padding == Padding::SAME) return (in + stride - 1) / stride;
  return std::max(0, (in - effective + stride) / stride);
}

// Converts a float32 to IEEE half precision by moving the exponent from bias 127 to bias 15 and
// keeping the top 10 mantissa bits. For example, 1.0f has a biased exponent of 127, which becomes
// 15, and a zero mantissa, so the result is 15<<10. If rounding carries out of the mantissa, the
// carry moves into the exponent field, which is the correct next value.
uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  int exponent = static_cast<int>((x >> 23) & 0xffu) - 127 + 15;
  uint32_t mantissa = x & 0x7fffffu;
  // The value is below the smallest normal half. The implicit leading bit is restored and the
  // mantissa is shifted into a subnormal: an exponent of 0 shifts by 14. Anything smaller than the
  // shift can reach (exponent < -10) becomes a signed zero.
  if (exponent <= 0) {
    if (exponent < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000u;
    uint32_t shift = static_cast<uint32_t>(14 - exponent);
    uint32_t half = mantissa >> shift;
    if ((mantissa >> (shift - 1)) & 1u) ++half;  // round half up
    return static_cast<uint16_t>(sign | half);
  }
  // Too large for half precision, so the result is infinity with the sign kept. NaN inputs also
  // land here.
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  uint32_t half = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (mantissa & 0x1000u) ++half;  // round half up
  return static_cast<uint16_t>(half);
}

// Copies the raw in-memory bytes of the values, in host byte order, for a tensor buffer. memcpy is
// skipped for an empty vector, whose data() may be null.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Element count of a shape. An empty shape (a scalar) counts as 1, which is why padV2 can pass {}
// with one value.
int64_t countOf(const Shape& s) {
  int64_t n = 1;
  for (int32_t d : s) n *= d;
  return n;
}

}  // namespace

// Buffer 0 stays empty so that any tensor without data can point at it. Subgraph 0 is the only
// one, and graph() always returns it.
ModelBuilder::ModelBuilder() {
  model_.version = 3;
  model_.description = "tarsin model builder";
  model_.buffers.push_back(std::make_unique<tflfmt::BufferT>());  // the empty sentinel
  model_.subgraphs.push_back(std::make_unique<tflfmt::SubGraphT>());
  graph().name = "main";
}

int ModelBuilder::addTensor(const std::string& name, Shape shape, TensorType type, std::vector<uint8_t> bytes) {
  auto t = std::make_unique<tflfmt::TensorT>();
  // counter_ advances for every tensor, named or not, so a generated name reflects creation order:
  // the fifth tensor added, if unnamed, is called t4.
  t->name = name.empty() ? "t" + std::to_string(counter_) : name;
  ++counter_;
  t->shape = std::move(shape);
  t->type = type;
  t->buffer = 0;
  // Empty bytes, whether from an input, an op output or a zero-element constant, leave the tensor
  // on the sentinel buffer 0. Only data gets its own buffer.
  if (!bytes.empty()) {
    auto b = std::make_unique<tflfmt::BufferT>();
    b->data = std::move(bytes);
    model_.buffers.push_back(std::move(b));
    t->buffer = static_cast<uint32_t>(model_.buffers.size() - 1);
  }
  graph().tensors.push_back(std::move(t));
  return static_cast<int>(graph().tensors.size() - 1);
}

int ModelBuilder::input(const std::string& name, Shape shape, TensorType type) {
  int t = addTensor(name, std::move(shape), type, {});
  graph().inputs.push_back(t);
  return t;
}

int ModelBuilder::constant(const std::string& name, Shape shape, const std::vector<float>& values) {
  // The value count must equal the shape's element count, e.g. shape {2,3} needs 6 values.
  // Otherwise nothing is added.
  if (countOf(shape) != static_cast<int64_t>(values.size())) throw std::invalid_argument("constant: shape and values differ");
  return addTensor(name, std::move(shape), TensorType::FLOAT32, bytesOf(values));
}

int ModelBuilder::constantI32(const std::string& name, Shape shape, const std::vector<int32_t>& values) {
  if (countOf(shape) != static_cast<int64_t>(values.size())) throw std::invalid_argument("constantI32: shape and values differ");
  return addTensor(name, std::move(shape), TensorType::INT32, bytesOf(values));
}

// Each float is rounded to half precision here, so the stored tensor is FLOAT16. Callers read it
// back as float through dequantize().
int ModelBuilder::constantF16(const std::string& name, Shape shape, const std::vector<float>& values) {
  if (countOf(shape) != static_cast<int64_t>(values.size())) throw std::invalid_argument("constantF16: shape and values differ");
  std::vector<uint16_t> halves;
  for (float v : values) halves.push_back(floatToHalf(v));
  return addTensor(name, std::move(shape), TensorType::FLOAT16, bytesOf(halves));
}

// The scales and zero points are stored as given, without checking their count against the size of
// quantizedDimension. One entry means per-tensor quantization.
int ModelBuilder::constantI8(const std::string& name, Shape shape, const std::vector<int8_t>& values,
                             const std::vector<float>& scales, const std::vector<int64_t>& zeroPoints,
                             int quantizedDimension) {
  if (countOf(shape) != static_cast<int64_t>(values.size())) throw std::invalid_argument("constantI8: shape and values differ");
  int t = addTensor(name, std::move(shape), TensorType::INT8, bytesOf(values));
  auto q = std::make_unique<tflfmt::QuantizationParametersT>();
  q->scale = scales;
  q->zero_point = zeroPoints;
  q->quantized_dimension = quantizedDimension;
  graph().tensors[static_cast<size_t>(t)]->quantization = std::move(q);
  return t;
}

int ModelBuilder::tensor(const std::string& name, Shape shape, TensorType type, const std::vector<uint8_t>& bytes) {
  return addTensor(name, std::move(shape), type, bytes);
}

void ModelBuilder::output(int tensor) { graph().outputs.push_back(tensor); }

// Uses at(), so a bad index throws std::out_of_range. The returned reference stays valid while
// further tensors are added, because each TensorT lives behind its own unique_ptr. This lets
// operator methods hold input shapes across op().
const Shape& ModelBuilder::shape(int tensor) const {
  return model_.subgraphs[0]->tensors.at(static_cast<size_t>(tensor))->shape;
}

// Reuses an existing entry only when code, version and custom name all match. The same operator at
// two versions therefore gets two entries.
int ModelBuilder::opcode(BuiltinOperator code, int version, const std::string& custom) {
  for (size_t i = 0; i < model_.operator_codes.size(); ++i) {
    const auto& c = *model_.operator_codes[i];
    if (c.builtin_code == code && c.version == version && c.custom_code == custom) return static_cast<int>(i);
  }
  auto c = std::make_unique<tflfmt::OperatorCodeT>();
  // Readers that only know the byte field see the code there too.
  c->deprecated_builtin_code = static_cast<int8_t>(std::min(static_cast<int>(code), 127));
  c->builtin_code = code;
  c->version = version;
  c->custom_code = custom;
  model_.operator_codes.push_back(std::move(c));
  return static_cast<int>(model_.operator_codes.size() - 1);
}

// The new output tensor is unnamed, so it gets a generated name. Its type defaults to FLOAT32, and
// it holds no data.
int ModelBuilder::addOp(int opcodeIndex, const std::vector<int>& inputs, const Shape& outputShape,
                        tflfmt::BuiltinOptionsUnion options, TensorType outputType) {
  int out = addTensor("", outputShape, outputType, {});
  auto o = std::make_unique<tflfmt::OperatorT>();
  o->opcode_index = static_cast<uint32_t>(opcodeIndex);
  o->inputs.assign(inputs.begin(), inputs.end());
  o->outputs = {out};
  o->builtin_options = std::move(options);
  graph().operators.push_back(std::move(o));
  return out;
}

int ModelBuilder::op(BuiltinOperator code, const std::vector<int>& inputs, const Shape& outputShape,
                     tflfmt::BuiltinOptionsUnion options, int version, TensorType outputType) {
  return addOp(opcode(code, version), inputs, outputShape, std::move(options), outputType);
}

int ModelBuilder::custom(const std::string& name, const std::vector<int>& inputs, const Shape& outputShape,
                         const std::vector<uint8_t>& options) {
  // operators.back() is the operator addOp has just appended, so the FlexBuffer bytes attach to
  // it.
  int out = addOp(opcode(BuiltinOperator::CUSTOM, 1, name), inputs, outputShape, {});
  graph().operators.back()->custom_options = options;
  return out;
}

int ModelBuilder::prelu(int in, int alpha) {
  return addOp(opcode(BuiltinOperator::PRELU, 1), {in, alpha}, shape(in), {});
}

// Expects NHWC input and a filter laid out as [out channels, H, W, in channels]. For example,
// input [1,224,224,3] with filter [32,3,3,3], SAME padding and stride 2 gives [1,112,112,32].
int ModelBuilder::conv2d(int in, int filter, int bias, Padding padding, int strideH, int strideW, Act act,
                         int dilationH, int dilationW) {
  const Shape& is = shape(in);
  const Shape& fs = shape(filter);
  tflfmt::Conv2DOptionsT o;
  o.padding = padding;
  o.stride_h = strideH;
  o.stride_w = strideW;
  o.dilation_h_factor = dilationH;
  o.dilation_w_factor = dilationW;
  o.fused_activation_function = act;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  Shape out{is[0], windowOut(padding, is[1], fs[1], strideH, dilationH), windowOut(padding, is[2], fs[2], strideW, dilationW),
            fs[0]};
  return op(BuiltinOperator::CONV_2D, {in, filter, bias}, out, std::move(u), 1);
}

// Output channels come from the filter's last dimension (fs[3]), unlike conv2d. Dilation other
// than 1 needs operator version 2.
int ModelBuilder::depthwiseConv2d(int in, int filter, int bias, Padding padding, int strideH, int strideW,
                                  int multiplier, Act act, int dilationH, int dilationW) {
  const Shape& is = shape(in);
  const Shape& fs = shape(filter);
  tflfmt::DepthwiseConv2DOptionsT o;
  o.padding = padding;
  o.stride_h = strideH;
  o.stride_w = strideW;
  o.depth_multiplier = multiplier;
  o.dilation_h_factor = dilationH;
  o.dilation_w_factor = dilationW;
  o.fused_activation_function = act;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  Shape out{is[0], windowOut(padding, is[1], fs[1], strideH, dilationH), windowOut(padding, is[2], fs[2], strideW, dilationW),
            fs[3]};
  int version = (dilationH != 1 || dilationW != 1) ? 2 : 1;
  return op(BuiltinOperator::DEPTHWISE_CONV_2D, {in, filter, bias}, out, std::move(u), version);
}

// Weights are [units, input depth]. Without keepDims, the input is flattened to rows of ws[1]:
// input [2,3,4] (24 values) with weights [10,12] gives [2,10]. With keepDims, only the last
// dimension changes to ws[0].
int ModelBuilder::fullyConnected(int in, int weights, int bias, Act act, bool keepDims) {
  const Shape& ws = shape(weights);
  tflfmt::FullyConnectedOptionsT o;
  o.fused_activation_function = act;
  o.keep_num_dims = keepDims;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  Shape out;
  if (keepDims) {
    out = shape(in);
    out.back() = ws[0];
  } else {
    out = {static_cast<int32_t>(countOf(shape(in)) / ws[1]), ws[0]};
  }
  std::vector<int> inputs{in, weights};
  // The bias always takes the third input slot. A missing bias is written as -1, the format's
  // marker for an absent optional input.
  if (bias != kNoTensor) inputs.push_back(bias);
  else inputs.push_back(-1);
  return op(BuiltinOperator::FULLY_CONNECTED, inputs, out, std::move(u));
}

int ModelBuilder::pool(BuiltinOperator code, int in, int filterH, int filterW, int strideH, int strideW,
                       Padding padding, Act act) {
  const Shape& is = shape(in);
  tflfmt::Pool2DOptionsT o;
  o.padding = padding;
  o.filter_height = filterH;
  o.filter_width = filterW;
  o.stride_h = strideH;
  o.stride_w = strideW;
  o.fused_activation_function = act;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  // Pooling keeps batch and channels and never dilates, so windowOut gets a dilation of 1.
  Shape out{is[0], windowOut(padding, is[1], filterH, strideH, 1), windowOut(padding, is[2], filterW, strideW, 1), is[3]};
  return op(code, {in}, out, std::move(u));
}

int ModelBuilder::maxPool(int in, int filterH, int filterW, int strideH, int strideW, Padding padding, Act act) {
  return pool(BuiltinOperator::MAX_POOL_2D, in, filterH, filterW, strideH, strideW, padding, act);
}

int ModelBuilder::averagePool(int in, int filterH, int filterW, int strideH, int strideW, Padding padding, Act act) {
  return pool(BuiltinOperator::AVERAGE_POOL_2D, in, filterH, filterW, strideH, strideW, padding, act);
}

// Broadcasts numpy-style: shapes are aligned from the right, and a missing leading dimension
// counts as 1. Where one side is 1, the other side's size is taken, e.g. [1,8,8,16] with [16]
// gives [1,8,8,16].
int ModelBuilder::binary(BuiltinOperator code, int a, int b, Act act) {
  const Shape& sa = shape(a);
  const Shape& sb = shape(b);
  size_t rank = std::max(sa.size(), sb.size());
  Shape out(rank);
  for (size_t i = 0; i < rank; ++i) {
    int32_t da = i < rank - sa.size() ? 1 : sa[i - (rank - sa.size())];
    int32_t db = i < rank - sb.size() ? 1 : sb[i - (rank - sb.size())];
    out[i] = da == 1 ? db : da;
  }
  tflfmt::BuiltinOptionsUnion u;
  switch (code) {
    case BuiltinOperator::ADD: { tflfmt::AddOptionsT o; o.fused_activation_function = act; u.Set(o); break; }
    case BuiltinOperator::SUB: { tflfmt::SubOptionsT o; o.fused_activation_function = act; u.Set(o); break; }
    case BuiltinOperator::MUL: { tflfmt::MulOptionsT o; o.fused_activation_function = act; u.Set(o); break; }
    case BuiltinOperator::DIV: { tflfmt::DivOptionsT o; o.fused_activation_function = act; u.Set(o); break; }
    case BuiltinOperator::MAXIMUM:
    case BuiltinOperator::MINIMUM: { u.Set(tflfmt::MaximumMinimumOptionsT{}); break; }
    // Other codes, such as SQUARED_DIFFERENCE, get no options, so act is not recorded for them.
    default: break;
  }
  return op(code, {a, b}, out, std::move(u));
}

int ModelBuilder::unary(BuiltinOperator code, int in) { return op(code, {in}, shape(in)); }

int ModelBuilder::leakyRelu(int in, float alpha) {
  tflfmt::LeakyReluOptionsT o;
  o.alpha = alpha;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  return op(BuiltinOperator::LEAKY_RELU, {in}, shape(in), std::move(u));
}

int ModelBuilder::softmax(int in, float beta) {
  tflfmt::SoftmaxOptionsT o;
  o.beta = beta;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  return op(BuiltinOperator::SOFTMAX, {in}, shape(in), std::move(u));
}

int ModelBuilder::concat(const std::vector<int>& ins, int axis, Act act) {
  Shape out = shape(ins.at(0));
  // A negative axis is normalised only to compute the shape, and the options keep the axis as
  // given. The other dimensions come from the first input.
  int a = axis < 0 ? axis + static_cast<int>(out.size()) : axis;
  out[static_cast<size_t>(a)] = 0;
  for (int t : ins) out[static_cast<size_t>(a)] += shape(t)[static_cast<size_t>(a)];
  tflfmt::ConcatenationOptionsT o;
  o.axis = axis;
  o.fused_activation_function = act;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  return op(BuiltinOperator::CONCATENATION, ins, out, std::move(u));
}

// A -1 entry is inferred from the element count. Input [2,3,4] with newShape [-1,4] gives known =
// 4 and 24/4 = 6, so the output is [6,4]. Both the shape tensor and the options keep the -1.
int ModelBuilder::reshape(int in, const Shape& newShape) {
  Shape out = newShape;
  int64_t known = 1;
  for (int32_t d : out)
    if (d != -1) known *= d;
  for (int32_t& d : out)
    if (d == -1) d = static_cast<int32_t>(countOf(shape(in)) / known);
  int s = constantI32("", {static_cast<int32_t>(newShape.size())}, newShape);
  tflfmt::ReshapeOptionsT o;
  o.new_shape = newShape;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  return op(BuiltinOperator::RESHAPE, {in, s}, out, std::move(u));
}

int ModelBuilder::squeeze(int in, const std::vector<int32_t>& dims) {
  const Shape& is = shape(in);
  Shape out;
  for (size_t i = 0; i < is.size(); ++i) {
    // With no dims, every size-1 dimension is dropped. Otherwise only the listed ones are dropped,
    // and negative entries count from the end.
    bool drop = dims.empty() ? is[i] == 1
                             : std::any_of(dims.begin(), dims.end(), [&](int32_t d) {
                                 return (d < 0 ? d + static_cast<int32_t>(is.size()) : d) == static_cast<int32_t>(i);
                               });
    if (!drop) out.push_back(is[i]);
  }
  tflfmt::SqueezeOptionsT o;
  o.squeeze_dims = dims;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  return op(BuiltinOperator::SQUEEZE, {in}, out, std::move(u));
}

int ModelBuilder::expandDims(int in, int axis) {
  Shape out = shape(in);
  // A negative axis counts from the end of the grown shape, rank+1: axis -1 on [2,3] gives
  // position 2 and the shape [2,3,1]. The axis tensor keeps the value as given.
  int a = axis < 0 ? axis + static_cast<int>(out.size()) + 1 : axis;
  out.insert(out.begin() + a, 1);
  int t = constantI32("", {1}, {axis});
  tflfmt::BuiltinOptionsUnion u;
  u.Set(tflfmt::ExpandDimsOptionsT{});
  return op(BuiltinOperator::EXPAND_DIMS, {in, t}, out, std::move(u));
}

// Reduced axes vanish from the output, or become 1 with keepDims. For example, [1,8,8,16] reduced
// over {1,2} gives [1,16], or [1,1,1,16] with keepDims. The axes also go in as an int32 tensor.
int ModelBuilder::reduce(BuiltinOperator code, int in, const std::vector<int32_t>& axes, bool keepDims) {
  const Shape& is = shape(in);
  Shape out;
  for (size_t i = 0; i < is.size(); ++i) {
    bool reduced = std::any_of(axes.begin(), axes.end(), [&](int32_t a) {
      return (a < 0 ? a + static_cast<int32_t>(is.size()) : a) == static_cast<int32_t>(i);
    });
    if (!reduced) out.push_back(is[i]);
    else if (keepDims) out.push_back(1);
  }
  int a = constantI32("", {static_cast<int32_t>(axes.size())}, axes);
  tflfmt::ReducerOptionsT o;
  o.keep_dims = keepDims;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  return op(code, {in, a}, out, std::move(u));
}

int ModelBuilder::mean(int in, const std::vector<int32_t>& axes, bool keepDims) {
  return reduce(BuiltinOperator::MEAN, in, axes, keepDims);
}

int ModelBuilder::sum(int in, const std::vector<int32_t>& axes, bool keepDims) {
  return reduce(BuiltinOperator::SUM, in, axes, keepDims);
}

// pads holds a before and an after value per dimension, in order, and needs 2*rank entries. For
// example, [1,4,4,3] with {0,0,1,1,2,2,0,0} gives [1,6,8,3], and the pads tensor has shape
// [rank,2].
int ModelBuilder::pad(int in, const std::vector<int32_t>& pads) {
  Shape out = shape(in);
  for (size_t i = 0; i < out.size(); ++i) out[i] += pads[2 * i] + pads[2 * i + 1];
  int p = constantI32("", {static_cast<int32_t>(out.size()), 2}, pads);
  tflfmt::BuiltinOptionsUnion u;
  u.Set(tflfmt::PadOptionsT{});
  return op(BuiltinOperator::PAD, {in, p}, out, std::move(u));
}

int ModelBuilder::padV2(int in, const std::vector<int32_t>& pads, float value) {
  Shape out = shape(in);
  for (size_t i = 0; i < out.size(); ++i) out[i] += pads[2 * i] + pads[2 * i + 1];
  int p = constantI32("", {static_cast<int32_t>(out.size()), 2}, pads);
  // The fill value goes in as a float32 scalar (shape {}), the third input of PADV2.
  int v = constant("", {}, {value});
  tflfmt::BuiltinOptionsUnion u;
  u.Set(tflfmt::PadV2OptionsT{});
  return op(BuiltinOperator::PADV2, {in, p, v}, out, std::move(u));
}

// Assumes NHWC: only dimensions 1 and 2 change. Half-pixel centres need operator version 3.
int ModelBuilder::resize(BuiltinOperator code, int in, int height, int width, bool alignCorners, bool halfPixelCenters) {
  Shape out = shape(in);
  out[1] = height;
  out[2] = width;
  int size = constantI32("", {2}, {height, width});
  tflfmt::BuiltinOptionsUnion u;
  if (code == BuiltinOperator::RESIZE_BILINEAR) {
    tflfmt::ResizeBilinearOptionsT o;
    o.align_corners = alignCorners;
    o.half_pixel_centers = halfPixelCenters;
    u.Set(o);
  } else {
    tflfmt::ResizeNearestNeighborOptionsT o;
    o.align_corners = alignCorners;
    o.half_pixel_centers = halfPixelCenters;
    u.Set(o);
  }
  return op(code, {in, size}, out, std::move(u), halfPixelCenters ? 3 : 1);
}

int ModelBuilder::resizeBilinear(int in, int height, int width, bool alignCorners, bool halfPixelCenters) {
  return resize(BuiltinOperator::RESIZE_BILINEAR, in, height, width, alignCorners, halfPixelCenters);
}

int ModelBuilder::resizeNearest(int in, int height, int width, bool alignCorners, bool halfPixelCenters) {
  return resize(BuiltinOperator::RESIZE_NEAREST_NEIGHBOR, in, height, width, alignCorners, halfPixelCenters);
}

// The output shape is taken from the caller, not computed, and is also fed in as the first input.
// The format's input order is shape, filter, input, then an optional bias.
int ModelBuilder::transposeConv(int in, int filter, int bias, const Shape& outputShape, Padding padding, int strideH,
                                int strideW) {
  int s = constantI32("", {4}, outputShape);
  tflfmt::TransposeConvOptionsT o;
  o.padding = padding;
  o.stride_h = strideH;
  o.stride_w = strideW;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  std::vector<int> inputs{s, filter, in};
  if (bias != kNoTensor) inputs.push_back(bias);
  // The bias input came with version 3.
  return op(BuiltinOperator::TRANSPOSE_CONV, inputs, outputShape, std::move(u), bias != kNoTensor ? 3 : 1);
}

int ModelBuilder::stridedSlice(int in, const std::vector<int32_t>& begin, const std::vector<int32_t>& end,
                               const std::vector<int32_t>& strides, int beginMask, int endMask, int shrinkMask) {
  const Shape& is = shape(in);
  Shape out;
  // Dimensions beyond the length of begin are copied whole. This check comes before the shrink
  // mask, so shrink bits for those dimensions have no effect on the shape.
  for (size_t d = 0; d < is.size(); ++d) {
    int64_t dim = is[d];
    if (d >= begin.size()) {
      out.push_back(is[d]);
      continue;
    }
    if (shrinkMask & (1 << d)) continue;
    int64_t s = strides[d], b = begin[d], e = end[d];
    // A begin-mask bit starts at the first element of the dimension, or the last one when the
    // stride is negative. Otherwise a negative begin counts from the end and is clamped into
    // range.
    if (beginMask & (1 << d)) b = s > 0 ? 0 : dim - 1;
    else {
      if (b < 0) b += dim;
      b = s > 0 ? std::clamp<int64_t>(b, 0, dim) : std::clamp<int64_t>(b, -1, dim - 1);
    }
    if (endMask & (1 << d)) e = s > 0 ? dim : -1;
    else {
      if (e < 0) e += dim;
      e = s > 0 ? std::clamp<int64_t>(e, 0, dim) : std::clamp<int64_t>(e, -1, dim - 1);
    }
    // Counts the elements from b towards e in steps of s. For example, dim 10, begin 2, end -1,
    // stride 3 gives e = 9 and (9-2+3-1)/3 = 3, the elements 2, 5 and 8. With dim 5, the begin
    // mask set and stride -1, b = 4, and end 0 gives 4 elements.
    int64_t count = s > 0 ? std::max<int64_t>(0, (e - b + s - 1) / s) : std::max<int64_t>(0, (b - e - s - 1) / -s);
    out.push_back(static_cast<int32_t>(count));
  }
  int n = static_cast<int32_t>(begin.size());
  int tb = constantI32("", {n}, begin);
  int te = constantI32("", {n}, end);
  int ts = constantI32("", {n}, strides);
  tflfmt::StridedSliceOptionsT o;
  o.begin_mask = beginMask;
  o.end_mask = endMask;
  o.shrink_axis_mask = shrinkMask;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(o);
  return op(BuiltinOperator::STRIDED_SLICE, {in, tb, te, ts}, out, std::move(u));
}

int ModelBuilder::dequantize(int in) {
  // float16 inputs came with version 3, int8 with version 2.
  int version = graph().tensors[static_cast<size_t>(in)]->type == TensorType::FLOAT16 ? 3 : 2;
  tflfmt::BuiltinOptionsUnion u;
  u.Set(tflfmt::DequantizeOptionsT{});
  return op(BuiltinOperator::DEQUANTIZE, {in}, shape(in), std::move(u), version);
}

// Packs the whole object model into a fresh flatbuffer and copies the bytes out. The builder is
// left untouched, so finish() can be called again after further changes.
std::vector<uint8_t> ModelBuilder::finish() const {
  flatbuffers::FlatBufferBuilder fbb;
  tflfmt::FinishModelBuffer(fbb, tflfmt::Model::Pack(fbb, &model_));
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncates any existing file. The stream state is checked after the write, so a failure to open
  // or to write both throw.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tflbuild
