// The IPC server against real REQ and SUB clients. Runs in a private network
// namespace (scripts/netns-run.sh): the server advertises itself over mDNS.

#include "headTracking/service/windows/ipc/ipcServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/exception.h"
#include "headTracking/service/proto/service.pb.h"
#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"
#include "headTracking/service/windows/ipc/zmqSocketMonitor.h"
#include "headTracking/service/windows/mdns/dnsTestUtil.h"
#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"
#include "ipcTestUtil.h"
#include "support/logCapture.h"
#include "support/netns.h"

namespace tarsin::head::service::ipc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeDelegate;
using testing::kWait;
using testing::ReceiveAll;
using testing::SendAll;
using testing::TypeCode;
using testing::WaitReadable;
namespace dns = mdns::testing;

// UDP socket on loopback that can talk to the mDNS group.
class MdnsSocket {
 public:
  explicit MdnsSocket(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(port ? INADDR_ANY : INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ip_mreq membership{};
    inet_pton(AF_INET, mdns::kMdnsGroup, &membership.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface, sizeof membership.imr_interface);
  }
  ~MdnsSocket() { close(fd_); }

  // Returns nullopt unless poll reports the socket readable within ms milliseconds. A datagram of
  // up to 4096 bytes is read, and a failed recv yields an empty buffer rather than nullopt.
  std::optional<dns::Bytes> Receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) {
      return std::nullopt;
    }
    dns::Bytes buffer(4096);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }

  // The advertised payload, asked for with a unicast question.
  std::optional<proto::MdnsPayload> Discover() {
    // Only the first datagram to arrive within kWait is parsed. If it carries no usable TXT
    // record, the result is nullopt even if a later datagram would have had one.
    const dns::Bytes query = dns::Query(0x5151, {{kServiceType, mdns::kTypePtr, 0x8001}});
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(mdns::kMdnsPort);
    inet_pton(AF_INET, mdns::kMdnsGroup, &group.sin_addr);
    sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    const auto answer = Receive(static_cast<int>(std::chrono::milliseconds(kWait).count()));
    if (!answer) {
      return std::nullopt;
    }
    for (const auto& entry : dns::Parse(*answer)) {
      const std::string prefix = "payload=";
      // TXT rdata begins with a one-byte string length, so the prefix is matched from offset 1.
      // For example, rdata "\x0dpayload=..." compares bytes 1..8 against "payload=".
      if (entry.type == mdns::kTypeTxt && entry.rdata.size() > 1 && entry.rdata.compare(1, prefix.size(), prefix) == 0) {
        proto::MdnsPayload payload;
        if (payload.ParseFromString(entry.rdata.substr(1 + prefix.size()))) {
          return payload;
        }
      }
    }
    return std::nullopt;
  }

  // A response already queued, without waiting.
  bool HasQueuedResponse() {
    // The socket is bound to the mDNS port and joined to the group, so it also hears queries.
    // Peeking without blocking finds the first response behind any number of queries, and each
    // query found ahead of it is consumed.
    dns::Bytes buffer(4096);
    for (;;) {
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_PEEK);
      // This covers the empty-queue case (recv returns -1) and any datagram too short to have a
      // flag byte at offset 2.
      if (n < 4) {
        return false;
      }
      // A set top bit in the flag byte at offset 2 is treated as a response.
      if (buffer[2] & 0x80) {
        return true;
      }
      recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);  // a query: drop it
    }
  }

 private:
  int fd_;
};

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARSIN_REQUIRE_NETNS();
    // The control endpoint is read from the socket itself, and the data endpoint is taken only
    // from the mDNS advertisement. The tests therefore reach the data socket through discovery,
    // and the advertised control address must match the real one.
    server_ = CreateServer(context_, &delegate_);
    controlEndpoint_ = GetLastEndpoint(server_->GetControlSocket());
    MdnsSocket querier(0);
    const auto payload = querier.Discover();
    ASSERT_TRUE(payload) << "the server is not advertised";
    EXPECT_EQ(payload->controlsocketaddress(), controlEndpoint_);
    dataEndpoint_ = payload->datasocketaddress();
    // Linger 0 makes closing the REQ socket drop unsent messages, so teardown never waits on a
    // server that is gone.
    req_.set(zmq::sockopt::linger, 0);
    req_.connect(controlEndpoint_);
  }

  // One request through the server's control exchange; the reply's parts.
  std::vector<std::string> Request(const std::vector<std::string>& parts) {
    // The server is driven by hand on the test thread: once its control socket is readable, one
    // call to OnZmqControlSocketReadyForPoll serves the request. A REQ socket must alternate send
    // and receive, so every Request has to read its reply.
    SendAll(req_, parts);
    EXPECT_TRUE(WaitReadable(server_->GetControlSocket()));
    server_->OnZmqControlSocketReadyForPoll();
    EXPECT_TRUE(WaitReadable(req_));
    return ReceiveAll(req_);
  }

  proto::ControlResponse Response(const std::vector<std::string>& parts) {
    // A reply must be exactly one part that parses as a ControlResponse, or the test fails.
    const auto reply = Request(parts);
    EXPECT_EQ(reply.size(), 1u);
    proto::ControlResponse response;
    EXPECT_TRUE(!reply.empty() && response.ParseFromString(reply[0]));
    return response;
  }

  // A subscriber that already receives, with nothing queued: the
  // subscription reaches the PUB socket some time after the connection, so
  // probe until one arrives, then read up to a last probe of its own (a
  // pause in the probes says nothing on a busy machine).
  zmq::socket_t JoinedSubscriber() {
    zmq::socket_t sub(context_, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    // The empty prefix subscribes to every topic.
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(dataEndpoint_);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Server::Send(status, text) publishes an error message. Probes sent before the subscription
      // reaches the PUB side are dropped there, which is why probing repeats every 20 ms until
      // kWait.
      server_->Send(0, "probe");
      if (WaitReadable(sub, std::chrono::milliseconds(20))) {
        server_->Send(0, "last probe");
        proto::Error probe;
        // PUB keeps message order, so reading until "last probe" drains every earlier probe. The
        // loop also ends if a wait times out or a part fails to parse, and the next expectation
        // then fails.
        while (WaitReadable(sub) && probe.ParseFromString(ReceiveAll(sub).at(1)) && probe.message() != "last probe") {
        }
        EXPECT_EQ(probe.message(), "last probe");
        return sub;
      }
    }
    ADD_FAILURE() << "the subscriber never received";
    return sub;
  }

  static std::string LogLevelRequest(uint32_t level) {
    proto::LogLevel message;
    message.set_level(level);
    return message.SerializeAsString();
  }

  // The context is declared first so that it is destroyed last, after req_ and the server's
  // sockets are closed. req_'s initializer also needs it to exist already.
  zmq::context_t context_;
  FakeDelegate delegate_;
  // The server is declared after delegate_ and is destroyed before it, so the delegate pointer it
  // holds stays valid for the server's whole life.
  std::unique_ptr<Server> server_;
  std::string controlEndpoint_;
  std::string dataEndpoint_;
  // The REQ socket connects in SetUp only after the endpoint is known.
  zmq::socket_t req_{context_, zmq::socket_type::req};
};

