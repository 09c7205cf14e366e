// The engine driven end to end by a host through a shared camera, with the
// test face-detector plug-in beside the test executable.

#include "headTracking/engine/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/exception.h"
#include "common/platform.h"
#include "headTracking/engine/engineFixtures.h"
#include "headTracking/engine/zolvexDetectorPlugin.h"
#include "support/logCapture.h"

namespace tarsin::head {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::FaceAt;
using test::Host;

// Quiet NaN used to build the non-finite camera poses and filter properties that the setter tests
// expect the engine to refuse.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives each test a fresh platform, frame adapter and host; engines made in a test hold pointers
// to these members, and because test locals are destroyed before the fixture, the members outlive
// every engine.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_ = Platform::Create({}); }

  // The non-lazy default makes an eager engine, which creates its face detector in the constructor
  // (see the CPU stats check below); the sink is the host's, so Host::Push reaches the engine.
  EngineInitArgs Args(bool lazy = false) {
    EngineInitArgs args;
    args.configuration.initializeFaceDetectorLazily = lazy;
    args.platform = platform_.get();
    args.frameAdapter = &adapter_;
    args.sharedCameraSink = &host_.sink;
    return args;
  }

  // Intrinsics are pushed only after tracking starts. EXPECT_TRUE is used rather than ASSERT_TRUE
  // because gtest's ASSERT macros can only appear in functions returning void.
  std::unique_ptr<Engine> Started(EngineInitArgs args) {
    auto engine = std::make_unique<Engine>(args);
    EXPECT_TRUE(engine->StartTracking());
    host_.PushIntrinsics();
    return engine;
  }

  // Newest frame the adapter holds; before any processed frame this equals a default
  // BufferedFrame, as the dropped-frames test checks.
  BufferedFrame Latest() const { return adapter_.GetFrame(); }

  std::unique_ptr<Platform> platform_;
  FrameAdapter adapter_{nullptr, true};
  Host host_;
};

