#include "headTracking/service/windows/ipc/ipcServer.h"

#include <google/protobuf/stubs/logging.h>
#include <sys/socket.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/exception.h"
#include "common/logging.h"
#include "common/zmqUtils.h"
#include "headTracking/engine/engine.h"
#include "headTracking/service/windows/ipc/connectionGate.h"
#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"
#include "headTracking/service/windows/ipc/zmqSocketMonitor.h"
#include "headTracking/service/windows/mdns/mdnsService.h"

namespace tarsin::head::service::ipc {

namespace {

using proto::ClientRequestType;
using proto::DataMessageType;

// Routing id, labels and delimiter of a request; REQ clients send two.
constexpr size_t kMaxEnvelopeParts = 16;

// The library logs parse problems (such as strings that are not UTF-8) on
// stderr, which a service does not have; send them to our log.
void RouteProtobufLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string& message) {
          log::Warn("[protobuf] {}", message);
        });
  });
}

void CheckBackend(uint32_t backend) {
  if (backend > kTarsinFaceDetectorBackendGPU) {
    TARSIN_THROW(Exception, fmt::format("unknown face detector backend {}", backend));
  }
}

zmq::message_t SerializeResponse(const proto::ControlResponse& response) {
  try {
    return ToMessage(response);
  } catch (const std::exception&) {
    return zmq::message_t();
  }
}

template <typename M>
zmq::message_t SerializePayload(const M& message, std::string_view name) {
  const size_t size = message.ByteSizeLong();
  zmq::message_t payload(size);
  if (!message.SerializeToArray(payload.data(), static_cast<int>(size))) {
    TARSIN_THROW(Exception, fmt::format("Failed to serialize {}", name));
  }
  return payload;
}

}  // namespace

class ZmqServer final : public Server {
 public:
  ZmqServer(zmq::context_t& context, ServerDelegate* delegate);
  ~ZmqServer() override;

  void Send(const Frame& frame) override;
  void Send(uint32_t status, const std::string& message) override;
  void Send(tarsin_face_detector_backend_e backend) override;
  zmq::socket_t& GetControlSocket() override { return control_; }
  void OnZmqControlSocketReadyForPoll() override;

 private:
  void TearDown() noexcept;
  zmq::message_t HandleRequest(zmq::message_t& part);
  void OnDataSocketEvent(const ZmqSocketMonitor::Header& header, std::string_view endpoint);
  void DropGreedySubscribers();
  void OnControlSocketEvent(const ZmqSocketMonitor::Header& header);
  void DropEndlessRequests();
  void NoteRequestEnd(const zmq::message_t& part);

  ServerDelegate* delegate_;
  zmq::socket_t control_;
  std::unique_ptr<ZmqDataPublisher> publisher_;
  std::unique_ptr<ZmqSocketMonitor> monitor_;
  zmq::socket_t frameSocket_;
  zmq::socket_t errorSocket_;
  std::unique_ptr<mdns::Service> mdns_;
  proto::Frame frame_;
  proto::Error error_;
  // The subscribers served, and the descriptors of those cut off for
  // sending too much; monitor thread only.
  std::unique_ptr<ConnectionGate> dataGate_;
  std::unordered_set<uint32_t> dropped_;
  uint16_t dataPort_ = 0;
  // Control connections by descriptor: bytes received when their last
  // request ended. Written by the poll thread and the control monitor.
  std::unique_ptr<ZmqSocketMonitor> controlMonitor_;
  std::unique_ptr<ConnectionGate> controlGate_;  // control monitor thread only
  std::mutex controlMutex_;
  std::unordered_map<uint32_t, uint64_t> controlConnections_;
  std::unordered_set<uint32_t> controlDropped_;
  uint16_t controlPort_ = 0;
};

ZmqServer::ZmqServer(zmq::context_t& context, ServerDelegate* delegate) : delegate_(delegate) {
  const ClientCaps caps = CapsForDescriptors();
  try {
    // A ROUTER, not a REP: after a malformed request (no delimiter) from a
    // peer that is already gone, a REP socket drops the reply to the next
    // request, whoever sent it.
    control_ = CreateBoundSocket(context, zmq::socket_type::router, [](zmq::socket_t& router) {
      router.set(zmq::sockopt::maxmsgsize, kMaxControlMessageSize);
      router.set(zmq::sockopt::handshake_ivl, static_cast<int>(kHandshakeTimeout.count()));
    });
    publisher_ = std::make_unique<ZmqDataPublisher>(context);
    const std::string dataEndpoint = GetLastEndpoint(publisher_->socket());
    dataPort_ = EndpointPort(dataEndpoint);
    dataGate_ = std::make_unique<ConnectionGate>("data", dataPort_, caps.data);
    // The PUB socket is set up completely before the relay thread gets to use it.
    monitor_ = std::make_unique<ZmqSocketMonitor>(
        context, publisher_->socket(),
        [this](const ZmqSocketMonitor::Header& header, std::string_view endpoint) {
          OnDataSocketEvent(header, endpoint);
        },
        [this] { DropGreedySubscribers(); });
    const std::string controlEndpoint = GetLastEndpoint(control_);
    controlPort_ = EndpointPort(controlEndpoint);
    controlGate_ = std::make_unique<ConnectionGate>("control", controlPort_, caps.control);
    controlMonitor_ = std::make_unique<ZmqSocketMonitor>(
        context, control_,
        [this](const ZmqSocketMonitor::Header& header, std::string_view) { OnControlSocketEvent(header); },
        [this] { DropEndlessRequests(); });
    publisher_->StartRelay();
    frameSocket_ = publisher_->CreatePushSocket();
    errorSocket_ = publisher_->CreatePushSocket();
    mdns_ = std::make_unique<mdns::Service>(context, kServiceType, BuildMdnsPayload(dataEndpoint, controlEndpoint));
  } catch (...) {
    TearDown();
    throw;
  }
}

