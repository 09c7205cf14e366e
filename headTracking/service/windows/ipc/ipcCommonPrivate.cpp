/*
 * Shared pieces of the IPC server: client caps read from the environment and fitted to the
 * descriptor limit, and helpers that create, bind and send on ZeroMQ sockets. It also holds
 * readers of a connection's TCP state, text cleanup for logs, and conversion of engine frames into
 * protocol messages. ZmqDataPublisher gives producers an in-process PUSH endpoint. Its relay
 * thread polls the PULL end and the XPUB socket together. It forwards each queued message to
 * subscribers and records, under topicsMutex_, what each client subscribes to, cancels or leaves.
 * It cuts off a client whose subscriptions outgrow its burst.
 */
#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <typeinfo>
#include <unordered_map>

#include <fmt/format.h>

#include "common/exception.h"
#include "common/logging.h"
#include "common/platform.h"
#include "common/zmqUtils.h"
#include "headTracking/service/windows/ipc/connectionGate.h"

namespace tarsin::head::service::ipc {

namespace {

// This is the number of errors in a row after which the relay loop gives up; any pass that
// succeeds resets the count.
constexpr int kMaxConsecutiveFailures = 100;

void SetVec3(proto::Vec3f& out, const glm::vec3& v) {
  out.set_x(v.x);
  out.set_y(v.y);
  out.set_z(v.z);
}

// Overwrites the first elements in place and trims the rest, so a steady
// stream of frames allocates nothing. `fill` must set every field.
template <typename ProtoT, typename EngineT, typename Fill>
void Refill(google::protobuf::RepeatedPtrField<ProtoT>& out, Slice<const EngineT> in, Fill&& fill) {
  const int count = static_cast<int>(in.size());
  for (int i = 0; i < count; ++i) {
    // Existing elements are reused by index, and new ones are added only when the input is longer
    // than the field.
    fill(in[static_cast<uint64_t>(i)], i < out.size() ? *out.Mutable(i) : *out.Add());
  }
  // Example: a field holding 5 entries and 3 input items has entries 0 to 2 overwritten, then
  // entries 3 and 4 removed.
  while (out.size() > count) {
    out.RemoveLast();
  }
}

size_t Utf8SequenceLength(const unsigned char* p, size_t remaining) {
  const unsigned char c = p[0];
  size_t length;
  uint32_t min;
  uint32_t code;
  // ASCII is one byte; for any other byte, the lead byte gives the length, the lowest code point
  // that length may carry, and the first payload bits.
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // The sequence is cut short by the end of the text.
  if (remaining < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  // This rejects overlong forms, values above U+10FFFF and UTF-16 surrogates; for example, the two
  // bytes 0xC0 0x80 decode to 0, which is below the minimum 0x80.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Unique per publisher. Not the object's address: a closed PULL socket
// releases its endpoint only later, and a new publisher may sit at the same
// address.
std::string NextPublisherEndpoint() {
  static std::atomic<uint64_t> counter{0};
  // The counter is incremented before use, so the first endpoint ends in 1; the atomic keeps
  // publishers made on different threads apart.
  return fmt::format("inproc://ZmqDataPublisher-{:x}", ++counter);
}

}  // namespace

namespace {

int CountSetting(const char* name, int fallback, std::string_view clients) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    return fallback;
  }
  const std::string_view value(text);
  int count = 0;
  const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // The whole value must be a number from 1 to 100000: "12abc" stops parsing before the end, and
  // "0", "-5", "+5" or a leading space also fail, each falling back with a warning.
  if (error != std::errc() || last != value.data() + value.size() || count < 1 || count > 100000) {
    log::Warn("[ZmqServer] {}=\"{}\" is not a count from 1 to 100000; serving up to {} {} clients", name,
              ValidUtf8(value), fallback, clients);
    return fallback;
  }
  return count;
}

uint64_t OpenDescriptors() {
  std::error_code error;
  uint64_t count = 0;
  // An error opening or reading the directory ends the count with what was seen so far, which is 0
  // if the directory could not be opened.
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

int MaxDataClients() { return CountSetting("THT_MAX_DATA_CLIENTS", kDefaultMaxDataClients, "data"); }

int MaxControlClients() { return CountSetting("THT_MAX_CONTROL_CLIENTS", kDefaultMaxControlClients, "control"); }

ClientCaps FitCaps(ClientCaps wanted, uint64_t limit, uint64_t open) {
  // These are the descriptors still free after the reserve; the result is 0 when open plus reserve
  // reach the limit, which also keeps the subtraction from wrapping.
  const uint64_t left = limit > open + kDescriptorReserve ? limit - open - kDescriptorReserve : 0;
  if (wanted.data + wanted.control <= left) {
    return wanted;
  }
  ClientCaps fitted;
  // Half the free descriptors go to data and the rest to control, neither above what was asked and
  // each at least 1. Example: left 50 with wanted 64 and 16 gives 25 data and 16 control; left 0
  // gives 1 and 1.
  fitted.data = std::max<size_t>(1, std::min<uint64_t>(wanted.data, left / 2));
  fitted.control = std::max<size_t>(1, std::min<uint64_t>(wanted.control, left > fitted.data ? left - fitted.data : 0));
  return fitted;
}

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // A result of 0 means the limit could not be read, and CapsForDescriptors then keeps the
    // wanted caps.
    return 0;
  }
  // The soft limit is raised to the hard one; if that fails, the current soft limit is kept.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  // An unlimited soft limit becomes UINT64_MAX, so FitCaps sees room for everything.
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

ClientCaps CapsForDescriptors() {
  const ClientCaps wanted{static_cast<size_t>(MaxDataClients()), static_cast<size_t>(MaxControlClients())};
  const uint64_t limit = RaiseDescriptorLimit();
  const uint64_t open = OpenDescriptors();
  const ClientCaps caps = limit == 0 ? wanted : FitCaps(wanted, limit, open);
  // This warns only when the descriptor limit shrank the caps.
  if (caps.data != wanted.data || caps.control != wanted.control) {
    log::Warn(
        "[ZmqServer] serving up to {} data and {} control clients: {} descriptors allowed, {} open, {} kept in "
        "reserve",
        caps.data, caps.control, limit, open, kDescriptorReserve);
  }
  return caps;
}

zmq::send_result_t SendRetry(zmq::socket_t& socket, zmq::message_t& message, zmq::send_flags flags) {
  for (;;) {
    try {
      // cppzmq throws for errors other than EAGAIN and returns EAGAIN as an empty result, so only
      // an interrupted call is tried again.
      return socket.send(message, flags);
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) {
        throw;
      }
    }
  }
}

zmq::socket_t CreateBoundSocket(zmq::context_t& context, zmq::socket_type type,
                                const std::function<void(zmq::socket_t&)>& configure) {
  zmq::socket_t socket(context, type);
  // With linger 0, closing the socket drops unsent messages instead of waiting for them.
  socket.set(zmq::sockopt::linger, 0);
  if (configure) {
    // Options are applied before bind, so connections accepted afterwards carry them.
    configure(socket);
  }
  // The socket listens on loopback only, on a port the system picks; GetLastEndpoint then tells
  // which port.
  socket.bind("tcp://127.0.0.1:*");
  return socket;
}

std::optional<TcpCounters> ReadTcpCounters(int fd, uint16_t localPort) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Only IPv4 descriptors on this socket's port are read; any other descriptor reads as nullopt.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
      ntohs(local.sin_port) != localPort) {
    return std::nullopt;
  }
  tcp_info info{};
  length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  int queued = 0;
  // SIOCOUTQ gives the bytes still in the send queue, whether unacknowledged or not yet sent.
  if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
    return std::nullopt;
  }
  TcpCounters counters;
  counters.received = info.tcpi_bytes_received;
  counters.acked = info.tcpi_bytes_acked;
  // A negative count reads as 0.
  counters.queued = static_cast<uint64_t>(std::max(queued, 0));
  // tcpi_last_data_recv is the time in milliseconds since data last came in.
  counters.sinceReceived = std::chrono::milliseconds(info.tcpi_last_data_recv);
  return counters;
}

