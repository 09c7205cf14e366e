#pragma once

// The per-frame entry point: runs the pipeline of its estimator type over a
// record and owns the subjects through which callers steer stages inside it
// (reference frames, blink threshold, face tracking).
//
// Threads: estimate, set_pipeline and the setters may be called from
// different threads; the pipeline and subject pointers are swapped under a
// lock, subjects serialise their own notifications.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zolvex/core/expected_outcome.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/subject.h"
#include "zolvex/pipeline/estimator_config.h"
#include "zolvex/pipeline/gaze_assessor.h"
#include "zolvex/pipeline/pipeline.h"
#include "zolvex/pipeline/stage_types.h"

namespace zolvex {

class Estimator {
 public:
  virtual ~Estimator() = default;
  // Runs the pipeline (the asynchronous estimator only queues the record).
  // Failures: "Estimation failed." with the innermost status.
  virtual std::shared_ptr<DataRecord> estimate(std::shared_ptr<DataRecord> record) = 0;
  virtual void set_dump_mode(bool on, ZvDebugConfig_struct settings) = 0;
  virtual void set_references(const ReferenceList& references) = 0;
  virtual void set_expected_number_of_references(std::uint32_t count) = 0;
  virtual void set_blink_probability_threshold(double threshold) = 0;
  virtual void start_tracking(std::uint32_t source, std::uint32_t faceId) = 0;
  virtual void reset_tracking(std::uint32_t source) = 0;
  virtual std::uint32_t expected_number_of_references() const = 0;
  virtual std::uint32_t get_estimator_type() const = 0;
  virtual void set_pipeline(std::shared_ptr<Pipeline> pipeline) = 0;
  virtual void set_ref_subject(std::shared_ptr<ReferenceSubject> subject) = 0;
  virtual void set_blink_probability_threshold_subject(std::shared_ptr<Subject<double>> subject) = 0;
  virtual void set_tracking_subject(std::shared_ptr<Subject<ZvFaceTracking_struct>> subject) = 0;

  // Exactly ZV_ESTIMATOR_ASYNC gives the asynchronous estimator. An unknown
  // pipeline kind: status 3; stage failures reach the caller as they are.
  static std::shared_ptr<Estimator> create_estimator(std::uint32_t estimatorType, std::string resourcesFolder,
                                                     const ZvEstimatorConfig_struct* config);
  // Type 0 around a ready pipeline, without subjects.
  static std::shared_ptr<Estimator> create_estimator(std::shared_ptr<Pipeline> pipeline);
};

class EstimatorImpl : public Estimator {
 public:
  EstimatorImpl(std::uint32_t estimatorType, std::string resourcesFolder, const ZvEstimatorConfig_struct* config);
  explicit EstimatorImpl(std::shared_ptr<Pipeline> pipeline);

  std::shared_ptr<DataRecord> estimate(std::shared_ptr<DataRecord> record) override;
  // A null folder keeps the previous one. Nothing is dumped without a folder.
  void set_dump_mode(bool on, ZvDebugConfig_struct settings) override;
  // Without the matching subject (an estimator around a ready pipeline):
  // status 2.
  void set_references(const ReferenceList& references) override;
  void set_expected_number_of_references(std::uint32_t count) override;
  void set_blink_probability_threshold(double threshold) override;
  void start_tracking(std::uint32_t source, std::uint32_t faceId) override;
  void reset_tracking(std::uint32_t source) override;
  std::uint32_t expected_number_of_references() const override;
  std::uint32_t get_estimator_type() const override { return type_; }
  void set_pipeline(std::shared_ptr<Pipeline> pipeline) override;
  void set_ref_subject(std::shared_ptr<ReferenceSubject> subject) override;
  void set_blink_probability_threshold_subject(std::shared_ptr<Subject<double>> subject) override;
  void set_tracking_subject(std::shared_ptr<Subject<ZvFaceTracking_struct>> subject) override;

  std::shared_ptr<Pipeline> pipeline() const;

 protected:
  struct DumpSettings {
    bool on = false;
    ZvDebugLevel_enum level = ZV_DEBUG_LEVEL_NONE;
    std::string folder;
  };

  // Subjects only; the derived class builds and sets the pipeline.
  explicit EstimatorImpl(std::uint32_t estimatorType);

  // Runs the pipeline's dump on this thread.
  void dump(std::shared_ptr<DataRecord> record);
  // Runs the frame; a failure is logged as a warning (repeats of an expected
  // outcome at debug level, repeats of any failure at most once a second)
  // and rethrown as "Estimation failed." with its
  // status.
  template <typename Body>
  void run_frame(Body&& body) {
    try {
      body();
      failures_.succeeded();
    } catch (const ExpectedOutcome& e) {
      failures_.expected(e.status(), spdlog::level::warn, e.what());
      throw ExpectedOutcome("Estimation failed.", e.status());
    } catch (const ZvException& e) {
      failures_.failed(spdlog::level::warn, e.what());
      throw ZvException("Estimation failed.", e.status());
    }
  }
  DumpSettings dump_settings() const;
  std::shared_ptr<Subject<double>> threshold_subject() const;

 private:
  template <typename T>
  std::shared_ptr<T> checked(const std::shared_ptr<T>& subject, const char* message) const;

  mutable std::mutex mutex_;  // the pointers and dump settings below
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<ReferenceSubject> references_;
  DumpSettings dump_;
  std::shared_ptr<Subject<double>> threshold_;
  std::shared_ptr<Subject<ZvFaceTracking_struct>> tracking_;
  std::uint32_t expectedReferences_ = 0;
  std::uint32_t type_ = 0;
  FailureLines failures_;
};

}  // namespace zolvex
