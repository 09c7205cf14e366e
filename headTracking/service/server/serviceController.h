#pragma once

// The running service: owns the messaging context and every component
// (platform, frame adapter, engine and config controllers, IPC server), wires
// them together and runs the control loop until told to shut down. Tracking
// follows the clients: the first subscriber and the departure of the last
// each ask the engine controller to update tracking, and so does any
// subscriber that comes while tracking has failed (a start that threw, a
// camera lost for good), which has it tried again.
//
// Requests never wait on the engine controller's thread: a client's request
// that its queue cannot take now is refused (the client hears why), and the
// tracking updates go on a socket that keeps only the newest.
//
// Threads: Run's thread (control requests), the socket monitor's thread
// (OnConnect, OnDisconnect), the engine controller's thread (OnError,
// OnFaceDetectorBackendUpdate, IsEngineShouldTrack), the camera thread
// (OnEngineFrame) and the error repeater's thread. Publishing and the
// server's destruction share one mutex, so frames that arrive during
// teardown are dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <zmq.hpp>

#include "common/platform.h"
#include "headTracking/common/frameAdapter.h"
#include "headTracking/service/server/configController.h"
#include "headTracking/service/server/engineController.h"
#include "headTracking/service/server/errorRepeater.h"
#include "headTracking/engine/zolvexDetectorPlugin.h"
#include "headTracking/service/server/serviceFramework.h"
#include "headTracking/service/windows/ipc/ipcServer.h"

namespace tarsin::head::service {

class ServiceController final : public ipc::ServerDelegate, public EngineControllerDelegate {
 public:
  static constexpr const char* kShutdownEndpoint = "inproc://mainThread";
  // The bit mask of back ends whose plug-in loads (1 CPU, 2 GPU).
  using SupportedBackends = std::function<uint32_t()>;

  // Builds everything in order; a failure tears down what was built and throws.
  explicit ServiceController(const PlatformInitArgs& platformArgs, EngineFactory engineFactory = CreateEngine,
                             SupportedBackends supportedBackends = GetSupportedFaceDetectorBackends);
  ~ServiceController();

  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  // Serves control requests until Shutdown; returns the exit code.
  int Run();
  // Any thread: makes Run return.
  void Shutdown();

  void OnEngineFrame(const Frame& frame);

  // ipc::ServerDelegate
  void OnConnect() override;
  void OnDisconnect() override;
  void GetServerHelloInfo(ipc::ServerHelloInfo& info) override;
  void SetLogLevel(uint32_t level) override;
  // 0 is ignored; a back end outside the supported ones throws Exception,
  // which the client reads in its reply.
  void SetFaceDetectorBackend(uint32_t backend) override;
  void SetProfiling(bool enabled) override;

  // EngineControllerDelegate
  bool IsEngineShouldTrack() override;
  void OnError(uint32_t status, const std::string& message) override;
  void OnFaceDetectorBackendUpdate(tarsin_face_detector_backend_e backend) override;
  void OnTrackingStarted() override;
  void OnTrackingStopped() override;

  int32_t ClientCount() const { return clientCount_.load(); }
  // Where clients send control requests ("tcp://127.0.0.1:<port>").
  std::string ControlEndpoint();
  // Lets a test on Run's thread wait until a request has arrived.
  void* ControlSocketHandleForTests() { return server_->GetControlSocket().handle(); }

 private:
  void SendClientRequest(const char* what, const std::function<void(zmq::socket_ref)>& request);
  void RequestTrackingUpdate();
  void PublishError(uint32_t status, const std::string& message);

  SupportedBackends supportedBackends_;
  // Declared in construction order; destruction runs in reverse (the
  // server goes first, under the publish mutex, in the destructor).
  zmq::context_t context_;
  zmq::socket_t shutdownSocket_;
  std::unique_ptr<Platform> platform_;
  FrameAdapter frameAdapter_;
  // Repeats the last error until frames flow. It outlives the threads that
  // report to it; its own thread stops (in the destructor) before the
  // server goes. Never called under the publish mutex.
  ErrorRepeater errorRepeater_;
  EngineController engineController_;
  ConfigController configController_;
  std::mutex requestMutex_;  // Run's thread, and tests calling in from theirs
  zmq::socket_t requestSocket_;
  bool refusingRequests_ = false;  // under requestMutex_
  std::mutex trackingMutex_;  // the socket monitor's thread, and tests
  zmq::socket_t trackingSocket_;
  std::atomic<int32_t> clientCount_{0};
  std::mutex publishMutex_;
  std::unique_ptr<ipc::Server> server_;
  int exitCode_ = 0;
};

// The service behind the service frame: builds a ServiceController in Init,
// runs it, and destroys it when Run ends.
class HeadTrackingService final : public WindowsServiceFrameworkDelegate {
 public:
  explicit HeadTrackingService(EngineFactory engineFactory = CreateEngine);
  ~HeadTrackingService() override;

  bool Init() override;
  int Run() override;
  // A stop that arrives before Init has built the controller is remembered.
  void Stop() override;

 private:
  EngineFactory engineFactory_;
  std::mutex mutex_;
  std::unique_ptr<ServiceController> controller_;
  bool stopRequested_ = false;
};

}  // namespace tarsin::head::service
