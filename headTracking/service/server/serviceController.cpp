#include "headTracking/service/server/serviceController.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/exception.h"
#include "common/logging.h"
#include "common/zmqUtils.h"
#include "headTracking/engine/tarsinHeadTracking.h"
#include "headTracking/engine/zolvexDetectorPlugin.h"

namespace tarsin::head::service {

ServiceController::ServiceController(const PlatformInitArgs& platformArgs, EngineFactory engineFactory,
                                     SupportedBackends supportedBackends)
    : supportedBackends_(std::move(supportedBackends)),
      context_(),
      shutdownSocket_(context_, zmq::socket_type::pull),
      platform_(Platform::Create(platformArgs)),
      frameAdapter_([this](const Frame& frame) { OnEngineFrame(frame); }, false),
      errorRepeater_([this](uint32_t status, const std::string& message) { PublishError(status, message); }),
      engineController_(this, context_, platform_.get(), &frameAdapter_, std::move(engineFactory)),
      configController_(engineController_),
      requestSocket_(engineController_.CreateRequestSocket()),
      trackingSocket_(engineController_.CreateTrackingRequestSocket()) {
  shutdownSocket_.set(zmq::sockopt::linger, 0);
  server_ = ipc::CreateServer(context_, this);
  shutdownSocket_.bind(kShutdownEndpoint);
  engineController_.StartControlThread();
  configController_.Run();
}

ServiceController::~ServiceController() {
  errorRepeater_.Stop();  // no more repeats; the camera and control threads may still report
  {
    // Frames and reports that come now find no server and are dropped.
    std::lock_guard lock(publishMutex_);
    server_.reset();
  }
  requestSocket_.close();
  trackingSocket_.close();
  // The rest goes in reverse member order: the config controller, the engine
  // controller (its thread ends, and with it the engine and the camera), the
  // frame adapter, the platform, the shutdown socket and the context.
}

void ServiceController::SendClientRequest(const char* what, const std::function<void(zmq::socket_ref)>& request) {
  std::lock_guard lock(requestMutex_);
  // Once the queue is full the engine's thread has stopped taking requests
  // (stuck in a camera or a plug-in): a send would hold the control loop,
  // and with it every client and the shutdown, until it came back. Nobody
  // else sends here under the lock, so room seen now is there for the send.
  zmq_pollitem_t room{requestSocket_.handle(), 0, ZMQ_POLLOUT, 0};
  if (PollRetry(&room, 1, std::chrono::milliseconds(0)) == 0) {
    // Said once until the engine takes requests again: the clients hear each refusal.
    if (!refusingRequests_) {
      log::Error("[ServiceController] the engine takes no requests now (its queue is full): requests are refused");
    }
    refusingRequests_ = true;
    TARSIN_THROW(Exception, fmt::format("the engine takes no requests now (its queue is full); {} not changed", what));
  }
  if (refusingRequests_) {
    log::Info("[ServiceController] the engine takes requests again");
    refusingRequests_ = false;
  }
  try {
    request(zmq::socket_ref(requestSocket_));
  } catch (const std::exception& e) {
    log::Error("[ServiceController] failed to request {}: {}", what, e.what());
    throw;
  }
}

void ServiceController::RequestTrackingUpdate() {
  try {
    std::lock_guard lock(trackingMutex_);
    EngineController::RequestUpdateTracking(trackingSocket_);
  } catch (const std::exception& e) {
    log::Error("[ServiceController] failed to request tracking update: {}", e.what());
  }
}

std::string ServiceController::ControlEndpoint() {
  std::lock_guard lock(publishMutex_);
  return server_ ? server_->GetControlSocket().get(zmq::sockopt::last_endpoint) : std::string();
}

int ServiceController::Run() {
  log::Trace("[ServiceController] Run");
  zmq_pollitem_t items[2] = {{server_->GetControlSocket().handle(), 0, ZMQ_POLLIN, 0},
                             {shutdownSocket_.handle(), 0, ZMQ_POLLIN, 0}};
  for (;;) {
    PollRetry(items, 2);
    if ((items[0].revents & ZMQ_POLLIN) != 0) {
      server_->OnZmqControlSocketReadyForPoll();
    }
    if ((items[1].revents & ZMQ_POLLIN) != 0) {
      zmq::message_t message;
      (void)tarsin::detail::RecvRetry(shutdownSocket_, message, zmq::recv_flags::none);
      log::Trace("[ServiceController] Shutdown signal has been received");
      log::Trace("[ServiceController] Run end");
      return exitCode_;
    }
  }
}

void ServiceController::Shutdown() {
  log::Trace("[ServiceController] Shutdown");
  try {
    zmq::socket_t socket(context_, zmq::socket_type::push);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(kShutdownEndpoint);
    (void)socket.send(zmq::message_t(), zmq::send_flags::none);
    log::Trace("[ServiceController] Shutdown signal has been sent");
  } catch (const zmq::error_t& e) {
    log::Critical("Failed to shutdown service: {} ({})", e.what(), e.num());
  }
}

void ServiceController::OnEngineFrame(const Frame& frame) {
  // Frames flow: whatever stopped them is over. Before the frame, so that
  // no repeated error follows it.
  errorRepeater_.Clear();
  std::lock_guard lock(publishMutex_);
  if (!server_) {
    return;
  }
  try {
    server_->Send(frame);
  } catch (const std::exception& e) {
    log::Error("[ServiceController] failed to send frame: {}", e.what());
  }
}

void ServiceController::OnConnect() {
  log::Trace("[ServiceController] OnConnect");
  if (clientCount_.fetch_add(1) == 0) {
    RequestTrackingUpdate();
  } else if (engineController_.HasTrackingFailed()) {
    // Clients that stay would otherwise wait for good: a client that closes
    // and connects again at once never takes the count through 0.
    log::Debug("[ServiceController] OnConnect: tracking has failed; asking for a new start");
    RequestTrackingUpdate();
  }
}

void ServiceController::OnDisconnect() {
  log::Trace("[ServiceController] OnDisconnect");
  if (clientCount_.fetch_sub(1) == 1) {
    RequestTrackingUpdate();
    spdlog::set_level(spdlog::level::info);
  }
}

void ServiceController::GetServerHelloInfo(ipc::ServerHelloInfo& info) {
  const ModuleIdentity identity = GetModuleIdentity();
  info.version = identity.version != nullptr ? identity.version : tarsinHeadTrackingGetVersion();
  info.supportedFaceDetectorBackends = supportedBackends_();
}

void ServiceController::SetLogLevel(uint32_t level) {
  log::Trace("[ServiceController] SetLogLevel({})", level);
  if (level > 8) {
    log::Error("[ServiceController] Failed to set log level: invalid log level - {}", level);
    return;
  }
  spdlog::set_level(ToSpdlog(static_cast<int>(level)));
}

void ServiceController::SetFaceDetectorBackend(uint32_t backend) {
  if (backend == kTarsinFaceDetectorBackendUnknown) {
    return;
  }
  // Refused here, where the client hears why: taken on, a back end whose
  // plug-in does not load only fails later, on the engine's thread.
  const uint32_t supported = supportedBackends_();
  if (backend > kTarsinFaceDetectorBackendGPU || (supported & backend) == 0) {
    TARSIN_THROW(Exception, fmt::format("face detector backend {} is not among the supported ones "
                                        "(supportedFaceDetectorBackends {})",
                                        backend, supported));
  }
  SendClientRequest("face detector backend", [backend](zmq::socket_ref socket) {
    EngineController::RequestSetFaceDetectorBackend(socket, static_cast<tarsin_face_detector_backend_e>(backend));
  });
}

void ServiceController::SetProfiling(bool enabled) {
  SendClientRequest("profiling",
                    [enabled](zmq::socket_ref socket) { EngineController::RequestSetProfiling(socket, enabled); });
}

bool ServiceController::IsEngineShouldTrack() {
  const bool track = clientCount_.load() != 0;
  log::Debug("[HeadTrackingService] IsEngineShouldTrack -> {}", track);
  return track;
}

void ServiceController::OnError(uint32_t status, const std::string& message) {
  log::Debug("[ServiceController] OnError({}, {})", StatusToString(static_cast<int32_t>(status)), message);
  PublishError(status, message);
  // Said again while the fault lasts: clients that come later hear it too.
  errorRepeater_.Published(status, message);
}

void ServiceController::PublishError(uint32_t status, const std::string& message) {
  std::lock_guard lock(publishMutex_);
  if (!server_) {
    return;
  }
  try {
    server_->Send(status, message);
  } catch (const std::exception& e) {
    log::Error("[ServiceController] failed to send error: {}", e.what());
  }
}

void ServiceController::OnFaceDetectorBackendUpdate(tarsin_face_detector_backend_e backend) {
  log::Debug("[ServiceController] OnFaceDetectorBackendUpdate({})", FaceDetectorBackendToString(backend));
  std::lock_guard lock(publishMutex_);
  if (!server_) {
    return;
  }
  try {
    server_->Send(backend);
  } catch (const std::exception& e) {
    log::Error("[ServiceController] failed to send FaceDetectorBackendUpdate: {}", e.what());
  }
}

// Info lines, so that an operator sees tracking follow the clients at the
// level the service returns to when the last client leaves.
void ServiceController::OnTrackingStarted() {
  log::Info("[ServiceController] Tracking started");
  errorRepeater_.Clear();  // a start that failed before has now succeeded
}

void ServiceController::OnTrackingStopped() { log::Info("[ServiceController] Tracking stopped"); }

HeadTrackingService::HeadTrackingService(EngineFactory engineFactory) : engineFactory_(std::move(engineFactory)) {}

HeadTrackingService::~HeadTrackingService() = default;

bool HeadTrackingService::Init() {
  log::Trace("HeadTrackingService::Init");
  try {
    PlatformInitArgs args;
    args.logLevel = 1;  // trace
    auto controller = std::make_unique<ServiceController>(args, engineFactory_);
    std::lock_guard lock(mutex_);
    controller_ = std::move(controller);
    if (stopRequested_) {
      controller_->Shutdown();  // a stop came while we were starting
    }
    return true;
  } catch (const std::exception& e) {
    log::Error("HeadTrackingService::Init failed: {}", e.what());
    return false;
  }
}

int HeadTrackingService::Run() {
  ServiceController* controller;
  {
    std::lock_guard lock(mutex_);
    controller = controller_.get();
  }
  if (controller == nullptr) {
    return 1;
  }
  int result = 1;
  try {
    result = controller->Run();
  } catch (const std::exception& e) {
    log::Error("[HeadTrackingService] Run failed: {}", e.what());
  }
  std::unique_ptr<ServiceController> finished;
  {
    std::lock_guard lock(mutex_);
    finished = std::move(controller_);
  }
  finished.reset();  // outside the lock: a late Stop finds nothing and returns
  return result;
}

void HeadTrackingService::Stop() {
  std::lock_guard lock(mutex_);
  if (controller_) {
    controller_->Shutdown();
  } else {
    stopRequested_ = true;
  }
}

}  // namespace tarsin::head::service
