// Reference kernels (float32, NHWC) and their XNNPACK forms. Each factory
// checks its node the way the file format defines the operator, sets the
// output shapes and refuses what it cannot compute exactly.
#include "runtime.h"
#include "wide_kernels.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <xnnpack.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace tflrt {
namespace {

using Op = tflfmt::BuiltinOperator;

[[noreturn]] void refuse(const std::string& why) { throw ModelError(why); }

// A false condition becomes a ModelError carrying why. The message is built by the caller before
// the test runs.
void need(bool ok, const std::string& why) {
  if (!ok) refuse(why);
}

// Used only to name types in refusal messages.
const char* typeName(TfLiteType t) { return TfLiteTypeGetName(t); }

// ---- node access -----------------------------------------------------------

TfLiteTensor* input(const NodeInfo& n, size_t i, bool optional = false) {
  // An index past the node's inputs and a null entry both count as absent. Optional slots, such as
  // a bias or a padding value, come back as nullptr instead of refusing.
  if (i >= n.inputs.size() || n.inputs[i] == nullptr) {
    if (optional) return nullptr;
    refuse(fmt::format("input {} is missing", i));
  }
  return n.inputs[i];
}

// Checks counts only; the tensors are fetched later by input or floatInput. Conv passes 2 and 3,
// so a bias may or may not be present. The default of one output fits every kernel here.
void arity(const NodeInfo& n, size_t minIn, size_t maxIn, size_t outs = 1) {
  need(n.inputs.size() >= minIn && n.inputs.size() <= maxIn,
       fmt::format("takes {} to {} inputs, has {}", minIn, maxIn, n.inputs.size()));
  need(n.outputs.size() == outs, fmt::format("has {} outputs, {} expected", n.outputs.size(), outs));
}

TfLiteTensor* floatInput(const NodeInfo& n, size_t i, bool optional = false) {
  // A null result from an optional lookup passes straight through, so callers test it before use.
  TfLiteTensor* t = input(n, i, optional);
  if (t != nullptr && t->type != kTfLiteFloat32)
    refuse(fmt::format("input {} ('{}') is {}; only float32 graphs are supported", i, t->name, typeName(t->type)));
  return t;
}

TfLiteTensor* floatOutput(const NodeInfo& n, size_t i = 0) {
  // at() throws std::out_of_range on a node without outputs; the factories call arity first, which
  // guarantees the expected output count.
  TfLiteTensor* t = n.outputs.at(i);
  if (t->type != kTfLiteFloat32)
    refuse(fmt::format("output {} ('{}') is {}; only float32 graphs are supported", i, t->name, typeName(t->type)));
  return t;
}

// An int32 parameter tensor (shape, axes, paddings) that must be constant.
std::vector<int32_t> constInts(const NodeInfo& n, size_t i, const char* what) {
  // The values are copied out at build time. Because the tensor must be constant, they cannot
  // differ at eval.
  TfLiteTensor* t = input(n, i);
  need(t->type == kTfLiteInt32, fmt::format("{} must be int32, is {}", what, typeName(t->type)));
  need(t->constant, fmt::format("{} must be a constant: dynamic shapes are not supported", what));
  return std::vector<int32_t>(t->i32(), t->i32() + t->count());
}

template <typename T>
const T* typedOptions(const NodeInfo& n) {
  // builtin_options_as<T> returns null when the node's options union holds another type or
  // nothing. This is how Binary can probe four option types and take the one that matches.
  return n.op->builtin_options_as<T>();
}

int normAxis(int axis, int rank, const char* what) {
  // Negative axes count from the end: axis -1 on rank 4 gives 3, while -5 or 4 are refused.
  int a = axis < 0 ? axis + rank : axis;
  need(a >= 0 && a < rank, fmt::format("{} {} is out of range for rank {}", what, axis, rank));
  return a;
}

// ---- fused activations -----------------------------------------------------

struct Activation {
  // Infinite bounds by default make the clamp an identity, which is what NONE leaves in place.
  float lo = -std::numeric_limits<float>::infinity();
  float hi = std::numeric_limits<float>::infinity();

  // std::max and std::min return their first argument when a comparison with NaN is false, so a
  // NaN passes through the clamp unchanged.
  float operator()(float v) const { return std::min(std::max(v, lo), hi); }
  void apply(float* p, int64_t count) const {
    // Skips the pass entirely only for NONE. A one-sided bound, such as RELU's, still runs the
    // loop.
    if (std::isinf(lo) && std::isinf(hi)) return;
    for (int64_t i = 0; i < count; ++i) p[i] = (*this)(p[i]);
  }
};

Activation activation(tflfmt::ActivationFunctionType type) {
  // The returned bounds feed both the reference loops and XNNPACK's output minimum and maximum, so
  // one Activation governs every path. RELU leaves hi infinite.
  Activation a;
  switch (type) {
    case tflfmt::ActivationFunctionType::NONE: break;
    case tflfmt::ActivationFunctionType::RELU: a.lo = 0.f; break;
    case tflfmt::ActivationFunctionType::RELU_N1_TO_1: a.lo = -1.f; a.hi = 1.f; break;
    case tflfmt::ActivationFunctionType::RELU6: a.lo = 0.f; a.hi = 6.f; break;
    default:
      // TANH and SIGN_BIT are not applied consistently as fused activations
      // by other readers of the format; refusing beats guessing.
      refuse(fmt::format("fused activation {} is not supported", tflfmt::EnumNameActivationFunctionType(type)));
  }
  return a;
}

// ---- XNNPACK ---------------------------------------------------------------

struct XnnDeleter {
  // Lets XnnOp own an operator, so any early return after creation deletes it.
  void operator()(xnn_operator_t op) const { xnn_delete_operator(op); }
};
using XnnOp = std::unique_ptr<xnn_operator, XnnDeleter>;

// Shared by the accelerated kernels: runs the operator or fails loudly.
struct XnnRun {
  // Empty until accelerate succeeds; each kernel tests it to choose between XNNPACK and its
  // reference loops.
  XnnOp op;
  // The thread pool given at setup; run passes the same pool again.
  pthreadpool_t pool = nullptr;
  explicit operator bool() const { return op != nullptr; }
  void run() const {
    // The operator was set up with fixed input and output pointers, so a run reads and writes
    // whatever those buffers hold at that moment.
    if (xnn_run_operator(op.get(), pool) != xnn_status_success) throw std::runtime_error("XNNPACK failed to run");
  }
};

// Window geometry along one spatial axis, with TensorFlow's padding rule:
// the odd padding element goes after the data.
struct Axis {
  // in and out are sizes along the axis; padBefore and padAfter are the implicit zero cells on
  // each side. The defaults describe a one-wide window with no padding.
  int in = 0, out = 0, kernel = 1, stride = 1, dilation = 1, padBefore = 0, padAfter = 0;
};

int windowOut(tflfmt::Padding padding, int in, int kernel, int stride, int dilation) {
  // effective is the span a dilated kernel covers: kernel 3 with dilation 2 spans 5 cells.
  int effective = (kernel - 1) * dilation + 1;
  // SAME gives ceil(in / stride) whatever the kernel: in 7 with stride 2 gives 4.
  if (padding == tflfmt::Padding::SAME) return (in + stride - 1) / stride;
  // VALID counts the window starts that fit: in 7, kernel 3, stride 2 gives (7 - 3 + 2) / 2 = 3.
  // An input shorter than the window gives 0.
  return std::max(0, (in - effective + stride) / stride);
}

Axis windowAxis(tflfmt::Padding padding, int in, int kernel, int stride, int dilation) {
  // Zero or negative values would divide by zero or give negative sizes below.
  need(kernel > 0 && stride > 0 && dilation > 0,
       fmt::format("kernel {}, stride {} and dilation {} must be positive", kernel, stride, dilation));
  // Keeps every index product below 2^26, far inside int.
  need(stride < (1 << 24) && in < (1 << 24), "stride or size too large");
  // Any other enum value read from the model is refused here, so windowOut only ever sees SAME or
  // VALID.
  need(padding == tflfmt::Padding::SAME || padding == tflfmt::Padding::VALID, "unknown padding");
  // The product is formed in 64 bits, so the check cannot itself overflow.
  need(static_cast<int64_t>(kernel - 1) * dilation < (1 << 24), "kernel too large");
  Axis a;
  a.in = in;
  a.kernel = kernel;
  a.stride = stride;
  a.dilation = dilation;
  a.out = windowOut(padding, in, kernel, stride, dilation);
  int effective = (kernel - 1) * dilation + 1;
  // Padding is whatever the last window needs beyond the input. SAME with in 7, kernel 3, stride 2
  // gives out 4 and total (4-1)*2+3-7 = 2, split 1 and 1. With in 6, out is 3 and the total is 1,
  // split 0 before and 1 after. A negative total, as with VALID, is clamped to 0.
  int total = std::max(0, (a.out - 1) * stride + effective - in);
  a.padBefore = total / 2;
  a.padAfter = total - a.padBefore;
  return a;
}

// XNNPACK computes output sizes itself; only accelerate when they agree with ours.
bool xnnWindowAgrees(const Axis& a) {
  // Repeats XNNPACK's floor((padded - effective) / stride) + 1 rule. Padding 1 + 1 on in 7 with
  // kernel 3 and stride 2 gives (9 - 3) / 2 + 1 = 4, matching SAME's 4. A padded size shorter than
  // the window, as with VALID and out 0, fails the first test.
  int effective = (a.kernel - 1) * a.dilation + 1;
  int padded = a.in + a.padBefore + a.padAfter;
  return padded >= effective && (padded - effective) / a.stride + 1 == a.out;
}

// Flush-to-zero and denormals-are-zero: XNNPACK runs its operators in this
// mode, and our own kernels that stand in for its operators do too.
constexpr unsigned kFlushDenormals = 0x8040;

class FlushDenormals {
 public:
  // The two mode bits are ORed into the current MXCSR, which keeps the rounding mode and exception
  // masks. The destructor restores the saved value even when the guarded code throws. Copies are
  // deleted so the restore happens once. Only the calling thread's register is touched.
  FlushDenormals() : mode_(_mm_getcsr()) { _mm_setcsr(mode_ | kFlushDenormals); }
  ~FlushDenormals() { _mm_setcsr(mode_); }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  // MXCSR as it was on entry.
  unsigned mode_;
};

// ---- convolution -----------------------------------------------------------

class Conv : public Kernel {
 public:
  // Checks the node and sets every field once, including the output shape. eval and accelerate
  // rely on those fields afterwards. The filter is [outC, kh, kw, inC] for a plain convolution and
  // [1, kh, kw, outC] for a depthwise one.
  Conv(const NodeInfo& n, bool depthwise) : depthwise_(depthwise) {
    arity(n, 2, 3);
    in_ = floatInput(n, 0);
    w_ = floatInput(n, 1);
    bias_ = floatInput(n, 2, true);
    out_ = floatOutput(n);
    need(in_->dims.size() == 4, fmt::format("input must be 4-D, is {}", shapeText(in_->dims)));
    need(w_->dims.size() == 4, fmt::format("filter must be 4-D, is {}", shapeText(w_->dims)));
    tflfmt::Padding padding;
    int strideW, strideH, dilW, dilH;
    tflfmt::ActivationFunctionType act;
    // The two option tables have the same fields under different types, so each branch reads its
    // own.
    if (depthwise) {
      const auto* o = typedOptions<tflfmt::DepthwiseConv2DOptions>(n);
      need(o != nullptr, "options are missing");
      padding = o->padding();
      strideW = o->stride_w(); strideH = o->stride_h();
      dilW = o->dilation_w_factor(); dilH = o->dilation_h_factor();
      act = o->fused_activation_function();
    } else {
      const auto* o = typedOptions<tflfmt::Conv2DOptions>(n);
      need(o != nullptr, "options are missing");
      padding = o->padding();
      strideW = o->stride_w(); strideH = o->stride_h();
      dilW = o->dilation_w_factor(); dilH = o->dilation_h_factor();
      act = o->fused_activation_function();
    }
    act_ = activation(act);
    // NHWC layout: dims[0] is the batch, dims[1] the height, dims[2] the width and dims[3] the
    // channels.
    batch_ = in_->dims[0];
    inC_ = in_->dims[3];
    if (depthwise) {
      need(w_->dims[0] == 1, "depthwise filter must be [1, height, width, channels]");
      outC_ = w_->dims[3];
      // Each input channel feeds multiplier_ output channels. 8 input channels with a 16-channel
      // filter give multiplier 2, while 12 channels for 8 inputs are refused.
      need(inC_ > 0 && outC_ % inC_ == 0,
           fmt::format("depthwise filter has {} channels for {} input channels", outC_, inC_));
      multiplier_ = outC_ / inC_;
    } else {
      outC_ = w_->dims[0];
      // The filter's last axis must equal the input's channels.
      need(w_->dims[3] == inC_, fmt::format("filter has {} input channels, the input {}", w_->dims[3], inC_));
    }
    // The bias holds one value per output channel.
    if (bias_ != nullptr)
      need(bias_->count() == outC_, fmt::format("bias has {} values for {} channels", bias_->count(), outC_));
    // Height uses filter dims[1] and stride_h; width uses dims[2] and stride_w.
    h_ = windowAxis(padding, in_->dims[1], w_->dims[1], strideH, dilH);
    w_axis_ = windowAxis(padding, in_->dims[2], w_->dims[2], strideW, dilW);
    // The output shape is fully known at build time.
    setShape(out_, {batch_, h_.out, w_axis_.out, outC_});
  }

