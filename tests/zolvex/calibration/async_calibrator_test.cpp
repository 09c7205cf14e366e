// Calibration with the asynchronous estimator: the dynamic blink threshold
// on scripted is-blink events, and the wrapper on a running estimator whose
// stages are stubs (points that end by themselves, unsubscribing inside the
// estimator's notification, the next point started from the end-of-point
// callback, a wrapper destroyed while subscribed). Every wait has a time
// limit, so a deadlock fails the test instead of hanging it.

#include "zolvex/calibration/async_calibrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "calibrator_test_util.h"
#include "zolvex/calibration/calibrator_handler.h"
#include "zolvex/core/zv_test_util.h"
#include "zolvex/pipeline/async_estimator.h"

namespace zolvex::calibration {
namespace {

using testing::calibration_config;
using testing::FakeEstimator;

// ---- Dynamic blink threshold ----

struct BlinkScript {
  std::shared_ptr<FakeEstimator> estimator = std::make_shared<FakeEstimator>();
  DynamicBlinkHandler handler;
  explicit BlinkScript(double window) : handler(estimator, window) {}

  // The number of rises after each event.
  std::vector<std::size_t> play(const std::vector<std::pair<double, bool>>& events) {
    std::vector<std::size_t> rises;
    for (const auto& [t, blink] : events) {
      handler.update(blink, t);
      rises.push_back(estimator->thresholds.size() - 1);
    }
    return rises;
  }
};

std::vector<std::pair<double, bool>> blinks_then_open(std::vector<double> blinkTimes, double openFrom,
                                                      int openCount = 10) {
  std::vector<std::pair<double, bool>> events;
  for (double t : blinkTimes) events.emplace_back(t, true);
  for (int i = 0; i < openCount; ++i) events.emplace_back(openFrom + 100 * i, false);
  return events;
}

TEST(DynamicBlinkHandler, LongClosuresRaiseTheThresholdFromZeroPointSevenFive) {
  BlinkScript script(500);
  ASSERT_EQ(script.estimator->thresholds, std::vector<double>{0.75});
  std::vector<double> times;
  for (int t = 100; t <= 1400; t += 100) times.push_back(t);
  const auto rises = script.play(blinks_then_open(times, 1500));

  // Events are handled nine behind: the one at 700 (the 7th) when the 16th
  // arrives, the one at 1400 (the 14th) when the 23rd arrives.
  EXPECT_EQ(rises[14], 0u);
  EXPECT_EQ(rises[15], 1u);
  EXPECT_EQ(rises[21], 1u);
  EXPECT_EQ(rises[22], 2u);
  ASSERT_EQ(script.estimator->thresholds.size(), 3u);
  EXPECT_DOUBLE_EQ(script.estimator->thresholds[1], 0.85);
  EXPECT_DOUBLE_EQ(script.estimator->thresholds[2], 0.95);
  EXPECT_DOUBLE_EQ(script.handler.threshold(), 0.95);
}

TEST(DynamicBlinkHandler, OnlyAClosureLongerThanTheWindowCounts) {
  struct Case {
    const char* name;
    std::vector<double> blinks;
    std::size_t rises;
  };
  const std::vector<Case> cases = {
      {"exactly the window", {100, 600}, 0},
      {"one more", {100, 601}, 1},
      {"a blink at 0 starts nothing", {0, 501}, 0},
      {"so the next blink starts the closure", {0, 501, 1002}, 1},
      {"three rises", {100, 601, 700, 1201, 1300, 1801}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlinkScript script(500);
    script.play(blinks_then_open(c.blinks, 5000));
    EXPECT_EQ(script.estimator->thresholds.size() - 1, c.rises);
    if (c.rises == 3) {
      EXPECT_NEAR(script.handler.threshold(), 1.05, 1e-12);
    }
  }

  // An open frame ends the closure.
  BlinkScript interrupted(500);
  interrupted.play({{100, true}, {300, false}, {700, true}, {1100, true}});
  interrupted.play(blinks_then_open({}, 2000));
  EXPECT_EQ(interrupted.estimator->thresholds.size(), 1u);
}

TEST(DynamicBlinkHandler, EventsOutOfOrderWithinTheWindowAreHandledSorted) {
  std::vector<std::pair<double, bool>> sorted = blinks_then_open({100, 200, 300, 400, 500, 600, 700}, 800, 12);
  std::vector<std::pair<double, bool>> shuffled = sorted;
  std::swap(shuffled[0], shuffled[6]);  // 700 comes first
  std::swap(shuffled[2], shuffled[8]);  // an open frame among the blinks
  BlinkScript a(550);
  BlinkScript b(550);
  a.play(sorted);
  b.play(shuffled);
  EXPECT_EQ(a.estimator->thresholds, b.estimator->thresholds);
  EXPECT_EQ(a.estimator->thresholds.size(), 2u);
}

// ---- The wrapper on a running asynchronous estimator ----

// What the stage threads and the callbacks report; plain function
// callbacks need it global. Every test starts with reset().
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::uint64_t> done;  // records finished or failed
  std::vector<bool> endsOfPoint;
  std::function<void()> onEndOfPoint;  // runs inside the end-of-point callback
  int inside = 0;                      // end-of-point callbacks running now
  int mostInside = 0;
  std::size_t endsOfSecond = 0;  // of on_end_of_point_second

  void reset() {
    std::lock_guard lock(mutex);
    done.clear();
    endsOfPoint.clear();
    onEndOfPoint = nullptr;
    inside = mostInside = 0;
    endsOfSecond = 0;
  }
  void finished(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      done.insert(id);
    }
    changed.notify_all();
  }
  // A guard against a hang, not a measure of speed.
  template <typename Pred>
  bool wait_for(Pred&& pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), pred);
  }
  std::size_t ends() {
    std::lock_guard lock(mutex);
    return endsOfPoint.size();
  }
};
Events events;

