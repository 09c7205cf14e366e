/*
 * Runs the control side of the engine. The static Request helpers write a type byte, flagged
 * sndmore when a payload part follows, and ControlLoop polls the PULL socket, hands each message
 * to ProcessControlRequest and fires a put-off start when its time comes. ProcessControlRequest
 * dispatches on the type byte to InitEngine, StartTracking, StopTracking or the engine itself,
 * then drains unread parts and refreshes the failure mirror. StartTracking, StopTracking and
 * NoteTrackingState share failedBefore_, lastStart_ and retryDue_, which together pace retries of
 * failed tracking. RealEngine, made by CreateEngine, is what the default factory gives and only
 * forwards to Engine.
 */
#include "headTracking/service/server/engineController.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/exception.h"
#include "common/logging.h"
#include "common/platform.h"
#include "common/zmqUtils.h"

namespace tarsin::head {

namespace {

class RealEngine final : public ControlledEngine {
 public:
  explicit RealEngine(const EngineInitArgs& args) : engine_(args) {}

  bool StartTracking() override { return engine_.StartTracking(); }
  bool StopTracking() override { return engine_.StopTracking(); }
  bool SetFaceDetectorBackend(tarsin_face_detector_backend_e backend) override {
    return engine_.SetFaceDetectorBackend(backend);
  }
  tarsin_face_detector_backend_e GetFaceDetectorBackend() const override { return engine_.GetFaceDetectorBackend(); }
  void SetProfiling(bool enabled) override { engine_.SetProfiling(enabled); }
  bool HasTrackingFailed() const override { return engine_.HasTrackingFailed(); }

