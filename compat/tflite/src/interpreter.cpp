// Model loading, graph checks, allocation and the C entry points. No C++
// exception leaves this file: every entry point reports and returns a status.
#include "runtime.h"
#include "compat/tflite/used_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace tflrt {

// Rounds the requested size plus kTensorPadding up to the next multiple of kTensorAlignment,
// because aligned_alloc expects a size that is a multiple of its alignment. The whole block is
// then zeroed, so reads past `bytes` into the padding see zeros. A failed allocation throws
// std::bad_alloc, which `guarded` reports as "out of memory".
void AlignedBuffer::allocate(size_t bytes) {
  size_t total = (bytes + kTensorPadding + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment;
  void* p = std::aligned_alloc(kTensorAlignment, total);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, total);
  data_.reset(static_cast<uint8_t*>(p));
}

// Gives the fixed byte width of one element. Types without a fixed width here (string, complex,
// resource, variant, int4, no type) return 0. buildTensor rejects any tensor whose type maps to 0,
// and setShape then computes 0 bytes for it.
size_t elementSize(TfLiteType type) {
  switch (type) {
    case kTfLiteFloat32:
    case kTfLiteInt32:
    case kTfLiteUInt32:
      return 4;
    case kTfLiteUInt8:
    case kTfLiteInt8:
    case kTfLiteBool:
      return 1;
    case kTfLiteInt64:
    case kTfLiteUInt64:
    case kTfLiteFloat64:
      return 8;
    case kTfLiteInt16:
    case kTfLiteUInt16:
    case kTfLiteFloat16:
      return 2;
    default:
      return 0;
  }
}

// With no reporter function set, the message goes to stderr with a "tflite: " prefix. Passing the
// text as the single argument to "%s" keeps any '%' in it from being read as a format directive.
void ErrorReporter::report(const std::string& message) const {
  if (fn != nullptr) {
    // The reporter takes a va_list; route the text through "%s".
    auto call = [this](const char* format, ...) {
      va_list args;
      va_start(args, format);
      fn(user, format, args);
      va_end(args);
    };
    call("%s", message.c_str());
  } else {
    std::fprintf(stderr, "tflite: %s\n", message.c_str());
  }
}

// A function-local static, created once on first use and shared by every model and interpreter in
// the process. It holds the size and work limits that build checks, the failure injections, and
// the running totals reported by TflrtGetCounters.
Counters& counters() {
  static Counters c;
  return c;
}

// Example: dims {1,224,224,3} give "[1,224,224,3]", and an empty vector (a scalar) gives "[]".
std::string shapeText(const std::vector<int32_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ","));
}

// Computes the byte size as element size times every dimension and checks it against the current
// cap before each multiply, so the product cannot overflow. The check `bytes > cap / d` fails
// exactly when bytes*d would exceed cap. Example: FLOAT32 [2,3] gives 4*2=8, then 8*3=24. Any
// throw happens before dims or bytes are written, so the tensor is left unchanged.
void setShape(TfLiteTensor* t, const std::vector<int32_t>& dims) {
  if (dims.size() > static_cast<size_t>(kMaxRank))
    throw ModelError(fmt::format("tensor '{}' has rank {}, at most {} is supported", t->name, dims.size(), kMaxRank));
  // Read once, so every check in this call uses the same cap even if TflrtSetLimits runs
  // meanwhile.
  const size_t cap = counters().maxTensorBytes.load();
  size_t bytes = elementSize(t->type);
  for (int32_t d : dims) {
    if (d < 0) throw ModelError(fmt::format("tensor '{}' has a dynamic or negative shape {}", t->name, shapeText(dims)));
    // A zero dimension makes the size 0 and skips the division, which would otherwise divide by
    // zero.
    if (d != 0 && bytes > cap / static_cast<size_t>(d))
      throw ModelError(fmt::format("tensor '{}' of shape {} is too large", t->name, shapeText(dims)));
    bytes *= static_cast<size_t>(d);
  }
  // Also covers a scalar, where the loop never runs and bytes is just the element size.
  if (bytes > cap) throw ModelError(fmt::format("tensor '{}' of shape {} is too large", t->name, shapeText(dims)));
  t->dims = dims;
  t->bytes = bytes;
}

namespace {

// Any value not listed, including values added to the file format later, yields kTfLiteNoType. Its
// element size of 0 makes buildTensor reject the tensor.
TfLiteType fileTypeToTfLite(tflfmt::TensorType type) {
  // The file's enum starts at FLOAT32 = 0 and puts FLOAT16 at 1; the C
  // interface's enum is ordered differently.
  switch (type) {
    case tflfmt::TensorType::FLOAT32: return kTfLiteFloat32;
    case tflfmt::TensorType::FLOAT16: return kTfLiteFloat16;
    case tflfmt::TensorType::INT32: return kTfLiteInt32;
    case tflfmt::TensorType::UINT8: return kTfLiteUInt8;
    case tflfmt::TensorType::INT64: return kTfLiteInt64;
    case tflfmt::TensorType::STRING: return kTfLiteString;
    case tflfmt::TensorType::BOOL: return kTfLiteBool;
    case tflfmt::TensorType::INT16: return kTfLiteInt16;
    case tflfmt::TensorType::COMPLEX64: return kTfLiteComplex64;
    case tflfmt::TensorType::INT8: return kTfLiteInt8;
    case tflfmt::TensorType::FLOAT64: return kTfLiteFloat64;
    case tflfmt::TensorType::COMPLEX128: return kTfLiteComplex128;
    case tflfmt::TensorType::UINT64: return kTfLiteUInt64;
    case tflfmt::TensorType::RESOURCE: return kTfLiteResource;
    case tflfmt::TensorType::VARIANT: return kTfLiteVariant;
    case tflfmt::TensorType::UINT32: return kTfLiteUInt32;
    case tflfmt::TensorType::UINT16: return kTfLiteUInt16;
    case tflfmt::TensorType::INT4: return kTfLiteInt4;
  }
  return kTfLiteNoType;
}

// The range check keeps out-of-range codes away from the generated name table. Codes that have no
// name, or an empty one, print as "UNKNOWN" in error messages.
const char* opName(int code) {
  if (code >= 0 && code <= static_cast<int>(tflfmt::BuiltinOperator::MAX)) {
    const char* name = tflfmt::EnumNameBuiltinOperator(static_cast<tflfmt::BuiltinOperator>(code));
    if (name != nullptr && *name != '\0') return name;
  }
  return "UNKNOWN";
}

}  // namespace
}  // namespace tflrt

