/*
 * Reads model files that pack JSON metadata and a TFLite model into one encrypted blob, and turns
 * them into assessors. read_model_file decrypts the file, checks the length header and splits it.
 * The factory then picks the delegate and the engine from the metadata and passes the model bytes
 * to that engine's builder. pack_model_file builds the same layout in reverse. DLAssessor keeps
 * the metadata with the feature names in sorted order, and its helpers map names to tensor names
 * or ordinals and check buffer sizes. get_assessor_config_from_file classifies a gaze model by the
 * input names it lists.
 */
#include "zolvex/pipeline/dl_assessment.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>

#include "compat/tflite/delegates.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/os_utils.h"

namespace zolvex::dl_assessment {

namespace {

using json = nlohmann::json;

// Reading and packing use the same stride, and both must match or a packed file would not decrypt
// back to its layout.
constexpr unsigned kModelFileStride = 4;

// A fresh copy of the key constant, shared by reading and packing.
std::string model_file_key() { return std::string(encryption::keys::kModelFile); }

// Keys of a metadata map read as an object of strings: the JSON library's own
// type errors for anything else (a missing key reads as null).
std::vector<std::string> feature_names(const json& metadata, const char* key) {
  json map = metadata.is_object() && metadata.contains(key) ? metadata.at(key) : json();
  // get throws the library's type error unless the map is an object whose values are all strings.
  auto names = map.get<std::map<std::string, std::string>>();
  std::vector<std::string> out;
  for (const auto& entry : names) out.push_back(entry.first);
  return out;
}

// Looks a name up in the first map that lists it.
std::string lookup(const json& metadata, const char* first, const char* second, const std::string& name) {
  // The input map is tried before the output map, so a name found in both resolves through the
  // input map. A value that is not an object is skipped.
  for (const char* key : {first, second}) {
    if (metadata.is_object() && metadata.contains(key)) {
      const json& map = metadata.at(key);
      if (map.is_object() && map.contains(name)) return map.at(name).get<std::string>();
    }
  }
  throw ZvException("Can't find requested feature named: " + name, ZV_STATUS_INVALID_ARGUMENT);
}

// An empty wanted list counts as satisfied.
bool has_all(const std::set<std::string>& names, std::initializer_list<const char*> wanted) {
  for (const char* w : wanted)
    if (names.count(w) == 0) return false;
  return true;
}

}  // namespace

// ---- DLAssessor -------------------------------------------------------------

DLAssessor::DLAssessor(nlohmann::json metadata) : metadata_(std::move(metadata)) {
  // Both lookups throw when their map is missing, so an assessor cannot be built from metadata
  // that lacks either map.
  input_features_ = feature_names(metadata_, "input_map");
  output_features_ = feature_names(metadata_, "output_map");
}

DLAssessor::~DLAssessor() = default;

std::vector<std::string> DLAssessor::get_input_features_names() { return input_features_; }

std::vector<std::string> DLAssessor::get_output_features_names() { return output_features_; }

std::string DLAssessor::get_feature_index_mapping_from_metadata(const std::string& name) const {
  return lookup(metadata_, "input_index_map", "output_index_map", name);
}

std::string DLAssessor::get_feature_mapping_from_metadata(const std::string& name) const {
  return lookup(metadata_, "input_map", "output_map", name);
}

// Bytes needed is the element size times every dimension. Example: float32 {1, 64, 64, 3} needs
// 4·12288 = 49152. An empty shape needs one element (4 bytes), and any zero dimension needs 0.
bool DLAssessor::is_buffer_large_enough(const Shape& shape, EZolvexDataType type, uint64_t size) {
  static const std::map<EZolvexDataType, uint64_t> kSizes = {
      {ZV_DTYPE_FLOAT32, 4}, {ZV_DTYPE_INT32, 4}, {ZV_DTYPE_UINT8, 1},
      {ZV_DTYPE_INT64, 8},   {ZV_DTYPE_INT16, 2}, {ZV_DTYPE_INT8, 1},
  };
  auto it = kSizes.find(type);
  // This throws std::runtime_error rather than ZvException for a type outside the table.
  if (it == kSizes.end()) throw std::runtime_error("Cant get sizeof for zolvex dtype, missing map");
  uint64_t needed = it->second;
  for (uint64_t d : shape) {
    // A product that overflows cannot fit any buffer.
    if (__builtin_mul_overflow(needed, d, &needed)) return false;
  }
  return size >= needed;
}

std::string DLAssessor::feature_name_from_input_tensor(const std::string& tensorName) {
  // Strips the suffix after the last underscore: "face_location_0" gives "face_location". A name
  // without an underscore throws.
  auto pos = tensorName.rfind('_');
  if (pos == std::string::npos) throw ZvException("Invalid input model features", ZV_STATUS_INVALID_ARGUMENT);
  return tensorName.substr(0, pos);
}

std::string DLAssessor::feature_name_from_output_tensor(const std::string& tensorName) const {
  // Output features are tried first, in sorted order, as a whole path segment "/name/". When none
  // matches, the name falls back to the same suffix stripping used for inputs.
  for (const std::string& feature : output_features_)
    if (tensorName.find("/" + feature + "/") != std::string::npos) return feature;
  auto pos = tensorName.rfind('_');
  if (pos == std::string::npos) throw ZvException("Invalid output model features", ZV_STATUS_INVALID_ARGUMENT);
  return tensorName.substr(0, pos);
}

// ---- unsupported engines -----------------------------------------------------

std::shared_ptr<DLAssessor> TFAssessorBase::get_assessor_from_buffer(const std::vector<char>&, nlohmann::json&) {
  // Always throws, so metadata that names this engine cannot produce an assessor.
  throw ZvException("Tensorflow Asessor is not supported on this system", ZV_STATUS_NOT_SUPPORTED);
}

std::shared_ptr<OpenvinoAssessorBase> OpenvinoAssessorBase::get_assessor_from_buffer(const std::vector<char>&,
                                                                                     nlohmann::json&) {
  throw ZvException("OpenVino Asessor is not supported on this system", ZV_STATUS_NOT_SUPPORTED);
}

// ---- delegates and types -----------------------------------------------------------

std::shared_ptr<TfLiteDelegate> create_gpu_delegate() {
  TfLiteGpuDelegateOptionsV2 options = TfLiteGpuDelegateOptionsV2Default();
  // Precision loss is disallowed and all three priorities ask for maximum precision, trading speed
  // for results that match CPU float32.
  options.is_precision_loss_allowed = 0;
  options.inference_preference = TFLITE_GPU_INFERENCE_PREFERENCE_SUSTAINED_SPEED;
  options.inference_priority1 = TFLITE_GPU_INFERENCE_PRIORITY_MAX_PRECISION;
  options.inference_priority2 = TFLITE_GPU_INFERENCE_PRIORITY_MAX_PRECISION;
  options.inference_priority3 = TFLITE_GPU_INFERENCE_PRIORITY_MAX_PRECISION;
  // At most one part of the graph is handed to the GPU; the rest runs on the CPU.
  options.max_delegated_partitions = 1;
  // The shared_ptr carries the library's matching delete function, so the delegate is released by
  // the code that created it.
  return std::shared_ptr<TfLiteDelegate>(TfLiteGpuDelegateV2Create(&options), TfLiteGpuDelegateV2Delete);
}

std::shared_ptr<TfLiteDelegate> create_xnnpack_delegate() {
  TfLiteXNNPackDelegateOptions options = TfLiteXNNPackDelegateOptionsDefault();
  options.num_threads = 4;
  return std::shared_ptr<TfLiteDelegate>(TfLiteXNNPackDelegateCreate(&options), TfLiteXNNPackDelegateDelete);
}

std::shared_ptr<TfLiteDelegate> create_delegate(TFLiteDelegateType type) {
  // Any type other than GPU, including ZV_DELEGATE_FROM_METADATA, gets an XNNPACK delegate.
  return type == ZV_DELEGATE_GPU ? create_gpu_delegate() : create_xnnpack_delegate();
}

EZolvexDataType sdk_dtype_from_tf_lite_dtype(const TfLiteType& type) {
  switch (type) {
    case kTfLiteFloat32: return ZV_DTYPE_FLOAT32;
    case kTfLiteInt32: return ZV_DTYPE_INT32;
    case kTfLiteUInt8: return ZV_DTYPE_UINT8;
    case kTfLiteInt64: return ZV_DTYPE_INT64;
    case kTfLiteInt16: return ZV_DTYPE_INT16;
    case kTfLiteInt8: return ZV_DTYPE_INT8;
    // Any TFLite type outside these six, for example float16 or bool, is rejected with an
    // invalid-argument status.
    default: throw ZvException("Cant convert TF data type to sdk data dtype", ZV_STATUS_INVALID_ARGUMENT);
  }
}

// ---- model file ---------------------------------------------------------------

ModelFile read_model_file(const std::string& path) {
  const std::optional<std::vector<char>> encrypted = read_resource_file(path);
  // A path that cannot be read is reported as an invalid-argument status.
  if (!encrypted) throw ZvException("Invalid metadata file path : " + path, ZV_STATUS_INVALID_ARGUMENT);
  std::vector<char> bytes = encryption::decrypt_char_vector(*encrypted, model_file_key(), kModelFileStride);

  // The slices must stay inside the buffer, whatever the length field says.
  if (bytes.size() < 4) throw ZvException("Invalid model file: shorter than its header", ZV_STATUS_INVALID_ARGUMENT);
  uint32_t length = 0;
  // Builds the length little-endian: header bytes 10 00 00 00 give 16.
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
  // The earlier size check keeps bytes.size() - 4 from wrapping around.
  if (length > bytes.size() - 4)
    throw ZvException("Invalid model file: the metadata length exceeds the file", ZV_STATUS_INVALID_ARGUMENT);
  const char* text = bytes.data() + 4;
  // The metadata text ends at the first zero byte within the L bytes, so it may be padded with
  // zeros.
  size_t textLength = ::strnlen(text, length);

  ModelFile file;
  file.metadata = json::parse(text, text + textLength);
  // The model always starts at offset 4 + L, however short the metadata text was, so any padding
  // is skipped.
  file.model.assign(bytes.begin() + 4 + length, bytes.end());
  return file;
}

std::vector<char> pack_model_file(const std::string& metadata, const std::vector<char>& model) {
  // The length field is 32 bits, so longer metadata cannot be encoded.
  if (metadata.size() > UINT32_MAX) throw ZvException("Metadata too large", ZV_STATUS_INVALID_ARGUMENT);
  const auto length = static_cast<uint32_t>(metadata.size());
  std::vector<char> bytes;
  bytes.reserve(4 + metadata.size() + model.size());
  // Writes the low byte first, the order the read loop expects.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xffu));
  bytes.insert(bytes.end(), metadata.begin(), metadata.end());
  bytes.insert(bytes.end(), model.begin(), model.end());
  return encryption::encrypt_char_vector(bytes, model_file_key(), kModelFileStride);
}

// ---- factory --------------------------------------------------------------------

std::shared_ptr<DLAssessor> DLAssessmentFactory::get_assessor_from_file(const std::string& path,
                                                                         TFLiteDelegateType delegate) {
  ModelFile file = read_model_file(path);
  json& metadata = file.metadata;

  if (!metadata.is_object()) {
    // Let the JSON library raise its own type error for the lookup.
    json copy = metadata;
    (void)copy["deployment_target"];
  }
  // A delegate chosen by the caller wins. A missing key or any other target leaves
  // ZV_DELEGATE_FROM_METADATA in place.
  if (delegate == ZV_DELEGATE_FROM_METADATA && metadata.contains("deployment_target")) {
    const json& target = metadata.at("deployment_target");
    if (target == "CPU_FP32") delegate = ZV_DELEGATE_XNNPACK;
    else if (target == "GPU_FP16") delegate = ZV_DELEGATE_GPU;
  }

  // TFLITE is used when the key is absent. A non-string value throws from get, and an unknown name
  // gets a failure status.
  uint32_t engine = ZV_ASSESSOR_TFLITE;
  if (metadata.contains("inference_engine")) {
    std::string name = metadata.at("inference_engine").get<std::string>();
    if (name == "TFLITE") engine = ZV_ASSESSOR_TFLITE;
    else if (name == "OPENVINO") engine = ZV_ASSESSOR_OPENVINO;
    else throw ZvException("Unsupported assessor type in metadata.", ZV_STATUS_FAILURE);
  }

  switch (engine) {
    case ZV_ASSESSOR_TF: return TFAssessorBase::get_assessor_from_buffer(file.model, metadata);
    case ZV_ASSESSOR_TFLITE: return TFLiteAssessor::get_assessor_from_buffer(file.model, metadata, delegate);
    case ZV_ASSESSOR_OPENVINO: return OpenvinoAssessorBase::get_assessor_from_buffer(file.model, metadata);
    default: throw ZvException("Can not create assessor - Unsupported Assessor Type.", ZV_STATUS_FAILURE);
  }
}

AssessorConfig_t DLAssessmentFactory::get_assessor_config_from_file(const std::string& path) {
  ModelFile file = read_model_file(path);
  // Only input_map keys are considered, as a set, so their order and any extra names do not
  // matter.
  std::vector<std::string> list = feature_names(file.metadata, "input_map");
  std::set<std::string> names(list.begin(), list.end());
  // The plain model is tested first, so metadata that lists both plain and reference names counts
  // as plain.
  if (has_all(names, {"eye_left_img_square", "eye_right_img_square", "face_location", "face_rotation"})) return {0, 0};
  // The three-reference set is tested before the one-reference set, because the one-reference
  // names are all in it. In the other order, every three-reference model would be read as {1, 1}.
  if (has_all(names, {"ref_diff_ground_truth", "ref_diff_ground_truth_2", "ref_diff_ground_truth_3",
                      "target_diff_eye_left_img_square", "ref_diff_eye_left_img_square",
                      "ref_diff_eye_left_img_square_2", "ref_diff_eye_left_img_square_3",
                      "target_diff_eye_right_img_square", "ref_diff_eye_right_img_square",
                      "ref_diff_eye_right_img_square_2", "ref_diff_eye_right_img_square_3",
                      "target_diff_face_location", "ref_diff_face_location", "ref_diff_face_location_2",
                      "ref_diff_face_location_3", "target_diff_face_rotation", "ref_diff_face_rotation",
                      "ref_diff_face_rotation_2", "ref_diff_face_rotation_3"}))
    return {1, 3};
  if (has_all(names, {"ref_diff_ground_truth", "target_diff_eye_left_img_square", "ref_diff_eye_left_img_square",
                      "target_diff_eye_right_img_square", "ref_diff_eye_right_img_square", "target_diff_face_location",
                      "ref_diff_face_location"}))
    return {1, 1};
  // Reached when no set is complete, e.g. a reference model missing "ref_diff_face_location".
  throw ZvException("Can not create assessor - Can not create config from file.", ZV_STATUS_FAILURE);
}

}  // namespace zolvex::dl_assessment
