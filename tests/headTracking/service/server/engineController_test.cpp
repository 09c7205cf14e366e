// The engine controller's control thread, driven by real inproc requests, with
// a fake engine and a fake delegate that record what reaches them.

#include "headTracking/service/server/engineController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "common/platform.h"
#include "headTracking/service/server/configController.h"
#include "support/logCapture.h"
#include "support/watched.h"

namespace tarsin::head {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Everything the fakes saw; the control thread works asynchronously.
struct Record : tarsin::testing::Watched {
  std::vector<EngineConfiguration> created;
  int destroyed = 0;
  std::thread::id destroyedOn;
  int starts = 0;
  std::vector<std::chrono::steady_clock::time_point> startTimes;
  int stops = 0;
  int profilingCalls = 0;
  bool lastProfiling = false;
  std::vector<tarsin_face_detector_backend_e> backendRequests;
  std::vector<std::pair<uint32_t, std::string>> errors;
  std::vector<tarsin_face_detector_backend_e> backendUpdates;
  int trackingStarted = 0;
  int trackingStopped = 0;
};

// Changed by the test between requests, read on the control thread.
struct EngineBehaviour {
  std::atomic<bool> startResult{true};
  std::atomic<bool> stopResult{true};
  std::atomic<const char*> startThrows{nullptr};
  std::atomic<bool> createThrows{false};
  std::atomic<bool> setBackendResult{true};
  std::atomic<tarsin_face_detector_backend_e> backend{kTarsinFaceDetectorBackendCPU};
  // With `failing`, the engine counts itself failed after a start that threw,
  // as the real one does, until a start succeeds.
  std::atomic<bool> failing{false};
  // A camera lost at its first frame: failed while tracking after a start
  // that succeeded, and no longer once stopped, as the real engine is.
  std::atomic<bool> losesCamera{false};
};

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  EngineController::Clock::time_point Now() const {
    return EngineController::Clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

class FakeEngine final : public ControlledEngine {
 public:
  FakeEngine(Record& record, const EngineBehaviour& behaviour, EngineController::Now now)
      : record_(record), behaviour_(behaviour), now_(std::move(now)) {}
  ~FakeEngine() override {
    record_.Note([&] {
      ++record_.destroyed;
      record_.destroyedOn = std::this_thread::get_id();
    });
  }

  bool StartTracking() override {
    record_.Note([&] {
      ++record_.starts;
      record_.startTimes.push_back(now_());
    });
    if (const char* what = behaviour_.startThrows.load()) {
      failed_ = behaviour_.failing.load();
      throw std::runtime_error(what);
    }
    failed_ = false;
    tracking_ = behaviour_.startResult;
    lost_ = tracking_ && behaviour_.losesCamera;
    return behaviour_.startResult;
  }
  bool HasTrackingFailed() const override { return failed_ || (tracking_ && lost_); }
  bool StopTracking() override {
    record_.Note([&] { ++record_.stops; });
    if (behaviour_.stopResult) {
      tracking_ = false;
    }
    return behaviour_.stopResult;
  }
  bool SetFaceDetectorBackend(tarsin_face_detector_backend_e backend) override {
    record_.Note([&] { record_.backendRequests.push_back(backend); });
    return behaviour_.setBackendResult;
  }
  tarsin_face_detector_backend_e GetFaceDetectorBackend() const override { return behaviour_.backend; }
  void SetProfiling(bool enabled) override {
    record_.Note([&] {
      ++record_.profilingCalls;
      record_.lastProfiling = enabled;
    });
  }

 private:
  Record& record_;
  const EngineBehaviour& behaviour_;
  EngineController::Now now_;
  // Control thread only.
  bool failed_ = false;
  bool tracking_ = false;
  bool lost_ = false;
};

class FakeDelegate final : public EngineControllerDelegate {
 public:
  explicit FakeDelegate(Record& record) : record_(record) {}

  std::atomic<bool> shouldTrack{false};

  bool IsEngineShouldTrack() override { return shouldTrack; }
  void OnError(uint32_t status, const std::string& message) override {
    record_.Note([&] { record_.errors.emplace_back(status, message); });
  }
  void OnFaceDetectorBackendUpdate(tarsin_face_detector_backend_e backend) override {
    record_.Note([&] { record_.backendUpdates.push_back(backend); });
  }
  void OnTrackingStarted() override { record_.Note([&] { ++record_.trackingStarted; }); }
  void OnTrackingStopped() override { record_.Note([&] { ++record_.trackingStopped; }); }

 private:
  Record& record_;
};

class EngineControllerTest : public ::testing::Test {
 protected:
  EngineControllerTest() : delegate_(record_) {}

  std::unique_ptr<EngineController> MakeController() {
    return std::make_unique<EngineController>(
        &delegate_, context_, nullptr, nullptr,
        [this](const EngineInitArgs& args) -> std::unique_ptr<ControlledEngine> {
          if (behaviour_.createThrows) {
            throw std::runtime_error("no camera");
          }
          record_.Note([&] { record_.created.push_back(args.configuration); });
          return std::make_unique<FakeEngine>(record_, behaviour_, now_);
        },
        now_);
  }

  // The controller and the fake engines then count time on clock_.
  void UseManualClock() {
    now_ = [this] { return clock_.Now(); };
  }

  // One client comes or the last one leaves, and the controller has handled it.
  void ClientsThere(bool there) {
    delegate_.shouldTrack = there;
    EngineController::RequestUpdateTracking(requests_);
    Settle();
  }

  // The controller plus a started thread and an engine made from a default
  // configuration.
  std::unique_ptr<EngineController> WithEngine() {
    auto controller = MakeController();
    requests_ = controller->CreateRequestSocket();
    controller->StartControlThread();
    EngineController::RequestUpdateConfig(requests_, EngineConfiguration{});
    EXPECT_TRUE(record_.WaitFor([&] { return record_.created.size() == 1; }));
    return controller;
  }

  // Waits until every request sent so far has been processed: a profiling
  // request reaches the fake engine only after everything before it.
  void Settle() {
    int before;
    {
      std::lock_guard lock(record_.mutex);
      before = record_.profilingCalls;
    }
    EngineController::RequestSetProfiling(requests_, true);
    ASSERT_TRUE(record_.WaitFor([&] { return record_.profilingCalls == before + 1; }));
  }

  void SendParts(const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      requests_.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }

  zmq::context_t context_;
  ManualClock clock_;
  EngineController::Now now_ = EngineController::Clock::now;
  Record record_;
  EngineBehaviour behaviour_;
  FakeDelegate delegate_;
  zmq::socket_t requests_;
};

TEST_F(EngineControllerTest, RefusesNullDelegate) {
  try {
    EngineController controller(nullptr, context_, nullptr, nullptr);
    ADD_FAILURE() << "constructed";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), StartsWith("EngineControllerDelegate must be set"));
  }
}

