// The service program against hostile local clients: floods on both sockets
// leave its memory bounded and frames flowing, garbage on the control port
// costs nobody a reply, and a deinstalled running service still stops.
// Runs in a private network namespace.

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "bench/support/rawPeer.h"
#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"
#include "headTracking/service/server/serviceClient.h"
#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"
#include "support/tempDir.h"

namespace tarsin::head::service {
namespace {

using ::testing::HasSubstr;
using testing::Endpoints;
using testing::FrameArrives;
using testing::NextError;
using testing::ReadAll;
using testing::Request;

// Growth the floods may cost the service, in KiB. Sanitizer builds keep
// shadow memory and allocator caches of their own beside the service's (under
// the thread sanitizer, 69 MiB on a loaded machine); their bound stays below
// one held 128 MiB request.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPeakGrowthKiB = 100 * 1024;
constexpr long kResidentGrowthKiB = 100 * 1024;
#else
constexpr long kPeakGrowthKiB = 48 * 1024;
constexpr long kResidentGrowthKiB = 32 * 1024;
#endif

// Resident memory figures of a process, in KiB: now and at its peak.
struct Memory {
  long rss = 0;
  long peak = 0;
};

Memory MemoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      memory.rss = std::stol(line.substr(6));
    } else if (line.rfind("VmHWM:", 0) == 0) {
      memory.peak = std::stol(line.substr(6));
    }
  }
  return memory;
}

using ::tarsin::testing::ClosedByService;
using ::tarsin::testing::ConnectRaw;
using ::tarsin::testing::SendAll;
namespace zmtp = ::tarsin::testing::zmtp;

// Sends `bytes` over a plain TCP connection and closes it.
void SendRaw(const std::string& endpoint, const std::string& bytes) {
  const int fd = ConnectRaw(endpoint);
  ASSERT_GE(fd, 0);
  SendAll(fd, bytes);  // the service may drop us first
  close(fd);
}

class ServiceHardeningTest : public tarsin::testing::ServiceProcessTest {
 protected:
  ServiceHardeningTest() : ServiceProcessTest("hardening") {}

  Endpoints Start(const std::vector<std::string>& settings = {}) {
    server_ = testing::StartConsoleService(log_, /*withPlugin=*/true, settings);
    return testing::DiscoverOrFail(log_);
  }

  // A SUB socket on the data channel that has seen `frames` frames.
  std::unique_ptr<zmq::socket_t> Watch(const Endpoints& endpoints, int frames) {
    auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::sub);
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::subscribe, "");
    socket->connect(endpoints.data);
    for (int i = 0; i < frames; ++i) {
      EXPECT_TRUE(FrameArrives(*socket, std::chrono::seconds(10))) << ReadAll(log_);
    }
    return socket;
  }

  zmq::context_t context_;
};

TEST_F(ServiceHardeningTest, GarbageOnTheControlPortCostsNoReply) {
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.control.empty());
  std::ifstream in(SERVICE_TEST_DATA "/control_port_garbage.bin", std::ios::binary);
  const std::string garbage{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(garbage.size(), 70000u);
  for (int attempt = 0; attempt < 8; ++attempt) {
    SendRaw(endpoints.control, garbage);
    zmq::socket_t control(context_, zmq::socket_type::req);
    control.set(zmq::sockopt::linger, 0);
    control.connect(endpoints.control);
    const auto reply = Request<proto::ControlResponse>(control, proto::ClientRequestType::Profiling, std::string(1, '\1'));
    EXPECT_EQ(reply.status(), 0) << "attempt " << attempt;
  }
}

