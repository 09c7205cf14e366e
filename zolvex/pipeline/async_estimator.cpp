/*
 * Builds a three-stage pipeline. Stage 0 is preprocessing with the head-pose publisher. Stage 1 is
 * the blink publisher over the blink filter. Stage 2 is the gaze assessor with the gaze and
 * calibrator publishers, smoothing, and the finished hook. Each stage has a Worker on its own
 * thread, and bounded queues chain the workers, so apply() only enqueues and returns. Running
 * holds the queues, the workers and the hook, and each thread keeps a shared reference to it.
 * AsyncEstimatorImpl owns such a pipeline, routes finished records to dump, forwards callback
 * registration to it and removes the hook before it is destroyed.
 */
#include "zolvex/pipeline/async_estimator.h"

#include "zolvex/core/callback_observers.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/os_utils.h"
#include "zolvex/pipeline/blink_detection.h"
#include "zolvex/pipeline/filter_stages.h"
#include "zolvex/pipeline/gaze_assessor.h"
#include "zolvex/pipeline/pipeline_kinds.h"
#include "zolvex/pipeline/recipes.h"

namespace zolvex {

namespace {

// Each queue keeps at most this many records and drops the oldest when full, so a slow stage loses
// frames instead of blocking apply().
constexpr std::size_t kQueueSize = 5;
constexpr std::uint32_t kBlinkConfigType = 0x20;

// Runs its stages in order on one source: the blink publisher hands the
// blink stage one source at a time, and a plain pipeline cannot do that.
class SequentialPerSource : public DataAction {
 public:
  explicit SequentialPerSource(std::vector<std::shared_ptr<DataAction>> stages) : stages_(std::move(stages)) {}

  // Stages run in order on the same source. The first exception skips the remaining stages and
  // reaches the blink publisher, which reacts to the blink status.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) override {
    for (const auto& stage : stages_) stage->apply_on_source(record, source);
  }
  std::string get_name() override { return "blink_filter"; }
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override {
    for (const auto& stage : stages_) stage->dump(record, level, folder);
  }

 private:
  std::vector<std::shared_ptr<DataAction>> stages_;
};

// clock and spawn are left empty here, so the constructor falls back to the steady clock and plain
// std::thread.
AsyncStageParts production_parts(std::uint32_t estimatorType, const std::string& folder,
                                  const ZvEstimatorConfig_struct* config, std::shared_ptr<Subject<double>> threshold) {
  const GazeSettings settings = gaze_settings(config);
  AsyncStageParts parts;
  parts.preprocessing = Pipeline::create_preprocessing_pipeline(estimatorType, folder, config);
  parts.blink = std::make_shared<SequentialPerSource>(recipes::blink_filter(folder, std::move(threshold)));
  auto assessor = Assessor::create_assessor(extract_model_path(config, folder, estimatorType), nullptr);
  parts.expected_number_of_references = assessor->get_number_of_references();
  parts.gaze = std::move(assessor);
  parts.smoothing = SmoothingFilter::create_kalman_filter(5.0, 100.0);
  parts.blink_config.type = kBlinkConfigType;
  parts.blink_config.blink_close_ms = settings.blink_close_ms;
  parts.blink_config.blink_open_ms = settings.blink_open_ms;
  return parts;
}

}  // namespace

// Owned through a shared_ptr that each stage thread also copies. If a stage thread has to be left
// to end after the pipeline is gone, its worker and queues stay alive until it finishes.
struct AsyncPipelineImpl::Running {
  // Held by pointer: workers keep references to them.
  std::vector<std::unique_ptr<RecordQueue>> queues;
  std::vector<std::unique_ptr<Worker>> workers;
  std::mutex hookMutex;
  std::function<void(std::shared_ptr<DataRecord>)> onFinished;