// Each case drops one required argument. Construction must throw an Exception whose message starts
// with the expected text.
TEST_F(EngineTest, ConstructionRefusesMissingArguments) {
  struct Case {
    const char* name;
    bool platform;
    bool adapter;
    const char* message;
  };
  const Case cases[] = {
      {"no platform", false, true, "Unexpected EngineInitArgs arguments: platform is not set."},
      {"no consumer", true, false,
       "Unexpected EngineInitArgs arguments: neither frameCallback nor frameAdapter are specified. At least one "
       "should be."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineInitArgs args = Args();
    args.platform = c.platform ? platform_.get() : nullptr;
    args.frameAdapter = c.adapter ? &adapter_ : nullptr;
    try {
      Engine engine(args);
      ADD_FAILURE() << "constructed";
    } catch (const Exception& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
    // A failed construction must leave no frame callable in the host's sink, or later pushes would
    // call into an engine that never finished being built.
    EXPECT_FALSE(host_.sink.onFrame) << "nothing is left hooked to the host";
  }
}

// An eager engine loads the CPU plug-in and makes exactly one detector at construction; the face
// limit of 3 is the detector's maximum, copied into the configuration.
TEST_F(EngineTest, EagerEngineChoosesCpuAndCreatesItsDetectorAtOnce) {
  Engine engine(Args());
  EXPECT_EQ(engine.GetFaceDetectorBackend(), kTarsinFaceDetectorBackendCPU);
  EXPECT_EQ(engine.GetMaxNumOfDetectedFacesLimit(), 3);
  EXPECT_EQ(engine.GetConfiguration().faceDetector.backend, kTarsinFaceDetectorBackendCPU);
  EXPECT_EQ(engine.GetConfiguration().faceDetector.maxNumOfFaces, 3) << "the detector's own maximum";
  ASSERT_NE(test::CpuStats(), nullptr);
  EXPECT_EQ(test::CpuStats()->liveInstances, 1);
}

// The first frame is detected (one detected face) but gives no tracked face; only the second frame
// yields world positions.
TEST_F(EngineTest, FirstFrameOnlyStartsTheClockThenFacesArriveInWorldMillimetres) {
  auto engine = Started(Args());
  ASSERT_TRUE(host_.Push({FaceAt(60.0)}, 100.0));
  BufferedFrame first = Latest();
  EXPECT_TRUE(first.data.faces.empty());
  EXPECT_EQ(first.data.timestamp, (Timestamp{Timestamp::Space::System, 100.0}));
  EXPECT_EQ(first.data.detectedFaces.size(), 1u);

  ASSERT_TRUE(host_.Push({FaceAt(60.0)}, 133.0));
  BufferedFrame second = Latest();
  ASSERT_EQ(second.data.faces.size(), 1u);
  // 60 px right of centre at 0.5 m is 60 mm right in the camera; with the
  // identity pose the world's x and y are the camera's negated.
  const glm::vec3 position = second.data.faces[0].point.position;
  EXPECT_NEAR(position.x, -60.0f, 1e-3f);
  EXPECT_NEAR(position.y, 0.0f, 1e-3f);
  EXPECT_NEAR(position.z, 500.0f, 1e-3f);
  EXPECT_EQ(second.data.faces[0].rawFaceIndex, 0);
  ASSERT_EQ(second.data.rawFaces.size(), 1u);
  // Raw eyes are camera-space mm: eye 0 at 320 + 60 - 20 = 360 px is (360 - 320) * 500 mm / 500 px
  // = 40 mm and is reported as the right eye; eye 1 at 400 px gives 80 mm.
  EXPECT_NEAR(second.data.rawFaces[0].rightEye.x, 40.0f, 1e-3f);
  EXPECT_NEAR(second.data.rawFaces[0].leftEye.x, 80.0f, 1e-3f);
  EXPECT_TRUE(second.data.trackingStarted);
  EXPECT_EQ(second.data.timestamp.ms, 133.0);
  EXPECT_EQ(second.data.status, 0);
  // With profiling never enabled, every profiling field stays at its default.
  EXPECT_EQ(second.data.profiling, FrameProfiling{}) << "profiling is off";
}

// Two frames are pushed first so tracking is established before the camera moves.
TEST_F(EngineTest, CameraPositionTakesEffectWithTheFramesAfterIt) {
  auto engine = Started(Args());
  host_.Push({FaceAt(0.0)}, 0.0);
  host_.Push({FaceAt(0.0)}, 30.0);
  ASSERT_EQ(Latest().data.faces.size(), 1u);

  engine->SetCameraPosition(glm::vec3(10.0f, 20.0f, 30.0f));
  host_.Push({FaceAt(0.0)}, 60.0);
  EXPECT_TRUE(Latest().data.faces.empty()) << "a new configuration restarts the tracks";
  host_.Push({FaceAt(0.0)}, 90.0);
  const BufferedFrame frame = Latest();
  ASSERT_EQ(frame.data.faces.size(), 1u);
  // The face sits on the axis at 500 mm, so with the camera at (10, 20, 30) and the identity
  // rotation the world point is (10, 20, 30 + 500).
  EXPECT_NEAR(frame.data.faces[0].point.position.x, 10.0f, 1e-3f);
  EXPECT_NEAR(frame.data.faces[0].point.position.y, 20.0f, 1e-3f);
  EXPECT_NEAR(frame.data.faces[0].point.position.z, 530.0f, 1e-3f);
}

// Each case must throw "invalid value: " and leave the tracker configuration untouched; the
// singular rotation has an all-zero third row, so its determinant is zero.
TEST_F(EngineTest, SettersRefuseValuesThatWouldBreakTrackingAndKeepTheOldOnes) {
  Engine engine(Args());
  FilterProperties emptyEyeRange;
  emptyEyeRange.interocularDistanceMin = 80.0f;
  emptyEyeRange.interocularDistanceMax = 30.0f;
  FilterProperties nanProperties;
  nanProperties.maxFitDist = kNaN;
  FilterProperties emptyFitRange;
  emptyFitRange.minFitDist = 2000.0f;
  emptyFitRange.maxFitDist = 40.0f;
  FilterProperties noDamping;
  noDamping.velDampingTime = 0.0f;

  struct Case {
    const char* name;
    std::function<void()> set;
  };
  const Case cases[] = {
      {"no eye tracked", [&] { engine.SetTrackedEyes(false, false); }},
      {"NaN position", [&] { engine.SetCameraPosition(glm::vec3(kNaN, 0.0f, 0.0f)); }},
      {"infinite position", [&] { engine.SetCameraPosition(glm::vec3(0.0f, INFINITY, 0.0f)); }},
      {"singular rotation", [&] { engine.SetCameraRotation(1, 0, 0, 0, 1, 0, 0, 0, 0); }},
      {"NaN rotation", [&] { engine.SetCameraRotation(1, 0, 0, 0, kNaN, 0, 0, 0, 1); }},
      {"NaN rotation vector", [&] { engine.SetCameraTransform(glm::vec3(0.0f), glm::vec3(0.0f, kNaN, 0.0f)); }},
      {"NaN transform position", [&] { engine.SetCameraTransform(glm::vec3(kNaN), glm::vec3(0.0f)); }},
      {"empty eye-distance range", [&] { engine.SetFilterProperties(emptyEyeRange); }},
      {"NaN filter property", [&] { engine.SetFilterProperties(nanProperties); }},
      {"empty fit range", [&] { engine.SetFilterProperties(emptyFitRange); }},
      {"no velocity damping", [&] { engine.SetFilterProperties(noDamping); }},
  };
  // A single snapshot taken before all cases, so an earlier refused case that leaked a partial
  // change would also fail the later comparisons.
  const EngineConfiguration before = engine.GetConfiguration();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.set();
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_THAT(e.what(), StartsWith("invalid value: "));
    }
    EXPECT_EQ(engine.GetConfiguration().faceTracker, before.faceTracker);
  }
}