 private:
  Engine engine_;
};

// Every request starts with this one-byte part; more is set when a payload part follows, so the
// receiver reads both as one message.
void SendType(zmq::socket_ref socket, ControlRequestType type, bool more) {
  Send(socket, static_cast<uint8_t>(type), more ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

}  // namespace

const char* ControlRequestTypeName(uint8_t type) {
  switch (static_cast<ControlRequestType>(type)) {
    case ControlRequestType::Shutdown:
      return "shutdown";
    case ControlRequestType::UpdateTrackingStatus:
      return "update tracking status";
    case ControlRequestType::SetBackend:
      return "set backend";
    case ControlRequestType::UpdateEngineConfig:
      return "update engine config";
    case ControlRequestType::SetProfiling:
      return "set profiling";
    case ControlRequestType::Unknown:
      return "unknown";
    case ControlRequestType::CameraLost:
      return "report camera lost";
  }
  return "invalid";
}

std::unique_ptr<ControlledEngine> CreateEngine(const EngineInitArgs& args) { return std::make_unique<RealEngine>(args); }

// The camera-lost callback captures this and goes into initArgs_, so every engine the factory
// makes reports through OnCameraLost. Binding here, before StartControlThread, lets request
// sockets connect and queue requests that the control thread reads once it runs.
EngineController::EngineController(EngineControllerDelegate* delegate, zmq::context_t& context, Platform* platform,
                                   FrameAdapter* frameAdapter, EngineFactory factory, Now now)
    : delegate_(delegate), context_(context), factory_(std::move(factory)), now_(std::move(now)) {
  if (delegate_ == nullptr) {
    TARSIN_THROW(Exception, "EngineControllerDelegate must be set");
  }
  initArgs_.platform = platform;
  initArgs_.frameAdapter = frameAdapter;
  initArgs_.cameraLostCallback = [this](const std::string& reason) { OnCameraLost(reason); };
  pullSocket_ = zmq::socket_t(context_, zmq::socket_type::pull);
  // Linger 0: closing the socket drops requests still queued instead of waiting on them.
  pullSocket_.set(zmq::sockopt::linger, 0);
  pullSocket_.bind(kEndpoint);
}

EngineController::~EngineController() {
  log::Trace("[EngineController] Destructor");
  // The destructor runs on the owner's thread, which has no request socket of its own, so it makes
  // one just for the shutdown byte.
  if (controlThread_.joinable()) {
    try {
      zmq::socket_t socket(context_, zmq::socket_type::push);
      socket.set(zmq::sockopt::linger, 0);
      socket.connect(kEndpoint);
      log::Trace("[EngineController] Requesting Shutdown");
      SendType(socket, ControlRequestType::Shutdown, false);
    } catch (const std::exception& e) {
      log::Critical("[EngineController] failed to request shutdown: {}", e.what());
    }
    controlThread_.join();
  }
  pullSocket_.close();
  engine_.reset();  // only when the thread never ran
}

void EngineController::StartControlThread() {
  // After this call ControlLoop reads and writes the members without locks, so only the control
  // thread may touch them, trackingFailed_ aside.
  controlThread_ = std::thread([this] { ControlLoop(); });
}

zmq::socket_t EngineController::CreateRequestSocket() {
  zmq::socket_t socket(context_, zmq::socket_type::push);
  socket.set(zmq::sockopt::linger, 0);
  socket.connect(kEndpoint);
  return socket;
}

zmq::socket_t EngineController::CreateTrackingRequestSocket() {
  zmq::socket_t socket(context_, zmq::socket_type::push);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::conflate, 1);  // before the connect: it shapes the queue the connect makes
  socket.connect(kEndpoint);
  return socket;
}

void EngineController::RequestUpdateTracking(zmq::socket_ref socket) {
  log::Trace("[EngineController] Requesting UpdateTracking");
  SendType(socket, ControlRequestType::UpdateTrackingStatus, false);
}

void EngineController::RequestSetFaceDetectorBackend(zmq::socket_ref socket, tarsin_face_detector_backend_e backend) {
  log::Trace("[EngineController] Requesting SetFaceDetectorBackend");
  SendType(socket, ControlRequestType::SetBackend, true);
  Send(socket, static_cast<int32_t>(backend));
}

void EngineController::RequestUpdateConfig(zmq::socket_ref socket, const EngineConfiguration& configuration) {
  log::Trace("[EngineController] Requesting UpdateConfig");
  SendType(socket, ControlRequestType::UpdateEngineConfig, true);
  Send(socket, configuration);
}

void EngineController::RequestReportCameraLost(zmq::socket_ref socket, const std::string& reason) {
  log::Trace("[EngineController] Requesting ReportCameraLost");
  SendType(socket, ControlRequestType::CameraLost, true);
  // The reason goes as raw bytes with no terminator in the second part; the receiver rebuilds the
  // string from the part's size.
  socket.send(zmq::buffer(reason), zmq::send_flags::none);
}

void EngineController::OnCameraLost(const std::string& reason) {
  // Camera thread: the delegate is the control thread's, so the report
  // travels there like any request.
  try {
    zmq::socket_t socket(context_, zmq::socket_type::push);
    // A linger of 1000 ms gives the queued report up to a second to reach the PULL socket after
    // this socket closes at the end of the block, where linger 0 could drop it.
    socket.set(zmq::sockopt::linger, 1000);
    socket.connect(kEndpoint);
    RequestReportCameraLost(socket, reason);
  } catch (const std::exception& e) {
    log::Error("[EngineController] failed to report the lost camera: {}", e.what());
  }
}

void EngineController::RequestSetProfiling(zmq::socket_ref socket, bool enabled) {
  log::Trace("[EngineController] Requesting SetProfiling");
  SendType(socket, ControlRequestType::SetProfiling, true);
  // One byte, 1 or 0; the control thread reads it back with RecvMore<bool>.
  Send(socket, static_cast<uint8_t>(enabled ? 1 : 0));
}

void EngineController::ControlLoop() {
  SetCurrentThreadName("tht-engine-ctl");
  log::Trace("[EngineController.control] Starting control thread");
  try {
    // Polling the raw handle lets one wait cover both a request arriving and the due time of a
    // put-off start.
    zmq_pollitem_t item{pullSocket_.handle(), 0, ZMQ_POLLIN, 0};
    for (;;) {
      // -1 waits without end. With a start put off, the wait is the time until it is due, rounded
      // up so the loop does not wake early: 0.3 ms left waits 1 ms, and a due time already passed
      // waits 0.
      auto timeout = std::chrono::milliseconds(-1);
      if (retryDue_) {
        timeout = std::max(std::chrono::ceil<std::chrono::milliseconds>(*retryDue_ - now_()),
                           std::chrono::milliseconds(0));
      }
      PollRetry(&item, 1, timeout);
      // ProcessControlRequest returns false only for shutdown.
      if ((item.revents & ZMQ_POLLIN) != 0 && !ProcessControlRequest()) {
        break;
      }
      // A due start runs only if clients still want tracking; otherwise it is just forgotten.
      if (retryDue_ && now_() >= *retryDue_) {
        retryDue_.reset();
        if (delegate_->IsEngineShouldTrack()) {
          StartTracking();
          NoteTrackingState();
        }
      }
    }
  } catch (const zmq::error_t& e) {
    log::Error("[EngineController.control] network error: {} ({})", e.what(), e.num());
  } catch (const std::exception& e) {
    log::Error("[EngineController.control] {}", e.what());
  } catch (...) {
    log::Error("[EngineController.control] unknown exception");
  }
  log::Trace("[EngineController.control] Shutting down control thread");
  engine_.reset();
}

bool EngineController::ProcessControlRequest() {
  log::Trace("[EngineController.control] ProcessControlRequest");
  zmq::message_t message;
  // Starts as Unknown, so a first receive that throws is logged as an "unknown" request.
  uint8_t type = static_cast<uint8_t>(ControlRequestType::Unknown);
  try {
    type = Recv<uint8_t>(pullSocket_, message);
    log::Debug("[EngineController.control] Received control request: {}", ControlRequestTypeName(type));
    switch (static_cast<ControlRequestType>(type)) {
      case ControlRequestType::Shutdown:
        return false;
      case ControlRequestType::UpdateTrackingStatus:
        // The request carries no state; the delegate is asked now, so several queued requests act
        // as one.
        if (delegate_->IsEngineShouldTrack()) {
          StartTracking();
        } else {
          StopTracking();
        }
        break;
      case ControlRequestType::SetBackend: {
        // A payload must be part of the same message: reading the next
        // message instead could swallow a shutdown request.
        const auto backend = static_cast<tarsin_face_detector_backend_e>(RecvMore<int32_t>(pullSocket_, message));
        // With an engine, the stored back end changes only if the engine accepts the new one, and
        // the delegate hears the one in effect either way. Without one, the value waits in
        // initArgs_ for the factory and no one is told.
        if (engine_) {
          if (engine_->SetFaceDetectorBackend(backend)) {
            initArgs_.configuration.faceDetector.backend = backend;
          }
          delegate_->OnFaceDetectorBackendUpdate(initArgs_.configuration.faceDetector.backend);
        } else {
          initArgs_.configuration.faceDetector.backend = backend;
        }
        break;
      }
      case ControlRequestType::UpdateEngineConfig: {
        // Cleared first, so a payload that fails to arrive leaves the controller without a valid
        // config and InitEngine below is not reached.
        hasValidConfig_ = false;
        const auto backend = initArgs_.configuration.faceDetector.backend;
        initArgs_.configuration = RecvMore<EngineConfiguration>(pullSocket_, message);
        // Only "set backend" and starting change the back end.
        initArgs_.configuration.faceDetector.backend = backend;
        hasValidConfig_ = true;
        // InitEngine does nothing while an engine exists, so the new configuration is used only by
        // an engine created later.
        InitEngine();
        break;
      }
      case ControlRequestType::SetProfiling: {
        const bool enabled = RecvMore<bool>(pullSocket_, message);
        // As for the back end: a live engine gets the setting at once; otherwise it waits in the
        // configuration for the next engine.
        if (engine_) {
          engine_->SetProfiling(enabled);
        } else {
          initArgs_.configuration.enableProfiling = enabled;
        }
        break;
      }
      case ControlRequestType::CameraLost: {
        // A missing part throws ProtocolError, which the catch below logs; the delegate is then
        // not told.
        if (!RecvMore(pullSocket_, message)) {
          TARSIN_THROW(ProtocolError, "the reason is missing");
        }
        // Clients hear it as they hear a camera that cannot start. Marked
        // failed first: a client that connects as soon as it hears the
        // error must find tracking failed, so that it has it tried again.
        NoteTrackingState();
        delegate_->OnError(kHeadTrackingStatusFailedToStartTracking,
                           std::string(static_cast<const char*>(message.data()), message.size()));
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& e) {
    log::Error("[EngineController.control] Failed to process {} control request: {}", ControlRequestTypeName(type),
               e.what());
  }
  // Drains whatever parts the handler left unread, also after an exception, so the next receive
  // starts at a type byte.
  DiscardRemainingParts(message, pullSocket_, false);
  // Refreshes the mirror that other threads read, after every request of any kind.
  NoteTrackingState();
  return true;
}

void EngineController::NoteTrackingState() {
  // Without an engine, a factory that threw counts as failure. failedBefore_ only gains failure
  // here; only StopTracking can clear it.
  const bool failed = engine_ ? engine_->HasTrackingFailed() : engineFailed_;
  failedBefore_ = failedBefore_ || failed;
  trackingFailed_.store(failed);
}

void EngineController::StopTracking() {
  startPending_ = false;
  retryDue_.reset();  // nobody left to try for
  if (!engine_) {
    return;
  }
  // The engine forgets a lost camera when it stops; the next start must
  // still count as a retry. Only tracking that ran a whole interval without
  // failing shows that the camera works.
  const bool failed = engine_->HasTrackingFailed();
  // For example, started at 10.0 s and stopped at 11.2 s with no failure: ranAnInterval is true
  // and failedBefore_ clears. Stopped at 10.5 s, a failure already remembered stays.
  const bool ranAnInterval = lastStart_ && now_() - *lastStart_ >= kRetryInterval;
  if (engine_->StopTracking()) {
    failedBefore_ = failed || (failedBefore_ && !ranAnInterval);
    delegate_->OnTrackingStopped();
  } else {
    failedBefore_ = failedBefore_ || failed;
  }
}

void EngineController::InitEngine() {
  if (engine_) {
    return;
  }
  if (!hasValidConfig_) {
    log::Info("[EngineController.control] InitEngine: no valid config");
    delegate_->OnError(kHeadTrackingStatusFailedToInitializeEngine, "no valid config");
    return;
  }
  try {
    // Reset before each try, so one successful creation clears an earlier factory failure.
    engineFailed_ = false;
    engine_ = factory_(initArgs_);
    // A start asked for while no engine existed runs now that one does.
    if (startPending_) {
      startPending_ = false;
      StartTracking();
    }
  } catch (...) {
    // Only a factory that threw counts as engine failure; an exception after the engine exists
    // leaves engineFailed_ false.
    engineFailed_ = !engine_;
    NoteTrackingState();
    ReportError(kHeadTrackingStatusFailedToInitializeEngine);
  }
}

void EngineController::StartTracking() {
  startPending_ = false;  // starting now; set again only when that fails for want of an engine
  // Tracking that has failed is tried again, but not more often than once
  // an interval, so that a client connecting in a loop cannot have the
  // camera reopened without pause. A start asked for too soon is put off to
  // the end of the interval, not dropped: the client that asked stays.
  const bool failed = failedBefore_ || (engine_ ? engine_->HasTrackingFailed() : engineFailed_);
  // For example, lastStart_ at 10.0 s, failure remembered and a request at 10.4 s: retryDue_
  // becomes 11.0 s, ControlLoop waits 600 ms and then starts if clients still want tracking.
  if (failed && lastStart_ && now_() < *lastStart_ + kRetryInterval) {
    retryDue_ = *lastStart_ + kRetryInterval;
    log::Debug("[EngineController.control] StartTracking: tried less than a second ago; trying again then");
    return;
  }
  retryDue_.reset();
  if (!engine_) {
    // Creating the engine counts as a start for the interval only when a config exists; without
    // one, InitEngine only reports "no valid config".
    if (hasValidConfig_) {
      lastStart_ = now_();
    }
    InitEngine();
    if (!engine_) {
      log::Info("[EngineController.control] StartTracking: cannot start because engine is not initialized");
      // Kept so that InitEngine starts tracking at once when a config arrives.
      startPending_ = true;
      return;
    }
  }
  // Taken before the call, so the interval counts from the start of this try.
  const auto attempt = now_();
  try {
    // A false return leaves lastStart_ as it was and tells the delegate nothing; the back end is
    // still read and reported.
    if (engine_->StartTracking()) {
      lastStart_ = attempt;
      delegate_->OnTrackingStarted();
    }
    // Kept in initArgs_, so an engine created later gets the back end this one ended with.
    const auto backend = engine_->GetFaceDetectorBackend();
    initArgs_.configuration.faceDetector.backend = backend;
    delegate_->OnFaceDetectorBackendUpdate(backend);
  } catch (...) {
    // A start that threw still counts as a try, so the next retry waits a whole interval from it.
    lastStart_ = attempt;
    NoteTrackingState();  // before clients hear of it, as for a lost camera
    ReportError(kHeadTrackingStatusFailedToStartTracking);
  }
}

// Must be called inside a catch handler: the bare throw rethrows the exception being handled to
// read its text. Anything not derived from std::exception gives an empty message.
void EngineController::ReportError(uint32_t status) {
  std::string message;
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  delegate_->OnError(status, message);
}

}  // namespace tarsin::head