  int64_t work() const override {
    // Counts the multiply-adds per output value plus one for bias and activation. A depthwise
    // filter has one tap per cell, a plain one inC_. A 3x3 plain convolution over 32 channels with
    // a 1x56x56x64 output gives 200704 * 9 * 32 + 200704.
    return out_->count() * h_.kernel * w_axis_.kernel * (depthwise_ ? 1 : inC_) + out_->count();
  }

  void eval() override {
    // Our 3x3 kernel comes first, then XNNPACK, then the reference loops; accelerate sets at most
    // one of the first two.
    if (depthwise3x3_) {
      // Denormals are flushed only for the span of that kernel, as XNNPACK's operators run.
      FlushDenormals flush;
      return depthwise3x3Avx512(*depthwise3x3_);
    }
    if (xnn_) return xnn_.run();
    const float* in = in_->f();
    const float* w = w_->f();
    const float* bias = bias_ != nullptr ? bias_->f() : nullptr;
    float* out = out_->f();
    const int kh = h_.kernel, kw = w_axis_.kernel;
    for (int b = 0; b < batch_; ++b) {
      for (int oy = 0; oy < h_.out; ++oy) {
        for (int ox = 0; ox < w_axis_.out; ++ox) {
          // o points at the output pixel's outC_ values. It starts at the bias, or 0, and gathers
          // every tap that lands inside the input.
          float* o = out + ((static_cast<int64_t>(b) * h_.out + oy) * w_axis_.out + ox) * outC_;
          for (int oc = 0; oc < outC_; ++oc) o[oc] = bias != nullptr ? bias[oc] : 0.f;
          for (int ky = 0; ky < kh; ++ky) {
            // Input row for this tap. With stride 2, padBefore 1 and dilation 1, output row 0 at
            // ky 0 reads row -1. That row lies in the padding and is skipped, the same as a zero
            // contribution.
            int iy = oy * h_.stride - h_.padBefore + ky * h_.dilation;
            if (iy < 0 || iy >= h_.in) continue;
            for (int kx = 0; kx < kw; ++kx) {
              int ix = ox * w_axis_.stride - w_axis_.padBefore + kx * w_axis_.dilation;
              if (ix < 0 || ix >= w_axis_.in) continue;
              const float* ip = in + ((static_cast<int64_t>(b) * h_.in + iy) * w_axis_.in + ix) * inC_;
              if (depthwise_) {
                // Depthwise filter offset is (ky*kw + kx)*outC_ + oc, read against input channel
                // oc / multiplier_. With multiplier 2, output channels 0 and 1 both read input
                // channel 0.
                const float* wp = w + (static_cast<int64_t>(ky) * kw + kx) * outC_;
                for (int oc = 0; oc < outC_; ++oc) o[oc] += ip[oc / multiplier_] * wp[oc];
              } else {
                for (int oc = 0; oc < outC_; ++oc) {
                  // Row oc of the [outC, kh, kw, inC] filter, dotted with this input pixel's
                  // channels.
                  const float* wp = w + ((static_cast<int64_t>(oc) * kh + ky) * kw + kx) * inC_;
                  float sum = 0.f;
                  for (int ic = 0; ic < inC_; ++ic) sum += ip[ic] * wp[ic];
                  o[oc] += sum;
                }
              }
            }
          }
          // The activation runs only after every tap of this pixel has been summed.
          act_.apply(o, outC_);
        }
      }
    }
  }

  bool accelerate(pthreadpool_t pool) override {
    // Acceleration needs the filter and bias known() now, because both are read when the operator
    // or kernel is built. It also needs a non-constant input. Otherwise false leaves the node on
    // the reference loops.
    if (!w_->known() || (bias_ != nullptr && !bias_->known()) || in_->constant) return false;
    // A zero-byte output has nothing to compute. Window sizes that disagree would make XNNPACK
    // produce another output shape.
    if (!xnnWindowAgrees(h_) || !xnnWindowAgrees(w_axis_) || out_->bytes == 0) return false;
    // Our AVX-512 depthwise kernel covers only this case: one filter per channel, channels a
    // multiple of 16, a 3x3 window without dilation, and the same stride of 1 or 2 on both axes.
    if (depthwise_ && multiplier_ == 1 && inC_ % 16 == 0 && h_.kernel == 3 && w_axis_.kernel == 3 &&
        h_.dilation == 1 && w_axis_.dilation == 1 && h_.stride == w_axis_.stride && h_.stride <= 2 && cpuHasAvx512()) {
      // Single-threaded, as the networks here run.
      depthwise3x3_ = Depthwise3x3{batch_, h_.in, w_axis_.in, inC_, h_.out, w_axis_.out, h_.stride, h_.padBefore,
                                   w_axis_.padBefore, in_->f(), w_->f(), bias_ != nullptr ? bias_->f() : nullptr,
                                   act_.lo, act_.hi, out_->f()};
      // The struct holds raw data pointers, so eval reads w_ and bias_ directly. packed stays
      // false on this path because xnn_ remains empty.
      return true;
    }
    xnn_operator_t op = nullptr;
    // Depthwise maps onto XNNPACK groups: one group per input channel, each with one input and
    // multiplier_ outputs. A plain convolution is a single group of inC_ in and outC_ out. The
    // pixel strides passed later are inC_ and outC_ in both cases.
    uint32_t groups = depthwise_ ? static_cast<uint32_t>(inC_) : 1;
    size_t groupIn = depthwise_ ? 1 : static_cast<size_t>(inC_);
    size_t groupOut = depthwise_ ? static_cast<size_t>(multiplier_) : static_cast<size_t>(outC_);
    // The flag makes XNNPACK read the filter in the [1, kh, kw, outC] layout the depthwise
    // reference loop uses.
    uint32_t flags = depthwise_ ? XNN_FLAG_DEPTHWISE_CONVOLUTION : 0;
    // XNNPACK takes padding as top, right, bottom, left, so width's after-padding comes second and
    // its before-padding last.
    if (xnn_create_convolution2d_nhwc_f32(h_.padBefore, w_axis_.padAfter, h_.padAfter, w_axis_.padBefore, h_.kernel,
                                          w_axis_.kernel, h_.stride, w_axis_.stride, h_.dilation, w_axis_.dilation,
                                          groups, groupIn, groupOut, inC_, outC_, w_->f(),
                                          bias_ != nullptr ? bias_->f() : nullptr, act_.lo, act_.hi, flags,
                                          &op) != xnn_status_success)
      return false;
    // Wrapped at once, so a failed setup below still deletes the operator.
    XnnOp owned(op);
    // Setup binds the current in_ and out_ buffers, the batch and the input size. Every later run
    // uses those same buffers.
    if (xnn_setup_convolution2d_nhwc_f32(op, batch_, h_.in, w_axis_.in, in_->f(), out_->f(), pool) !=
        xnn_status_success)
      return false;
    // xnn_ is set only here, so a failure at any earlier step leaves the kernel on its reference
    // loops.
    xnn_ = XnnRun{std::move(owned), pool};
    return true;
  }

  bool packed(const TfLiteTensor* t) const override {
    // True for the filter and bias once XNNPACK holds its own packed copies. A tensor that is also
    // the input is never reported.
    return xnn_ && t != nullptr && t != in_ && (t == w_ || t == bias_);
  }

 private:
  bool depthwise_;
  // Borrowed from the node; the kernel does not own them.
  TfLiteTensor *in_, *w_, *bias_, *out_;
  Activation act_;
  int batch_ = 0, inC_ = 0, outC_ = 0, multiplier_ = 1;
  // h_ is the height axis and w_axis_ the width axis, since w_ names the filter.
  Axis h_, w_axis_;
  XnnRun xnn_;
  std::optional<Depthwise3x3> depthwise3x3_;  // our kernel in place of XNNPACK's
};

class TransposeConv : public Kernel {
 public:
  explicit TransposeConv(const NodeInfo& n) {
    // The format orders the inputs as output shape, filter, input, then an optional bias.
    arity(n, 3, 4);
    // The output shape must be a constant, so the output size is fixed at build time.
    std::vector<int32_t> shape = constInts(n, 0, "output shape");
    w_ = floatInput(n, 1);
    in_ = floatInput(n, 2);
    bias_ = floatInput(n, 3, true);
    out_ = floatOutput(n);
    const auto* o = typedOptions<tflfmt::TransposeConvOptions>(n);
    need(o != nullptr, "options are missing");
    need(in_->dims.size() == 4 && w_->dims.size() == 4 && shape.size() == 4,
         "input, filter and output shape must be 4-D");
    act_ = activation(o->fused_activation_function());
    batch_ = in_->dims[0];
    inC_ = in_->dims[3];
    outC_ = w_->dims[0];
    need(w_->dims[3] == inC_, fmt::format("filter has {} input channels, the input {}", w_->dims[3], inC_));
    need(shape[0] == batch_ && shape[3] == outC_,
         fmt::format("output shape {} does not match batch {} and {} filters", shapeText(shape), batch_, outC_));
    if (bias_ != nullptr)
      need(bias_->count() == outC_, fmt::format("bias has {} values for {} channels", bias_->count(), outC_));
    // Padding is that of the forward convolution from the output to the input.
    h_ = windowAxis(o->padding(), shape[1], w_->dims[1], o->stride_h(), 1);
    w_axis_ = windowAxis(o->padding(), shape[2], w_->dims[2], o->stride_w(), 1);
    // windowAxis computed the padding for a convolution from the output back to the input. The
    // sizes are then swapped so in is the transposed input and out the requested output, while
    // padBefore and padAfter keep the forward values. Output height 8, kernel 3, stride 2, SAME
    // gives padBefore 0 and padAfter 1.
    h_.out = shape[1];
    w_axis_.out = shape[2];
    h_.in = in_->dims[1];
    w_axis_.in = in_->dims[2];
    setShape(out_, shape);
  }

  // Each input value spreads over kh*kw taps into outC_ channels, plus one per output for bias and
  // activation.
  int64_t work() const override { return in_->count() * h_.kernel * w_axis_.kernel * outC_ + out_->count(); }

  void eval() override {
    if (xnn_) return xnn_.run();
    const float* in = in_->f();
    const float* w = w_->f();
    float* out = out_->f();
    const int kh = h_.kernel, kw = w_axis_.kernel;
    // Contributions are scattered and added, so the output must start at zero.
    std::fill(out, out + out_->count(), 0.f);
    for (int b = 0; b < batch_; ++b) {
      for (int iy = 0; iy < h_.in; ++iy) {
        for (int ix = 0; ix < w_axis_.in; ++ix) {
          const float* ip = in + ((static_cast<int64_t>(b) * h_.in + iy) * w_axis_.in + ix) * inC_;
          for (int ky = 0; ky < kh; ++ky) {
            // Output row reached from input row iy through tap ky. With stride 2 and padBefore 0,
            // input row 3 feeds output rows 6, 7 and 8 for a 3-tall kernel. Rows outside [0, out)
            // fall in the cropped padding and are dropped.
            int64_t oy = int64_t{iy} * h_.stride - h_.padBefore + ky;
            if (oy < 0 || oy >= h_.out) continue;
            for (int kx = 0; kx < kw; ++kx) {
              int64_t ox = int64_t{ix} * w_axis_.stride - w_axis_.padBefore + kx;
              if (ox < 0 || ox >= w_axis_.out) continue;
              float* op = out + ((static_cast<int64_t>(b) * h_.out + oy) * w_axis_.out + ox) * outC_;
              for (int oc = 0; oc < outC_; ++oc) {
                // The filter has the forward convolution's [outC, kh, kw, inC] layout.
                const float* wp = w + ((static_cast<int64_t>(oc) * kh + ky) * kw + kx) * inC_;
                float sum = 0.f;
                for (int ic = 0; ic < inC_; ++ic) sum += ip[ic] * wp[ic];
                op[oc] += sum;
              }
            }
          }
        }
      }
    }
    // Bias and activation come only after every scatter, since one output pixel may receive from
    // several input pixels. Clamping a partial sum would change the result. The max guards the
    // division when outC_ is 0.
    const int64_t pixels = out_->count() / std::max(outC_, 1);
    for (int64_t p = 0; p < pixels; ++p) {
      float* op = out + p * outC_;
      if (bias_ != nullptr)
        for (int oc = 0; oc < outC_; ++oc) op[oc] += bias_->f()[oc];
      act_.apply(op, outC_);
    }
  }

