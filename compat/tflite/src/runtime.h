// Internals of the .tflite runtime: tensors, kernels and the graph they form.
#pragma once

#include "compat/tflite/c_api.h"
#include "compat/tflite/delegates.h"
#include "compat/tflite/runtime_probe.h"
#include "tflite_subset_generated.h"

#include <pthreadpool.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tflrt {

// Anything that makes a model unusable; the message reaches the error reporter.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr int kMaxRank = 6;
// The networks run here are small (the largest tensors hold a few MB). Far
// bigger sizes mean a corrupt or hostile file, which must not be allowed to
// take the machine's memory or time.
constexpr size_t kMaxTensorBytes = size_t{64} << 20;
constexpr size_t kMaxGraphBytes = size_t{256} << 20;
constexpr int64_t kMaxWorkPerRun = int64_t{1} << 30;  // multiply-adds or element steps
// XNNPACK may read up to 16 bytes past the end of its inputs.
constexpr size_t kTensorPadding = 64;
constexpr size_t kTensorAlignment = 64;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Zeroed, 64-byte aligned memory with slack at the end for XNNPACK.
class AlignedBuffer {
 public:
  void allocate(size_t bytes);
  void release() { data_.reset(); }
  uint8_t* data() const { return data_.get(); }

 private:
  std::unique_ptr<uint8_t, FreeDeleter> data_;
};

size_t elementSize(TfLiteType type);  // 0 for types we cannot hold

struct ErrorReporter {
  TfLiteErrorReporterFn fn = nullptr;
  void* user = nullptr;
  void report(const std::string& message) const;
};

struct Counters {
  std::atomic<uint64_t> interpreters[3]{};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> invokes{0};
  std::atomic<uint64_t> accelerated{0};
  std::atomic<uint64_t> intermediateBytes{0};
  std::atomic<uint64_t> foldedBytes{0};
  std::atomic<int> gpuFails{0};
  std::atomic<int> failAllocations{0};
  std::atomic<int> failInvokes{0};
  std::atomic<size_t> maxTensorBytes{kMaxTensorBytes};
  std::atomic<size_t> maxGraphBytes{kMaxGraphBytes};
  std::atomic<int64_t> maxWork{kMaxWorkPerRun};
};
Counters& counters();

}  // namespace tflrt

struct TfLiteTensor {
  std::string name;
  TfLiteType type = kTfLiteNoType;
  std::vector<int32_t> dims;
  size_t bytes = 0;
  // Constant data from the model, or a value fixed once at allocation (a
  // dequantized constant). Either way it never changes during Invoke.
  bool constant = false;
  bool fixed = false;
  // An intermediate that fused nodes never write: it gets no memory.
  bool elided = false;
  uint8_t* data = nullptr;  // null until allocated, except for constants
  tflrt::AlignedBuffer storage;
  // Quantization of constants that DEQUANTIZE turns into floats.
  std::vector<float> scale;
  std::vector<int64_t> zeroPoint;
  int32_t quantizedDimension = 0;

  int64_t count() const;
  float* f() const { return reinterpret_cast<float*>(data); }
  const int32_t* i32() const { return reinterpret_cast<const int32_t*>(data); }
  bool known() const { return constant || fixed; }
};

namespace tflrt {

// Sets the tensor's shape and byte size; refuses ranks above 6, negative
// dimensions and sizes above the cap.
void setShape(TfLiteTensor* t, const std::vector<int32_t>& dims);
std::string shapeText(const std::vector<int32_t>& dims);

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual void eval() = 0;
  // After allocation, with a delegate: hands the node to XNNPACK if it can
  // run it exactly. Returns true when it did.
  virtual bool accelerate(pthreadpool_t) { return false; }
  // Nodes whose result depends only on constants run once, at allocation.
  virtual bool foldable() const { return false; }
  // After accelerate: XNNPACK holds its own packed copy of this input, which
  // the kernel never reads again.
  virtual bool packed(const TfLiteTensor*) const { return false; }
  // Inner-loop steps of one run; 0 means "about the size of its tensors".
  virtual int64_t work() const { return 0; }
  // Called after folding with the only reader of this node's output: true
  // when this node takes that reader's element-wise work over (PReLU after
  // ADD) and writes its output itself, a pass over memory fewer. The reader
  // then never runs, nor is this node's own output written.
  virtual bool absorb(Kernel& /*reader*/) { return false; }
};

struct NodeInfo {
  int index = 0;
  int opcode = 0;
  int version = 1;
  const tflfmt::Operator* op = nullptr;
  std::vector<TfLiteTensor*> inputs;  // null for an omitted optional input
  std::vector<TfLiteTensor*> outputs;
};

// Checks the node, sets its output shapes and returns its kernel; throws
// ModelError for anything it cannot run exactly. Null when the operator is
// unknown to this runtime.
using KernelFactory = std::unique_ptr<Kernel> (*)(const NodeInfo&);
KernelFactory findKernel(int opcode);
// Kernels of the custom operators this runtime knows, by their custom code.
KernelFactory findCustomKernel(const std::string& name);

bool xnnpackAvailable();

}  // namespace tflrt

struct TfLiteModel {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  const tflfmt::Model* model = nullptr;
};

struct TfLiteDelegate {
  TflrtDelegateKind kind = kTflrtDelegateNone;
  int32_t threads = 0;
};