uint16_t EndpointPort(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) {
    return 0;
  }
  unsigned port = 0;
  const char* begin = endpoint.data() + colon + 1;
  const char* end = endpoint.data() + endpoint.size();
  const auto [last, error] = std::from_chars(begin, end, port);
  return error == std::errc() && last == end && last != begin && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

std::string GetLastEndpoint(zmq::socket_t& socket) {
  char buffer[1024];
  size_t length = sizeof buffer;
  if (zmq_getsockopt(socket.handle(), ZMQ_LAST_ENDPOINT, buffer, &length) != 0) {
    throw zmq::error_t();
  }
  // The reported length counts the terminating NUL, which is left out here.
  return std::string(buffer, length > 0 ? length - 1 : 0);
}

std::string BuildMdnsPayload(const std::string& dataEndpoint, const std::string& controlEndpoint) {
  proto::MdnsPayload payload;
  payload.set_datasocketaddress(dataEndpoint);
  payload.set_controlsocketaddress(controlEndpoint);
  std::string bytes;
  if (!payload.SerializeToString(&bytes)) {
    TARSIN_THROW(Exception, "Failed to serialize the mDNS payload");
  }
  return bytes;
}

zmq::message_t ToMessage(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  zmq::message_t out(size);
  if (!message.SerializeToArray(out.data(), static_cast<int>(size))) {
    TARSIN_THROW(Exception, "Failed to serialize protobuf");
  }
  return out;
}

