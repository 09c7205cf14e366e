#pragma once

// Owns the service's engine on a control thread of its own. Other threads
// never touch the engine: they send one-byte requests (with an optional
// payload part) on PUSH sockets connected to the controller's PULL socket,
// and the control thread creates, starts, stops, reconfigures and finally
// deletes the engine, reporting back through the delegate.
//
// Threads: the owner constructs, calls StartControlThread and destroys; every
// engine and delegate call runs on the control thread.
//
// Tracking that has failed (a start that threw, a camera lost for good) is
// tried again by the next "update tracking status" request while clients
// are there, but at most once every kRetryInterval, counted from the start
// of the previous try: a request that comes sooner is not dropped, the
// start waits for the end of the interval. The failure is remembered
// across the stop that the last client's leaving brings, until tracking
// has run for a whole interval without failing, so clients that come and
// go cannot have a failing camera started more often.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "headTracking/engine/engine.h"

namespace tarsin::head {

enum class ControlRequestType : uint8_t {
  Shutdown = 0,
  UpdateTrackingStatus = 1,
  SetBackend = 2,            // + int32 back end
  UpdateEngineConfig = 3,    // + the EngineConfiguration's bytes
  SetProfiling = 4,          // + one byte
  Unknown = 5,               // no type byte could be read; never sent
  CameraLost = 6,            // + the reason's text; from the camera thread
};

// "shutdown", ..., "unknown" for 5, "invalid" for any other value.
const char* ControlRequestTypeName(uint8_t type);

// Implemented by the service controller; called on the control thread.
class EngineControllerDelegate {
 public:
  virtual bool IsEngineShouldTrack() = 0;
  // status: an engine status code (4 failed to initialize, 5 failed to start,
  // also when the camera is lost while tracking).
  virtual void OnError(uint32_t status, const std::string& message) = 0;
  virtual void OnFaceDetectorBackendUpdate(tarsin_face_detector_backend_e backend) = 0;
  virtual void OnTrackingStarted() = 0;
  virtual void OnTrackingStopped() = 0;

 protected:
  ~EngineControllerDelegate() = default;
};

// What the controller asks of an engine; tests put a fake in its place.
class ControlledEngine {
 public:
  virtual ~ControlledEngine() = default;
  virtual bool StartTracking() = 0;
  virtual bool StopTracking() = 0;
  virtual bool SetFaceDetectorBackend(tarsin_face_detector_backend_e backend) = 0;
  virtual tarsin_face_detector_backend_e GetFaceDetectorBackend() const = 0;
  virtual void SetProfiling(bool enabled) = 0;
  // Engine::HasTrackingFailed: only a new start brings tracking back.
  virtual bool HasTrackingFailed() const { return false; }
};

using EngineFactory = std::function<std::unique_ptr<ControlledEngine>(const EngineInitArgs&)>;

// The real Engine behind ControlledEngine.
std::unique_ptr<ControlledEngine> CreateEngine(const EngineInitArgs& args);

class EngineController {
 public:
  static constexpr const char* kEndpoint = "inproc://engineController";
  using Clock = std::chrono::steady_clock;
  // The time the retry interval is counted in; tests drive their own.
  using Now = std::function<Clock::time_point()>;
  static constexpr Clock::duration kRetryInterval = std::chrono::seconds(1);

  // Binds the PULL socket; the control thread starts with StartControlThread.
  EngineController(EngineControllerDelegate* delegate, zmq::context_t& context, Platform* platform,
                   FrameAdapter* frameAdapter, EngineFactory factory = CreateEngine, Now now = Clock::now);
  // Sends the shutdown byte and joins the control thread, on which the engine goes.
  ~EngineController();

  EngineController(const EngineController&) = delete;
  EngineController& operator=(const EngineController&) = delete;

  void StartControlThread();

  // Any thread: whether tracking has failed and waits for a new start, as the
  // control thread last saw it (after every request it handles).
  bool HasTrackingFailed() const { return trackingFailed_.load(); }

  // A new PUSH socket to the controller; one per sending thread (or guarded).
  // Its queue holds a bounded number of requests: once the control thread
  // stops taking them, a blocking send waits for it.
  zmq::socket_t CreateRequestSocket();
  // A PUSH socket for "update tracking status" requests alone. It keeps at
  // most one request not yet taken, so a send on it never waits; one is
  // enough, as the control thread asks the delegate when it takes it.
  zmq::socket_t CreateTrackingRequestSocket();

  // Blocking sends. A refused payload throws ProtocolError; library failures
  // throw zmq::error_t.
  static void RequestUpdateTracking(zmq::socket_ref socket);
  static void RequestSetFaceDetectorBackend(zmq::socket_ref socket, tarsin_face_detector_backend_e backend);
  static void RequestUpdateConfig(zmq::socket_ref socket, const EngineConfiguration& configuration);
  static void RequestSetProfiling(zmq::socket_ref socket, bool enabled);
  static void RequestReportCameraLost(zmq::socket_ref socket, const std::string& reason);

 private:
  void ControlLoop();
  bool ProcessControlRequest();
  void InitEngine();
  void StartTracking();
  void NoteTrackingState();
  void StopTracking();
  void ReportError(uint32_t status);
  void OnCameraLost(const std::string& reason);

  EngineControllerDelegate* delegate_;
  std::unique_ptr<ControlledEngine> engine_;
  zmq::context_t& context_;
  std::thread controlThread_;
  zmq::socket_t pullSocket_;
  bool startPending_ = false;
  bool hasValidConfig_ = false;
  EngineInitArgs initArgs_;
  EngineFactory factory_;
  Now now_;
  // Control thread only, but for the mirror the others read.
  bool engineFailed_ = false;             // the last try to create the engine threw
  // Tracking failed, and has not run a whole interval since without
  // failing: the next start is a retry, even after a stop.
  bool failedBefore_ = false;
  std::optional<Clock::time_point> lastStart_;  // the last start that tried anything
  std::optional<Clock::time_point> retryDue_;   // a start put off to this time
  std::atomic<bool> trackingFailed_{false};
};

}  // namespace tarsin::head