using tflrt::ModelError;

// Filled by the TfLiteInterpreterOptions* setters. TfLiteInterpreterCreate reads the reporter and
// only the first delegate.
struct TfLiteInterpreterOptions {
  int32_t threads = -1;
  std::vector<TfLiteDelegate*> delegates;
  tflrt::ErrorReporter reporter;
};

namespace tflrt {
// One operator of the graph. `folded` is set by allocate when the node runs once on constants,
// `absorbed` by fuse, and `needed` by TflrtInterpreterUseOutputs. Invoke skips a node if any of
// these says so.
struct Node {
  std::string name;
  std::unique_ptr<Kernel> kernel;
  bool folded = false;
  // Positions match the operator's input list in the file, so kernels can find inputs by index.
  std::vector<TfLiteTensor*> inputs;  // null for an omitted optional input
  std::vector<TfLiteTensor*> outputs;
  bool needed = true;  // some output the caller reads depends on it
  bool absorbed = false;  // an earlier node does its work
};
}  // namespace tflrt

// Owns every tensor of the single subgraph (indexed as in the file) and the nodes in file order.
// `inputs` and `outputs` point into `tensors`. build must run first, then allocate, then any
// number of Invoke calls.
struct TfLiteInterpreter {
  tflrt::ErrorReporter reporter;
  TflrtDelegateKind delegate = kTflrtDelegateNone;
  int32_t xnnThreads = 0;
  std::vector<std::unique_ptr<TfLiteTensor>> tensors;
  std::vector<TfLiteTensor*> inputs;
  std::vector<TfLiteTensor*> outputs;
  pthreadpool_t pool = nullptr;
  // Kernels hold XNNPACK operators that use the pool: they go first.
  std::vector<tflrt::Node> nodes;
  // Set only once allocate has finished. Allocation and Invoke depend on it, and the destructor
  // uses it to tell whether foldedBytes was ever added to the shared counters.
  bool allocated = false;
  // The intermediate tensors' memory, shared as their lifetimes allow.
  tflrt::AlignedBuffer arena;
  // This interpreter's share of the process-wide intermediateBytes counter. It stays 0 until
  // planIntermediates allocates the arena.
  size_t arenaBytes = 0;
  size_t foldedBytes = 0;  // folded constants kept

  ~TfLiteInterpreter() {
    // Takes this interpreter's bytes back out of the shared totals.
    tflrt::counters().intermediateBytes -= arenaBytes;
    if (allocated) tflrt::counters().foldedBytes -= foldedBytes;
    // Cleared explicitly before the pool is destroyed, since member destruction would only happen
    // after this body has already freed the pool.
    nodes.clear();
    if (pool != nullptr) pthreadpool_destroy(pool);
  }

  void build(const TfLiteModel& model);
  void allocate();

 private:
  void fuse();
  void planIntermediates();
  void releasePackedConstants();
};

namespace {

// The verifier aligns a vector's length, not its 8-byte elements: read them
// byte-wise (the file and this machine are little-endian).
template <typename T>
std::vector<T> copyScalars(const flatbuffers::Vector<T>& v) {
  // Sized to the vector's element count. An empty vector skips the memcpy, so its data pointer is
  // never touched.
  std::vector<T> out(v.size());
  if (!out.empty()) std::memcpy(out.data(), v.Data(), out.size() * sizeof(T));
  return out;
}

// Fills one tensor from the file. The order of steps is: name, type, shape, then data, then
// quantization. Any problem throws ModelError naming the tensor. A tensor without buffer data
// stays non-constant with null data; allocation gives it memory later.
void buildTensor(TfLiteTensor* t, const tflfmt::Tensor* ft, const tflfmt::Model& model, size_t index) {
  if (ft == nullptr) throw ModelError(fmt::format("tensor {} is missing", index));
  // Unnamed tensors get a name from their index, for example "tensor_7", so later messages can
  // still name them.
  t->name = ft->name() != nullptr ? ft->name()->str() : fmt::format("tensor_{}", index);
  t->type = tflrt::fileTypeToTfLite(ft->type());
  if (tflrt::elementSize(t->type) == 0)
    throw ModelError(fmt::format("tensor '{}' has type {}, which is not supported", t->name, TfLiteTypeGetName(t->type)));
  if (ft->sparsity() != nullptr) throw ModelError(fmt::format("tensor '{}' is sparse, which is not supported", t->name));
  if (ft->is_variable()) throw ModelError(fmt::format("tensor '{}' is a variable, which is not supported", t->name));
  std::vector<int32_t> dims;
  if (ft->shape() != nullptr) dims.assign(ft->shape()->begin(), ft->shape()->end());
  tflrt::setShape(t, dims);

  const auto* buffers = model.buffers();
  uint32_t bufferIndex = ft->buffer();
  // Buffer indices come from the file, so they are range-checked before Get.
  if (buffers == nullptr || bufferIndex >= buffers->size())
    throw ModelError(fmt::format("tensor '{}' names buffer {}, which does not exist", t->name, bufferIndex));
  const tflfmt::Buffer* buffer = buffers->Get(bufferIndex);
  if (buffer == nullptr) throw ModelError(fmt::format("buffer {} is missing", bufferIndex));
  // A non-zero offset or size means the data lives after the flat buffer. Only data inside it is
  // read here.
  if (buffer->offset() != 0 || buffer->size() != 0)
    throw ModelError(fmt::format("tensor '{}' keeps its data outside the flat buffer, which is not supported", t->name));
  if (buffer->data() != nullptr && buffer->data()->size() > 0) {
    // Constant data must match the declared shape exactly. Example: FLOAT32 [3,3] needs 36 bytes,
    // so a 32-byte buffer is rejected.
    if (buffer->data()->size() != t->bytes)
      throw ModelError(fmt::format("tensor '{}' of shape {} needs {} bytes, its buffer holds {}", t->name,
                                   tflrt::shapeText(t->dims), t->bytes, buffer->data()->size()));
    t->constant = true;
    const uint8_t* src = buffer->data()->data();
    // Data on a 16-byte boundary is used where it lies. Otherwise it is copied into the tensor's
    // own aligned storage, which the tensor then owns.
    if (reinterpret_cast<uintptr_t>(src) % 16 == 0) {
      // Read in place: the caller keeps the model bytes alive.
      t->data = const_cast<uint8_t*>(src);
    } else {
      t->storage.allocate(t->bytes);
      std::memcpy(t->storage.data(), src, t->bytes);
      t->data = t->storage.data();
    }
  }
  if (const auto* q = ft->quantization()) {
    if (q->scale() != nullptr) t->scale = copyScalars(*q->scale());
    if (q->zero_point() != nullptr) t->zeroPoint = copyScalars(*q->zero_point());
    // The scales and zero points are copied as they are. Their count against the quantized
    // dimension is not checked here.
    t->quantizedDimension = q->quantized_dimension();
  }
}

}  // namespace

