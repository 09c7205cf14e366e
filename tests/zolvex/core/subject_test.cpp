/*
 * Tests Subject and Observer notification: attach order and repeated attaches, detaching, what
 * happens when observers and callback observers throw, which thread runs callbacks, unsubscribe,
 * re-entrant calls from inside a callback, null arguments and lifetimes. SpyObserver appends its
 * name to a shared vector, so the order of updates can be compared. Callback observers come from
 * Observer::create_observer, which ties a function to a subject and attaches it.
 */
#include "zolvex/core/subject.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "zolvex/core/callback_observers.h"
#include "zv_test_util.h"

namespace zolvex {
namespace {

using Failure = std::pair<ZvStatus_enum, std::string>;

// Records its name into a shared log on every update.
class SpyObserver : public Observer {
 public:
  // log_ is a reference, so the vector must outlive the spy.
  SpyObserver(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void update() override {
    log_.push_back(name_);
    // Throws only after logging, so the log shows that the spy ran even when it ends the
    // notification.
    if (throws_) {
      throw ZvException("observer failed", ZV_STATUS_FAILURE);
    }
  }
  void unsubscribe() override {}
  bool throws_ = false;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(Subject, ObserversRunOnceEachInAttachOrder) {
  auto subject = std::make_shared<Subject<int>>();
  std::vector<std::string> log;
  auto a = std::make_shared<SpyObserver>("A", log);
  auto b = std::make_shared<SpyObserver>("B", log);
  auto c = std::make_shared<SpyObserver>("C", log);
  subject->attach(a);
  subject->attach(b);
  subject->attach(c);
  // Attaching b a second time must not add a second entry: the log expects each observer once.
  subject->attach(b);
  subject->set_state(1);
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "C"}));