TEST_F(EngineControllerTest, BackendChosenBeforeTheEngineIsKeptAcrossConfigurations) {
  auto controller = MakeController();
  requests_ = controller->CreateRequestSocket();
  controller->StartControlThread();
  EngineController::RequestSetFaceDetectorBackend(requests_, kTarsinFaceDetectorBackendGPU);
  EngineConfiguration configuration;
  configuration.faceDetector.backend = kTarsinFaceDetectorBackendCPU;
  configuration.initializeFaceDetectorLazily = true;
  EngineController::RequestUpdateConfig(requests_, configuration);
  ASSERT_TRUE(record_.WaitFor([&] { return record_.created.size() == 1; }));
  Settle();

  EXPECT_EQ(record_.created[0].faceDetector.backend, kTarsinFaceDetectorBackendGPU) << "the stored back end wins";
  EXPECT_TRUE(record_.created[0].initializeFaceDetectorLazily);
  EXPECT_TRUE(record_.backendUpdates.empty()) << "no engine, no back-end update";
  EXPECT_TRUE(record_.errors.empty());
}

TEST_F(EngineControllerTest, BackendRequestWithAnEngineReportsTheBackendInForce) {
  auto controller = WithEngine();
  behaviour_.setBackendResult = false;
  EngineController::RequestSetFaceDetectorBackend(requests_, kTarsinFaceDetectorBackendGPU);
  Settle();
  behaviour_.setBackendResult = true;
  EngineController::RequestSetFaceDetectorBackend(requests_, kTarsinFaceDetectorBackendGPU);
  Settle();
  EXPECT_THAT(record_.backendRequests, ElementsAre(kTarsinFaceDetectorBackendGPU, kTarsinFaceDetectorBackendGPU));
  // The failed switch reports the stored (default, unknown) back end; the
  // successful one reports GPU.
  EXPECT_THAT(record_.backendUpdates, ElementsAre(kTarsinFaceDetectorBackendUnknown, kTarsinFaceDetectorBackendGPU));
}

