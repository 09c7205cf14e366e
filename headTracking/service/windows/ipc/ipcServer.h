#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "headTracking/common/frame.h"
#include "headTracking/engine/faceDetector.h"

namespace tarsin::head::service::ipc {

struct ServerHelloInfo {
  std::string version;
  uint32_t supportedFaceDetectorBackends = 0;  // bit mask: 1 CPU, 2 GPU
};

// What the server needs from its owner. OnConnect and OnDisconnect run on the
// socket monitor's thread, the others on the thread that polls the control
// socket. Connects and disconnects come in pairs, one per subscriber.
class ServerDelegate {
 public:
  virtual void OnConnect() = 0;
  virtual void OnDisconnect() = 0;
  virtual void GetServerHelloInfo(ServerHelloInfo& info) = 0;
  virtual void SetLogLevel(uint32_t level) = 0;
  // May refuse a back end by throwing: a FaceDetectorBackend request is then
  // answered with status 10 and the text, a hello leaves it out.
  virtual void SetFaceDetectorBackend(uint32_t backend) = 0;
  virtual void SetProfiling(bool on) = 0;

 protected:
  ~ServerDelegate() = default;
};

// The service's face towards its clients: a control socket that answers as
// a REP does and an XPUB data socket on loopback, advertised over mDNS.
class Server {
 public:
  virtual ~Server() = default;
  // Camera thread. Publishes one engine frame.
  virtual void Send(const Frame& frame) = 0;
  // Engine control thread. Publishes an engine error.
  virtual void Send(uint32_t status, const std::string& message) = 0;
  // Any thread. Publishes the back end now in use.
  virtual void Send(tarsin_face_detector_backend_e backend) = 0;
  // For the owner's poll.
  virtual zmq::socket_t& GetControlSocket() = 0;
  // Receives one control request and replies to it. Client errors never
  // escape; only a failure of the library on the socket itself does.
  virtual void OnZmqControlSocketReadyForPoll() = 0;
};

// Throws Exception "Network error: ..." when the messaging library fails, or
// what the mDNS advertiser throws; nothing is left running then.
std::unique_ptr<Server> CreateServer(zmq::context_t& context, ServerDelegate* delegate);

}  // namespace tarsin::head::service::ipc
