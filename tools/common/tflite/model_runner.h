// Runs a model through the runtime's C interface, for tests and benchmarks.
#pragma once

#include "compat/tflite/c_api.h"
#include "compat/tflite/delegates.h"
#include "compat/tflite/runtime_probe.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tflbuild {

using Bytes = std::vector<uint8_t>;

// One interpreter over a private copy of the model bytes.
class ModelRunner {
 public:
  ModelRunner(const std::vector<uint8_t>& model, TflrtDelegateKind delegate, int threads = 4)
      : bytes_(model.begin(), model.end()) {
    if (delegate == kTflrtDelegateXnnpack) {
      TfLiteXNNPackDelegateOptions o = TfLiteXNNPackDelegateOptionsDefault();
      o.num_threads = threads;
      delegate_ = TfLiteXNNPackDelegateCreate(&o);
      deleter_ = TfLiteXNNPackDelegateDelete;
    } else if (delegate == kTflrtDelegateGpu) {
      TfLiteGpuDelegateOptionsV2 o = TfLiteGpuDelegateOptionsV2Default();
      delegate_ = TfLiteGpuDelegateV2Create(&o);
      deleter_ = TfLiteGpuDelegateV2Delete;
    }
    model_ = TfLiteModelCreateWithErrorReporter(bytes_.data(), bytes_.size(), &ModelRunner::collect, this);
    if (model_ == nullptr) {
      release();
      throw std::runtime_error("model refused: " + errors_);
    }
    TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetNumThreads(options, threads);
    TfLiteInterpreterOptionsSetErrorReporter(options, &ModelRunner::collect, this);
    if (delegate_ != nullptr) TfLiteInterpreterOptionsAddDelegate(options, delegate_);
    interpreter_ = TfLiteInterpreterCreate(model_, options);
    TfLiteInterpreterOptionsDelete(options);
    if (interpreter_ == nullptr) {
      release();
      throw std::runtime_error("interpreter refused: " + errors_);
    }
    if (TfLiteInterpreterAllocateTensors(interpreter_) != kTfLiteOk) {
      release();
      throw std::runtime_error("allocation failed: " + errors_);
    }
  }
  ~ModelRunner() { release(); }
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;

  TfLiteInterpreter* interpreter() const { return interpreter_; }
  int inputCount() const { return TfLiteInterpreterGetInputTensorCount(interpreter_); }
  int outputCount() const { return TfLiteInterpreterGetOutputTensorCount(interpreter_); }
  size_t inputBytes(int i) const { return TfLiteTensorByteSize(TfLiteInterpreterGetInputTensor(interpreter_, i)); }
  const std::string& errors() const { return errors_; }

  std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& inputs) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      TfLiteTensor* t = TfLiteInterpreterGetInputTensor(interpreter_, static_cast<int32_t>(i));
      if (TfLiteTensorCopyFromBuffer(t, inputs[i].data(), inputs[i].size() * sizeof(float)) != kTfLiteOk)
        throw std::runtime_error("input " + std::to_string(i) + " has the wrong size");
    }
    if (TfLiteInterpreterInvoke(interpreter_) != kTfLiteOk) throw std::runtime_error("invoke failed: " + errors_);
    std::vector<std::vector<float>> outputs;
    for (int i = 0; i < outputCount(); ++i) {
      const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(interpreter_, i);
      std::vector<float> v(TfLiteTensorByteSize(t) / sizeof(float));
      std::memcpy(v.data(), TfLiteTensorData(t), v.size() * sizeof(float));
      outputs.push_back(std::move(v));
    }
    return outputs;
  }

 private:
  void release() {
    TfLiteInterpreterDelete(interpreter_);
    TfLiteModelDelete(model_);
    if (delegate_ != nullptr) deleter_(delegate_);
    interpreter_ = nullptr;
    model_ = nullptr;
    delegate_ = nullptr;
  }
  static void collect(void* self, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    auto* runner = static_cast<ModelRunner*>(self);
    if (!runner->errors_.empty()) runner->errors_ += "\n";
    runner->errors_ += text;
  }

  std::vector<uint8_t> bytes_;
  TfLiteDelegate* delegate_ = nullptr;
  void (*deleter_)(TfLiteDelegate*) = nullptr;
  TfLiteModel* model_ = nullptr;
  TfLiteInterpreter* interpreter_ = nullptr;
  std::string errors_;
};

}  // namespace tflbuild
