// A calibrator on the asynchronous estimator through the flat interface,
// where the library's stage thread and the caller's thread meet in it: a
// calibration restarted while the estimator feeds it, and releases while
// (and from inside) the end-of-point callback runs. The estimator's stages
// are stubs, so records come thousands a second. Every wait has a time
// limit, so a deadlock fails the test instead of hanging it.

#include <zolvex/zv_api.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../calibration/async_stub_estimator.h"
#include "../../calibration/calibrator_test_util.h"
#include "flat_fixture.h"
#include "running_threads.h"
#include "zolvex/calibration/async_calibrator.h"
#include "zolvex/calibration/calibrator_handler.h"

namespace zolvex {
namespace {

using namespace std::chrono_literals;
using testing::calibration_config;

// What the end-of-point callback does and what it saw; plain function
// callbacks need it global. Every test starts with reset().
struct EndOfPoint {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool returned = false;  // the last call has returned
  bool recordFinished = false;
  std::function<void()> body;  // runs inside the callback, on the stage thread

  void reset(std::function<void()> inside = nullptr) {
    std::lock_guard lock(mutex);
    calls = 0;
    returned = false;
    recordFinished = false;
    body = std::move(inside);
  }
  // A guard against a hang, not a measure of speed.
  template <typename Pred>
  bool wait_for(Pred&& pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, pred);
  }
};
EndOfPoint endOfPoint;

void on_end_of_point(bool) {
  std::function<void()> body;
  {
    std::lock_guard lock(endOfPoint.mutex);
    ++endOfPoint.calls;
    endOfPoint.returned = false;
    body = endOfPoint.body;
  }
  endOfPoint.changed.notify_all();
  if (body) body();
  {
    std::lock_guard lock(endOfPoint.mutex);
    endOfPoint.returned = true;
  }
  endOfPoint.changed.notify_all();
}

class FlatAsyncCalibrator : public testing::FlatContextTest {
 protected:
  void SetUp() override {
    FlatContextTest::SetUp();
    endOfPoint.reset();
  }
  void TearDown() override {
    FlatContextTest::TearDown();
    endOfPoint.reset();
  }

  // An estimator, an input holding a small image, an output and a
  // polynomial calibrator on them, all in context c. inner, when given,
  // replaces the calibrator the asynchronous one wraps.
  void make(ZvContext_struct* c, std::shared_ptr<BaseCalibrator> inner = nullptr) {
    // Lives as long as the estimator's stages do.
    auto token = std::make_shared<int>(0);
    stagesAlive = token;
    auto estimator = testing::stub_async_estimator({10, 10}, [token](const std::shared_ptr<DataRecord>&) {
      // Notified under the lock: once the test sees the flag, the stage
      // thread is done with the condition variable.
      std::lock_guard lock(endOfPoint.mutex);
      endOfPoint.recordFinished = true;
      endOfPoint.changed.notify_all();
    });
    ASSERT_EQ(flat::call("", "", false,
                         [&] { flat::create_handle(c, &est, [&](Context&) { return estimator; }); }),
              ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_create_input(c, est, 1, &in), ZV_STATUS_SUCCESS);
    std::uint8_t pixels[4 * 4 * 3] = {};
    const ZvImage_struct image{4, 4, pixels, ZV_IMAGE_FORMAT_BGR, 1.0};
    ASSERT_EQ(zv_set_image(in, 0, &image, {}, {}, ZV_DEVICE_ORIENTATION_NONE, false), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_create_output(c, est, 1, &out), ZV_STATUS_SUCCESS);
    const ZvCalibrationConfig_struct config = calibration_config(1, 3, 5, 15);
    if (inner) {
      ASSERT_EQ(flat::call("", "", false,
                           [&] {
                             flat::create_handle(c, &cal, [&](Context&) {
                               return std::make_shared<calibration::AsyncCalibratorHandlerImpl>(inner, estimator,
                                                                                               config);
                             });
                           }),
                ZV_STATUS_SUCCESS);
    } else {
      ASSERT_EQ(zv_create_calibrator(c, ZV_CALIBRATOR_POLYNOMIAL, &config, est, &cal), ZV_STATUS_SUCCESS);
    }
    ASSERT_EQ(zv_register_on_end_calibration_point(cal, on_end_of_point), ZV_STATUS_SUCCESS);
  }

  // Starts a point of n frames and feeds frames until the library ends it.
  void collect_point(std::uint32_t n) {
    const ZvPoint2d_struct target{10, 10};
    ASSERT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_start_calibration_point(cal, &target, n), ZV_STATUS_SUCCESS);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS);
      std::unique_lock lock(endOfPoint.mutex);
      if (endOfPoint.changed.wait_for(lock, 1ms, [] { return endOfPoint.calls > 0; })) return;
    }
    FAIL() << "the point never ended";
  }

  std::weak_ptr<int> stagesAlive;
  ZvEstimator_struct* est = nullptr;
  ZvInput_struct* in = nullptr;
  ZvEstimatorData_struct* out = nullptr;
  ZvCalibrator_struct* cal = nullptr;
};