TEST_F(EngineControllerTest, StartWaitsForAConfigurationAndThenHappensOnce) {
  testing::ScopedLogCapture capture;
  auto controller = MakeController();
  requests_ = controller->CreateRequestSocket();
  controller->StartControlThread();
  delegate_.shouldTrack = true;
  EngineController::RequestUpdateTracking(requests_);
  ASSERT_TRUE(record_.WaitFor([&] { return record_.errors.size() == 1; }));
  EXPECT_EQ(record_.errors[0], (std::pair<uint32_t, std::string>{4, "no valid config"}));
  EXPECT_EQ(record_.starts, 0);

  EngineController::RequestUpdateConfig(requests_, EngineConfiguration{});
  ASSERT_TRUE(record_.WaitFor([&] { return record_.trackingStarted == 1; }));
  Settle();
  EXPECT_EQ(record_.created.size(), 1u);
  EXPECT_EQ(record_.starts, 1);
  EXPECT_THAT(record_.backendUpdates, ElementsAre(kTarsinFaceDetectorBackendCPU));
  EXPECT_THAT(capture.sink().Texts(spdlog::level::info),
              ::testing::Contains("[EngineController.control] StartTracking: cannot start because engine is not "
                                  "initialized"));
}

TEST_F(EngineControllerTest, EngineFailuresReachTheDelegateAndServingGoesOn) {
  behaviour_.createThrows = true;
  auto controller = MakeController();
  requests_ = controller->CreateRequestSocket();
  controller->StartControlThread();
  EngineController::RequestUpdateConfig(requests_, EngineConfiguration{});
  ASSERT_TRUE(record_.WaitFor([&] { return record_.errors.size() == 1; }));
  EXPECT_EQ(record_.errors[0], (std::pair<uint32_t, std::string>{4, "no camera"}));

  behaviour_.createThrows = false;
  behaviour_.startThrows = "camera lost";
  delegate_.shouldTrack = true;
  EngineController::RequestUpdateTracking(requests_);  // creates the engine, then fails to start
  ASSERT_TRUE(record_.WaitFor([&] { return record_.errors.size() == 2; }));
  EXPECT_EQ(record_.errors[1], (std::pair<uint32_t, std::string>{5, "camera lost"}));

  behaviour_.startThrows = nullptr;
  EngineController::RequestUpdateTracking(requests_);
  ASSERT_TRUE(record_.WaitFor([&] { return record_.trackingStarted == 1; }));
}

