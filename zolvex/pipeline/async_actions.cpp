/*
 * Builds the actions that publish stage results on subjects. The head-pose and gaze actions
 * publish once per image format of a source. The calibrator action publishes the whole record. The
 * blink action runs the blink stage over every source, then publishes a true/false is-blink event
 * for the frame. It also drives a four-state machine that publishes a blink time stamp only once a
 * closure has lasted longer than blink_close_ms. Every constructor passes its subjects through
 * required(), so a null subject fails construction with the invalid-object status.
 */
#include "zolvex/pipeline/async_actions.h"

#include "zolvex/core/exception.h"

namespace zolvex {

// Nanoseconds since steady_clock's epoch. Only differences between two readings mean anything, as
// in elapsed_ms().
std::int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Used inside member initialiser lists, so a null pointer throws before the object can ever be
// used.
template <typename T>
std::shared_ptr<T> required(std::shared_ptr<T> subject) {
  if (!subject) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  return subject;
}

// Time stamp of source 0's image in the record's lowest image format.
double frame_timestamp(const std::shared_ptr<DataRecord>& record) {
  // begin() is the first format in the container's iteration order. With no formats, nothing is
  // published and the frame fails with invalid-argument.
  const auto formats = record->get_supported_image_formats();
  if (formats.empty()) {
    throw ZvException("Record holds no image.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return record->get_image_data(0, *formats.begin())->get_timestamp();
}

}  // namespace

// The config is accepted for a uniform factory signature but is not read.
std::shared_ptr<AsyncDataAction> AsyncDataAction::create_async_data_action(std::shared_ptr<HeadPoseSubject> subject,
                                                                           const AsyncConfig*) {
  return std::make_shared<HeadPoseAsyncDataActionImpl>(std::move(subject));
}

std::shared_ptr<AsyncDataAction> AsyncDataAction::create_async_data_action(std::shared_ptr<GazeSubject> subject,
                                                                           const AsyncConfig*) {
  return std::make_shared<GazeEstimationAsyncDataActionImpl>(std::move(subject));
}

std::shared_ptr<AsyncDataAction> AsyncDataAction::create_async_data_action(std::shared_ptr<RecordSubject> subject,
                                                                           const AsyncConfig*) {
  return std::make_shared<CalibratorAsyncDataActionImpl>(std::move(subject));
}

std::shared_ptr<AsyncDataAction> AsyncDataAction::create_async_data_action(std::shared_ptr<BlinkSubject> blink,
                                                                           std::shared_ptr<IsBlinkSubject> isBlink,
                                                                           const AsyncConfig* config,
                                                                           std::shared_ptr<DataAction> blinkStage,
                                                                           MonotonicClock clock) {
  // A non-null config is cast to BlinkAsyncConfig without checking its type field. A null config
  // gives both thresholds 0, so two consecutive closed frames more than 0 ms apart already fire a
  // blink.
  const BlinkAsyncConfig settings = config != nullptr ? *static_cast<const BlinkAsyncConfig*>(config)
                                                      : BlinkAsyncConfig{};
  return std::make_shared<BlinkEstimationAsyncDataActionImpl>(std::move(blink), std::move(isBlink), settings,
                                                              std::move(blinkStage), std::move(clock));
}

HeadPoseAsyncDataActionImpl::HeadPoseAsyncDataActionImpl(std::shared_ptr<HeadPoseSubject> subject)
    : subject_(required(std::move(subject))) {}

void HeadPoseAsyncDataActionImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
    // The first face: the lowest id, as the gaze stage takes. Ids come from
    // the landmark detector and need not start at 0.
    const auto faces = record->get_algo_data(source, format);
    if (faces.empty() || !faces.begin()->second) {
      continue;  // nothing to report for this image
    }
    // One event per format, so a record with two formats sends the same face's pose twice, each
    // time with that format's image time stamp.
    subject_->set_state(
        {faces.begin()->second->get_head_pose(), record->get_image_data(source, format)->get_timestamp()});
  }
}

GazeEstimationAsyncDataActionImpl::GazeEstimationAsyncDataActionImpl(std::shared_ptr<GazeSubject> subject)
    : subject_(required(std::move(subject))) {}

void GazeEstimationAsyncDataActionImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  ZvPoint2d_struct estimate{};
  try {
    // The estimate is read once per source and then published for each format.
    estimate = record->get_estimation(source);
  } catch (const ZvException&) {
    // The gaze stage estimates source 0 only: other sources without an
    // estimate of their own have nothing to report, and must not cost the
    // frame its calibrator event.
    if (source == 0) throw;
    return;
  }
  for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
    subject_->set_state({estimate, record->get_image_data(source, format)->get_timestamp()});
  }
}

