// The asynchronous estimator: stage threads joined by dropping queues,
// events to callbacks in stage order, errors per frame, the blink events'
// debouncing, start and stop of the threads, and the whole road on scripted
// landmarks with the generated resources.

#include "zolvex/pipeline/async_estimator.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/log_capture.h"
#include "../pipeline/stage_test_util.h"
#include "estimator_fixture.h"
#include "support/tempDir.h"
#include "zolvex/pipeline/filter_stages.h"

namespace zolvex {
namespace {

using testing::grey_record;
using testing::kPoseB;
using testing::kResources;
using testing::ScriptedFace;
using testing::thrown_by;

// What the callbacks saw. Callbacks are plain function pointers, so the
// record is global; every test starts with reset().
struct Events {
  // Guards every vector below, because callbacks arrive on pipeline threads while the test reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;  // "<kind>:<time stamp>"
  std::vector<std::pair<ZvHeadPose_struct, double>> poses;
  std::vector<std::pair<ZvPoint2d_struct, double>> gaze;
  std::vector<std::pair<bool, double>> isBlink;
  std::vector<double> blinks;
  std::vector<std::tuple<ZvStatus_enum, std::string, double>> errors;
  std::vector<std::pair<std::shared_ptr<DataRecord>, ZvPoint2d_struct>> finished;  // record, estimate then

  // Called from each fixture's SetUp, so events from an earlier test do not leak in.
  void reset() {
    std::lock_guard lock(mutex);
    order.clear();
    poses.clear();
    gaze.clear();
    isBlink.clear();
    blinks.clear();
    errors.clear();
    finished.clear();
  }
  // Changes the data under the lock and notifies only after releasing it. Waiters then check their
  // predicate with the change in place.
  template <typename Fn>
  void add(Fn&& fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    changed.notify_all();
  }
  // A guard against a hang, not a measure of speed.
  template <typename Pred>
  bool wait_for(Pred&& pred) {
    std::unique_lock lock(mutex);
    // Returns the predicate's last value: false only if 60 seconds pass without it holding. The
    // predicate always runs with the mutex held.
    return changed.wait_for(lock, std::chrono::seconds(60), pred);
  }
};
// The single global record that every callback below writes to.
Events events;

// The time stamp is truncated to int, so 5.0 gives "pose:5"; the stamps used here are whole
// numbers.
std::string tag(const char* kind, double t) { return std::string(kind) + ":" + std::to_string(static_cast<int>(t)); }

// The events of one frame, in the order they came. Frames overlap in
// different stages, so only each frame's own order is fixed.
std::vector<std::string> of_frame(const std::vector<std::string>& order, int t) {
  // The suffix includes the colon. For frame 1 it is ":1", so "gazeA:11" is not taken;
  // of_frame({"pose:1", "gazeA:11", "error:1"}, 1) gives {"pose", "error"}.
  const std::string suffix = ":" + std::to_string(t);
  std::vector<std::string> kept;
  for (const auto& entry : order)
    if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
      kept.push_back(entry.substr(0, entry.size() - suffix.size()));
  return kept;
}

// Each callback stores its data and a tag in order under one lock, so order follows arrival across
// threads.
void on_pose(ZvHeadPose_struct pose, double t) {
  events.add([&] {
    events.poses.push_back({pose, t});
    events.order.push_back(tag("pose", t));
  });
}
void on_gaze(ZvPoint2d_struct point, double t) {
  events.add([&] {
    events.gaze.push_back({point, t});
    events.order.push_back(tag("gazeA", t));
  });
}
void on_gaze_second(ZvPoint2d_struct, double t) { events.add([&] { events.order.push_back(tag("gazeB", t)); }); }
// Blink events go only into blinks, never into order, so the order checks list pose, is_blink,
// gaze and error events only.
void on_blink(double t) { events.add([&] { events.blinks.push_back(t); }); }
void on_error(ZvErrorStatus_struct status, double t) {
  events.add([&] {
    events.errors.emplace_back(status.status, status.message, t);
    events.order.push_back(tag("error", t));
  });
}
void on_is_blink(bool blink, double t) {
  events.add([&] {
    events.isBlink.push_back({blink, t});
    events.order.push_back(tag(blink ? "blink" : "open", t));
  });
}
// The estimate is copied when the callback runs. The record's own estimate changes afterwards, as
// the later checks on finished show, so both are kept.
void on_record(std::shared_ptr<DataRecord> record) {
  const ZvPoint2d_struct estimate = record->get_estimation(0);
  events.add([&] { events.finished.push_back({record, estimate}); });
}

// A record with a small image whose time stamp is its id.
std::shared_ptr<DataRecord> frame(std::uint64_t id) {
  // An 8x8 BGR image of zeros. The id is both the record id and the image timestamp, and the
  // timestamp is what the callbacks report.
  auto record = DataRecord::create_data_record(1, id);
  std::vector<std::uint8_t> pixels(8 * 8 * 3, 0);
  ZvImage_struct image{8, 8, pixels.data(), ZV_IMAGE_FORMAT_BGR, static_cast<double>(id)};
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR,
                         ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
  return record;
}

// Stage 1 stand-in: stores a face whose pose x is the record id; while
// closed, the first record it takes waits inside the stage.
class LatchStage : public DataAction {
 public:
  explicit LatchStage(bool closed) : closed_(closed) {}
  // Logs the id and wakes wait_entered before blocking, so the test can tell a record has entered
  // even while the latch holds it.
  void apply(std::shared_ptr<DataRecord> record) override {
    std::unique_lock lock(mutex_);
    applied_.push_back(record->get_record_id());
    changed_.notify_all();
    // Waits with mutex_ released; while closed, the stage thread stays here until open() is
    // called.
    changed_.wait(lock, [&] { return !closed_; });
    auto face = AlgoProcessedData::create_algo_processed_data();
    face->set_head_pose(ZvHeadPose_struct{static_cast<float>(record->get_record_id()), 0, 500, 0, 0, 0});
    record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 1, face);
    // The face is stored before the throw, yet the expected events for this frame are an error and
    // nothing else.
    if (record->get_record_id() == kFaceless) {
      throw ZvException("No face", ZV_STATUS_NO_FACE);
    }
  }
  std::string get_name() override { return "latch"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}

