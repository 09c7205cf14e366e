#pragma once

// Pieces of the IPC server that tests reach directly.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <google/protobuf/message_lite.h>
#include <zmq.hpp>

#include "headTracking/common/frame.h"
#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"
#include "headTracking/service/windows/ipc/clientLimits.h"
#include "headTracking/service/windows/ipc/topicLedger.h"

namespace tarsin::head::service::ipc {

constexpr const char* kServiceType = "tarsinHeadTracking._tcp.local.";
// A data message that cannot be queued within this time is dropped, so a
// stuck relay never holds up the camera thread for long.
constexpr std::chrono::milliseconds kEnqueueTimeout{100};
// How long a closed PUSH socket may keep undelivered messages: the context
// cannot end before, so it is bounded too.
constexpr std::chrono::milliseconds kPushLinger{1000};
// Largest request part a client may send.
constexpr int64_t kMaxControlMessageSize = 64 * 1024;
// What one control connection may send beyond its last answered request.
// Requests take tens of bytes; without this bound the library would hold a
// request of endless parts in memory, out of our sight.
constexpr uint64_t kMaxControlBytesPerRequest = 1024 * 1024;
// Largest message a data client may send. The data channel has no topic, and
// the wire's type codes are 4 bytes, but the library applies the cap to the
// handshake too, whose READY command of a SUB socket takes 25 bytes (a
// heartbeat at most 23). A subscription command then holds at most 22 bytes
// of topic; a longer one drops the client.
constexpr int64_t kMaxSubscriptionSize = 32;
// Subscriptions of one data client that may wait for the relay, and what
// the system keeps of a data client's bytes until the library reads them
// (it raises this to its least, about 2.3 KB). The library takes in what it
// has read of a client before the relay hears of it and can cut the client
// off: with 16 and the system's buffers, a whole 8 KiB read (over 1,600
// short topics); with these, about a dozen past the cut most of the time.
// Clients of the wire send a few hundred bytes at most.
constexpr int kSubscriptionQueueLimit = 2;
constexpr int kDataClientReceiveBuffer = 1024;
// What a data client may send: a burst of this many bytes (the greeting and
// handshake take about 90, connecting with a first subscription 107), which
// refills at kSubscriberBytesPerSecond. A client that sends more is
// disconnected: every subscription costs the publisher memory until the
// client leaves, and the publisher walks all of them, every client's,
// whenever any client leaves, on the thread that publishes. The refill keeps
// every client of the wire for good: heartbeats every 100 ms (9 bytes each,
// 90 a second) while subscribing and cancelling a message type or everything
// twice a second each (up to 16 and 13 bytes, 58 a second) make 148.
constexpr uint64_t kSubscriberBurstBytes = 512;
constexpr uint64_t kSubscriberBytesPerSecond = 160;
// Distinct topics beyond the wire's (IsWireTopic) that the clients hold
// together. The wire needs none of them; a trickle of new topics from
// clients that stay would otherwise grow without end. Past the cap, the
// clients credited with the most topics are cut off until their credits
// cover what is over it; one credited with none never is. And a client
// credited with topics whose subscriptions take more than its burst (128
// one-byte topics, 20 of 22 bytes) is cut off as soon as the relay hears it,
// without waiting for the watch.
constexpr size_t kMaxDistinctSubscriptions = 128;
// When every place is taken, a newcomer takes the place of a client that
// has not used its own for this long: a data client that acknowledged
// nothing while bytes waited for it, or an idle control connection with no
// request in flight.
constexpr std::chrono::seconds kIdlePlaceTimeout{5};
// What a control client that has made no request yet may have sent: its
// greeting and handshake (a routing id takes up to 255 bytes).
constexpr uint64_t kMaxControlGreetingBytes = 512;
// Data clients served at once unless THT_MAX_DATA_CLIENTS says otherwise;
// later ones are disconnected. Each may hold subscriptions worth its burst,
// and the publisher walks all of them whenever any client leaves: that time
// grows with the square of this count.
constexpr int kDefaultMaxDataClients = 32;
// Control connections served at once unless THT_MAX_CONTROL_CLIENTS says
// otherwise; later ones are disconnected. A client needs one at a time.
constexpr int kDefaultMaxControlClients = 256;
// How long a new connection may take to greet us. A connection that never
// speaks would otherwise hold its place (and a descriptor) for half a
// minute; over loopback a client greets within milliseconds.
constexpr std::chrono::milliseconds kHandshakeTimeout{2000};
// Descriptors kept free, whatever the clients hold, for the camera, the
// files and libraries the engine opens as it runs, and the sockets the
// service makes for itself.
constexpr uint64_t kDescriptorReserve = 128;

// THT_MAX_DATA_CLIENTS when it is a whole number from 1 to 100000, else the
// default (a warning says why when the variable is set).
int MaxDataClients();
// The same for THT_MAX_CONTROL_CLIENTS.
int MaxControlClients();

struct ClientCaps {
  size_t data = 0;
  size_t control = 0;
};

// Caps that leave kDescriptorReserve of `limit` descriptors free when
// `open` are open already: unchanged when they fit, else the data clients
// get at most half of what is left and the control clients the rest (at
// least one each).
ClientCaps FitCaps(ClientCaps wanted, uint64_t limit, uint64_t open);

// Raises the soft descriptor limit to the hard one; the soft limit then.
uint64_t RaiseDescriptorLimit();

// The settings' caps, fitted to this process's descriptors after raising
// its limit; a warning says when they had to shrink.
ClientCaps CapsForDescriptors();

// A socket with ZMQ_LINGER 0 bound to "tcp://127.0.0.1:*". `configure` sets
// other options first: the library applies limits such as ZMQ_MAXMSGSIZE
// only to connections of a socket bound after they were set.
zmq::socket_t CreateBoundSocket(zmq::context_t& context, zmq::socket_type type,
                                const std::function<void(zmq::socket_t&)>& configure = {});

// What the kernel counts of one TCP connection.
struct TcpCounters {
  uint64_t received = 0;  // bytes the peer sent us
  uint64_t acked = 0;     // bytes of ours the peer acknowledged
  uint64_t queued = 0;    // bytes of ours sent or waiting, not acknowledged yet
  std::chrono::milliseconds sinceReceived{0};  // since data last came in
};

// The counters of a TCP connection of the process, when `fd` is one whose
// local port is `localPort`; nullopt otherwise (a descriptor number may be
// reused for another socket before its disconnect event is read).
std::optional<TcpCounters> ReadTcpCounters(int fd, uint16_t localPort);

// The port of a "tcp://host:port" endpoint; 0 when there is none.
uint16_t EndpointPort(const std::string& endpoint);

// Send that resumes after a signal; nullopt for would-block (or timeout).
zmq::send_result_t SendRetry(zmq::socket_t& socket, zmq::message_t& message, zmq::send_flags flags);

// ZMQ_LAST_ENDPOINT without its terminating zero.
std::string GetLastEndpoint(zmq::socket_t& socket);

// Serialised MdnsPayload {data endpoint, control endpoint}. Throws when it
// cannot be serialised: an empty advertisement would be useless to clients.
std::string BuildMdnsPayload(const std::string& dataEndpoint, const std::string& controlEndpoint);

// A message of exactly the serialised size, filled in place.
zmq::message_t ToMessage(const google::protobuf::MessageLite& message);

// " (N more cut off so since the last such line)" when lines were left out.
std::string LeftOutNote(uint64_t leftOut);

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

// The data socket (an XPUB, which publishes as a PUB does) and the relay
// thread that feeds it from an inproc PULL socket: every other thread sends
// through PUSH sockets of its own. The socket reports every subscribe and
// cancel with the connection it came from, and the relay keeps who holds
// which topic in a ledger, which the server's monitor reads under its lock.
class ZmqDataPublisher {
 public:
  explicit ZmqDataPublisher(zmq::context_t& context);
  ~ZmqDataPublisher();

