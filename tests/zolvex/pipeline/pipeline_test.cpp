/*
 * Tests how pipelines run their stages. SpyStage objects append each call they receive to a vector
 * owned by the fixture, guarded by a mutex, so one list shows the order of calls across stages and
 * threads. They can also fail on demand. The tests cover stage order, how a failure stops the
 * pipeline and keeps its status, parallel per-source runs, dumps by debug level, and the timing
 * debug wrapper. They also check that the read/write contracts stages declare are enforced when a
 * pipeline is built.
 */
#include "zolvex/pipeline/pipeline.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/log_capture.h"
#include "../core/zv_test_util.h"

namespace zolvex {
namespace {

using Failure = std::pair<ZvStatus_enum, std::string>;

// Records calls as "<name>" or "<name>:<source>"; fails as configured.
class SpyStage : public DataAction {
 public:
  // calls and mutex are held by reference, so the stage must not outlive the fixture that owns
  // them.
  SpyStage(std::string name, std::vector<std::string>& calls, std::mutex& mutex)
      : name_(std::move(name)), calls_(calls), mutex_(mutex) {}

  // The name is noted before fail(), so a stage that throws still shows up in calls_. Only with
  // perSource_ set does it go on to DataAction::apply, which here yields one "name:source" entry
  // per source.
  void apply(std::shared_ptr<DataRecord> record) override {
    note(name_);
    fail();
    if (perSource_) {
      DataAction::apply(record);
    }
  }
  // onSource_ may block or throw, which lets the parallel test control each source's task.
  void apply_on_source(std::shared_ptr<DataRecord>, std::uint32_t source) override {
    note(name_ + ":" + std::to_string(source));
    if (onSource_) {
      onSource_(source);
    }
  }
  std::string get_name() override { return name_; }
  // The level is written as its number: ZV_DEBUG_LEVEL_CSV is noted as 1 and ZV_DEBUG_LEVEL_IMAGES
  // as 2.
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum level, std::string folder) override {
    note("dump " + name_ + " " + std::to_string(level) + " " + folder);
  }

  // Public so tests can set up failures. A non-success status_ is thrown before throwsStd_ is
  // looked at.
  ZvStatus_enum status_ = ZV_STATUS_SUCCESS;
  bool throwsStd_ = false;
  bool perSource_ = false;
  std::function<void(std::uint32_t)> onSource_;