  void wait_entered(std::size_t count) {
    std::unique_lock lock(mutex_);
    // ASSERT in a void helper returns only from the helper; the test itself goes on after the
    // failure is recorded.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return applied_.size() >= count; }));
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  std::vector<std::uint64_t> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }

  static constexpr std::uint64_t kFaceless = 1000;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_;
  std::vector<std::uint64_t> applied_;
};

// Blink stand-in: records with an id in the set blink.
class BlinkStub : public DataAction {
 public:
  explicit BlinkStub(std::set<std::uint64_t> blinking = {}) : blinking_(std::move(blinking)) {}
  // Throws ZV_STATUS_BLINK_DETECTED for ids in blinking_, which the pipeline reports as a blink
  // frame.
  void apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t) override {
    if (blinking_.count(record->get_record_id())) throw ZvException("blink", ZV_STATUS_BLINK_DETECTED);
  }
  std::string get_name() override { return "blink stub"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}

 private:
  std::set<std::uint64_t> blinking_;
};

// Gaze stand-in: the estimate is (10 * id, 5).
class GazeStub : public DataAction {
 public:
  void apply(std::shared_ptr<DataRecord> record) override {
    // x is 10 times the id, so a check can recover the frame from the point; frame 2 gives 20.
    record->set_estimation({10.0 * static_cast<double>(record->get_record_id()), 5.0}, 0);
  }
  std::string get_name() override { return "gaze stub"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}
};

// Puts the given first stage together with the blink and gaze stubs and a Kalman smoothing filter.
// The filter is why a record's final estimate differs from the point the gaze events carry.
AsyncStageParts stub_parts(std::shared_ptr<DataAction> first, std::set<std::uint64_t> blinking = {}) {
  AsyncStageParts parts;
  parts.preprocessing = std::move(first);
  parts.blink = std::make_shared<BlinkStub>(std::move(blinking));
  parts.gaze = std::make_shared<GazeStub>();
  parts.smoothing = SmoothingFilter::create_kalman_filter(5.0, 100.0);
  return parts;
}