TEST_F(IpcServerTest, ControlFramingTable) {
  proto::ClientHello hello;
  hello.set_loglevel(2);
  hello.set_facedetectorbackend(1);
  proto::FaceDetectorBackend unknownBackend;
  unknownBackend.set_backend(7);

  // Each case gives a request's parts, the expected status, a substring of the message and the
  // delegate calls in order.
  const struct {
    const char* what;
    std::vector<std::string> request;
    int status;
    const char* text;  // in the response's message; "" for an empty one
    std::vector<std::string> calls;
  } cases[] = {
      // The size named is the type part's, never a later part's.
      {"2-byte type part and two more parts", {"ab", "x", "y"}, 8, "the type part has 2 bytes, expected 4", {}},
      {"3-byte type part and an empty part", {"abc", ""}, 8, "the type part has 3 bytes, expected 4", {}},
      {"log level with a third part", {TypeCode(1), LogLevelRequest(3), "extra"}, 8, "No more messages expected",
       {"SetLogLevel(3)"}},
      {"hello without payload", {TypeCode(0)}, 8, "Unexpected protocol: more messages expected", {}},
      {"profiling with two bytes", {TypeCode(3), "\x01\x02"}, 8, "Failed to recv \"bool\": wrong size 2, expected 1",
       {}},
      {"profiling 0x05", {TypeCode(3), "\x05"}, 0, "", {"SetProfiling(true)"}},
      {"profiling 0x00", {TypeCode(3), std::string(1, '\0')}, 0, "", {"SetProfiling(false)"}},
      {"unknown type with three parts", {TypeCode(7), "a", "b"}, 9, "", {}},
      {"negative type", {TypeCode(-1), "a"}, 9, "", {}},
      {"unparsable log level is ignored", {TypeCode(1), "\xff"}, 0, "", {}},
      {"unknown back end", {TypeCode(2), unknownBackend.SerializeAsString()}, 10,
       "unknown face detector backend 7", {}},
      {"back end", {TypeCode(2), std::string("\x08\x02", 2)}, 0, "", {"SetFaceDetectorBackend(2)"}},
  };
  // Each case is followed by a plain log-level request. A REQ/REP pair left out of step by a
  // malformed request would fail that follow-up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const proto::ControlResponse response = Response(c.request);
    EXPECT_EQ(response.status(), c.status);
    if (*c.text) {
      EXPECT_THAT(response.message(), HasSubstr(c.text));
    } else {
      EXPECT_EQ(response.message(), "");
    }
    // In the third-part log-level case, SetLogLevel(3) is applied before the extra part is
    // reported as status 8. A one-byte profiling value of 5 counts as true.
    EXPECT_EQ(delegate_.TakeCalls(), c.calls);
    // The connection is still in step: a plain request is served.
    EXPECT_EQ(Response({TypeCode(1), LogLevelRequest(4)}).status(), 0);
    EXPECT_THAT(delegate_.TakeCalls(), ElementsAre("SetLogLevel(4)"));
  }
}

