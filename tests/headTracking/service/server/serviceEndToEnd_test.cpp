// The service program in the console on the synthetic camera with the test
// plug-in, and a client that discovers it over mDNS, asks for profiling and
// takes frames; SIGINT ends it. Runs in a private network namespace.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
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
using testing::RunQuerier;

// server_ and log_ come from the base fixture; StartServer stores the pid returned by
// StartConsoleService in server_ and requires it to be positive before any discovery is tried.
class ServiceEndToEndTest : public tarsin::testing::ServiceProcessTest {
 protected:
  ServiceEndToEndTest() : ServiceProcessTest("e2e") {}

  // Starts the server in the console, with the test plug-ins when
  // `withPlugin`.
  void StartServer(bool withPlugin) {
    server_ = testing::StartConsoleService(log_, withPlugin);
    ASSERT_GT(server_, 0);
  }

  // Discovery reads the same log file that the server writes to, so a failure can report what the
  // service printed.
  Endpoints Discover() { return testing::DiscoverOrFail(log_); }

  // Polls the whole log up to 1000 times, 10 ms apart, so a line has about ten seconds to appear;
  // returns true on the first read that holds the text.
  bool LogShows(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (ReadAll(log_).find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One context serves every socket of a test, so all sockets must close before the fixture goes.
  zmq::context_t context_;
};

TEST_F(ServiceEndToEndTest, ClientGetsProfiledFramesWithFacesWhileConnected) {
  StartServer(/*withPlugin=*/true);
  const Endpoints endpoints = Discover();
  ASSERT_FALSE(endpoints.data.empty());
  zmq::socket_t control(context_, zmq::socket_type::req);
  control.set(zmq::sockopt::linger, 0);
  control.connect(endpoints.control);
  proto::ClientHello hello;
  // The hello carries a log level of 3; the answer must be a ServerHello decoded from the same
  // request/reply exchange.
  hello.set_loglevel(3);
  const auto serverHello = Request<proto::ServerHello>(control, proto::ClientRequestType::ClientHello,
                                                       hello.SerializeAsString());
  EXPECT_EQ(serverHello.version(), "0.6.74");
  EXPECT_EQ(serverHello.supportedfacedetectorbackends(), 3u) << "both test plug-ins are in THT_FACE_DETECTOR_DIR";
  // The profiling request's body is a single byte, here 1; the frames below are expected to carry
  // a profiling start time.
  EXPECT_EQ(Request<proto::ControlResponse>(control, proto::ClientRequestType::Profiling, std::string(1, '\1')).status(),
            0);

  {
    // The subscriber lives only inside this block, so closing it makes the last client leave,
    // which is why "Tracking stopped" is expected after the block.
    zmq::socket_t frames(context_, zmq::socket_type::sub);
    frames.set(zmq::sockopt::linger, 0);
    frames.set(zmq::sockopt::subscribe, "");
    frames.connect(endpoints.data);
    int received = 0;
    int withFaces = 0;
    int profiled = 0;
    // Only Frame messages count towards the 30; other message types are skipped, and each wait
    // gives up after 10 s and prints the server log.
    while (received < 30) {
      zmq_pollitem_t item{frames.handle(), 0, ZMQ_POLLIN, 0};
      ASSERT_EQ(zmq::poll(&item, 1, std::chrono::seconds(10)), 1) << ReadAll(log_);
      zmq::message_t type;
      zmq::message_t payload;
      ASSERT_TRUE(frames.recv(type));
      // Every data message has two parts, a type code and then its payload; a lone part fails
      // here.
      ASSERT_TRUE(type.more());
      ASSERT_TRUE(frames.recv(payload));
      if (proto::DecodeTypeCode(type.data()) != static_cast<int32_t>(proto::DataMessageType::Frame)) {
        continue;
      }
      proto::Frame frame;
      ASSERT_TRUE(frame.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
      ++received;
      withFaces += frame.faces_size() > 0 ? 1 : 0;
      profiled += frame.profiling().facedetectorstarttime() > 0 ? 1 : 0;
    }
    // 25 of 30 leaves room for the first frames to arrive before any face is found or any
    // profiling time is set.
    EXPECT_GE(withFaces, 25) << "all but the first few frames";
    EXPECT_GE(profiled, 25);
    EXPECT_TRUE(LogShows("[ServiceController] Tracking started"));
  }
  EXPECT_TRUE(LogShows("[ServiceController] Tracking stopped")) << "after the client left";

  // A querier that has its answer waits for the goodbye; stop the server
  // only once it has the answer.
  std::string goodbye;
  // answered becomes true once the querier prints a TXT record, or when its pipe ends. Either way,
  // the loop below waits at most 1500 × 10 ms = 15 s.
  std::atomic<bool> answered{false};
  std::thread watcher([&] {
    // MDNS_QUERY is the script path supplied by the build; stderr is merged so that its messages
    // reach goodbye as well.
    const std::string command = "/usr/bin/python3 '" MDNS_QUERY "' --timeout 10 --wait-goodbye 10 2>&1";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[1024];
      while (std::fgets(line, sizeof line, pipe) != nullptr) {
        goodbye += line;
        if (goodbye.find("TXT") != std::string::npos) {
          answered = true;
        }
      }
      pclose(pipe);
    }
    answered = true;
  });
  for (int i = 0; i < 1500 && !answered.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The server is interrupted only after the querier holds its answer, so the querier is still
  // waiting for the goodbye when the service leaves.
  EXPECT_EQ(Interrupt(), 0);
  watcher.join();
  EXPECT_THAT(goodbye, HasSubstr("goodbye"));
}

TEST_F(ServiceEndToEndTest, WithoutAPlugInTheHelloOffersNoBackend) {
  // With no plug-in loaded, the hello must report a bit mask of 0 while the control endpoint still
  // answers.
  StartServer(/*withPlugin=*/false);
  const Endpoints endpoints = Discover();
  ASSERT_FALSE(endpoints.control.empty());
  zmq::socket_t control(context_, zmq::socket_type::req);
  control.set(zmq::sockopt::linger, 0);
  control.connect(endpoints.control);
  const auto serverHello =
      Request<proto::ServerHello>(control, proto::ClientRequestType::ClientHello, proto::ClientHello().SerializeAsString());
  EXPECT_EQ(serverHello.version(), "0.6.74");
  EXPECT_EQ(serverHello.supportedfacedetectorbackends(), 0u);
  EXPECT_EQ(Interrupt(), 0);
}

}  // namespace
}  // namespace tarsin::head::service
