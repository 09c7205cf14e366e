#include "headTracking/service/windows/ipc/ipcServer.h"

#include <google/protobuf/stubs/logging.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/exception.h"
#include "common/logging.h"
#include "common/zmqUtils.h"
#include "headTracking/engine/engine.h"
#include "headTracking/service/windows/ipc/clientLimits.h"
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

bool IsKnownBackend(uint32_t backend) { return backend <= kTarsinFaceDetectorBackendGPU; }

void CheckBackend(uint32_t backend) {
  if (!IsKnownBackend(backend)) {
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
  void WatchDataClients();
  void AdmitDataClient(uint32_t fd, LimitClock::time_point now);
  void SweepGoneDataClients(TopicLedger& topics, LimitClock::time_point now);
  void CutPilingSubscribers(TopicLedger& topics, LimitClock::time_point now);
  std::optional<uint32_t> TakeIdleDataPlace(LimitClock::time_point now);
  void OnControlSocketEvent(const ZmqSocketMonitor::Header& header);
  void WatchControlClients();
  std::optional<uint32_t> TakeIdleControlPlace();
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
  // The subscribers served, with what they sent and took; monitor thread
  // only. Those cut off are marked in the publisher's ledger, since the
  // relay cuts clients off too.
  struct DataClient {
    ByteBudget budget;
    ReadWatch reading;
    std::optional<ClientKey> key;  // nullopt: gone before it was admitted
  };
  std::unique_ptr<ConnectionGate> dataGate_;
  std::unordered_map<uint32_t, DataClient> dataClients_;
  uint16_t dataPort_ = 0;
  LinePacer budgetLines_;
  LinePacer capLines_;
  LimitClock::time_point lastSweep_{};
  // Control connections by descriptor: bytes received when their last
  // request ended (none before their first). Written by the poll thread and
  // the control monitor.
  std::unique_ptr<ZmqSocketMonitor> controlMonitor_;
  std::unique_ptr<ConnectionGate> controlGate_;  // control monitor thread only
  std::mutex controlMutex_;
  std::unordered_map<uint32_t, std::optional<uint64_t>> controlConnections_;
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
    // The XPUB is set up completely before the relay thread gets to use it.
    monitor_ = std::make_unique<ZmqSocketMonitor>(
        context, publisher_->socket(),
        [this](const ZmqSocketMonitor::Header& header, std::string_view endpoint) {
          OnDataSocketEvent(header, endpoint);
        },
        [this] { WatchDataClients(); });
    const std::string controlEndpoint = GetLastEndpoint(control_);
    controlPort_ = EndpointPort(controlEndpoint);
    controlGate_ = std::make_unique<ConnectionGate>("control", controlPort_, caps.control);
    controlMonitor_ = std::make_unique<ZmqSocketMonitor>(
        context, control_,
        [this](const ZmqSocketMonitor::Header& header, std::string_view) { OnControlSocketEvent(header); },
        [this] { WatchControlClients(); });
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
  // The relay stops before the monitor: monitoring is switched off on the
  // XPUB, which then must have no other user.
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
      AdmitDataClient(header.value, LimitClock::now());
      break;
    case ConnectionGate::Change::Left:
      if (const auto client = dataClients_.find(header.value); client != dataClients_.end()) {
        if (client->second.key) {
          publisher_->WithTopics([&](TopicLedger& topics) { topics.Leave(*client->second.key); });
        }
        dataClients_.erase(client);
      }
      delegate_->OnDisconnect();
      break;
    case ConnectionGate::Change::None:
      break;
  }
}

void ZmqServer::AdmitDataClient(uint32_t fd, LimitClock::time_point now) {
  std::optional<ClientKey> key;
  if (const auto identity = dataGate_->IdentityOfAdmitted(fd)) {
    key = ClientKey{fd, *identity};
  }
  dataClients_.insert_or_assign(
      fd, DataClient{ByteBudget(kSubscriberBurstBytes, kSubscriberBytesPerSecond, now), ReadWatch(now), key});
  delegate_->OnConnect();
}

