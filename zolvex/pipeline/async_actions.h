#pragma once

// The actions that turn results of the asynchronous estimator's stages into
// events: each publishes on a subject owned by the staged pipeline, to which
// the callers' callbacks are attached. They run on their stage's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "zolvex/core/data_action.h"
#include "zolvex/core/subject.h"
#include "zolvex/core/types.h"

namespace zolvex {

using HeadPoseSubject = Subject<std::pair<ZvHeadPose_struct, double>>;
using GazeSubject = Subject<std::pair<ZvPoint2d_struct, double>>;
using RecordSubject = Subject<std::shared_ptr<DataRecord>>;
using BlinkSubject = Subject<double>;
using IsBlinkSubject = Subject<std::pair<bool, double>>;

// Every configuration of an action starts with its kind, which no action reads.
struct AsyncConfig {
  std::uint32_t type = 0;
};

struct BlinkAsyncConfig : AsyncConfig {
  std::uint64_t blink_close_ms = 0;
  std::uint64_t blink_open_ms = 0;
};

// Nanoseconds on a monotonic time line; injectable so tests need not sleep.
using MonotonicClock = std::function<std::int64_t()>;
std::int64_t steady_nanoseconds();

class AsyncDataAction : public DataAction {
 public:
  // Head pose of the first face and the image's time stamp, per source and
  // format.
  static std::shared_ptr<AsyncDataAction> create_async_data_action(std::shared_ptr<HeadPoseSubject> subject,
                                                                   const AsyncConfig* config);
  // The gaze estimate stored under the source's index and the image's time
  // stamp, per source and format.
  static std::shared_ptr<AsyncDataAction> create_async_data_action(std::shared_ptr<GazeSubject> subject,
                                                                   const AsyncConfig* config);
  // The record itself.
  static std::shared_ptr<AsyncDataAction> create_async_data_action(std::shared_ptr<RecordSubject> subject,
                                                                   const AsyncConfig* config);
  // Runs blinkStage on every source; a blink (status 14) is published as
  // (true, t) and rethrown, a frame without one as (false, t). Blinks that
  // last long enough (config read as BlinkAsyncConfig) publish t on blink.
  static std::shared_ptr<AsyncDataAction> create_async_data_action(std::shared_ptr<BlinkSubject> blink,
                                                                   std::shared_ptr<IsBlinkSubject> isBlink,
                                                                   const AsyncConfig* config,
                                                                   std::shared_ptr<DataAction> blinkStage,
                                                                   MonotonicClock clock = steady_nanoseconds);

  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}
};

class HeadPoseAsyncDataActionImpl : public AsyncDataAction {
 public:
  explicit HeadPoseAsyncDataActionImpl(std::shared_ptr<HeadPoseSubject> subject);
  // A (source, format) without faces publishes nothing.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "HeadPoseAsyncDataActionImpl"; }

 private:
  std::shared_ptr<HeadPoseSubject> subject_;
};

class GazeEstimationAsyncDataActionImpl : public AsyncDataAction {
 public:
  explicit GazeEstimationAsyncDataActionImpl(std::shared_ptr<GazeSubject> subject);
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "GazeEstimationAsyncDataActionImpl"; }

 private:
  std::shared_ptr<GazeSubject> subject_;
};

class CalibratorAsyncDataActionImpl : public AsyncDataAction {
 public:
  explicit CalibratorAsyncDataActionImpl(std::shared_ptr<RecordSubject> subject);
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "CalibratorAsyncDataActionImpl"; }

 private:
  std::shared_ptr<RecordSubject> subject_;
};

class BlinkEstimationAsyncDataActionImpl : public AsyncDataAction {
 public:
  BlinkEstimationAsyncDataActionImpl(std::shared_ptr<BlinkSubject> blink, std::shared_ptr<IsBlinkSubject> isBlink,
                                     const BlinkAsyncConfig& config, std::shared_ptr<DataAction> blinkStage,
                                     MonotonicClock clock = steady_nanoseconds);
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "BlinkEstimationAsyncDataActionImpl"; }

 private:
  // Eyes open, closing (not reported yet), closed (reported), reopening.
  enum State : std::uint32_t { kClosed = 0, kOpen = 1, kReopening = 2, kClosing = 3 };

  void on_blink(double timestamp);
  void on_no_blink();
  void fire_callback(double timestamp);
  std::uint64_t elapsed_ms() const;

  std::uint64_t closeMs_;
  std::uint64_t openMs_;
  std::uint32_t state_ = kOpen;
  std::int64_t mark_ = 0;  // last open frame while open, last closed frame while closed
  std::shared_ptr<BlinkSubject> blink_;
  std::shared_ptr<IsBlinkSubject> isBlink_;
  std::shared_ptr<DataAction> blinkStage_;
  MonotonicClock clock_;
};

}  // namespace zolvex
