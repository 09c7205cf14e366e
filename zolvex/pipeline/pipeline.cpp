/*
 * Implements the sequential and parallel pipelines, the threads behind the parallel one, and the
 * timing wrapper for stages. PipelineImpl keeps stages_ in order and checks each added stage's
 * read/write contract against those already present. On apply it runs every stage and then records
 * success. A stage's ZvException is recorded in failures_ and rethrown as the pipeline's failure
 * with that stage's status. ParallelPipelineImpl runs all stages per source through SourceWorkers:
 * source 0 runs on the caller and the rest on persistent threads woken by a frame counter.
 * Failures are examined only after every source has ended.
 */
#include "zolvex/pipeline/pipeline.h"

#include <exception>
#include <utility>

#include "zolvex/core/logging.h"
#include "zolvex/core/os_utils.h"

namespace zolvex {

namespace {

// Looks through DebugDataAction wrappers, recursively, so error messages name the wrapped stage
// rather than "Debugger".
std::string stage_name(DataAction& stage) {
  if (auto* debug = dynamic_cast<DebugDataAction*>(&stage)) {
    return stage_name(debug->inner());
  }
  return stage.get_name();
}

}  // namespace

std::shared_ptr<Pipeline> Pipeline::create_pipeline(std::vector<std::shared_ptr<DataAction>> stages) {
  return std::make_shared<PipelineImpl>(std::move(stages));
}

std::shared_ptr<Pipeline> Pipeline::create_parallel_pipeline(std::vector<std::shared_ptr<DataAction>> stages) {
  return std::make_shared<ParallelPipelineImpl>(std::move(stages));
}

PipelineImpl::PipelineImpl(std::vector<std::shared_ptr<DataAction>> stages)
    : PipelineImpl(std::move(stages), ZV_DEBUG_LEVEL_NONE, std::string()) {}

PipelineImpl::PipelineImpl(std::vector<std::shared_ptr<DataAction>> stages, ZvDebugLevel_enum level,
                           std::string dumpFolder)
    : debugLevel_(level), dumpFolder_(std::move(dumpFolder)) {
  // Every stage goes through push_back_data_action, so the initial list also gets the null check,
  // the contract check and the debug wrapping.
  for (auto& stage : stages) {
    push_back_data_action(std::move(stage));
  }
}

void PipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  for (const auto& stage : stages_) {
    apply_stage(*stage, record);
  }
  // Reached only when no stage threw.
  succeeded();
}

void PipelineImpl::apply_stage(DataAction& stage, const std::shared_ptr<DataRecord>& record) {
  try {
    stage.apply(record);
  } catch (const ExpectedOutcome& e) {
    // This handler must come before the ZvException one, because ExpectedOutcome is passed to fail
    // as a ZvException. Any other exception type propagates untouched.
    fail(e, true);
  } catch (const ZvException& e) {
    fail(e, false);
  }
}

void PipelineImpl::fail(const ZvException& e, bool expected) {
  if (expected) {
    failures_.expected(e.status(), spdlog::level::warn, e.what());
    throw ExpectedOutcome("Failed to estimate.", e.status());
  }
  failures_.failed(spdlog::level::warn, e.what());
  throw ZvException("Failed to estimate.", e.status());
}

void PipelineImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) {
  // The level argument decides this, not debugLevel_.
  if (level == ZV_DEBUG_LEVEL_NONE) {
    return;
  }
  for (const auto& stage : stages_) {
    stage->dump(record, level, folder);
  }
}

void PipelineImpl::push_back_data_action(std::shared_ptr<DataAction> action) {
  if (!action) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  // Refuse a stage that writes what an earlier stage had to read first.
  const FaceResult writes = action->contract().writes;
  // written collects what the stages before `earlier` write. Example: stage A reads X, and the new
  // stage writes X. If nothing before A writes X, the new stage is refused; if an earlier stage
  // writes X, it is accepted.
  FaceResult written = FaceResult::kNone;
  for (const auto& earlier : stages_) {
    const StageContract c = earlier->contract();
    const FaceResult missing = c.reads & writes & ~written;
    if (any(missing)) {
      throw ZvException("Stage \"" + stage_name(*earlier) + "\" reads " + face_result_names(missing) +
                            ", which only the later stage \"" + stage_name(*action) + "\" writes.",
                        ZV_STATUS_INVALID_ARGUMENT);
    }
    // Updated after the check, so a stage's own writes never count as covering its own reads.
    written = written | c.writes;
  }
  // Wrapping happens after the check, and the wrapper forwards contract(), so later checks still
  // see the inner stage.
  if (debugLevel_ != ZV_DEBUG_LEVEL_NONE) {
    stages_.push_back(std::make_shared<DebugDataAction>(std::move(action), debugLevel_, dumpFolder_));
  } else {
    stages_.push_back(std::move(action));
  }
}

