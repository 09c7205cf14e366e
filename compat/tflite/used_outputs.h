// Our runtime's own call, beyond the TensorFlow Lite C names: a caller that
// reads only some of a graph's outputs has Invoke skip the nodes that feed
// none of them.
#pragma once

#include "compat/tflite/c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// From the next Invoke on, only the nodes that the listed outputs (indices as
// for TfLiteInterpreterGetOutputTensor) depend on run; the other outputs keep
// what they held. count 0 runs the whole graph again. Error on an index out
// of range, leaving the selection as it was.
TfLiteStatus TflrtInterpreterUseOutputs(TfLiteInterpreter* interpreter, const int32_t* output_indices,
                                        int32_t count);

#ifdef __cplusplus
}  // extern "C"
#endif
