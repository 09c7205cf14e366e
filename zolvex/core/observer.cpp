/*
 * Builds the callback observers behind Observer::create_observer. Each overload pairs one subject
 * state type with one observer class and hands both to a shared helper, which validates them,
 * constructs the observer and attaches it. The returned pointer is the same object the subject was
 * given.
 */
#include "zolvex/core/callback_observers.h"

namespace zolvex {

namespace {

template <typename ObserverType, typename Callback, typename SubjectPtr>
std::shared_ptr<Observer> make_attached(Callback callback, const SubjectPtr& subject) {
  // For the function-pointer overloads the callback is a plain pointer, so this tests it for null.
  // For the std::function overloads it tests for an empty target.
  if (!callback || !subject) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  // The observer is fully built before attach, so the subject never receives a partly constructed
  // object. If construction throws, nothing is attached.
  auto observer = std::make_shared<ObserverType>(std::move(callback), subject);
  subject->attach(observer);
  return observer;
}

}  // namespace

std::shared_ptr<Observer> Observer::create_observer(void (*callback)(bool), std::shared_ptr<Subject<bool>> subject) {
  return make_attached<AddEndCalibrationPointObserver>(callback, subject);
}

std::shared_ptr<Observer> Observer::create_observer(void (*callback)(double),
                                                    std::shared_ptr<Subject<double>> subject) {
  return make_attached<AsyncBlinkObserver>(callback, subject);
}

std::shared_ptr<Observer> Observer::create_observer(
    void (*callback)(ZvPoint2d_struct, double),
    std::shared_ptr<Subject<std::pair<ZvPoint2d_struct, double>>> subject) {
  return make_attached<AsyncGazeObserver>(callback, subject);
}

std::shared_ptr<Observer> Observer::create_observer(
    void (*callback)(ZvHeadPose_struct, double),
    std::shared_ptr<Subject<std::pair<ZvHeadPose_struct, double>>> subject) {
  return make_attached<AsyncHaedPoseObserver>(callback, subject);
}

std::shared_ptr<Observer> Observer::create_observer(std::function<void(bool, double)> callback,
                                                    std::shared_ptr<Subject<std::pair<bool, double>>> subject) {
  // std::function callbacks are moved in, while the function-pointer overloads pass the pointer by
  // value.
  return make_attached<AsyncIsBlinkObserver>(std::move(callback), subject);
}

std::shared_ptr<Observer> Observer::create_observer(std::function<void(std::shared_ptr<DataRecord>)> callback,
                                                    std::shared_ptr<Subject<std::shared_ptr<DataRecord>>> subject) {
  return make_attached<CalibratorObserver>(std::move(callback), subject);
}

std::shared_ptr<Observer> Observer::create_observer(
    void (*callback)(ZvErrorStatus_struct, double),
    std::shared_ptr<Subject<std::pair<ZvErrorStatus_struct, double>>> subject) {
  return make_attached<ErrorStatusObserver>(callback, subject);
}

}  // namespace zolvex