TEST_F(ServiceHardeningTest, FloodsLeaveMemoryBoundedAndFramesFlowing) {
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  zmq::socket_t frames(context_, zmq::socket_type::sub);
  frames.set(zmq::sockopt::linger, 0);
  frames.set(zmq::sockopt::subscribe, "");
  frames.connect(endpoints.data);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(FrameArrives(frames, std::chrono::seconds(10))) << ReadAll(log_);
  }
  const Memory before = MemoryOf(server_);

  // Control: requests far over the limit, which the service must refuse
  // before it holds them.
  for (int i = 0; i < 3; ++i) {
    zmq::socket_t dealer(context_, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoints.control);
    const auto code = proto::EncodeTypeCode(static_cast<int32_t>(proto::ClientRequestType::LogLevel));
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(code), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(size_t{128} << 20), zmq::send_flags::none);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(FrameArrives(frames, std::chrono::seconds(5)));

  // Data: subscriptions over the size limit, then many distinct ones within
  // it, paced so that none is dropped on the way.
  {
    zmq::socket_t greedy(context_, zmq::socket_type::sub);
    greedy.set(zmq::sockopt::linger, 0);
    greedy.connect(endpoints.data);
    for (int i = 0; i < 20; ++i) {
      std::string topic(64 * 1024, 'x');
      topic.replace(0, std::to_string(i).size(), std::to_string(i));
      greedy.set(zmq::sockopt::subscribe, topic);
    }
    zmq::socket_t many(context_, zmq::socket_type::sub);
    many.set(zmq::sockopt::linger, 0);
    many.connect(endpoints.data);
    for (int i = 0; i < 3000; ++i) {
      std::string topic(20, 'y');
      topic.replace(0, std::to_string(i).size(), std::to_string(i));
      many.set(zmq::sockopt::subscribe, topic);
      if (i % 100 == 99) {
        // Subscribing alone never returns the socket its send credit: past
        // a thousand, subscriptions would be dropped before they leave.
        (void)many.get(zmq::sockopt::events);
        ASSERT_TRUE(FrameArrives(frames, std::chrono::seconds(5))) << "after " << i + 1 << " subscriptions";
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(FrameArrives(frames, std::chrono::seconds(5))) << "frames stopped after the floods";
  }
  const Memory after = MemoryOf(server_);
  // One refused request held would be 128 MiB; the figures say where the
  // memory went when this fails.
  EXPECT_LT(after.peak - before.peak, kPeakGrowthKiB) << "peak KiB " << before.peak << " -> " << after.peak << ", resident "
                                                  << before.rss << " -> " << after.rss;
  EXPECT_LT(after.rss - before.rss, kResidentGrowthKiB) << "resident KiB " << before.rss << " -> " << after.rss;
  EXPECT_THAT(ReadAll(log_), HasSubstr("disconnecting data client"));

  // And it still ends cleanly.
  EXPECT_EQ(Interrupt(SIGTERM), 0);
}

TEST_F(ServiceHardeningTest, DeinstalledRunningServiceStops) {
  const std::filesystem::path programData = folder_ / "programData";
  const auto run = [&](const std::string& command) {
    return testing::RunServiceCommand(folder_.path(), programData, command);
  };
  auto [code, output] = run("install");
  ASSERT_EQ(code, 0) << output;
  std::tie(code, output) = run("start");
  ASSERT_EQ(code, 0) << output;
  std::tie(code, output) = run("deinstall");
  EXPECT_EQ(code, 0) << output;
  std::tie(code, output) = run("stop");
  EXPECT_EQ(code, 0) << output;
  EXPECT_THAT(output, HasSubstr("Service stopped successfully"));
  std::tie(code, output) = run("start");
  EXPECT_NE(code, 0) << "the service went with its stop: " << output;
}

}  // namespace
}  // namespace tarsin::head::service

namespace tarsin::head::service {
namespace {

// Raw connections that each close on scope exit.
struct RawConnections {
  ~RawConnections() {
    for (const int fd : fds) {
      close(fd);
    }
  }
  std::vector<int> fds;
};

TEST_F(ServiceHardeningTest, LongSubscriptionsCostTheSenderItsConnection) {
  // Each peer stays within the byte budget, but its distinct long topics
  // would cost the publisher about a megabyte until it leaves.
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  auto frames = Watch(endpoints, 5);
  const Memory before = MemoryOf(server_);
  constexpr int kPeers = 24;
  RawConnections peers;
  for (int peer = 0; peer < kPeers; ++peer) {
    const int fd = zmtp::Connect(endpoints.data, "SUB");
    ASSERT_GE(fd, 0);
    peers.fds.push_back(fd);
    std::string bytes;
    for (int i = 0; i < 120; ++i) {
      std::string topic(250, 't');
      topic.replace(0, 12, fmt::format("{:06}{:06}", peer, i));
      bytes += zmtp::Subscription(topic);
    }
    ASSERT_LT(bytes.size(), 32u * 1024);
    SendAll(fd, bytes);
  }
  int closed = 0;
  for (const int fd : peers.fds) {
    closed += ClosedByService(fd, std::chrono::seconds(10)) ? 1 : 0;
  }
  EXPECT_EQ(closed, kPeers);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(FrameArrives(*frames, std::chrono::seconds(5))) << "frames stopped after the subscriptions";
  }
  const Memory after = MemoryOf(server_);
  EXPECT_LT(after.rss - before.rss, kResidentGrowthKiB) << "resident KiB " << before.rss << " -> " << after.rss;
}

TEST_F(ServiceHardeningTest, DataClientsPastTheBoundAreTurnedAway) {
  constexpr int kMaxClients = 4;
  const Endpoints endpoints = Start({fmt::format("THT_MAX_DATA_CLIENTS={}", kMaxClients)});
  ASSERT_FALSE(endpoints.data.empty());
  auto frames = Watch(endpoints, 5);
  constexpr int kPeers = 10;
  {
    // The watcher and the first peers fill the places; the others go, maybe
    // before their handshake is through.
    RawConnections peers;
    int closed = 0;
    for (int peer = 0; peer < kPeers; ++peer) {
      const int fd = zmtp::Connect(endpoints.data, "SUB");
      if (peer < kMaxClients - 1) {
        ASSERT_GE(fd, 0);
      }
      if (fd < 0) {
        ++closed;
        continue;
      }
      peers.fds.push_back(fd);
      SendAll(fd, zmtp::Subscription(""));
    }
    for (size_t i = kMaxClients - 1; i < peers.fds.size(); ++i) {
      closed += ClosedByService(peers.fds[i], std::chrono::seconds(10)) ? 1 : 0;
    }
    EXPECT_EQ(closed, kPeers - (kMaxClients - 1));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(FrameArrives(*frames, std::chrono::seconds(5)));
    }
  }
  // Places come free as clients leave.
  frames.reset();
  for (int client = 0; client < kMaxClients; ++client) {
    SCOPED_TRACE(client);
    Watch(endpoints, 1);
  }
  EXPECT_THAT(ReadAll(log_), HasSubstr("clients are served already"));
}