ZmqServer::~ZmqServer() { TearDown(); }

void ZmqServer::TearDown() noexcept {
  // Goodbye first, while the advertised sockets still exist.
  mdns_.reset();
  errorSocket_.close();
  frameSocket_.close();
  // The relay stops before the monitor: monitoring is switched off on the PUB
  // socket, which then must have no other user.
  if (publisher_) {
    publisher_->StopRelay();
  }
  monitor_.reset();
  publisher_.reset();
  controlMonitor_.reset();
  control_.close();
}

void ZmqServer::OnDataSocketEvent(const ZmqSocketMonitor::Header& header, std::string_view) {
  // Counted by descriptor: a disconnect that matches no connect (or a
  // repeated event) must not unbalance the owner's client count.
  switch (dataGate_->OnEvent(header)) {
    case ConnectionGate::Change::Admitted:
      delegate_->OnConnect();
      break;
    case ConnectionGate::Change::Left:
      dropped_.erase(header.value);
      delegate_->OnDisconnect();
      break;
    case ConnectionGate::Change::None:
      break;
  }
}

void ZmqServer::DropGreedySubscribers() {
  dataGate_->RefusePending();
  for (const uint32_t fd : dataGate_->admitted()) {
    if (dropped_.count(fd) != 0) {
      continue;
    }
    const auto received = ReceivedBytes(static_cast<int>(fd), dataPort_);
    if (received && *received > kMaxSubscriberBytes) {
      // The library notices the end of the stream, drops the client and its
      // subscriptions, and reports the disconnect.
      log::Warn("[ZmqServer] disconnecting data client {}: it sent {} bytes, subscribing needs a few", fd, *received);
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      dropped_.insert(fd);
    }
  }
}

void ZmqServer::OnControlSocketEvent(const ZmqSocketMonitor::Header& header) {
  const ConnectionGate::Change change = controlGate_->OnEvent(header);
  std::lock_guard lock(controlMutex_);
  if (change == ConnectionGate::Change::Admitted) {
    controlConnections_[header.value] = 0;
  } else if (change == ConnectionGate::Change::Left) {
    controlConnections_.erase(header.value);
    controlDropped_.erase(header.value);
  }
}

void ZmqServer::DropEndlessRequests() {
  controlGate_->RefusePending();
  std::lock_guard lock(controlMutex_);
  for (const auto& [fd, requestStart] : controlConnections_) {
    if (controlDropped_.count(fd) != 0) {
      continue;
    }
    const auto received = ReceivedBytes(static_cast<int>(fd), controlPort_);
    if (received && *received > requestStart && *received - requestStart > kMaxControlBytesPerRequest) {
      log::Warn("[ZmqServer] disconnecting control client {}: it sent {} bytes without ending its request", fd,
                *received - requestStart);
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      controlDropped_.insert(fd);
    }
  }
}

void ZmqServer::NoteRequestEnd(const zmq::message_t& part) {
  // Every part carries the descriptor of the connection it came over.
  const int fd = zmq_msg_get(const_cast<zmq_msg_t*>(part.handle()), ZMQ_SRCFD);
  if (fd < 0) {
    return;
  }
  std::lock_guard lock(controlMutex_);
  const auto connection = controlConnections_.find(static_cast<uint32_t>(fd));
  if (connection == controlConnections_.end()) {
    return;
  }
  if (const auto received = ReceivedBytes(fd, controlPort_)) {
    connection->second = *received;
  }
}

void ZmqServer::Send(const Frame& frame) {
  ToProtoFrame(frame, frame_);
  zmq::message_t payload = SerializePayload(frame_, "frame");
  SendDataMessage(frameSocket_, DataMessageType::Frame, payload);
}

void ZmqServer::Send(uint32_t status, const std::string& message) {
  error_.set_status(status);
  error_.set_message(ValidUtf8(message));
  zmq::message_t payload = SerializePayload(error_, "error");
  SendDataMessage(errorSocket_, DataMessageType::Error, payload);
}

void ZmqServer::Send(tarsin_face_detector_backend_e backend) {
  proto::FaceDetectorBackend update;
  update.set_backend(static_cast<uint32_t>(backend));
  zmq::socket_t push = publisher_->CreatePushSocket();
  zmq::message_t payload = SerializePayload(update, "faceDetectorBackend");
  SendDataMessage(push, DataMessageType::FaceDetectorBackend, payload);
}