class AsyncPipeline : public ::testing::Test {
 protected:
  // Clears the global events so each test starts empty.
  void SetUp() override { events.reset(); }
};

TEST_F(AsyncPipeline, AFloodKeepsTheFrameInProgressAndTheFiveNewest) {
  auto latch = std::make_shared<LatchStage>(true);
  auto pipeline = std::make_shared<AsyncPipelineImpl>(stub_parts(latch));
  pipeline->register_gaze_callback(on_gaze);
  pipeline->register_on_error(on_error);
  // Frame 1 is held in stage 1 by the closed latch while frames 2 to 20 arrive; the queue in front
  // keeps only the five newest, 16 to 20.
  pipeline->apply(frame(1));
  latch->wait_entered(1);
  for (std::uint64_t id = 2; id <= 20; ++id) pipeline->apply(frame(id));
  latch->open();
  // Six records enter stage 1 in all: frame 1 plus the five that were kept.
  latch->wait_entered(6);
  pipeline.reset();  // joins: nothing else can arrive

  EXPECT_EQ(latch->applied(), (std::vector<std::uint64_t>{1, 16, 17, 18, 19, 20}));
  // The later queues drop as well when their stage lags, so the events are
  // an ordered part of what stage 1 passed on.
  const std::vector<double> passed = {1, 16, 17, 18, 19, 20};
  // next only moves forward as each gaze event is matched, so the events must appear in the order
  // of the passed ids, each with x equal to 10 * t.
  auto next = passed.begin();
  for (const auto& [point, t] : events.gaze) {
    next = std::find(next, passed.end(), t);
    ASSERT_NE(next, passed.end()) << t;
    EXPECT_EQ(point.x, 10 * t);
  }
  EXPECT_TRUE(events.errors.empty());
}

TEST_F(AsyncPipeline, EventsInStageAndRegistrationOrderWithTheUnsmoothedPoint) {
  auto pipeline = std::make_shared<AsyncPipelineImpl>(stub_parts(std::make_shared<LatchStage>(false)));
  pipeline->register_headpose_callback(on_pose);
  pipeline->register_is_blink_callback(on_is_blink);
  pipeline->register_gaze_callback(on_gaze);
  pipeline->register_gaze_callback(on_gaze_second);
  pipeline->register_calibrator_callback(on_record);
  for (std::uint64_t id = 1; id <= 2; ++id) pipeline->apply(frame(id));
  // Waits until the calibrator callback has run for both frames.
  ASSERT_TRUE(events.wait_for([] { return events.finished.size() == 2; }));

  const std::vector<std::string> expected = {"pose", "open", "gazeA", "gazeB"};
  {
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(of_frame(events.order, 1), expected);
    EXPECT_EQ(of_frame(events.order, 2), expected);
    // Pose x carries the record id that LatchStage stored, so 2 for frame 2.
    EXPECT_EQ(events.poses[1].first.x, 2.f);
    // Frame 2: the events carry the network's point, the record ends up
    // with the smoothed one.
    EXPECT_EQ(events.gaze[1].first.x, 20.0);
    EXPECT_EQ(events.finished[1].second.x, 20.0);
  }
  // With the is_blink and calibrator callbacks reset, frame 3 is expected to give only pose and
  // the two gaze events.
  pipeline->reset_is_blink_callback();
  pipeline->reset_calibrator_callback();
  pipeline->apply(frame(3));
  // 2 * 4 entries for frames 1 and 2, plus 3 for frame 3, makes 11, so frame 3 is fully through.
  ASSERT_TRUE(events.wait_for([&] { return events.order.size() == 2 * expected.size() + 3; }));
  pipeline.reset();
  EXPECT_EQ(of_frame(events.order, 3), (std::vector<std::string>{"pose", "gazeA", "gazeB"}));
  // isBlink and finished keep only their entries from frames 1 and 2.
  EXPECT_EQ(events.isBlink.size(), 2u);
  ASSERT_EQ(events.finished.size(), 2u);
  EXPECT_LT(events.finished[1].first->get_estimation(0).x, 20.0);  // smoothed towards frame 1
}