// Builds the graph's nodes from the file's only subgraph and checks it as it goes. `written` marks
// each tensor once something produces it: graph inputs first, then each operator's outputs in file
// order. So operators must come in an order where every read follows its write, and no tensor may
// be written twice. It also totals per-run work and output bytes against the shared limits.
void TfLiteInterpreter::build(const TfLiteModel& m) {
  const tflfmt::Model& model = *m.model;
  const auto* subgraphs = model.subgraphs();
  if (subgraphs == nullptr || subgraphs->size() == 0) throw ModelError("the model has no subgraph");
  if (subgraphs->size() > 1)
    throw ModelError(fmt::format("the model has {} subgraphs; only single-subgraph models are supported", subgraphs->size()));
  const tflfmt::SubGraph* sub = subgraphs->Get(0);
  if (sub == nullptr) throw ModelError("the model's subgraph is missing");

  size_t count = sub->tensors() != nullptr ? sub->tensors()->size() : 0;
  tensors.reserve(count);
  // Tensors are created in file order, so tensors[i] is file tensor i and operator indices can be
  // used directly.
  for (size_t i = 0; i < count; ++i) {
    tensors.push_back(std::make_unique<TfLiteTensor>());
    buildTensor(tensors.back().get(), sub->tensors()->Get(static_cast<flatbuffers::uoffset_t>(i)), model, i);
  }
  // Checks every tensor index from the file against the subgraph's count before use. `what` names
  // the one asking, for the message.
  auto tensorAt = [&](int32_t index, const char* what) -> TfLiteTensor* {
    if (index < 0 || static_cast<size_t>(index) >= count)
      throw ModelError(fmt::format("{} names tensor {}, the subgraph has {}", what, index, count));
    return tensors[static_cast<size_t>(index)].get();
  };

  // Sums the sizes of every operator output. Constants and graph inputs are not counted here.
  size_t graphBytes = 0;
  int64_t work = 0;
  std::vector<bool> written(count, false);
  if (sub->inputs() != nullptr) {
    for (int32_t index : *sub->inputs()) {
      TfLiteTensor* t = tensorAt(index, "a subgraph input");
      // A constant as an input could not be overwritten by the caller, so it is rejected.
      if (t->constant) throw ModelError(fmt::format("subgraph input '{}' is a constant", t->name));
      inputs.push_back(t);
      written[static_cast<size_t>(index)] = true;
    }
  }

  const auto* codes = model.operator_codes();
  size_t opCount = sub->operators() != nullptr ? sub->operators()->size() : 0;
  for (size_t k = 0; k < opCount; ++k) {
    const tflfmt::Operator* op = sub->operators()->Get(static_cast<flatbuffers::uoffset_t>(k));
    if (op == nullptr) throw ModelError(fmt::format("operator {} is missing", k));
    if (codes == nullptr || op->opcode_index() >= codes->size())
      throw ModelError(fmt::format("operator {} names operator code {}, which does not exist", k, op->opcode_index()));
    const tflfmt::OperatorCode* code = codes->Get(op->opcode_index());
    if (code == nullptr) throw ModelError(fmt::format("operator code {} is missing", op->opcode_index()));
    // Old writers fill only the byte field, new ones both; the larger wins.
    int opcode = std::max<int>(code->deprecated_builtin_code(), static_cast<int>(code->builtin_code()));
    // Describes the operator to the kernel factory. The factory can reject it by throwing
    // ModelError.
    tflrt::NodeInfo info;
    info.index = static_cast<int>(k);
    info.opcode = opcode;
    info.version = code->version();
    info.op = op;
    // Custom operators are looked up by their name string, builtins by opcode. A custom operator
    // without a name looks up the empty string.
    const bool custom = opcode == static_cast<int>(tflfmt::BuiltinOperator::CUSTOM);
    const std::string customName = custom && code->custom_code() != nullptr ? code->custom_code()->str() : "";
    tflrt::KernelFactory factory = custom ? tflrt::findCustomKernel(customName) : tflrt::findKernel(opcode);
    if (custom && factory == nullptr)
      throw ModelError(fmt::format("Custom operator '{}' is not supported (operator {})", customName, k));
    if (factory == nullptr) {
      throw ModelError(fmt::format("Didn't find op for builtin opcode '{}' ({}) version '{}' (operator {})",
                                   tflrt::opName(opcode), opcode, info.version, k));
    }
    std::string name = fmt::format("operator {} ({})", k, custom ? customName : std::string(tflrt::opName(opcode)));
    if (op->inputs() != nullptr) {
      for (int32_t index : *op->inputs()) {
        // The file marks an omitted optional input with -1. It becomes a null entry so later
        // inputs keep their positions.
        if (index == -1) {
          info.inputs.push_back(nullptr);  // omitted optional input
          continue;
        }
        TfLiteTensor* t = tensorAt(index, name.c_str());
        // Constants are always readable. Any other tensor must be a graph input or the output of
        // an earlier operator.
        if (!t->constant && !written[static_cast<size_t>(index)])
          throw ModelError(fmt::format("{} reads tensor '{}' before anything writes it", name, t->name));
        info.inputs.push_back(t);
      }
    }
    if (op->outputs() == nullptr || op->outputs()->size() == 0) throw ModelError(fmt::format("{} has no output", name));
    for (int32_t index : *op->outputs()) {
      TfLiteTensor* t = tensorAt(index, name.c_str());
      // Rejects writing a constant, a graph input, or a tensor another operator already wrote.
      if (t->constant || written[static_cast<size_t>(index)])
        throw ModelError(fmt::format("{} writes tensor '{}', which is a constant, an input or written before", name, t->name));
      written[static_cast<size_t>(index)] = true;
      info.outputs.push_back(t);
    }
    try {
      // A factory's ModelError is prefixed with the node's name, for example "operator 4
      // (CONV_2D): ...". Other exceptions pass through unchanged to the caller's guarded wrapper.
      nodes.push_back(tflrt::Node{name, factory(info), false, info.inputs, info.outputs});
    } catch (const ModelError& e) {
      throw ModelError(name + ": " + e.what());
    }
    int64_t nodeWork = nodes.back().kernel->work();
    // A kernel reporting 0 work is charged one step per element it reads and writes. Omitted
    // inputs count as zero.
    if (nodeWork == 0) {
      for (const TfLiteTensor* t : info.inputs) nodeWork += t != nullptr ? t->count() : 0;
      for (const TfLiteTensor* t : info.outputs) nodeWork += t->count();
    }
    work += nodeWork;
    const int64_t maxWork = tflrt::counters().maxWork.load();
    // Each node is checked alone as well as the running total, so a single node with negative work
    // cannot lower the total and pass.
    if (nodeWork > maxWork || work > maxWork)
      throw ModelError(fmt::format("the graph needs more than {} steps per run, far beyond the networks run here",
                                   maxWork));
    for (const TfLiteTensor* t : info.outputs) graphBytes += t->bytes;
    if (graphBytes > tflrt::counters().maxGraphBytes.load())
      throw ModelError(fmt::format("the graph's tensors need more than {} bytes", tflrt::counters().maxGraphBytes.load()));
  }

  // A graph output may be a constant. Any other output must be written by some operator.
  if (sub->outputs() != nullptr) {
    for (int32_t index : *sub->outputs()) {
      TfLiteTensor* t = tensorAt(index, "a subgraph output");
      if (!t->constant && !written[static_cast<size_t>(index)])
        throw ModelError(fmt::format("subgraph output '{}' is never written", t->name));
      outputs.push_back(t);
    }
  }
}