CalibratorAsyncDataActionImpl::CalibratorAsyncDataActionImpl(std::shared_ptr<RecordSubject> subject)
    : subject_(required(std::move(subject))) {}

// Observers receive the shared record itself. Later actions in the same stage, such as smoothing,
// write into that same object afterwards.
void CalibratorAsyncDataActionImpl::apply(std::shared_ptr<DataRecord> record) { subject_->set_state(record); }

BlinkEstimationAsyncDataActionImpl::BlinkEstimationAsyncDataActionImpl(std::shared_ptr<BlinkSubject> blink,
                                                                       std::shared_ptr<IsBlinkSubject> isBlink,
                                                                       const BlinkAsyncConfig& config,
                                                                       std::shared_ptr<DataAction> blinkStage,
                                                                       MonotonicClock clock)
    : closeMs_(config.blink_close_ms),
      openMs_(config.blink_open_ms),
      blink_(required(std::move(blink))),
      isBlink_(required(std::move(isBlink))),
      blinkStage_(required(std::move(blinkStage))),
      clock_(clock ? std::move(clock) : MonotonicClock(steady_nanoseconds)) {}

void BlinkEstimationAsyncDataActionImpl::apply(std::shared_ptr<DataRecord> record) {
  // Read before the stage runs. A record without images therefore fails here, with no is-blink
  // event and no change to the state machine.
  const double timestamp = frame_timestamp(record);
  try {
    const std::uint64_t sources = record->get_number_of_sources();
    for (std::uint64_t i = 0; i < sources; ++i) {
      // The first source that throws ends the loop, so later sources are not examined in that
      // frame.
      blinkStage_->apply_on_source(record, static_cast<std::uint32_t>(i));
    }
  } catch (const ZvException& e) {
    // Any other status leaves the state machine unchanged and publishes no is-blink event. The
    // bare throw rethrows the original object, so the worker sees its real type and status.
    if (e.status() == ZV_STATUS_BLINK_DETECTED) {
      on_blink(timestamp);
      isBlink_->set_state({true, timestamp});
    }
    throw;
  }
  // The state machine is updated before the is-blink event is published, and likewise in the blink
  // branch above.
  on_no_blink();
  isBlink_->set_state({false, timestamp});
}

std::uint64_t BlinkEstimationAsyncDataActionImpl::elapsed_ms() const {
  // Truncating division: for example, 2,500,000 ns since mark_ counts as 2 ms.
  return static_cast<std::uint64_t>((clock_() - mark_) / 1000000);
}

// Worked example with closeMs_ = 100. Each open frame moves mark_ forward. The first closed frame
// only enters kClosing. A later closed frame more than 100 ms after the last open frame enters
// kClosed and fires. Further closed frames refresh mark_.
void BlinkEstimationAsyncDataActionImpl::on_blink(double timestamp) {
  switch (state_) {
    case kOpen:
      state_ = kClosing;
      break;
    case kClosing:
      // In kClosing, mark_ still holds the last open frame's time, so this measures how long the
      // eyes have been closed.
      if (elapsed_ms() > closeMs_) {
        state_ = kClosed;
        fire_callback(timestamp);
      }
      break;
    case kClosed:
      // Each closed frame moves the mark, so reopening is measured from the last closed frame.
      mark_ = clock_();
      break;
    case kReopening:
      // Closed again before the eyes counted as open: a new blink at once.
      state_ = kClosed;
      fire_callback(timestamp);
      break;
  }
}

void BlinkEstimationAsyncDataActionImpl::on_no_blink() {
  switch (state_) {
    case kOpen:
      mark_ = clock_();
      break;
    case kClosing:
      state_ = kOpen;  // too short to count
      break;
    case kClosed:
      state_ = kReopening;
      break;
    case kReopening:
      // The eyes count as open only after more than openMs_ since the last closed frame. A closed
      // frame before that fires a new blink at once.
      if (elapsed_ms() > openMs_) state_ = kOpen;
      break;
  }
}

// set_state runs the blink callbacks on this stage's thread and returns only after they have
// finished.
void BlinkEstimationAsyncDataActionImpl::fire_callback(double timestamp) { blink_->set_state(timestamp); }

}  // namespace zolvex