TEST_F(AsyncPipeline, AFailingFrameReachesOnlyTheErrorCallbacks) {
  // Frame 2 is in the BlinkStub's set, so it counts as a blink frame.
  auto pipeline = std::make_shared<AsyncPipelineImpl>(stub_parts(std::make_shared<LatchStage>(false), {2}));
  pipeline->register_headpose_callback(on_pose);
  pipeline->register_is_blink_callback(on_is_blink);
  pipeline->register_gaze_callback(on_gaze);
  pipeline->register_on_error(on_error);
  // Id 1000 makes LatchStage throw ZV_STATUS_NO_FACE.
  pipeline->apply(frame(LatchStage::kFaceless));
  pipeline->apply(frame(2));
  pipeline->apply(frame(3));
  // Frame 3 is the only frame that reaches gaze, so its gaze event means it has passed through the
  // stages.
  ASSERT_TRUE(events.wait_for([] { return !events.gaze.empty(); }));
  pipeline.reset();

  EXPECT_EQ(of_frame(events.order, 1000), std::vector<std::string>{"error"});
  // A blink frame still gets its pose and is_blink events before the error, and no gaze.
  EXPECT_EQ(of_frame(events.order, 2), (std::vector<std::string>{"pose", "blink", "error"}));
  EXPECT_EQ(of_frame(events.order, 3), (std::vector<std::string>{"pose", "open", "gazeA"}));
  ASSERT_EQ(events.errors.size(), 2u);
  // Both errors carry the same generic message, with the failing stage's status and the frame's
  // timestamp.
  EXPECT_EQ(events.errors[0], std::make_tuple(ZV_STATUS_NO_FACE, std::string("Failed to estimate."), 1000.0));
  EXPECT_EQ(events.errors[1], std::make_tuple(ZV_STATUS_BLINK_DETECTED, std::string("Failed to estimate."), 2.0));
}

TEST_F(AsyncPipeline, DestructionReleasesAFrameBlockedInAStage) {
  { AsyncPipelineImpl idle(stub_parts(std::make_shared<LatchStage>(false))); }  // never fed

  // Frame 1 blocks in the closed latch and frame 2 waits behind it. Destruction runs on another
  // thread because it cannot finish until open() lets frame 1 leave the stage.
  auto latch = std::make_shared<LatchStage>(true);
  auto pipeline = std::make_shared<AsyncPipelineImpl>(stub_parts(latch));
  pipeline->register_gaze_callback(on_gaze);
  pipeline->apply(frame(1));
  pipeline->apply(frame(2));
  latch->wait_entered(1);
  std::thread destroying([&] { pipeline.reset(); });
  latch->open();
  destroying.join();
  // The pipeline was destroyed and reset has returned.
  EXPECT_FALSE(pipeline);
}