TEST_F(EngineTest, SettersStoreValidValuesAtOnce) {
  Engine engine(Args());
  engine.SetTrackedEyes(true, false);
  engine.SetCameraPosition(glm::vec3(1.0f, 2.0f, 3.0f));
  // The nine floats fill the matrix column by column: the first three, (0, 1, 0), become column 0,
  // which glm indexes as cameraRotation[0].
  engine.SetCameraRotation(0, 1, 0, -1, 0, 0, 0, 0, 1);
  FilterProperties properties;
  properties.bufferLim = 123.0f;
  engine.SetFilterProperties(properties);

  const FaceTracker::Configuration c = engine.GetConfiguration().faceTracker;
  EXPECT_TRUE(c.trackLeftEye);
  EXPECT_FALSE(c.trackRightEye);
  EXPECT_EQ(c.cameraPosition, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(c.cameraRotation[0], glm::vec3(0.0f, 1.0f, 0.0f)) << "floats are stored column by column";
  EXPECT_EQ(c.filterProperties.bufferLim, 123.0f);

  // The transform's second argument is a rotation vector; the stored matrix must equal what
  // GetRotationMatFromRodriguesNotation makes from it.
  engine.SetCameraTransform(glm::vec3(4.0f, 5.0f, 6.0f), glm::vec3(0.0f, 30.0f, 0.0f));
  EXPECT_EQ(engine.GetConfiguration().faceTracker.cameraPosition, glm::vec3(4.0f, 5.0f, 6.0f));
  EXPECT_EQ(engine.GetConfiguration().faceTracker.cameraRotation,
            GetRotationMatFromRodriguesNotation(glm::vec3(0.0f, 30.0f, 0.0f)));
}

// The accepted range is [1; limit] with the CPU detector's limit of 3, so 0, -1 and 4 are each
// refused and the stored maximum stays 3.
TEST_F(EngineTest, MaxNumOfDetectedFacesIsCheckedAgainstTheDetectorLimit) {
  Engine engine(Args());
  for (const int32_t n : {0, -1, 4}) {
    SCOPED_TRACE(n);
    try {
      engine.SetMaxNumOfDetectedFaces(n);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_THAT(e.what(),
                  StartsWith(fmt::format("Invalid max num of detected faces: must be in [1; 3] range, got {}", n)));
    }
    EXPECT_EQ(engine.GetConfiguration().faceDetector.maxNumOfFaces, 3);
  }
}

// Before a lazy engine's first start there is no detector: the limit is 0, the range becomes [1;
// 0], so even 1 is refused, and the back end reads Unknown.
TEST_F(EngineTest, LazyEngineHasNoLimitBeforeItsFirstStart) {
  Engine engine(Args(/*lazy=*/true));
  EXPECT_EQ(engine.GetMaxNumOfDetectedFacesLimit(), 0);
  EXPECT_EQ(engine.GetFaceDetectorBackend(), kTarsinFaceDetectorBackendUnknown);
  try {
    engine.SetMaxNumOfDetectedFaces(1);
    ADD_FAILURE() << "accepted";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), StartsWith("Invalid max num of detected faces: must be in [1; 0] range, got 1"));
  }
}

