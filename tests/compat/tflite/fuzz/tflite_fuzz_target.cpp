// Feeds arbitrary bytes through the runtime's whole C interface: load,
// interpreter creation with and without XNNPACK, allocation, inputs, invoke
// and outputs. Anything but a clean refusal or a clean run is a finding.
#include "compat/tflite/c_api.h"
#include "compat/tflite/delegates.h"
#include "compat/tflite/runtime_probe.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void quiet(void*, const char*, va_list) {}

void runOnce(const TfLiteModel* model, TfLiteDelegate* delegate) {
  TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
  TfLiteInterpreterOptionsSetErrorReporter(options, quiet, nullptr);
  TfLiteInterpreterOptionsSetNumThreads(options, 1);
  if (delegate != nullptr) TfLiteInterpreterOptionsAddDelegate(options, delegate);
  TfLiteInterpreter* interpreter = TfLiteInterpreterCreate(model, options);
  TfLiteInterpreterOptionsDelete(options);
  if (interpreter == nullptr) return;
  if (TfLiteInterpreterAllocateTensors(interpreter) == kTfLiteOk) {
    for (int32_t i = 0; i < TfLiteInterpreterGetInputTensorCount(interpreter); ++i) {
      TfLiteTensor* t = TfLiteInterpreterGetInputTensor(interpreter, i);
      auto* data = static_cast<uint8_t*>(TfLiteTensorData(t));
      for (size_t k = 0; data != nullptr && k < TfLiteTensorByteSize(t); ++k) data[k] = static_cast<uint8_t>(k * 37);
    }
    if (TfLiteInterpreterInvoke(interpreter) == kTfLiteOk) {
      for (int32_t i = 0; i < TfLiteInterpreterGetOutputTensorCount(interpreter); ++i) {
        const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(interpreter, i);
        std::vector<uint8_t> out(TfLiteTensorByteSize(t));
        TfLiteTensorCopyToBuffer(t, out.data(), out.size());
      }
    }
  }
  TfLiteInterpreterDelete(interpreter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits keep every run short; the size checks themselves are the
  // same code at any limit.
  static const bool limited = (TflrtSetLimits(1 << 20, 8 << 20, 1 << 22), true);
  (void)limited;
  // The runtime reads models in place from heap-aligned memory, as callers hold them.
  std::vector<uint8_t> bytes(data, data + size);
  TfLiteModel* model = TfLiteModelCreateWithErrorReporter(bytes.data(), bytes.size(), quiet, nullptr);
  if (model == nullptr) return 0;
  runOnce(model, nullptr);
  TfLiteXNNPackDelegateOptions options = TfLiteXNNPackDelegateOptionsDefault();
  TfLiteDelegate* xnnpack = TfLiteXNNPackDelegateCreate(&options);
  runOnce(model, xnnpack);
  TfLiteXNNPackDelegateDelete(xnnpack);
  TfLiteModelDelete(model);
  return 0;
}
