#pragma once

// Failures that are a normal result for a frame: no face in view, no head
// pose for a face. They fail the call with their status like any failure,
// but a camera with nobody in front of it meets them on every frame, so
// their log lines are kept to the first frame of each run.

#include <atomic>

#include <spdlog/common.h>

#include "zolvex/core/exception.h"

namespace zolvex {

// Thrown by the stages for these outcomes and kept by the pipelines that
// rethrow them; anything that catches ZvException catches it too.
class ExpectedOutcome : public ZvException {
 public:
  using ZvException::ZvException;
};

// Calls of one logging site that end in the same expected outcome one after
// the other form a run: the first logs at its usual level, the rest at
// debug. A call that ends any other way ends the run. Safe from any thread.
class OutcomeRun {
 public:
  spdlog::level::level_enum level_for(ZvStatus_enum status, spdlog::level::level_enum usual) noexcept {
    const int previous = status_.exchange(static_cast<int>(status), std::memory_order_relaxed);
    return previous == static_cast<int>(status) ? spdlog::level::debug : usual;
  }
  void end() noexcept { status_.store(kNoRun, std::memory_order_relaxed); }

 private:
  static constexpr int kNoRun = -1;
  std::atomic<int> status_{kNoRun};
};

}  // namespace zolvex
