#pragma once

// The results an output answers. After a failed estimate an output still
// holds the record of an older frame (or the input's, half done): every read
// of its results answers that failure instead, until an estimate succeeds.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zolvex/api/flat/flat_boundary.h"
#include "zolvex/core/exception.h"

namespace zolvex::flat {

// A successful estimate: output now holds record.
inline void set_results(ZvEstimatorData_struct* output, std::shared_ptr<DataRecord> record) {
  std::lock_guard lock(live_handles().mutex);
  if (!is_live_locked(output)) {
    throw ZvException("Invalid handle (released or of another kind).", ZV_STATUS_INVALID_ARGUMENT);
  }
  output->object.swap(record);
  output->failedWith = ZV_STATUS_SUCCESS;
  output->failure.clear();
  // The old record goes when `record` leaves, after the lock.
}

// The record whose results output answers. After a failed estimate: that
// failure's status; not a live output: 3.
inline std::shared_ptr<DataRecord> results_of(const ZvEstimatorData_struct* output) {
  std::lock_guard lock(live_handles().mutex);
  if (output == nullptr || !is_live_locked(output)) {
    throw ZvException("Invalid handle (released or of another kind).", ZV_STATUS_INVALID_ARGUMENT);
  }
  if (output->failedWith != ZV_STATUS_SUCCESS) {
    throw ZvException("No results: the last estimate into this output failed (" + output->failure + ")",
                      output->failedWith);
  }
  return output->object;
}

// Runs the estimate body into a live output. Any failure of it is kept for
// the output's reads, then passed on.
template <typename Body>
void estimate_into(ZvEstimatorData_struct* output, Body&& body) {
  object_of(output);  // a bad output has nothing to keep
  try {
    std::forward<Body>(body)();
  } catch (...) {
    Failure failure = translate_current_exception();
    {
      std::lock_guard lock(live_handles().mutex);
      if (is_live_locked(output)) {
        output->failedWith = failure.status;
        output->failure = std::move(failure.message);
      }
    }
    throw;
  }
}

}  // namespace zolvex::flat
