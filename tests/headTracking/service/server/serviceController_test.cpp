// The service controller with a real IPC server (in a private network
// namespace) and a fake engine behind the real engine controller.

#include "headTracking/service/server/serviceController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/exception.h"
#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"
#include "support/logCapture.h"
#include "support/netns.h"
#include "support/watched.h"

namespace tarsin::head::service {
namespace {

using ::testing::ElementsAre;

struct EngineLog : tarsin::testing::Watched {
  std::atomic<bool> startFails{false};  // read on the control thread
  bool startHangs = false;              // a start waits until this is cleared (under the mutex)
  int starts = 0;
  int stops = 0;
  int profilingCalls = 0;
  std::vector<tarsin_face_detector_backend_e> backends;
  int enginesAlive = 0;
};

// Records calls; with `pump` set, delivers frames to the frame adapter from a
// thread of its own (a camera) for as long as it lives.
class FakeEngine final : public ControlledEngine {
 public:
  FakeEngine(EngineLog& log, FrameAdapter* adapter, bool pump) : log_(log) {
    log_.Note([&] { ++log_.enginesAlive; });
    if (pump) {
      camera_ = std::thread([this, adapter] {
        BufferedFrame frame;
        frame.data.faces.resize(1);
        while (!stop_.load()) {
          adapter->OnFrame(frame);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a camera's pace, roughly
        }
      });
    }
  }
  ~FakeEngine() override {
    stop_ = true;
    if (camera_.joinable()) {
      camera_.join();
    }
    log_.Note([&] { --log_.enginesAlive; });
  }
  bool StartTracking() override {
    log_.Note([&] { ++log_.starts; });
    {
      std::unique_lock lock(log_.mutex);
      log_.changed.wait(lock, [&] { return !log_.startHangs; });
    }
    failed_ = log_.startFails.load();
    if (failed_) {
      throw std::runtime_error("no images to play back");
    }
    return true;
  }
  bool HasTrackingFailed() const override { return failed_; }
  bool StopTracking() override {
    log_.Note([&] { ++log_.stops; });
    return true;
  }
  bool SetFaceDetectorBackend(tarsin_face_detector_backend_e backend) override {
    log_.Note([&] { log_.backends.push_back(backend); });
    return true;
  }
  tarsin_face_detector_backend_e GetFaceDetectorBackend() const override { return kTarsinFaceDetectorBackendCPU; }
  void SetProfiling(bool) override {
    log_.Note([&] { ++log_.profilingCalls; });
  }

 private:
  EngineLog& log_;
  std::atomic<bool> stop_{false};
  std::thread camera_;
  bool failed_ = false;  // control thread only
};

class ServiceControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { TARSIN_REQUIRE_NETNS(); }

  // `supported`: the back ends whose plug-in loads, as the hello says.
  std::unique_ptr<ServiceController> Make(bool pump = false, uint32_t supported = 3) {
    auto controller = std::make_unique<ServiceController>(
        PlatformInitArgs{1},
        [this, pump](const EngineInitArgs& args) -> std::unique_ptr<ControlledEngine> {
          return std::make_unique<FakeEngine>(log_, args.frameAdapter, pump);
        },
        [supported] { return supported; });
    EXPECT_TRUE(log_.WaitFor([&] { return log_.enginesAlive == 1; })) << "the default configuration makes the engine";
    return controller;
  }

  // Every request sent so far has been processed once a profiling request
  // sent after them reaches the engine.
  void Settle(ServiceController& controller) {
    int before;
    {
      std::lock_guard lock(log_.mutex);
      before = log_.profilingCalls;
    }
    controller.SetProfiling(true);
    ASSERT_TRUE(log_.WaitFor([&] { return log_.profilingCalls == before + 1; }));
  }

