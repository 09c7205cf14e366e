// The flat C functions, over an engine fed by a host through a shared camera.

#include "headTracking/engine/tarsinHeadTracking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "headTracking/engine/engineFixtures.h"
#include "headTracking/engine/tarsinHeadTrackingHandles.h"
#include "support/logCapture.h"

namespace tarsin::head {
namespace {

// The records are packed to 4 bytes, so their 8-byte members may sit
// unaligned: assertions take copies of them, never references.
template <typename T>
T Copy(T value) {
  return value;
}

using ::testing::StartsWith;
using test::FaceAt;
using test::Host;

TEST(FlatInterface, VersionIsFixed) { EXPECT_STREQ(tarsinHeadTrackingGetVersion(), "0.6.74"); }

TEST(FlatInterface, NullHandlesAndPointersGiveOneAndLogNothing) {
  testing::ScopedLogCapture capture;
  tarsin_head_tracking_engine_s* engine = nullptr;
  tarsin_head_tracking_frame_s* frame = nullptr;
  tarsin_head_tracking_engine_init_args_s args{};
  tarsin_head_tracking_filter_properties_s properties{};
  tarsin_head_tracking_result_s result{};
  tarsin_head_tracking_raw_faces_s raw{};
  tarsin_head_tracking_detected_faces_s detected{};
  tarsin_head_tracking_profiling_s profiling{};
  float vec[3] = {};
  int32_t limit = 0;
  // Handles made of nothing: the pointer checks must come before any use.
  auto* someEngine = reinterpret_cast<tarsin_head_tracking_engine_s*>(&args);
  auto* someFrame = reinterpret_cast<tarsin_head_tracking_frame_s*>(&args);

  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"init, null out", [&] { return tarsinHeadTrackingEngineInitArgs(&args, nullptr); }},
      {"init, null record", [&] { return tarsinHeadTrackingEngineInitArgs(nullptr, &engine); }},
      {"start", [&] { return tarsinHeadTrackingEngineStartTracking(nullptr); }},
      {"stop", [&] { return tarsinHeadTrackingEngineStopTracking(nullptr); }},
      {"position", [&] { return tarsinHeadTrackingEngineSetCameraPosition(nullptr, 1, 2, 3); }},
      {"rotation", [&] { return tarsinHeadTrackingEngineSetCameraRotation(nullptr, 1, 0, 0, 0, 1, 0, 0, 0, 1); }},
      {"transform", [&] { return tarsinHeadTrackingEngineSetCameraTransform(nullptr, vec, vec); }},
      {"transform, null position", [&] { return tarsinHeadTrackingEngineSetCameraTransform(someEngine, nullptr, vec); }},
      {"transform, null rotation", [&] { return tarsinHeadTrackingEngineSetCameraTransform(someEngine, vec, nullptr); }},
      {"filter", [&] { return tarsinHeadTrackingEngineSetFilterProperties(nullptr, &properties); }},
      {"filter, null record", [&] { return tarsinHeadTrackingEngineSetFilterProperties(someEngine, nullptr); }},
      {"max faces", [&] { return tarsinHeadTrackingEngineSetMaxNumOfDetectedFaces(nullptr, 2); }},
      {"eyes", [&] { return tarsinHeadTrackingEngineSetTrackedEyes(nullptr, 1, 1); }},
      {"limit", [&] { return tarsinHeadTrackingEngineGetMaxNumOfDetectedFacesLimit(nullptr, &limit); }},
      {"limit, null out", [&] { return tarsinHeadTrackingEngineGetMaxNumOfDetectedFacesLimit(someEngine, nullptr); }},
      {"latest", [&] { return tarsinHeadTrackingEngineGetLatestFrame(nullptr, &frame); }},
      {"latest, null out", [&] { return tarsinHeadTrackingEngineGetLatestFrame(someEngine, nullptr); }},
      {"result", [&] { return tarsinHeadTrackingFrameGetTrackingResult(nullptr, &result); }},
      {"result, null record", [&] { return tarsinHeadTrackingFrameGetTrackingResult(someFrame, nullptr); }},
      {"raw", [&] { return tarsinHeadTrackingFrameGetRawFaces(nullptr, &raw); }},
      {"raw, null record", [&] { return tarsinHeadTrackingFrameGetRawFaces(someFrame, nullptr); }},
      {"detected", [&] { return tarsinHeadTrackingFrameGetDetectedFaces(nullptr, &detected); }},
      {"detected, null record", [&] { return tarsinHeadTrackingFrameGetDetectedFaces(someFrame, nullptr); }},
      {"profiling", [&] { return tarsinHeadTrackingFrameGetProfiling(nullptr, &profiling); }},
      {"profiling, null record", [&] { return tarsinHeadTrackingFrameGetProfiling(someFrame, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), TARSIN_HEAD_TRACKING_NULL_HANDLE);
  }
  EXPECT_EQ(engine, nullptr);
  tarsinHeadTrackingEngineRelease(nullptr);
  tarsinHeadTrackingFrameRelease(nullptr);
  EXPECT_TRUE(capture.sink().Lines().empty());
}

// An engine handle of zero-filled memory holds no engine; calls through it
// used to reach for that engine and crash.
TEST(FlatInterface, ZeroFilledEngineHandleIsRefusedAsANullOne) {
  testing::ScopedLogCapture capture;
  tarsin_head_tracking_engine_s zero{};
  tarsin_head_tracking_filter_properties_s properties{};
  tarsin_head_tracking_frame_s* frame = nullptr;
  float vec[3] = {};
  int32_t limit = 0;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"start", [&] { return tarsinHeadTrackingEngineStartTracking(&zero); }},
      {"stop", [&] { return tarsinHeadTrackingEngineStopTracking(&zero); }},
      {"position", [&] { return tarsinHeadTrackingEngineSetCameraPosition(&zero, 1, 2, 3); }},
      {"rotation", [&] { return tarsinHeadTrackingEngineSetCameraRotation(&zero, 1, 0, 0, 0, 1, 0, 0, 0, 1); }},
      {"transform", [&] { return tarsinHeadTrackingEngineSetCameraTransform(&zero, vec, vec); }},
      {"filter", [&] { return tarsinHeadTrackingEngineSetFilterProperties(&zero, &properties); }},
      {"max faces", [&] { return tarsinHeadTrackingEngineSetMaxNumOfDetectedFaces(&zero, 2); }},
      {"eyes", [&] { return tarsinHeadTrackingEngineSetTrackedEyes(&zero, 1, 1); }},
      {"limit", [&] { return tarsinHeadTrackingEngineGetMaxNumOfDetectedFacesLimit(&zero, &limit); }},
      {"latest", [&] { return tarsinHeadTrackingEngineGetLatestFrame(&zero, &frame); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), TARSIN_HEAD_TRACKING_NULL_HANDLE);
  }
  EXPECT_EQ(frame, nullptr);
  tarsinHeadTrackingEngineRelease(&zero);  // not memory the library may free
  EXPECT_TRUE(capture.sink().Lines().empty());
}