TEST_F(EngineTest, MaxNumOfDetectedFacesReachesDetectorAndTrackerAtTheNextFrame) {
  auto engine = Started(Args());
  const std::vector<testing::fakeface::Face> three = {FaceAt(-100.0), FaceAt(0.0), FaceAt(100.0)};
  host_.Push(three, 0.0);
  auto* stats = test::CpuStats();
  ASSERT_NE(stats, nullptr);
  // setMaxCalls counts how often the detector was told a new maximum; later checks compare against
  // this baseline.
  const int callsBefore = stats->setMaxCalls;

  engine->SetMaxNumOfDetectedFaces(3);  // the current value
  host_.Push(three, 30.0);
  EXPECT_EQ(stats->setMaxCalls, callsBefore) << "an unchanged maximum is not applied again";
  EXPECT_EQ(Latest().data.faces.size(), 3u);

  // The setter only stores the value; the detector receives it on the camera thread while the next
  // frame is processed.
  engine->SetMaxNumOfDetectedFaces(2);
  EXPECT_EQ(stats->setMaxCalls, callsBefore) << "stored, not applied, until the next frame";
  host_.Push(three, 60.0);
  EXPECT_EQ(stats->lastSetMax, 2);
  // Three faces are encoded but the new maximum of 2 caps the detections.
  EXPECT_EQ(Latest().data.detectedFaces.size(), 2u);

  // A change still waiting for its frame counts: 2 -> 1 -> 2 ends at 2.
  engine->SetMaxNumOfDetectedFaces(1);
  engine->SetMaxNumOfDetectedFaces(2);
  host_.Push(three, 90.0);
  EXPECT_EQ(stats->lastSetMax, 2);
  EXPECT_EQ(Latest().data.detectedFaces.size(), 2u);
}

// Unknown is refused; asking for the back end already in use succeeds without creating a detector.
TEST_F(EngineTest, BackendSwitchIsRefusedForUnknownAndFreeForTheBackendInUse) {
  Engine engine(Args());
  auto* cpu = test::CpuStats();
  ASSERT_NE(cpu, nullptr);
  const int creates = cpu->creates;
  EXPECT_FALSE(engine.SetFaceDetectorBackend(kTarsinFaceDetectorBackendUnknown));
  EXPECT_TRUE(engine.SetFaceDetectorBackend(kTarsinFaceDetectorBackendCPU));
  EXPECT_EQ(cpu->creates, creates) << "nothing loaded";
  EXPECT_EQ(engine.GetFaceDetectorBackend(), kTarsinFaceDetectorBackendCPU);
}

