/*
 * Runs a gaze network over one face and reads a 2-D point back. Each run binds the model's inputs
 * by substrings of their names (pose values, resized eye crops and, for reference inputs, cached
 * reference data), allocates a zeroed float buffer for every output, invokes the network, copies
 * the requested output and then drops every buffer. set_refs_features runs each reference frame
 * through the representation output and caches the result together with its point. estimate then
 * chooses its output by whether the network takes references and whether any are cached. Both hold
 * the mutex for the whole pass, so runs never overlap.
 */
#include "zolvex/pipeline/gaze_dl_assessor.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "zolvex/core/exception.h"

namespace zolvex {

using dl_assessment::Shape;

namespace {

constexpr const char* kPlainOutput = "network_prediction";
constexpr const char* kReferenceOutput = "prediction_target_diff_ground_truth";
constexpr const char* kRegressionOutput = "prediction_target_regression_diff_ground_truth";
constexpr const char* kRepresentationOutput = "prediction_target_frame_representation";
constexpr const char* kImageMismatch =
    "Invalid image format. Image dimensions and the expected input dimensions mismatch.";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Product of the dimensions; an empty shape gives 1. The product is capped at 2^28 elements, and
// both the cap and a 64-bit overflow throw with status 3.
uint64_t element_count(const Shape& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n) || n > (uint64_t{1} << 28)) {
      throw ZvException("Gaze network feature is too large", ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  return n;
}

}  // namespace

// Values past the second are ignored. An empty vector, which is what estimate passes when the
// output is absent, throws.
ZvPoint2d_struct to_point(const std::vector<float>& values) {
  if (values.size() < 2) {
    throw ZvException("Invalid vector size : " + std::to_string(values.size()), ZV_STATUS_INVALID_ARGUMENT);
  }
  return {values[0], values[1]};
}

// Examples: "ref_img_003" gives suffix "003", digits "3", index 2. "ref_img_abc" gives 0. "ref_0"
// strips to no digits and throws, "ref_65" exceeds the cap, and "ref_1000" fails the three-digit
// check before stoul runs. A name without '_' is its own suffix.
uint32_t GazeDLAssessor::get_index(const std::string& name) {
  const size_t underscore = name.rfind('_');
  const std::string suffix = underscore == std::string::npos ? name : name.substr(underscore + 1);
  if (suffix.empty()) throw std::invalid_argument("stoi");
  if (suffix.find_first_not_of("0123456789") != std::string::npos) return 0;
  // Only the digit count matters beyond the cap; no overflow on long runs.
  const size_t start = std::min(suffix.find_first_not_of('0'), suffix.size());
  const std::string digits = suffix.substr(start);
  if (digits.empty() || digits.size() > 3 || std::stoul(digits) > kMaxReferences) {
    throw ZvException("Invalid reference index in feature name: " + name, ZV_STATUS_INVALID_ARGUMENT);
  }
  return static_cast<uint32_t>(std::stoul(digits) - 1);
}

// The reference count is the highest index plus one over the inputs containing "ref". Inputs
// "ref_a_1" and "ref_b_3" give 3, and a ref name with a non-digit suffix still counts as 1.
GazeDLAssessor::GazeDLAssessor(std::shared_ptr<dl_assessment::DLAssessor> assessor) : assessor_(std::move(assessor)) {
  if (!assessor_) throw ZvException("Gaze assessor has no network.", ZV_STATUS_INVALID_OBJECT);
  for (const std::string& name : assessor_->get_input_features_names()) {
    if (!contains(name, "ref")) continue;
    const uint32_t index = get_index(name);
    if (index >= number_of_references_) number_of_references_ = index + 1;
  }
}

ZvPoint2d_struct GazeDLAssessor::estimate(const GazeInput_s& input) {
  std::lock_guard lock(mutex_);
  // With no reference inputs, the plain output is read. With reference inputs but nothing cached,
  // the regression output is read, with zero placeholders bound by bind_reference. Otherwise the
  // reference output is read.
  const char* chosen = number_of_references_ == 0 ? kPlainOutput
                       : representations_.empty() ? kRegressionOutput
                                                  : kReferenceOutput;
  return to_point(run(input, chosen).value_or(std::vector<float>{}));
}

void GazeDLAssessor::set_refs_features(const std::vector<std::pair<ZvPoint2d_struct, GazeInput_s>>& references) {
  std::lock_guard lock(mutex_);
  // Clearing first makes every reference pass bind zero placeholders instead of older
  // representations. If a pass throws, the cache stays empty rather than half filled.
  representations_.clear();
  std::vector<GazeRepresentation> computed;
  computed.reserve(references.size());
  for (const auto& [point, input] : references) {
    std::optional<std::vector<float>> representation = run(input, kRepresentationOutput);
    if (!representation) {
      throw ZvException(std::string("Gaze network has no output ") + kRepresentationOutput,
                        ZV_STATUS_INVALID_ARGUMENT);
    }
    computed.emplace_back(point, std::move(*representation));
  }
  representations_ = std::move(computed);
}

std::vector<GazeRepresentation> GazeDLAssessor::get_representations() const {
  std::lock_guard lock(mutex_);
  return representations_;
}

void GazeDLAssessor::set_representations(std::vector<GazeRepresentation> representations) {
  std::lock_guard lock(mutex_);
  representations_ = std::move(representations);
}

void GazeDLAssessor::bind_target(const GazeInput_s& input) {
  const ZvHeadPose_struct& pose = input.head_pose;
  // Each "ref" name goes through bind_reference first and then through the substring checks.
  // Inputs matching none of these stay unbound here.
  for (const std::string& name : assessor_->get_input_features_names()) {
    if (contains(name, "ref")) bind_reference(name);
    if (contains(name, "face_location")) {
      bind_floats(name, {pose.x, pose.y, pose.z});
    } else if (contains(name, "face_rotation")) {
      bind_floats(name, {pose.x_angle, pose.y_angle, pose.z_angle});
    } else if (contains(name, "eye_left_img_square")) {
      bind_image(name, input.left_eye_crop);
    } else if (contains(name, "eye_right_img_square")) {
      bind_image(name, input.right_eye_crop);
    }
  }
}

void GazeDLAssessor::bind_reference(const std::string& name) {
  const bool groundTruth = contains(name, "ground_truth");
  // Reference inputs naming neither a ground truth nor a representation are left unbound.
  if (!groundTruth && !contains(name, "representation")) return;
  // With nothing cached, a ground-truth input gets two zeros and a representation input gets zeros
  // sized by its shape.
  if (representations_.empty()) {
    if (groundTruth) {
      bind_floats(name, {0.f, 0.f});
    } else {
      bind_floats(name, std::vector<float>(element_count(float_shape(name)), 0.f));
    }
    return;
  }
  // The "_<n>" suffix picks entry n-1. A suffix beyond the cached count throws, for example "_3"
  // with two cached entries.
  const uint32_t index = get_index(name);
  if (index >= representations_.size()) {
    throw ZvException("Invalid number of references", ZV_STATUS_INVALID_ARGUMENT);
  }
  const GazeRepresentation& entry = representations_[index];
  if (groundTruth) {
    bind_floats(name, {static_cast<float>(entry.first.x), static_cast<float>(entry.first.y)});
  } else {
    bind_floats(name, entry.second);
  }
}

Shape GazeDLAssessor::float_shape(const std::string& name) {
  if (assessor_->get_feature_dtype(name) != ZV_DTYPE_FLOAT32) {
    throw ZvException("Gaze network feature must be float32: " + name, ZV_STATUS_INVALID_ARGUMENT);
  }
  return assessor_->get_feature_shape(name);
}

// The map entry owns the vector until clear_buffers. The byte size passed is element count times
// four.
void GazeDLAssessor::bind_floats(const std::string& name, std::vector<float> values) {
  const Shape shape = float_shape(name);
  // Assigning replaces the vector: bind right after, so the network never
  // keeps the address of a buffer that is gone.
  std::vector<float>& buffer = input_buffers_[name] = std::move(values);
  assessor_->set_feature_data_ptr(name, buffer.data(), buffer.size() * sizeof(float), shape, ZV_DTYPE_FLOAT32);
}

void GazeDLAssessor::bind_image(const std::string& name, const cv::Mat& crop) {
  const Shape shape = float_shape(name);
  if (crop.empty() || shape.size() < 3) throw ZvException(kImageMismatch, ZV_STATUS_INVALID_ARGUMENT);
  // The last three dimensions are read as height, width and channels. Each side must be between 1
  // and 16384.
  const uint64_t height = shape[shape.size() - 3];
  const uint64_t width = shape[shape.size() - 2];
  if (height == 0 || width == 0 || height > 1u << 14 || width > 1u << 14) {
    throw ZvException(kImageMismatch, ZV_STATUS_INVALID_ARGUMENT);
  }
  cv::Mat asFloat;
  // Scale 1 and offset 0: 8-bit pixels keep their 0..255 values as floats.
  crop.convertTo(asFloat, CV_32F, 1.0, 0.0);
  cv::Mat resized;
  cv::resize(asFloat, resized, cv::Size(static_cast<int>(width), static_cast<int>(height)), 0, 0, cv::INTER_LINEAR);
  // Shape {1,64,64,3} with a three-channel crop gives 12288 on both sides. A one-channel crop
  // gives 4096 and throws.
  if (element_count(shape) != static_cast<uint64_t>(resized.channels()) * width * height) {
    throw ZvException(kImageMismatch, ZV_STATUS_INVALID_ARGUMENT);
  }
  // The stored Mat shares the resized pixels, so the bound address stays valid until the map is
  // cleared.
  cv::Mat& kept = image_buffers_[name] = resized;
  assessor_->set_feature_data_ptr(name, kept.data, kept.total() * kept.elemSize(), shape, ZV_DTYPE_FLOAT32);
}

void GazeDLAssessor::bind_outputs() {
  // Every output, not only the requested one, gets a fresh zeroed buffer, and each must be
  // float32.
  for (const std::string& name : assessor_->get_output_features_names()) {
    const Shape shape = float_shape(name);
    std::vector<float>& buffer = output_buffers_[name] = std::vector<float>(element_count(shape), 0.f);
    assessor_->set_feature_data_ptr(name, buffer.data(), buffer.size() * sizeof(float), shape, ZV_DTYPE_FLOAT32);
  }
}

std::optional<std::vector<float>> GazeDLAssessor::run(const GazeInput_s& input, const char* output) {
  // The guard's destructor clears the buffers on every exit, exceptions included. The returned
  // vector is copied out before the guard is destroyed.
  struct Clear {
    GazeDLAssessor& self;
    ~Clear() { self.clear_buffers(); }
  } clear{*this};
  bind_target(input);
  bind_outputs();
  assessor_->invoke();
  const auto it = output_buffers_.find(output);
  if (it == output_buffers_.end()) return std::nullopt;
  return it->second;
}

void GazeDLAssessor::clear_buffers() {
  input_buffers_.clear();
  image_buffers_.clear();
  output_buffers_.clear();
}

}  // namespace zolvex
