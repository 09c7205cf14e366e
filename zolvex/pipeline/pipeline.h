#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "zolvex/core/exception.h"
#include "zolvex/core/subject.h"
#include "zolvex/pipeline/data_action.h"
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

  const std::vector<std::shared_ptr<DataAction>>& stages() const { return stages_; }

 protected:
  std::vector<std::shared_ptr<DataAction>> stages_;
  ZvDebugLevel_enum debugLevel_ = ZV_DEBUG_LEVEL_NONE;
  std::string dumpFolder_;
};

// All sources at once, each running every stage in order. Every task has
// ended before apply returns or throws; when several sources fail, the
// lowest source's failure is reported.
class ParallelPipelineImpl : public PipelineImpl {
 public:
  using PipelineImpl::PipelineImpl;

  void apply(std::shared_ptr<DataRecord> record) override;
  // Every stage's apply_on_source, in order, on this thread.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override;

 private:
  void parallel_wrapping(std::shared_ptr<DataRecord> record, std::uint32_t source,
                         std::shared_ptr<ZvException> holder);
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

 private:
  std::shared_ptr<DataAction> inner_;
  ZvDebugLevel_enum level_;
  std::string dumpFolder_;
  Clock clock_;
};

}  // namespace zolvex

// One source's task of a parallel apply and where its failure lands.
struct futureHandler_s {
  std::shared_ptr<zolvex::ZvException> error;
  std::future<void> task;
};