// The source location at the end of an error message names the file from the
// source tree's root, never the build machine's checkout.
TEST_F(IpcServerTest, ErrorMessagesNameSourceFilesRelativeToTheTree) {
  const proto::ControlResponse response = Response({TypeCode(3), "\x01\x02"});
  EXPECT_EQ(response.status(), 8);
  // The message must end with " in tarsin::RecvMore common/zmqUtils.h:" plus a line number, with
  // no directory before common.
  EXPECT_THAT(response.message(), ::testing::MatchesRegex("Failed to recv \"bool\": wrong size 2, expected 1 "
                                                          "in tarsin::RecvMore common/zmqUtils\\.h:[0-9]+"));
}

TEST_F(IpcServerTest, SuccessIsAnEmptyReplyPart) {
  // A successful request answers with a single zero-length part, matching the empty serialization
  // of a default ControlResponse checked in EndpointsAndPayload.
  EXPECT_THAT(Request({TypeCode(1), LogLevelRequest(5)}), ElementsAre(""));
}

TEST_F(IpcServerTest, HelloExchanges) {
  const auto serverHello = [&](const std::vector<std::string>& request) {
    const auto reply = Request(request);
    EXPECT_EQ(reply.size(), 1u);
    proto::ServerHello hello;
    EXPECT_TRUE(!reply.empty() && hello.ParseFromString(reply[0]));
    return hello;
  };
  proto::ClientHello hello;
  hello.set_loglevel(2);
  hello.set_facedetectorbackend(1);

  // A third part is discarded.
  proto::ServerHello answer = serverHello({TypeCode(0), hello.SerializeAsString(), "extra"});
  // "9.8.7" and 3 are FakeDelegate's default hello values, which the server copies into the
  // ServerHello.
  EXPECT_EQ(answer.version(), "9.8.7");
  EXPECT_EQ(answer.supportedfacedetectorbackends(), 3u);
  // The hello applies the log level, then the back end, and only then reads the hello info.
  EXPECT_THAT(delegate_.TakeCalls(), ElementsAre("SetLogLevel(2)", "SetFaceDetectorBackend(1)", "GetServerHelloInfo"));

  // A payload that does not parse still gets the hello, and changes nothing.
  answer = serverHello({TypeCode(0), "\xff\xff"});
  EXPECT_EQ(answer.version(), "9.8.7");
  EXPECT_THAT(delegate_.TakeCalls(), ElementsAre("GetServerHelloInfo"));

  // The default hello (both fields 0) is an empty part.
  answer = serverHello({TypeCode(0), ""});
  EXPECT_THAT(delegate_.TakeCalls(), ElementsAre("SetLogLevel(0)", "SetFaceDetectorBackend(0)", "GetServerHelloInfo"));

  // An unknown back end is left out; the log level still applies and the
  // answer is still the hello.
  proto::ClientHello unknownBackend;
  unknownBackend.set_loglevel(2);
  unknownBackend.set_facedetectorbackend(3);
  answer = serverHello({TypeCode(0), unknownBackend.SerializeAsString()});
  EXPECT_EQ(answer.version(), "9.8.7");
  // Back end 3 is not passed to the delegate at all; only the log level reaches it.
  EXPECT_THAT(delegate_.TakeCalls(), ElementsAre("SetLogLevel(2)", "GetServerHelloInfo"));

  // So is a back end the delegate refuses (one whose plug-in does not
  // load), which a FaceDetectorBackend request hears as status 10.
  delegate_.refusedBackend = 2;
  proto::ClientHello refusedBackend;
  refusedBackend.set_loglevel(2);
  refusedBackend.set_facedetectorbackend(2);
  answer = serverHello({TypeCode(0), refusedBackend.SerializeAsString()});
  EXPECT_EQ(answer.version(), "9.8.7");
  // SetFaceDetectorBackend(2) throws here, yet the hello still succeeds, while a direct
  // FaceDetectorBackend request with the same back end reports the exception text with status 10.
  EXPECT_THAT(delegate_.TakeCalls(), ElementsAre("SetLogLevel(2)", "SetFaceDetectorBackend(2)", "GetServerHelloInfo"));
  const proto::ControlResponse refused = Response({TypeCode(2), std::string("\x08\x02", 2)});
  EXPECT_EQ(refused.status(), 10);
  EXPECT_THAT(refused.message(), HasSubstr("backend 2 refused"));
  // The calls from the refused request are drained and the refusal is cleared, so the next
  // exchange starts clean.
  delegate_.TakeCalls();
  delegate_.refusedBackend.reset();

  // A failing delegate answers status 10 with its text instead.
  delegate_.failSetLogLevel = true;
  // When SetLogLevel throws, the reply is a ControlResponse rather than a ServerHello.
  const proto::ControlResponse failed = Response({TypeCode(0), hello.SerializeAsString()});
  EXPECT_EQ(failed.status(), 10);
  EXPECT_THAT(failed.message(), HasSubstr("log level rejected"));
}

