#include "zolvex/calibration/async_calibrator.h"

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

AsyncCalibratorHandlerImpl::AsyncCalibratorHandlerImpl(std::shared_ptr<BaseCalibrator> inner,
                                                       std::shared_ptr<AsyncEstimatorImpl> estimator,
                                                       ZvCalibrationConfig_struct config)
    : inner_(std::move(inner)),
      estimator_(std::move(estimator)),
      endOfPoint_(std::make_shared<Subject<bool>>()),
      blink_(estimator_, static_cast<double>(config.max_blink_windows_threshold_ms)) {}

AsyncCalibratorHandlerImpl::~AsyncCalibratorHandlerImpl() {
  // The estimator's callbacks hold this object weakly; drop them so that
  // they do not pile up on the estimator.
  try {
    if (recordsFollowed_.exchange(false)) estimator_->reset_calibrator_callback();
    if (blinksFollowed_.exchange(false)) estimator_->reset_is_blink_callback();
  } catch (const ZvException& e) {
    log::warn("{}", e.what());
  }
}

void AsyncCalibratorHandlerImpl::start_calibration() {
  inner_->start_calibration();
  if (blinksFollowed_.exchange(true)) {
    return;  // a second registration would count every event twice
  }
  std::weak_ptr<AsyncCalibratorHandlerImpl> self = weak_from_this();
  estimator_->register_is_blink_callback([self](bool isBlink, double timestamp) {
    if (const auto handler = self.lock()) handler->blink_.update(isBlink, timestamp);
  });
}

void AsyncCalibratorHandlerImpl::end_calibration() {
  inner_->end_calibration();
  recordsFollowed_ = false;
  estimator_->reset_calibrator_callback();
  blinksFollowed_ = false;
  estimator_->reset_is_blink_callback();
}

void AsyncCalibratorHandlerImpl::start_calibration_point(const ZvPoint2d_struct* groundTruth,
                                                         std::uint32_t numberOfFrames) {
  inner_->start_calibration_point(groundTruth, numberOfFrames);
  subscribe_on_add_calibration_data();
}

void AsyncCalibratorHandlerImpl::subscribe_on_add_calibration_data() {
  if (recordsFollowed_.exchange(true)) {
    return;  // a point started again: a second subscription would add every record twice
  }
  std::weak_ptr<AsyncCalibratorHandlerImpl> self = weak_from_this();
  estimator_->register_calibrator_callback([self](std::shared_ptr<DataRecord> record) {
    const auto handler = self.lock();
    if (!handler) {
      return;
    }
    try {
      handler->add_calibration_data(std::move(record));
    } catch (const ZvException& e) {
      // Frames still expected, or a point that did not validate yet: the
      // next record tries again.
      log::debug("{}", e.what());
    }
  });
}

void AsyncCalibratorHandlerImpl::unsubscribe_on_add_calibration_data() {
  recordsFollowed_ = false;
  estimator_->reset_calibrator_callback();
}

void AsyncCalibratorHandlerImpl::add_calibration_data(std::shared_ptr<DataRecord> record) {
  inner_->add_calibration_data(std::move(record));
  end_calibration_point();
}

void AsyncCalibratorHandlerImpl::end_calibration_point() {
  inner_->end_calibration_point();
  // Unsubscribed before the callbacks run, so that a callback may start the
  // next point (and subscribe again) without losing that subscription.
  unsubscribe_on_add_calibration_data();
  endOfPoint_->set_state(true);
}

void AsyncCalibratorHandlerImpl::register_on_end_calibration_point(void (*callback)(bool)) {
  endOfPoint_->attach(Observer::create_observer(callback, endOfPoint_));
}

std::vector<double> AsyncCalibratorHandlerImpl::get_error_from_ground_truth(const ZvPoint2d_struct&) {
  throw ZvException("This method is not implemented.", ZV_STATUS_NOT_SUPPORTED);
}

}  // namespace zolvex::calibration