 private:
  // Locked because a parallel pipeline calls apply_on_source from several threads at once.
  void note(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  void fail() {
    if (status_ != ZV_STATUS_SUCCESS) {
      throw ZvException(name_ + " failed", status_);
    }
    if (throwsStd_) {
      throw std::logic_error(name_ + " broke");
    }
  }
  std::string name_;
  std::vector<std::string>& calls_;
  std::mutex& mutex_;
};

// A stage that keeps the default apply_on_source.
class WholeRecordStage : public DataAction {
 public:
  std::string get_name() override { return "whole"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}
};

class PipelineTest : public ::testing::Test {
 protected:
  std::shared_ptr<SpyStage> Spy(const std::string& name) { return std::make_shared<SpyStage>(name, calls_, mutex_); }
  std::vector<std::string> calls_;
  std::mutex mutex_;
  // Captures every level from trace up; text() gives lines of the form "level message".
  LogCapture capture_{spdlog::level::trace};
};

TEST_F(PipelineTest, StagesRunInOrderOnceEach) {
  auto a = Spy("A");
  auto b = Spy("B");
  b->perSource_ = true;
  // A record with two sources, so B's per-source pass adds "B:0" and "B:1" after "B".
  Pipeline::create_pipeline({a, b})->apply(DataRecord::create_data_record(2u));
  EXPECT_EQ(calls_, (std::vector<std::string>{"A", "B", "B:0", "B:1"}));

  calls_.clear();
  // Neither the empty pipeline nor the parallel pipeline over zero sources records anything, not
  // even a's apply. The direct b->apply records only "B", because zero sources give no per-source
  // entries.
  Pipeline::create_pipeline({})->apply(DataRecord::create_data_record(1u));
  b->apply(DataRecord::create_data_record(0u));
  Pipeline::create_parallel_pipeline({a})->apply(DataRecord::create_data_record(0u));
  EXPECT_EQ(calls_, std::vector<std::string>{"B"});
}

TEST_F(PipelineTest, AFailingStageStopsThePipelineAndKeepsItsStatus) {
  auto a = Spy("A");
  auto b = Spy("B");
  auto c = Spy("C");
  b->status_ = ZV_STATUS_PUPIL_DETECTION_FAILED;
  const auto pipeline = Pipeline::create_pipeline({a, b, c});
  // The status survives, but the message becomes the pipeline's generic one, and stage C never
  // runs.
  EXPECT_EQ(ZvFailureOf([&] { pipeline->apply(DataRecord::create_data_record(1u)); }),
            Failure(ZV_STATUS_PUPIL_DETECTION_FAILED, "Failed to estimate."));
  EXPECT_EQ(calls_, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(capture_.text(), "warning B failed\n");

  // Nested twice, the innermost status still arrives; each level warns. (A
  // new inner pipeline: the first one writes its repeat within the second
  // only as a count.)
  capture_.clear();
  const auto inner = Pipeline::create_pipeline({a, b, c});
  const auto outer = Pipeline::create_pipeline({Pipeline::create_pipeline({inner})});
  EXPECT_EQ(ZvFailureOf([&] { outer->apply(DataRecord::create_data_record(1u)); }),
            Failure(ZV_STATUS_PUPIL_DETECTION_FAILED, "Failed to estimate."));
  EXPECT_EQ(capture_.text(), "warning B failed\nwarning Failed to estimate.\nwarning Failed to estimate.\n");

  // Standard exceptions pass unchanged and unlogged.
  capture_.clear();
  b->status_ = ZV_STATUS_SUCCESS;
  b->throwsStd_ = true;
  // The first pipeline is reused; the logic_error is neither wrapped into a ZvException nor
  // logged.
  EXPECT_THROW(pipeline->apply(DataRecord::create_data_record(1u)), std::logic_error);
  EXPECT_EQ(capture_.text(), "");
}

TEST_F(PipelineTest, ParallelSourcesRunTogetherAndTheLowestFailureWins) {
  // Every source waits until all three are inside: only concurrent tasks
  // get through.
  std::mutex gate;
  std::condition_variable arrived;
  int inside = 0;
  // Set only after source 0 has watched both failures happen. It proves the pipeline waited for
  // every task before reporting.
  std::atomic<bool> sourceZeroDone{false};
  std::atomic<int> failed{0};
  auto stage = Spy("S");
  stage->onSource_ = [&](std::uint32_t source) {
    {
      std::unique_lock lock(gate);
      ++inside;
      arrived.notify_all();
      // A failing ASSERT here only returns from the lambda. The timeout records a test failure
      // without hanging the other sources.
      ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return inside >= 3; }))
          << "sources did not run at the same time";
    }
    if (source == 0) {
      // Ends after both failures, so the report must wait for it.
      while (failed.load() < 2) {
        std::this_thread::yield();
      }
      sourceZeroDone = true;
      return;
    }
    ++failed;
    // Source 1 reports NO_FACE and source 2 FAILURE. The expected result is source 1's status, and
    // only its message is logged.
    throw ZvException("source " + std::to_string(source), source == 1 ? ZV_STATUS_NO_FACE : ZV_STATUS_FAILURE);
  };
  const auto pipeline = Pipeline::create_parallel_pipeline({stage});
  EXPECT_EQ(ZvFailureOf([&] { pipeline->apply(DataRecord::create_data_record(3u)); }),
            Failure(ZV_STATUS_NO_FACE, "Failed to estimate."));
  EXPECT_TRUE(sourceZeroDone.load());
  EXPECT_EQ(capture_.text(), "warning source 1\n");
}