// A frame with a held face, one raw face and one detected face.
BufferedFrame ScriptedFrame(int faces) {
  // Face i is paired with raw face i and detected face i. Face 0 has rawFaceIndex -1, face i>0
  // points at raw face i-1, and x grows by i, so face 1 sits at x = 11.
  BufferedFrame frame;
  for (int i = 0; i < faces; ++i) {
    Face face;
    face.point.position = {10.0f + i, 20.0f, 600.0f};
    face.point.velocity = {0.5f, -0.25f, 0.0f};
    face.angle = {0.1f, 0.2f, 0.3f};
    face.rawFaceIndex = i == 0 ? -1 : i - 1;
    frame.data.faces.push_back(face);
    RawFace raw;
    raw.rightEye = {-30.0f, 1.0f, 610.0f};
    raw.leftEye = {30.0f, 2.0f, 612.0f};
    raw.trackedPoint = {0.0f, 1.5f, 611.0f};
    raw.detectedFaceIndex = i;
    frame.data.rawFaces.push_back(raw);
    DetectedFace detected;
    detected.eyes[0].imageCoord = {300.25, 200.5};
    detected.eyes[0].depth = 0.61f;
    detected.eyes[1].imageCoord = {340.75, 201.0};
    detected.eyes[1].depth = 0.612f;
    detected.posePosition = {1.0f, 2.0f, 3.0f};
    detected.poseAngle = {0.01f, 0.02f, 0.03f};
    frame.data.detectedFaces.push_back(detected);
  }
  frame.data.timestamp = {Timestamp::Space::Unknown, 1234.5};
  frame.data.trackingStarted = true;
  frame.data.status = 3;
  frame.data.profiling = {11, 22, 33, 44};
  return frame;
}