// Example: stage 1 reads X and writes Y, and stage 2 reads Y and Z. The result reads X|Z and
// writes Y.
StageContract PipelineImpl::contract() const {
  StageContract all;
  for (const auto& stage : stages_) {
    const StageContract c = stage->contract();
    all.reads = all.reads | (c.reads & ~all.writes);
    all.writes = all.writes | c.writes;
  }
  return all;
}

SourceWorkers::~SourceWorkers() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock, so a thread that checks its wait predicate afterwards sees
    // it and returns.
    stopping_ = true;
  }
  start_.notify_all();
  for (auto& thread : threads_) {
    thread.join();
  }
}

void SourceWorkers::run(std::uint32_t n, const std::function<void(std::uint32_t)>& task) {
  // Zero sources does nothing, and one source runs on the caller without starting any thread.
  if (n <= 1) {
    if (n == 1) task(0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Threads only grow. Example: with n = 4 and no threads, sources 1 to 3 start; a later n = 2
    // reuses them, and threads 2 and 3 skip that frame.
    while (threads_.size() + 1 < n) {
      const auto source = static_cast<std::uint32_t>(threads_.size() + 1);
      threads_.emplace_back([this, source] { loop(source); });
    }
    // task_ points at the caller's function, which lives only until run returns; it is cleared
    // afterwards.
    task_ = &task;
    sources_ = n;
    // Counts worker sources only; the caller's source 0 is not included.
    running_ = n - 1;
    // Incrementing frame_ is the wake signal. Each thread compares it with the last frame it saw,
    // so a missed notify is not lost.
    ++frame_;
  }
  start_.notify_all();
  task(0);
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
}

void SourceWorkers::loop(std::uint32_t source) {
  const std::string name = "zv-source-" + std::to_string(source);
  set_thread_name(name.c_str());
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || frame_ != seen; });
    if (stopping_) return;
    seen = frame_;
    // A thread beyond this frame's source count skips it without touching running_.
    if (source >= sources_) continue;
    const auto* task = task_;
    // The lock is released while the task runs so the other sources can proceed in parallel.
    lock.unlock();
    (*task)(source);
    lock.lock();
    // The last worker to finish wakes the caller.
    if (--running_ == 0) finished_.notify_one();
  }
}

void ParallelPipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  // Serialises applies, because SourceWorkers::run accepts only one call at a time.
  std::lock_guard lock(applying_);
  const auto sources = static_cast<std::uint32_t>(record->get_number_of_sources());
  // Each source writes only its own slot, so the vector needs no lock.
  std::vector<std::exception_ptr> failures(sources);
  workers_.run(sources, [&](std::uint32_t source) {
    try {
      apply_on_source(record, source);
    } catch (...) {
      failures[source] = std::current_exception();
    }
  });
  // Scanned from source 0 upward, and fail throws, so the lowest failing source is the one
  // reported. Exceptions that are not ZvException leave the rethrow unlogged.
  for (const std::exception_ptr& failure : failures) {
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const ExpectedOutcome& e) {
      fail(e, true);
    } catch (const ZvException& e) {
      fail(e, false);
    }
  }
  succeeded();
}

void ParallelPipelineImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for (const auto& stage : stages_) {
    stage->apply_on_source(record, source);
  }
}

DebugDataAction::DebugDataAction(std::shared_ptr<DataAction> inner, ZvDebugLevel_enum level, std::string dumpFolder,
                                 Clock clock)
    : inner_(std::move(inner)), level_(level), dumpFolder_(std::move(dumpFolder)), clock_(std::move(clock)) {}

namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  // Truncated to whole milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

}  // namespace

void DebugDataAction::apply(std::shared_ptr<DataRecord> record) {
  const auto start = clock_();
  inner_->apply(std::move(record));
  log::trace("Time spent on apply{} : {}ms", inner_->get_name(), elapsed_ms(start, clock_()));
}

void DebugDataAction::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  const auto start = clock_();
  inner_->apply_on_source(std::move(record), source);
  log::trace("Time spent on apply_on_source{} : {}ms", inner_->get_name(), elapsed_ms(start, clock_()));
}

// The level argument, not level_, decides whether to forward.
void DebugDataAction::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) {
  if (level != ZV_DEBUG_LEVEL_NONE) {
    inner_->dump(std::move(record), level, std::move(folder));
  }
}

}  // namespace zolvex