  bool accelerate(pthreadpool_t pool) override {
    if (!w_->known() || (bias_ != nullptr && !bias_->known()) || in_->constant) return false;
    // Empty tensors stay on the reference loop.
    if (out_->bytes == 0 || in_->bytes == 0) return false;
    // XNNPACK's output is stride * (in - 1) + kernel + adjustment minus the
    // cropping; pick cropping and adjustment that give our size exactly.
    auto fit = [](const Axis& a, uint32_t& padAfter, uint32_t& adjust) {
      // Size XNNPACK produces before adjustment, with our before-cropping taken off. Stride 2, in
      // 4, kernel 3 and padBefore 0 give 2*3 + 3 = 9, so for out 8 the after-cropping is 1 and the
      // adjustment 0.
      int64_t full = static_cast<int64_t>(a.stride) * (a.in - 1) + a.kernel - a.padBefore;
      if (full >= a.out) {
        padAfter = static_cast<uint32_t>(full - a.out);
        adjust = 0;
        return true;
      }
      // When the output is larger than full, nothing is cropped and the difference becomes the
      // adjustment. XNNPACK accepts an adjustment only below the stride; anything larger leaves
      // the node on the reference loop.
      padAfter = 0;
      adjust = static_cast<uint32_t>(a.out - full);
      return adjust < static_cast<uint32_t>(a.stride);
    };
    uint32_t padBottom, adjH, padRight, adjW;
    // Both axes must fit, or the node stays on the reference loop.
    if (!fit(h_, padBottom, adjH) || !fit(w_axis_, padRight, adjW)) return false;
    // XNNPACK sizes its indirection buffer from the uncropped output times the
    // kernel. A cropping wider than the kernel only comes from an input larger
    // than the output shape implies (no consistent model has one) and could ask
    // it for terabytes; the reference kernel handles such shapes within the
    // work limit.
    if (padBottom >= static_cast<uint32_t>(h_.kernel) || padRight >= static_cast<uint32_t>(w_axis_.kernel)) return false;
    // Estimated indirection buffer: uncropped output pixels times kernel cells times one pointer
    // each, checked against the graph's byte limit.
    const uint64_t uncropped = (static_cast<uint64_t>(h_.out) + h_.padBefore + padBottom) *
                               (static_cast<uint64_t>(w_axis_.out) + w_axis_.padBefore + padRight);
    if (uncropped * static_cast<uint64_t>(h_.kernel) * static_cast<uint64_t>(w_axis_.kernel) * sizeof(void*) >
        counters().maxGraphBytes.load())
      return false;
    xnn_operator_t op = nullptr;
    // Padding goes top, right, bottom, left, then dilation 1, one group of inC_ to outC_, and
    // pixel strides inC_ and outC_.
    if (xnn_create_deconvolution2d_nhwc_f32(h_.padBefore, padRight, padBottom, w_axis_.padBefore, h_.kernel,
                                            w_axis_.kernel, h_.stride, w_axis_.stride, 1, 1, 1, inC_, outC_, inC_,
                                            outC_, w_->f(), bias_ != nullptr ? bias_->f() : nullptr, act_.lo,
                                            act_.hi, 0, &op) != xnn_status_success)
      return false;
    XnnOp owned(op);
    // adjH and adjW are passed at setup, together with the input size and the current buffers.
    if (xnn_setup_deconvolution2d_nhwc_f32(op, batch_, h_.in, w_axis_.in, adjH, adjW, in_->f(), out_->f(), pool) !=
        xnn_status_success)
      return false;
    xnn_ = XnnRun{std::move(owned), pool};
    return true;
  }

  bool packed(const TfLiteTensor* t) const override {
    return xnn_ && t != nullptr && t != in_ && (t == w_ || t == bias_);
  }

 private:
  TfLiteTensor *in_, *w_, *bias_, *out_;
  Activation act_;
  int batch_ = 0, inC_ = 0, outC_ = 0;
  Axis h_, w_axis_;
  XnnRun xnn_;
};

class FullyConnected : public Kernel {
 public:
  explicit FullyConnected(const NodeInfo& n) {
    arity(n, 2, 3);
    in_ = floatInput(n, 0);
    w_ = floatInput(n, 1);
    bias_ = floatInput(n, 2, true);
    out_ = floatOutput(n);
    const auto* o = typedOptions<tflfmt::FullyConnectedOptions>(n);
    // Without options there is no activation and keep_num_dims stays off.
    bool keepDims = false;
    if (o != nullptr) {
      act_ = activation(o->fused_activation_function());
      // Only the DEFAULT [units, depth] weight layout is read below.
      need(o->weights_format() == tflfmt::FullyConnectedOptionsWeightsFormat::DEFAULT, "shuffled weights are not supported");
      keepDims = o->keep_num_dims();
    }
    need(w_->dims.size() == 2, fmt::format("weights must be 2-D, are {}", shapeText(w_->dims)));
    units_ = w_->dims[0];
    depth_ = w_->dims[1];
    // Every leading dimension folds into the batch: input [2, 3, 4] with weights [10, 12] gives
    // batch 2 and output [2, 10]. Weights [10, 5] are refused, since 24 does not split into rows
    // of 5.
    need(depth_ > 0 && in_->count() % depth_ == 0,
         fmt::format("input of shape {} does not split into rows of {}", shapeText(in_->dims), depth_));
    batch_ = in_->count() / depth_;
    if (bias_ != nullptr)
      need(bias_->count() == units_, fmt::format("bias has {} values for {} units", bias_->count(), units_));
    if (keepDims) {
      // keep_num_dims replaces only the last dimension: input [2, 3, 4] with weights [10, 4] gives
      // output [2, 3, 10].
      need(!in_->dims.empty() && in_->dims.back() == depth_, "keep_num_dims needs the input's last dimension to match");
      std::vector<int32_t> dims = in_->dims;
      dims.back() = units_;
      setShape(out_, dims);
    } else {
      // Output dims are int32, so a batch above that range is refused.
      need(batch_ <= std::numeric_limits<int32_t>::max(), "batch too large");
      setShape(out_, {static_cast<int32_t>(batch_), units_});
    }
  }

  // batch_ is int64, so the whole product is formed in 64 bits.
  int64_t work() const override { return batch_ * units_ * int64_t{depth_} + out_->count(); }

  void eval() override {
    if (xnn_) return xnn_.run();
    const float* in = in_->f();
    const float* w = w_->f();
    float* out = out_->f();
    for (int64_t b = 0; b < batch_; ++b) {
      const float* row = in + b * depth_;
      float* o = out + b * units_;
      for (int u = 0; u < units_; ++u) {
        const float* wp = w + static_cast<int64_t>(u) * depth_;
        float sum = 0.f;
        for (int i = 0; i < depth_; ++i) sum += row[i] * wp[i];
        // The bias joins after the dot product, and the activation clamps the total.
        o[u] = act_(sum + (bias_ != nullptr ? bias_->f()[u] : 0.f));
      }
    }
  }

  bool accelerate(pthreadpool_t pool) override {
    if (!w_->known() || (bias_ != nullptr && !bias_->known()) || in_->constant) return false;
    // Empty shapes stay on the reference loop, which does no work for them.
    if (units_ == 0 || depth_ == 0 || batch_ == 0) return false;
    xnn_operator_t op = nullptr;
    // Input and output row strides equal depth_ and units_, because rows are packed one after
    // another.
    if (xnn_create_fully_connected_nc_f32(depth_, units_, depth_, units_, w_->f(),
                                          bias_ != nullptr ? bias_->f() : nullptr, act_.lo, act_.hi, 0,
                                          &op) != xnn_status_success)
      return false;
    XnnOp owned(op);
    // Binds batch_ rows and the current buffers.
    if (xnn_setup_fully_connected_nc_f32(op, batch_, in_->f(), out_->f(), pool) != xnn_status_success) return false;
    xnn_ = XnnRun{std::move(owned), pool};
    return true;
  }

  bool packed(const TfLiteTensor* t) const override {
    return xnn_ && t != nullptr && t != in_ && (t == w_ || t == bias_);
  }

 private:
  TfLiteTensor *in_, *w_, *bias_, *out_;
  Activation act_;
  int units_ = 0, depth_ = 0;
  int64_t batch_ = 0;
  XnnRun xnn_;
};

class Pool : public Kernel {
 public:
  Pool(const NodeInfo& n, bool average) : average_(average) {
    // Pool2DOptions is required; it supplies the window, strides, padding and activation. Dilation
    // is always 1.
    arity(n, 1, 1);
    in_ = floatInput(n, 0);
    out_ = floatOutput(n);
    const auto* o = typedOptions<tflfmt::Pool2DOptions>(n);
    need(o != nullptr, "options are missing");
    need(in_->dims.size() == 4, fmt::format("input must be 4-D, is {}", shapeText(in_->dims)));
    act_ = activation(o->fused_activation_function());
    h_ = windowAxis(o->padding(), in_->dims[1], o->filter_height(), o->stride_h(), 1);
    w_ = windowAxis(o->padding(), in_->dims[2], o->filter_width(), o->stride_w(), 1);
    setShape(out_, {in_->dims[0], h_.out, w_.out, in_->dims[3]});
  }

  int64_t work() const override {
    // Each output costs its window clamped to the input, since a window wider than the input only
    // visits cells inside it.
    return out_->count() * std::min(h_.kernel, h_.in) * std::min(w_.kernel, w_.in) + out_->count();
  }

  void eval() override {
    // halves_ is tested first, because accelerate sets it without creating an operator.
    if (halves_) return maxOfTwoByTwo();
    if (xnn_) return xnn_.run();
    const float* in = in_->f();
    float* out = out_->f();
    const int batch = in_->dims[0], channels = in_->dims[3];
    for (int b = 0; b < batch; ++b) {
      for (int oy = 0; oy < h_.out; ++oy) {
        // y0..y1 and x0..x1 bound the window's cells inside the input. SAME 3x3 at stride 1 with
        // padBefore 1 covers rows 0..1 and columns 0..1 at output (0, 0), which is 4 cells.
        int y0 = std::max(oy * h_.stride - h_.padBefore, 0);
        int y1 = std::min(oy * h_.stride - h_.padBefore + h_.kernel, h_.in);
        for (int ox = 0; ox < w_.out; ++ox) {
          int x0 = std::max(ox * w_.stride - w_.padBefore, 0);
          int x1 = std::min(ox * w_.stride - w_.padBefore + w_.kernel, w_.in);
          float* o = out + ((static_cast<int64_t>(b) * h_.out + oy) * w_.out + ox) * channels;
          // Padding never counts: the average is over the cells inside the input.
          int cells = std::max(0, y1 - y0) * std::max(0, x1 - x0);
          for (int c = 0; c < channels; ++c) {
            // Max starts at minus infinity so any real value replaces it. A window without cells
            // leaves minus infinity for the activation to clamp.
            float acc = average_ ? 0.f : -std::numeric_limits<float>::infinity();
            for (int y = y0; y < y1; ++y)
              for (int x = x0; x < x1; ++x) {
                float v = in[((static_cast<int64_t>(b) * h_.in + y) * w_.in + x) * channels + c];
                acc = average_ ? acc + v : std::max(acc, v);
              }
            // An average over 0 cells is 0 rather than 0 / 0.
            if (average_) acc = cells > 0 ? acc / static_cast<float>(cells) : 0.f;
            o[c] = act_(acc);
          }
        }
      }
    }
  }

  bool accelerate(pthreadpool_t pool) override {
    // Constant inputs and empty outputs stay on the reference loop.
    if (in_->constant || out_->bytes == 0) return false;
    if (!xnnWindowAgrees(h_) || !xnnWindowAgrees(w_)) return false;
    // The networks' 2 x 2 halving: a plain pass beats XNNPACK's pointer
    // table several times over.
    if (!average_ && h_.kernel == 2 && w_.kernel == 2 && h_.stride == 2 && w_.stride == 2 && h_.padBefore == 0 &&
        h_.padAfter == 0 && w_.padBefore == 0 && w_.padAfter == 0) {
      // VALID 2x2 with stride 2 qualifies: an input 5 tall gives out 2, and its last row is never
      // read. SAME on the same input pads 1 after, so it goes on below.
      halves_ = true;
      return true;
    }
    // Windows wider than the input stay on the reference kernel: XNNPACK's
    // set-up grows with the window, whatever the input.
    if (h_.kernel > h_.in || w_.kernel > w_.in) return false;
    // A window that lies wholly in the padding has no TensorFlow value to match.
    if (h_.padBefore >= h_.kernel || h_.padAfter >= h_.kernel || w_.padBefore >= w_.kernel || w_.padAfter >= w_.kernel)
      return false;
    // Pixel strides equal channels because the tensor is packed NHWC.
    const size_t channels = static_cast<size_t>(in_->dims[3]);
    xnn_operator_t op = nullptr;
    xnn_status status;
    if (average_) {
      status = xnn_create_average_pooling2d_nhwc_f32(h_.padBefore, w_.padAfter, h_.padAfter, w_.padBefore, h_.kernel,
                                                     w_.kernel, h_.stride, w_.stride, channels, channels, channels,
                                                     act_.lo, act_.hi, 0, &op);
    } else {
      // Max pooling takes dilation 1, 1 after the strides; the average pooling call has no
      // dilation arguments.
      status = xnn_create_max_pooling2d_nhwc_f32(h_.padBefore, w_.padAfter, h_.padAfter, w_.padBefore, h_.kernel,
                                                 w_.kernel, h_.stride, w_.stride, 1, 1, channels, channels, channels,
                                                 act_.lo, act_.hi, 0, &op);
    }
    if (status != xnn_status_success) return false;
    XnnOp owned(op);
    // Takes the batch from dims[0] and the spatial size from the axes, binding the current buffers
    // as every operator here does.
    status = average_ ? xnn_setup_average_pooling2d_nhwc_f32(op, in_->dims[0], h_.in, w_.in, in_->f(), out_->f(), pool)
                      : xnn_setup_max_pooling2d_nhwc_f32(op, in_->dims[0], h_.in, w_.in, in_->f(), out_->f(), pool);
    if (status != xnn_status_success) return false;
    xnn_ = XnnRun{std::move(owned), pool};
    return true;
  }