TEST_F(AsyncPipeline, AThreadThatFailsToStartStopsTheOthers) {
  auto parts = stub_parts(std::make_shared<LatchStage>(false));
  int started = 0;
  // spawn replaces thread creation; the third call throws the way std::thread does when resources
  // run out.
  parts.spawn = [&](std::function<void()> body) {
    if (++started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  // Two running threads left unjoined would end the process here.
  EXPECT_THROW(AsyncPipelineImpl pipeline(std::move(parts)), std::system_error);
  // No further thread is started after the failure.
  EXPECT_EQ(started, 3);
}

// Records every state its subject takes.
template <typename T>
class Recorder : public Observer {
 public:
  explicit Recorder(std::shared_ptr<Subject<T>> subject) : subject_(subject) {}
  // The subject is held weakly and locked in update, so the subject must still be alive while it
  // notifies.
  void update() override { states.push_back(subject_.lock()->get_state()); }
  void unsubscribe() override {}
  std::vector<T> states;

 private:
  std::weak_ptr<Subject<T>> subject_;
};

class BlinkEvents : public ::testing::Test {
 protected:
  // The recorders are attached in the constructor, before make builds the action.
  BlinkEvents() {
    blink->attach(blinks);
    isBlink->attach(flags);
  }

  void make(std::uint64_t closeMs, std::uint64_t openMs) {
    BlinkAsyncConfig config;
    config.type = 0x20;
    config.blink_close_ms = closeMs;
    config.blink_open_ms = openMs;
    // The last argument is the clock. The lambda returns now, which run sets in nanoseconds from
    // the given milliseconds, so each test controls time exactly.
    action = AsyncDataAction::create_async_data_action(blink, isBlink, &config, stage, [this] { return now; });
  }
  // Runs one frame (closed or open eyes) at the given millisecond.
  void run(bool closed, std::int64_t ms, double t) {
    now = ms * 1000000;
    stage->closed = closed;
    // thrown_by reports the status a call throws; for an open frame the expected status is
    // ZV_STATUS_SUCCESS.
    const auto failure = thrown_by([&] { action->apply(frame(static_cast<std::uint64_t>(t))); });
    EXPECT_EQ(failure.status, closed ? ZV_STATUS_BLINK_DETECTED : ZV_STATUS_SUCCESS);
  }

  // The test flips closed for each frame; when it is set, the stage throws
  // ZV_STATUS_BLINK_DETECTED.
  struct EyesStage : DataAction {
    bool closed = false;
    void apply_on_source(std::shared_ptr<DataRecord>, std::uint32_t) override {
      if (closed) throw ZvException("closed", ZV_STATUS_BLINK_DETECTED);
    }
    std::string get_name() override { return "eyes"; }
    void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}
  };

  // The time the action reads, in nanoseconds.
  std::int64_t now = 0;
  std::shared_ptr<EyesStage> stage = std::make_shared<EyesStage>();
  std::shared_ptr<BlinkSubject> blink = std::make_shared<BlinkSubject>();
  std::shared_ptr<IsBlinkSubject> isBlink = std::make_shared<IsBlinkSubject>();
  std::shared_ptr<Recorder<double>> blinks = std::make_shared<Recorder<double>>(blink);
  std::shared_ptr<Recorder<std::pair<bool, double>>> flags = std::make_shared<Recorder<std::pair<bool, double>>>(isBlink);
  std::shared_ptr<AsyncDataAction> action;
};

TEST_F(BlinkEvents, ABlinkIsReportedOnceItLastedLongEnough) {
  make(100, 50);
  run(false, 1000, 1);  // open: remembered at 1000 ms
  run(true, 1050, 2);   // closing
  run(true, 1100, 3);   // 100 ms: not more than 100
  run(true, 1101, 4);   // reported
  run(true, 1200, 5);   // still closed: nothing new
  // Only frame 4 reaches the blink subject, while is_blink publishes the state of every frame.
  EXPECT_EQ(blinks->states, std::vector<double>{4});
  const std::vector<std::pair<bool, double>> expected = {{false, 1}, {true, 2}, {true, 3}, {true, 4}, {true, 5}};
  EXPECT_EQ(flags->states, expected);
}

TEST_F(BlinkEvents, ShortClosuresAndReopening) {
  // With blink_close_ms 0, a closure any time after the last open frame is a blink. blink_open_ms
  // 50 decides whether reopened eyes count as open again.
  make(0, 50);
  run(false, 1000, 1);
  run(true, 1000, 2);   // closing
  run(false, 1000, 3);  // too short: open again
  run(true, 1001, 4);   // closing
  run(true, 1001, 5);   // 1 ms since the last open frame: reported
  run(false, 1020, 6);  // reopening
  run(true, 1030, 7);   // closed again within blink_open_ms: a new blink at once
  run(false, 1040, 8);  // reopening
  run(false, 1081, 9);  // 51 ms: open
  run(true, 1090, 10);  // closing, not reported
  // Frames 5 and 7 are the two blinks. Frame 10 closes after frame 9 was accepted as open, so it
  // only starts a new closing.
  EXPECT_EQ(blinks->states, (std::vector<double>{5, 7}));
}

TEST_F(BlinkEvents, OtherFailuresPublishNothing) {
  struct Broken : EyesStage {
    void apply_on_source(std::shared_ptr<DataRecord>, std::uint32_t) override {
      throw ZvException("broken", ZV_STATUS_FAILURE);
    }
  };
  // Replaced before make, so the action wraps the failing stage.
  stage = std::make_shared<Broken>();
  make(0, 0);
  // The failure passes through with its own status.
  EXPECT_EQ(thrown_by([&] { action->apply(frame(1)); }).status, ZV_STATUS_FAILURE);
  // A failure other than ZV_STATUS_BLINK_DETECTED publishes no is_blink state.
  EXPECT_TRUE(flags->states.empty());
}

TEST(AsyncPublishers, OneEventPerSourceAndFormatInFormatOrder) {
  auto poses = std::make_shared<HeadPoseSubject>();
  auto gaze = std::make_shared<GazeSubject>();
  auto poseLog = std::make_shared<Recorder<std::pair<ZvHeadPose_struct, double>>>(poses);
  auto gazeLog = std::make_shared<Recorder<std::pair<ZvPoint2d_struct, double>>>(gaze);
  poses->attach(poseLog);
  gaze->attach(gazeLog);
  auto record = DataRecord::create_data_record(1, 9);
  std::vector<std::uint8_t> pixels(8 * 8 * 3, 0);
  // Y8 is added before BGR and has the later timestamp, yet the events come BGR first, so the
  // publishing order follows the format and not the order of insertion.
  for (auto [format, t] : {std::pair{ZV_IMAGE_FORMAT_Y8, 2.0}, std::pair{ZV_IMAGE_FORMAT_BGR, 1.0}}) {
    ZvImage_struct image{8, 8, pixels.data(), format, t};
    record->set_image_data(0, format, ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
    auto face = AlgoProcessedData::create_algo_processed_data();
    face->set_head_pose(ZvHeadPose_struct{static_cast<float>(t), 0, 0, 0, 0, 0});
    record->add_algo_data(0, format, 4, face);
  }
  record->set_estimation({3, 4}, 0);
  AsyncDataAction::create_async_data_action(poses, nullptr)->apply(record);
  AsyncDataAction::create_async_data_action(gaze, nullptr)->apply(record);
  ASSERT_EQ(poseLog->states.size(), 2u);
  EXPECT_EQ(poseLog->states[0].second, 1.0);  // BGR first
  EXPECT_EQ(poseLog->states[0].first.x, 1.f);
  EXPECT_EQ(poseLog->states[1].second, 2.0);
  ASSERT_EQ(gazeLog->states.size(), 2u);
  // The single estimate set on source 0 is published once for each format, so both gaze events
  // carry (3, 4).
  EXPECT_EQ(gazeLog->states[1].first.y, 4.0);
}

// The whole road: the generated networks behind scripted landmarks.
class AsyncEstimator : public ::testing::Test {
 protected:
  void SetUp() override { events.reset(); }

  // Builds the real asynchronous estimator from the generated resources. The cast fails, and
  // EXPECT_TRUE reports it, if the factory returns another implementation.
  std::shared_ptr<AsyncEstimatorImpl> make(const ZvEstimatorConfig_struct* config = nullptr) {
    auto estimator = std::dynamic_pointer_cast<AsyncEstimatorImpl>(
        Estimator::create_estimator(ZV_ESTIMATOR_ASYNC, kResources, config));
    EXPECT_TRUE(estimator);
    return estimator;
  }
  // Supplies the scripted landmarks; set_faces switches between one face and none.
  ScriptedFace face;
};

TEST_F(AsyncEstimator, ResultsErrorsAndBlinksOfRealFrames) {
  LogCapture log;
  auto estimator = make();
  EXPECT_EQ(estimator->get_estimator_type(), ZV_ESTIMATOR_ASYNC);
  EXPECT_EQ(estimator->expected_number_of_references(), 0u);
  estimator->register_headpose_callback(on_pose);
  estimator->register_gaze_callback(on_gaze);
  estimator->register_is_blink_callback(on_is_blink);
  estimator->register_blink_callback(on_blink);
  estimator->register_calibrator_callback(on_record);
  estimator->register_on_error(on_error);
  // Each registration is expected to log its own info line.
  for (const char* line : {"Callback registered on head pose estimation events.",
                           "Callback registered on gaze estimation events.", "Callback registered on is_blink events.",
                           "Callback registered on blink estimation events.",
                           "Calibrator registered on estimation events.", "Callback registered on error events."})
    EXPECT_NE(log.text().find(std::string("info ") + line), std::string::npos) << line;

  auto first = grey_record(128, 1, ZV_IMAGE_FORMAT_BGR, 5.0, 1);
  // estimate returns the record it was given; the results arrive through the callbacks.
  EXPECT_EQ(estimator->estimate(first), first);
  ASSERT_TRUE(events.wait_for([] { return events.finished.size() == 1; }));
  {
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.poses.size(), 1u);
    EXPECT_NEAR(events.poses[0].first.z, kPoseB.t[2], 0.05);
    EXPECT_NEAR(events.poses[0].first.y_angle, kPoseB.r[1], 1e-3);
    EXPECT_EQ(events.poses[0].second, 5.0);
    ASSERT_EQ(events.gaze.size(), 1u);
    EXPECT_NEAR(events.gaze[0].first.x, 20 + 10 + 128 / 255.0 + 0.5, 2e-3);
    EXPECT_EQ(events.isBlink, (std::vector<std::pair<bool, double>>{{false, 5.0}}));
  }

  // Closed eyes (grey 100: blink probability 0.61), then a frame without a
  // face, then a good frame to know the others are through.
  estimator->process_frame(grey_record(100, 1, ZV_IMAGE_FORMAT_BGR, 6.0, 2));
  // Each error is awaited before the face script changes, so the landmarks change only between
  // frames.
  ASSERT_TRUE(events.wait_for([] { return events.errors.size() == 1; }));
  face.set_faces(0);
  estimator->process_frame(grey_record(128, 1, ZV_IMAGE_FORMAT_BGR, 7.0, 3));
  ASSERT_TRUE(events.wait_for([] { return events.errors.size() == 2; }));
  face.set_faces(1);
  estimator->process_frame(grey_record(128, 1, ZV_IMAGE_FORMAT_BGR, 8.0, 4));
  ASSERT_TRUE(events.wait_for([] { return events.finished.size() == 2; }));
  estimator.reset();

  EXPECT_EQ(events.errors[0], std::make_tuple(ZV_STATUS_BLINK_DETECTED, std::string("Failed to estimate."), 6.0));
  EXPECT_EQ(events.errors[1], std::make_tuple(ZV_STATUS_NO_FACE, std::string("Failed to estimate."), 7.0));
  // The blink frame gets no gaze and the faceless frame gets nothing but an error. Blink events
  // are missing because on_blink adds no tag.
  const std::vector<std::string> expected = {"pose:5", "open:5",  "gazeA:5", "pose:6",  "blink:6",
                                             "error:6", "error:7", "pose:8",  "open:8", "gazeA:8"};
  EXPECT_EQ(events.order, expected);
  EXPECT_EQ(events.blinks, std::vector<double>{});  // a single closed frame is not a blink yet
}

TEST_F(AsyncEstimator, TheBlinkThresholdReachesTheBlinkStage) {
  auto estimator = make();
  estimator->register_is_blink_callback(on_is_blink);
  // With the threshold at 0.7, the closed-eye frame's probability stays below it, so is_blink
  // reports open.
  estimator->set_blink_probability_threshold(0.7);
  estimator->process_frame(grey_record(100, 1, ZV_IMAGE_FORMAT_BGR, 1.0, 1));
  ASSERT_TRUE(events.wait_for([] { return events.isBlink.size() == 1; }));
  estimator.reset();
  EXPECT_EQ(events.isBlink[0], std::make_pair(false, 1.0));
}

TEST_F(AsyncEstimator, DumpsFinishedRecordsOnly) {
  tarsin::testing::TempDir dir("async-dump");
  auto estimator = make();
  estimator->register_calibrator_callback(on_record);
  // Dump mode at CSV level writes CSV files for the stages into dir.
  estimator->set_dump_mode(true, {dir.path().c_str(), ZV_DEBUG_LEVEL_CSV});
  estimator->process_frame(grey_record(128, 1, ZV_IMAGE_FORMAT_BGR, 1.0, 7));
  estimator->process_frame(grey_record(128, 1, ZV_IMAGE_FORMAT_BGR, 2.0, 8));
  // Frame 8 in the calibrator callback: frame 7 has left the gaze stage.
  ASSERT_TRUE(events.wait_for([] { return events.finished.size() == 2; }));
  estimator.reset();
  const auto lines = testing::read_lines(dir / "gaze_assessor.csv");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "record_id,source_id,x,y");
  // The first data row belongs to record 7, source 0.
  EXPECT_EQ(lines[1].rfind("7,0,", 0), 0u);
  EXPECT_GE(testing::read_lines(dir / "kalman_filter.csv").size(), 2u);
}