TEST_F(EngineTest, BackendSwitchWhileTrackingIsHandedToTheCameraThreadOnce) {
  // Keeps the CPU plug-in loaded, so its counters stay readable after the
  // engine lets go of its CPU detector.
  const FaceDetectorConfiguration cpuConfiguration{0, kTarsinFaceDetectorBackendCPU};
  ZolvexDetectorConfiguration pinConfiguration;
  pinConfiguration.faceDetector = &cpuConfiguration;
  // Creating a CPU detector directly keeps the CPU plug-in loaded, so CpuStats stays non-null
  // after the engine drops its own CPU detector.
  const auto pin = CreateZolvexDetector(pinConfiguration, nullptr);
  ASSERT_TRUE(pin);

  auto engine = Started(Args());
  host_.Push({FaceAt(0.0)}, 0.0);
  auto* cpu = test::CpuStats();
  const int cpuDetects = cpu->detectCalls;

  // The GPU detector is created at once on the calling thread, but the CPU detector stays in use
  // until the next frame.
  ASSERT_TRUE(engine->SetFaceDetectorBackend(kTarsinFaceDetectorBackendGPU));
  EXPECT_EQ(engine->GetFaceDetectorBackend(), kTarsinFaceDetectorBackendGPU);
  auto* gpu = test::GpuStats();
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->creates, 1);
  EXPECT_EQ(cpu->deletes, 0) << "the CPU detector still serves until the next frame";

  host_.Push({FaceAt(0.0)}, 30.0);
  EXPECT_EQ(cpu->deletes, 1);
  // Host records the thread that ran the last push, so this proves the old detector was deleted
  // during frame processing.
  EXPECT_TRUE(pthread_equal(cpu->lastDeleteThread.load(), host_.lastThread())) << "deleted on the camera thread";
  EXPECT_EQ(gpu->detectCalls, 1);
  // The new detector receives the intrinsics that Started pushed before the switch.
  EXPECT_EQ(gpu->cameraDidChangeCalls, 1) << "the new detector learns the intrinsics";
  // A later frame must neither create nor delete again: the handover happens only once.
  host_.Push({FaceAt(0.0)}, 60.0);
  EXPECT_EQ(gpu->detectCalls, 2);
  EXPECT_EQ(cpu->detectCalls, cpuDetects);
  EXPECT_EQ(cpu->deletes, 1);
  EXPECT_EQ(gpu->creates, 1);
}

// When stopped, the switch happens at once on the calling thread; nothing else keeps the CPU
// plug-in loaded, so its stats become null.
TEST_F(EngineTest, BackendSwitchWhileStoppedTakesOverAtOnce) {
  Engine engine(Args());
  host_.PushIntrinsics();
  ASSERT_TRUE(engine.SetFaceDetectorBackend(kTarsinFaceDetectorBackendGPU));
  EXPECT_EQ(test::CpuStats(), nullptr) << "the CPU detector and its plug-in are gone";
  auto* gpu = test::GpuStats();
  ASSERT_NE(gpu, nullptr);
  // The intrinsics pushed at the start of this test reach the new detector during the switch.
  EXPECT_EQ(gpu->cameraDidChangeCalls, 1);
  EXPECT_EQ(engine.GetConfiguration().faceDetector.backend, kTarsinFaceDetectorBackendGPU);
}

// One virtual-face hook scenario: what the hook returns, the count and replace flag it writes, the
// entry it puts in each slot, and the expected eye 0 x of each resulting detection.
struct HookCase {
  const char* name;
  bool result;
  int32_t numVirtualFaces;
  bool replace;
  glm::vec4 entry;  // world mm and eye distance
  std::vector<double> expectedEye0X;  // detections afterwards, by their eye 0 pixel
};