TEST(FlatInterface, InitWithNeitherCallbackNorPollingFails) {
  testing::ScopedLogCapture capture;
  tarsin_head_tracking_engine_init_args_s args{};
  auto* engine = reinterpret_cast<tarsin_head_tracking_engine_s*>(&args);
  EXPECT_EQ(tarsinHeadTrackingEngineInitArgs(&args, &engine), TARSIN_HEAD_TRACKING_EXCEPTION);
  EXPECT_EQ(engine, nullptr);
  const auto errors = capture.sink().Texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Failed to initialize head tracking engine: FrameAdapter incorrect configuration"));
}

class FlatEngineTest : public ::testing::Test {
 protected:
  tarsin_head_tracking_engine_s* Init(tarsin_head_tracking_engine_init_args_s args) {
    tarsin_head_tracking_engine_s* engine = nullptr;
    EXPECT_EQ(detail::InitEngine(&args, &host_.sink, &engine), TARSIN_HEAD_TRACKING_OK);
    engines_.emplace_back(engine, &tarsinHeadTrackingEngineRelease);
    return engine;
  }

  static tarsin_head_tracking_engine_init_args_s Polling() {
    tarsin_head_tracking_engine_init_args_s args{};
    args.polling = 1;
    return args;
  }

  Host host_;
  std::vector<std::unique_ptr<tarsin_head_tracking_engine_s, void (*)(tarsin_head_tracking_engine_s*)>> engines_;
};