TEST_F(IpcServerTest, FramesErrorsAndBackEndsAreTwoPartMessages) {
  zmq::socket_t sub = JoinedSubscriber();

  // Parts[0] is the type code: 0 for frames, 1 for errors, 2 for back ends.
  server_->Send(ScriptedFrame(2));
  ASSERT_TRUE(WaitReadable(sub));
  auto parts = ReceiveAll(sub);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], TypeCode(0));
  proto::Frame frame;
  ASSERT_TRUE(frame.ParseFromString(parts[1]));
  ASSERT_EQ(frame.faces_size(), 2);
  // Face 0 was given rawFaceIndex -1, which arrives as 4294967295, the unsigned 32-bit value with
  // all bits set.
  EXPECT_EQ(frame.faces(0).rawfaceindex(), 4294967295u);  // held face
  EXPECT_EQ(frame.faces(1).rawfaceindex(), 0u);
  EXPECT_FLOAT_EQ(frame.faces(1).point().position().x(), 11.0f);
  EXPECT_FLOAT_EQ(frame.faces(0).point().velocity().y(), -0.25f);
  EXPECT_FLOAT_EQ(frame.faces(0).angle().z(), 0.3f);
  EXPECT_EQ(frame.timestamp().space(), proto::Timestamp_Space_Unknown);
  EXPECT_DOUBLE_EQ(frame.timestamp().ms(), 1234.5);
  EXPECT_TRUE(frame.trackingstarted());
  ASSERT_EQ(frame.rawfaces_size(), 2);
  EXPECT_FLOAT_EQ(frame.rawfaces(0).righteye().x(), -30.0f);
  EXPECT_FLOAT_EQ(frame.rawfaces(0).lefteye().z(), 612.0f);
  EXPECT_FLOAT_EQ(frame.rawfaces(0).trackedpoint().y(), 1.5f);
  EXPECT_EQ(frame.rawfaces(1).detectedfaceindex(), 1u);
  ASSERT_EQ(frame.detectedfaces_size(), 2);
  EXPECT_DOUBLE_EQ(frame.detectedfaces(0).righteye().imagecoord().x(), 300.25);
  EXPECT_FLOAT_EQ(frame.detectedfaces(0).lefteye().depth(), 0.612f);
  EXPECT_FLOAT_EQ(frame.detectedfaces(0).poseposition().z(), 3.0f);
  EXPECT_FLOAT_EQ(frame.detectedfaces(0).poseangle().y(), 0.02f);
  EXPECT_EQ(frame.profiling().cameraexposuretime(), 11);
  EXPECT_EQ(frame.profiling().apitimestamp(), 44);

  // The reused message must not keep elements of the previous frame.
  server_->Send(ScriptedFrame(1));
  ASSERT_TRUE(WaitReadable(sub));
  parts = ReceiveAll(sub);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(frame.ParseFromString(parts[1]));
  EXPECT_EQ(frame.faces_size(), 1);
  EXPECT_EQ(frame.rawfaces_size(), 1);
  EXPECT_EQ(frame.detectedfaces_size(), 1);
  server_->Send(BufferedFrame());
  ASSERT_TRUE(WaitReadable(sub));
  parts = ReceiveAll(sub);
  ASSERT_TRUE(frame.ParseFromString(parts.at(1)));
  EXPECT_EQ(frame.faces_size(), 0);
  // A default BufferedFrame arrives with the System timestamp space.
  EXPECT_EQ(frame.timestamp().space(), proto::Timestamp_Space_System);

  // The 0xff byte is not valid UTF-8. The server replaces it with '?', since a protobuf string
  // field holding invalid UTF-8 would not parse.
  server_->Send(8, "camera \xff gone");
  ASSERT_TRUE(WaitReadable(sub));
  parts = ReceiveAll(sub);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], TypeCode(1));
  proto::Error error;
  ASSERT_TRUE(error.ParseFromString(parts[1])) << "not valid UTF-8";
  EXPECT_EQ(error.status(), 8u);
  EXPECT_EQ(error.message(), "camera ? gone");

  server_->Send(kTarsinFaceDetectorBackendGPU);
  ASSERT_TRUE(WaitReadable(sub));
  parts = ReceiveAll(sub);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], TypeCode(2));
  proto::FaceDetectorBackend backend;
  ASSERT_TRUE(backend.ParseFromString(parts[1]));
  // kTarsinFaceDetectorBackendGPU arrives as backend 2.
  EXPECT_EQ(backend.backend(), 2u);
}