void on_end_of_point(bool valid) {
  std::function<void()> next;
  {
    std::lock_guard lock(events.mutex);
    events.endsOfPoint.push_back(valid);
    next = events.onEndOfPoint;
    events.mostInside = std::max(events.mostInside, ++events.inside);
  }
  if (next) next();
  {
    std::lock_guard lock(events.mutex);
    --events.inside;
  }
  events.changed.notify_all();
}

// A second calibrator's.
void on_end_of_point_second(bool) {
  {
    std::lock_guard lock(events.mutex);
    ++events.endsOfSecond;
  }
  events.changed.notify_all();
}

void on_error(ZvErrorStatus_struct, double t) { events.finished(static_cast<std::uint64_t>(t)); }

// Stage stubs. The gaze estimate of record id i is scripted; ids in the
// blink set fail the blink stage.
std::map<std::uint64_t, ZvPoint2d_struct> gazeScript;
std::set<std::uint64_t> blinkScript;

class Nothing : public DataAction {
 public:
  void apply(std::shared_ptr<DataRecord>) override {}
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t) override {
    if (blinkScript.count(record->get_record_id())) throw ZvException("blink", ZV_STATUS_BLINK_DETECTED);
  }
  std::string get_name() override { return "nothing"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}
};

class ScriptedGaze : public Nothing {
 public:
  void apply(std::shared_ptr<DataRecord> record) override {
    record->set_estimation(gazeScript.at(record->get_record_id()), 0);
  }
};

// Last in the gaze stage, after the calibrator's event.
class Done : public Nothing {
 public:
  void apply(std::shared_ptr<DataRecord> record) override { events.finished(record->get_record_id()); }
};

std::shared_ptr<DataRecord> frame(std::uint64_t id) {
  auto record = DataRecord::create_data_record(1, id);
  std::vector<std::uint8_t> pixels(4 * 4 * 3, 0);
  ZvImage_struct image{4, 4, pixels.data(), ZV_IMAGE_FORMAT_BGR, static_cast<double>(id)};
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR,
                         ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
  return record;
}

class AsyncCalibrator : public ::testing::Test {
 protected:
  void SetUp() override {
    events.reset();
    gazeScript.clear();
    blinkScript.clear();
    AsyncStageParts parts;
    parts.preprocessing = std::make_shared<Nothing>();
    parts.blink = std::make_shared<Nothing>();
    parts.gaze = std::make_shared<ScriptedGaze>();
    parts.smoothing = std::make_shared<Done>();
    estimator_ = std::make_shared<AsyncEstimatorImpl>(std::make_shared<AsyncPipelineImpl>(std::move(parts)));
    estimator_->register_on_error(on_error);
  }
  void TearDown() override {
    estimator_.reset();  // joins the stage threads
    events.reset();
  }