void ZmqServer::OnZmqControlSocketReadyForPoll() {
  // The envelope: the peer's routing id and any labels up to the empty
  // delimiter, as REQ sockets send it. A message without one cannot be
  // answered and is dropped whole.
  std::vector<zmq::message_t> envelope;
  zmq::message_t part;
  if (!detail::RecvRetry(control_, part, zmq::recv_flags::dontwait)) {
    return;
  }
  for (;;) {
    if (!part.more() || envelope.size() == kMaxEnvelopeParts) {
      DiscardRemainingParts(part, control_, false);
      NoteRequestEnd(part);
      return;
    }
    const bool delimiter = !envelope.empty() && part.size() == 0;
    envelope.push_back(std::move(part));
    part = zmq::message_t();
    if (!detail::RecvRetry(control_, part, zmq::recv_flags::none)) {
      return;
    }
    if (delimiter) {
      break;  // `part` is the request's first part
    }
  }
  zmq::message_t reply = HandleRequest(part);
  DiscardRemainingParts(part, control_, false);
  NoteRequestEnd(part);
  // A peer that left meanwhile loses its reply; nobody else does.
  for (auto& label : envelope) {
    SendRetry(control_, label, zmq::send_flags::sndmore);
  }
  if (!SendRetry(control_, reply, zmq::send_flags::none)) {
    log::Error("[ZmqServer] the control reply could not be sent");
  }
}

zmq::message_t ZmqServer::HandleRequest(zmq::message_t& part) {
  proto::ControlResponse response;
  if (part.size() != proto::kTypeCodeSize) {
    DiscardRemainingParts(part, control_, false);
    response.set_status(kHeadTrackingStatusInvalidProtocol);
    response.set_message(
        fmt::format("Invalid request: the type part has {} bytes, expected {}", part.size(), proto::kTypeCodeSize));
    return SerializeResponse(response);
  }
  const auto type = static_cast<ClientRequestType>(proto::DecodeTypeCode(part.data()));
  const auto nextPart = [&] {
    if (!RecvMore(control_, part)) {
      TARSIN_THROW(ProtocolError, "Unexpected protocol: more messages expected");
    }
  };
  try {
    switch (type) {
      case ClientRequestType::ClientHello: {
        nextPart();
        proto::ClientHello hello;
        if (hello.ParseFromArray(part.data(), static_cast<int>(part.size()))) {
          CheckBackend(hello.facedetectorbackend());
          delegate_->SetLogLevel(hello.loglevel());
          delegate_->SetFaceDetectorBackend(hello.facedetectorbackend());
        }
        ServerHelloInfo info;
        delegate_->GetServerHelloInfo(info);
        proto::ServerHello serverHello;
        serverHello.set_version(ValidUtf8(info.version));
        serverHello.set_supportedfacedetectorbackends(info.supportedFaceDetectorBackends);
        DiscardRemainingParts(part, control_, false);
        return ToMessage(serverHello);
      }
      case ClientRequestType::LogLevel: {
        nextPart();
        proto::LogLevel level;
        if (level.ParseFromArray(part.data(), static_cast<int>(part.size()))) {
          delegate_->SetLogLevel(level.level());
        } else {
          log::Warn("[ZmqServer] failed to parse the LogLevel request; ignored");
        }
        break;
      }
      case ClientRequestType::FaceDetectorBackend: {
        nextPart();
        proto::FaceDetectorBackend backend;
        if (backend.ParseFromArray(part.data(), static_cast<int>(part.size()))) {
          CheckBackend(backend.backend());
          delegate_->SetFaceDetectorBackend(backend.backend());
        } else {
          log::Warn("[ZmqServer] failed to parse the FaceDetectorBackend request; ignored");
        }
        break;
      }
      case ClientRequestType::Profiling:
        delegate_->SetProfiling(RecvMore<bool>(control_, part));
        break;
      default:
        response.set_status(kHeadTrackingStatusNotSupported);
        DiscardRemainingParts(part, control_, false);
        return SerializeResponse(response);
    }
    if (part.more()) {
      TARSIN_THROW(ProtocolError, "No more messages expected");
    }
  } catch (const ProtocolError& e) {
    response.set_status(kHeadTrackingStatusInvalidProtocol);
    response.set_message(ValidUtf8(e.what()));
  } catch (const std::exception& e) {
    response.set_status(kHeadTrackingStatusGenericError);
    response.set_message(ValidUtf8(e.what()));
  }
  return SerializeResponse(response);
}

std::unique_ptr<Server> CreateServer(zmq::context_t& context, ServerDelegate* delegate) {
  RouteProtobufLogging();
  try {
    return std::make_unique<ZmqServer>(context, delegate);
  } catch (const zmq::error_t& e) {
    TARSIN_THROW(Exception, fmt::format("Network error: {} ({})", e.what(), e.num()));
  }
}

}  // namespace tarsin::head::service::ipc