TEST_F(FlatEngineTest, LatestFrameNeedsPollingAndIsEmptyBeforeTheFirstFrame) {
  testing::ScopedLogCapture capture;
  static void (*const ignore)(tarsin_head_tracking_frame_s*, void*) = [](tarsin_head_tracking_frame_s*, void*) {};
  tarsin_head_tracking_engine_init_args_s callbackOnly{};
  callbackOnly.frameCallback = ignore;
  auto* withoutPolling = Init(callbackOnly);
  tarsin_head_tracking_frame_s* frame = reinterpret_cast<tarsin_head_tracking_frame_s*>(&callbackOnly);
  EXPECT_EQ(tarsinHeadTrackingEngineGetLatestFrame(withoutPolling, &frame), TARSIN_HEAD_TRACKING_EXCEPTION);
  EXPECT_EQ(frame, nullptr);
  const auto critical = capture.sink().Texts(spdlog::level::critical);
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_THAT(critical[0], StartsWith("Unexpected exception: FrameAdapter::GetFrame: polling API is not enabled"));
  EXPECT_THAT(critical[0], ::testing::EndsWith("(tarsin::Exception)"));

  auto* polling = Init(Polling());
  ASSERT_EQ(tarsinHeadTrackingEngineGetLatestFrame(polling, &frame), TARSIN_HEAD_TRACKING_OK);
  tarsin_head_tracking_result_s result;
  std::memset(&result, 0xff, sizeof(result));
  tarsin_head_tracking_raw_faces_s raw{};
  raw.numFaces = 7;
  tarsin_head_tracking_detected_faces_s detected{};
  detected.numFaces = 7;
  EXPECT_EQ(tarsinHeadTrackingFrameGetTrackingResult(frame, &result), 0);
  EXPECT_EQ(tarsinHeadTrackingFrameGetRawFaces(frame, &raw), 0);
  EXPECT_EQ(tarsinHeadTrackingFrameGetDetectedFaces(frame, &detected), 0);
  EXPECT_EQ(result.numFaces, 0);
  EXPECT_EQ(Copy(result.timestampMs), 0.0);
  EXPECT_EQ(result.trackingStarted, 0);
  EXPECT_EQ(raw.numFaces, 0);
  EXPECT_EQ(detected.numFaces, 0);
  tarsinHeadTrackingFrameRelease(frame);
}

TEST_F(FlatEngineTest, EngineFailuresGiveTwoWithOneCriticalLine) {
  auto* engine = Init(Polling());
  testing::ScopedLogCapture capture;
  EXPECT_EQ(tarsinHeadTrackingEngineSetMaxNumOfDetectedFaces(engine, 0), TARSIN_HEAD_TRACKING_EXCEPTION);
  const auto critical = capture.sink().Texts(spdlog::level::critical);
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_THAT(critical[0],
              StartsWith("Unexpected exception: Invalid max num of detected faces: must be in [1; 3] range, got 0"));
  EXPECT_EQ(tarsinHeadTrackingEngineSetTrackedEyes(engine, 0, 0), TARSIN_HEAD_TRACKING_EXCEPTION);
  int32_t limit = 0;
  EXPECT_EQ(tarsinHeadTrackingEngineGetMaxNumOfDetectedFacesLimit(engine, &limit), 0);
  EXPECT_EQ(limit, 3);
}

TEST_F(FlatEngineTest, StartAndStopSucceedAlsoWhenNothingChanges) {
  auto* engine = Init(Polling());
  EXPECT_EQ(tarsinHeadTrackingEngineStartTracking(engine), 0);
  EXPECT_EQ(tarsinHeadTrackingEngineStartTracking(engine), 0);
  EXPECT_EQ(tarsinHeadTrackingEngineStopTracking(engine), 0);
  EXPECT_EQ(tarsinHeadTrackingEngineStopTracking(engine), 0);
}

TEST_F(FlatEngineTest, SettersReachTheEngine) {
  auto* engine = Init(Polling());
  const float position[3] = {1.0f, 2.0f, 3.0f};
  const float rotation[3] = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(tarsinHeadTrackingEngineSetCameraTransform(engine, position, rotation), 0);
  EXPECT_EQ(tarsinHeadTrackingEngineSetCameraRotation(engine, 0, 1, 0, -1, 0, 0, 0, 0, 1), 0);
  EXPECT_EQ(tarsinHeadTrackingEngineSetCameraPosition(engine, 4, 5, 6), 0);
  EXPECT_EQ(tarsinHeadTrackingEngineSetTrackedEyes(engine, 1, 0), 0);
  tarsin_head_tracking_filter_properties_s p = {0.5f, 600.0f, 100.0f, 40.0f, 2000.0f, 0.78f, 31.0f, 79.0f, 600.0f,
                                                {0, 0, 0}, {4, 4, 1}, {0.02f, 0.05f, 0.2f}, {0.1f, 0.1f, 0.3f}};
  EXPECT_EQ(tarsinHeadTrackingEngineSetFilterProperties(engine, &p), 0);

  const FaceTracker::Configuration c = engine->engine->GetConfiguration().faceTracker;
  EXPECT_EQ(c.cameraPosition, glm::vec3(4.0f, 5.0f, 6.0f));
  EXPECT_EQ(c.cameraRotation[1], glm::vec3(-1.0f, 0.0f, 0.0f));
  EXPECT_TRUE(c.trackLeftEye);
  EXPECT_FALSE(c.trackRightEye);
  EXPECT_EQ(c.filterProperties.interocularDistanceMin, 31.0f);
  EXPECT_EQ(c.filterProperties.interocularDistanceMax, 79.0f);
  EXPECT_EQ(c.filterProperties.kalman.b, glm::vec3(0.1f, 0.1f, 0.3f));
}

