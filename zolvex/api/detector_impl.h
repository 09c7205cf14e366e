#pragma once

// Library-side bases of the detector classes and the adapters through which
// library code reaches the private parts of public objects.

#include <memory>
#include <utility>

#include "zolvex/api/detector_data_impl.h"
#include "zolvex/core/data_record.h"
#include "zolvex/pipeline/pipeline.h"

namespace zolvex {

class DetectorImpl {
 public:
  virtual ~DetectorImpl() = default;

  std::shared_ptr<Pipeline> get_pipeline() const { return pipeline_; }

  // A result object of class Result over the given record, built the way
  // every detector returns its results: an Adapter for the record's number
  // of sources whose store is then pointed at the record itself.
  template <typename Result, typename Adapter>
  static Result data_record_2_data_api_object(std::shared_ptr<DataRecord> record) {
    Adapter adapter(static_cast<std::size_t>(record->get_number_of_sources()));
    adapter.share_record(std::move(record));
    return Result(std::move(adapter));
  }

 protected:
  std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace zolvex