  std::shared_ptr<BaseCalibrator> create(std::uint32_t blinkWindowMs = 100,
                                         void (*onEndOfPoint)(bool) = on_end_of_point) {
    const auto config = calibration_config(1.0, 3.0, 5.0, 15.0, 3, blinkWindowMs);
    auto calibrator = BaseCalibrator::create_calibrator(ZV_CALIBRATOR_POLYNOMIAL, &config, estimator_, "");
    calibrator->register_on_end_calibration_point(onEndOfPoint);
    return calibrator;
  }

  // Queues the record and waits until it left the estimator: one at a time,
  // so that the queues never drop one.
  void feed(std::uint64_t id, ZvPoint2d_struct gaze) {
    gazeScript[id] = gaze;
    estimator_->estimate(frame(id));
    ASSERT_TRUE(events.wait_for([&] { return events.done.count(id) == 1; })) << "record " << id;
  }

  std::size_t collected(const BaseCalibrator& calibrator, ZvPoint2d_struct point) {
    const auto& inner = dynamic_cast<const CalibratorHandlerImpl&>(
        dynamic_cast<const AsyncCalibratorHandlerImpl&>(calibrator).inner());
    const auto it = inner.collected().find(point);
    return it == inner.collected().end() ? 0 : it->second.size();
  }

  std::shared_ptr<AsyncEstimatorImpl> estimator_;
};