// The caller restarts the calibration and its point over and over while the
// estimator's stage thread adds every record it finishes: the stage thread
// once cleared nothing and added into frames a restart was freeing.
TEST_F(FlatAsyncCalibrator, RestartingTheCalibrationWhileTheEstimatorFeedsItCorruptsNothing) {
  ASSERT_NO_FATAL_FAILURE(make(ctx));
  const ZvPoint2d_struct target{10, 10};
  ASSERT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_start_calibration_point(cal, &target, 1000000), ZV_STATUS_SUCCESS);

  std::atomic<bool> feeding{true};
  std::atomic<int> feedFailures{0};
  std::thread feeder([&] {
    while (feeding) {
      if (zv_estimate(est, in, out) != ZV_STATUS_SUCCESS) ++feedFailures;
    }
  });
  // Points a little apart, so that restarts also add and drop map entries.
  const ZvPoint2d_struct points[] = {{10, 10}, {10.5, 10}, {10, 10.5}, {9.5, 10}};
  int restarts = 0;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_start_calibration_point(cal, &points[restarts % 4], 1000000), ZV_STATUS_SUCCESS);
    ++restarts;
  }
  feeding = false;
  feeder.join();
  EXPECT_EQ(feedFailures, 0);
  EXPECT_GT(restarts, 100);

  // Whole afterwards: a point of three frames ends by itself.
  ASSERT_NO_FATAL_FAILURE(collect_point(3));
  EXPECT_EQ(endOfPoint.calls, 1);
}

// Releasing while the end-of-point callback runs on the stage thread: the
// release that lets the calibrator (and with it the estimator) go waits for
// the callback. The stage thread once held the last reference and, when the
// callback returned, destroyed the estimator there, which joined its own
// thread and ended the process.
TEST_F(FlatAsyncCalibrator, ReleasingDuringTheEndOfPointCallbackWaitsForIt) {
  struct Case {
    const char* name;
    std::function<void(ZvContext_struct*)> release;
  };
  const Case cases[] = {
      {"calibrator, then estimator",
       [this](ZvContext_struct* c) {
         EXPECT_EQ(zv_release_calibrator(c, cal), ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_release_estimator(c, est), ZV_STATUS_SUCCESS);
         zv_release_context(c);
       }},
      {"estimator, then calibrator",
       [this](ZvContext_struct* c) {
         EXPECT_EQ(zv_release_estimator(c, est), ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_release_calibrator(c, cal), ZV_STATUS_SUCCESS);
         zv_release_context(c);
       }},
      {"the context", [](ZvContext_struct* c) { zv_release_context(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endOfPoint.reset([] {
      {
        std::lock_guard lock(endOfPoint.mutex);
        endOfPoint.recordFinished = false;
      }
      std::this_thread::sleep_for(300ms);
    });
    ZvContext_struct* context = nullptr;
    ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &context), ZV_STATUS_SUCCESS);
    log.restore();
    ASSERT_NO_FATAL_FAILURE(make(context));
    ASSERT_NO_FATAL_FAILURE(collect_point(2));  // returns while the callback sleeps
    c.release(context);
    {
      std::lock_guard lock(endOfPoint.mutex);
      EXPECT_TRUE(endOfPoint.returned);
    }
    // The stage got through the record whose point ended.
    EXPECT_TRUE(endOfPoint.wait_for([] { return endOfPoint.returned && endOfPoint.recordFinished; }));
  }
}

// The callback itself releases the context, and with it the calibrator and
// the estimator, on the stage thread: the stage still finishes its record
// (its thread ends by itself afterwards instead of joining itself).
TEST_F(FlatAsyncCalibrator, AReleaseFromInsideTheEndOfPointCallbackLetsTheStageFinish) {
  ZvContext_struct* context = nullptr;
  ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &context), ZV_STATUS_SUCCESS);
  log.restore();
  ASSERT_NO_FATAL_FAILURE(make(context));
  std::atomic<bool> go{false};
  endOfPoint.reset([&] {
    // Only once the test's thread has stopped calling on the context.
    endOfPoint.wait_for([&] { return go.load(); });
    {
      std::lock_guard lock(endOfPoint.mutex);
      endOfPoint.recordFinished = false;
    }
    zv_release_context(context);
  });
  ASSERT_NO_FATAL_FAILURE(collect_point(2));
  {
    std::lock_guard lock(endOfPoint.mutex);
    go = true;
  }
  endOfPoint.changed.notify_all();
  EXPECT_TRUE(endOfPoint.wait_for([] { return endOfPoint.returned && endOfPoint.recordFinished; }));
  // The stage thread frees the stages as it ends.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!stagesAlive.expired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stagesAlive.expired());
}