std::string LeftOutNote(uint64_t leftOut) {
  // The note is empty when nothing was held back, so the log line reads unchanged.
  return leftOut == 0 ? std::string() : fmt::format(" ({} more cut off so since the last such line)", leftOut);
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = Utf8SequenceLength(p + i, text.size() - i);
    if (length == 0) {
      // Each byte that starts no valid sequence becomes one '?': the bytes 'a', 0xC3, '(' become
      // "a?(" because '(' is not a continuation byte.
      out += '?';
      ++i;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
  }
  return out;
}

bool SendDataMessage(zmq::socket_t& push, proto::DataMessageType type, zmq::message_t& payload) {
  const auto code = proto::EncodeTypeCode(static_cast<int32_t>(type));
  zmq::message_t typePart(code.data(), code.size());
  // The type code goes first with sndmore so both parts form one message. The payload is sent
  // without waiting. Either send returns an empty result, and so false, when the queue is full or
  // the push socket's send timeout runs out.
  if (SendRetry(push, typePart, zmq::send_flags::sndmore) && SendRetry(push, payload, zmq::send_flags::dontwait)) {
    return true;
  }
  log::Error("[ZmqServer] failed to enqueue payload for {} message", proto::DataMessageTypeToString(type));
  return false;
}

void ToProtoFaces(Slice<const Face> faces, google::protobuf::RepeatedPtrField<proto::Face>& out) {
  Refill(out, faces, [](const Face& face, proto::Face& wire) {
    SetVec3(*wire.mutable_point()->mutable_position(), face.point.position);
    SetVec3(*wire.mutable_point()->mutable_velocity(), face.point.velocity);
    SetVec3(*wire.mutable_angle(), face.angle);
    wire.set_rawfaceindex(static_cast<uint32_t>(face.rawFaceIndex));
  });
}

void ToProtoRawFaces(Slice<const RawFace> rawFaces, google::protobuf::RepeatedPtrField<proto::RawFace>& out) {
  Refill(out, rawFaces, [](const RawFace& face, proto::RawFace& wire) {
    SetVec3(*wire.mutable_righteye(), face.rightEye);
    SetVec3(*wire.mutable_lefteye(), face.leftEye);
    SetVec3(*wire.mutable_trackedpoint(), face.trackedPoint);
    wire.set_detectedfaceindex(static_cast<uint32_t>(face.detectedFaceIndex));
  });
}

void ToProtoDetectedFace(const DetectedFace& face, proto::DetectedFace& out) {
  const auto eye = [](const DetectedFace::Eye& from, proto::DetectedFace_Eye& to) {
    to.mutable_imagecoord()->set_x(from.imageCoord.x);
    to.mutable_imagecoord()->set_y(from.imageCoord.y);
    to.set_depth(from.depth);
  };
  // eyes[0] is written as the right eye and eyes[1] as the left.
  eye(face.eyes[0], *out.mutable_righteye());
  eye(face.eyes[1], *out.mutable_lefteye());
  SetVec3(*out.mutable_poseposition(), face.posePosition);
  SetVec3(*out.mutable_poseangle(), face.poseAngle);
}

void ToProtoFrame(const Frame& frame, proto::Frame& out) {
  ToProtoFaces(frame.faces(), *out.mutable_faces());
  const Timestamp timestamp = frame.timestamp();
  // Any time space other than System goes out as Unknown.
  out.mutable_timestamp()->set_space(timestamp.space == Timestamp::Space::System ? proto::Timestamp_Space_System
                                                                                 : proto::Timestamp_Space_Unknown);
  out.mutable_timestamp()->set_ms(timestamp.ms);
  out.set_trackingstarted(frame.trackingStarted());
  ToProtoRawFaces(frame.rawFaces(), *out.mutable_rawfaces());
  // Refill reuses this repeated field across frames, as is done for faces and raw faces.
  Refill(*out.mutable_detectedfaces(), frame.detectedFaces(), ToProtoDetectedFace);
  const FrameProfiling profiling = frame.profiling();
  auto& wire = *out.mutable_profiling();
  wire.set_cameraexposuretime(profiling.cameraExposureTime);
  wire.set_facedetectorstarttime(profiling.faceDetectorStartTime);
  wire.set_facedetectorendtime(profiling.faceDetectorEndTime);
  wire.set_apitimestamp(profiling.apiTimestamp);
}