  // The lock is held while the hook runs. set_on_finished(nullptr) therefore waits for a call in
  // progress, and the hook must not call set_on_finished itself, because the mutex is not
  // recursive.
  void finished(const std::shared_ptr<DataRecord>& record) {
    std::lock_guard lock(hookMutex);
    if (onFinished) onFinished(record);
  }
};

// Last step of the gaze stage: hands the finished record to the hook.
class AsyncPipelineImpl::FinishedAction : public DataAction {
 public:
  explicit FinishedAction(Running& running) : running_(running) {}
  void apply(std::shared_ptr<DataRecord> record) override { running_.finished(record); }
  std::string get_name() override { return "finished"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}

 private:
  Running& running_;  // owns this action (through the gaze stage's worker)
};

AsyncPipelineImpl::AsyncPipelineImpl(std::uint32_t estimatorType, const std::string& resourcesFolder,
                                     const ZvEstimatorConfig_struct* config, std::shared_ptr<Subject<double>> threshold)
    : AsyncPipelineImpl(production_parts(estimatorType, resourcesFolder, config, std::move(threshold))) {}

// The base starts with no actions. The three stages are appended in order, and stage i later reads
// queue i and writes queue i + 1.
AsyncPipelineImpl::AsyncPipelineImpl(AsyncStageParts parts) : PipelineImpl({}), running_(std::make_shared<Running>()) {
  if (!parts.preprocessing || !parts.blink || !parts.gaze || !parts.smoothing) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  expectedReferences_ = parts.expected_number_of_references;
  push_back_data_action(Pipeline::create_pipeline(
      {parts.preprocessing, AsyncDataAction::create_async_data_action(headPose_, nullptr)}));
  // An empty parts.clock makes the blink action use steady_nanoseconds.
  push_back_data_action(Pipeline::create_pipeline({AsyncDataAction::create_async_data_action(
      blink_, isBlink_, &parts.blink_config, parts.blink, parts.clock)}));
  // The events carry the unsmoothed point; smoothing writes the record after them.
  push_back_data_action(Pipeline::create_pipeline(
      {parts.gaze, AsyncDataAction::create_async_data_action(gaze_, nullptr),
       AsyncDataAction::create_async_data_action(calibrator_, nullptr), parts.smoothing,
       std::make_shared<FinishedAction>(*running_)}));
  auto& queues = running_->queues;
  // One more queue than stages: with three stages there are four queues, and workers 0, 1 and 2
  // read queues 0, 1 and 2.
  for (std::size_t i = 0; i <= stages_.size(); ++i) queues.push_back(std::make_unique<RecordQueue>(kQueueSize));
  for (std::size_t i = 0; i < stages_.size(); ++i)
    running_->workers.push_back(std::make_unique<Worker>(*queues[i], *queues[i + 1], stages_[i]));
  start(parts);
}

void AsyncPipelineImpl::start(AsyncStageParts& parts) {
  // A spawn function supplied in parts replaces thread creation, for example in tests. Otherwise
  // each body runs on a new std::thread.
  auto spawn = parts.spawn ? parts.spawn : [](std::function<void()> body) { return std::thread(std::move(body)); };
  try {
    for (std::size_t i = 0; i < running_->workers.size(); ++i) {
      Worker* w = running_->workers[i].get();
      // Each thread keeps what it touches alive until its loop has ended.
      threads_.push_back(spawn([running = running_, w, i] {
        const std::string name = "zv-stage-" + std::to_string(i);
        set_thread_name(name.c_str());
        w->run();
      }));
    }
  } catch (...) {
    // If creating the second thread throws, the first one is killed and joined before the
    // exception leaves the constructor.
    stop();  // the threads already running must not outlive this failure
    throw;
  }
}