// A tensor written by one node and last read by a later one needs its
// memory only in between: intermediates share one block, each placed (the
// largest first) at the lowest offset that no tensor alive at the same time
// uses. With a memory of its own each, the face mesh took 20 MB per
// interpreter; shared, a few. Inputs and outputs of the graph keep memory of
// their own, as callers use it between runs.
void TfLiteInterpreter::planIntermediates() {
  // One intermediate tensor's lifetime, from the node that writes it to the last node that reads
  // it, both inclusive. Also its placement within the arena.
  struct Life {
    TfLiteTensor* tensor;
    size_t first, last;  // node indices
    size_t offset = 0, size = 0;
  };
  std::vector<Life> lives;
  // For each tensor index, the position of its entry in `lives`, or SIZE_MAX if it has none.
  std::vector<size_t> lifeOf(tensors.size(), SIZE_MAX);
  std::vector<const TfLiteTensor*> own(inputs.begin(), inputs.end());
  own.insert(own.end(), outputs.begin(), outputs.end());
  // Index of each tensor, for the lookups below.
  std::vector<std::pair<const TfLiteTensor*, size_t>> byAddress;
  byAddress.reserve(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) byAddress.emplace_back(tensors[i].get(), i);
  // Sorted by address so indexOf can find a tensor's index with a binary search instead of a
  // linear scan.
  std::sort(byAddress.begin(), byAddress.end());
  auto indexOf = [&](const TfLiteTensor* t) {
    auto it = std::lower_bound(byAddress.begin(), byAddress.end(), std::make_pair(t, size_t{0}));
    if (it == byAddress.end() || it->first != t) throw ModelError("a node names a tensor outside the graph");
    return it->second;
  };
  for (size_t k = 0; k < nodes.size(); ++k) {
    const tflrt::Node& node = nodes[k];
    // Folded and absorbed nodes do not run during Invoke, so their reads do not keep a tensor
    // alive.
    if (node.folded || node.absorbed) continue;
    for (const TfLiteTensor* t : node.inputs) {
      if (t == nullptr) continue;
      const size_t life = lifeOf[indexOf(t)];
      if (life != SIZE_MAX) lives[life].last = k;
    }
    for (TfLiteTensor* t : node.outputs) {
      // Skipped here: constants, tensors that already have memory (such as folded outputs), and
      // the graph's inputs and outputs.
      if (t->constant || t->data != nullptr || std::find(own.begin(), own.end(), t) != own.end()) continue;
      lifeOf[indexOf(t)] = lives.size();
      // Starts as [k,k]. Each later read extends `last`, so a tensor that nothing reads still gets
      // space for its own node.
      lives.push_back(Life{t, k, k});
    }
  }
  for (Life& life : lives) {
    life.size = (life.tensor->bytes + tflrt::kTensorPadding + tflrt::kTensorAlignment - 1) / tflrt::kTensorAlignment *
                tflrt::kTensorAlignment;
  }
  std::vector<size_t> order(lives.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Largest first. The stable sort keeps equal sizes in node order, so the plan is the same on
  // every run.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lives[a].size > lives[b].size; });
  std::vector<size_t> placed;
  size_t total = 0;
  for (size_t i : order) {
    Life& life = lives[i];
    // Ranges taken by tensors alive at the same time, by offset.
    std::vector<std::pair<size_t, size_t>> taken;
    for (size_t j : placed) {
      const Life& other = lives[j];
      // Lifetimes overlap when they share any node. A node's input and output therefore never
      // share bytes, since the input's last read and the output's write are the same node.
      if (other.first <= life.last && life.first <= other.last) taken.emplace_back(other.offset, other.offset + other.size);
    }
    std::sort(taken.begin(), taken.end());
    size_t offset = 0;
    // Tries each gap between ranges in offset order. Example: size 256, taken [0,256) and
    // [512,768): the first range leaves no room, so offset becomes 256; 256+256 ≤ 512 fits, so
    // offset 256 is chosen.
    for (const auto& [begin, end] : taken) {
      if (offset + life.size <= begin) break;
      offset = std::max(offset, end);
    }
    life.offset = offset;
    // The arena must reach the highest end of any placed tensor.
    total = std::max(total, offset + life.size);
    placed.push_back(i);
  }
  if (total > 0) {
    arena.allocate(total);
    arenaBytes = total;
    tflrt::counters().intermediateBytes += total;
  }
  for (const Life& life : lives) life.tensor->data = arena.data() + life.offset;
  // The graph's inputs and outputs, and anything no node writes.
  for (auto& t : tensors) {
    // Each tensor still without memory gets its own buffer, except those marked elided.
    if (t->constant || t->data != nullptr || t->elided) continue;
    t->storage.allocate(t->bytes);
    t->data = t->storage.data();
  }
}

// Dequantized weights that every reader handed to XNNPACK, which packed its
// own copy, are never read again: kept, the weights would be held twice
// (and three times with the model's own bytes).
void TfLiteInterpreter::releasePackedConstants() {
  // Runs after accelerate, so each kernel's packed() answer reflects its XNNPACK operator. Only
  // tensors with their own storage qualify, and graph outputs are kept. A tensor is freed only if
  // at least one running node reads it and every running reader says it packed it. The freed bytes
  // are taken out of foldedBytes before allocate adds that to the shared counter.
  for (const auto& producer : nodes) {
    if (!producer.folded) continue;
    for (TfLiteTensor* t : producer.outputs) {
      if (t->storage.data() == nullptr || std::find(outputs.begin(), outputs.end(), t) != outputs.end()) continue;
      bool read = false, packedByAll = true;
      for (const auto& reader : nodes) {
        if (reader.folded || std::find(reader.inputs.begin(), reader.inputs.end(), t) == reader.inputs.end()) continue;
        read = true;
        packedByAll = packedByAll && reader.kernel->packed(t);
      }
      if (!read || !packedByAll) continue;
      foldedBytes -= t->bytes;
      t->storage.release();
      t->data = nullptr;
    }
  }
}

// A node whose output only one node reads, an element-wise one, may do that
// reader's work as it writes (see Kernel::absorb). Graph outputs stay
// written.
void TfLiteInterpreter::fuse() {
  // Fusion never rejoins an earlier node, since k only moves forward. A reader absorbed here is
  // then skipped as a producer.
  for (size_t k = 0; k < nodes.size(); ++k) {
    tflrt::Node& producer = nodes[k];
    if (producer.folded || producer.absorbed || producer.outputs.size() != 1) continue;
    const TfLiteTensor* t = producer.outputs[0];
    // A graph output must stay written, because the caller reads it.
    if (std::find(outputs.begin(), outputs.end(), t) != outputs.end()) continue;
    tflrt::Node* reader = nullptr;
    int readers = 0;
    // Only later nodes can read t, because build requires every read to follow its write.
    for (size_t j = k + 1; j < nodes.size(); ++j) {
      const auto& in = nodes[j].inputs;
      if (!nodes[j].folded && std::find(in.begin(), in.end(), t) != in.end()) {
        reader = &nodes[j];
        ++readers;
      }
    }
    // Needs exactly one running reader with a single output, and the producer's kernel must agree.
    // The producer then writes the reader's output directly, and the reader no longer runs.
    if (readers != 1 || reader->outputs.size() != 1 || !producer.kernel->absorb(*reader->kernel)) continue;
    reader->absorbed = true;
    producer.outputs = reader->outputs;
  }
}

// The order matters. Folding runs first, so folded outputs already have memory and stay out of the
// arena. Fusing comes before planning, since planning skips absorbed nodes. Accelerating comes
// before releasing, which asks kernels what they packed. Nodes fold in file order, so a foldable
// node's constant inputs are already computed.
void TfLiteInterpreter::allocate() {
  // Nodes that depend only on constants run once, now, into memory of their own.
  for (auto& node : nodes) {
    if (!node.kernel->foldable()) continue;
    for (TfLiteTensor* t : node.outputs) {
      // Outputs that already have memory are neither allocated again nor counted again in
      // foldedBytes.
      if (t->data == nullptr) {
        t->storage.allocate(t->bytes);
        t->data = t->storage.data();
        foldedBytes += t->bytes;
      }
    }
    node.kernel->eval();
    node.folded = true;
  }
  // Fused nodes compute as XNNPACK does, which the reference kernels do not.
  if (delegate != kTflrtDelegateNone && tflrt::xnnpackAvailable()) fuse();
  planIntermediates();
  if (delegate != kTflrtDelegateNone && tflrt::xnnpackAvailable()) {
    // No pool is made for one thread or fewer, for example the XNNPACK delegate's default of 0. An
    // existing pool is kept.
    if (xnnThreads > 1 && pool == nullptr) pool = pthreadpool_create(static_cast<size_t>(xnnThreads));
    // Waking worker threads costs more than small operators take.
    constexpr int64_t kParallelWork = int64_t{1} << 20;
    for (auto& node : nodes) {
      if (node.folded || node.absorbed) continue;
      if (node.kernel->accelerate(node.kernel->work() >= kParallelWork ? pool : nullptr)) tflrt::counters().accelerated++;
    }
    releasePackedConstants();
  }
  tflrt::counters().foldedBytes += foldedBytes;
  allocated = true;
}

namespace {

// Turns any exception from body into a report plus kTfLiteError, keeping C++ exceptions out of the
// C entry points. A status the body returns itself, such as kTfLiteDelegateError, passes through.
// std::bad_alloc is caught before std::exception because it derives from it.
template <typename F>
TfLiteStatus guarded(const tflrt::ErrorReporter& reporter, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    reporter.report("out of memory");
  } catch (const std::exception& e) {
    reporter.report(e.what());
  } catch (...) {
    reporter.report("unknown failure");
  }
  return kTfLiteError;
}

// Consumes one injected failure, if any is pending.
bool takeInjected(std::atomic<int>& pending) {
  // Decrements only while the value is positive. A failed compare_exchange_weak reloads n, so
  // concurrent callers take at most one injection each. Returns true only for a caller that took
  // one. Zero or negative counts never change.
  int n = pending.load();
  while (n > 0 && !pending.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

}  // namespace

extern "C" {

// Returns a model on success, or null after reporting why. The model holds pointers into
// model_data without copying it, so the caller must keep those bytes alive as long as the model
// and any interpreter built from it, which may read constants in place.
TfLiteModel* TfLiteModelCreateWithErrorReporter(const void* model_data, size_t model_size,
                                                TfLiteErrorReporterFn reporter, void* user_data) {
  tflrt::ErrorReporter report{reporter, user_data};
  // The file identifier sits in bytes 4 to 7, so fewer than 8 bytes cannot hold it.
  if (model_data == nullptr || model_size < 8) {
    report.report("the model buffer is empty or too short");
    return nullptr;
  }
  const auto* bytes = static_cast<const uint8_t*>(model_data);
  if (!flatbuffers::BufferHasIdentifier(bytes, tflfmt::ModelIdentifier())) {
    report.report("the buffer is not a TensorFlow Lite model (wrong file identifier)");
    return nullptr;
  }
  if (model_size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    report.report("the model buffer is too large");
    return nullptr;
  }
  // Checks that every offset stays inside the buffer, with a nesting depth of at most 64 and at
  // most 10,000,000 tables. Only after this may GetModel's accessors be trusted to stay in bounds.
  flatbuffers::Verifier verifier(bytes, model_size, 64, 10'000'000);
  if (!tflfmt::VerifyModelBuffer(verifier)) {
    report.report("the model does not conform to the TensorFlow Lite format (flat buffer verification failed)");
    return nullptr;
  }
  const tflfmt::Model* model = tflfmt::GetModel(bytes);
  if (model->version() != 3) {
    report.report(fmt::format("model schema version {} is not supported (3 is)", model->version()));
    return nullptr;
  }
  if (model->subgraphs() == nullptr || model->subgraphs()->size() == 0) {
    report.report("the model has no subgraph");
    return nullptr;
  }
  // nothrow new, so an allocation failure returns null and no exception leaves the C boundary.
  auto* m = new (std::nothrow) TfLiteModel;
  if (m == nullptr) return nullptr;
  m->bytes = bytes;
  m->size = model_size;
  m->model = model;
  return m;
}

TfLiteModel* TfLiteModelCreate(const void* model_data, size_t model_size) {
  return TfLiteModelCreateWithErrorReporter(model_data, model_size, nullptr, nullptr);
}

void TfLiteModelDelete(TfLiteModel* model) { delete model; }

TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate(void) {
  return new (std::nothrow) TfLiteInterpreterOptions;
}

void TfLiteInterpreterOptionsDelete(TfLiteInterpreterOptions* options) { delete options; }

void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions* options, int32_t num_threads) {
  if (options != nullptr) options->threads = num_threads;
}

void TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions* options, TfLiteDelegate* delegate) {
  if (options != nullptr && delegate != nullptr) {
    try {
      // A failed push_back is swallowed, since no exception may leave a C entry point. The
      // delegate is then not added.
      options->delegates.push_back(delegate);
    } catch (...) {
    }
  }
}

void TfLiteInterpreterOptionsSetErrorReporter(TfLiteInterpreterOptions* options, TfLiteErrorReporterFn reporter,
                                              void* user_data) {
  // A null reporter function here means messages go to stderr.
  if (options != nullptr) options->reporter = {reporter, user_data};
}

namespace {

// Worker threads per interpreter: 1 unless ZV_TFLITE_THREADS asks for more.
// The networks run here are small; on a loaded machine, waking workers for
// each operator made a network many times slower than one thread.
int32_t threadCap() {
  // Example: "8" gives 8. "8x", "0", "100" and an unset or empty variable all give 1.
  const char* env = std::getenv("ZV_TFLITE_THREADS");
  if (env == nullptr || *env == '\0') return 1;
  char* end = nullptr;
  const long v = std::strtol(env, &end, 10);
  return *end == '\0' && v >= 1 && v <= 64 ? static_cast<int32_t>(v) : 1;
}

}  // namespace

TfLiteInterpreter* TfLiteInterpreterCreate(const TfLiteModel* model, const TfLiteInterpreterOptions* optional_options) {
  // Without options, failures are reported to stderr.
  tflrt::ErrorReporter reporter = optional_options != nullptr ? optional_options->reporter : tflrt::ErrorReporter{};
  if (model == nullptr) {
    reporter.report("no model given");
    return nullptr;
  }
  std::unique_ptr<TfLiteInterpreter> interpreter;
  TfLiteStatus status = guarded(reporter, [&] {
    interpreter = std::make_unique<TfLiteInterpreter>();
    interpreter->reporter = reporter;
    if (optional_options != nullptr && !optional_options->delegates.empty()) {
      if (optional_options->delegates.size() > 1) reporter.report("only the first delegate is applied");
      const TfLiteDelegate* d = optional_options->delegates.front();
      // `d` cannot be null here, since TfLiteInterpreterOptionsAddDelegate refuses null delegates.
      if (d->kind == kTflrtDelegateGpu) {
        // A non-zero count set by TflrtSetGpuDelegateFails makes every interpreter created with a
        // GPU delegate fail with kTfLiteDelegateError.
        if (tflrt::counters().gpuFails.load() != 0) {
          reporter.report("GPU delegate: the graph could not be applied to the GPU");
          return kTfLiteDelegateError;
        }
        static std::once_flag told;
        // Reported once per process, through whichever interpreter's reporter gets there first.
        std::call_once(told, [&] {
          reporter.report("GPU delegate: this platform has no GPU back end; the graph runs on the CPU with XNNPACK");
        });
      }
      interpreter->delegate = d->kind;
      // Example: a GPU delegate asks for 4 threads, and with the default cap of 1 this gives 1, so
      // no pool is created.
      interpreter->xnnThreads = std::min(d->threads, threadCap());
    }
    interpreter->build(*model);
    return kTfLiteOk;
  });
  if (status != kTfLiteOk) return nullptr;
  // Counted only on success, per delegate kind. TflrtGetCounters reads three kinds.
  tflrt::counters().interpreters[interpreter->delegate]++;
  // Ownership passes to the caller, who frees the interpreter with TfLiteInterpreterDelete.
  return interpreter.release();
}

void TfLiteInterpreterDelete(TfLiteInterpreter* interpreter) { delete interpreter; }

// 0 for a null interpreter.
int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter* interpreter) {
  return interpreter != nullptr ? static_cast<int32_t>(interpreter->inputs.size()) : 0;
}