TEST_F(AsyncCalibrator, TheFactoryWrapsForTheAsynchronousEstimatorOnly) {
  auto calibrator = create();
  EXPECT_NE(dynamic_cast<AsyncCalibratorHandlerImpl*>(calibrator.get()), nullptr);
  EXPECT_EQ(ZvFailureOf([&] { calibrator->get_error_from_ground_truth({0, 0}); }).first, ZV_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(ZvFailureOf([&] { calibrator->register_on_end_calibration_point(nullptr); }).first,
            ZV_STATUS_INVALID_OBJECT);

  const auto config = calibration_config(1, 3, 5, 15);
  auto plain = BaseCalibrator::create_calibrator(ZV_CALIBRATOR_POLYNOMIAL, &config,
                                                 std::make_shared<FakeEstimator>(0, 0), "");
  EXPECT_NE(dynamic_cast<PolyCalibrationHandler*>(plain.get()), nullptr);
  // Type 0x1000 that is not the asynchronous estimator.
  EXPECT_EQ(ZvFailureOf([&] {
              BaseCalibrator::create_calibrator(ZV_CALIBRATOR_POLYNOMIAL, &config,
                                                std::make_shared<FakeEstimator>(0, 0x1000), "");
            }).first,
            ZV_STATUS_INVALID_ARGUMENT);
}

TEST_F(AsyncCalibrator, APointEndsByItselfAfterItsLastValidFrameAndUnsubscribes) {
  auto calibrator = create();
  const ZvPoint2d_struct target{10, 10};
  calibrator->start_calibration();
  calibrator->start_calibration_point(&target, 20);
  calibrator->start_calibration_point(&target, 20);  // still one subscription
  for (std::uint64_t id = 1; id <= 19; ++id) feed(id, {10, 10.5});
  EXPECT_EQ(events.ends(), 0u);
  EXPECT_EQ(collected(*calibrator, target), 19u);
  feed(20, {10, 10.5});
  ASSERT_EQ(events.ends(), 1u);
  EXPECT_TRUE(events.endsOfPoint[0]);
  feed(21, {10, 10.5});  // no longer followed
  EXPECT_EQ(events.ends(), 1u);
  EXPECT_EQ(collected(*calibrator, target), 20u);
}

// The library ends each point itself; a caller that ends it as well is told
// that no point is open, and no end-of-point callback runs a second time.
TEST_F(AsyncCalibrator, APointTheLibraryEndedIsClosed) {
  auto calibrator = create();
  const ZvPoint2d_struct target{10, 10};
  calibrator->start_calibration();
  calibrator->start_calibration_point(&target, 2);
  feed(1, {10, 10});
  feed(2, {10, 10});
  ASSERT_EQ(events.ends(), 1u);
  EXPECT_EQ(ZvFailureOf([&] { calibrator->end_calibration_point(); }).first, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZvFailureOf([&] { calibrator->add_calibration_data(frame(3)); }).first, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(events.ends(), 1u);
  EXPECT_EQ(collected(*calibrator, target), 2u);
}

TEST_F(AsyncCalibrator, AnInvalidPointStaysSubscribedAndSlidesItsWindow) {
  auto calibrator = create();
  const ZvPoint2d_struct target{10, 10};
  calibrator->start_calibration();
  calibrator->start_calibration_point(&target, 20);
  feed(1, {40, 40});  // the outlier
  for (std::uint64_t id = 2; id <= 20; ++id) feed(id, {10, 10.5});
  EXPECT_EQ(events.ends(), 0u);
  EXPECT_EQ(collected(*calibrator, target), 19u);
  feed(21, {10, 10.5});
  EXPECT_EQ(events.ends(), 1u);
  EXPECT_EQ(collected(*calibrator, target), 20u);
}

TEST_F(AsyncCalibrator, TheNextPointStartedFromTheEndOfPointCallbackIsFollowed) {
  auto calibrator = create();
  // Four corners, each started from the callback of the one before; then
  // the fit and a saved model that loads back.
  const std::vector<ZvPoint2d_struct> targets = {{0, 0}, {10, 0}, {0, 10}, {10, 10}};
  std::size_t next = 1;
  events.onEndOfPoint = [&] {
    if (next < targets.size()) calibrator->start_calibration_point(&targets[next++], 3);
  };
  calibrator->start_calibration();
  calibrator->start_calibration_point(&targets[0], 3);
  std::uint64_t id = 1;
  for (const auto& t : targets) {
    for (int i = 0; i < 3; ++i) feed(id++, {t.x + 1, t.y + 2});
  }
  ASSERT_EQ(events.ends(), 4u);
  calibrator->end_calibration();
  feed(id++, {1, 2});  // nothing follows after the end

  std::vector<std::uint8_t> model(calibrator->get_calibration_model_size());
  calibrator->get_calibration_model(model.data(), model.size());
  auto loaded = BaseCalibrator::load_calibrator_from_model(model.data(), model.size());
  auto record = testing::gaze_record(6, 7);
  loaded->calibrate_point(record);
  EXPECT_NEAR(record->get_calib_estimation(0).x, 5.0, 1e-9);
  EXPECT_NEAR(record->get_calib_estimation(0).y, 5.0, 1e-9);
}

TEST_F(AsyncCalibrator, TheBlinkThresholdFollowsTheEstimatorsBlinkEvents) {
  auto calibrator = create(500);
  auto& wrapper = dynamic_cast<AsyncCalibratorHandlerImpl&>(*calibrator);
  calibrator->start_calibration();
  calibrator->start_calibration();  // still one subscription
  for (std::uint64_t t = 100; t <= 1400; t += 100) blinkScript.insert(t);
  for (std::uint64_t t = 100; t <= 2400; t += 100) feed(t, {0, 0});
  EXPECT_DOUBLE_EQ(wrapper.blink_threshold(), 0.95);
}

TEST_F(AsyncCalibrator, AWrapperDestroyedWhileSubscribedIsNoLongerCalled) {
  auto calibrator = create();
  const ZvPoint2d_struct target{10, 10};
  calibrator->start_calibration();
  calibrator->start_calibration_point(&target, 2);
  feed(1, {10, 10});
  calibrator.reset();
  feed(2, {10, 10});
  feed(3, {10, 10});
  EXPECT_EQ(events.ends(), 0u);
}

// Two calibrators over one estimator, as when a user cancels a calibration
// and a new one starts before the old one is released: whatever the first
// does with its own subscriptions, the second's points still end and its
// blink threshold still follows the estimator.
TEST_F(AsyncCalibrator, EachCalibratorKeepsItsOwnSubscriptions) {
  // A's corners lie far from B's point: B's window slides over their frames
  // without accepting them.
  const std::vector<ZvPoint2d_struct> corners = {{0, 0}, {20, 0}, {0, 20}, {20, 20}};
  const ZvPoint2d_struct onB{10, 10};
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<BaseCalibrator>& a, std::uint64_t& id)> act;
  };
  const Case cases[] = {
      {"A's point ended", [](std::shared_ptr<BaseCalibrator>&, std::uint64_t&) {}},
      {"A released mid-point",
       [&](std::shared_ptr<BaseCalibrator>& a, std::uint64_t& id) {
         a->start_calibration_point(&corners[1], 3);
         feed(id++, {21, 2});
         a.reset();
       }},
      {"A's calibration ended",
       [&](std::shared_ptr<BaseCalibrator>& a, std::uint64_t& id) {
         for (std::size_t c = 1; c < corners.size(); ++c) {
           a->start_calibration_point(&corners[c], 3);
           for (int i = 0; i < 3; ++i) feed(id++, {corners[c].x + 1, corners[c].y + 2});
         }
         a->end_calibration();
       }},
      {"A reset", [](std::shared_ptr<BaseCalibrator>& a, std::uint64_t&) { a->reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.reset();
    blinkScript.clear();
    auto a = create();
    auto b = create(500, on_end_of_point_second);
    a->start_calibration();
    b->start_calibration();
    a->start_calibration_point(&corners[0], 3);
    b->start_calibration_point(&onB, 3);
    std::uint64_t id = 1;
    for (int i = 0; i < 3; ++i) feed(id++, {1, 2});
    ASSERT_EQ(events.ends(), 1u);
    c.act(a, id);

    for (int i = 0; i < 3; ++i) feed(id++, {10, 10.5});
    EXPECT_EQ(events.endsOfSecond, 1u);
    b->start_calibration_point(&onB, 2);
    for (int i = 0; i < 2; ++i) feed(id++, {10, 10.5});
    EXPECT_EQ(events.endsOfSecond, 2u);

    // Closures from 100 to 1400 ms raise B's threshold twice.
    const std::uint64_t from = (id / 100 + 1) * 100;
    for (std::uint64_t t = from + 100; t <= from + 1400; t += 100) blinkScript.insert(t);
    for (std::uint64_t t = from + 100; t <= from + 2400; t += 100) feed(t, {0, 0});
    EXPECT_DOUBLE_EQ(dynamic_cast<AsyncCalibratorHandlerImpl&>(*b).blink_threshold(), 0.95);
  }
}

// From inside the end-of-point callback a point of one frame is started and
// its frame added: that completes it, the add succeeds, and the point's own
// callback comes once the current one has returned.
TEST_F(AsyncCalibrator, APointCompletedInsideTheEndOfPointCallbackIsAnnouncedAfterIt) {
  auto calibrator = create();
  const ZvPoint2d_struct target{10, 10};
  const ZvPoint2d_struct next{12, 10};
  bool addedInside = false;
  events.onEndOfPoint = [&] {
    if (addedInside) return;
    addedInside = true;
    calibrator->start_calibration_point(&next, 1);
    EXPECT_NO_THROW(calibrator->add_calibration_data(testing::gaze_record(12, 10.5)));
    EXPECT_EQ(events.ends(), 1u);  // not yet: this callback is still running
  };
  calibrator->start_calibration();
  calibrator->start_calibration_point(&target, 2);
  feed(1, {10, 10.5});
  feed(2, {10, 10.5});
  ASSERT_TRUE(events.wait_for([] { return events.endsOfPoint.size() == 2; }));
  EXPECT_EQ(events.endsOfPoint, (std::vector<bool>{true, true}));
  EXPECT_EQ(events.mostInside, 1);
  EXPECT_EQ(collected(*calibrator, next), 1u);

  // The same from a caller's own add, whose callbacks run on its thread.
  events.reset();
  addedInside = false;
  events.onEndOfPoint = [&] {
    if (addedInside) return;
    addedInside = true;
    calibrator->start_calibration_point(&next, 1);
    calibrator->add_calibration_data(testing::gaze_record(12, 10.5));
  };
  calibrator->start_calibration_point(&target, 1);
  EXPECT_NO_THROW(calibrator->add_calibration_data(testing::gaze_record(10, 10.5)));
  EXPECT_EQ(events.endsOfPoint.size(), 2u);
  EXPECT_EQ(events.mostInside, 1);
}

}  // namespace
}  // namespace zolvex::calibration