std::size_t threads_of_this_process() { return testing::running_threads().size(); }

// The count a test starts from. ThreadSanitizer starts a thread of its own
// with the first thread a process makes and keeps it: one made and joined
// first puts it in this count too.
std::size_t threads_at_start() {
  std::thread([] {}).join();
  return threads_of_this_process();
}

// A polynomial calibrator whose error computation, once asked for, returns
// only after the caller has begun a release and a little more time passed:
// a call that is still inside the library when the release comes.
class HeldCalibrator : public calibration::PolyCalibrationHandler {
 public:
  HeldCalibrator() : PolyCalibrationHandler(ZV_CALIBRATOR_POLYNOMIAL, 3, 15) {}

  double get_calibration_error(const std::vector<std::shared_ptr<DataRecord>>&,
                               const std::vector<ZvPoint2d_struct>&) const override {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return releasing; });
    lock.unlock();
    // Long enough that a release that does not wait is back before this.
    std::this_thread::sleep_for(200ms);
    lock.lock();
    returned = true;
    return 1.0;
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable bool inside = false;
  bool releasing = false;
  mutable bool returned = false;
};

// The end-of-point callback calls into the library (the calibration's
// error) and the caller releases the context meanwhile: the release returns
// only once that call, the callback and the estimator's stage threads are
// done, so a caller may exit right after. The call once held the last
// reference to the calibrator, whose destruction then ran on the stage
// thread after the release had returned.
TEST_F(FlatAsyncCalibrator, TheContextReleasedWhileACallbackIsInsideALibraryCallWaitsForIt) {
  const std::size_t threadsBefore = threads_at_start();
  auto held = std::make_shared<HeldCalibrator>();
  ZvContext_struct* context = nullptr;
  ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &context), ZV_STATUS_SUCCESS);
  log.restore();
  ASSERT_NO_FATAL_FAILURE(make(context, held));
  std::atomic<ZvStatus_enum> errorStatus{ZV_STATUS_FAILURE};
  endOfPoint.reset([&] {
    ZvEstimatorData_struct* records[] = {out};
    const ZvPoint2d_struct target{10, 10};
    const ZvPoint2d_struct* truths[] = {&target};
    double error = 0;
    errorStatus = zv_get_calibration_error(cal, &error, records, truths, 1);
  });
  ASSERT_NO_FATAL_FAILURE(collect_point(2));
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, 30s, [&] { return held->inside; }));
    held->releasing = true;
  }
  held->changed.notify_all();
  zv_release_context(context);
  {
    std::lock_guard lock(held->mutex);
    EXPECT_TRUE(held->returned);
  }
  {
    std::lock_guard lock(endOfPoint.mutex);
    EXPECT_TRUE(endOfPoint.returned);
  }
  EXPECT_EQ(errorStatus.load(), ZV_STATUS_SUCCESS);
  EXPECT_TRUE(stagesAlive.expired());
  EXPECT_EQ(threads_of_this_process(), threadsBefore);
}

// A callback releases the context while a callback on another library
// thread is inside a call that holds the calibrator: that call finishes the
// calibrator (and the estimator with it) on its own thread once it returns,
// and the caller's next context release waits for that, so the caller may
// exit after it. (The release here runs inside a notification of the test's
// own, which is what a callback is to the library.)
ZvContext_struct* g_releasedInCallback = nullptr;
void release_in_callback(bool) { zv_release_context(g_releasedInCallback); }

TEST_F(FlatAsyncCalibrator, AContextReleasedInACallbackIsFinishedBeforeTheNextReleaseReturns) {
  const std::size_t threadsBefore = threads_at_start();
  auto held = std::make_shared<HeldCalibrator>();
  ZvContext_struct* context = nullptr;
  ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &context), ZV_STATUS_SUCCESS);
  log.restore();
  ASSERT_NO_FATAL_FAILURE(make(context, held));
  endOfPoint.reset([&] {
    ZvEstimatorData_struct* records[] = {out};
    const ZvPoint2d_struct target{10, 10};
    const ZvPoint2d_struct* truths[] = {&target};
    double error = 0;
    zv_get_calibration_error(cal, &error, records, truths, 1);
  });
  ASSERT_NO_FATAL_FAILURE(collect_point(2));
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, 30s, [&] { return held->inside; }));
    held->releasing = true;
  }
  held->changed.notify_all();

  g_releasedInCallback = context;
  auto callback = std::make_shared<Subject<bool>>();
  const auto observer = Observer::create_observer(release_in_callback, callback);
  callback->set_state(true);
  {
    std::lock_guard lock(held->mutex);
    EXPECT_FALSE(held->returned) << "the release inside the callback waited";
  }

  ZvContext_struct* next = nullptr;
  ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &next), ZV_STATUS_SUCCESS);
  log.restore();
  zv_release_context(next);
  {
    std::lock_guard lock(held->mutex);
    EXPECT_TRUE(held->returned);
  }
  {
    std::lock_guard lock(endOfPoint.mutex);
    EXPECT_TRUE(endOfPoint.returned);
  }
  EXPECT_TRUE(stagesAlive.expired());
  EXPECT_EQ(threads_of_this_process(), threadsBefore);
}