TEST_F(ServiceHardeningTest, ControlRequestOfEndlessPartsCostsTheSenderItsConnection) {
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.control.empty());
  auto frames = Watch(endpoints, 5);
  const Memory before = MemoryOf(server_);
  const int fd = zmtp::Connect(endpoints.control, "DEALER");
  ASSERT_GE(fd, 0);
  RawConnections peer{{fd}};
  const auto code = proto::EncodeTypeCode(static_cast<int32_t>(proto::ClientRequestType::LogLevel));
  ASSERT_TRUE(SendAll(fd, zmtp::Frame("", true) +
                              zmtp::Frame(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()), true)));
  // Parts under the size limit, all announcing more; a service that holds
  // them would hold them all.
  const std::string part = zmtp::Frame(std::string(60 * 1024, 'p'), true);
  constexpr size_t kMaxSent = size_t{96} << 20;
  size_t sent = 0;
  while (sent < kMaxSent && SendAll(fd, part)) {
    sent += part.size();
  }
  EXPECT_LT(sent, kMaxSent) << "the service took it all";
  zmq::socket_t control(context_, zmq::socket_type::req);
  control.set(zmq::sockopt::linger, 0);
  control.connect(endpoints.control);
  const auto reply = Request<proto::ControlResponse>(control, proto::ClientRequestType::Profiling, std::string(1, '\0'));
  EXPECT_EQ(reply.status(), 0);
  ASSERT_TRUE(FrameArrives(*frames, std::chrono::seconds(5)));
  const Memory after = MemoryOf(server_);
  EXPECT_LT(after.rss - before.rss, kResidentGrowthKiB) << "resident KiB " << before.rss << " -> " << after.rss;
  EXPECT_THAT(ReadAll(log_), HasSubstr("disconnecting control client"));
}

TEST_F(ServiceHardeningTest, LostCameraReachesClientsAsAnError) {
  // A playback folder whose only image cannot be read: the camera starts,
  // then is lost on its first frame.
  const std::filesystem::path images = folder_ / "images";
  std::filesystem::create_directories(images);
  std::ofstream(images / "frame0.png") << "not an image";
  const Endpoints endpoints = Start({"THT_REALSENSE_DRIVER=playback:" + images.string()});
  ASSERT_FALSE(endpoints.data.empty());
  // Tracking starts with the first client and ends with the last; a client
  // whose subscription came too late for the report tries again.
  std::optional<proto::Error> error;
  for (int attempt = 0; attempt < 3 && !error; ++attempt) {
    zmq::socket_t client(context_, zmq::socket_type::sub);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::subscribe, "");
    client.connect(endpoints.data);
    zmq_pollitem_t item{client.handle(), 0, ZMQ_POLLIN, 0};
    while (!error && zmq::poll(&item, 1, std::chrono::seconds(15)) == 1) {
      zmq::message_t type;
      zmq::message_t payload;
      if (client.recv(type) && type.more() && client.recv(payload) &&
          proto::DecodeTypeCode(type.data()) == static_cast<int32_t>(proto::DataMessageType::Error)) {
        error.emplace();
        ASSERT_TRUE(error->ParseFromArray(payload.data(), static_cast<int>(payload.size())));
      }
    }
  }
  ASSERT_TRUE(error) << "no error came; server log:\n" << ReadAll(log_);
  EXPECT_EQ(error->status(), 5u);
  EXPECT_THAT(error->message(), HasSubstr("RealSense camera lost: "));
}