 private:
  // Max over each 2 x 2 block, clamped as XNNPACK clamps.
  void maxOfTwoByTwo() const {
    const float* in = in_->f();
    float* out = out_->f();
    // rowIn is one input row of w_.in pixels.
    const int64_t channels = in_->dims[3], rowIn = int64_t{w_.in} * channels;
    const float lo = act_.lo, hi = act_.hi;
    // r walks the batch and output rows together. With h_.out 4, r 9 is batch 2, output row 1,
    // which reads input rows 2 and 3.
    for (int64_t r = 0, rows = int64_t{in_->dims[0]} * h_.out; r < rows; ++r) {
      const int64_t b = r / h_.out, oy = r % h_.out;
      const float* top = in + (b * h_.in + 2 * oy) * rowIn;
      const float* bottom = top + rowIn;
      float* o = out + r * w_.out * channels;
      // Each output pixel consumes two input pixels along the row, so top and bottom advance by 2
      // * channels. An odd last column is never reached, because w_.out is half the width rounded
      // down.
      for (int ox = 0; ox < w_.out; ++ox, top += 2 * channels, bottom += 2 * channels, o += channels) {
        for (int64_t c = 0; c < channels; ++c) {
          // top[c + channels] is the right-hand neighbour in the same input row.
          const float m = std::max(std::max(top[c], top[c + channels]), std::max(bottom[c], bottom[c + channels]));
          o[c] = std::min(std::max(m, lo), hi);
        }
      }
    }
  }

  // True for AVERAGE_POOL_2D, false for MAX_POOL_2D.
  bool average_;
  TfLiteTensor *in_, *out_;
  Activation act_;
  Axis h_, w_;
  XnnRun xnn_;
  // Set by accelerate for the 2x2 halving, which makes eval use maxOfTwoByTwo.
  bool halves_ = false;
};

// ---- element-wise ----------------------------------------------------------

// Index arithmetic for NumPy-style broadcasting over at most six dimensions.
struct Broadcast {
  // dims is the output shape, padded on the left with 1s to kMaxRank. strideA and strideB give
  // each operand's step per output axis, with 0 where that operand has size 1 so its value
  // repeats.
  std::array<int64_t, kMaxRank> dims{}, strideA{}, strideB{};

  static std::vector<int32_t> shape(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    // Shapes align at their last axis, and absent leading axes count as 1: [2, 1, 3] and [4, 1]
    // give [2, 4, 3]. A 0 against a 1 gives 0, while 0 against 3 is refused.
    size_t rank = std::max(a.size(), b.size());
    std::vector<int32_t> out(rank);
    for (size_t i = 0; i < rank; ++i) {
      int32_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
      int32_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
      need(da == db || da == 1 || db == 1,
           fmt::format("shapes {} and {} do not broadcast", shapeText(a), shapeText(b)));
      out[i] = da == 1 ? db : da;
    }
    return out;
  }

  Broadcast(const std::vector<int32_t>& a, const std::vector<int32_t>& b, const std::vector<int32_t>& out) {
    auto strides = [&](const std::vector<int32_t>& s, std::array<int64_t, kMaxRank>& st) {
      int64_t step = 1;
      for (int i = kMaxRank - 1; i >= 0; --i) {
        // k maps padded axis i onto s; axes with k below 0 are padding of size 1.
        int k = i - (kMaxRank - static_cast<int>(s.size()));
        int32_t d = k >= 0 ? s[static_cast<size_t>(k)] : 1;
        // Shape s [3] against out [2, 3] gets stride 0 on every axis but the last, which gets 1.
        // Both output rows then read the same three values.
        st[static_cast<size_t>(i)] = d == 1 ? 0 : step;
        // A crafted shape must not overflow the index arithmetic.
        need(d >= 0 && !__builtin_mul_overflow(step, int64_t{d}, &step),
             fmt::format("shape {} is too large to index", shapeText(s)));
      }
    };
    for (int i = 0; i < kMaxRank; ++i) {
      int k = i - (kMaxRank - static_cast<int>(out.size()));
      // Right-aligns the output dims into the slots, the same way the operand shapes are aligned.
      dims[static_cast<size_t>(i)] = k >= 0 ? out[static_cast<size_t>(k)] : 1;
    }
    strides(a, strideA);
    strides(b, strideB);
  }

  template <typename F>
  void each(F&& f) const {
    // Walks the output in row-major order, with o counting 0, 1, 2 and so on. The a and b offsets
    // are rebuilt at each step of the five outer axes and advanced by the last stride inside. An
    // empty axis runs no iterations at all.
    int64_t o = 0;
    for (int64_t i0 = 0; i0 < dims[0]; ++i0)
      for (int64_t i1 = 0; i1 < dims[1]; ++i1)
        for (int64_t i2 = 0; i2 < dims[2]; ++i2)
          for (int64_t i3 = 0; i3 < dims[3]; ++i3)
            for (int64_t i4 = 0; i4 < dims[4]; ++i4) {
              int64_t a = i0 * strideA[0] + i1 * strideA[1] + i2 * strideA[2] + i3 * strideA[3] + i4 * strideA[4];
              int64_t b = i0 * strideB[0] + i1 * strideB[1] + i2 * strideB[2] + i3 * strideB[3] + i4 * strideB[4];
              for (int64_t i5 = 0; i5 < dims[5]; ++i5) f(o++, a + i5 * strideA[5], b + i5 * strideB[5]);
            }
  }
};

// Constant operands live in the model's bytes, which have no slack at the
// end: XNNPACK reads them from a padded copy.
struct PaddedCopy {
  // Holds the copy, so the pointer of() returns stays valid while the PaddedCopy lives and until
  // the next call.
  AlignedBuffer buffer;
  const float* of(const TfLiteTensor* t) {
    // A non-constant tensor is read in place.
    if (!t->constant) return t->f();
    buffer.allocate(t->bytes);
    std::memcpy(buffer.data(), t->data, t->bytes);
    return reinterpret_cast<const float*>(buffer.data());
  }
};

std::vector<size_t> sizesOf(const std::vector<int32_t>& dims) {
  // A rank-0 scalar becomes shape [1] for XNNPACK's nd operators.
  std::vector<size_t> out(dims.begin(), dims.end());
  if (out.empty()) out.push_back(1);
  return out;
}

// out = PReLU(clamp(a + b, lo, hi)) with one slope per channel, over
// pixels x channels values; a branch per value made it slower than two
// vectorised passes.
inline float addPreluOne(float a, float b, float slope, float lo, float hi) {
  // Scalar form for the channels left after the vector loop. -0 and NaN fail v < 0 and pass
  // unchanged.
  const float v = std::min(std::max(a + b, lo), hi);
  return v < 0.f ? v * slope : v;
}

void addThenPreluSse(const float* a, const float* b, const float* slope, float* out, int64_t pixels,
                     int64_t channels, float lo, float hi) {
  const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi), zero = _mm_setzero_ps();
  // a, b and out advance one pixel per step, while slope restarts at channel 0 for each pixel.
  for (int64_t p = 0; p < pixels; ++p, a += channels, b += channels, out += channels) {
    int64_t c = 0;
    for (; c + 4 <= channels; c += 4) {
      __m128 v = _mm_add_ps(_mm_loadu_ps(a + c), _mm_loadu_ps(b + c));
      v = _mm_min_ps(vhi, _mm_max_ps(vlo, v));
      // negative is an all-ones mask where v < 0. The and, andnot and or blend picks v * slope
      // there and v elsewhere, with no branch.
      const __m128 negative = _mm_cmplt_ps(v, zero);
      const __m128 scaled = _mm_mul_ps(v, _mm_loadu_ps(slope + c));
      _mm_storeu_ps(out + c, _mm_or_ps(_mm_and_ps(negative, scaled), _mm_andnot_ps(negative, v)));
    }
    // Tail of fewer than four channels.
    for (; c < channels; ++c) out[c] = addPreluOne(a[c], b[c], slope[c], lo, hi);
  }
}

// Declared here so Binary::absorb can ask about a Prelu defined below. perChannelPrelu's body
// follows Prelu.
class Prelu;
// A PReLU's parts, for the node that takes its work over.
struct PreluParts {
  // in and alpha are only read; out receives the result.
  const TfLiteTensor *in, *alpha;
  TfLiteTensor* out;
};
std::optional<PreluParts> perChannelPrelu(Kernel& k);

class Binary : public Kernel {
 public:
  Binary(const NodeInfo& n, Op op) : op_(op) {
    arity(n, 2, 2);
    a_ = floatInput(n, 0);
    b_ = floatInput(n, 1);
    out_ = floatOutput(n);
    tflfmt::ActivationFunctionType act = tflfmt::ActivationFunctionType::NONE;
    // Only the options table matching the node's type is non-null, so at most one of these lines
    // sets act. The other operators find no match and stay at NONE.
    if (const auto* o = typedOptions<tflfmt::AddOptions>(n)) act = o->fused_activation_function();
    if (const auto* o = typedOptions<tflfmt::SubOptions>(n)) act = o->fused_activation_function();
    if (const auto* o = typedOptions<tflfmt::MulOptions>(n)) act = o->fused_activation_function();
    if (const auto* o = typedOptions<tflfmt::DivOptions>(n)) act = o->fused_activation_function();
    act_ = activation(act);
    setShape(out_, Broadcast::shape(a_->dims, b_->dims));
    // Equal shapes enable the flat loop in run and are required by absorb.
    same_ = a_->dims == b_->dims;
  }

  void eval() override {
    if (xnn_) return xnn_.run();
    // absorb sets slopes_ only while xnn_ is empty, and accelerate refuses once slopes_ is set, so
    // these two paths never both apply.
    if (slopes_ != nullptr) return addThenPrelu();
    switch (op_) {
      case Op::ADD: return run([](float a, float b) { return a + b; });
      case Op::SUB: return run([](float a, float b) { return a - b; });
      case Op::MUL: return run([](float a, float b) { return a * b; });
      case Op::DIV: return run([](float a, float b) { return a / b; });
      case Op::MAXIMUM: return run([](float a, float b) { return std::max(a, b); });
      case Op::MINIMUM: return run([](float a, float b) { return std::min(a, b); });
      case Op::SQUARED_DIFFERENCE: return run([](float a, float b) { return (a - b) * (a - b); });
      // findKernel builds Binary only for the seven operators above.
      default: return;
    }
  }

  // A residual sum and the PReLU after it in one pass: both read and write
  // the largest tensors of a network, and that pass is most of their time.
  bool absorb(Kernel& reader) override {
    // Fusion needs an ADD of equal shapes, not yet accelerated or fused, with at least one axis to
    // serve as channels.
    if (op_ != Op::ADD || !same_ || xnn_ || slopes_ != nullptr || out_->dims.empty()) return false;
    std::optional<PreluParts> prelu = perChannelPrelu(reader);
    // The PReLU must read exactly this sum, have per-channel slopes whose values are known() now,
    // and keep the sum's shape.
    if (!prelu || prelu->in != out_ || !prelu->alpha->known() || prelu->out->dims != out_->dims) return false;
    slopes_ = prelu->alpha;
    // The sum tensor is marked elided and the result goes straight to the PReLU's output. From
    // here on eval writes prelu->out.
    out_->elided = true;
    out_ = prelu->out;
    return true;
  }