// Null for a null interpreter or an index out of range.
TfLiteTensor* TfLiteInterpreterGetInputTensor(const TfLiteInterpreter* interpreter, int32_t input_index) {
  if (interpreter == nullptr || input_index < 0 || static_cast<size_t>(input_index) >= interpreter->inputs.size())
    return nullptr;
  return interpreter->inputs[static_cast<size_t>(input_index)];
}

// Accepts only the tensor's current shape, and then does nothing. A zero-length request with null
// dims is an empty shape, which matches only a scalar input.
TfLiteStatus TfLiteInterpreterResizeInputTensor(TfLiteInterpreter* interpreter, int32_t input_index,
                                                const int* input_dims, int32_t input_dims_size) {
  TfLiteTensor* t = TfLiteInterpreterGetInputTensor(interpreter, input_index);
  if (t == nullptr || input_dims_size < 0 || (input_dims == nullptr && input_dims_size > 0)) return kTfLiteError;
  std::vector<int32_t> dims(input_dims, input_dims + input_dims_size);
  if (dims == t->dims) return kTfLiteOk;
  interpreter->reporter.report(fmt::format("input '{}' cannot be resized from {} to {}: shapes are static here", t->name,
                                           tflrt::shapeText(t->dims), tflrt::shapeText(dims)));
  return kTfLiteError;
}