TEST_F(EngineTest, VirtualFacesJoinOrReplaceTheDetections) {
  // Detections at -100, 0 and 100 px give eye 0 at 200, 300 and 400 px. The
  // virtual face 60 mm left in the world is 60 mm right in the camera: eye 0
  // at 320 + (60 - 20) = 360 px.
  const glm::vec4 visible(-60.0f, 0.0f, 500.0f, 40.0f);
  const glm::vec4 behind(-60.0f, 0.0f, -500.0f, 40.0f);
  // A negative count adds nothing. With a count of 7 and replace set, the result is three virtual
  // faces, the maximum; a declining hook leaves the three real detections even though it wrote
  // replace.
  const HookCase cases[] = {
      {"one virtual face", true, 1, false, visible, {200.0, 300.0, 360.0}},
      {"replacing", true, 1, true, visible, {360.0}},
      {"hook declines", false, 1, true, visible, {200.0, 300.0, 400.0}},
      {"behind the camera", true, 1, false, behind, {200.0, 300.0}},
      {"negative count", true, -5, false, visible, {200.0, 300.0, 400.0}},
      {"count above the maximum", true, 7, true, visible, {360.0, 360.0, 360.0}},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VirtualFaceHookContext> seen;
    EngineInitArgs args = Args();
    // The hook fills every slot up to maxNumOfFaces, so any count the engine accepts reads
    // initialised entries; `seen` copies the context as it arrived, before these writes.
    args.virtualFaceHook = [&](VirtualFaceHookContext* context) {
      seen = *context;
      for (int32_t i = 0; i < context->maxNumOfFaces; ++i) {
        context->virtualFaces[i] = c.entry;
      }
      context->numVirtualFaces = c.numVirtualFaces;
      context->replaceDetectedFaces = c.replace;
      return c.result;
    };
    auto engine = Started(args);
    host_.Push({FaceAt(-100.0), FaceAt(0.0), FaceAt(100.0)}, 40.0);

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->numDetectedFaces, 3);
    EXPECT_EQ(seen->maxNumOfFaces, 3);
    EXPECT_EQ(seen->timestamp.ms, 40.0);
    const auto detected = Latest().data.detectedFaces;
    ASSERT_EQ(detected.size(), c.expectedEye0X.size());
    for (size_t i = 0; i < detected.size(); ++i) {
      EXPECT_NEAR(detected[i].eyes[0].imageCoord.x, c.expectedEye0X[i], 1e-3) << i;
      // A virtual face's eyes are split by its 40 mm eye distance: eye 1 at 360 + 40 = 400 px.
      // Depth is 500 mm shown as 0.5 m, and the pose fields stay zero.
      if (c.expectedEye0X[i] == 360.0) {
        EXPECT_NEAR(detected[i].eyes[1].imageCoord.x, 400.0, 1e-3);
        EXPECT_NEAR(detected[i].eyes[0].depth, 0.5f, 1e-6f);
        EXPECT_EQ(detected[i].posePosition, glm::vec3(0.0f));
        EXPECT_EQ(detected[i].poseAngle, glm::vec3(0.0f));
      }
    }
    engine.reset();
  }
}