// Tracking that failed used to be tried again only when the count of
// clients went through 0; a request from a client that comes while others
// stay must try again, but never more often than once a second, and a
// request that comes too soon is put off rather than dropped.
TEST_F(EngineControllerTest, FailedTrackingIsTriedAgainAtMostOnceASecondAndNoRequestIsLost) {
  auto controller = WithEngine();
  delegate_.shouldTrack = true;
  behaviour_.failing = true;
  behaviour_.startThrows = "no images to play back";
  EngineController::RequestUpdateTracking(requests_);
  ASSERT_TRUE(record_.WaitFor([&] { return record_.errors.size() == 1; }));
  Settle();
  EXPECT_TRUE(controller->HasTrackingFailed());

  behaviour_.startThrows = nullptr;  // the cause is mended
  EngineController::RequestUpdateTracking(requests_);
  EngineController::RequestUpdateTracking(requests_);
  ASSERT_TRUE(record_.WaitFor([&] { return record_.trackingStarted >= 1; })) << "the start was put off, not dropped";
  Settle();
  // Both requests come within the second after the failed try (on a very
  // busy machine one of them may come later); either way the next try
  // waits for the end of that second.
  ASSERT_GE(record_.startTimes.size(), 2u);
  EXPECT_GE(record_.startTimes[1] - record_.startTimes[0], std::chrono::milliseconds(900));
  EXPECT_FALSE(controller->HasTrackingFailed());
}

// A camera lost at its first frame, the only client coming and going every
// 50 ms for 8 s: the stop that each leaving brings made the engine forget
// the loss, so every coming started the camera again.
TEST_F(EngineControllerTest, ACameraLostAtItsFirstFrameIsStartedOnceASecondHoweverTheClientComesAndGoes) {
  UseManualClock();
  auto controller = WithEngine();
  behaviour_.losesCamera = true;
  for (int step = 0; step < 160; ++step) {
    ClientsThere(true);
    ClientsThere(false);
    clock_.Advance(std::chrono::milliseconds(50));
  }
  std::lock_guard lock(record_.mutex);
  ASSERT_EQ(record_.starts, 8) << "one start a second, from the first";
  for (size_t i = 1; i < record_.startTimes.size(); ++i) {
    EXPECT_EQ(record_.startTimes[i] - record_.startTimes[i - 1], EngineController::kRetryInterval) << i;
  }
}

// Only tracking that ran a whole interval without failing shows that the
// camera works: a shorter run keeps the next start to the interval, a long
// one lets clients come and go freely again.
TEST_F(EngineControllerTest, AFailureIsRememberedUntilTrackingRunsAnIntervalWithoutFailing) {
  UseManualClock();
  auto controller = WithEngine();
  behaviour_.failing = true;
  behaviour_.startThrows = "no images to play back";
  ClientsThere(true);
  ASSERT_EQ(record_.errors.size(), 1u);
  ClientsThere(false);

  behaviour_.startThrows = nullptr;  // mended
  clock_.Advance(std::chrono::seconds(1));
  ClientsThere(true);  // t = 1 s: started
  clock_.Advance(std::chrono::milliseconds(500));
  ClientsThere(false);
  ClientsThere(true);  // t = 1.5 s, after half an interval of tracking: put off
  EXPECT_EQ(record_.starts, 2);
  clock_.Advance(std::chrono::milliseconds(500));
  Settle();  // t = 2 s: the start put off comes now
  ASSERT_TRUE(record_.WaitFor([&] { return record_.starts == 3; }));

  clock_.Advance(std::chrono::seconds(1));
  ClientsThere(false);  // t = 3 s: tracked a whole interval
  ClientsThere(true);
  ClientsThere(false);
  ClientsThere(true);
  EXPECT_EQ(record_.starts, 5) << "both comings start at once";
}

TEST_F(EngineControllerTest, StoppingReportsOnlyWhenTheEngineStopped) {
  auto controller = WithEngine();
  behaviour_.stopResult = false;
  EngineController::RequestUpdateTracking(requests_);  // no clients
  Settle();
  EXPECT_EQ(record_.stops, 1);
  EXPECT_EQ(record_.trackingStopped, 0);

  behaviour_.stopResult = true;
  EngineController::RequestUpdateTracking(requests_);
  ASSERT_TRUE(record_.WaitFor([&] { return record_.trackingStopped == 1; }));
}