// Calling again after success returns kTfLiteOk without work. An injected failure is consumed
// before anything is allocated.
TfLiteStatus TfLiteInterpreterAllocateTensors(TfLiteInterpreter* interpreter) {
  if (interpreter == nullptr) return kTfLiteError;
  if (interpreter->allocated) return kTfLiteOk;
  if (takeInjected(tflrt::counters().failAllocations)) {
    interpreter->reporter.report("allocation failed (injected)");
    return kTfLiteError;
  }
  return guarded(interpreter->reporter, [&] {
    interpreter->allocate();
    tflrt::counters().allocations++;
    return kTfLiteOk;
  });
}

// Runs the nodes in file order, skipping those that are folded, absorbed or not needed. A kernel's
// error is rethrown with the node's name in front, then reported by guarded.
TfLiteStatus TfLiteInterpreterInvoke(TfLiteInterpreter* interpreter) {
  if (interpreter == nullptr) return kTfLiteError;
  if (!interpreter->allocated) {
    interpreter->reporter.report("Invoke called before AllocateTensors");
    return kTfLiteError;
  }
  if (takeInjected(tflrt::counters().failInvokes)) {
    interpreter->reporter.report("invoke failed (injected)");
    return kTfLiteError;
  }
  return guarded(interpreter->reporter, [&] {
    for (auto& node : interpreter->nodes) {
      if (node.folded || node.absorbed || !node.needed) continue;
      try {
        node.kernel->eval();
      } catch (const std::exception& e) {
        throw std::runtime_error(node.name + ": " + e.what());
      }
    }
    tflrt::counters().invokes++;
    return kTfLiteOk;
  });
}