  EngineLog log_;
};

TEST_F(ServiceControllerTest, TrackingFollowsTheFirstAndTheLastClient) {
  auto controller = Make();
  spdlog::set_level(spdlog::level::trace);
  controller->OnConnect();
  ASSERT_TRUE(log_.WaitFor([&] { return log_.starts == 1; }));
  controller->OnConnect();
  controller->OnDisconnect();
  Settle(*controller);
  EXPECT_EQ(log_.starts, 1) << "one request for the first client only";
  EXPECT_EQ(log_.stops, 0);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::trace);

  controller->OnDisconnect();
  ASSERT_TRUE(log_.WaitFor([&] { return log_.stops == 1; }));
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info) << "the last client's level goes with it";
  EXPECT_EQ(controller->ClientCount(), 0);
}

TEST_F(ServiceControllerTest, ClientRequestsReachTheEngineController) {
  testing::ScopedLogCapture capture;
  auto controller = Make();
  controller->SetFaceDetectorBackend(0);
  controller->SetFaceDetectorBackend(kTarsinFaceDetectorBackendGPU);
  Settle(*controller);
  EXPECT_THAT(log_.backends, ElementsAre(kTarsinFaceDetectorBackendGPU)) << "back end 0 sends nothing";

  controller->SetLogLevel(8);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::info);
  controller->SetLogLevel(2);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  controller->SetLogLevel(9);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  EXPECT_THAT(capture.sink().Texts(spdlog::level::err),
              ::testing::Contains("[ServiceController] Failed to set log level: invalid log level - 9"));
}

// A client that came while others stayed used to change nothing, so tracking
// that had failed stayed failed for as long as one client was there.
TEST_F(ServiceControllerTest, AClientThatComesWhileTrackingHasFailedHasItTriedAgain) {
  auto controller = Make();
  log_.startFails = true;
  controller->OnConnect();
  ASSERT_TRUE(log_.WaitFor([&] { return log_.starts == 1; }));
  Settle(*controller);
  log_.startFails = false;  // the cause is mended
  controller->OnConnect();  // a second client, or the first one connecting again before it left
  controller->OnDisconnect();
  ASSERT_TRUE(log_.WaitFor([&] { return log_.starts == 2; })) << "tried again, within a second";
  EXPECT_EQ(controller->ClientCount(), 1);
  EXPECT_EQ(log_.stops, 0);
}

// The engine's thread stuck in a start (a camera that never answers): its
// queue fills, and a send that waited for room held the control loop, so
// after about 2,000 requests no client was answered and no shutdown heard.
TEST_F(ServiceControllerTest, AStuckEngineNeverHoldsTheControlLoop) {
  auto controller = Make();
  {
    std::lock_guard lock(log_.mutex);
    log_.startHangs = true;
  }
  controller->OnConnect();
  ASSERT_TRUE(log_.WaitFor([&] { return log_.starts == 1; }));

  // Requests from clients and from the socket monitor, far more than the
  // queue holds; each call returns, the client's with an answer. The bound
  // only tells a hang from slowness.
  auto flood = std::async(std::launch::async, [&] {
    int refused = 0;
    std::string reason;
    for (int i = 0; i < 3000; ++i) {
      try {
        controller->SetProfiling(i % 2 == 0);
      } catch (const Exception& e) {
        ++refused;
        reason = e.what();
      }
      controller->OnDisconnect();
      controller->OnConnect();
    }
    return std::make_pair(refused, reason);
  });
  const bool returned = flood.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard lock(log_.mutex);
    log_.startHangs = false;
  }
  log_.changed.notify_all();
  ASSERT_TRUE(returned) << "a request waited on the stuck engine";
  const auto [refused, reason] = flood.get();
  EXPECT_GT(refused, 0) << "the queue never filled";
  EXPECT_LT(refused, 3000);
  EXPECT_THAT(reason, ::testing::StartsWith("the engine takes no requests now (its queue is full); profiling not "
                                            "changed"));

  // Unstuck, the engine takes every request that was queued, then new ones,
  // and tracking follows the client that is still there.
  {
    std::unique_lock lock(log_.mutex);
    ASSERT_TRUE(log_.changed.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return log_.profilingCalls == 3000 - refused; }))
        << log_.profilingCalls << " of " << 3000 - refused << " queued requests taken";
  }
  Settle(*controller);
  controller->OnDisconnect();
  ASSERT_TRUE(log_.WaitFor([&] { return log_.stops >= 1; }));
  EXPECT_EQ(controller->ClientCount(), 0);
}