TEST_F(EngineControllerTest, MalformedRequestsAreLoggedAndDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    const char* expectedError;  // null: none
  };
  const std::string setBackend(1, '\x02');
  const Case cases[] = {
      {"short back end", {setBackend, std::string(2, '\x01')},
       "[EngineController.control] Failed to process set backend control request: "},
      {"long type", {std::string(2, '\x01')}, "[EngineController.control] Failed to process unknown control request: "},
      {"invalid type", {std::string(1, '\x09'), "ignored"}, nullptr},
      {"short configuration", {std::string(1, '\x03'), std::string(8, '\0')},
       "[EngineController.control] Failed to process update engine config control request: "},
  };
  auto controller = WithEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedLogCapture capture;
    SendParts(c.parts);
    Settle();
    const auto errors = capture.sink().Texts(spdlog::level::err);
    if (c.expectedError == nullptr) {
      EXPECT_TRUE(errors.empty());
      EXPECT_THAT(capture.sink().Texts(spdlog::level::debug),
                  ::testing::Contains("[EngineController.control] Received control request: invalid"));
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], StartsWith(c.expectedError));
    }
  }
  EXPECT_TRUE(record_.backendRequests.empty());
  EXPECT_EQ(record_.created.size(), 1u);
}

// A payload-less request must not swallow the next message: were the shutdown
// byte read as its payload, the destructor's join would never return.
TEST_F(EngineControllerTest, MissingPayloadDoesNotEatTheShutdownRequest) {
  auto controller = WithEngine();
  SendParts({std::string(1, '\x04')});  // set profiling without its byte
  controller.reset();
  EXPECT_EQ(record_.profilingCalls, 0);
  EXPECT_EQ(record_.destroyed, 1);
}

TEST_F(EngineControllerTest, EngineIsDestroyedOnTheControlThread) {
  auto controller = WithEngine();
  controller.reset();
  EXPECT_EQ(record_.destroyed, 1);
  EXPECT_NE(record_.destroyedOn, std::this_thread::get_id());
}

TEST_F(EngineControllerTest, ControllerWhoseThreadNeverRanProcessesNothing) {
  auto controller = MakeController();
  requests_ = controller->CreateRequestSocket();
  EngineController::RequestUpdateConfig(requests_, EngineConfiguration{});
  controller.reset();
  EXPECT_TRUE(record_.created.empty());
}

TEST_F(EngineControllerTest, ProfilingBeforeTheEngineGoesIntoItsConfiguration) {
  auto controller = MakeController();
  requests_ = controller->CreateRequestSocket();
  controller->StartControlThread();
  EngineController::RequestSetProfiling(requests_, true);
  EngineController::RequestUpdateConfig(requests_, EngineConfiguration{});
  ASSERT_TRUE(record_.WaitFor([&] { return record_.created.size() == 1; }));
  EXPECT_FALSE(record_.created[0].enableProfiling) << "a new configuration replaces the stored flag";
}

TEST_F(EngineControllerTest, ConfigControllerQueuesTheDefaultConfigurationOnce) {
  testing::ScopedLogCapture capture;
  auto controller = MakeController();
  ConfigController config(*controller);
  controller->StartControlThread();
  config.Run();
  ASSERT_TRUE(record_.WaitFor([&] { return record_.created.size() == 1; }));
  requests_ = controller->CreateRequestSocket();
  Settle();

  const EngineConfiguration defaults;
  const EngineConfiguration& sent = record_.created[0];
  EXPECT_TRUE(sent.initializeFaceDetectorLazily);
  EXPECT_EQ(sent.faceTracker, defaults.faceTracker);
  EXPECT_EQ(sent.camera, defaults.camera);
  EXPECT_EQ(sent.faceDetector.maxNumOfFaces, defaults.faceDetector.maxNumOfFaces);
  EXPECT_EQ(sent.faceDetector.backend, defaults.faceDetector.backend);
  EXPECT_FALSE(sent.enableProfiling);
  const auto errors = capture.sink().Texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Failed to create config service: Config service on windows is not yet "
                                    "implemented in tarsin::head::ConfigController::CreateConfigService "));
  EXPECT_THAT(errors[0], HasSubstr("configController.cpp:"));
  EXPECT_THAT(errors[0], ::testing::EndsWith(". Falling back to default configuration."));
}

}  // namespace
}  // namespace tarsin::head