// Every index is checked before any node's flag changes, so a bad index returns kTfLiteError and
// leaves the previous selection in place. A count of 0 selects every output again.
TfLiteStatus TflrtInterpreterUseOutputs(TfLiteInterpreter* interpreter, const int32_t* output_indices,
                                       int32_t count) {
  if (interpreter == nullptr || count < 0 || (output_indices == nullptr && count > 0)) return kTfLiteError;
  std::unordered_set<const TfLiteTensor*> wanted;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = output_indices[k];
    if (i < 0 || static_cast<size_t>(i) >= interpreter->outputs.size()) return kTfLiteError;
    wanted.insert(interpreter->outputs[static_cast<size_t>(i)]);
  }
  if (count == 0) wanted.insert(interpreter->outputs.begin(), interpreter->outputs.end());
  // Walking back from the last node: a node is needed when a wanted tensor
  // is among its outputs, and then so is whatever it reads.
  for (size_t k = interpreter->nodes.size(); k-- > 0;) {
    tflrt::Node& node = interpreter->nodes[k];
    node.needed = std::any_of(node.outputs.begin(), node.outputs.end(),
                              [&](const TfLiteTensor* t) { return wanted.count(t) != 0; });
    if (node.needed)
      for (const TfLiteTensor* t : node.inputs)
        if (t != nullptr) wanted.insert(t);
  }
  return kTfLiteOk;
}

int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter* interpreter) {
  return interpreter != nullptr ? static_cast<int32_t>(interpreter->outputs.size()) : 0;
}

const TfLiteTensor* TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter* interpreter, int32_t output_index) {
  if (interpreter == nullptr || output_index < 0 || static_cast<size_t>(output_index) >= interpreter->outputs.size())
    return nullptr;
  return interpreter->outputs[static_cast<size_t>(output_index)];
}

// A null tensor gives kTfLiteNoType. The size accessors below give -1 or 0 for null.
TfLiteType TfLiteTensorType(const TfLiteTensor* tensor) { return tensor != nullptr ? tensor->type : kTfLiteNoType; }

int32_t TfLiteTensorNumDims(const TfLiteTensor* tensor) {
  return tensor != nullptr ? static_cast<int32_t>(tensor->dims.size()) : -1;
}

int32_t TfLiteTensorDim(const TfLiteTensor* tensor, int32_t dim_index) {
  if (tensor == nullptr || dim_index < 0 || static_cast<size_t>(dim_index) >= tensor->dims.size()) return -1;
  return tensor->dims[static_cast<size_t>(dim_index)];
}

size_t TfLiteTensorByteSize(const TfLiteTensor* tensor) { return tensor != nullptr ? tensor->bytes : 0; }

void* TfLiteTensorData(const TfLiteTensor* tensor) { return tensor != nullptr ? tensor->data : nullptr; }

const char* TfLiteTensorName(const TfLiteTensor* tensor) { return tensor != nullptr ? tensor->name.c_str() : nullptr; }

// Requires memory, a non-constant tensor and an exact size match. Example: FLOAT32 [1,4] accepts
// only 16 bytes. Before allocation, data is null, so this fails.
TfLiteStatus TfLiteTensorCopyFromBuffer(TfLiteTensor* tensor, const void* input_data, size_t input_data_size) {
  if (tensor == nullptr || tensor->data == nullptr || tensor->constant || input_data == nullptr ||
      input_data_size != tensor->bytes)
    return kTfLiteError;
  std::memcpy(tensor->data, input_data, input_data_size);
  return kTfLiteOk;
}