  bool accelerate(pthreadpool_t pool) override {
    if (slopes_ != nullptr) return false;
    // Nodes with two constant operands, an empty output, or operands of more than
    // XNN_MAX_TENSOR_DIMS dimensions stay on the reference loops.
    if ((a_->constant && b_->constant) || out_->count() == 0 || a_->dims.size() > XNN_MAX_TENSOR_DIMS ||
        b_->dims.size() > XNN_MAX_TENSOR_DIMS)
      return false;
    // MAXIMUM and MINIMUM differ from the reference on NaN: they stay here.
    xnn_operator_t op = nullptr;
    xnn_status status;
    switch (op_) {
      case Op::ADD: status = xnn_create_add_nd_f32(act_.lo, act_.hi, 0, &op); break;
      case Op::SUB: status = xnn_create_subtract_nd_f32(act_.lo, act_.hi, 0, &op); break;
      case Op::MUL: status = xnn_create_multiply_nd_f32(act_.lo, act_.hi, 0, &op); break;
      case Op::DIV: status = xnn_create_divide_nd_f32(act_.lo, act_.hi, 0, &op); break;
      default: return false;
    }
    if (status != xnn_status_success) return false;
    XnnOp owned(op);
    const std::vector<size_t> sa = sizesOf(a_->dims), sb = sizesOf(b_->dims);
    // copyA_ and copyB_ outlive the operator. Members are destroyed in reverse order, so xnn_,
    // declared after them, is deleted first.
    const float* a = copyA_.of(a_);
    const float* b = copyB_.of(b_);
    float* out = out_->f();
    switch (op_) {
      case Op::ADD: status = xnn_setup_add_nd_f32(op, sa.size(), sa.data(), sb.size(), sb.data(), a, b, out, pool); break;
      case Op::SUB:
        status = xnn_setup_subtract_nd_f32(op, sa.size(), sa.data(), sb.size(), sb.data(), a, b, out, pool);
        break;
      case Op::MUL:
        status = xnn_setup_multiply_nd_f32(op, sa.size(), sa.data(), sb.size(), sb.data(), a, b, out, pool);
        break;
      // Only DIV reaches this default, because the first switch returned for every other operator.
      default:
        status = xnn_setup_divide_nd_f32(op, sa.size(), sa.data(), sb.size(), sb.data(), a, b, out, pool);
        break;
    }
    if (status != xnn_status_success) return false;
    xnn_ = XnnRun{std::move(owned), pool};
    return true;
  }

 private:
  // One loop per operator, so the compiler can vectorise it; an operand of
  // one value (a bias, a scale) has its own loop too.
  template <typename F>
  void run(F f) {
    // __restrict promises the three buffers do not overlap, which lets these loops vectorise.
    const float* __restrict a = a_->f();
    const float* __restrict b = b_->f();
    float* __restrict out = out_->f();
    const int64_t n = out_->count();
    const float lo = act_.lo, hi = act_.hi;
    auto clamp = [lo, hi](float v) { return std::min(std::max(v, lo), hi); };
    if (same_) {
      for (int64_t i = 0; i < n; ++i) out[i] = clamp(f(a[i], b[i]));
    } else if (b_->count() == 1) {
      const float v = b[0];
      for (int64_t i = 0; i < n; ++i) out[i] = clamp(f(a[i], v));
    } else if (a_->count() == 1) {
      const float v = a[0];
      for (int64_t i = 0; i < n; ++i) out[i] = clamp(f(v, b[i]));
    } else {
      // General case: Broadcast walks the output and hands out matching offsets into a and b.
      Broadcast(a_->dims, b_->dims, out_->dims).each([&](int64_t o, int64_t ia, int64_t ib) {
        out[o] = clamp(f(a[ia], b[ib]));
      });
    }
  }

  // Sums, then negative values times their channel's slope, as XNNPACK's
  // ADD and PReLU do: -0 and NaN pass unchanged, and tiny (denormal) values
  // count as zero, as in XNNPACK's runs.
  void addThenPrelu() {
    FlushDenormals flush;
    // The slopes follow the last axis. An empty channel axis gives zero pixels, so nothing runs.
    const int64_t channels = out_->dims.back();
    const int64_t pixels = channels > 0 ? out_->count() / channels : 0;
    (cpuHasAvx512() ? addThenPreluAvx512 : addThenPreluSse)(a_->f(), b_->f(), slopes_->f(), out_->f(), pixels,
                                                         channels, act_.lo, act_.hi);
  }

  Op op_;
  TfLiteTensor *a_, *b_, *out_;
  // Set only by absorb; it is the absorbed PReLU's alpha.
  const TfLiteTensor* slopes_ = nullptr;  // of a PReLU taken over
  Activation act_;
  // True when both operands have identical dims.
  bool same_ = false;
  PaddedCopy copyA_, copyB_;
  XnnRun xnn_;
};

// x where x >= 0, alpha * x below; alpha broadcasts against x (usually one
// slope per channel).
class Prelu : public Kernel {
 public:
  explicit Prelu(const NodeInfo& n) {
    arity(n, 2, 2);
    in_ = floatInput(n, 0);
    alpha_ = floatInput(n, 1);
    out_ = floatOutput(n);
    // alpha must broadcast into the input without enlarging it. Alpha [1, 1, 16] against input [1,
    // 8, 8, 16] is accepted, while alpha [2, 1, 1, 16] is refused.
    std::vector<int32_t> shape = Broadcast::shape(in_->dims, alpha_->dims);
    need(shape == in_->dims, fmt::format("alpha {} would change the input's shape {}", shapeText(alpha_->dims),
                                         shapeText(in_->dims)));
    setShape(out_, shape);
    // One slope per innermost element (alpha is 1 x ... x 1 x C): a plain loop.
    const int64_t inner = in_->dims.empty() ? 1 : in_->dims.back();
    // Per-channel means alpha's last dimension equals the input's and every other alpha dimension
    // is 1. Alpha [16] and [1, 1, 16] both qualify for input [1, 8, 8, 16]; an empty channel axis
    // does not.
    bool leadingOnes = !alpha_->dims.empty() && alpha_->dims.back() == inner;
    for (size_t d = 0; leadingOnes && d + 1 < alpha_->dims.size(); ++d) leadingOnes = alpha_->dims[d] == 1;
    perChannel_ = leadingOnes && inner > 0;
  }

  void eval() override {
    if (xnn_) return xnn_.run();
    const float* __restrict x = in_->f();
    const float* __restrict a = alpha_->f();
    float* __restrict out = out_->f();
    // Slope k applies to element k of each row of c values.
    if (perChannel_) {
      const int64_t c = in_->dims.back();
      for (int64_t i = 0, total = out_->count(); i < total; i += c) {
        const float* __restrict xi = x + i;
        float* __restrict oi = out + i;
        // NaN fails >= 0 and yields NaN * a, which is still NaN.
        for (int64_t k = 0; k < c; ++k) oi[k] = xi[k] >= 0.f ? xi[k] : xi[k] * a[k];
      }
      return;
    }
    Broadcast(in_->dims, alpha_->dims, out_->dims).each([&](int64_t o, int64_t ix, int64_t ia) {
      out[o] = x[ix] >= 0.f ? x[ix] : x[ix] * a[ia];
    });
  }

  bool accelerate(pthreadpool_t pool) override {
    // Only per-channel slopes map onto XNNPACK's PReLU, which takes one slope per channel.
    if (!perChannel_ || !alpha_->known() || in_->constant || out_->count() == 0) return false;
    const size_t channels = static_cast<size_t>(in_->dims.back());
    xnn_operator_t op = nullptr;
    // The slopes are packed by XNNPACK here: the constant itself is not read later.
    if (xnn_create_prelu_nc_f32(channels, channels, channels, alpha_->f(), 0, &op) != xnn_status_success)
      return false;
    XnnOp owned(op);
    // The batch is the pixel count: count() divided by channels.
    if (xnn_setup_prelu_nc_f32(op, static_cast<size_t>(out_->count()) / channels, in_->f(), out_->f(), pool) !=
        xnn_status_success)
      return false;
    xnn_ = XnnRun{std::move(owned), pool};
    return true;
  }

  // alpha is packed when the operator is created, so it counts as packed once xnn_ exists.
  bool packed(const TfLiteTensor* t) const override { return xnn_ && t == alpha_ && t != in_; }

  std::optional<PreluParts> parts() const {
    // Only per-channel PReLUs are offered for fusion, because addThenPrelu indexes the slopes by
    // channel.
    if (!perChannel_) return std::nullopt;
    return PreluParts{in_, alpha_, out_};
  }

 private:
  TfLiteTensor *in_, *alpha_, *out_;
  bool perChannel_ = false;
  XnnRun xnn_;
};

std::optional<PreluParts> perChannelPrelu(Kernel& k) {
  // dynamic_cast yields null for every other kernel type, so absorb declines those.
  const auto* prelu = dynamic_cast<const Prelu*>(&k);
  return prelu != nullptr ? prelu->parts() : std::nullopt;
}

class Unary : public Kernel {
 public:
  Unary(const NodeInfo& n, Op op) : op_(op) {
    arity(n, 1, 1);
    in_ = floatInput(n, 0);
    out_ = floatOutput(n);
    if (op == Op::LEAKY_RELU) {
      const auto* o = typedOptions<tflfmt::LeakyReluOptions>(n);
      // A LEAKY_RELU without options gets slope 0 and behaves as RELU.
      alpha_ = o != nullptr ? o->alpha() : 0.f;
    }
    setShape(out_, in_->dims);
  }

  float apply(float x) const {
    // Per-element form for everything but the three clamps. HARD_SWISH is x * relu6(x + 3) / 6, so
    // x = 1 gives 4 / 6, about 0.667.
    switch (op_) {
      case Op::RELU: return std::max(x, 0.f);
      case Op::RELU6: return std::min(std::max(x, 0.f), 6.f);
      case Op::RELU_N1_TO_1: return std::min(std::max(x, -1.f), 1.f);
      case Op::LOGISTIC: return 1.f / (1.f + std::exp(-x));
      case Op::TANH: return std::tanh(x);
      case Op::LEAKY_RELU: return x >= 0.f ? x : alpha_ * x;
      case Op::HARD_SWISH: return x * std::min(std::max(x + 3.f, 0.f), 6.f) / 6.f;
      case Op::ELU: return x >= 0.f ? x : std::expm1(x);
      case Op::EXP: return std::exp(x);
      case Op::LOG: return std::log(x);
      case Op::ABS: return std::fabs(x);
      case Op::NEG: return -x;
      case Op::SQRT: return std::sqrt(x);
      case Op::RSQRT: return 1.f / std::sqrt(x);
      case Op::SQUARE: return x * x;
      case Op::FLOOR: return std::floor(x);
      case Op::CEIL: return std::ceil(x);
      case Op::SIN: return std::sin(x);
      case Op::COS: return std::cos(x);
      // findKernel builds Unary only for the operators listed.
      default: return x;
    }
  }

  void eval() override {
    if (xnn_) return xnn_.run();
    switch (op_) {
      // The clamps get their own lambdas so their loops carry no per-element switch; the other
      // operators go through apply.
      case Op::RELU: return run([](float x) { return std::max(x, 0.f); });
      case Op::RELU6: return run([](float x) { return std::min(std::max(x, 0.f), 6.f); });
      case Op::RELU_N1_TO_1: return run([](float x) { return std::min(std::max(x, -1.f), 1.f); });
      default: return run([this](float x) { return apply(x); });
    }
  }

  // The clamping operators are exact in XNNPACK; the others stay here.
  bool accelerate(pthreadpool_t pool) override {
    float lo, hi;
    switch (op_) {
      case Op::RELU: lo = 0.f, hi = std::numeric_limits<float>::infinity(); break;
      case Op::RELU6: lo = 0.f, hi = 6.f; break;
      case Op::RELU_N1_TO_1: lo = -1.f, hi = 1.f; break;
      default: return false;
    }
    // Reached only for the three clamps; constant inputs and empty outputs stay here.
    if (in_->constant || out_->count() == 0) return false;
    xnn_operator_t op = nullptr;
    // One channel with strides of 1 treats the whole tensor as count() rows of one value.
    if (xnn_create_clamp_nc_f32(1, 1, 1, lo, hi, 0, &op) != xnn_status_success) return false;
    XnnOp owned(op);
    if (xnn_setup_clamp_nc_f32(op, static_cast<size_t>(out_->count()), in_->f(), out_->f(), pool) != xnn_status_success)
      return false;
    xnn_ = XnnRun{std::move(owned), pool};
    return true;
  }

 private:
  template <typename F>
  void run(F f) {
    const float* __restrict in = in_->f();
    float* __restrict out = out_->f();
    for (int64_t i = 0, n = out_->count(); i < n; ++i) out[i] = f(in[i]);
  }

  Op op_;
  TfLiteTensor *in_, *out_;
  float alpha_ = 0.f;
  XnnRun xnn_;
};

class Softmax : public Kernel {
 public:
  explicit Softmax(const NodeInfo& n) {
    arity(n, 1, 1);
    in_ = floatInput(n, 0);
    out_ = floatOutput(n);
    const auto* o = typedOptions<tflfmt::SoftmaxOptions>(n);
    // beta is 1 when the node has no options.
    beta_ = o != nullptr ? o->beta() : 1.f;
    need(!in_->dims.empty(), "input must have at least one dimension");
    setShape(out_, in_->dims);
  }

