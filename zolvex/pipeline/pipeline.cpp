#include "zolvex/pipeline/pipeline.h"

#include "zolvex/core/logging.h"

namespace zolvex {

void DataAction::apply(std::shared_ptr<DataRecord> record) {
  const std::uint64_t sources = record->get_number_of_sources();
  for (std::uint64_t i = 0; i < sources; ++i) {
    apply_on_source(record, static_cast<std::uint32_t>(i));
  }
}

void DataAction::apply_on_source(std::shared_ptr<DataRecord>, std::uint32_t) {
  throw ZvException("The apply method is not implemented", ZV_STATUS_NOT_SUPPORTED);
}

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
  for (auto& stage : stages) {
    push_back_data_action(std::move(stage));
  }
}

void PipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  for (const auto& stage : stages_) {
    try {
      stage->apply(record);
    } catch (const ZvException& e) {
      log::warn("{}", e.what());
      throw ZvException("Failed to estimate.", e.status());
    }
  }
}

void PipelineImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) {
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
  if (debugLevel_ != ZV_DEBUG_LEVEL_NONE) {
    stages_.push_back(std::make_shared<DebugDataAction>(std::move(action), debugLevel_, dumpFolder_));
  } else {
    stages_.push_back(std::move(action));
  }
}

void ParallelPipelineImpl::apply(std::shared_ptr<DataRecord> record) {
  try {
    // Declared inside the try: leaving it by any path joins every task
    // (futures of std::async block in their destructors) before the failure
    // is logged or reaches an owner that may destroy the stages.
    std::vector<futureHandler_s> handlers;
    const std::uint64_t sources = record->get_number_of_sources();
    handlers.reserve(sources);
    for (std::uint64_t i = 0; i < sources; ++i) {
      auto holder = std::make_shared<ZvException>("", ZV_STATUS_SUCCESS);
      auto task = std::async(std::launch::async, &ParallelPipelineImpl::parallel_wrapping, this, record,
                             static_cast<std::uint32_t>(i), holder);
      handlers.push_back({std::move(holder), std::move(task)});
    }
    for (auto& handler : handlers) {
      handler.task.wait();
    }
    for (auto& handler : handlers) {
      handler.task.get();
      if (handler.error->status() != ZV_STATUS_SUCCESS) {
        throw ZvException(handler.error->what(), handler.error->status());
      }
    }
  } catch (const ZvException& e) {
    log::warn("{}", e.what());
    throw ZvException("Failed to estimate.", e.status());
  }
}

void ParallelPipelineImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for (const auto& stage : stages_) {
    stage->apply_on_source(record, source);
  }
}

void ParallelPipelineImpl::parallel_wrapping(std::shared_ptr<DataRecord> record, std::uint32_t source,
                                             std::shared_ptr<ZvException> holder) {
  try {
    apply_on_source(std::move(record), source);
  } catch (const ZvException& e) {
    *holder = e;
  }
}

DebugDataAction::DebugDataAction(std::shared_ptr<DataAction> inner, ZvDebugLevel_enum level, std::string dumpFolder,
                                 Clock clock)
    : inner_(std::move(inner)), level_(level), dumpFolder_(std::move(dumpFolder)), clock_(std::move(clock)) {}

namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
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

void DebugDataAction::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) {
  if (level != ZV_DEBUG_LEVEL_NONE) {
    inner_->dump(std::move(record), level, std::move(folder));
  }
}

}  // namespace zolvex