ZmqDataPublisher::ZmqDataPublisher(zmq::context_t& context)
    : context_(&context),
      endpoint_(NextPublisherEndpoint()),
      // An XPUB publishes as a PUB does, and also reports what its clients
      // subscribe and cancel. Every report, not only a topic's first and
      // last: a cancel of a topic the sender never held is reported like
      // the end of the topic, so those alone cannot tell who holds what.
      pub_(CreateBoundSocket(context, zmq::socket_type::xpub,
                             [](zmq::socket_t& pub) {
                               // These limit the size of a client's subscription messages, how
                               // many of them may wait, and the buffer they arrive in, which
                               // bounds what one client can make the relay take in.
                               pub.set(zmq::sockopt::maxmsgsize, kMaxSubscriptionSize);
                               pub.set(zmq::sockopt::rcvhwm, kSubscriptionQueueLimit);
                               pub.set(zmq::sockopt::rcvbuf, kDataClientReceiveBuffer);
                               // A connection that has not finished its handshake within this time
                               // is dropped.
                               pub.set(zmq::sockopt::handshake_ivl, static_cast<int>(kHandshakeTimeout.count()));
                               pub.set(zmq::sockopt::xpub_verboser, true);
                             })),
      port_(EndpointPort(GetLastEndpoint(pub_))),
      pull_(context, zmq::socket_type::pull) {
  pull_.set(zmq::sockopt::linger, 0);
  // The PULL socket is bound at construction, so push sockets from CreatePushSocket have an
  // endpoint to connect to.
  pull_.bind(endpoint_);
}

ZmqDataPublisher::~ZmqDataPublisher() { StopRelay(); }

void ZmqDataPublisher::StartRelay() {
  // running_ is set before the thread starts so StopRelay knows to send the stop; pull_ is moved
  // into the thread, which alone uses it from then on.
  running_ = true;
  relay_ = std::thread(&ZmqDataPublisher::RelayLoop, this, std::move(pull_));
}

void ZmqDataPublisher::StopRelay() {
  if (!relay_.joinable()) {
    return;
  }
  // When the relay has ended on its own, running_ is false and only the join remains.
  if (running_) {
    try {
      zmq::socket_t push = CreatePushSocket();
      // An empty single-part message is the stop signal that RelayOne looks for.
      zmq::message_t stop;
      if (!SendRetry(push, stop, zmq::send_flags::none)) {
        log::Error("[ZmqDataPublisher] could not send the relay its stop message");
      }
    } catch (const zmq::error_t& e) {
      log::Error("[ZmqDataPublisher] network error: {} ({})", e.what(), e.num());
    }
  }
  relay_.join();
}

zmq::socket_t ZmqDataPublisher::CreatePushSocket() const {
  zmq::socket_t push(*context_, zmq::socket_type::push);
  // A producer blocks for at most kEnqueueTimeout when the relay's queue is full, and then its
  // send reports failure.
  push.set(zmq::sockopt::sndtimeo, static_cast<int>(kEnqueueTimeout.count()));
  push.set(zmq::sockopt::linger, static_cast<int>(kPushLinger.count()));
  push.connect(endpoint_);
  return push;
}