  void eval() override {
    // Rows run along the last axis; every other axis only counts rows.
    const int64_t depth = in_->dims.back();
    // A zero last axis means no values, and returning also avoids dividing by 0.
    if (depth == 0) return;
    const int64_t rows = in_->count() / depth;
    for (int64_t r = 0; r < rows; ++r) {
      const float* in = in_->f() + r * depth;
      float* out = out_->f() + r * depth;
      // With a positive beta, subtracting the row's maximum keeps each exp argument at or below 0,
      // so no term overflows. The shared factor cancels in the division: row [1, 2, 3]
      // exponentiates [-2, -1, 0].
      float maxv = *std::max_element(in, in + depth);
      float sum = 0.f;
      // out holds the exponentials until the second loop divides them by their sum.
      for (int64_t i = 0; i < depth; ++i) sum += out[i] = std::exp((in[i] - maxv) * beta_);
      for (int64_t i = 0; i < depth; ++i) out[i] /= sum;
    }
  }

 private:
  TfLiteTensor *in_, *out_;
  float beta_ = 1.f;
};

// ---- shape and data movement -----------------------------------------------

class Copy : public Kernel {
 public:
  // Borrowed tensors. The reshaping factories only change dims, and row-major order leaves the
  // bytes as they are, so eval copies them whole.
  Copy(TfLiteTensor* in, TfLiteTensor* out) : in_(in), out_(out) {}
  void eval() override { std::memcpy(out_->data, in_->data, out_->bytes); }

 private:
  TfLiteTensor *in_, *out_;
};

std::unique_ptr<Kernel> makeReshape(const NodeInfo& n) {
  arity(n, 1, 2);
  TfLiteTensor* in = floatInput(n, 0);
  TfLiteTensor* out = floatOutput(n);
  std::vector<int32_t> shape;
  // The shape comes from the second input when present, otherwise from the options.
  if (n.inputs.size() > 1 && n.inputs[1] != nullptr) {
    shape = constInts(n, 1, "new shape");
    // A shape tensor of rank 0 or 1 is accepted.
    need(n.inputs[1]->dims.size() <= 1, "new shape must be 1-D");
  } else {
    const auto* o = typedOptions<tflfmt::ReshapeOptions>(n);
    need(o != nullptr && o->new_shape() != nullptr, "no new shape given");
    shape.assign(o->new_shape()->begin(), o->new_shape()->end());
  }
  // known multiplies the given sizes. Each step stays at most 2^31 and the next factor is below
  // 2^31, so the product stays within 64 bits.
  int64_t known = 1;
  int wildcard = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      need(wildcard < 0, "more than one -1 in the new shape");
      wildcard = static_cast<int>(i);
    } else {
      need(shape[i] >= 0, fmt::format("new shape {} is invalid", shapeText(shape)));
      known *= shape[i];
      need(known <= (int64_t{1} << 31), "new shape too large");
    }
  }
  // -1 takes the remaining count: input [2, 3, 4] with [4, -1] gives known 4 and fills 6. A known
  // product of 0 cannot resolve -1 and is refused.
  if (wildcard >= 0) {
    need(known > 0 && in->count() % known == 0, fmt::format("cannot reshape {} to {}", shapeText(in->dims), shapeText(shape)));
    shape[static_cast<size_t>(wildcard)] = static_cast<int32_t>(in->count() / known);
    known *= shape[static_cast<size_t>(wildcard)];
  }
  // Without -1, the sizes must multiply to the input's count exactly.
  need(known == in->count(), fmt::format("cannot reshape {} to {}", shapeText(in->dims), shapeText(shape)));
  setShape(out, shape);
  return std::make_unique<Copy>(in, out);
}

std::unique_ptr<Kernel> makeSqueeze(const NodeInfo& n) {
  arity(n, 1, 1);
  TfLiteTensor* in = floatInput(n, 0);
  TfLiteTensor* out = floatOutput(n);
  const int rank = static_cast<int>(in->dims.size());
  std::vector<bool> drop(static_cast<size_t>(rank), false);
  const auto* o = typedOptions<tflfmt::SqueezeOptions>(n);
  // Explicit dims must each be 1 and may repeat. With none given, every size-1 axis goes: [1, 5,
  // 1, 3] becomes [5, 3].
  if (o != nullptr && o->squeeze_dims() != nullptr && o->squeeze_dims()->size() > 0) {
    for (int32_t d : *o->squeeze_dims()) {
      int a = normAxis(d, rank, "squeeze dimension");
      need(in->dims[static_cast<size_t>(a)] == 1, fmt::format("dimension {} of {} is not 1", d, shapeText(in->dims)));
      drop[static_cast<size_t>(a)] = true;
    }
  } else {
    for (int i = 0; i < rank; ++i) drop[static_cast<size_t>(i)] = in->dims[static_cast<size_t>(i)] == 1;
  }
  std::vector<int32_t> shape;
  for (int i = 0; i < rank; ++i)
    if (!drop[static_cast<size_t>(i)]) shape.push_back(in->dims[static_cast<size_t>(i)]);
  setShape(out, shape);
  return std::make_unique<Copy>(in, out);
}

std::unique_ptr<Kernel> makeExpandDims(const NodeInfo& n) {
  arity(n, 2, 2);
  TfLiteTensor* in = floatInput(n, 0);
  TfLiteTensor* out = floatOutput(n);
  std::vector<int32_t> axis = constInts(n, 1, "axis");
  need(axis.size() == 1, "axis must hold one value");
  const int rank = static_cast<int>(in->dims.size());
  // Negative axes count back from the output rank, rank + 1. Rank 3 with -1 gives 3 and appends
  // the new axis, while 0 prepends it.
  int a = axis[0] < 0 ? axis[0] + rank + 1 : axis[0];
  need(a >= 0 && a <= rank, fmt::format("axis {} is out of range for rank {}", axis[0], rank));
  std::vector<int32_t> shape = in->dims;
  shape.insert(shape.begin() + a, 1);
  setShape(out, shape);
  return std::make_unique<Copy>(in, out);
}

class Concat : public Kernel {
 public:
  explicit Concat(const NodeInfo& n) {
    // Any number of inputs from one upward is accepted.
    need(!n.inputs.empty() && n.outputs.size() == 1, "needs inputs and one output");
    out_ = floatOutput(n);
    for (size_t i = 0; i < n.inputs.size(); ++i) ins_.push_back(floatInput(n, i));
    const auto* o = typedOptions<tflfmt::ConcatenationOptions>(n);
    need(o != nullptr, "options are missing");
    act_ = activation(o->fused_activation_function());
    const std::vector<int32_t>& first = ins_[0]->dims;
    const int rank = static_cast<int>(first.size());
    need(rank > 0, "inputs must have at least one dimension");
    axis_ = normAxis(o->axis(), rank, "axis");
    std::vector<int32_t> shape = first;
    int64_t total = 0;
    for (TfLiteTensor* t : ins_) {
      need(static_cast<int>(t->dims.size()) == rank, "inputs differ in rank");
      for (int d = 0; d < rank; ++d)
        if (d != axis_)
          need(t->dims[static_cast<size_t>(d)] == first[static_cast<size_t>(d)],
               fmt::format("input shapes {} and {} differ outside the axis", shapeText(first), shapeText(t->dims)));
      // Summed in 64 bits before the int32 check.
      total += t->dims[static_cast<size_t>(axis_)];
    }
    need(total <= std::numeric_limits<int32_t>::max(), "concatenation too large");
    shape[static_cast<size_t>(axis_)] = static_cast<int32_t>(total);
    setShape(out_, shape);
    outer_ = 1;
    // outer_ is the product of dims before the axis. For each outer index, every input contributes
    // one contiguous chunk of count / outer_ values, in input order. [2, 3, 4] and [2, 5, 4] on
    // axis 1 give outer 2, chunks 12 and 20, and output [2, 8, 4].
    for (int d = 0; d < axis_; ++d) outer_ *= first[static_cast<size_t>(d)];
  }

  void eval() override {
    float* out = out_->f();
    for (int64_t o = 0; o < outer_; ++o) {
      for (TfLiteTensor* t : ins_) {
        int64_t chunk = outer_ > 0 ? t->count() / outer_ : 0;
        std::memcpy(out, t->f() + o * chunk, static_cast<size_t>(chunk) * sizeof(float));
        out += chunk;
      }
    }
    // The activation runs once over the whole output after all chunks are in place.
    act_.apply(out_->f(), out_->count());
  }

 private:
  std::vector<TfLiteTensor*> ins_;
  TfLiteTensor* out_;
  Activation act_;
  int axis_ = 0;
  int64_t outer_ = 1;
};

// Row-major strides of a shape.
std::vector<int64_t> stridesOf(const std::vector<int32_t>& dims) {
  // [2, 3, 4] gives [12, 4, 1]; rank 0 gives an empty vector.
  std::vector<int64_t> s(dims.size(), 1);
  for (int i = static_cast<int>(dims.size()) - 2; i >= 0; --i)
    s[static_cast<size_t>(i)] = s[static_cast<size_t>(i) + 1] * dims[static_cast<size_t>(i) + 1];
  return s;
}

class Reduce : public Kernel {
 public:
  Reduce(const NodeInfo& n, bool mean) : mean_(mean) {
    arity(n, 2, 2);
    in_ = floatInput(n, 0);
    out_ = floatOutput(n);
    std::vector<int32_t> axes = constInts(n, 1, "axes");
    const auto* o = typedOptions<tflfmt::ReducerOptions>(n);
    // keep_dims is off when the options are absent.
    bool keep = o != nullptr && o->keep_dims();
    const int rank = static_cast<int>(in_->dims.size());
    reduced_.assign(static_cast<size_t>(rank), false);
    // Repeated axes just mark the same axis twice.
    for (int32_t a : axes) reduced_[static_cast<size_t>(normAxis(a, rank, "axis"))] = true;
    std::vector<int32_t> shape;
    for (int d = 0; d < rank; ++d) {
      // Reduced axes vanish, or become 1 with keep_dims: [1, 7, 7, 64] over [1, 2] gives [1, 64],
      // or [1, 1, 1, 64].
      if (!reduced_[static_cast<size_t>(d)]) shape.push_back(in_->dims[static_cast<size_t>(d)]);
      else if (keep) shape.push_back(1);
    }
    setShape(out_, shape);
    // Reduced axes in one run (spatial means of NHWC, for one) make the
    // input [outer, reduced, inner]: a contiguous loop, same order of sums.
    int first = rank, last = -1;
    // first and last bound the reduced axes. contiguous_ needs at least one reduced axis and every
    // axis between them reduced. With no axes, last stays -1 and the general path, which then
    // copies the input, is used.
    for (int d = 0; d < rank; ++d)
      if (reduced_[static_cast<size_t>(d)]) first = std::min(first, d), last = d;
    contiguous_ = last >= 0;
    for (int d = first; contiguous_ && d <= last; ++d) contiguous_ = reduced_[static_cast<size_t>(d)];
    if (contiguous_) {
      for (int d = 0; d < rank; ++d) {
        // Axes before the run multiply outer_, axes after it inner_, and axes inside it cells_.
        // [1, 7, 7, 64] over [1, 2] gives outer 1, cells 49, inner 64.
        const int64_t size = in_->dims[static_cast<size_t>(d)];
        (d < first ? outer_ : d > last ? inner_ : cells_) *= size;
      }
    }
  }

  void eval() override {
    if (contiguous_) {
      evalContiguous();
      return;
    }
    const int rank = static_cast<int>(in_->dims.size());
    // Output strides laid over the input's axes; reduced axes step by 0.
    std::vector<int32_t> kept;
    // kept is the output shape with reduced axes of size 1 whatever keep_dims says, so its strides
    // match the flat output.
    for (int d = 0; d < rank; ++d) kept.push_back(reduced_[static_cast<size_t>(d)] ? 1 : in_->dims[static_cast<size_t>(d)]);
    std::vector<int64_t> ostride = stridesOf(kept);
    for (int d = 0; d < rank; ++d)
      if (reduced_[static_cast<size_t>(d)]) ostride[static_cast<size_t>(d)] = 0;
    float* out = out_->f();
    // Outputs accumulate, so they start at zero.
    std::fill(out, out + out_->count(), 0.f);
    // Walk the input in order, keeping the output offset up to date.
    std::vector<int32_t> idx(static_cast<size_t>(rank), 0);
    const float* in = in_->f();
    int64_t o = 0;
    // Odometer: each input element adds into out[o], and each axis step moves o by that axis's
    // output stride. When an index wraps, o is taken back by the stride times the axis size. For
    // [2, 3] summed over axis 1, ostride is [1, 0], so inputs 0..2 land in out[0] and 3..5 in
    // out[1].
    for (int64_t i = 0, total = in_->count(); i < total; ++i) {
      out[o] += in[i];
      for (int d = rank - 1; d >= 0; --d) {
        size_t k = static_cast<size_t>(d);
        o += ostride[k];
        if (++idx[k] < in_->dims[k]) break;
        o -= ostride[k] * idx[k];
        idx[k] = 0;
      }
    }
    if (mean_ && out_->count() > 0) {
      // cells is the number of inputs folded into each output: 24 inputs over 2 outputs divide by
      // 12.
      float cells = static_cast<float>(in_->count() / out_->count());
      for (int64_t i = 0, total = out_->count(); i < total; ++i) out[i] /= cells;
    }
  }