struct CallbackState {
  tarsin_head_tracking_engine_s* engine = nullptr;
  int frames = 0;
  tarsin_head_tracking_result_s result{};
  tarsin_head_tracking_detected_faces_s detected{};
};

TEST_F(FlatEngineTest, FrameCallbackReadsItsHandleAndLatestFrameOutlivesTheEngine) {
  CallbackState state;
  tarsin_head_tracking_engine_init_args_s args = Polling();
  args.frameCallbackUserData = &state;
  args.frameCallback = [](tarsin_head_tracking_frame_s* frame, void* userData) {
    auto* s = static_cast<CallbackState*>(userData);
    ++s->frames;
    tarsinHeadTrackingFrameGetTrackingResult(frame, &s->result);
    tarsinHeadTrackingFrameGetDetectedFaces(frame, &s->detected);
    tarsinHeadTrackingEngineRelease(s->engine);  // refused: this is the engine's own camera thread
  };
  state.engine = Init(args);
  ASSERT_EQ(tarsinHeadTrackingEngineStartTracking(state.engine), 0);
  host_.PushIntrinsics();
  host_.Push({FaceAt(60.0)}, 10.0);
  host_.Push({FaceAt(60.0)}, 40.0);

  EXPECT_EQ(state.frames, 2);
  ASSERT_EQ(state.result.numFaces, 1);
  EXPECT_NEAR(state.result.faces[0].position[0], -60.0f, 1e-3f);
  EXPECT_NEAR(state.result.faces[0].position[2], 500.0f, 1e-3f);
  EXPECT_EQ(Copy(state.result.timestampMs), 40.0);
  EXPECT_EQ(state.result.trackingStarted, 1);
  ASSERT_EQ(state.detected.numFaces, 1);
  EXPECT_EQ(Copy(state.detected.faces[0].eye0[0]), 360.0);
  EXPECT_EQ(state.detected.faces[0].eye1Depth, 0.5f);

  tarsin_head_tracking_frame_s* latest = nullptr;
  ASSERT_EQ(tarsinHeadTrackingEngineGetLatestFrame(state.engine, &latest), 0);
  engines_.clear();  // releases the engine
  tarsin_head_tracking_result_s result{};
  ASSERT_EQ(tarsinHeadTrackingFrameGetTrackingResult(latest, &result), 0);
  EXPECT_EQ(result.numFaces, 1);
  EXPECT_EQ(Copy(result.timestampMs), 40.0);
  tarsinHeadTrackingFrameRelease(latest);
}

struct HookState {
  int calls = 0;
  int32_t lastMax = 0;
};

TEST_F(FlatEngineTest, HookBufferFollowsTheEngineMaximumNotTheInitRecord) {
  HookState state;
  tarsin_head_tracking_engine_init_args_s args = Polling();
  args.maxNumOfFaces = 1;
  args.virtualFaceHookUserData = &state;
  args.virtualFaceHook = [](tarsin_head_tracking_virtual_face_context_s* context, void* userData) -> int32_t {
    auto* s = static_cast<HookState*>(userData);
    ++s->calls;
    s->lastMax = context->maxNumOfFaces;
    for (int32_t i = 0; i < context->maxNumOfFaces; ++i) {
      context->virtualFaces[i] = {-60.0f, 0.0f, 500.0f, 40.0f};
    }
    context->numVirtualFaces = context->maxNumOfFaces;
    context->replaceDetectedFaces = 1;
    return 1;
  };
  auto* engine = Init(args);
  ASSERT_EQ(tarsinHeadTrackingEngineStartTracking(engine), 0);
  host_.PushIntrinsics();
  host_.Push({}, 0.0);
  EXPECT_EQ(state.lastMax, 1);
  ASSERT_EQ(tarsinHeadTrackingEngineSetMaxNumOfDetectedFaces(engine, 3), 0);
  host_.Push({}, 30.0);
  EXPECT_EQ(state.lastMax, 3);

  tarsin_head_tracking_frame_s* frame = nullptr;
  ASSERT_EQ(tarsinHeadTrackingEngineGetLatestFrame(engine, &frame), 0);
  tarsin_head_tracking_detected_faces_s detected{};
  ASSERT_EQ(tarsinHeadTrackingFrameGetDetectedFaces(frame, &detected), 0);
  EXPECT_EQ(detected.numFaces, 3);
  EXPECT_NEAR(detected.faces[2].eye0[0], 360.0, 1e-3);
  tarsinHeadTrackingFrameRelease(frame);
}