TEST_F(ServiceHardeningTest, ClientsThatComeAfterAStartFailureHearIt) {
  const std::filesystem::path empty = folder_ / "empty";
  std::filesystem::create_directories(empty);
  const struct Case {
    const char* name;
    std::string driver;
    const char* says;
  } cases[] = {
      {"missing folder", "playback:" + (folder_ / "missing").string(), "nothing to play back"},
      {"empty folder", "playback:" + empty.string(), "no images to play back"},
      {"unknown driver", "kinect", "unknown RealSense driver"},
  };
  const auto subscriber = [&](const Endpoints& endpoints) {
    auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::sub);
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::subscribe, "");
    socket->connect(endpoints.data);
    return socket;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoints endpoints = Start({"THT_REALSENSE_DRIVER=" + c.driver});
    ASSERT_FALSE(endpoints.data.empty());
    // The first client starts tracking, which fails; the next one has it
    // tried again, which fails the same way.
    const auto first = subscriber(endpoints);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadAll(log_).find("[ServiceController] OnError(") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_THAT(ReadAll(log_), HasSubstr("[ServiceController] OnError("));
    const auto late = subscriber(endpoints);
    const auto error = NextError(*late, std::chrono::seconds(15));
    ASSERT_TRUE(error) << "the late client heard nothing; server log:\n" << ReadAll(log_);
    EXPECT_EQ(error->status(), 5u);
    EXPECT_THAT(error->message(), HasSubstr(c.says));
    EXPECT_EQ(Interrupt(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace tarsin::head::service

namespace tarsin::head::service {
namespace {

// Control connections that complete the handshake, as many of `count` as
// the service lets through within a few seconds. All connect, then all send
// their greeting, then each its READY once the service's greeting came, on
// one deadline: the service drops a connection whose handshake takes over
// two seconds, so handshakes one after another would hold fewer.
RawConnections HoldGreetedConnections(const std::string& endpoint, int count) {
  RawConnections held;
  for (int i = 0, failures = 0; i < count && failures < 3; ++i) {
    const int fd = ConnectRaw(endpoint, /*receiveBuffer=*/0, /*sendTimeout=*/std::chrono::seconds(1));
    if (fd < 0) {
      ++failures;  // the service takes no more
      continue;
    }
    held.fds.push_back(fd);
  }
  const std::string greeting = zmtp::Greeting();
  const std::string ready = zmtp::Ready("DEALER");
  for (const int fd : held.fds) {
    SendAll(fd, greeting);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const int fd : held.fds) {
    if (zmtp::ReadGreeting(fd, until)) {
      SendAll(fd, ready);
    }
  }
  return held;
}

TEST_F(ServiceHardeningTest, HeldControlConnectionsLeaveDescriptorsToEveryoneElse) {
  // At a descriptor limit of 256 the service could hold about 200
  // connections; a local process holds 300.
  server_ = testing::StartConsoleService(log_, /*withPlugin=*/true, {}, {"/usr/bin/prlimit", "--nofile=256:256"});
  const Endpoints endpoints = testing::DiscoverOrFail(log_);
  ASSERT_FALSE(endpoints.control.empty());
  auto frames = Watch(endpoints, 5);
  zmq::socket_t control(context_, zmq::socket_type::req);
  control.set(zmq::sockopt::linger, 0);
  control.connect(endpoints.control);
  EXPECT_EQ(Request<proto::ControlResponse>(control, proto::ClientRequestType::Profiling, std::string(1, '\0')).status(),
            0);
  {
    RawConnections held = HoldGreetedConnections(endpoints.control, 300);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(FrameArrives(*frames, std::chrono::seconds(5))) << "frames stopped; server log:\n" << ReadAll(log_);
    }
    // The held connections may fill the control places; the client that
    // was there keeps its own, and new subscribers are served.
    EXPECT_EQ(Request<proto::ControlResponse>(control, proto::ClientRequestType::Profiling, std::string(1, '\0')).status(),
              0);
    Watch(endpoints, 1);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(FrameArrives(*frames, std::chrono::seconds(5))) << "frames stopped after the release";
  }
  zmq::socket_t later(context_, zmq::socket_type::req);
  later.set(zmq::sockopt::linger, 0);
  later.connect(endpoints.control);
  EXPECT_EQ(Request<proto::ControlResponse>(later, proto::ClientRequestType::Profiling, std::string(1, '\0')).status(), 0);
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, HasSubstr("disconnecting control client"));
  EXPECT_THAT(log, HasSubstr("descriptors allowed"));
}

TEST_F(ServiceHardeningTest, SilentConnectionsLoseTheirPlaceWithinSeconds) {
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  auto frames = Watch(endpoints, 5);
  // With the watcher they take every place; they never greet.
  RawConnections silent;
  for (int i = 0; i < 32; ++i) {
    const int fd = ConnectRaw(endpoints.data);
    ASSERT_GE(fd, 0);
    silent.fds.push_back(fd);
  }
  zmq::socket_t late(context_, zmq::socket_type::sub);
  late.set(zmq::sockopt::linger, 0);
  late.set(zmq::sockopt::subscribe, "");
  late.connect(endpoints.data);
  // The library would wait half a minute for their greeting.
  EXPECT_TRUE(FrameArrives(late, std::chrono::seconds(10))) << "the new subscriber got nothing";
}

TEST_F(ServiceHardeningTest, SubscriptionsPastWhatTheWireNeedsCostTheConnection) {
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  auto frames = Watch(endpoints, 2);
  // One subscription to everything and one to each message type, and their
  // cancellations: what a client of the wire may send.
  const int modest = zmtp::Connect(endpoints.data, "SUB");
  ASSERT_GE(modest, 0);
  RawConnections peers{{modest}};
  std::string bytes = zmtp::Subscription("");
  for (int32_t type = 0; type < 3; ++type) {
    const auto code = proto::EncodeTypeCode(type);
    const std::string topic(code.begin(), code.end());
    bytes += zmtp::Subscription(topic) + zmtp::Cancellation(topic);
  }
  ASSERT_TRUE(SendAll(modest, bytes));
  // Distinct short topics, each a branch the publisher walks whenever any
  // client leaves.
  const int greedy = zmtp::Connect(endpoints.data, "SUB");
  ASSERT_GE(greedy, 0);
  peers.fds.push_back(greedy);
  bytes.clear();
  for (int i = 0; i < 150; ++i) {
    bytes += zmtp::Subscription(std::string{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26)});
  }
  SendAll(greedy, bytes);
  EXPECT_TRUE(ClosedByService(greedy, std::chrono::seconds(5)));
  EXPECT_FALSE(ClosedByService(modest, std::chrono::seconds(1)));
  ASSERT_TRUE(FrameArrives(*frames, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tarsin::head::service

// Clients that use their places as the wire means keep them; those that do
// not give them up to newcomers.
namespace tarsin::head::service {
namespace {

using namespace std::chrono_literals;

// Counts the disconnects a client socket of ours sees.
class DisconnectCount {
 public:
  DisconnectCount(zmq::context_t& context, zmq::socket_t& socket, const std::string& name)
      : events_(context, zmq::socket_type::pair) {
    const std::string endpoint = "inproc://disconnects-" + name;
    zmq_socket_monitor(socket.handle(), endpoint.c_str(), ZMQ_EVENT_DISCONNECTED);
    events_.connect(endpoint);
  }
  int Read() {
    zmq::message_t part;
    while (events_.recv(part, zmq::recv_flags::dontwait)) {
      if (!part.more()) {
        ++count_;  // the second part ends an event
      }
    }
    return count_;
  }

 private:
  zmq::socket_t events_;
  int count_ = 0;
};

// A raw subscriber to everything that never reads, its receive buffer as
// small as the system allows, so that what waits for it fills up quickly.
int Squatter(const std::string& endpoint) {
  const int fd = zmtp::Connect(endpoint, "SUB", /*receiveBuffer=*/1);
  if (fd >= 0) {
    SendAll(fd, zmtp::Subscription(""));
  }
  return fd;
}

// Waits until none of `fds` has taken in anything for half a second: the
// service has filled what it may send them.
void WaitUntilFull(const std::vector<int>& fds) {
  std::vector<int> queued(fds.size(), -1);
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    bool still = true;
    for (size_t i = 0; i < fds.size(); ++i) {
      int now = 0;
      ioctl(fds[i], FIONREAD, &now);
      still = still && now == queued[i] && now > 0;
      queued[i] = now;
    }
    if (still) {
      return;
    }
    std::this_thread::sleep_for(500ms);
  }
  ADD_FAILURE() << "the squatters' queues never filled";
}

// A control request answered within `wait`; its status, or -1.
int StatusWithin(zmq::socket_t& client, std::chrono::milliseconds wait) {
  const auto code = proto::EncodeTypeCode(static_cast<int32_t>(proto::ClientRequestType::Profiling));
  client.send(zmq::buffer(code), zmq::send_flags::sndmore);
  client.send(zmq::buffer(std::string(1, '\0')), zmq::send_flags::none);
  zmq_pollitem_t item{client.handle(), 0, ZMQ_POLLIN, 0};
  zmq::message_t reply;
  proto::ControlResponse response;
  if (zmq::poll(&item, 1, wait) != 1 || !client.recv(reply, zmq::recv_flags::dontwait) ||
      !response.ParseFromArray(reply.data(), static_cast<int>(reply.size()))) {
    return -1;
  }
  return static_cast<int>(response.status());
}

// A client of the wire that behaves, subscribed to frames: heartbeats every
// `heartbeat` (none when zero). It counts its disconnects (its own socket
// monitor) and the whole seconds in which no frame reached it.
class WireClient {
 public:
  WireClient(zmq::context_t& context, const std::string& name, std::chrono::milliseconds heartbeat,
             const std::string& endpoint)
      : name_(name), socket_(context, zmq::socket_type::sub), lost_(context, socket_, name) {
    socket_.set(zmq::sockopt::linger, 0);
    if (heartbeat.count() > 0) {
      socket_.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(heartbeat.count()));
    }
    socket_.set(zmq::sockopt::subscribe, Topic(proto::DataMessageType::Frame));
    socket_.connect(endpoint);
  }

  static std::string Topic(proto::DataMessageType type) {
    const auto code = proto::EncodeTypeCode(static_cast<int32_t>(type));
    return std::string(code.begin(), code.end());
  }

  zmq::socket_t& socket() { return socket_; }

  // Takes what came; true when a frame was among it.
  bool Read() {
    zmq::message_t part;
    bool first = true;
    while (socket_.recv(part, zmq::recv_flags::dontwait)) {
      if (first && part.size() == proto::kTypeCodeSize &&
          proto::DecodeTypeCode(part.data()) == static_cast<int32_t>(proto::DataMessageType::Frame)) {
        heard_ = true;
      }
      first = !part.more();
    }
    return heard_;
  }
  // Closes a second of the run.
  void EndSecond() {
    quietSeconds_ += heard_ ? 0 : 1;
    heard_ = false;
  }
  int quietSeconds() const { return quietSeconds_; }
  int disconnects() { return lost_.Read(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  zmq::socket_t socket_;
  DisconnectCount lost_;
  bool heard_ = false;
  int quietSeconds_ = 0;
};

// The service's log once it holds `text`, or as it is after `wait`: the line
// about a cut may come just after the cut the client saw.
std::string LogOnceItSays(const std::filesystem::path& log, std::string_view text, std::chrono::seconds wait = 5s) {
  std::string content = ReadAll(log);
  for (const auto until = std::chrono::steady_clock::now() + wait;
       content.find(text) == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    content = ReadAll(log);
  }
  return content;
}

// The service's log lines about data clients it disconnected.
std::string CutLines(const std::filesystem::path& log) {
  std::istringstream content(ReadAll(log));
  std::string lines;
  for (std::string line; std::getline(content, line);) {
    if (line.find("disconnecting data client") != std::string::npos) {
      lines += line + '\n';
    }
  }
  return lines;
}

// Until each client has had a frame.
void AwaitFrames(std::vector<WireClient*> clients, std::chrono::seconds wait) {
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    if (std::all_of(clients.begin(), clients.end(), [](WireClient* client) { return client->Read(); })) {
      for (WireClient* client : clients) {
        client->EndSecond();
      }
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "a client had no frame in " << wait.count() << " s";
}

const std::string kDemoPlayback = "THT_REALSENSE_DRIVER=playback:" DEMO_PLAYBACK;

TEST_F(ServiceHardeningTest, HeartbeatsEvery100msAndSubscriptionChangesTwiceASecondKeepTheConnection) {
  // Longer than a byte budget that these clients overspent would last.
  constexpr auto kRun = 60s;
  const Endpoints endpoints = Start({kDemoPlayback});
  ASSERT_FALSE(endpoints.data.empty());
  WireClient fast(context_, "every-100ms", 100ms, endpoints.data);
  WireClient slow(context_, "every-250ms", 250ms, endpoints.data);
  WireClient changes(context_, "every-250ms-changing", 250ms, endpoints.data);
  AwaitFrames({&fast, &slow, &changes}, 10s);

  // The third subscribes to the error type or cancels it every 250 ms:
  // twice a second each, with its heartbeats beside.
  const std::string errorTopic = WireClient::Topic(proto::DataMessageType::Error);
  const auto start = std::chrono::steady_clock::now();
  for (int quarter = 1; quarter <= kRun / 250ms; ++quarter) {
    if (quarter % 2 == 1) {
      changes.socket().set(zmq::sockopt::subscribe, errorTopic);
    } else {
      changes.socket().set(zmq::sockopt::unsubscribe, errorTopic);
    }
    while (std::chrono::steady_clock::now() < start + quarter * 250ms) {
      for (WireClient* client : {&fast, &slow, &changes}) {
        client->Read();
      }
      std::this_thread::sleep_for(10ms);
    }
    if (quarter % 4 == 0) {
      for (WireClient* client : {&fast, &slow, &changes}) {
        client->EndSecond();
      }
    }
  }
  for (WireClient* client : {&fast, &slow, &changes}) {
    EXPECT_EQ(client->disconnects(), 0);
    EXPECT_EQ(client->quietSeconds(), 0);
  }
  const std::string log = ReadAll(log_);
  EXPECT_THAT(log, ::testing::Not(HasSubstr("disconnecting data client")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Tracking stopped")));
}

// Raw subscribers that add a new 2-byte topic each `every`, beside clients of
// the wire: once the topics they hold together pass the cap, they are cut
// off (they do not come back), the clients of the wire are not, and the
// count is back at the cap within seconds. `warm` topics each at the start
// bring the count near the cap without minutes of waiting.
struct Piling {
  const char* name;
  int pilers;
  std::chrono::seconds every;
  int warm;
  std::chrono::seconds run;
};

void PrintTo(const Piling& piling, std::ostream* out) { *out << piling.name; }

class PilingTest : public ServiceHardeningTest, public ::testing::WithParamInterface<Piling> {};

TEST_P(PilingTest, SlowPilersAreCutOffAndClientsOfTheWireAreNot) {
  const Piling& piling = GetParam();
  const Endpoints endpoints = Start({kDemoPlayback});
  ASSERT_FALSE(endpoints.data.empty());

  using Clock = std::chrono::steady_clock;
  constexpr auto kCap = static_cast<int>(ipc::kMaxDistinctSubscriptions);
  WireClient heartbeats(context_, "pile-1000ms", 1000ms, endpoints.data);
  WireClient fast(context_, "pile-250ms", 250ms, endpoints.data);
  WireClient plain(context_, "pile-plain", 0ms, endpoints.data);
  const std::vector<WireClient*> clients{&heartbeats, &fast, &plain};
  AwaitFrames(clients, 10s);

  struct Piler {
    int fd = -1;
    int topics = 0;
    Clock::time_point next;
    bool open = true;
  };
  const auto topic = [](int piler, int index) {
    return std::string{static_cast<char>('a' + piler), static_cast<char>(index)};
  };
  const auto start = Clock::now();
  RawConnections raw;
  std::vector<Piler> pilers(static_cast<size_t>(piling.pilers));
  for (int i = 0; i < piling.pilers; ++i) {
    Piler& piler = pilers[static_cast<size_t>(i)];
    piler.fd = zmtp::Connect(endpoints.data, "SUB");
    ASSERT_GE(piler.fd, 0);
    raw.fds.push_back(piler.fd);
    std::string bytes;
    for (; piler.topics < piling.warm; ++piler.topics) {
      bytes += zmtp::Subscription(topic(i, piler.topics));
    }
    ASSERT_TRUE(SendAll(piler.fd, bytes));
    piler.next = start + piling.every * i / piling.pilers;  // in turn, not all at once
  }

  int passes = 0;
  int cuts = 0;
  bool over = false;
  Clock::time_point overSince{};
  Clock::duration longestOver{};
  auto second = start + 1s;
  for (auto now = start; now < start + piling.run; now = Clock::now()) {
    int count = 0;
    for (int i = 0; i < piling.pilers; ++i) {
      Piler& piler = pilers[static_cast<size_t>(i)];
      char byte;
      const ssize_t n = piler.open ? recv(piler.fd, &byte, 1, MSG_DONTWAIT) : -1;
      if (piler.open && (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
        piler.open = false;
        ++cuts;
      }
      if (piler.open && now >= piler.next && piler.topics < 256) {
        if (!SendAll(piler.fd, zmtp::Subscription(topic(i, piler.topics++)))) {
          piler.open = false;
          ++cuts;
        }
        piler.next += piling.every;
      }
      count += piler.open ? piler.topics : 0;
    }
    if (count > kCap && !over) {
      ++passes;
      overSince = now;
    }
    over = count > kCap;
    longestOver = std::max(longestOver, over ? now - overSince : Clock::duration{});
    for (WireClient* client : clients) {
      client->Read();
    }
    if (now >= second) {
      for (WireClient* client : clients) {
        client->EndSecond();
      }
      second += 1s;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::printf("the count passed the cap %d times, %d pilers were cut off, longest over the cap %.2f s\n", passes, cuts,
              std::chrono::duration<double>(longestOver).count());
  EXPECT_GT(passes, 0) << "the pilers never passed the cap";
  EXPECT_GE(cuts, passes) << "a pass of the cap with no piler cut off";
  EXPECT_LE(longestOver, 5s) << std::chrono::duration<double>(longestOver).count() << " s over the cap";
  for (WireClient* client : clients) {
    EXPECT_EQ(client->disconnects(), 0) << client->name() << "; the service's lines on cuts:\n" << CutLines(log_);
    EXPECT_EQ(client->quietSeconds(), 0) << client->name();
  }
  const std::string text = LogOnceItSays(log_, "distinct subscriptions, more than 128");
  EXPECT_THAT(text, HasSubstr("distinct subscriptions, more than 128"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Tracking stopped")));
}

INSTANTIATE_TEST_SUITE_P(Pilers, PilingTest,
                         ::testing::Values(Piling{"FourPilersATopicEveryTwoSeconds", 4, 2s, 31, 40s},
                                           Piling{"TwentyEightPilersATopicEverySixSeconds", 28, 6s, 4, 40s}),
                         [](const ::testing::TestParamInfo<Piling>& info) { return std::string(info.param.name); });

TEST_F(ServiceHardeningTest, AClientPilingUpTopicsWithinItsByteBudgetIsStillCutOff) {
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  auto frames = Watch(endpoints, 2);
  const int piler = zmtp::Connect(endpoints.data, "SUB");
  ASSERT_GE(piler, 0);
  RawConnections peers{{piler}};
  const auto topic = [](int i) { return std::string{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26)}; };
  // As many distinct 2-byte topics as its first burst allows, then one every
  // 200 ms: 25 bytes a second, inside its steady rate.
  std::string burst;
  int topics = 0;
  for (; topics < 80; ++topics) {
    burst += zmtp::Subscription(topic(topics));
  }
  ASSERT_TRUE(SendAll(piler, burst));
  bool cut = false;
  for (; topics < 26 * 26 && !cut; ++topics) {
    cut = !SendAll(piler, zmtp::Subscription(topic(topics))) || ClosedByService(piler, 200ms);
  }
  EXPECT_TRUE(cut) << "it held " << topics << " topics";
  EXPECT_LT(topics, 26 * 10);
  ASSERT_TRUE(FrameArrives(*frames, 5s)) << "the watcher lost its frames";
  const std::string log = LogOnceItSays(log_, "distinct subscriptions, more than");
  EXPECT_THAT(log, HasSubstr("distinct subscriptions, more than"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("more than 512 at once")));
}

TEST_F(ServiceHardeningTest, IdleControlConnectionsGiveTheirPlacesToNewcomers) {
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.control.empty());
  zmq::socket_t first(context_, zmq::socket_type::req);
  first.set(zmq::sockopt::linger, 0);
  first.connect(endpoints.control);
  ASSERT_EQ(StatusWithin(first, 10s), 0);
  // With the first client, every place is taken.
  // With the first client, greeted connections take every place: one more
  // is turned away.
  RawConnections held;
  for (int i = 0; i < 255; ++i) {
    const int fd = zmtp::Connect(endpoints.control, "DEALER");
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
  }
  bool full = false;
  for (int more = 0; more < 32 && !full; ++more) {
    const int probe = zmtp::Connect(endpoints.control, "DEALER");
    full = probe < 0 || ClosedByService(probe, 1s);
    if (full && probe >= 0) {
      close(probe);
    } else if (!full) {
      held.fds.push_back(probe);
    }
  }
  ASSERT_TRUE(full) << "the control places never filled; server log:\n" << ReadAll(log_);
  std::this_thread::sleep_for(ipc::kIdlePlaceTimeout + 1s);

  zmq::socket_t newcomer(context_, zmq::socket_type::req);
  newcomer.set(zmq::sockopt::linger, 0);
  newcomer.connect(endpoints.control);
  EXPECT_EQ(StatusWithin(newcomer, 5s), 0) << ReadAll(log_);
  // The first client, idle the longest, gave up its place; it connects
  // again by itself, and its next request is answered.
  EXPECT_EQ(StatusWithin(first, 5s), 0) << ReadAll(log_);
  EXPECT_THAT(ReadAll(log_), HasSubstr("with no request in flight; a new client takes its place"));
}

TEST_F(ServiceHardeningTest, SubscribersThatTakeNothingGiveTheirPlacesToNewcomers) {
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  RawConnections squatters;
  for (int i = 0; i < 32; ++i) {
    const int fd = Squatter(endpoints.data);
    ASSERT_GE(fd, 0);
    squatters.fds.push_back(fd);
  }
  WaitUntilFull(squatters.fds);
  std::this_thread::sleep_for(ipc::kIdlePlaceTimeout + 1s);
  zmq::socket_t newcomer(context_, zmq::socket_type::sub);
  newcomer.set(zmq::sockopt::linger, 0);
  newcomer.set(zmq::sockopt::subscribe, "");
  newcomer.connect(endpoints.data);
  EXPECT_TRUE(FrameArrives(newcomer, 5s)) << ReadAll(log_);
  EXPECT_THAT(ReadAll(log_), HasSubstr("took none of what waited for it"));
}

TEST_F(ServiceHardeningTest, AtTheCapASlowReaderKeepsItsPlaceAndNewcomersAreRefusedWhenNoneIsIdle) {
  constexpr int kMaxClients = 4;
  const Endpoints endpoints = Start({fmt::format("THT_MAX_DATA_CLIENTS={}", kMaxClients)});
  ASSERT_FALSE(endpoints.data.empty());
  // Ten frames a second, and no more waiting on its side than that.
  zmq::socket_t slow(context_, zmq::socket_type::sub);
  slow.set(zmq::sockopt::linger, 0);
  slow.set(zmq::sockopt::rcvhwm, 10);
  slow.set(zmq::sockopt::rcvbuf, 4096);
  slow.set(zmq::sockopt::subscribe, "");
  DisconnectCount slowLost(context_, slow, "slow");
  slow.connect(endpoints.data);
  ASSERT_TRUE(FrameArrives(slow, 10s)) << ReadAll(log_);
  std::atomic<bool> reading{true};
  std::atomic<int> taken{0};
  std::thread reader([&] {
    while (reading) {
      taken += FrameArrives(slow, 100ms) ? 1 : 0;
      std::this_thread::sleep_for(100ms);
    }
  });
  RawConnections squatters;
  for (int i = 0; i < kMaxClients - 1; ++i) {
    squatters.fds.push_back(Squatter(endpoints.data));
    ASSERT_GE(squatters.fds.back(), 0);
  }
  WaitUntilFull(squatters.fds);
  std::this_thread::sleep_for(ipc::kIdlePlaceTimeout + 1s);

  std::vector<std::unique_ptr<zmq::socket_t>> newcomers;
  for (int i = 0; i < kMaxClients - 1; ++i) {
    SCOPED_TRACE(i);
    auto newcomer = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::sub);
    newcomer->set(zmq::sockopt::linger, 0);
    newcomer->set(zmq::sockopt::subscribe, "");
    newcomer->connect(endpoints.data);
    EXPECT_TRUE(FrameArrives(*newcomer, 5s)) << ReadAll(log_);
    newcomers.push_back(std::move(newcomer));
  }
  // Every place is used now: the next one is turned away.
  const int refused = zmtp::Connect(endpoints.data, "SUB");
  if (refused >= 0) {
    RawConnections late{{refused}};
    SendAll(refused, zmtp::Subscription(""));
    EXPECT_TRUE(ClosedByService(refused, 5s));
  }
  const int before = taken;
  std::this_thread::sleep_for(1s);
  reading = false;
  reader.join();
  EXPECT_GT(taken, before) << "the slow reader's frames stopped";
  EXPECT_EQ(slowLost.Read(), 0);
  EXPECT_THAT(ReadAll(log_), HasSubstr("clients are served already"));
}

}  // namespace
}  // namespace tarsin::head::service