void AsyncPipelineImpl::stop() noexcept {
  // Every worker is told to stop before any join, so no join waits on a worker that is still
  // blocked in its queue.
  for (const auto& worker : running_->workers) worker->kill_worker();
  const std::thread::id self = std::this_thread::get_id();
  for (auto& thread : threads_) {
    if (thread.get_id() == self) {
      // Joining itself would throw (and end the process): this thread is
      // inside one of its stages, whose loop ends when that stage returns.
      leave_to_end(std::move(thread));
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  // Threads that were joined or handed to leave_to_end are no longer joinable, so clearing the
  // list cannot terminate the process.
  threads_.clear();
}

AsyncPipelineImpl::~AsyncPipelineImpl() { stop(); }

// Only enqueues the record. Results come later through callbacks and the finished hook. A
// ZvException is logged and rethrown with the same status under a generic message.
void AsyncPipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  try {
    if (!record) {
      throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
    }
    running_->queues.front()->push(record);
  } catch (const ZvException& e) {
    failures_.failed(spdlog::level::warn, e.what());
    throw ZvException("Failed to estimate.", e.status());
  }
}

void AsyncPipelineImpl::register_headpose_callback(void (*callback)(ZvHeadPose_struct, double)) {
  Observer::create_observer(callback, headPose_);
}

void AsyncPipelineImpl::register_gaze_callback(void (*callback)(ZvPoint2d_struct, double)) {
  Observer::create_observer(callback, gaze_);
}

void AsyncPipelineImpl::register_blink_callback(void (*callback)(double)) { Observer::create_observer(callback, blink_); }

std::shared_ptr<Observer> AsyncPipelineImpl::register_is_blink_callback(std::function<void(bool, double)> callback) {
  return Observer::create_observer(std::move(callback), isBlink_);
}

std::shared_ptr<Observer> AsyncPipelineImpl::register_calibrator_callback(
    std::function<void(std::shared_ptr<DataRecord>)> callback) {
  return Observer::create_observer(std::move(callback), calibrator_);
}

// Checked before the loop, so a null callback is attached to none of the workers. A valid one is
// registered on every stage's worker, so it receives errors from all three stages.
void AsyncPipelineImpl::register_on_error(void (*callback)(ZvErrorStatus_struct, double)) {
  if (callback == nullptr) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  for (const auto& worker : running_->workers) worker->register_on_error(callback);
}

// Removes every calibrator observer, not only those registered through this estimator.
void AsyncPipelineImpl::reset_calibrator_callback() { calibrator_->detach_all(); }

void AsyncPipelineImpl::reset_is_blink_callback() { isBlink_->detach_all(); }

void AsyncPipelineImpl::remove_calibrator_callback(const std::shared_ptr<Observer>& observer) {
  if (observer) calibrator_->detach(observer.get());
}

void AsyncPipelineImpl::remove_is_blink_callback(const std::shared_ptr<Observer>& observer) {
  if (observer) isBlink_->detach(observer.get());
}

// Waits for a running hook call to finish before replacing the hook, because finished() holds the
// same lock.
void AsyncPipelineImpl::set_on_finished(std::function<void(std::shared_ptr<DataRecord>)> hook) {
  std::lock_guard lock(running_->hookMutex);
  running_->onFinished = std::move(hook);
}

AsyncEstimatorImpl::AsyncEstimatorImpl(std::uint32_t estimatorType, std::string resourcesFolder,
                                       const ZvEstimatorConfig_struct* config)
    : EstimatorImpl(estimatorType) {
  adopt(std::make_shared<AsyncPipelineImpl>(estimatorType, resourcesFolder, config, threshold_subject()));
}

AsyncEstimatorImpl::AsyncEstimatorImpl(std::shared_ptr<AsyncPipelineImpl> pipeline)
    : EstimatorImpl(ZV_ESTIMATOR_ASYNC) {
  if (!pipeline) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  adopt(pipeline);
}

// The hook captures this as a raw pointer. hooked_ is only a weak reference, so the destructor can
// remove the hook while the pipeline lives on with another owner without keeping it alive itself.
void AsyncEstimatorImpl::adopt(const std::shared_ptr<AsyncPipelineImpl>& pipeline) {
  set_expected_number_of_references(pipeline->expected_number_of_references());
  pipeline->set_on_finished([this](std::shared_ptr<DataRecord> record) { dump(std::move(record)); });
  hooked_ = pipeline;
  set_pipeline(pipeline);
}

AsyncEstimatorImpl::~AsyncEstimatorImpl() {
  // The pipeline may outlive this estimator (another owner): unhook first.
  if (const auto pipeline = hooked_.lock()) pipeline->set_on_finished(nullptr);
}

// Returns the same record at once. With the staged pipeline, stage threads may still be working on
// it, and smoothing writes into it later.
std::shared_ptr<DataRecord> AsyncEstimatorImpl::estimate(std::shared_ptr<DataRecord> record) {
  process_frame(record);
  return record;
}

void AsyncEstimatorImpl::process_frame(std::shared_ptr<DataRecord> record) {
  run_frame([&] {
    const auto current = pipeline();
    if (!current) {
      throw ZvException("The estimator has no pipeline.", ZV_STATUS_INVALID_OBJECT);
    }
    current->apply(record);
    // The staged pipeline dumps through its finished hook. Only any other pipeline is dumped here,
    // so a record is never dumped twice.
    if (!std::dynamic_pointer_cast<AsyncPipelineImpl>(current)) {
      dump(record);  // a replacement pipeline has finished with the record
    }
  });
}

// Callback operations need the staged pipeline. Once another kind of pipeline is set, each of them
// throws not-supported.
std::shared_ptr<AsyncPipelineImpl> AsyncEstimatorImpl::staged() const {
  auto current = std::dynamic_pointer_cast<AsyncPipelineImpl>(pipeline());
  if (!current) {
    throw ZvException("Not supported for this pipeline", ZV_STATUS_NOT_SUPPORTED);
  }
  return current;
}

// The log line is written only if registration did not throw.
void AsyncEstimatorImpl::register_headpose_callback(void (*callback)(ZvHeadPose_struct, double)) {
  staged()->register_headpose_callback(callback);
  log::info("Callback registered on head pose estimation events.");
}

void AsyncEstimatorImpl::register_gaze_callback(void (*callback)(ZvPoint2d_struct, double)) {
  staged()->register_gaze_callback(callback);
  log::info("Callback registered on gaze estimation events.");
}

void AsyncEstimatorImpl::register_blink_callback(void (*callback)(double)) {
  staged()->register_blink_callback(callback);
  log::info("Callback registered on blink estimation events.");
}

std::shared_ptr<Observer> AsyncEstimatorImpl::register_is_blink_callback(std::function<void(bool, double)> callback) {
  auto observer = staged()->register_is_blink_callback(std::move(callback));
  log::info("Callback registered on is_blink events.");
  return observer;
}

std::shared_ptr<Observer> AsyncEstimatorImpl::register_calibrator_callback(
    std::function<void(std::shared_ptr<DataRecord>)> callback) {
  auto observer = staged()->register_calibrator_callback(std::move(callback));
  log::info("Calibrator registered on estimation events.");
  return observer;
}

void AsyncEstimatorImpl::register_on_error(void (*callback)(ZvErrorStatus_struct, double)) {
  staged()->register_on_error(callback);
  log::info("Callback registered on error events.");
}

void AsyncEstimatorImpl::reset_calibrator_callback() { staged()->reset_calibrator_callback(); }

void AsyncEstimatorImpl::reset_is_blink_callback() { staged()->reset_is_blink_callback(); }

void AsyncEstimatorImpl::remove_calibrator_callback(const std::shared_ptr<Observer>& observer) {
  staged()->remove_calibrator_callback(observer);
}

void AsyncEstimatorImpl::remove_is_blink_callback(const std::shared_ptr<Observer>& observer) {
  staged()->remove_is_blink_callback(observer);
}

}  // namespace zolvex