  log.clear();
  subject->detach(b.get());
  SpyObserver stranger("X", log);
  // Detaching an observer that was never attached is expected to do nothing; only nullptr is
  // refused with an error.
  subject->detach(&stranger);
  subject->set_state(2);
  EXPECT_EQ(log, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(subject->get_state(), 2);
  EXPECT_EQ(ZvFailureOf([&] { subject->detach(nullptr); }),
            Failure(ZV_STATUS_INVALID_ARGUMENT, "Could not detach observer (NULL)"));
}

TEST(Subject, AFailingUpdateEndsTheNotificationButAFailingCallbackDoesNot) {
  LogCapture capture;
  std::vector<std::string> log;
  auto subject = std::make_shared<Subject<std::pair<bool, double>>>();
  // A callback that throws a std::runtime_error: the test expects a logged warning and the
  // notification going on to the next observer.
  auto first = Observer::create_observer([](bool, double) { throw std::runtime_error("callback failed"); }, subject);
  std::vector<double> seen;
  auto second = Observer::create_observer([&](bool, double t) { seen.push_back(t); }, subject);
  auto spy = std::make_shared<SpyObserver>("spy", log);
  spy->throws_ = true;
  subject->attach(spy);
  auto after = std::make_shared<SpyObserver>("after", log);
  subject->attach(after);

  // The spy's ZvException leaves set_state with its status and message. "after" is never reached,
  // so the log holds only "spy", while the second callback has already seen 5.0.
  EXPECT_EQ(ZvFailureOf([&] { subject->set_state({true, 5.0}); }), Failure(ZV_STATUS_FAILURE, "observer failed"));
  EXPECT_EQ(seen, std::vector<double>{5.0});
  EXPECT_EQ(log, std::vector<std::string>{"spy"});
  EXPECT_NE(capture.text().find("warning A callback failed: callback failed"), std::string::npos) << capture.text();
}

TEST(Subject, CallbacksRunOnTheNotifyingThreadBeforeSetStateReturns) {
  auto subject = std::make_shared<Subject<std::shared_ptr<DataRecord>>>();
  std::promise<void> entered;
  std::promise<void> release;
  // The callback waits on this future until the test releases it, which keeps set_state from
  // returning while the test checks returned.
  auto released = release.get_future().share();
  std::thread::id callbackThread;
  auto observer = Observer::create_observer(
      [&](std::shared_ptr<DataRecord> record) {
        callbackThread = std::this_thread::get_id();
        EXPECT_EQ(record->get_record_id(), 42u);
        entered.set_value();
        released.wait();
      },
      subject);

  std::atomic<bool> returned{false};
  std::thread::id notifierThread;
  std::thread notifier([&] {
    notifierThread = std::this_thread::get_id();
    subject->set_state(DataRecord::create_data_record(1u, 42u));
    returned = true;
  });
  // Blocks until the callback is running on the notifier thread.
  entered.get_future().wait();
  // The callback is still inside: set_state cannot have returned.
  EXPECT_FALSE(returned.load());
  release.set_value();
  notifier.join();
  EXPECT_TRUE(returned.load());
  // No thread is started per notification.
  EXPECT_EQ(callbackThread, notifierThread);
}

// A global counter, because create_observer is given a plain function pointer here.
std::atomic<int> g_gazeCalls{0};
void CountGaze(ZvPoint2d_struct, double) { ++g_gazeCalls; }

TEST(Subject, UnsubscribeRemovesItselfOrForIsBlinkEveryone) {
  auto gaze = std::make_shared<Subject<std::pair<ZvPoint2d_struct, double>>>();
  auto one = Observer::create_observer(&CountGaze, gaze);
  auto two = Observer::create_observer(&CountGaze, gaze);
  one->unsubscribe();
  // For this subject, unsubscribe detaches only the observer that calls it, so one observer is
  // left and one call is counted.
  EXPECT_EQ(gaze->observer_count(), 1u);
  g_gazeCalls = 0;
  gaze->set_state({{1, 2}, 3});
  EXPECT_EQ(g_gazeCalls.load(), 1);

  auto blink = std::make_shared<Subject<std::pair<bool, double>>>();
  auto a = Observer::create_observer([](bool, double) {}, blink);
  auto b = Observer::create_observer([](bool, double) {}, blink);
  // For the pair<bool, double> subject the test expects one unsubscribe to detach both observers,
  // leaving zero.
  a->unsubscribe();
  EXPECT_EQ(blink->observer_count(), 0u);
}

// Calibration code unsubscribes from inside its own callback; that, and
// touching the subject in other ways from a callback, must not deadlock.
TEST(Subject, CallbacksMayTouchTheirOwnSubject) {
  LogCapture capture;
  auto subject = std::make_shared<Subject<std::pair<bool, double>>>();
  std::shared_ptr<Observer> self;
  std::shared_ptr<Observer> later;
  int selfCalls = 0;
  int laterCalls = 0;
  self = Observer::create_observer(
      [&](bool, double) {
        ++selfCalls;
        self->unsubscribe();                   // detaches itself...
        subject->detach(later.get());          // ...and an observer still to come
        subject->set_state({false, 0.0});      // refused instead of waiting on itself
      },
      subject);
  later = Observer::create_observer([&](bool, double) { ++laterCalls; }, subject);

  subject->set_state({true, 1.0});
  subject->set_state({true, 2.0});
  // self ran once because it detached itself before the second set_state. later never ran because
  // it was detached during the first notification, before its turn came.
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(laterCalls, 0);
  EXPECT_EQ(subject->observer_count(), 0u);
  // The refused nested set_state shows up only as a log message.
  EXPECT_NE(capture.text().find("from inside its own notification"), std::string::npos) << capture.text();
}

std::vector<std::pair<ZvStatus_enum, std::string>> g_errors;
void RecordError(ZvErrorStatus_struct status, double) { g_errors.emplace_back(status.status, status.message); }

TEST(Subject, NullCallbacksAndSubjectsAreRefusedAndObserversDoNotKeepSubjectsAlive) {
  auto subject = std::make_shared<Subject<double>>();
  // The cast picks the plain-function overload of create_observer for a null pointer; a null
  // callback is refused with ZV_STATUS_INVALID_OBJECT.
  EXPECT_EQ(ZvFailureOf([&] { Observer::create_observer(static_cast<void (*)(double)>(nullptr), subject); }).first,
            ZV_STATUS_INVALID_OBJECT);
  EXPECT_EQ(ZvFailureOf([&] {
              // A null subject is refused with the same status.
              Observer::create_observer(&RecordError, std::shared_ptr<Subject<std::pair<ZvErrorStatus_struct, double>>>());
            }).first,
            ZV_STATUS_INVALID_OBJECT);

  // Only a weak_ptr to the observer is kept here, so the subject's reference is the only thing
  // keeping it alive.
  std::weak_ptr<Observer> observer = Observer::create_observer([](double) {}, subject);
  std::weak_ptr<Subject<double>> weakSubject = subject;
  EXPECT_FALSE(observer.expired());  // the subject holds it
  // Dropping the only strong reference destroys the subject, which shows the observer held no
  // strong reference to it. The observer goes with it.
  subject.reset();
  EXPECT_TRUE(weakSubject.expired());
  EXPECT_TRUE(observer.expired());
}

}  // namespace
}  // namespace zolvex
