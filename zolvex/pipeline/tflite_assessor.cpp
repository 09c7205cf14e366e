/*
 * Runs a TFLite model on caller-owned buffers addressed by feature name. The constructor keeps its
 * own copy of the model bytes, builds the model, an optional delegate and the interpreter, then
 * resolves each input and output feature to a tensor index from the metadata and records its
 * shape, element type and an empty binding. Callers bind one buffer per feature with
 * set_feature_data_ptr, may change a bound input's shape with update_feature_shape, and then call
 * invoke. invoke allocates tensors while needs_allocation_ is set, checks every shape and size,
 * copies the inputs in, runs the interpreter and copies the outputs back.
 */
#include <cstring>
#include <string>

#include "zolvex/core/exception.h"
#include "zolvex/pipeline/dl_assessment.h"

namespace zolvex::dl_assessment {

namespace {

// Thread count given to the interpreter options of every assessor.
constexpr int32_t kInterpreterThreads = 4;

// Index texts are unsigned decimals; "-1" wraps around and is caught by the
// bound check of the caller.
size_t parse_index(const std::string& text) { return std::stoul(text); }

}  // namespace

// Passing the metadata reference to the constructor's by-value parameter copies it, so the
// caller's json is never moved from.
std::shared_ptr<TFLiteAssessor> TFLiteAssessor::get_assessor_from_buffer(const std::vector<char>& model,
                                                                         nlohmann::json& metadata,
                                                                         TFLiteDelegateType delegate) {
  return std::make_shared<TFLiteAssessor>(model, metadata, delegate);
}

// model_bytes_ is a member copy, and the model is built on its data, so the model's bytes live
// exactly as long as this object.
TFLiteAssessor::TFLiteAssessor(const std::vector<char>& model, nlohmann::json metadata, TFLiteDelegateType delegate)
    : DLAssessor(std::move(metadata)), model_bytes_(model) {
  model_ = std::shared_ptr<TfLiteModel>(TfLiteModelCreate(model_bytes_.data(), model_bytes_.size()),
                                        TfLiteModelDelete);
  // TfLiteModelCreate returns null for bytes it cannot parse; this is checked before any use.
  if (!model_) throw ZvException("Failed to create TFLite model: the model is invalid", ZV_STATUS_FAILURE);

  // When delegate_ is null, no delegate is added to the options below.
  delegate_ = create_delegate(delegate);

  // The unique_ptr's deleter frees the options on each throw path as well as on the explicit
  // reset.
  std::unique_ptr<TfLiteInterpreterOptions, void (*)(TfLiteInterpreterOptions*)> options(
      TfLiteInterpreterOptionsCreate(), TfLiteInterpreterOptionsDelete);
  if (!options) throw ZvException("Failed to create TFLite interpreter options", ZV_STATUS_INVALID_OBJECT);
  TfLiteInterpreterOptionsSetNumThreads(options.get(), kInterpreterThreads);
  if (delegate_) TfLiteInterpreterOptionsAddDelegate(options.get(), delegate_.get());
  interpreter_ = std::shared_ptr<TfLiteInterpreter>(TfLiteInterpreterCreate(model_.get(), options.get()),
                                                    TfLiteInterpreterDelete);
  // The interpreter is already built from the options, so they are freed here, before its null
  // check.
  options.reset();
  if (!interpreter_) throw ZvException("Failed to create TFLite interpreter", ZV_STATUS_FAILURE);

  // Resolves one feature: parses its index, checks the bound, reads the tensor and fills every
  // per-feature map, so each map ends up with an entry for every feature.
  auto add = [this](const std::string& name, bool input) {
    size_t index = parse_index(get_feature_index_mapping_from_metadata(name));
    int32_t count = input ? TfLiteInterpreterGetInputTensorCount(interpreter_.get())
                          : TfLiteInterpreterGetOutputTensorCount(interpreter_.get());
    // A wrapped "-1" becomes the largest size_t and fails here; with count 2, index 2 fails as
    // well.
    if (index >= static_cast<size_t>(count))
      throw ZvException("Invalid tensor index for feature: " + name, ZV_STATUS_INVALID_ARGUMENT);
    const TfLiteTensor* tensor =
        input ? TfLiteInterpreterGetInputTensor(interpreter_.get(), static_cast<int32_t>(index))
              : TfLiteInterpreterGetOutputTensor(interpreter_.get(), static_cast<int32_t>(index));
    if (tensor == nullptr) throw ZvException("Missing tensor for feature: " + name, ZV_STATUS_INVALID_ARGUMENT);
    Shape shape;
    for (int32_t d = 0; d < TfLiteTensorNumDims(tensor); ++d)
      shape.push_back(static_cast<uint64_t>(TfLiteTensorDim(tensor, d)));
    model_shapes_[name] = shape;
    // A null pointer marks the feature as unbound; invoke names such features and
    // set_feature_data_ptr recomputes all_bound_ from these entries.
    data_ptrs_[name] = nullptr;
    bound_sizes_[name] = 0;
    tensor_types_[name] = TfLiteTensorType(tensor);
  };
  for (const std::string& name : input_features_) add(name, true);
  for (const std::string& name : output_features_) add(name, false);
}

bool TFLiteAssessor::is_input(const std::string& name) const {
  for (const std::string& n : input_features_)
    if (n == name) return true;
  return false;
}

// This also throws when the tensor has no data yet, for example before tensors are allocated.
const TfLiteTensor* TFLiteAssessor::tensor_of(const std::string& name) const {
  // The constructor checked the index; this only re-reads it.
  auto index = static_cast<int32_t>(parse_index(get_feature_index_mapping_from_metadata(name)));
  const TfLiteTensor* tensor = is_input(name) ? TfLiteInterpreterGetInputTensor(interpreter_.get(), index)
                                              : TfLiteInterpreterGetOutputTensor(interpreter_.get(), index);
  if (tensor == nullptr || TfLiteTensorData(tensor) == nullptr)
    throw ZvException("Missing tensor for feature: " + name, ZV_STATUS_FAILURE);
  return tensor;
}

Shape TFLiteAssessor::get_feature_shape(const std::string& name) { return map_at(model_shapes_, name); }

EZolvexDataType TFLiteAssessor::get_feature_dtype(const std::string& name) {
  return sdk_dtype_from_tf_lite_dtype(map_at(tensor_types_, name));
}

void TFLiteAssessor::set_feature_data_ptr(const std::string& name, void* data, uint64_t size, const Shape& shape,
                                          EZolvexDataType type) {
  // data_ptrs_ holds exactly the features registered by the constructor, so any other name is
  // rejected here.
  if (data_ptrs_.count(name) == 0)
    throw ZvException("Invalid feature name received, cant find feature named: " + name, ZV_STATUS_INVALID_ARGUMENT);
  if (!is_buffer_large_enough(shape, type, size))
    throw ZvException("Given buffer is too small to hold the requested feature: " + name, ZV_STATUS_SIZE_MISMATCH);
  bound_sizes_[name] = size;
  bound_shapes_[name] = shape;
  data_ptrs_[name] = data;
  // all_bound_ is recomputed over every feature, so it only becomes true once the last missing
  // buffer is bound.
  all_bound_ = true;
  for (const auto& entry : data_ptrs_) all_bound_ = all_bound_ && entry.second != nullptr;
}

void TFLiteAssessor::update_feature_shape(const std::string& name, const Shape& shape) {
  // bound_shapes_ gets an entry only from set_feature_data_ptr, so a shape can only change after a
  // buffer is bound.
  if (bound_shapes_.count(name) == 0)
    throw ZvException("Can't update feature shape to a feature that is not yet set, feature: " + name,
                      ZV_STATUS_FAILURE);
  if (!is_input(name))
    throw ZvException("Can't update shape to an output feature, feature: " + name, ZV_STATUS_FAILURE);
  // The new shape is checked against the byte size given when the buffer was bound, not against
  // the model.
  if (!is_buffer_large_enough(shape, get_feature_dtype(name), bound_sizes_.at(name)))
    throw ZvException("Given buffer is too small to hold the requested feature: " + name, ZV_STATUS_FAILURE);
  bound_shapes_[name] = shape;
}

void TFLiteAssessor::invoke() {
  // The message lists every unbound feature, each followed by ", ".
  if (!all_bound_) {
    std::string missing;
    for (const auto& entry : data_ptrs_)
      if (entry.second == nullptr) missing += entry.first + ", ";
    throw ZvException("Cannot invoke, missing data for features: " + missing, ZV_STATUS_INVALID_ARGUMENT);
  }
  // Allocation runs until it succeeds once; a failed attempt leaves the flag set, so the next
  // invoke retries it.
  if (needs_allocation_) {
    if (TfLiteInterpreterAllocateTensors(interpreter_.get()) != kTfLiteOk)
      throw ZvException("Allocation of TFLite model failed.", ZV_STATUS_INVALID_OBJECT);
    needs_allocation_ = false;
  }

  // Everything is checked before the first byte moves: no copy may run past
  // a caller's buffer, whatever type or shape it was declared with.
  for (const std::string& name : input_features_) {
    // The bound shape must equal the model shape in every dimension; any difference throws, since
    // nothing is resized.
    if (bound_shapes_.at(name) != model_shapes_.at(name))
      throw ZvException("Resize is not yet implemented, please insert the input with matching shape",
                        ZV_STATUS_FAILURE);
  }
  auto check_size = [this](const std::string& name) {
    // Compares the caller's declared byte count with the tensor's byte size; a larger buffer
    // passes, a smaller one throws.
    if (bound_sizes_.at(name) < TfLiteTensorByteSize(tensor_of(name)))
      throw ZvException("Given buffer is too small to hold the requested feature: " + name, ZV_STATUS_SIZE_MISMATCH);
  };
  for (const std::string& name : input_features_) check_size(name);
  for (const std::string& name : output_features_) check_size(name);

  for (const std::string& name : input_features_) {
    const TfLiteTensor* tensor = tensor_of(name);
    std::memcpy(TfLiteTensorData(tensor), data_ptrs_.at(name), TfLiteTensorByteSize(tensor));
  }
  // When invocation fails, the outputs are not copied, so the caller's output buffers keep their
  // old contents.
  if (TfLiteInterpreterInvoke(interpreter_.get()) != kTfLiteOk)
    throw ZvException("Invocation of TFLite model failed.", ZV_STATUS_FAILURE);
  // Exactly the tensor's byte size is copied, which the size check above proved fits the caller's
  // buffer.
  for (const std::string& name : output_features_) {
    const TfLiteTensor* tensor = tensor_of(name);
    std::memcpy(data_ptrs_.at(name), TfLiteTensorData(tensor), TfLiteTensorByteSize(tensor));
  }
}

}  // namespace zolvex::dl_assessment
