#pragma once

// Failures that are a normal result for a frame: no face in view, no head
// pose for a face. They fail the call with their status like any failure,
// but a camera with nobody in front of it meets them on every frame, so
// their log lines are kept to the first frame of each run.

#include <atomic>
#include <string>

#include <spdlog/common.h>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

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

// The failure lines of a site that a frame passes through, and so meets its
// failures frame after frame: an expected outcome by the run's rule, and
// every line at its usual level through a RepeatThrottle, so that failures
// alternating with successes or with each other, and a failure on every
// frame, write a few lines a second. Safe from any thread; never throws.
class FailureLines {
 public:
  void expected(ZvStatus_enum status, spdlog::level::level_enum usual, const std::string& text) noexcept {
    const auto level = run_.level_for(status, usual);
    if (level == usual) {
      failed_at(level, text);
    } else {
      write_guarded(level, text);
    }
  }
  void failed(spdlog::level::level_enum level, const std::string& text) noexcept {
    run_.end();
    failed_at(level, text);
  }
  // A frame went through: ends the run; counts of earlier failures that are due.
  void succeeded() noexcept {
    run_.end();
    if (throttle_.quiet()) return;
    try {
      for (const auto& line : throttle_.succeeded({})) log::write(line.level, "{}", line.text);
    } catch (...) {
    }
  }

 private:
  void failed_at(spdlog::level::level_enum level, const std::string& text) noexcept {
    try {
      for (const auto& line : throttle_.failed({}, level, text)) log::write(line.level, "{}", line.text);
    } catch (...) {
    }
  }
  static void write_guarded(spdlog::level::level_enum level, const std::string& text) noexcept {
    try {
      log::write(level, "{}", text);
    } catch (...) {
    }
  }

  OutcomeRun run_;
  log::RepeatThrottle throttle_;
};

}  // namespace zolvex
