#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zolvex/core/data_record.h"
#include "zolvex/core/types.h"

namespace zolvex {

// One processing step over the shared per-frame record. A stage that also
// follows a Subject derives from Observer as a second base.
class DataAction {
 public:
  virtual ~DataAction() = default;
  // By default apply_on_source for every source, in order, on this thread.
  virtual void apply(std::shared_ptr<DataRecord> record);
  // By default status 5: stages used per source (the default apply, the
  // parallel pipeline) override it.
  virtual void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source);
  virtual std::string get_name() = 0;
  virtual void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) = 0;
};

}  // namespace zolvex