TEST_F(ServiceControllerTest, ABackendOutsideTheSupportedOnesIsRefusedAndNeverSent) {
  auto controller = Make(/*pump=*/false, /*supported=*/1);
  ipc::ServerHelloInfo info;
  controller->GetServerHelloInfo(info);
  EXPECT_EQ(info.supportedFaceDetectorBackends, 1u);
  try {
    controller->SetFaceDetectorBackend(kTarsinFaceDetectorBackendGPU);
    ADD_FAILURE() << "taken";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("face detector backend 2 is not among the supported ones "
                                                "(supportedFaceDetectorBackends 1)"));
  }
  EXPECT_THROW(controller->SetFaceDetectorBackend(3), Exception);
  controller->SetFaceDetectorBackend(kTarsinFaceDetectorBackendCPU);
  Settle(*controller);
  EXPECT_THAT(log_.backends, ElementsAre(kTarsinFaceDetectorBackendCPU));
}

TEST_F(ServiceControllerTest, RunAnswersARequestThatCameWithTheShutdown) {
  auto controller = Make();
  zmq::context_t context;
  zmq::socket_t client(context, zmq::socket_type::req);
  client.set(zmq::sockopt::linger, 0);
  client.connect(controller->ControlEndpoint());
  proto::LogLevel level;
  level.set_level(3);
  const auto type = proto::EncodeTypeCode(static_cast<int32_t>(proto::ClientRequestType::LogLevel));
  client.send(zmq::buffer(type), zmq::send_flags::sndmore);
  client.send(zmq::buffer(level.SerializeAsString()), zmq::send_flags::none);
  // Wait until the request sits at the control socket before asking to stop.
  zmq_pollitem_t item{controller->ControlSocketHandleForTests(), 0, ZMQ_POLLIN, 0};
  ASSERT_EQ(zmq::poll(&item, 1, std::chrono::seconds(10)), 1);
  controller->Shutdown();
  EXPECT_EQ(controller->Run(), 0);
  // Had Run returned at the shutdown first, no answer would ever come.
  zmq_pollitem_t answer{client.handle(), 0, ZMQ_POLLIN, 0};
  ASSERT_EQ(zmq::poll(&answer, 1, std::chrono::seconds(10)), 1) << "the request was answered";
  zmq::message_t reply;
  ASSERT_TRUE(client.recv(reply, zmq::recv_flags::dontwait));
  proto::ControlResponse response;
  ASSERT_TRUE(response.ParseFromArray(reply.data(), static_cast<int>(reply.size())));
  EXPECT_EQ(response.status(), 0);
}

// Frames keep coming from the camera thread while the controller goes; they
// must be dropped quietly (run under the thread sanitizer too).
TEST_F(ServiceControllerTest, FramesDuringTeardownAreDropped) {
  auto controller = Make(/*pump=*/true);
  testing::ScopedLogCapture capture;
  controller.reset();
  EXPECT_EQ(log_.enginesAlive, 0);
  EXPECT_THAT(capture.sink().Texts(spdlog::level::err), ::testing::IsEmpty());
}

TEST_F(ServiceControllerTest, StopBeforeInitIsRememberedAndStopAfterRunDoesNothing) {
  HeadTrackingService service([this](const EngineInitArgs& args) -> std::unique_ptr<ControlledEngine> {
    return std::make_unique<FakeEngine>(log_, args.frameAdapter, false);
  });
  service.Stop();  // arrives while the service is still starting
  ASSERT_TRUE(service.Init());
  EXPECT_EQ(service.Run(), 0) << "Run returns at once";
  service.Stop();
  EXPECT_EQ(log_.enginesAlive, 0);
}

}  // namespace
}  // namespace tarsin::head::service