// SteppingPlatform starts at 1'000'000'000 and adds 1000 at each reading, so every timestamp taken
// from it exceeds the start and any two readings differ.
TEST_F(EngineTest, ProfilingTimesComeFromThePlatformClockInOrder) {
  test::SteppingPlatform clock;
  EngineInitArgs args = Args();
  args.platform = &clock;
  auto engine = Started(args);

  host_.Push({}, 12.5);
  EXPECT_EQ(Latest().data.profiling, FrameProfiling{}) << "off by default";

  engine->SetProfiling(true);
  host_.Push({}, 12.5);
  const FrameProfiling p = Latest().data.profiling;
  // Exposure time is the frame timestamp in ns: 12.5 ms * 1'000'000 = 12'500'000.
  EXPECT_EQ(p.cameraExposureTime, 12'500'000);
  EXPECT_GT(p.faceDetectorStartTime, 1'000'000'000);
  // Strict order holds because each read of the stepping clock advances it.
  EXPECT_LT(p.faceDetectorStartTime, p.faceDetectorEndTime);
  EXPECT_LT(p.faceDetectorEndTime, p.apiTimestamp);

  engine->SetProfiling(false);
  host_.Push({}, 13.0);
  EXPECT_EQ(Latest().data.profiling, FrameProfiling{});
}

// Start and stop return true only when they change the tracking state; a repeated call returns
// false.
TEST_F(EngineTest, StartAndStopReportWhetherTheyChangedAnything) {
  Engine engine(Args());
  EXPECT_FALSE(engine.StopTracking());
  EXPECT_TRUE(engine.StartTracking());
  EXPECT_FALSE(engine.StartTracking());
  EXPECT_TRUE(engine.IsTracking());
  EXPECT_TRUE(engine.StopTracking());
  EXPECT_FALSE(engine.StopTracking());
  EXPECT_TRUE(engine.StartTracking(TrackingSessionInitArgs{}));
}

// Frames before the first start reach neither the detector nor the adapter.
TEST_F(EngineTest, FramesWhileNotTrackingAreDropped) {
  Engine engine(Args());
  host_.PushIntrinsics();
  ASSERT_TRUE(host_.Push({FaceAt(0.0)}, 10.0));
  EXPECT_EQ(test::CpuStats()->detectCalls, 0);
  EXPECT_EQ(Latest(), BufferedFrame{});

  // Only the frame pushed between start and stop is processed; the one at 30 ms is dropped, so the
  // adapter keeps 20 ms.
  engine.StartTracking();
  host_.Push({FaceAt(0.0)}, 20.0);
  engine.StopTracking();
  host_.Push({FaceAt(0.0)}, 30.0);
  EXPECT_EQ(test::CpuStats()->detectCalls, 1);
  EXPECT_EQ(Latest().data.timestamp.ms, 20.0);
}

// Intrinsics are pushed once, before any detector exists. Each start makes a detector that must
// receive them, and each stop unloads the plug-in, so every session reads the counters of a
// freshly loaded copy.
TEST_F(EngineTest, LazyEngineKeepsTheHostCameraAcrossStopAndStart) {
  Engine engine(Args(/*lazy=*/true));
  host_.PushIntrinsics();  // before any detector exists
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    ASSERT_TRUE(engine.StartTracking());
    auto* stats = test::CpuStats();
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->cameraDidChangeCalls, 1) << "a detector made at start gets the known intrinsics";
    // Timestamps keep rising across sessions; two frames are needed because the first only starts
    // the clock.
    const double t0 = 1000.0 * session;
    ASSERT_TRUE(host_.Push({FaceAt(0.0)}, t0));
    ASSERT_TRUE(host_.Push({FaceAt(0.0)}, t0 + 30.0));
    EXPECT_EQ(Latest().data.faces.size(), 1u);
    ASSERT_TRUE(engine.StopTracking());
    EXPECT_EQ(test::CpuStats(), nullptr) << "a lazy engine lets go of its detector";
    EXPECT_EQ(engine.GetMaxNumOfDetectedFacesLimit(), 0);
  }
}

// Without a shared camera sink, the engine has no camera: the rate reads 0, setting a rate fails,
// and the supported list is empty.
TEST_F(EngineTest, CameraRatesWithoutACameraAreEmpty) {
  EngineInitArgs args = Args(/*lazy=*/true);
  args.sharedCameraSink = nullptr;
  Engine engine(args);
  EXPECT_EQ(engine.GetCameraFps(), 0);
  EXPECT_FALSE(engine.SetCameraFps(30));
  EXPECT_TRUE(engine.GetSupportedCameraFps().empty());
}