 private:
  void evalContiguous() {
    const float* in = in_->f();
    float* out = out_->f();
    for (int64_t o = 0; o < outer_; ++o) {
      // acc is this outer index's row of inner_ outputs, and each of the cells_ blocks adds into
      // it in order.
      float* acc = out + o * inner_;
      std::fill(acc, acc + inner_, 0.f);
      const float* block = in + o * cells_ * inner_;
      for (int64_t r = 0; r < cells_; ++r, block += inner_)
        for (int64_t i = 0; i < inner_; ++i) acc[i] += block[i];
      if (mean_ && cells_ > 0) {
        const float cells = static_cast<float>(cells_);
        for (int64_t i = 0; i < inner_; ++i) acc[i] /= cells;
      }
    }
  }

  bool mean_;
  TfLiteTensor *in_, *out_;
  std::vector<bool> reduced_;
  bool contiguous_ = false;
  int64_t outer_ = 1, cells_ = 1, inner_ = 1;
};

class Pad : public Kernel {
 public:
  explicit Pad(const NodeInfo& n) {
    arity(n, 2, 3);
    in_ = floatInput(n, 0);
    out_ = floatOutput(n);
    // The paddings hold a before and an after value for each dimension, in dimension order.
    std::vector<int32_t> pads = constInts(n, 1, "paddings");
    const size_t rank = in_->dims.size();
    need(pads.size() == rank * 2, fmt::format("paddings hold {} values for rank {}", pads.size(), rank));
    // A third input, as PADV2 has, supplies the fill value; without it the fill is 0.
    if (n.inputs.size() > 2 && n.inputs[2] != nullptr) {
      TfLiteTensor* v = floatInput(n, 2);
      // The fill must be a constant holding exactly one value.
      need(v->constant && v->count() == 1, "the padding value must be a constant scalar");
      value_ = v->f()[0];
    }
    std::vector<int32_t> shape(rank);
    for (size_t d = 0; d < rank; ++d) {
      need(pads[2 * d] >= 0 && pads[2 * d + 1] >= 0, "negative padding is not supported");
      int64_t size = int64_t{in_->dims[d]} + pads[2 * d] + pads[2 * d + 1];
      need(size <= std::numeric_limits<int32_t>::max(), "padded shape too large");
      shape[d] = static_cast<int32_t>(size);
      // Only the before values are kept; after is derived as out - in - before.
      before_.push_back(pads[2 * d]);
    }
    setShape(out_, shape);
  }

  // Fills the padding and copies the input's innermost rows whole.
  void eval() override {
    if (innermostOnly_) return padInnermost();
    if (xnn_) return xnn_.run();
    float* out = out_->f();
    // The whole output is filled first, then the input rows are copied over their places.
    std::fill(out, out + out_->count(), value_);
    const int rank = static_cast<int>(in_->dims.size());
    // An empty input leaves the output all fill.
    if (in_->count() == 0) return;
    // A rank-0 input is one value with nothing to pad.
    if (rank == 0) {
      out[0] = in_->f()[0];
      return;
    }
    const std::vector<int64_t> ostride = stridesOf(out_->dims);
    const int64_t row = in_->dims.back();
    const size_t rowBytes = static_cast<size_t>(row) * sizeof(float);
    std::vector<int32_t> idx(static_cast<size_t>(rank), 0);
    const float* in = in_->f();
    for (int64_t i = 0, total = in_->count(); i < total; i += row) {
      // Offset of this input row's first value in the output. In [2, 3] padded by [1, 0] and [2,
      // 1] gives output [3, 6] with strides [6, 1], so row 0 starts at 1 * 6 + 2 = 8 and row 1 at
      // 14.
      int64_t o = before_.back();
      for (int d = 0; d + 1 < rank; ++d)
        o += (idx[static_cast<size_t>(d)] + before_[static_cast<size_t>(d)]) * ostride[static_cast<size_t>(d)];
      std::memcpy(out + o, in + i, rowBytes);
      // Odometer over every axis but the last, in input order.
      for (int d = rank - 2; d >= 0; --d) {
        if (++idx[static_cast<size_t>(d)] < in_->dims[static_cast<size_t>(d)]) break;
        idx[static_cast<size_t>(d)] = 0;
      }
    }
  }

  bool accelerate(pthreadpool_t pool) override {
    const size_t rank = in_->dims.size();
    // A rank of at least 1 is required here, so before_.end() - 1 below is valid.
    if (in_->constant || in_->count() == 0 || rank == 0 || rank > XNN_MAX_TENSOR_DIMS) return false;
    // Channels added to every pixel (the networks' shortcut branches): one
    // pass, where XNNPACK copies pixel by pixel through a general loop.
    innermostOnly_ = std::all_of(before_.begin(), before_.end() - 1, [](int32_t p) { return p == 0; });
    // Every outer size must also be unchanged. The before values alone do not show that: a
    // non-zero after on an outer axis rules the case out.
    for (size_t d = 0; d + 1 < rank; ++d) innermostOnly_ = innermostOnly_ && out_->dims[d] == in_->dims[d];
    // No operator is created, and eval tests innermostOnly_ first.
    if (innermostOnly_) return true;
    uint32_t bits;
    // The x32 pad copies 32-bit patterns, so the fill is handed over as the float's bits.
    std::memcpy(&bits, &value_, sizeof bits);
    xnn_operator_t op = nullptr;
    if (xnn_create_constant_pad_nd_x32(&bits, 0, &op) != xnn_status_success) return false;
    XnnOp owned(op);
    const std::vector<size_t> shape = sizesOf(in_->dims);
    std::vector<size_t> pre(rank), post(rank);
    for (size_t d = 0; d < rank; ++d) {
      pre[d] = static_cast<size_t>(before_[d]);
      // After-padding per axis, derived from the stored before values.
      post[d] = static_cast<size_t>(out_->dims[d] - in_->dims[d] - before_[d]);
    }
    if (xnn_setup_constant_pad_nd_x32(op, rank, shape.data(), pre.data(), post.data(), in_->data, out_->data, pool) !=
        xnn_status_success)
      return false;
    xnn_ = XnnRun{std::move(owned), pool};
    return true;
  }

 private:
  void padInnermost() const {
    // Each input row becomes an output row of outRow values: before fills, the row, then after
    // fills. 16 channels padded by 0 and 16 give 16 copies, then 16 fills per pixel.
    const int64_t row = in_->dims.back(), outRow = out_->dims.back(), before = before_.back();
    const int64_t after = outRow - row - before;
    const float* in = in_->f();
    float* out = out_->f();
    for (int64_t r = 0, rows = in_->count() / row; r < rows; ++r, in += row, out += outRow) {
      for (int64_t c = 0; c < before; ++c) out[c] = value_;
      for (int64_t c = 0; c < row; ++c) out[before + c] = in[c];
      for (int64_t c = 0; c < after; ++c) out[before + row + c] = value_;
    }
  }

  TfLiteTensor *in_, *out_;
  float value_ = 0.f;
  std::vector<int32_t> before_;
  XnnRun xnn_;
  bool innermostOnly_ = false;
};

class Resize : public Kernel {
 public:
  Resize(const NodeInfo& n, bool bilinear) : bilinear_(bilinear) {
    arity(n, 2, 2);
    in_ = floatInput(n, 0);
    out_ = floatOutput(n);
    std::vector<int32_t> size = constInts(n, 1, "size");
    need(in_->dims.size() == 4, fmt::format("input must be 4-D, is {}", shapeText(in_->dims)));
    // size holds the new height and width, both positive.
    need(size.size() == 2 && size[0] > 0 && size[1] > 0, "size must be two positive values");
    need(in_->dims[1] > 0 && in_->dims[2] > 0, fmt::format("cannot resize the empty input {}", shapeText(in_->dims)));
    if (bilinear) {
      const auto* o = typedOptions<tflfmt::ResizeBilinearOptions>(n);
      if (o != nullptr) {
        alignCorners_ = o->align_corners();
        halfPixel_ = o->half_pixel_centers();
      }
    } else {
      const auto* o = typedOptions<tflfmt::ResizeNearestNeighborOptions>(n);
      if (o != nullptr) {
        alignCorners_ = o->align_corners();
        halfPixel_ = o->half_pixel_centers();
      }
    }
    // Both flags are off when the options are absent.
    need(!(alignCorners_ && halfPixel_), "align_corners and half_pixel_centers exclude each other");
    setShape(out_, {in_->dims[0], size[0], size[1], in_->dims[3]});
  }

  float scale(int in, int out) const {
    // Input steps per output step: 4 to 8 gives 0.5. With align_corners it is 3 / 7, so the last
    // output lands on the last input. A single output falls back to in / out.
    return alignCorners_ && out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                    : static_cast<float>(in) / static_cast<float>(out);
  }

  void eval() override {
    const int batch = in_->dims[0], inH = in_->dims[1], inW = in_->dims[2], ch = in_->dims[3];
    const int outH = out_->dims[1], outW = out_->dims[2];
    const float sy = scale(inH, outH), sx = scale(inW, outW);
    const float* in = in_->f();
    float* out = out_->f();
    auto at = [&](int b, int y, int x) { return in + ((static_cast<int64_t>(b) * inH + y) * inW + x) * ch; };
    for (int b = 0; b < batch; ++b) {
      for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
          float* o = out + ((static_cast<int64_t>(b) * outH + y) * outW + x) * ch;
          if (bilinear_) {
            float fy, fx;
            int y0, y1, x0, x1;
            // Each output blends its four neighbours with weights (1 - dy)(1 - dx) and the like.
            // At the edges y0 and y1, or x0 and x1, may coincide.
            interpolation(y, sy, inH, fy, y0, y1);
            interpolation(x, sx, inW, fx, x0, x1);
            const float dy = fy - static_cast<float>(y0), dx = fx - static_cast<float>(x0);
            const float *p00 = at(b, y0, x0), *p01 = at(b, y0, x1), *p10 = at(b, y1, x0), *p11 = at(b, y1, x1);
            for (int c = 0; c < ch; ++c)
              o[c] = p00[c] * (1 - dy) * (1 - dx) + p10[c] * dy * (1 - dx) + p01[c] * (1 - dy) * dx + p11[c] * dy * dx;
          } else {
            // Nearest copies the chosen pixel's whole channel vector.
            const float* p = at(b, nearest(y, sy, inH), nearest(x, sx, inW));
            std::memcpy(o, p, static_cast<size_t>(ch) * sizeof(float));
          }
        }
      }
    }
  }

 private:
  void interpolation(int v, float s, int size, float& scaled, int& lo, int& hi) const {
    // With half-pixel centres, output 3 at scale 0.5 maps to 3.5 * 0.5 - 0.5 = 1.25, giving rows 1
    // and 2 and dy 0.25. Without it, the position is 3 * 0.5 = 1.5.
    scaled = halfPixel_ ? (static_cast<float>(v) + 0.5f) * s - 0.5f : static_cast<float>(v) * s;
    lo = std::max(static_cast<int>(std::floor(scaled)), 0);
    hi = std::min(static_cast<int>(std::ceil(scaled)), size - 1);
    // Both neighbours are clamped into the input; this last min keeps lo in range when scaled lies
    // past the last row.
    lo = std::min(lo, size - 1);
  }
  int nearest(int v, float s, int size) const {
    const float offset = halfPixel_ ? 0.5f : 0.f;
    float pos = (static_cast<float>(v) + offset) * s;
    // align_corners rounds to the closest cell, otherwise the position is floored: 1.5 gives 2 or
    // 1. The index is then clamped into the input.
    int i = alignCorners_ ? static_cast<int>(std::round(pos)) : static_cast<int>(std::floor(pos));
    return std::max(0, std::min(i, size - 1));
  }

  bool bilinear_;
  bool alignCorners_ = false, halfPixel_ = false;
  TfLiteTensor *in_, *out_;
};

