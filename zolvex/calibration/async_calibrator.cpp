#include "zolvex/calibration/async_calibrator.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/async_estimator.h"

namespace zolvex::calibration {

DynamicBlinkHandler::DynamicBlinkHandler(std::shared_ptr<Estimator> estimator, double maxBlinkWindow)
    : estimator_(std::move(estimator)), maxBlinkWindow_(maxBlinkWindow) {
  estimator_->set_blink_probability_threshold(threshold_);
}

void DynamicBlinkHandler::update(bool isBlink, double timestamp) {
  events_.emplace(timestamp, isBlink);
  if (events_.size() < windowSize_) {
    return;
  }
  update_blink();
}

void DynamicBlinkHandler::update_blink() {
  const auto [timestamp, isBlink] = events_.top();
  events_.pop();
  if (!isBlink) {
    blinkStart_ = 0.0;
    return;
  }
  if (blinkStart_ == 0.0) {
    blinkStart_ = timestamp;
    return;
  }
  if (timestamp - blinkStart_ > maxBlinkWindow_) {
    update_blink_threshold();
    blinkStart_ = 0.0;
  }
}

void DynamicBlinkHandler::update_blink_threshold() {
  threshold_ += 0.1;
  estimator_->set_blink_probability_threshold(threshold_);
  log::info("Blink threshold updated : {:f}", threshold_);
}

// How the estimator's callbacks reach the wrapper. It holds no reference to
// the wrapper: the wrapper's destructor closes it and waits for the callbacks
// inside to leave, so a callback never keeps the wrapper (and through it the
// estimator) alive on a stage thread.
class AsyncCalibratorHandlerImpl::Link {
 public:
  explicit Link(AsyncCalibratorHandlerImpl* target) : target_(target) {}

  // Runs fn on the wrapper unless the link is closed.
  template <typename Fn>
  void visit(Fn&& fn) {
    AsyncCalibratorHandlerImpl* target = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (target_ == nullptr) {
        return;
      }
      target = target_;
      inside_.push_back(std::this_thread::get_id());
    }
    struct Leave {
      Link& link;
      ~Leave() { link.leave(); }
    } leave{*this};
    fn(*target);
  }

  // Lets no callback in from now on and waits for those inside, except one
  // on this thread: that one is releasing the wrapper from inside itself.
  void close() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    target_ = nullptr;
    left_.wait(lock, [&] {
      return std::all_of(inside_.begin(), inside_.end(), [&](std::thread::id id) { return id == self; });
    });
  }

 private:
  void leave() {
    {
      std::lock_guard lock(mutex_);
      inside_.erase(std::find(inside_.begin(), inside_.end(), std::this_thread::get_id()));
    }
    left_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable left_;
  AsyncCalibratorHandlerImpl* target_;
  std::vector<std::thread::id> inside_;  // one entry per callback inside
};

// The end-of-point callbacks, and the points that ended while they ran on
// the thread that notifies them. Shared with a notification in progress, so
// that it outlives a callback that releases the calibrator.
struct AsyncCalibratorHandlerImpl::EndOfPoint {
  std::shared_ptr<Subject<bool>> subject = std::make_shared<Subject<bool>>();
  std::atomic<int> pending{0};
};

AsyncCalibratorHandlerImpl::AsyncCalibratorHandlerImpl(std::shared_ptr<BaseCalibrator> inner,
                                                       std::shared_ptr<AsyncEstimatorImpl> estimator,
                                                       ZvCalibrationConfig_struct config)
    : inner_(std::move(inner)),
      estimator_(std::move(estimator)),
      endOfPoint_(std::make_shared<EndOfPoint>()),
      blink_(estimator_, static_cast<double>(config.max_blink_windows_threshold_ms)),
      link_(std::make_shared<Link>(this)) {}

AsyncCalibratorHandlerImpl::~AsyncCalibratorHandlerImpl() {
  link_->close();
  // The estimator's observers would otherwise pile up on it.
  std::lock_guard lock(innerMutex_);
  unsubscribe_on_add_calibration_data();
  unsubscribe_from_blinks();
}

void AsyncCalibratorHandlerImpl::start_calibration() {
  std::lock_guard lock(innerMutex_);
  inner_->start_calibration();
  if (blinks_) {
    return;  // a second registration would count every event twice
  }
  blinks_ = estimator_->register_is_blink_callback([link = link_](bool isBlink, double timestamp) {
    link->visit([&](AsyncCalibratorHandlerImpl& self) { self.blink_.update(isBlink, timestamp); });
  });
}

void AsyncCalibratorHandlerImpl::end_calibration() {
  std::lock_guard lock(innerMutex_);
  inner_->end_calibration();
  unsubscribe_on_add_calibration_data();
  unsubscribe_from_blinks();
}

void AsyncCalibratorHandlerImpl::start_calibration_point(const ZvPoint2d_struct* groundTruth,
                                                         std::uint32_t numberOfFrames) {
  std::lock_guard lock(innerMutex_);
  inner_->start_calibration_point(groundTruth, numberOfFrames);
  subscribe_on_add_calibration_data();
}

void AsyncCalibratorHandlerImpl::subscribe_on_add_calibration_data() {
  if (records_) {
    return;  // a point started again: a second subscription would add every record twice
  }
  records_ = estimator_->register_calibrator_callback([link = link_](std::shared_ptr<DataRecord> record) {
    link->visit([&](AsyncCalibratorHandlerImpl& self) { self.take_record(std::move(record)); });
  });
}