TEST_F(PipelineTest, StagesWithoutPerSourceWorkFailInParallel) {
  const auto pipeline = Pipeline::create_parallel_pipeline({std::make_shared<WholeRecordStage>()});
  EXPECT_EQ(ZvFailureOf([&] { pipeline->apply(DataRecord::create_data_record(2u)); }),
            Failure(ZV_STATUS_NOT_SUPPORTED, "Failed to estimate."));
  // The wrapper's message is logged as a warning, while the caller gets the generic message with
  // status NOT_SUPPORTED.
  EXPECT_EQ(capture_.text(), "warning The apply method is not implemented\n");
  // Called directly, the default per-source path throws its own message unchanged.
  EXPECT_EQ(ZvFailureOf([] { WholeRecordStage().apply(DataRecord::create_data_record(1u)); }),
            Failure(ZV_STATUS_NOT_SUPPORTED, "The apply method is not implemented"));
}

TEST_F(PipelineTest, DumpsOnlyAboveLevelZero) {
  const auto pipeline = Pipeline::create_pipeline({Spy("A"), Spy("B")});
  // At level NONE no stage's dump is called.
  pipeline->dump(DataRecord::create_data_record(1u), ZV_DEBUG_LEVEL_NONE, "/tmp/x");
  EXPECT_TRUE(calls_.empty());
  pipeline->dump(DataRecord::create_data_record(1u), ZV_DEBUG_LEVEL_CSV, "/tmp/x");
  EXPECT_EQ(calls_, (std::vector<std::string>{"dump A 1 /tmp/x", "dump B 1 /tmp/x"}));
}

TEST_F(PipelineTest, DebugWrapperForwardsAndLogsTheTimeTaken) {
  auto now = std::chrono::steady_clock::time_point{};
  // Each reading advances 7 ms, so the start and end readings of any timed call differ by exactly
  // 7 ms.
  const auto clock = [&] { return now += std::chrono::milliseconds(7); };
  auto inner = Spy("Face");
  DebugDataAction debug(inner, ZV_DEBUG_LEVEL_CSV, "dir", clock);
  EXPECT_EQ(debug.get_name(), "Debugger");
  debug.apply(DataRecord::create_data_record(1u));
  debug.apply_on_source(DataRecord::create_data_record(1u), 4);
  // The wrapper ignores dumps at level NONE and forwards the IMAGES dump with its own level, 2.
  debug.dump(DataRecord::create_data_record(1u), ZV_DEBUG_LEVEL_NONE, "d");
  debug.dump(DataRecord::create_data_record(1u), ZV_DEBUG_LEVEL_IMAGES, "d");
  EXPECT_EQ(calls_, (std::vector<std::string>{"Face", "Face:4", "dump Face 2 d"}));
  // The method name and the stage name are joined with no space between them.
  EXPECT_EQ(capture_.text(),
            "trace Time spent on applyFace : 7ms\ntrace Time spent on apply_on_sourceFace : 7ms\n");

  // A failure passes unchanged and is not timed.
  capture_.clear();
  inner->status_ = ZV_STATUS_NO_FACE;
  EXPECT_EQ(ZvFailureOf([&] { debug.apply(DataRecord::create_data_record(1u)); }),
            Failure(ZV_STATUS_NO_FACE, "Face failed"));
  EXPECT_EQ(capture_.text(), "");

  // A pipeline with a debug level wraps its stages.
  inner->status_ = ZV_STATUS_SUCCESS;
  // Built with a debug level, the pipeline wraps each stage in the timing wrapper. It uses the
  // real clock, so only the message prefix is checked.
  PipelineImpl wrapped({inner}, ZV_DEBUG_LEVEL_CSV, "dir");
  wrapped.apply(DataRecord::create_data_record(1u));
  EXPECT_NE(capture_.text().find("trace Time spent on applyFace : "), std::string::npos) << capture_.text();
}


