/*
 * A fake for DLAssessor, built from a list of declared features. It reports their shapes and types
 * and checks every buffer binding by name and size. At invoke it copies each input buffer into
 * float vectors, passes them to the test's Compute callback, and copies the returned values into
 * the bound output buffers. Bindings persist between invokes, and invoke refuses to run until
 * every declared feature, input or output, is bound. The last inputs and the invoke count are read
 * and written under a mutex.
 */
#pragma once

// A network stand-in for stage tests: declared features, the binding errors
// of the real layer, inputs snapshotted at invoke and outputs computed by
// the test.

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zolvex/core/exception.h"
#include "zolvex/pipeline/dl_assessment.h"

namespace zolvex::testing {

struct FakeFeature {
  std::string name;
  dl_assessment::Shape shape;
  bool input = true;
  EZolvexDataType dtype = ZV_DTYPE_FLOAT32;
};

class FakeDLAssessor : public dl_assessment::DLAssessor {
 public:
  using Values = std::map<std::string, std::vector<float>>;
  // Gets the bound inputs (float view) and returns the outputs by name.
  using Compute = std::function<Values(const Values&)>;

  explicit FakeDLAssessor(const std::vector<FakeFeature>& features, Compute compute = {})
      : DLAssessor(metadata_for(features)), compute_(std::move(compute)) {
    for (const auto& f : features) features_[f.name] = f;
  }

  dl_assessment::Shape get_feature_shape(const std::string& name) override { return features_.at(name).shape; }
  EZolvexDataType get_feature_dtype(const std::string& name) override { return features_.at(name).dtype; }

  void set_feature_data_ptr(const std::string& name, void* data, uint64_t size, const dl_assessment::Shape& shape,
                            EZolvexDataType type) override {
    auto it = features_.find(name);
    if (it == features_.end()) {
      throw ZvException("Invalid feature name received, cant find feature named: " + name, ZV_STATUS_INVALID_ARGUMENT);
    }
    // The buffer size is checked against the declared shape and type, not against the shape passed
    // in the call.
    if (!is_buffer_large_enough(it->second.shape, it->second.dtype, size)) {
      throw ZvException("Given buffer is too small to hold the requested feature: " + name, ZV_STATUS_SIZE_MISMATCH);
    }
    // Binding the same name again replaces the earlier binding.
    bound_[name] = {data, size, shape, type};
  }

  void update_feature_shape(const std::string&, const dl_assessment::Shape&) override {
    throw ZvException("not used by the stages", ZV_STATUS_NOT_SUPPORTED);
  }

  void invoke() override {
    std::string missing;
    for (const auto& [name, f] : features_) {
      if (bound_.count(name) == 0) missing += (missing.empty() ? "" : ", ") + name;
    }
    if (!missing.empty()) {
      throw ZvException("Cannot invoke, missing data for features: " + missing, ZV_STATUS_INVALID_ARGUMENT);
    }
    Values inputs;
    for (const auto& [name, f] : features_) {
      if (!f.input) continue;
      const auto& b = bound_.at(name);
      // Copies count(shape) floats whatever the declared dtype is, which gives the float view the
      // Compute callback receives.
      std::vector<float> v(count(f.shape));
      std::memcpy(v.data(), b.data, v.size() * sizeof(float));
      inputs[name] = std::move(v);
    }
    Values outputs = compute_ ? compute_(inputs) : Values{};
    for (const auto& [name, values] : outputs) {
      const auto& b = bound_.at(name);
      // Output values are cut to the bound buffer size. A name that was not declared and bound
      // makes at() throw.
      std::memcpy(b.data, values.data(), std::min<uint64_t>(values.size() * sizeof(float), b.size));
    }
    std::lock_guard lock(mutex_);
    last_inputs_ = std::move(inputs);
    ++invocations_;
  }

  Values last_inputs() const {
    std::lock_guard lock(mutex_);
    return last_inputs_;
  }
  int invocations() const {
    std::lock_guard lock(mutex_);
    return invocations_;
  }
  void set_compute(Compute compute) { compute_ = std::move(compute); }

  static uint64_t count(const dl_assessment::Shape& shape) {
    uint64_t n = 1;
    // An empty shape gives 1.
    for (auto d : shape) n *= d;
    return n;
  }

 private:
  struct Bound {
    void* data;
    uint64_t size;
    dl_assessment::Shape shape;
    EZolvexDataType type;
  };

  static nlohmann::json metadata_for(const std::vector<FakeFeature>& features) {
    nlohmann::json m = nlohmann::json::object();
    m["input_map"] = nlohmann::json::object();
    m["output_map"] = nlohmann::json::object();
    // Each feature is mapped to its own name, in the input map or the output map depending on its
    // kind.
    for (const auto& f : features) m[f.input ? "input_map" : "output_map"][f.name] = f.name;
    return m;
  }

  std::map<std::string, FakeFeature> features_;
  std::map<std::string, Bound> bound_;
  Compute compute_;
  mutable std::mutex mutex_;
  Values last_inputs_;
  int invocations_ = 0;
};

}  // namespace zolvex::testing