class StridedSlice : public Kernel {
 public:
  explicit StridedSlice(const NodeInfo& n) {
    arity(n, 4, 4);
    in_ = floatInput(n, 0);
    out_ = floatOutput(n);
    std::vector<int32_t> begin = constInts(n, 1, "begin");
    std::vector<int32_t> end = constInts(n, 2, "end");
    std::vector<int32_t> strides = constInts(n, 3, "strides");
    const auto* o = typedOptions<tflfmt::StridedSliceOptions>(n);
    int beginMask = 0, endMask = 0, shrinkMask = 0;
    bool offset = false;
    if (o != nullptr) {
      // Without options, every mask is 0 and offset is false.
      need(o->ellipsis_mask() == 0 && o->new_axis_mask() == 0, "ellipsis and new-axis masks are not supported");
      beginMask = o->begin_mask();
      endMask = o->end_mask();
      shrinkMask = o->shrink_axis_mask();
      offset = o->offset();
    }
    const int rank = static_cast<int>(in_->dims.size());
    // Axes past the end of begin take their whole size with stride 1.
    need(begin.size() == end.size() && end.size() == strides.size() && static_cast<int>(begin.size()) <= rank,
         "begin, end and strides must have the same length, at most the input's rank");
    std::vector<int32_t> shape;
    for (int d = 0; d < rank; ++d) {
      const int64_t dim = in_->dims[static_cast<size_t>(d)];
      int64_t start = 0, stride = 1, count = dim;
      if (d < static_cast<int>(begin.size())) {
        stride = strides[static_cast<size_t>(d)];
        // A zero stride is refused; the count below divides by the stride.
        need(stride != 0, "stride 0");
        int64_t b = begin[static_cast<size_t>(d)];
        int64_t e = end[static_cast<size_t>(d)];
        // With offset, end is measured from begin.
        if (offset) e += b;
        // A shrunk axis picks one index and adds no output dimension: begin -1 on size 5 picks 4.
        if (shrinkMask & (1 << d)) {
          if (b < 0) b += dim;
          need(b >= 0 && b < dim, fmt::format("index {} is out of range on axis {}", begin[static_cast<size_t>(d)], d));
          start_.push_back(b);
          step_.push_back(1);
          count_.push_back(1);
          continue;
        }
        if (beginMask & (1 << d)) {
          b = stride > 0 ? 0 : dim - 1;
        } else {
          if (b < 0) b += dim;
          // Clamps follow the stride's direction. Forward starts lie in [0, dim]; backward ones
          // lie in [-1, dim - 1], where -1 is the position before index 0.
          b = stride > 0 ? std::clamp<int64_t>(b, 0, dim) : std::clamp<int64_t>(b, -1, dim - 1);
        }
        if (endMask & (1 << d)) {
          // With the end mask, a forward slice runs to the end and a backward one past index 0.
          e = stride > 0 ? dim : -1;
        } else {
          if (e < 0) e += dim;
          e = stride > 0 ? std::clamp<int64_t>(e, 0, dim) : std::clamp<int64_t>(e, -1, dim - 1);
        }
        start = b;
        // count is the distance over the stride, rounded up. Dim 10, begin -3, end mask and stride
        // 1 give b 7, e 10, count 3. Both masks with stride -2 give b 9, e -1, count (10 + 1) / 2
        // = 5: indices 9, 7, 5, 3, 1.
        count = stride > 0 ? std::max<int64_t>(0, (e - b + stride - 1) / stride)
                           : std::max<int64_t>(0, (b - e + (-stride) - 1) / (-stride));
      }
      start_.push_back(start);
      step_.push_back(stride);
      count_.push_back(count);
      // count never exceeds the axis size, so it fits int32.
      shape.push_back(static_cast<int32_t>(count));
    }
    setShape(out_, shape);
  }

  void eval() override {
    const int rank = static_cast<int>(in_->dims.size());
    std::vector<int64_t> istride = stridesOf(in_->dims);
    int64_t total = 1;
    // total is the product of the counts. It equals the output's count because shrunk axes have
    // count 1.
    for (int64_t c : count_) total *= c;
    std::vector<int64_t> idx(static_cast<size_t>(rank), 0);
    const float* in = in_->f();
    float* out = out_->f();
    for (int64_t i = 0; i < total; ++i) {
      int64_t src = 0;
      for (int d = 0; d < rank; ++d) {
        size_t k = static_cast<size_t>(d);
        // Source offset of the current output element. Shrunk axes have count 1, so their idx
        // stays 0 and start alone picks the index.
        src += (start_[k] + idx[k] * step_[k]) * istride[k];
      }
      out[i] = in[src];
      for (int d = rank - 1; d >= 0; --d) {
        if (++idx[static_cast<size_t>(d)] < count_[static_cast<size_t>(d)]) break;
        idx[static_cast<size_t>(d)] = 0;
      }
    }
  }

 private:
  TfLiteTensor *in_, *out_;
  std::vector<int64_t> start_, step_, count_;
};

float halfToFloat(uint16_t h) {
  // Fields of IEEE 754 half precision: one sign bit, five exponent bits, ten mantissa bits.
  const uint32_t sign = (h >> 15) & 1u, exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
  float value;
  // Subnormal halves are mantissa * 2^-24, and exponent 31 is infinity or NaN. Normal halves add
  // the implicit bit and scale by 2^(exponent - 25): exponent 15 with mantissa 0 gives 1024 *
  // 2^-10 = 1.0.
  if (exponent == 0) value = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31) value = mantissa != 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else value = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  // The sign is applied last, so a zero with the sign bit set becomes -0.0f.
  return sign != 0 ? -value : value;
}

// Turns float16 or 8-bit constants (weights stored compactly) into float32.
class Dequantize : public Kernel {
 public:
  explicit Dequantize(const NodeInfo& n) {
    arity(n, 1, 1);
    // Uses input rather than floatInput, as this input is never float32.
    in_ = input(n, 0);
    out_ = floatOutput(n);
    // Only constants: the conversion reads data fixed at build time.
    need(in_->constant, "only constant inputs can be dequantized: quantized graphs are not supported");
    need(in_->type == kTfLiteFloat16 || in_->type == kTfLiteInt8 || in_->type == kTfLiteUInt8 || in_->type == kTfLiteInt16,
         fmt::format("cannot dequantize {}", typeName(in_->type)));
    if (in_->type != kTfLiteFloat16) {
      need(!in_->scale.empty(), "quantization scale is missing");
      // One zero point for all channels, one per scale, or none, which means zero.
      need(in_->zeroPoint.empty() || in_->zeroPoint.size() == 1 || in_->zeroPoint.size() == in_->scale.size(),
           "zero points and scales differ in number");
      if (in_->scale.size() > 1) {
        // Several scales need quantizedDimension to name the axis they follow, and that axis's
        // size must equal the number of scales.
        axis_ = in_->quantizedDimension;
        need(axis_ >= 0 && axis_ < static_cast<int>(in_->dims.size()) &&
                 in_->dims[static_cast<size_t>(axis_)] == static_cast<int32_t>(in_->scale.size()),
             "per-channel scales do not match the quantized dimension");
      }
    }
    setShape(out_, in_->dims);
  }

  // Returns true in every case, and the constructor has checked the input constant.
  bool foldable() const override { return true; }

  void eval() override {
    const int64_t count = in_->count();
    float* out = out_->f();
    if (in_->type == kTfLiteFloat16) {
      for (int64_t i = 0; i < count; ++i) {
        uint16_t h;
        // memcpy reads two bytes without assuming the model's data is aligned for uint16_t.
        std::memcpy(&h, in_->data + 2 * i, 2);
        out[i] = halfToFloat(h);
      }
      out_->fixed = true;
      return;
    }
    int64_t inner = 1;
    // inner is the product of dims after the quantized axis, and element i belongs to channel (i /
    // inner) % channels. Dims [8, 3, 3, 4] on axis 0 give inner 36, so element 100 uses scale 2.
    for (size_t d = static_cast<size_t>(axis_) + 1; d < in_->dims.size(); ++d) inner *= in_->dims[d];
    const size_t channels = in_->scale.size();
    for (int64_t i = 0; i < count; ++i) {
      // A single scale keeps c at 0 whatever axis_ holds.
      size_t c = channels > 1 ? static_cast<size_t>((i / inner) % static_cast<int64_t>(channels)) : 0;
      // The zero point is shared when there is one, per channel otherwise.
      int64_t zero = in_->zeroPoint.empty() ? 0 : in_->zeroPoint[in_->zeroPoint.size() == 1 ? 0 : c];
      int64_t q;
      if (in_->type == kTfLiteInt8) q = reinterpret_cast<const int8_t*>(in_->data)[i];
      else if (in_->type == kTfLiteUInt8) q = in_->data[i];
      else {
        int16_t v;
        // memcpy again, so int16 data needs no alignment.
        std::memcpy(&v, in_->data + 2 * i, 2);
        q = v;
      }
      // A crafted zero point may be any 64-bit value: subtract in double.
      out[i] = in_->scale[c] * static_cast<float>(static_cast<double>(q) - static_cast<double>(zero));
    }
    out_->fixed = true;
  }

 private:
  TfLiteTensor *in_, *out_;
  int axis_ = 0;
};

template <typename K, auto... Args>
std::unique_ptr<Kernel> make(const NodeInfo& n) {
  // Binds compile-time constructor arguments: make<Conv, true> is a function of the node alone
  // that builds a depthwise Conv. Every factory therefore has the same signature.
  return std::make_unique<K>(n, Args...);
}

}  // namespace

KernelFactory findKernel(int opcode) {
  // Any opcode not listed gives nullptr, so the caller can tell an unsupported operator from a
  // supported one.
  switch (static_cast<Op>(opcode)) {
    case Op::CONV_2D: return make<Conv, false>;
    case Op::DEPTHWISE_CONV_2D: return make<Conv, true>;
    case Op::TRANSPOSE_CONV: return make<TransposeConv>;
    case Op::FULLY_CONNECTED: return make<FullyConnected>;
    case Op::AVERAGE_POOL_2D: return make<Pool, true>;
    case Op::MAX_POOL_2D: return make<Pool, false>;
    case Op::ADD: return make<Binary, Op::ADD>;
    case Op::SUB: return make<Binary, Op::SUB>;
    case Op::MUL: return make<Binary, Op::MUL>;
    case Op::DIV: return make<Binary, Op::DIV>;
    case Op::MAXIMUM: return make<Binary, Op::MAXIMUM>;
    case Op::MINIMUM: return make<Binary, Op::MINIMUM>;
    case Op::SQUARED_DIFFERENCE: return make<Binary, Op::SQUARED_DIFFERENCE>;
    case Op::RELU: return make<Unary, Op::RELU>;
    case Op::RELU6: return make<Unary, Op::RELU6>;
    case Op::RELU_N1_TO_1: return make<Unary, Op::RELU_N1_TO_1>;
    case Op::LOGISTIC: return make<Unary, Op::LOGISTIC>;
    case Op::TANH: return make<Unary, Op::TANH>;
    case Op::LEAKY_RELU: return make<Unary, Op::LEAKY_RELU>;
    case Op::HARD_SWISH: return make<Unary, Op::HARD_SWISH>;
    case Op::ELU: return make<Unary, Op::ELU>;
    case Op::EXP: return make<Unary, Op::EXP>;
    case Op::LOG: return make<Unary, Op::LOG>;
    case Op::ABS: return make<Unary, Op::ABS>;
    case Op::NEG: return make<Unary, Op::NEG>;
    case Op::SQRT: return make<Unary, Op::SQRT>;
    case Op::RSQRT: return make<Unary, Op::RSQRT>;
    case Op::SQUARE: return make<Unary, Op::SQUARE>;
    case Op::FLOOR: return make<Unary, Op::FLOOR>;
    case Op::CEIL: return make<Unary, Op::CEIL>;
    case Op::SIN: return make<Unary, Op::SIN>;
    case Op::COS: return make<Unary, Op::COS>;
    case Op::SOFTMAX: return make<Softmax>;
    case Op::CONCATENATION: return make<Concat>;
    case Op::RESHAPE: return makeReshape;
    case Op::SQUEEZE: return makeSqueeze;
    case Op::EXPAND_DIMS: return makeExpandDims;
    case Op::PRELU: return make<Prelu>;
    case Op::MEAN: return make<Reduce, true>;
    case Op::SUM: return make<Reduce, false>;
    case Op::PAD:
    // PAD and PADV2 share Pad, which reads the fill value from an optional third input.
    case Op::PADV2: return make<Pad>;
    case Op::RESIZE_BILINEAR: return make<Resize, true>;
    case Op::RESIZE_NEAREST_NEIGHBOR: return make<Resize, false>;
    case Op::STRIDED_SLICE: return make<StridedSlice>;
    case Op::DEQUANTIZE: return make<Dequantize>;
    default: return nullptr;
  }
}

bool xnnpackAvailable() {
  // Function-local statics with call_once: initialisation runs once per process, even across
  // threads. A failure is cached and never retried.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    // nullptr asks XNNPACK for its default allocator.
    ok = xnn_initialize(nullptr) == xnn_status_success;
    // XNNPACK and the CPU tables it reads are set up once per process and
    // never freed. Keep them loaded, so a plug-in that is unloaded and loaded
    // again does not leave those tables behind and allocate them anew.
    Dl_info info;
    // dladdr finds the shared object holding xnn_initialize. dlopen with RTLD_NOLOAD loads nothing
    // new, and RTLD_NODELETE pins that already-loaded object. If dladdr fails, nothing is pinned
    // and ok is returned as it stands.
    if (ok && dladdr(reinterpret_cast<void*>(&xnn_initialize), &info) != 0 && info.dli_fname != nullptr)
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
  return ok;
}

}  // namespace tflrt

int64_t TfLiteTensor::count() const {
  // Product of the dims: a scalar without dims counts 1, and any zero dimension gives 0.
  int64_t n = 1;
  for (int32_t d : dims) n *= d;
  return n;
}