// The size must equal the tensor's byte size exactly. A tensor whose packed constant was released
// has null data and fails here.
TfLiteStatus TfLiteTensorCopyToBuffer(const TfLiteTensor* output_tensor, void* output_data, size_t output_data_size) {
  if (output_tensor == nullptr || output_tensor->data == nullptr || output_data == nullptr ||
      output_data_size != output_tensor->bytes)
    return kTfLiteError;
  std::memcpy(output_data, output_tensor->data, output_data_size);
  return kTfLiteOk;
}

// The names are static strings that need no freeing. Values outside the enum give "Unknown type".
const char* TfLiteTypeGetName(TfLiteType type) {
  switch (type) {
    case kTfLiteNoType: return "NOTYPE";
    case kTfLiteFloat32: return "FLOAT32";
    case kTfLiteInt32: return "INT32";
    case kTfLiteUInt8: return "UINT8";
    case kTfLiteInt64: return "INT64";
    case kTfLiteString: return "STRING";
    case kTfLiteBool: return "BOOL";
    case kTfLiteInt16: return "INT16";
    case kTfLiteComplex64: return "COMPLEX64";
    case kTfLiteInt8: return "INT8";
    case kTfLiteFloat16: return "FLOAT16";
    case kTfLiteFloat64: return "FLOAT64";
    case kTfLiteComplex128: return "COMPLEX128";
    case kTfLiteUInt64: return "UINT64";
    case kTfLiteResource: return "RESOURCE";
    case kTfLiteVariant: return "VARIANT";
    case kTfLiteUInt32: return "UINT32";
    case kTfLiteUInt16: return "UINT16";
    case kTfLiteInt4: return "INT4";
  }
  return "Unknown type";
}

// Each field is loaded on its own, so under concurrent use the snapshot need not be consistent
// across fields.
TflrtCounters TflrtGetCounters(void) {
  auto& c = tflrt::counters();
  TflrtCounters out{};
  for (int i = 0; i < 3; ++i) out.interpreters_created[i] = c.interpreters[i].load();
  out.tensor_allocations = c.allocations.load();
  out.invokes = c.invokes.load();
  out.accelerated_nodes = c.accelerated.load();
  out.intermediate_bytes = c.intermediateBytes.load();
  out.folded_bytes = c.foldedBytes.load();
  return out;
}

void TflrtSetGpuDelegateFails(int fails) { tflrt::counters().gpuFails = fails; }

// 0 selects the built-in maximum. Any other value is clamped to it, so limits can only be lowered.
// The new limits apply to models built afterwards, since build reads them then.
void TflrtSetLimits(uint64_t max_tensor_bytes, uint64_t max_graph_bytes, uint64_t max_work_per_run) {
  auto& c = tflrt::counters();
  c.maxTensorBytes = max_tensor_bytes != 0 ? std::min<uint64_t>(max_tensor_bytes, tflrt::kMaxTensorBytes)
                                           : tflrt::kMaxTensorBytes;
  c.maxGraphBytes = max_graph_bytes != 0 ? std::min<uint64_t>(max_graph_bytes, tflrt::kMaxGraphBytes)
                                         : tflrt::kMaxGraphBytes;
  c.maxWork = max_work_per_run != 0 ? static_cast<int64_t>(std::min<uint64_t>(max_work_per_run, tflrt::kMaxWorkPerRun))
                                    : tflrt::kMaxWorkPerRun;
}

// Example: allocations=2 makes the next two AllocateTensors calls on not-yet-allocated
// interpreters fail, before any work.
void TflrtInjectFailures(int allocations, int invokes) {
  tflrt::counters().failAllocations = allocations;
  tflrt::counters().failInvokes = invokes;
}

TfLiteXNNPackDelegateOptions TfLiteXNNPackDelegateOptionsDefault(void) {
  TfLiteXNNPackDelegateOptions options{};
  options.num_threads = 0;
  options.flags = 0;
  return options;
}

// Negative thread counts are refused. 0, the default, means no worker pool.
TfLiteDelegate* TfLiteXNNPackDelegateCreate(const TfLiteXNNPackDelegateOptions* options) {
  if (options == nullptr || options->num_threads < 0) return nullptr;
  auto* d = new (std::nothrow) TfLiteDelegate;
  if (d == nullptr) return nullptr;
  d->kind = kTflrtDelegateXnnpack;
  d->threads = options->num_threads;
  return d;
}

void TfLiteXNNPackDelegateDelete(TfLiteDelegate* delegate) { delete delegate; }

// TfLiteGpuDelegateV2Create checks only that the options pointer is not null. The delegate it
// builds carries only its kind and a thread count.
TfLiteGpuDelegateOptionsV2 TfLiteGpuDelegateOptionsV2Default(void) {
  TfLiteGpuDelegateOptionsV2 options{};
  options.is_precision_loss_allowed = 0;
  options.inference_preference = TFLITE_GPU_INFERENCE_PREFERENCE_FAST_SINGLE_ANSWER;
  options.inference_priority1 = TFLITE_GPU_INFERENCE_PRIORITY_MAX_PRECISION;
  options.inference_priority2 = TFLITE_GPU_INFERENCE_PRIORITY_AUTO;
  options.inference_priority3 = TFLITE_GPU_INFERENCE_PRIORITY_AUTO;
  options.experimental_flags = TFLITE_GPU_EXPERIMENTAL_FLAGS_NONE;
  options.max_delegated_partitions = 1;
  return options;
}

TfLiteDelegate* TfLiteGpuDelegateV2Create(const TfLiteGpuDelegateOptionsV2* options) {
  if (options == nullptr) return nullptr;
  auto* d = new (std::nothrow) TfLiteDelegate;
  if (d == nullptr) return nullptr;
  d->kind = kTflrtDelegateGpu;
  // The CPU stand-in uses as many threads as the XNNPACK delegate would.
  d->threads = 4;
  return d;
}

void TfLiteGpuDelegateV2Delete(TfLiteDelegate* delegate) { delete delegate; }

}  // extern "C"
