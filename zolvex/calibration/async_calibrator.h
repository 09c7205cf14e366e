#pragma once

// Calibration with the asynchronous estimator, whose processed records only
// exist on its stage threads: while a point is collected the wrapper
// subscribes the calibrator to the estimator's records, ends the point by
// itself once enough valid frames arrived, tells the caller through the
// end-of-point callbacks and unsubscribes. During the whole calibration the
// estimator's is-blink events drive a blink threshold that rises while the
// user keeps the eyes closed for long.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

#include "zolvex/calibration/base_calibrator.h"
#include "zolvex/core/subject.h"

namespace zolvex {
class AsyncEstimatorImpl;
}

namespace zolvex::calibration {

// Reorders is-blink events by time stamp in a window of 10 and handles the
// earliest one each time the window is full. A closure that lasts longer
// than the maximum blink window (in the time stamps' unit, milliseconds)
// raises the estimator's blink-probability threshold by 0.1, from 0.75.
// Time comes only from the events' time stamps.
class DynamicBlinkHandler {
 public:
  template <typename T>
  struct Greater {
    bool operator()(const T& a, const T& b) const { return a.first > b.first; }
  };

  // Sets the estimator's threshold to 0.75.
  DynamicBlinkHandler(std::shared_ptr<Estimator> estimator, double maxBlinkWindow);
  virtual ~DynamicBlinkHandler() = default;

  // One event at a time (the estimator's blink stage calls it in turn).
  void update(bool isBlink, double timestamp);

  double threshold() const { return threshold_; }

 private:
  void update_blink();
  void update_blink_threshold();

  using Event = std::pair<double, bool>;

  std::shared_ptr<Estimator> estimator_;
  std::priority_queue<Event, std::vector<Event>, Greater<Event>> events_;
  double maxBlinkWindow_;
  std::uint32_t windowSize_ = 10;
  double blinkStart_ = 0.0;  // 0: no blink in progress
  double threshold_ = 0.75;
};

// Created by BaseCalibrator::create_calibrator.
//
// Each wrapper has its own subscriptions to the estimator's records and
// is-blink events: any number of calibrators may follow one estimator, and
// ending, resetting or releasing one leaves the others' as they are.
//
// Threads: the caller's calls and the estimator's records meet in the inner
// calibrator, which is built for one thread at a time, so every call into it
// holds one lock. A caller's call waits while a record is being added (an
// add and a point check, no callback); a record that arrives while a
// caller's call is inside is left out (the next one is taken). The
// end-of-point callbacks run after that lock is let go, so they may call
// this object again. A point that ends inside an end-of-point callback (the
// callback started a point and added the frame that completes it) is
// announced once the callbacks in progress have returned, by the same
// notification: announcing it from inside would wait on itself.
//
// Lifetime: the estimator's callbacks reach this object through a link that
// holds no reference to it; the destructor closes the link and waits for a
// callback that is inside (an end-of-point callback included) to return.
// So a stage thread never holds the last reference to this object, and
// through it to the estimator, whose destruction joins the stage threads.
class AsyncCalibratorHandlerImpl : public BaseCalibrator {
 public:
  AsyncCalibratorHandlerImpl(std::shared_ptr<BaseCalibrator> inner, std::shared_ptr<AsyncEstimatorImpl> estimator,
                             ZvCalibrationConfig_struct config);
  // Waits for a callback of the estimator that is inside this object, unless
  // it runs on this very thread (a callback that releases this object).
  ~AsyncCalibratorHandlerImpl() override;

  // Starts the inner calibration and follows the is-blink events (once, also
  // when called again).
  void start_calibration() override;
  // Fits the inner calibrator, then drops this calibrator's two
  // subscriptions.
  void end_calibration() override;
  // Starts the inner point, then subscribes to the estimator's records.
  void start_calibration_point(const ZvPoint2d_struct* groundTruth, std::uint32_t numberOfFrames) override;
  // Ends the inner point, unsubscribes, then calls every end-of-point
  // callback with true. A point the library has ended already is closed:
  // status 3 and no second callback.
  void end_calibration_point() override;
  // Adds to the inner point and tries to end it (as above).
  void add_calibration_data(std::shared_ptr<DataRecord> record) override;
  std::size_t get_calibration_model_size() override;
  void get_calibration_model(std::uint8_t* buffer, std::size_t size) const override;
  ZvCalibratorType_enum get_calibrator_type() const override;
  std::shared_ptr<DataRecord> create_calibrator_output() const override;
  void calibrate_point(const std::shared_ptr<DataRecord>& record) const override;
  double get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>& records,
                               const std::vector<ZvPoint2d_struct>& groundTruths) const override;
  bool is_calibration_valid() const override;
  void reset() override;
  void set_dump_mode(bool on, ZvDebugConfig_struct settings) override;
  // The callback runs on the estimator's thread. Null: status 2.
  void register_on_end_calibration_point(void (*callback)(bool)) override;
  // Status 5.
  std::vector<double> get_error_from_ground_truth(const ZvPoint2d_struct& groundTruth) override;

  const BaseCalibrator& inner() const { return *inner_; }
  // Only while no is-blink event is being handled.
  double blink_threshold() const { return blink_.threshold(); }

 protected:
  void dump_model() override {}
  // Both with innerMutex_ held.
  void subscribe_on_add_calibration_data();
  void unsubscribe_on_add_calibration_data();

 private:
  class Link;
  struct EndOfPoint;

  // A record of the estimator's (on its stage thread).
  void take_record(std::shared_ptr<DataRecord> record);
  // Adds, tries to end the point and, when it ended, unsubscribes; with
  // innerMutex_ held. What to announce.
  std::shared_ptr<EndOfPoint> add_and_try_end(std::shared_ptr<DataRecord> record);
  std::shared_ptr<EndOfPoint> end_point();
  void unsubscribe_from_blinks();
  // Calls the end-of-point callbacks; touches nothing of this object, which
  // a callback may release.
  static void announce(const std::shared_ptr<EndOfPoint>& ends);

  std::shared_ptr<BaseCalibrator> inner_;
  std::shared_ptr<AsyncEstimatorImpl> estimator_;
  std::shared_ptr<EndOfPoint> endOfPoint_;
  DynamicBlinkHandler blink_;
  // Every call into inner_ and the two subscriptions below.
  mutable std::mutex innerMutex_;
  std::shared_ptr<Observer> records_;  // null: not following the records
  std::shared_ptr<Observer> blinks_;   // null: not following the is-blink events
  std::shared_ptr<Link> link_;
};

}  // namespace zolvex::calibration