// A callback's release still in progress (it waits for the end-of-point
// callback of the calibrator it frees, then joins the estimator's stage
// threads) when a release of another context comes from a caller's thread:
// that release returns only after the first has finished.
ZvEstimator_struct* g_estimatorReleasedInCallback = nullptr;
ZvCalibrator_struct* g_calibratorReleasedInCallback = nullptr;
void release_estimator_and_calibrator_in_callback(bool) {
  zv_release_estimator(g_releasedInCallback, g_estimatorReleasedInCallback);
  zv_release_calibrator(g_releasedInCallback, g_calibratorReleasedInCallback);
}

TEST_F(FlatAsyncCalibrator, AReleaseInProgressInACallbackIsWaitedForByTheCallersRelease) {
  const std::size_t threadsBefore = threads_at_start();
  ZvContext_struct* context = nullptr;
  ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &context), ZV_STATUS_SUCCESS);
  log.restore();
  ASSERT_NO_FATAL_FAILURE(make(context));
  std::atomic<bool> go{false};
  endOfPoint.reset([&] { endOfPoint.wait_for([&] { return go.load(); }); });
  ASSERT_NO_FATAL_FAILURE(collect_point(2));

  g_releasedInCallback = context;
  g_estimatorReleasedInCallback = est;
  g_calibratorReleasedInCallback = cal;
  std::atomic<bool> releasing{false};
  std::thread inCallback([&] {
    auto callback = std::make_shared<Subject<bool>>();
    const auto observer = Observer::create_observer(release_estimator_and_calibrator_in_callback, callback);
    releasing = true;
    callback->set_state(true);  // waits for the end-of-point callback inside the calibrator's release
  });
  while (!releasing) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // into the release

  auto caller = std::async(std::launch::async, [&] {
    ZvContext_struct* next = nullptr;
    EXPECT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &next), ZV_STATUS_SUCCESS);
    zv_release_context(next);
    return stagesAlive.expired();
  });
  EXPECT_EQ(caller.wait_for(200ms), std::future_status::timeout) << "the caller's release did not wait";
  {
    std::lock_guard lock(endOfPoint.mutex);
    go = true;
  }
  endOfPoint.changed.notify_all();
  EXPECT_TRUE(caller.get()) << "the stages outlived the caller's release";
  inCallback.join();
  EXPECT_EQ(threads_of_this_process(), threadsBefore);
  zv_release_context(context);
}

// From inside the end-of-point callback: a point of one frame started and
// its frame added. The add completes the point and answers 0, and that
// point's callback follows once the current one has returned.
TEST_F(FlatAsyncCalibrator, AFrameThatCompletesAPointFromInsideTheCallbackIsAnsweredZero) {
  ASSERT_NO_FATAL_FAILURE(make(ctx));
  ZvEstimatorData_struct* frame = handle_of<ZvEstimatorData_struct>(testing::gaze_record(12, 10));
  std::atomic<ZvStatus_enum> added{ZV_STATUS_FAILURE};
  std::atomic<int> callsWhileAdding{0};
  std::atomic<bool> once{false};
  endOfPoint.reset([&] {
    if (once.exchange(true)) return;
    const ZvPoint2d_struct next{12, 10};
    EXPECT_EQ(zv_start_calibration_point(cal, &next, 1), ZV_STATUS_SUCCESS);
    added = zv_add_calibration_data(cal, frame);
    std::lock_guard lock(endOfPoint.mutex);
    callsWhileAdding = endOfPoint.calls;
  });
  ASSERT_NO_FATAL_FAILURE(collect_point(2));
  EXPECT_TRUE(endOfPoint.wait_for([] { return endOfPoint.calls == 2 && endOfPoint.returned; }));
  EXPECT_EQ(added.load(), ZV_STATUS_SUCCESS) << log.text();
  EXPECT_EQ(callsWhileAdding.load(), 1);
  // Both points were closed by the library.
  EXPECT_EQ(zv_end_calibration_point(cal), ZV_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace zolvex
