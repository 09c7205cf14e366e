#pragma once

// Observers that hand a subject's state to a user callback. The callback
// runs on the thread that set the state, which goes on when it returns, so
// the callbacks of one notification run one after the other.
//
// They hold their subject weakly: the subject's owner keeps it alive, and
// an observer never keeps a subject (and through it itself) from being
// released when its owner goes.

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "zolvex/core/data_record.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/subject.h"

namespace zolvex {

namespace detail {

// Runs fn on the notifying thread (it carries the notification trace);
// failures of fn are logged and dropped.
template <typename Fn>
void run_callback(Fn&& fn) {
  try {
    fn();
  } catch (const ZvException& e) {
    log::warn("A callback failed: {}", e.what());
  } catch (const std::exception& e) {
    log::warn("A callback failed: {}", e.what());
  } catch (...) {
    log::warn("A callback failed with an unknown exception.");
  }
}

}  // namespace detail

template <typename State, typename Callback>
class CallbackObserver : public Observer {
 public:
  CallbackObserver(Callback callback, const std::shared_ptr<Subject<State>>& subject)
      : subject_(subject), callback_(std::move(callback)) {}

  void update() override {
    const auto subject = subject_.lock();
    if (!subject) {
      return;
    }
    const State state = subject->get_state();
    detail::run_callback([&] { invoke(state); });
  }

  void unsubscribe() override {
    if (const auto subject = subject_.lock()) {
      subject->detach(this);
    }
  }

 protected:
  virtual void invoke(const State& state) = 0;

  std::weak_ptr<Subject<State>> subject_;
  Callback callback_;
};

class AddEndCalibrationPointObserver final : public CallbackObserver<bool, void (*)(bool)> {
 public:
  using CallbackObserver::CallbackObserver;

 private:
  void invoke(const bool& state) override { callback_(state); }
};

class AsyncBlinkObserver final : public CallbackObserver<double, void (*)(double)> {
 public:
  using CallbackObserver::CallbackObserver;

 private:
  void invoke(const double& state) override { callback_(state); }
};

class AsyncGazeObserver final
    : public CallbackObserver<std::pair<ZvPoint2d_struct, double>, void (*)(ZvPoint2d_struct, double)> {
 public:
  using CallbackObserver::CallbackObserver;

 private:
  void invoke(const std::pair<ZvPoint2d_struct, double>& state) override { callback_(state.first, state.second); }
};

class AsyncHaedPoseObserver final
    : public CallbackObserver<std::pair<ZvHeadPose_struct, double>, void (*)(ZvHeadPose_struct, double)> {
 public:
  using CallbackObserver::CallbackObserver;

 private:
  void invoke(const std::pair<ZvHeadPose_struct, double>& state) override { callback_(state.first, state.second); }
};

// Unsubscribing clears every observer of the subject, not only this one.
class AsyncIsBlinkObserver final
    : public CallbackObserver<std::pair<bool, double>, std::function<void(bool, double)>> {
 public:
  using CallbackObserver::CallbackObserver;

  void unsubscribe() override {
    if (const auto subject = subject_.lock()) {
      subject->detach_all();
    }
  }

 private:
  void invoke(const std::pair<bool, double>& state) override { callback_(state.first, state.second); }
};

class CalibratorObserver final
    : public CallbackObserver<std::shared_ptr<DataRecord>, std::function<void(std::shared_ptr<DataRecord>)>> {
 public:
  using CallbackObserver::CallbackObserver;

 private:
  void invoke(const std::shared_ptr<DataRecord>& state) override { callback_(state); }
};

class ErrorStatusObserver final
    : public CallbackObserver<std::pair<ZvErrorStatus_struct, double>, void (*)(ZvErrorStatus_struct, double)> {
 public:
  using CallbackObserver::CallbackObserver;

 private:
  void invoke(const std::pair<ZvErrorStatus_struct, double>& state) override { callback_(state.first, state.second); }
};

}  // namespace zolvex