// Only this calibrator's own registration: others over the same estimator
// keep theirs.
void AsyncCalibratorHandlerImpl::unsubscribe_on_add_calibration_data() {
  const std::shared_ptr<Observer> records = std::move(records_);
  if (!records) return;
  try {
    estimator_->remove_calibrator_callback(records);
  } catch (const ZvException& e) {
    log::debug("{}", e.what());  // the staged pipeline was replaced, and its events with it
  }
}

void AsyncCalibratorHandlerImpl::unsubscribe_from_blinks() {
  const std::shared_ptr<Observer> blinks = std::move(blinks_);
  if (!blinks) return;
  try {
    estimator_->remove_is_blink_callback(blinks);
  } catch (const ZvException& e) {
    log::debug("{}", e.what());
  }
}

void AsyncCalibratorHandlerImpl::take_record(std::shared_ptr<DataRecord> record) {
  std::shared_ptr<EndOfPoint> ended;
  {
    // Waiting here would hold the estimator's last stage behind a caller's
    // call (a fit may take long): the next record is taken instead.
    std::unique_lock lock(innerMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      log::debug("A record was left out: a call is inside the calibrator.");
      return;
    }
    if (!records_) {
      return;  // the point ended meanwhile
    }
    try {
      ended = add_and_try_end(std::move(record));
    } catch (const ZvException& e) {
      // Frames still expected, or a point that did not validate yet: the
      // next record tries again.
      log::debug("{}", e.what());
      return;
    }
  }
  announce(ended);
}

std::shared_ptr<AsyncCalibratorHandlerImpl::EndOfPoint> AsyncCalibratorHandlerImpl::add_and_try_end(
    std::shared_ptr<DataRecord> record) {
  inner_->add_calibration_data(std::move(record));
  return end_point();
}

std::shared_ptr<AsyncCalibratorHandlerImpl::EndOfPoint> AsyncCalibratorHandlerImpl::end_point() {
  inner_->end_calibration_point();
  // Unsubscribed before the callbacks run, so that a callback may start the
  // next point (and subscribe again) without losing that subscription.
  unsubscribe_on_add_calibration_data();
  return endOfPoint_;
}

void AsyncCalibratorHandlerImpl::announce(const std::shared_ptr<EndOfPoint>& ends) {
  if (ends->subject->notifying_here()) {
    ++ends->pending;  // the notification in progress calls them again once they returned
    return;
  }
  ends->subject->set_state(true);
  for (int pending = ends->pending.load(); pending > 0; pending = ends->pending.load()) {
    if (ends->pending.compare_exchange_weak(pending, pending - 1)) ends->subject->set_state(true);
  }
}

void AsyncCalibratorHandlerImpl::add_calibration_data(std::shared_ptr<DataRecord> record) {
  std::shared_ptr<EndOfPoint> ended;
  {
    std::lock_guard lock(innerMutex_);
    ended = add_and_try_end(std::move(record));
  }
  announce(ended);
}

void AsyncCalibratorHandlerImpl::end_calibration_point() {
  std::shared_ptr<EndOfPoint> ended;
  {
    std::lock_guard lock(innerMutex_);
    ended = end_point();
  }
  announce(ended);
}

std::size_t AsyncCalibratorHandlerImpl::get_calibration_model_size() {
  std::lock_guard lock(innerMutex_);
  return inner_->get_calibration_model_size();
}

void AsyncCalibratorHandlerImpl::get_calibration_model(std::uint8_t* buffer, std::size_t size) const {
  std::lock_guard lock(innerMutex_);
  inner_->get_calibration_model(buffer, size);
}

ZvCalibratorType_enum AsyncCalibratorHandlerImpl::get_calibrator_type() const {
  std::lock_guard lock(innerMutex_);
  return inner_->get_calibrator_type();
}

std::shared_ptr<DataRecord> AsyncCalibratorHandlerImpl::create_calibrator_output() const {
  std::lock_guard lock(innerMutex_);
  return inner_->create_calibrator_output();
}

void AsyncCalibratorHandlerImpl::calibrate_point(const std::shared_ptr<DataRecord>& record) const {
  std::lock_guard lock(innerMutex_);
  inner_->calibrate_point(record);
}

double AsyncCalibratorHandlerImpl::get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>& records,
                                                         const std::vector<ZvPoint2d_struct>& groundTruths) const {
  std::lock_guard lock(innerMutex_);
  return inner_->get_calibration_error(records, groundTruths);
}

bool AsyncCalibratorHandlerImpl::is_calibration_valid() const {
  std::lock_guard lock(innerMutex_);
  return inner_->is_calibration_valid();
}

void AsyncCalibratorHandlerImpl::reset() {
  std::lock_guard lock(innerMutex_);
  inner_->reset();
}

void AsyncCalibratorHandlerImpl::set_dump_mode(bool on, ZvDebugConfig_struct settings) {
  std::lock_guard lock(innerMutex_);
  inner_->set_dump_mode(on, settings);
}

void AsyncCalibratorHandlerImpl::register_on_end_calibration_point(void (*callback)(bool)) {
  Observer::create_observer(callback, endOfPoint_->subject);
}

std::vector<double> AsyncCalibratorHandlerImpl::get_error_from_ground_truth(const ZvPoint2d_struct&) {
  throw ZvException("This method is not implemented.", ZV_STATUS_NOT_SUPPORTED);
}

}  // namespace zolvex::calibration
