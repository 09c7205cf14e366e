#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "zolvex/core/types.h"

namespace zolvex {

template <typename T>
class Subject;
class DataRecord;

// Reacts to a subject's new state. Stages that follow a setting derive from
// it as a second base; the callback observers below carry user callbacks.
class Observer {
 public:
  virtual ~Observer() = default;
  // Reads the subject's state and reacts; runs during Subject::set_state.
  virtual void update() = 0;
  virtual void unsubscribe() = 0;

  // Each creates the callback observer for that subject, attaches it and
  // returns it. The callback runs on a task of its own while the notifier
  // waits; an exception it throws is logged and dropped. A null callback or
  // subject: status 2.
  static std::shared_ptr<Observer> create_observer(void (*callback)(bool), std::shared_ptr<Subject<bool>> subject);
  static std::shared_ptr<Observer> create_observer(void (*callback)(double), std::shared_ptr<Subject<double>> subject);
  static std::shared_ptr<Observer> create_observer(
      void (*callback)(ZvPoint2d_struct, double),
      std::shared_ptr<Subject<std::pair<ZvPoint2d_struct, double>>> subject);
  static std::shared_ptr<Observer> create_observer(
      void (*callback)(ZvHeadPose_struct, double),
      std::shared_ptr<Subject<std::pair<ZvHeadPose_struct, double>>> subject);
  static std::shared_ptr<Observer> create_observer(std::function<void(bool, double)> callback,
                                                   std::shared_ptr<Subject<std::pair<bool, double>>> subject);
  static std::shared_ptr<Observer> create_observer(std::function<void(std::shared_ptr<DataRecord>)> callback,
                                                   std::shared_ptr<Subject<std::shared_ptr<DataRecord>>> subject);
  static std::shared_ptr<Observer> create_observer(
      void (*callback)(ZvErrorStatus_struct, double),
      std::shared_ptr<Subject<std::pair<ZvErrorStatus_struct, double>>> subject);
};

}  // namespace zolvex
