#pragma once

// The neural-network layer: loads encrypted model files and runs them with
// the inputs and outputs addressed by feature names from the model's
// metadata instead of tensor indices.
//
// Model file (after strided decryption, stride 4, model-file key string):
//   [u32 little-endian L][L bytes metadata JSON, ends early at a zero byte][.tflite model]
// Metadata keys: "inference_engine" ("TFLITE" | "OPENVINO", default TFLITE),
// "deployment_target" ("CPU_FP32" -> XNNPACK, "GPU_FP16" -> GPU),
// "input_map"/"output_map" (feature name -> model's own name) and
// "input_index_map"/"output_index_map" (feature name -> tensor ordinal as text).
//
// Usage: get an assessor from the factory, bind a caller-owned buffer to
// every feature, then invoke as often as needed. An assessor has no lock:
// its owner serialises binding and invoke.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compat/tflite/c_api.h"
#include "zolvex/core/export.h"

namespace zolvex {

enum AssessorType_enum : uint32_t {
  ZV_ASSESSOR_TF = 0,  // not supported
  ZV_ASSESSOR_TFLITE = 1,
  ZV_ASSESSOR_OPENVINO = 2,  // not supported
};

enum TFLiteDelegateType : uint32_t {
  ZV_DELEGATE_FROM_METADATA = 0,
  ZV_DELEGATE_GPU = 1,
  ZV_DELEGATE_XNNPACK = 2,
};

// Element type of a feature buffer.
enum EZolvexDataType : int32_t {
  ZV_DTYPE_FLOAT32 = 0,
  ZV_DTYPE_INT32 = 1,
  ZV_DTYPE_UINT8 = 2,
  ZV_DTYPE_INT64 = 3,
  ZV_DTYPE_INT16 = 4,
  ZV_DTYPE_INT8 = 5,
};

}  // namespace zolvex

namespace zolvex::dl_assessment {

using Shape = std::vector<uint64_t>;

// What get_assessor_config_from_file finds in a gaze model.
struct AssessorConfig_t {
  uint32_t model_type = 0;            // 0 plain gaze model, 1 with reference inputs
  uint32_t number_of_references = 0;  // 0, 1 or 3 reference sets
};

class ZV_API DLAssessor {
 public:
  // Feature names are the keys of "input_map" and "output_map", in byte order.
  explicit DLAssessor(nlohmann::json metadata);
  DLAssessor(const DLAssessor&) = delete;
  DLAssessor& operator=(const DLAssessor&) = delete;

  virtual Shape get_feature_shape(const std::string& name) = 0;
  virtual EZolvexDataType get_feature_dtype(const std::string& name) = 0;
  virtual std::vector<std::string> get_input_features_names();
  virtual std::vector<std::string> get_output_features_names();
  // The buffer stays owned by the caller and must outlive every invoke using it.
  virtual void set_feature_data_ptr(const std::string& name, void* data, uint64_t size, const Shape& shape,
                                    EZolvexDataType type) = 0;
  virtual void update_feature_shape(const std::string& name, const Shape& shape) = 0;
  virtual void invoke() = 0;
  // Virtual, so deleting through the base is safe whoever owns an assessor.
  virtual ~DLAssessor();

 protected:
  std::string get_feature_index_mapping_from_metadata(const std::string& name) const;
  std::string get_feature_mapping_from_metadata(const std::string& name) const;
  static bool is_buffer_large_enough(const Shape& shape, EZolvexDataType type, uint64_t size);
  // Derive a feature name from a tensor name (for model conversion tools).
  static std::string feature_name_from_input_tensor(const std::string& tensorName);
  std::string feature_name_from_output_tensor(const std::string& tensorName) const;

  nlohmann::json metadata_;
  std::vector<std::string> input_features_;
  std::vector<std::string> output_features_;
};

class ZV_API TFLiteAssessor : public DLAssessor {
 public:
  TFLiteAssessor(const std::vector<char>& model, nlohmann::json metadata, TFLiteDelegateType delegate);

  static std::shared_ptr<TFLiteAssessor> get_assessor_from_buffer(const std::vector<char>& model,
                                                                  nlohmann::json& metadata,
                                                                  TFLiteDelegateType delegate);

  Shape get_feature_shape(const std::string& name) override;
  EZolvexDataType get_feature_dtype(const std::string& name) override;
  void set_feature_data_ptr(const std::string& name, void* data, uint64_t size, const Shape& shape,
                            EZolvexDataType type) override;
  void update_feature_shape(const std::string& name, const Shape& shape) override;
  void invoke() override;

 private:
  bool is_input(const std::string& name) const;
  const TfLiteTensor* tensor_of(const std::string& name) const;

  // Declaration order is destruction order reversed: the interpreter goes
  // before the model, the model before its bytes, all before the delegate.
  std::shared_ptr<TfLiteDelegate> delegate_;
  std::vector<char> model_bytes_;
  std::shared_ptr<TfLiteModel> model_;
  std::shared_ptr<TfLiteInterpreter> interpreter_;
  std::map<std::string, void*> data_ptrs_;
  std::map<std::string, TfLiteType> tensor_types_;
  std::map<std::string, Shape> model_shapes_;
  std::map<std::string, Shape> bound_shapes_;
  std::map<std::string, uint64_t> bound_sizes_;
  bool all_bound_ = false;
  bool needs_allocation_ = true;
};

// Engines the metadata can name but this system does not run.
class ZV_API TFAssessorBase : public DLAssessor {
 public:
  using DLAssessor::DLAssessor;
  static std::shared_ptr<DLAssessor> get_assessor_from_buffer(const std::vector<char>& model,
                                                              nlohmann::json& metadata);
};

class ZV_API OpenvinoAssessorBase : public DLAssessor {
 public:
  using DLAssessor::DLAssessor;
  static std::shared_ptr<OpenvinoAssessorBase> get_assessor_from_buffer(const std::vector<char>& model,
                                                                        nlohmann::json& metadata);
};

class ZV_API DLAssessmentFactory {
 public:
  static std::shared_ptr<DLAssessor> get_assessor_from_file(const std::string& path, TFLiteDelegateType delegate);
  static AssessorConfig_t get_assessor_config_from_file(const std::string& path);
};

ZV_API std::shared_ptr<TfLiteDelegate> create_delegate(TFLiteDelegateType type);
ZV_API std::shared_ptr<TfLiteDelegate> create_gpu_delegate();
ZV_API std::shared_ptr<TfLiteDelegate> create_xnnpack_delegate();
ZV_API EZolvexDataType sdk_dtype_from_tf_lite_dtype(const TfLiteType& type);

// The decrypted file split into its parts; the layout checks live here.
struct ModelFile {
  nlohmann::json metadata;
  std::vector<char> model;
};
ModelFile read_model_file(const std::string& path);
// The inverse, for tools and tests: lays out and encrypts a model file.
ZV_API std::vector<char> pack_model_file(const std::string& metadata, const std::vector<char>& model);

}  // namespace zolvex::dl_assessment
