#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zolvex/core/data_action.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/expected_outcome.h"
#include "zolvex/core/subject.h"
#include "zolvex/pipeline/estimator_config.h"

namespace zolvex {

// A data action made of an ordered list of data actions.
class Pipeline : public DataAction {
 public:
  virtual void push_back_data_action(std::shared_ptr<DataAction> action) = 0;

  // Runs the stages one after the other on the caller's thread.
  static std::shared_ptr<Pipeline> create_pipeline(std::vector<std::shared_ptr<DataAction>> stages);
  // Runs every stage per source, one task per source at the same time.
  static std::shared_ptr<Pipeline> create_parallel_pipeline(std::vector<std::shared_ptr<DataAction>> stages);

  // The pipeline of an estimator type's kind: gaze (0x00), gaze
  // classification (0x20), eye detection (0x10), pupil detection (0x40) or
  // the staged asynchronous pipeline (0xC0). Any other kind: status 3.
  static std::shared_ptr<Pipeline> create_pipeline(std::uint32_t estimatorType, const ZvEstimatorConfig_struct* config,
                                                   std::string resourcesFolder);
  // Face detector, crop properties, head pose, face box and (unless a bit of
  // 0x0F00 is set) both eye boxes.
  static std::shared_ptr<Pipeline> create_preprocessing_pipeline(std::uint32_t estimatorType,
                                                                 std::string resourcesFolder,
                                                                 const ZvEstimatorConfig_struct* config);
  // Blink detector, then a blink check (status 14) by the subject's threshold.
  static std::shared_ptr<Pipeline> create_preprocessing_filter_pipeline(std::string resourcesFolder,
                                                                        const ZvEstimatorConfig_struct* config,
                                                                        std::shared_ptr<Subject<double>> threshold);
};

// A stage's ZvException is logged as a warning and rethrown as
// "Failed to estimate." with the stage's status, so the innermost status
// reaches the caller through any nesting. Other exceptions pass unlogged.
// An expected outcome (no face, no head pose) stays one when rethrown, and
// repeats of it on the frames after the first log at debug level.
//
// Building checks the stage contracts: a stage that reads a result which
// only a later stage of the list writes is refused with status 3, naming
// both stages.
class PipelineImpl : public Pipeline {
 public:
  explicit PipelineImpl(std::vector<std::shared_ptr<DataAction>> stages);
  // With a level other than 0 every stage is wrapped in a DebugDataAction.
  PipelineImpl(std::vector<std::shared_ptr<DataAction>> stages, ZvDebugLevel_enum level, std::string dumpFolder);

  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "Pipeline"; }
  // Level 0 writes nothing; otherwise every stage dumps.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;
  void push_back_data_action(std::shared_ptr<DataAction> action) override;
  // Reads: what its stages read before one of them writes it. Writes: all
  // that its stages write.
  StageContract contract() const override;

  const std::vector<std::shared_ptr<DataAction>>& stages() const { return stages_; }

 protected:
  // Runs one stage; its ZvException leaves logged and rethrown as above.
  void apply_stage(DataAction& stage, const std::shared_ptr<DataRecord>& record);
  // Logs the failure of the frame and throws the pipeline's own failure.
  [[noreturn]] void fail(const ZvException& e, bool expected);
  // After a frame that went through.
  void succeeded() noexcept { failures_.succeeded(); }

  std::vector<std::shared_ptr<DataAction>> stages_;
  ZvDebugLevel_enum debugLevel_ = ZV_DEBUG_LEVEL_NONE;
  std::string dumpFolder_;
  FailureLines failures_;
};

// Threads that run the other sources of a parallel apply while the caller
// runs source 0; they start the first time a frame has that many sources,
// then wait for the next frame, and are joined when the owner goes.
class SourceWorkers {
 public:
  SourceWorkers() = default;
  SourceWorkers(const SourceWorkers&) = delete;
  SourceWorkers& operator=(const SourceWorkers&) = delete;
  ~SourceWorkers();

  // task(s) for every source below n at the same time; returns when all
  // have ended. task must not throw. One call at a time.
  void run(std::uint32_t n, const std::function<void(std::uint32_t)>& task);
  std::size_t threads() const { return threads_.size(); }

 private:
  void loop(std::uint32_t source);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable finished_;
  const std::function<void(std::uint32_t)>* task_ = nullptr;
  std::uint64_t frame_ = 0;
  std::uint32_t sources_ = 0;
  std::uint32_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // thread i runs source i + 1
};

// All sources at once, each running every stage in order: one source on the
// caller's thread, more on the pipeline's own workers. Every source has
// ended before apply returns or throws; when several sources fail, the
// lowest source's failure is reported. One apply at a time.
class ParallelPipelineImpl : public PipelineImpl {
 public:
  using PipelineImpl::PipelineImpl;

  void apply(std::shared_ptr<DataRecord> record) override;
  // Every stage's apply_on_source, in order, on this thread.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::size_t worker_threads() const { return workers_.threads(); }

 private:
  std::mutex applying_;
  SourceWorkers workers_;  // last: joined before the stages go
};

// Forwards to a stage and logs at trace level how long it took.
class DebugDataAction : public DataAction {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  DebugDataAction(std::shared_ptr<DataAction> inner, ZvDebugLevel_enum level, std::string dumpFolder,
                  Clock clock = &std::chrono::steady_clock::now);

  void apply(std::shared_ptr<DataRecord> record) override;
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;
  std::string get_name() override { return "Debugger"; }
  // Forwards unless the level is 0.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;
  StageContract contract() const override { return inner_->contract(); }
  DataAction& inner() const { return *inner_; }

 private:
  std::shared_ptr<DataAction> inner_;
  ZvDebugLevel_enum level_;
  std::string dumpFolder_;
  Clock clock_;
};

}  // namespace zolvex