TEST(FlatFrame, ResultKeepsTheFirstThreeFacesWithTheHeldMainFaceFirst) {
  BufferedFrame frame;
  for (int i = 0; i < 4; ++i) {
    const float f = static_cast<float>(i);
    frame.data.faces.push_back(Face{{glm::vec3(f, f + 0.5f, 500.0f + f), glm::vec3(0.1f * f)}, glm::vec3(f), i - 1});
    frame.data.rawFaces.push_back(RawFace{glm::vec3(f), glm::vec3(f + 1.0f), glm::vec3(f + 2.0f), i});
    DetectedFace detected;
    detected.eyes[0] = {{f, f + 1.0}, 0.25f * f};
    detected.eyes[1] = {{f + 2.0, f + 3.0}, 0.5f * f};
    detected.posePosition = glm::vec3(f, 2 * f, 3 * f);
    detected.poseAngle = glm::vec3(-f);
    frame.data.detectedFaces.push_back(detected);
  }
  frame.data.timestamp = {Timestamp::Space::Unknown, 1234.5};
  frame.data.trackingStarted = true;
  frame.data.profiling = {1, 2, 3, 4};
  tarsin_head_tracking_frame_s handle{WrapFrame(std::move(frame))};

  tarsin_head_tracking_result_s result{};
  ASSERT_EQ(tarsinHeadTrackingFrameGetTrackingResult(&handle, &result), 0);
  EXPECT_EQ(result.numFaces, 3);
  EXPECT_EQ(result.faces[0].rawFaceIndex, -1) << "the held main face comes first";
  EXPECT_EQ(result.faces[2].rawFaceIndex, 1);
  EXPECT_EQ(result.faces[2].position[1], 2.5f);
  EXPECT_EQ(result.faces[2].position[2], 502.0f);
  EXPECT_FLOAT_EQ(result.faces[2].velocity[0], 0.2f);
  EXPECT_EQ(result.faces[2].angle[2], 2.0f);
  EXPECT_EQ(result.timestampSpace, -1);
  EXPECT_EQ(Copy(result.timestampMs), 1234.5);
  EXPECT_EQ(result.trackingStarted, 1);

  tarsin_head_tracking_raw_faces_s raw{};
  ASSERT_EQ(tarsinHeadTrackingFrameGetRawFaces(&handle, &raw), 0);
  EXPECT_EQ(raw.numFaces, 3);
  EXPECT_EQ(raw.faces[1].leftEye[0], 2.0f);
  EXPECT_EQ(raw.faces[1].trackedPoint[2], 3.0f);
  EXPECT_EQ(raw.faces[2].detectedFaceIndex, 2);

  tarsin_head_tracking_detected_faces_s detected{};
  ASSERT_EQ(tarsinHeadTrackingFrameGetDetectedFaces(&handle, &detected), 0);
  EXPECT_EQ(detected.numFaces, 3);
  EXPECT_EQ(Copy(detected.faces[2].eye0[1]), 3.0);
  EXPECT_EQ(detected.faces[2].eye0Depth, 0.5f);
  EXPECT_EQ(Copy(detected.faces[2].eye1[0]), 4.0);
  EXPECT_EQ(detected.faces[2].eye1Depth, 1.0f);
  EXPECT_EQ(detected.faces[2].posePosition[2], 6.0f);
  EXPECT_EQ(detected.faces[2].poseAngle[0], -2.0f);

  tarsin_head_tracking_profiling_s profiling{};
  ASSERT_EQ(tarsinHeadTrackingFrameGetProfiling(&handle, &profiling), 0);
  EXPECT_EQ(Copy(profiling.cameraExposureTime), 1);
  EXPECT_EQ(Copy(profiling.apiTimestamp), 4);
}

}  // namespace
}  // namespace tarsin::head