TEST_F(EngineTest, FrameCallbackSeesTrackerDetectionsAndFrame) {
  int calls = 0;
  EngineInitArgs args = Args();
  // Clearing the adapter leaves the callback as the only frame consumer, which construction
  // accepts because at least one is set.
  args.frameAdapter = nullptr;
  args.frameCallback = [&](const FaceTracker& tracker, const FaceDetector::Output& output, const CameraFrame& frame) {
    ++calls;
    EXPECT_EQ(output.size(), 1u);
    EXPECT_EQ(frame.timestamp().ms, tracker.lastTimestamp().ms);
  };
  auto engine = Started(args);
  host_.Push({FaceAt(0.0)}, 5.0);
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineTest, ControlCallsFromInsideAFrameAreRefused) {
  Engine* self = nullptr;
  int refused = 0;
  EngineInitArgs args = Args();
  args.frameCallback = [&](const FaceTracker&, const FaceDetector::Output&, const CameraFrame&) {
    // The unary plus turns each capture-less lambda into a plain function pointer, so the braced
    // list has a single element type.
    for (auto call : {+[](Engine* e) { e->StopTracking(); }, +[](Engine* e) { e->StartTracking(); },
                      +[](Engine* e) { e->SetFaceDetectorBackend(kTarsinFaceDetectorBackendGPU); }}) {
      try {
        call(self);
      } catch (const Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("must not be called while the engine processes a frame"));
        ++refused;
      }
    }
    // Plain setters are allowed from inside the callback; only start, stop and back-end switching
    // are refused.
    self->SetProfiling(true);  // plain setters are fine
  };
  auto engine = Started(args);
  self = engine.get();
  host_.Push({FaceAt(0.0)}, 1.0);
  EXPECT_EQ(refused, 3);
  // Because the refused stop did nothing, tracking continues.
  EXPECT_TRUE(engine->IsTracking());
  EXPECT_EQ(Latest().data.timestamp.ms, 1.0) << "the frame still reaches the adapter";
}

TEST_F(EngineTest, AnyExceptionEndsOnlyThatFrame) {
  testing::ScopedLogCapture capture;
  int frames = 0;
  EngineInitArgs args = Args();
  args.frameCallback = [&](const FaceTracker&, const FaceDetector::Output&, const CameraFrame&) {
    if (++frames == 1) {
      // A non-std exception must be caught too, and logged as an unknown exception.
      throw 42;  // not a std::exception
    }
    throw std::runtime_error("callback failed");
  };
  auto engine = Started(args);
  EXPECT_NO_THROW(host_.Push({}, 1.0));
  EXPECT_NO_THROW(host_.Push({}, 2.0));
  EXPECT_THAT(capture.sink().Texts(spdlog::level::err),
              ::testing::ElementsAre("Failed to process frame: unknown exception",
                                     "Failed to process frame: callback failed"));
  // Both frames fail in the callback, before the adapter receives them, so the adapter still holds
  // a default frame.
  EXPECT_EQ(Latest(), BufferedFrame{}) << "the adapter comes after the callback";
}

// A host thread pushes frames while the control thread changes everything it
// can; run under the thread sanitizer to catch unsynchronised access.
TEST_F(EngineTest, ControlThreadAndHostThreadRunConcurrently) {
  Engine engine(Args(/*lazy=*/true));
  host_.PushIntrinsics();
  std::atomic<bool> done{false};
  // Pushes directly into the sink, not through Host, so frames and control calls overlap; onFrame
  // is checked before every call.
  std::thread camera([&] {
    std::vector<uint8_t> image(static_cast<size_t>(test::kWidth) * test::kHeight);
    testing::fakeface::Encode({FaceAt(-50.0), FaceAt(50.0)}, image.data(), image.size());
    const ImageDesc desc{test::kWidth, test::kHeight, 0, image.data()};
    for (int i = 0; i < 400 && !done.load(); ++i) {
      if (host_.sink.onFrame) {
        host_.sink.onFrame(desc, Timestamp{Timestamp::Space::System, 10.0 * i});
      }
    }
  });
  // Each round restarts tracking if needed, changes every setting, switches back end both ways,
  // reads the adapter, and stops every fourth round so the next round starts again.
  for (int i = 0; i < 40; ++i) {
    engine.StartTracking();
    engine.SetCameraPosition(glm::vec3(static_cast<float>(i)));
    engine.SetTrackedEyes(true, i % 2 == 0);
    engine.SetProfiling(i % 3 == 0);
    engine.SetMaxNumOfDetectedFaces(1 + i % 3);
    engine.SetFaceDetectorBackend(i % 2 == 0 ? kTarsinFaceDetectorBackendGPU : kTarsinFaceDetectorBackendCPU);
    (void)adapter_.GetFrame();
    if (i % 4 == 3) {
      engine.StopTracking();
    }
  }
  done = true;
  camera.join();
}

}  // namespace
}  // namespace tarsin::head