  ZmqDataPublisher(const ZmqDataPublisher&) = delete;
  ZmqDataPublisher& operator=(const ZmqDataPublisher&) = delete;

  // The data socket; its owner may use it only while the relay is not running.
  zmq::socket_t& socket() { return pub_; }
  const std::string& inprocEndpoint() const { return endpoint_; }
  uint16_t port() const { return port_; }

  // Hands the PULL socket to the relay thread; call once the data socket is
  // set up (endpoint read, monitor attached).
  void StartRelay();
  // Sends the relay its stop message and joins it; nothing when not running.
  void StopRelay();
  bool relayRunning() const { return running_.load(); }

  // A PUSH socket into the relay, with the bounded send wait and linger.
  zmq::socket_t CreatePushSocket() const;

  // Runs `use` on the ledger under its lock; any thread.
  template <typename Use>
  decltype(auto) WithTopics(Use&& use) {
    std::lock_guard lock(topicsMutex_);
    return use(topics_);
  }
  // Distinct counted topics the clients hold, as the relay last heard.
  size_t distinctSubscriptions() {
    return WithTopics([](const TopicLedger& topics) { return topics.Distinct(); });
  }

 private:
  void RelayLoop(zmq::socket_t pull);
  // Forwards one message from `pull`; false on the stop message.
  bool RelayOne(zmq::socket_t& pull);
  void TakeSubscriptionNews();

  zmq::context_t* context_;
  std::string endpoint_;
  zmq::socket_t pub_;
  uint16_t port_ = 0;
  zmq::socket_t pull_;  // until the relay takes it
  std::thread relay_;
  std::atomic<bool> running_{false};
  std::mutex topicsMutex_;
  TopicLedger topics_;
  LinePacer cutLines_;  // relay thread only
};

}  // namespace tarsin::head::service::ipc