TEST_F(AsyncEstimator, TheAsynchronousKindBuildsTheStagedPipeline) {
  const auto pipeline = std::dynamic_pointer_cast<AsyncPipelineImpl>(Pipeline::create_pipeline(0xC0, nullptr, kResources));
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->get_name(), "Async Pipeline");
  EXPECT_EQ(pipeline->stages().size(), 3u);
}

TEST_F(AsyncEstimator, RegistrationNeedsTheStagedPipeline) {
  auto estimator = make();
  // Replaces the staged pipeline with an empty plain one. Every registration and reset must now
  // throw ZV_STATUS_NOT_SUPPORTED, while estimate still runs the new pipeline.
  estimator->set_pipeline(Pipeline::create_pipeline(std::vector<std::shared_ptr<DataAction>>{}));
  const std::function<void()> calls[] = {
      [&] { estimator->register_headpose_callback(on_pose); },
      [&] { estimator->register_gaze_callback(on_gaze); },
      [&] { estimator->register_blink_callback(on_blink); },
      [&] { estimator->register_is_blink_callback(on_is_blink); },
      [&] { estimator->register_calibrator_callback(on_record); },
      [&] { estimator->register_on_error(on_error); },
      [&] { estimator->reset_is_blink_callback(); },
      [&] { estimator->reset_calibrator_callback(); },
  };
  for (const auto& call : calls) {
    const auto failure = thrown_by(call);
    EXPECT_EQ(failure.status, ZV_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(failure.message, "Not supported for this pipeline");
  }
  auto record = grey_record(128);
  EXPECT_EQ(estimator->estimate(record), record);  // the replacement runs
}

TEST_F(AsyncEstimator, ADestroyedEstimatorReleasesItsStages) {
  // Clears the fake's call log, so count_calls below counts only this estimator's release.
  zld::fake::clear_calls();
  auto estimator = make();
  std::vector<std::weak_ptr<DataAction>> stages;
  // Collects a weak reference to each stage, descending into nested PipelineImpl stages.
  std::function<void(const std::shared_ptr<DataAction>&)> collect = [&](const std::shared_ptr<DataAction>& stage) {
    stages.push_back(stage);
    if (auto pipeline = std::dynamic_pointer_cast<PipelineImpl>(stage))
      for (const auto& inner : pipeline->stages()) collect(inner);
  };
  collect(estimator->pipeline());
  EXPECT_GT(stages.size(), 10u);
  // One live handle while the estimator exists. Destruction releases it exactly once and frees
  // every collected stage.
  EXPECT_EQ(zld::fake::live_handles(), 1);
  estimator.reset();
  EXPECT_EQ(zld::fake::live_handles(), 0);
  EXPECT_EQ(testing::count_calls("zld_release"), 1u);
  for (const auto& stage : stages) EXPECT_TRUE(stage.expired());
}

}  // namespace
}  // namespace zolvex