void ZmqServer::WatchDataClients() {
  const auto now = LimitClock::now();
  publisher_->WithTopics([&](TopicLedger& topics) {
    SweepGoneDataClients(topics, now);
    for (auto& [fd, client] : dataClients_) {
      if (!client.key || topics.IsCut(*client.key)) {
        continue;
      }
      const auto counters = ReadTcpCounters(static_cast<int>(fd), dataPort_);
      if (!counters) {
        continue;
      }
      client.reading.Sample(counters->acked, counters->queued, now);
      // The library notices the end of the stream, drops the client and its
      // subscriptions, and reports the disconnect.
      if (!client.budget.Spend(counters->received, now) && ShutDownIfSame(fd, client.key->identity)) {
        topics.MarkCut(*client.key);
        if (uint64_t leftOut = 0; budgetLines_.Admit(now, leftOut)) {
          log::Warn("[ZmqServer] disconnecting data client {}: it sent {} bytes, more than {} at once and {} a "
                    "second{}",
                    fd, counters->received, kSubscriberBurstBytes, kSubscriberBytesPerSecond, LeftOutNote(leftOut));
        }
      }
    }
    CutPilingSubscribers(topics, now);
  });
  const auto settled = dataGate_->SettlePending([&] { return TakeIdleDataPlace(now); });
  // Newcomers first, so that the count of clients never touches zero on
  // the way and tracking goes on.
  for (const uint32_t fd : settled.admitted) {
    AdmitDataClient(fd, now);
  }
  for (size_t i = 0; i < settled.evicted.size(); ++i) {
    delegate_->OnDisconnect();
  }
}

void ZmqServer::SweepGoneDataClients(TopicLedger& topics, LimitClock::time_point now) {
  // Connections whose leave the ledger may not hear of (cut off, turned
  // away, or gone before the relay read what they sent) are dropped once
  // their descriptor no longer holds them: those cut off at every watch,
  // since their credits stand in for the cut until they go, all of them
  // once a second.
  const bool all = now - lastSweep_ >= std::chrono::seconds(1);
  if (all) {
    lastSweep_ = now;
  }
  for (const ClientKey& key : all ? topics.Clients() : topics.CutClients()) {
    if (IdentityOf(static_cast<int>(key.fd), dataPort_) != key.identity) {
      topics.Leave(key);
    }
  }
}

void ZmqServer::CutPilingSubscribers(TopicLedger& topics, LimitClock::time_point now) {
  for (const ClientKey& key : topics.Victims(kMaxDistinctSubscriptions)) {
    if (!ShutDownIfSame(key.fd, key.identity)) {
      topics.Leave(key);  // gone meanwhile; the next watch counts again
      continue;
    }
    topics.MarkCut(key);
    if (uint64_t leftOut = 0; capLines_.Admit(now, leftOut)) {
      log::Warn("[ZmqServer] disconnecting data client {}: the clients hold {} distinct subscriptions, more than {}, "
                "and it added {} of them{}",
                key.fd, topics.Distinct(), kMaxDistinctSubscriptions, topics.Credit(key), LeftOutNote(leftOut));
    }
  }
}

std::optional<uint32_t> ZmqServer::TakeIdleDataPlace(LimitClock::time_point now) {
  auto idlest = dataClients_.end();
  publisher_->WithTopics([&](const TopicLedger& topics) {
    for (auto it = dataClients_.begin(); it != dataClients_.end(); ++it) {
      const auto stalled = it->second.reading.Stalled(now);
      if ((!it->second.key || !topics.IsCut(*it->second.key)) && stalled >= kIdlePlaceTimeout &&
          (idlest == dataClients_.end() || stalled > idlest->second.reading.Stalled(now))) {
        idlest = it;
      }
    }
  });
  if (idlest == dataClients_.end()) {
    return std::nullopt;
  }
  const uint32_t fd = idlest->first;
  log::Warn("[ZmqServer] disconnecting data client {}: it took none of what waited for it for {} ms; a new client "
            "takes its place",
            fd, std::chrono::duration_cast<std::chrono::milliseconds>(idlest->second.reading.Stalled(now)).count());
  dataClients_.erase(idlest);
  return fd;
}