// A stage that only declares its contract.
class ContractStage : public DataAction {
 public:
  ContractStage(std::string name, FaceResult reads, FaceResult writes)
      : name_(std::move(name)), contract_{reads, writes} {}
  void apply_on_source(std::shared_ptr<DataRecord>, std::uint32_t) override {}
  std::string get_name() override { return name_; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}
  // FaceResult values combine as bit flags, so one contract can read or write several results.
  StageContract contract() const override { return contract_; }

 private:
  std::string name_;
  StageContract contract_;
};

TEST_F(PipelineTest, AStageReadingWhatOnlyALaterStageWritesIsRefusedWhenBuilt) {
  using R = FaceResult;
  auto stage = [](const char* name, R reads, R writes) { return std::make_shared<ContractStage>(name, reads, writes); };
  const auto face = stage("face", R::kNone, R::kLandmarks | R::kEyeCenters);
  const auto pose = stage("pose", R::kLandmarks, R::kHeadPose);
  const auto gaze = stage("gaze", R::kEyeCrops | R::kHeadPose, R::kGaze);
  const auto crops = stage("crops", R::kLandmarks, R::kEyeCrops);
  const std::string poseBeforeFace = "Stage \"pose\" reads landmarks, which only the later stage \"face\" writes.";

  struct Case {
    const char* what;
    std::function<void()> build;
    std::string refusal;  // empty: built
  };
  // In "nested list", the inner pipeline reads eye crops and head pose, but only eye crops is
  // named: a later stage writes eye crops, while nothing later writes head pose, so head pose
  // counts as input of the record.
  const Case kCases[] = {
      {"in order", [&] { Pipeline::create_pipeline({face, pose, crops, gaze}); }, ""},
      {"read before written", [&] { Pipeline::create_pipeline({pose, face}); }, poseBeforeFace},
      {"parallel", [&] { Pipeline::create_parallel_pipeline({pose, face}); }, poseBeforeFace},
      {"debug-wrapped", [&] { PipelineImpl({pose, face}, ZV_DEBUG_LEVEL_CSV, "dir"); }, poseBeforeFace},
      // What no stage of the list writes comes with the record.
      {"input of the record", [&] { Pipeline::create_pipeline({pose, gaze}); }, ""},
      {"several results missing",
       [&] { Pipeline::create_pipeline({face, gaze, stage("both", R::kNone, R::kEyeCrops | R::kHeadPose)}); },
       "Stage \"gaze\" reads eye crops, head pose, which only the later stage \"both\" writes."},
      {"nested list", [&] { Pipeline::create_pipeline({Pipeline::create_pipeline({face, gaze}), crops}); },
       "Stage \"Pipeline\" reads eye crops, which only the later stage \"crops\" writes."},
      // A stage that declares nothing is not checked.
      {"undeclared", [&] { Pipeline::create_pipeline({Spy("A"), face, Spy("B")}); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // For a build that succeeds, ZvFailureOf gives SUCCESS with an empty message.
    const auto failure = ZvFailureOf(c.build);
    if (c.refusal.empty()) {
      EXPECT_EQ(failure, Failure(ZV_STATUS_SUCCESS, "")) << failure.second;
    } else {
      EXPECT_EQ(failure, Failure(ZV_STATUS_INVALID_ARGUMENT, c.refusal));
    }
  }

  // Adding to a built pipeline is checked the same way and leaves it as it was.
  const auto built = std::dynamic_pointer_cast<PipelineImpl>(Pipeline::create_pipeline({pose}));
  // face writes the landmarks that the earlier pose reads, so it is refused and the stage list
  // stays at one.
  EXPECT_EQ(ZvFailureOf([&] { built->push_back_data_action(face); }).first, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(built->stages().size(), 1u);
}

}  // namespace
}  // namespace zolvex
