#pragma once

// Library-side bases of the detector classes and the adapters through which
// library code reaches the private parts of public objects.

#include <cstddef>
#include <memory>
#include <utility>

#include "zolvex/api/class_interface.h"
#include "zolvex/api/detector_data_impl.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/expected_outcome.h"
#include "zolvex/face_detector.h"
#include "zolvex/image.h"
#include "zolvex/pipeline/pipeline.h"
#include "zolvex/pipeline/stage_types.h"
#include "zolvex/zv_vector.h"

namespace zolvex {

// The stages' face-detector type for a configured one (the one type 0 is
// 0). Unknown: std::out_of_range "invalid map<K, T> key".
FaceDetectorType_enum internal_face_detector_type(EFaceDetectorType type);

// A result class as the library sees it: the same object, with its store
// reachable and pointable at a record.
template <typename Result>
class ResultAdapter : public Result {
 public:
  explicit ResultAdapter(Result&& result) : Result(std::move(result)) {}
  explicit ResultAdapter(std::size_t numberOfSources) : Result(numberOfSources) {}
  // A result over that very record, for its number of sources.
  explicit ResultAdapter(std::shared_ptr<DataRecord> record)
      : Result(static_cast<std::size_t>(record->get_number_of_sources())) {
    share_record(std::move(record));
  }

  // Null when the result was moved from.
  DetectorDataImpl* get_impl() const { return this->impl_.get(); }
  void share_record(std::shared_ptr<DataRecord> record) {
    using Impl = typename decltype(this->impl_)::element_type;
    this->impl_ = std::make_unique<Impl>(std::move(record));
  }
};

// An earlier result lent to a detector for one call: its implementation is
// moved out and given back when this goes, on every path, so the caller's
// object keeps its record also when the call fails.
template <typename Earlier>
class Borrowed {
 public:
  explicit Borrowed(Earlier& earlier) : earlier_(earlier), adapter_(std::move(earlier)) {}
  ~Borrowed() { earlier_ = std::move(adapter_); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  // Status 2 when the earlier result was moved from.
  std::shared_ptr<DataRecord> record() const { return api::checked_impl(adapter_.get_impl()).get_record(); }

 private:
  Earlier& earlier_;
  ResultAdapter<Earlier> adapter_;
};

class DetectorImpl;

// A detector class as the library sees it.
template <typename Detector>
class DetectorAdapter : public Detector {
 public:
  explicit DetectorAdapter(Detector&& detector) : Detector(std::move(detector)) {}
  // Null when the detector was moved from.
  DetectorImpl* get_impl() const { return this->impl_.get(); }
};

class DetectorImpl {
 public:
  virtual ~DetectorImpl() = default;

  std::shared_ptr<Pipeline> get_pipeline() const { return pipeline_; }
  // Frames of this detector that end in the same expected outcome.
  OutcomeRun& outcomes() { return outcomes_; }

  // A result object of class Result over the given record, built the way
  // every detector returns its results: an Adapter for the record's number
  // of sources whose store is then pointed at the record itself.
  template <typename Result, typename Adapter = ResultAdapter<Result>>
  static Result data_record_2_data_api_object(std::shared_ptr<DataRecord> record) {
    Adapter adapter(static_cast<std::size_t>(record->get_number_of_sources()));
    adapter.share_record(std::move(record));
    return Result(std::move(adapter));
  }

 protected:
  // A new record with a copy of each image, one source per image.
  static std::shared_ptr<DataRecord> record_of(common::ZvVector<Image>& images);

  // Runs the pipeline on the record of an earlier result (borrowed) and
  // returns a Result over that same record.
  template <typename Result, typename Earlier>
  Result continue_on(Earlier& earlier) {
    Borrowed<Earlier> borrowed(earlier);
    std::shared_ptr<DataRecord> record = borrowed.record();
    pipeline_->apply(record);
    return data_record_2_data_api_object<Result>(std::move(record));
  }

  std::shared_ptr<Pipeline> pipeline_;
  OutcomeRun outcomes_;
};

}  // namespace zolvex