TEST_F(IpcServerTest, SubscribersAreCountedOnceEach) {
  {
    zmq::socket_t sub(context_, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.connect(dataEndpoint_);
    // Closing the subscriber at the end of this scope must raise the disconnect count to 1.
    ASSERT_TRUE(delegate_.WaitForCounts(1, 0));
  }
  ASSERT_TRUE(delegate_.WaitForCounts(1, 1));
  // Any TCP peer counts, ZeroMQ or not.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(dataEndpoint_.substr(dataEndpoint_.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(delegate_.WaitForCounts(2, 1));
  close(fd);
  ASSERT_TRUE(delegate_.WaitForCounts(2, 2));
  // After the waits reach at least 2 and 2, these exact checks show that no connection was counted
  // twice.
  EXPECT_EQ(delegate_.connects(), 2);
  EXPECT_EQ(delegate_.disconnects(), 2);
}

TEST_F(IpcServerTest, GoodbyeGoesOutBeforeTheDataSocketCloses) {
  // This socket shares the mDNS port with the server, so it hears the group traffic, including the
  // goodbye.
  MdnsSocket listener(mdns::kMdnsPort);
  zmq::socket_t sub = JoinedSubscriber();
  // Watch the subscriber's side: when its connection drops, the goodbye must
  // already be waiting.
  std::atomic<int> dropped{0};
  std::atomic<int> goodbyeFirst{0};
  {
    // The callback runs on the monitor's thread, so its results go through atomics. Only the first
    // event 512 samples the listener, and the sample is whether a response is already queued at
    // that moment.
    ZmqSocketMonitor subMonitor(context_, sub, [&](const ZmqSocketMonitor::Header& header, const std::string_view&) {
      if (header.event == 512 && dropped++ == 0) {
        goodbyeFirst = listener.HasQueuedResponse() ? 1 : 0;
      }
    });
    // Destroying the server must send the goodbye and close the data socket.
    server_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (dropped == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_GT(dropped.load(), 0) << "the subscriber never saw the server go";
  EXPECT_EQ(goodbyeFirst.load(), 1);
  const auto goodbye = listener.Receive(0);
  ASSERT_TRUE(goodbye);
  for (const auto& entry : dns::Parse(*goodbye)) {
    // Every record in the goodbye carries TTL 0, which in mDNS withdraws the record.
    EXPECT_EQ(entry.ttl, 0u);
  }
}

TEST_F(IpcServerTest, SendAfterTheContextEndedFailsInsteadOfHanging) {
  // After zmq_ctx_shutdown, blocking operations on the context's sockets fail with ETERM instead
  // of waiting.
  zmq_ctx_shutdown(context_.handle());
  EXPECT_THROW(server_->Send(ScriptedFrame(1)), zmq::error_t);
  // Destroying the server must still return after the context has been shut down.
  server_.reset();  // and tearing down still completes
}

TEST(IpcServerCreateTest, FailuresLeaveNothingRunning) {
  TARSIN_REQUIRE_NETNS();
  zmq::context_t context;
  FakeDelegate delegate;
  {
    // Another process holds the mDNS port exclusively.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(mdns::kMdnsPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    try {
      CreateServer(context, &delegate);
      ADD_FAILURE() << "no exception";
    } catch (const tarsin::Exception& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("failed to open mdns socket"));
    }
    close(fd);
  }
  // With the context shut down, creating sockets fails. The error then carries the "Network error:
  // " prefix and the name of the function that threw.
  zmq_ctx_shutdown(context.handle());
  try {
    CreateServer(context, &delegate);
    ADD_FAILURE() << "no exception";
  } catch (const tarsin::Exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Network error: "));
    EXPECT_THAT(e.what(), HasSubstr("tarsin::head::service::ipc::CreateServer"));
  }
}

// ---- pieces ----

TEST(IpcPiecesTest, RelayForwardsWholeMessagesAndStopsOnAnEmptyOne) {
  zmq::context_t context;
  ZmqDataPublisher publisher(context);
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(GetLastEndpoint(publisher.socket()));
  publisher.StartRelay();
  zmq::socket_t push = publisher.CreatePushSocket();
  // Wait for the subscription by publishing until something arrives, then
  // read up to a last probe: messages keep their order.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!WaitReadable(sub, std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < deadline) {
    // Each probe is a one-part message; messages published before the subscription arrives are
    // lost.
    SendAll(push, {"p"});
  }
  SendAll(push, {"last p"});
  while (WaitReadable(sub) && ReceiveAll(sub) != std::vector<std::string>{"last p"}) {
  }
  SendAll(push, {"a", "", "c"});  // empty parts inside a message are data
  ASSERT_TRUE(WaitReadable(sub));
  EXPECT_THAT(ReceiveAll(sub), ElementsAre("a", "", "c"));

  // A single empty part ends the relay, so "after" is never forwarded. Contrast this with the
  // empty part inside the three-part message above, which was passed through as data.
  SendAll(push, {""});
  SendAll(push, {"after"});
  publisher.StopRelay();  // returns: the relay has already ended
  EXPECT_FALSE(publisher.relayRunning());
  EXPECT_FALSE(WaitReadable(sub, std::chrono::milliseconds(100)));
}

