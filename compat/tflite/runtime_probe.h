// What the runtime did, for tests: process-wide counters, a switch that
// makes the GPU delegate fail to apply (as it does on machines whose GPU
// cannot run a graph) and injected failures of the next allocations and
// invocations. Not part of the TensorFlow Lite interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TflrtDelegateKind {
  kTflrtDelegateNone = 0,
  kTflrtDelegateGpu = 1,
  kTflrtDelegateXnnpack = 2,
} TflrtDelegateKind;

typedef struct TflrtCounters {
  uint64_t interpreters_created[3];  // by TflrtDelegateKind
  uint64_t tensor_allocations;       // successful first AllocateTensors calls
  uint64_t invokes;
  uint64_t accelerated_nodes;        // nodes handed to XNNPACK
  uint64_t intermediate_bytes;       // shared intermediate memory of live interpreters
  uint64_t folded_bytes;             // folded constants (dequantized weights) live interpreters keep
} TflrtCounters;

TflrtCounters TflrtGetCounters(void);
void TflrtSetGpuDelegateFails(int fails);
// The next `allocations` AllocateTensors and `invokes` Invoke calls fail.
void TflrtInjectFailures(int allocations, int invokes);
// Tighter size and work limits for later interpreters (fuzzing keeps runs
// short with them); 0 restores a default.
void TflrtSetLimits(uint64_t max_tensor_bytes, uint64_t max_graph_bytes, uint64_t max_work_per_run);

#ifdef __cplusplus
}  // extern "C"
#endif
