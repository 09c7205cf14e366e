#pragma once

// The asynchronous estimator: frames are only queued; three stages (face
// and head pose, blink, gaze) run on a thread each, joined by queues of 5
// that drop the oldest record, and results leave as events to callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zolvex/core/worker.h"
#include "zolvex/pipeline/async_actions.h"
#include "zolvex/pipeline/estimator.h"
#include "zolvex/pipeline/pipeline.h"

namespace zolvex {

// What goes into the three stages besides the publishers. Built from the
// estimator type in production; tests put stubs in.
struct AsyncStageParts {
  std::shared_ptr<DataAction> preprocessing;  // stage 1, then the head-pose event
  std::shared_ptr<DataAction> blink;          // stage 2, per source; status 14 is a blink
  std::shared_ptr<DataAction> gaze;           // stage 3, then the gaze and calibrator events
  std::shared_ptr<DataAction> smoothing;      // stage 3, last
  BlinkAsyncConfig blink_config;
  MonotonicClock clock = steady_nanoseconds;
  // Starts a stage thread; replaceable to test a failing start.
  std::function<std::thread(std::function<void()>)> spawn;
  std::uint32_t expected_number_of_references = 0;
};

class AsyncPipelineImpl : public PipelineImpl {
 public:
  // The blink check follows threshold (default threshold when null).
  AsyncPipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                    const ZvEstimatorConfig_struct* config, std::shared_ptr<Subject<double>> threshold = nullptr);
  explicit AsyncPipelineImpl(AsyncStageParts parts);
  // Stops every stage and joins its thread before anything is released.
  // Released on one of its own stage threads (a callback that drops the
  // last reference), it joins the other two and leaves that thread to end
  // by itself: the thread owns what it still touches and frees it last.
  ~AsyncPipelineImpl() override;

  // Queues the record; when the queue is full its oldest record is dropped.
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "Async Pipeline"; }

  // Callbacks of one subject run in registration order; null: status 2.
  void register_headpose_callback(void (*callback)(ZvHeadPose_struct, double));
  void register_gaze_callback(void (*callback)(ZvPoint2d_struct, double));
  void register_blink_callback(void (*callback)(double));
  // These two return their observer, for remove_*_callback.
  std::shared_ptr<Observer> register_is_blink_callback(std::function<void(bool, double)> callback);
  std::shared_ptr<Observer> register_calibrator_callback(std::function<void(std::shared_ptr<DataRecord>)> callback);
  // Hears the failures of every stage.
  void register_on_error(void (*callback)(ZvErrorStatus_struct, double));
  // Remove every callback of the subject.
  void reset_calibrator_callback();
  void reset_is_blink_callback();
  // Remove one registration and leave the others (each calibrator over the
  // estimator has its own); also from inside a notification.
  void remove_calibrator_callback(const std::shared_ptr<Observer>& observer);
  void remove_is_blink_callback(const std::shared_ptr<Observer>& observer);

  std::uint32_t expected_number_of_references() const { return expectedReferences_; }
  // Called on the gaze stage's thread with every record that passed all
  // stages; replacing it waits for a call in progress.
  void set_on_finished(std::function<void(std::shared_ptr<DataRecord>)> hook);

 private:
  class FinishedAction;
  struct Running;

  void start(AsyncStageParts& parts);
  void stop() noexcept;

  std::shared_ptr<GazeSubject> gaze_ = std::make_shared<GazeSubject>();
  std::shared_ptr<BlinkSubject> blink_ = std::make_shared<BlinkSubject>();
  std::shared_ptr<HeadPoseSubject> headPose_ = std::make_shared<HeadPoseSubject>();
  std::shared_ptr<RecordSubject> calibrator_ = std::make_shared<RecordSubject>();
  std::shared_ptr<IsBlinkSubject> isBlink_ = std::make_shared<IsBlinkSubject>();
  // What the stage threads touch (queues, workers and through them the
  // stages, the finished hook): shared with every stage thread.
  std::shared_ptr<Running> running_;
  std::vector<std::thread> threads_;
  std::uint32_t expectedReferences_ = 0;
};

class AsyncEstimatorImpl : public EstimatorImpl {
 public:
  AsyncEstimatorImpl(std::uint32_t estimatorType, std::string resourcesFolder, const ZvEstimatorConfig_struct* config);
  // Around a ready staged pipeline, with the estimator's own subjects.
  explicit AsyncEstimatorImpl(std::shared_ptr<AsyncPipelineImpl> pipeline);
  ~AsyncEstimatorImpl() override;

  // Queues the record and returns it without results.
  std::shared_ptr<DataRecord> estimate(std::shared_ptr<DataRecord> record) override;
  // Queues the record. With dump mode on, the record is dumped once it has
  // passed every stage (on the gaze stage's thread), never while a stage
  // works on it.
  void process_frame(std::shared_ptr<DataRecord> record);

  // After set_pipeline replaced the staged pipeline: status 5.
  void register_headpose_callback(void (*callback)(ZvHeadPose_struct, double));
  void register_gaze_callback(void (*callback)(ZvPoint2d_struct, double));
  void register_blink_callback(void (*callback)(double));
  std::shared_ptr<Observer> register_is_blink_callback(std::function<void(bool, double)> callback);
  std::shared_ptr<Observer> register_calibrator_callback(std::function<void(std::shared_ptr<DataRecord>)> callback);
  void register_on_error(void (*callback)(ZvErrorStatus_struct, double));
  void reset_calibrator_callback();
  void reset_is_blink_callback();
  void remove_calibrator_callback(const std::shared_ptr<Observer>& observer);
  void remove_is_blink_callback(const std::shared_ptr<Observer>& observer);

 private:
  void adopt(const std::shared_ptr<AsyncPipelineImpl>& pipeline);
  std::shared_ptr<AsyncPipelineImpl> staged() const;

  std::weak_ptr<AsyncPipelineImpl> hooked_;
};

}  // namespace zolvex