// The count is over distinct non-empty topics across all clients. Duplicate subscriptions and the
// empty prefix do not add to it.
TEST(IpcPiecesTest, TheRelayKnowsHowManyDistinctTopicsTheClientsHold) {
  zmq::context_t context;
  ZmqDataPublisher publisher(context);
  const std::string endpoint = GetLastEndpoint(publisher.socket());
  publisher.StartRelay();
  const auto heldBecomes = [&](size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (publisher.distinctSubscriptions() != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return publisher.distinctSubscriptions();
  };
  zmq::socket_t a(context, zmq::socket_type::sub);
  a.set(zmq::sockopt::linger, 0);
  for (const char* topic : {"", "x", "y"}) {
    a.set(zmq::sockopt::subscribe, topic);
  }
  a.connect(endpoint);
  auto b = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
  b->set(zmq::sockopt::linger, 0);
  b->set(zmq::sockopt::subscribe, "x");
  b->set(zmq::sockopt::subscribe, "z");
  b->connect(endpoint);
  EXPECT_EQ(heldBecomes(3), 3u) << "x, y and z; everything is the wire's and not counted";
  // A client's own messages upstream are no topics.
  zmq::socket_t c(context, zmq::socket_type::xsub);
  c.set(zmq::sockopt::linger, 0);
  c.connect(endpoint);
  SendAll(c, {"hello"});
  // In ZeroMQ's subscription framing, a leading byte 1 subscribes to the rest, here w, which makes
  // a fourth topic. A message such as "hello" is not a subscription.
  SendAll(c, {std::string("\x01w", 2)});
  EXPECT_EQ(heldBecomes(4), 4u);
  a.set(zmq::sockopt::unsubscribe, "y");
  // Removing y leaves x, z and w.
  EXPECT_EQ(heldBecomes(3), 3u);
  b.reset();  // z goes with it; x is still a's
  // Dropping b takes z away, while x stays because a still holds it, leaving x and w.
  EXPECT_EQ(heldBecomes(2), 2u);
  publisher.StopRelay();
}

TEST(IpcPiecesTest, DeadRelayDropsInsteadOfBlocking) {
  tarsin::testing::ScopedLogCapture capture;
  zmq::context_t context;
  ZmqDataPublisher publisher(context);
  publisher.StartRelay();
  zmq::socket_t push = publisher.CreatePushSocket();
  publisher.StopRelay();
  // Until the library has taken the relay's pipe down, or while that pipe
  // still has room, messages may still be queued (and lost); after that each
  // send gives up after the socket's send timeout instead of blocking.
  bool dropped = false;
  // The loop stops at the first failed send, so exactly one error is logged. The 5000 limit only
  // bounds a failing test.
  for (int i = 0; i < 5000 && !dropped; ++i) {
    zmq::message_t payload(3);
    dropped = !SendDataMessage(push, proto::DataMessageType::Frame, payload);
  }
  EXPECT_TRUE(dropped);
  EXPECT_THAT(capture.sink().Texts(spdlog::level::err),
              ElementsAre("[ZmqServer] failed to enqueue payload for frame message"));
}

TEST(IpcPiecesTest, EndpointsAndPayload) {
  zmq::context_t context;
  zmq::socket_t rep = CreateBoundSocket(context, zmq::socket_type::rep);
  const std::string endpoint = GetLastEndpoint(rep);
  // The socket is bound to loopback on an ephemeral port.
  EXPECT_THAT(endpoint, ::testing::MatchesRegex("tcp://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(rep.get(zmq::sockopt::linger), 0);

  proto::MdnsPayload payload;
  // The data address is BuildMdnsPayload's first argument and the control address is its second.
  ASSERT_TRUE(payload.ParseFromString(BuildMdnsPayload("tcp://127.0.0.1:1", endpoint)));
  EXPECT_EQ(payload.datasocketaddress(), "tcp://127.0.0.1:1");
  EXPECT_EQ(payload.controlsocketaddress(), endpoint);

  EXPECT_EQ(ToMessage(proto::ControlResponse()).size(), 0u);
}

TEST(IpcPiecesTest, ClientBoundSettings) {
  constexpr int kDefault = -1;
  const struct {
    const char* value;
    int expected;
  } cases[] = {
      {nullptr, kDefault}, {"1", 1},         {"250", 250},     {"100000", 100000}, {"0", kDefault},
      {"-3", kDefault},    {"100001", kDefault}, {"", kDefault}, {"12x", kDefault},   {" 7", kDefault},
  };
  const struct {
    const char* name;
    int (*read)();
    int fallback;
  } settings[] = {{"THT_MAX_DATA_CLIENTS", MaxDataClients, kDefaultMaxDataClients},
                  {"THT_MAX_CONTROL_CLIENTS", MaxControlClients, kDefaultMaxControlClients}};
  for (const auto& setting : settings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}={}", setting.name, c.value != nullptr ? c.value : "(unset)"));
      if (c.value != nullptr) {
        setenv(setting.name, c.value, 1);
      } else {
        unsetenv(setting.name);
      }
      EXPECT_EQ(setting.read(), c.expected == kDefault ? setting.fallback : c.expected);
    }
    // Unsetting the variable afterwards leaves both settings at their defaults for later tests.
    unsetenv(setting.name);
  }
}

TEST(IpcPiecesTest, TextsBecomeValidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a?b"},
      {"\xc3", "?"},                  // cut sequence
      {"\xc0\xaf", "??"},             // overlong
      {"\xed\xa0\x80", "???"},        // surrogate
      {"\xf4\x90\x80\x80", "????"},   // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.out);
  }
}

}  // namespace
}  // namespace tarsin::head::service::ipc
