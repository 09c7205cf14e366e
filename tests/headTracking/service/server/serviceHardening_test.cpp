// The service program against hostile local clients: floods on both sockets
// leave its memory bounded and frames flowing, garbage on the control port
// costs nobody a reply, and a deinstalled running service still stops.
// Runs in a private network namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"
#include "headTracking/service/server/serviceClient.h"
#include "support/tempDir.h"

namespace tarsin::head::service {
namespace {

using ::testing::HasSubstr;
using testing::Endpoints;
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

// Sends `bytes` over a plain TCP connection to a tcp://host:port endpoint
// and closes it.
void SendRaw(const std::string& endpoint, const std::string& bytes) {
  const size_t colon = endpoint.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1))));
  inet_pton(AF_INET, endpoint.substr(6, colon - 6).c_str(), &address.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;  // the service may drop us first
    }
    sent += static_cast<size_t>(n);
  }
  close(fd);
}

class ServiceHardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TARSIN_NETNS") == nullptr) {
      GTEST_SKIP() << "needs a private network namespace for mDNS: " << std::getenv("TARSIN_NETNS_SKIP");
    }
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
  }

  Endpoints Start() {
    server_ = testing::StartConsoleService(log_, /*withPlugin=*/true);
    const auto endpoints = testing::Discover();
    if (!endpoints) {
      ADD_FAILURE() << "no mDNS answer; server log:\n" << ReadAll(log_);
      return {};
    }
    return *endpoints;
  }

  // Whether a frame comes to `frames` within `wait`.
  static bool FrameArrives(zmq::socket_t& frames, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      zmq_pollitem_t item{frames.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) != 1) {
        continue;
      }
      zmq::message_t type;
      zmq::message_t payload;
      if (frames.recv(type) && type.more() && frames.recv(payload) &&
          proto::DecodeTypeCode(type.data()) == static_cast<int32_t>(proto::DataMessageType::Frame)) {
        return true;
      }
    }
    return false;
  }

  tarsin::testing::TempDir folder_{"hardening"};
  std::filesystem::path log_ = folder_ / "server.txt";
  pid_t server_ = -1;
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
      std::string topic(200, 'y');
      topic.replace(0, std::to_string(i).size(), std::to_string(i));
      many.set(zmq::sockopt::subscribe, topic);
      if (i % 100 == 99) {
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
  kill(server_, SIGTERM);
  int status = 0;
  waitpid(server_, &status, 0);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