void ZmqDataPublisher::TakeSubscriptionNews() {
  // Each report is the topic after a 1 (subscribed) or a 0 (cancelled, or
  // its holder left: then the report names no connection). Anything else is
  // a client's own message, which the data channel ignores.
  const auto now = LimitClock::now();
  // Who holds a descriptor, read once a batch for what it subscribes and
  // cancels: a burst comes as many reports, and the relay must keep up with
  // what the library takes in.
  std::unordered_map<uint32_t, std::optional<ConnectionIdentity>> identities;
  const auto identityOf = [&](uint32_t fd) -> const std::optional<ConnectionIdentity>& {
    // Each descriptor is looked up once per batch, and later reports in the batch reuse the cached
    // identity.
    const auto [it, added] = identities.try_emplace(fd);
    if (added) {
      it->second = IdentityOf(static_cast<int>(fd), port_);
    }
    return it->second;
  };
  zmq::message_t message;
  // The topic table stays locked for the whole batch.
  std::lock_guard lock(topicsMutex_);
  while (detail::RecvRetry(pub_, message, zmq::recv_flags::dontwait)) {
    const auto* data = static_cast<const char*>(message.data());
    // Empty messages, and messages whose first byte is neither 0 nor 1, are clients' own messages
    // and are dropped.
    if (message.size() == 0 || (data[0] != 0 && data[0] != 1)) {
      continue;
    }
    const std::string_view topic(data + 1, message.size() - 1);
    if (IsWireTopic(topic)) {
      continue;
    }
    // ZMQ_SRCFD gives the descriptor of the connection a report came from; it is negative when the
    // library made the report itself.
    const int fd = zmq_msg_get(message.handle(), ZMQ_SRCFD);
    if (fd < 0) {
      if (data[0] == 0) {
        // A holder left: whichever of the topic's holders no longer holds
        // its descriptor (read afresh: it may have closed during the batch).
        topics_.PruneHolders(std::string(topic), [this](const ClientKey& key) {
          return IdentityOf(static_cast<int>(key.fd), port_) != key.identity;
        });
      }
      continue;
    }
    // Read at once: the descriptor is the connection's until it closes.
    const auto& identity = identityOf(static_cast<uint32_t>(fd));
    if (!identity) {
      continue;  // gone already, and its topics with it
    }
    const ClientKey key{static_cast<uint32_t>(fd), *identity};
    if (data[0] == 0) {
      topics_.Cancel(std::string(topic), key);
      continue;
    }
    const size_t credit = topics_.Subscribe(std::string(topic), key);
    // A client is cut only once: after MarkCut, IsCut stays true for its key, and the cut counts
    // only when the descriptor still holds that connection.
    if (topics_.CreditBytes(key) > kSubscriberBurstBytes && !topics_.IsCut(key) &&
        ShutDownIfSame(key.fd, key.identity)) {
      topics_.MarkCut(key);
      uint64_t leftOut = 0;
      // Cut lines are limited to one a second, and the next line that gets through says how many
      // were skipped.
      if (cutLines_.Admit(now, leftOut)) {
        log::Warn("[ZmqServer] disconnecting data client {}: it added {} distinct subscriptions, more than its {}-byte "
                  "burst buys{}",
                  fd, credit, kSubscriberBurstBytes, LeftOutNote(leftOut));
      }
    }
  }
}

bool ZmqDataPublisher::RelayOne(zmq::socket_t& pull) {
  zmq::message_t part;
  if (!detail::RecvRetry(pull, part, zmq::recv_flags::dontwait)) {
    // Nothing was waiting, as on a wake-up for the other socket or a spurious one; this is not a
    // stop.
    return true;
  }
  // Producers' first parts must never be empty, because an empty first part ends the relay.
  if (part.size() == 0) {
    return false;  // the owner's stop message
  }
  bool more = part.more();
  SendRetry(pub_, part, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
  // ZeroMQ delivers a multipart message whole, so once its first part has come, the rest can be
  // read without waiting.
  while (more) {
    detail::RecvRetry(pull, part, zmq::recv_flags::none);
    more = part.more();
    SendRetry(pub_, part, more ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  return true;
}

void ZmqDataPublisher::RelayLoop(zmq::socket_t pull) {
  SetCurrentThreadName("tht-publisher");
  log::Debug("[ZmqDataPublisher.relay] Starting");
  int failures = 0;
  bool running = true;
  // Index 0 is the producers' queue and index 1 the subscription reports; the poll waits with no
  // timeout.
  zmq_pollitem_t items[] = {{pull.handle(), 0, ZMQ_POLLIN, 0}, {pub_.handle(), 0, ZMQ_POLLIN, 0}};
  while (running && failures < kMaxConsecutiveFailures) {
    try {
      PollRetry(items, 2, std::chrono::milliseconds(-1));
      // Subscription reports are handled before data in each pass.
      if (items[1].revents & ZMQ_POLLIN) {
        TakeSubscriptionNews();
      }
      if (items[0].revents & ZMQ_POLLIN) {
        running = RelayOne(pull);
      }
      failures = 0;
    } catch (const zmq::error_t& e) {
      // Only the context's end stops the relay: a relay that quits on any
      // other error would leave every publisher waiting on a dead queue.
      log::Error("[ZmqDataPublisher.relay] network error: {} ({})", e.what(), e.num());
      // ETERM means the context is ending, so the relay stops; any other error is retried, up to
      // kMaxConsecutiveFailures times in a row.
      running = e.num() != ETERM;
      ++failures;
    } catch (const std::exception& e) {
      log::Error("[ZmqDataPublisher.relay] {} ({})", e.what(), detail::DemangledName(typeid(e)));
      ++failures;
    }
  }
  // running_ is cleared on every way out of the loop, so StopRelay does not send a stop that
  // nothing would read.
  running_ = false;
  log::Debug("[ZmqDataPublisher.relay] Shutting down");
}

}  // namespace tarsin::head::service::ipc
