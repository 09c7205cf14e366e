/*
 * Builds estimators from the estimator-type bit field and runs their pipeline for each frame.
 * create_estimator gives the asynchronous class for exactly ZV_ESTIMATOR_ASYNC and EstimatorImpl
 * otherwise. EstimatorImpl's constructor chooses a pipeline by the pipeline-kind bits and hands it
 * the subjects it listens to. Each accessor of the pipeline, subjects, dump settings or reference
 * count holds mutex_ only while copying the pointer or value. Applying, dumping and notifying then
 * run unlocked on that copy. estimate wraps apply and dump together in run_frame, so a dump
 * failure is reported as a failed frame.
 */
#include "zolvex/pipeline/estimator.h"

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/async_estimator.h"
#include "zolvex/pipeline/pipeline_kinds.h"

namespace zolvex {

// A type carrying 0x1000 together with other bits is not the asynchronous estimator; it goes to
// EstimatorImpl and is switched on its pipeline bits.
std::shared_ptr<Estimator> Estimator::create_estimator(std::uint32_t estimatorType, std::string resourcesFolder,
                                                       const ZvEstimatorConfig_struct* config) {
  if (estimatorType == ZV_ESTIMATOR_ASYNC) {
    return std::make_shared<AsyncEstimatorImpl>(estimatorType, std::move(resourcesFolder), config);
  }
  return std::make_shared<EstimatorImpl>(estimatorType, std::move(resourcesFolder), config);
}

std::shared_ptr<Estimator> Estimator::create_estimator(std::shared_ptr<Pipeline> pipeline) {
  return std::make_shared<EstimatorImpl>(std::move(pipeline));
}

// Fresh subjects are created first so the pipelines built by the delegating constructor can share
// them with the setters below.
EstimatorImpl::EstimatorImpl(std::uint32_t estimatorType)
    : references_(std::make_shared<ReferenceSubject>()),
      threshold_(std::make_shared<Subject<double>>()),
      tracking_(std::make_shared<Subject<ZvFaceTracking_struct>>()),
      type_(estimatorType) {}

EstimatorImpl::EstimatorImpl(std::uint32_t estimatorType, std::string resourcesFolder,
                             const ZvEstimatorConfig_struct* config)
    : EstimatorImpl(estimatorType) {
  // Masking ignores the face-detector and eye-box bits here; those reach the pipeline constructors
  // through the full estimatorType.
  switch (estimatorType & ZV_ESTIMATOR_PIPELINE_MASK) {
    case ZV_PIPELINE_GAZE:
    case ZV_PIPELINE_GAZE_CLASSIFICATION:
    case ZV_PIPELINE_ASYNC: {
      // Only the exact async value gets the staged pipeline; a gaze type with extra detector or
      // eye-box bits still gets the inference pipeline.
      if (estimatorType == ZV_ESTIMATOR_ASYNC) {
        // No inference pipeline on the side: the staged one knows its model's
        // reference count.
        auto staged = std::make_shared<AsyncPipelineImpl>(estimatorType, resourcesFolder, config, threshold_);
        expectedReferences_ = staged->expected_number_of_references();
        pipeline_ = std::move(staged);
        break;
      }
      // The inference pipeline receives references_ and threshold_, so set_references and
      // set_blink_probability_threshold reach its stages through these subjects.
      auto inference =
          std::make_shared<InferencePipelineImpl>(estimatorType, resourcesFolder, config, references_, threshold_);
      expectedReferences_ = inference->expected_number_of_references();
      pipeline_ = std::move(inference);
      break;
    }
    case ZV_PIPELINE_EYE_DETECTION:
      pipeline_ = std::make_shared<EyeDetectionPipelineImpl>(estimatorType, resourcesFolder, config);
      break;
    case ZV_PIPELINE_PUPIL_DETECTION:
      pipeline_ = std::make_shared<PupilDetectionPipelineImpl>(resourcesFolder, config);
      break;
    case ZV_PIPELINE_PREPROCESSING:
      pipeline_ = Pipeline::create_preprocessing_pipeline(estimatorType, resourcesFolder, config);
      break;
    case ZV_PIPELINE_FACE_DETECTION:
      // tracking_ is the subject that start_tracking and reset_tracking feed; only this pipeline
      // kind receives it.
      pipeline_ = std::make_shared<FaceDetectionPipelineImpl>(estimatorType, resourcesFolder, config, tracking_);
      break;
    default:
      throw ZvException("Unknown estimator type", ZV_STATUS_INVALID_ARGUMENT);
  }
}

// No subjects are made, so the reference, threshold and tracking setters throw status 2 until a
// subject is installed; type_ and the expected count stay 0.
EstimatorImpl::EstimatorImpl(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

// Returning a copy keeps the pipeline alive for the caller even if set_pipeline swaps it
// meanwhile.
std::shared_ptr<Pipeline> EstimatorImpl::pipeline() const {
  std::lock_guard lock(mutex_);
  return pipeline_;
}

// Stages modify the record in place; the same pointer is returned.
std::shared_ptr<DataRecord> EstimatorImpl::estimate(std::shared_ptr<DataRecord> record) {
  run_frame([&] {
    const auto current = pipeline();
    if (!current) {
      throw ZvException("The estimator has no pipeline.", ZV_STATUS_INVALID_OBJECT);
    }
    current->apply(record);
    // Inside run_frame, so a ZvException thrown by the dump also counts as this frame's failure.
    dump(record);
  });
  return record;
}

EstimatorImpl::DumpSettings EstimatorImpl::dump_settings() const {
  std::lock_guard lock(mutex_);
  return dump_;
}

void EstimatorImpl::dump(std::shared_ptr<DataRecord> record) {
  const DumpSettings settings = dump_settings();
  // Without a folder there is nowhere to write: never into the root.
  if (!settings.on || settings.folder.empty()) {
    return;
  }
  // Looked up again, so if set_pipeline ran since apply, the new pipeline does the dump.
  const auto current = pipeline();
  if (!current) {
    return;
  }
  current->dump(record, settings.level, settings.folder);
}

// Turning dumping off leaves level and folder untouched, so turning it back on with a null folder
// reuses the earlier folder.
void EstimatorImpl::set_dump_mode(bool on, ZvDebugConfig_struct settings) {
  std::lock_guard lock(mutex_);
  dump_.on = on;
  if (on) {
    dump_.level = settings.level;
    if (settings.dump_folder != nullptr) {
      dump_.folder = settings.dump_folder;  // a copy: the caller's text may go
    }
  }
}

template <typename T>
std::shared_ptr<T> EstimatorImpl::checked(const std::shared_ptr<T>& subject, const char* message) const {
  if (!subject) {
    throw ZvException(message, ZV_STATUS_INVALID_OBJECT);
  }
  return subject;
}

// The subject is copied under the lock and set outside it, so set_state and anything it notifies
// run without mutex_ held.
void EstimatorImpl::set_references(const ReferenceList& references) {
  std::shared_ptr<ReferenceSubject> subject;
  {
    std::lock_guard lock(mutex_);
    subject = checked(references_, "References subject is not set");
  }
  subject->set_state(references);
}

// Overrides the count the pipeline reported at construction; the value is only stored and
// returned.
void EstimatorImpl::set_expected_number_of_references(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  expectedReferences_ = count;
}

std::uint32_t EstimatorImpl::expected_number_of_references() const {
  std::lock_guard lock(mutex_);
  return expectedReferences_;
}

std::shared_ptr<Subject<double>> EstimatorImpl::threshold_subject() const {
  std::lock_guard lock(mutex_);
  return threshold_;
}

void EstimatorImpl::set_blink_probability_threshold(double threshold) {
  checked(threshold_subject(), "Blink probability threshold subject is not set")->set_state(threshold);
}

void EstimatorImpl::start_tracking(std::uint32_t source, std::uint32_t faceId) {
  std::shared_ptr<Subject<ZvFaceTracking_struct>> subject;
  {
    std::lock_guard lock(mutex_);
    subject = checked(tracking_, "Tracking subject is not set");
  }
  // The first field tells start (0) from reset (1), as the call in reset_tracking shows.
  subject->set_state({0, source, faceId});
}

void EstimatorImpl::reset_tracking(std::uint32_t source) {
  std::shared_ptr<Subject<ZvFaceTracking_struct>> subject;
  {
    std::lock_guard lock(mutex_);
    subject = checked(tracking_, "Tracking subject is not set");
  }
  subject->set_state({1, source, 0});
}

void EstimatorImpl::set_pipeline(std::shared_ptr<Pipeline> pipeline) {
  // Declared before the lock guard, so it is destroyed after the guard unlocks and the old
  // pipeline's destructor runs outside mutex_.
  std::shared_ptr<Pipeline> previous;  // released outside the lock
  std::lock_guard lock(mutex_);
  previous = std::exchange(pipeline_, std::move(pipeline));
}

// A pipeline built with the previous subject keeps listening to that one; only later setter calls
// go to the new subject.
void EstimatorImpl::set_ref_subject(std::shared_ptr<ReferenceSubject> subject) {
  std::lock_guard lock(mutex_);
  references_ = std::move(subject);
}

void EstimatorImpl::set_blink_probability_threshold_subject(std::shared_ptr<Subject<double>> subject) {
  std::lock_guard lock(mutex_);
  threshold_ = std::move(subject);
}

void EstimatorImpl::set_tracking_subject(std::shared_ptr<Subject<ZvFaceTracking_struct>> subject) {
  std::lock_guard lock(mutex_);
  tracking_ = std::move(subject);
}

}  // namespace zolvex
