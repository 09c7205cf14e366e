#pragma once

// Pieces of the IPC server that tests reach directly.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <google/protobuf/message_lite.h>
#include <zmq.hpp>

#include "headTracking/common/frame.h"
#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"

namespace tarsin::head::service::ipc {

constexpr const char* kServiceType = "tarsinHeadTracking._tcp.local.";
// A data message that cannot be queued within this time is dropped, so a
// stuck relay never holds up the camera thread for long.
constexpr std::chrono::milliseconds kEnqueueTimeout{100};
// How long a closed PUSH socket may keep undelivered messages: the context
// cannot end before, so it is bounded too.
constexpr std::chrono::milliseconds kPushLinger{1000};
// Largest request a client may send, and largest subscription.
constexpr int64_t kMaxControlMessageSize = 64 * 1024;
constexpr int64_t kMaxSubscriptionSize = 4 * 1024;

// A socket bound to "tcp://127.0.0.1:*" with ZMQ_LINGER 0.
zmq::socket_t CreateBoundSocket(zmq::context_t& context, zmq::socket_type type);

// ZMQ_LAST_ENDPOINT without its terminating zero.
std::string GetLastEndpoint(zmq::socket_t& socket);

// Serialised MdnsPayload {data endpoint, control endpoint}. Throws when it
// cannot be serialised: an empty advertisement would be useless to clients.
std::string BuildMdnsPayload(const std::string& dataEndpoint, const std::string& controlEndpoint);

// A message of exactly the serialised size, filled in place.
zmq::message_t ToMessage(const google::protobuf::MessageLite& message);

// Clients parse strings strictly as UTF-8; anything else becomes '?'.
std::string ValidUtf8(std::string_view text);

// Sends [4-byte type, payload]. The type part waits at most kEnqueueTimeout
// (the socket's send timeout), the payload not at all; a message that cannot
// be queued is dropped with an error line. Returns whether it was queued.
bool SendDataMessage(zmq::socket_t& push, proto::DataMessageType type, zmq::message_t& payload);

// Engine frame -> wire frame, reusing the elements and sub-messages already
// in `out` (the camera thread publishes every frame through one message).
void ToProtoFrame(const Frame& frame, proto::Frame& out);
void ToProtoFaces(Slice<const Face> faces, google::protobuf::RepeatedPtrField<proto::Face>& out);
void ToProtoRawFaces(Slice<const RawFace> rawFaces, google::protobuf::RepeatedPtrField<proto::RawFace>& out);
void ToProtoDetectedFace(const DetectedFace& face, proto::DetectedFace& out);

// The PUB data socket and the relay thread that feeds it from an inproc PULL
// socket: every other thread sends through PUSH sockets of its own.
class ZmqDataPublisher {
 public:
  explicit ZmqDataPublisher(zmq::context_t& context);
  ~ZmqDataPublisher();

  ZmqDataPublisher(const ZmqDataPublisher&) = delete;
  ZmqDataPublisher& operator=(const ZmqDataPublisher&) = delete;

  // The PUB socket; its owner may use it only while the relay is not running.
  zmq::socket_t& socket() { return pub_; }
  const std::string& inprocEndpoint() const { return endpoint_; }

  // Hands the PULL socket to the relay thread; call once the PUB socket is
  // set up (endpoint read, monitor attached).
  void StartRelay();
  // Sends the relay its stop message and joins it; nothing when not running.
  void StopRelay();
  bool relayRunning() const { return running_.load(); }

  // A PUSH socket into the relay, with the bounded send wait and linger.
  zmq::socket_t CreatePushSocket() const;

 private:
  void RelayLoop(zmq::socket_t pull);

  zmq::context_t* context_;
  std::string endpoint_;
  zmq::socket_t pub_;
  zmq::socket_t pull_;  // until the relay takes it
  std::thread relay_;
  std::atomic<bool> running_{false};
};

}  // namespace tarsin::head::service::ipc