void ZmqServer::OnControlSocketEvent(const ZmqSocketMonitor::Header& header) {
  const ConnectionGate::Change change = controlGate_->OnEvent(header);
  std::lock_guard lock(controlMutex_);
  if (change == ConnectionGate::Change::Admitted) {
    controlConnections_[header.value] = std::nullopt;
  } else if (change == ConnectionGate::Change::Left) {
    controlConnections_.erase(header.value);
    controlDropped_.erase(header.value);
  }
}

void ZmqServer::WatchControlClients() {
  const auto settled = controlGate_->SettlePending([this] { return TakeIdleControlPlace(); });
  std::lock_guard lock(controlMutex_);
  for (const uint32_t fd : settled.admitted) {
    controlConnections_[fd] = std::nullopt;
  }
  for (const auto& [fd, requestStart] : controlConnections_) {
    if (controlDropped_.count(fd) != 0) {
      continue;
    }
    const auto counters = ReadTcpCounters(static_cast<int>(fd), controlPort_);
    const uint64_t start = requestStart.value_or(0);
    if (counters && counters->received > start && counters->received - start > kMaxControlBytesPerRequest) {
      if (ShutDownIfSame(fd, controlGate_->IdentityOfAdmitted(fd))) {
        log::Warn("[ZmqServer] disconnecting control client {}: it sent {} bytes without ending its request", fd,
                  counters->received - start);
      }
      controlDropped_.insert(fd);
    }
  }
}

std::optional<uint32_t> ZmqServer::TakeIdleControlPlace() {
  // A REQ client whose idle connection closes connects again by itself, and
  // its next request is answered; a request in flight would be lost, so a
  // connection that sent anything since its last request ended is kept.
  std::lock_guard lock(controlMutex_);
  auto idlest = controlConnections_.end();
  std::chrono::milliseconds longest{0};
  for (auto it = controlConnections_.begin(); it != controlConnections_.end(); ++it) {
    if (controlDropped_.count(it->first) != 0) {
      continue;
    }
    const auto counters = ReadTcpCounters(static_cast<int>(it->first), controlPort_);
    if (!counters || counters->sinceReceived < kIdlePlaceTimeout || counters->sinceReceived <= longest) {
      continue;
    }
    const bool quiet = it->second ? counters->received == *it->second : counters->received <= kMaxControlGreetingBytes;
    if (quiet) {
      idlest = it;
      longest = counters->sinceReceived;
    }
  }
  if (idlest == controlConnections_.end()) {
    return std::nullopt;
  }
  const uint32_t fd = idlest->first;
  log::Warn("[ZmqServer] disconnecting control client {}: idle for {} ms with no request in flight; a new client "
            "takes its place",
            fd, longest.count());
  controlConnections_.erase(idlest);
  return fd;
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
  if (const auto counters = ReadTcpCounters(fd, controlPort_)) {
    connection->second = counters->received;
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
    response.set_status(kHeadTrackingStatusInvalidProtocol);
    // Sized before the drain, which leaves `part` holding the last part.
    response.set_message(
        fmt::format("Invalid request: the type part has {} bytes, expected {}", part.size(), proto::kTypeCodeSize));
    DiscardRemainingParts(part, control_, false);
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
          delegate_->SetLogLevel(hello.loglevel());
          // The answer is a ServerHello whatever the back end: one that is
          // unknown, or that the delegate refuses, is left out, as a
          // FaceDetectorBackend request refuses it.
          if (!IsKnownBackend(hello.facedetectorbackend())) {
            log::Warn("[ZmqServer] unknown face detector backend {} in a hello; ignored", hello.facedetectorbackend());
          } else {
            try {
              delegate_->SetFaceDetectorBackend(hello.facedetectorbackend());
            } catch (const std::exception& e) {
              log::Warn("[ZmqServer] face detector backend {} in a hello left out: {}", hello.facedetectorbackend(),
                        e.what());
            }
          }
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
