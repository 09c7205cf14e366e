// The service program comes back by itself: a back end whose plug-in does not
// load never sticks, and a data connection after a failed start or a lost
// camera starts tracking again, whatever the count of clients, at most once
// a second; a playback source that can never work is refused with a reason.
// The service runs in the console on a playback folder with only the CPU
// test plug-in; runs in a private network namespace.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "headTracking/common/detectionTypes.h"
#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"
#include "headTracking/service/server/serviceClient.h"

namespace tarsin::head::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Endpoints;
using testing::FrameArrives;
using testing::NextError;
using testing::ReadAll;
using testing::Request;

// How soon frames must come back once the cause is mended: a try put off to
// the end of its second, the camera and detector made anew, the first frame.
constexpr auto kBack = 3s;
// The first frame after the service started: its plug-in and camera load.
constexpr auto kFirstFrame = 15s;

// A few small grey images; the playback camera scales them to its mode.
void WriteImages(const fs::path& folder) {
  fs::create_directories(folder);
  for (int i = 0; i < 3; ++i) {
    std::ofstream image(folder / ("frame" + std::to_string(i) + ".pgm"), std::ios::binary);
    image << "P5\n64 48\n255\n" << std::string(64 * 48, static_cast<char>(40 + 60 * i));
  }
}

class ServiceRecoveryTest : public tarsin::testing::ServiceProcessTest {
 protected:
  ServiceRecoveryTest() : ServiceProcessTest("recovery") {}

  Endpoints Start() {
    server_ = testing::StartConsoleService(
        log_, /*withPlugin=*/true,
        {"THT_REALSENSE_DRIVER=playback:" + images_.string(), "THT_FACE_DETECTOR_DIR=" TARSIN_TEST_DIR "/plugins/cpu"});
    return testing::DiscoverOrFail(log_);
  }

  std::unique_ptr<zmq::socket_t> Subscribe(const Endpoints& endpoints) {
    auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::sub);
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::subscribe, "");
    socket->connect(endpoints.data);
    return socket;
  }

  zmq::socket_t Control(const Endpoints& endpoints) {
    zmq::socket_t control(context_, zmq::socket_type::req);
    control.set(zmq::sockopt::linger, 0);
    control.connect(endpoints.control);
    return control;
  }

  // The folder goes away while tracking; waits until `client` hears that the
  // camera was lost.
  void LoseTheCamera(zmq::socket_t& client) {
    fs::rename(images_, away_);
    const auto error = NextError(client, 15s);
    ASSERT_TRUE(error) << "no error came; server log:\n" << ReadAll(log_);
    EXPECT_EQ(error->status(), 5u);
    EXPECT_THAT(error->message(), HasSubstr("RealSense camera lost"));
  }

  void PutTheFolderBack() { fs::rename(away_, images_); }

  // Sends SIGTERM; whether the service ended within `bound`.
  bool EndsOnSigterm(std::chrono::milliseconds bound) {
    kill(server_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(server_, nullptr, WNOHANG) == server_) {
        server_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;  // TearDown kills it
  }

  // The times of day, in ms, of the log lines holding `text`, from the
  // `skip`-th on.
  std::vector<long> TimesOf(std::string_view text, size_t skip) {
    std::vector<long> times;
    std::istringstream lines(ReadAll(log_));
    size_t seen = 0;
    for (std::string line; std::getline(lines, line);) {
      int h = 0, m = 0, sec = 0, ms = 0;
      if (line.find(text) != std::string::npos &&
          std::sscanf(line.c_str(), "[%d:%d:%d.%d]", &h, &m, &sec, &ms) == 4 && seen++ >= skip) {
        times.push_back(((h * 60L + m) * 60L + sec) * 1000L + ms);
      }
    }
    return times;
  }

  // Waits until the log says `text` once more than `before` times.
  bool LogSaysAgain(std::string_view text, size_t before) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(text) > before) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t Count(std::string_view text) {
    const std::string log = ReadAll(log_);
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  zmq::context_t context_;
  fs::path images_ = folder_ / "images";
  fs::path away_ = folder_ / "away";
};

TEST_F(ServiceRecoveryTest, ABackEndWhosePlugInDoesNotLoadIsRefusedAndTrackingGoesOn) {
  WriteImages(images_);
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  auto client = Subscribe(endpoints);
  ASSERT_TRUE(FrameArrives(*client, kFirstFrame)) << ReadAll(log_);

  zmq::socket_t control = Control(endpoints);
  proto::FaceDetectorBackend gpu;
  gpu.set_backend(kTarsinFaceDetectorBackendGPU);
  const auto reply =
      Request<proto::ControlResponse>(control, proto::ClientRequestType::FaceDetectorBackend, gpu.SerializeAsString());
  EXPECT_EQ(reply.status(), 10);
  EXPECT_THAT(reply.message(), HasSubstr("face detector backend 2 is not among the supported ones"));
  EXPECT_TRUE(FrameArrives(*client, kBack)) << "frames go on";

  // Every client leaves and one comes back.
  const size_t stops = Count("[ServiceController] Tracking stopped");
  client.reset();
  ASSERT_TRUE(LogSaysAgain("[ServiceController] Tracking stopped", stops)) << ReadAll(log_);
  client = Subscribe(endpoints);
  EXPECT_TRUE(FrameArrives(*client, kBack)) << ReadAll(log_);
}

TEST_F(ServiceRecoveryTest, AHelloNamingABackEndWhosePlugInDoesNotLoadLeavesItOut) {
  WriteImages(images_);
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.control.empty());
  zmq::socket_t control = Control(endpoints);
  proto::ClientHello hello;
  hello.set_loglevel(2);
  hello.set_facedetectorbackend(kTarsinFaceDetectorBackendGPU);
  const auto serverHello =
      Request<proto::ServerHello>(control, proto::ClientRequestType::ClientHello, hello.SerializeAsString());
  EXPECT_EQ(serverHello.supportedfacedetectorbackends(), 1u);

  auto client = Subscribe(endpoints);
  EXPECT_TRUE(FrameArrives(*client, kFirstFrame)) << ReadAll(log_);
  EXPECT_THAT(ReadAll(log_), HasSubstr("face detector backend 2 in a hello left out"));
}

TEST_F(ServiceRecoveryTest, AClientJoiningOneThatStaysGetsFramesOnceTheLostCameraIsBack) {
  WriteImages(images_);
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  auto first = Subscribe(endpoints);
  ASSERT_TRUE(FrameArrives(*first, kFirstFrame)) << ReadAll(log_);
  LoseTheCamera(*first);
  PutTheFolderBack();

  auto second = Subscribe(endpoints);
  EXPECT_TRUE(FrameArrives(*second, kBack)) << ReadAll(log_);
  EXPECT_TRUE(FrameArrives(*first, kBack)) << "the client that stayed has frames again";
}

TEST_F(ServiceRecoveryTest, TheOnlyClientConnectingAgainAtOnceGetsFramesOnceTheLostCameraIsBack) {
  WriteImages(images_);
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  auto client = Subscribe(endpoints);
  ASSERT_TRUE(FrameArrives(*client, kFirstFrame)) << ReadAll(log_);
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LoseTheCamera(*client);
    PutTheFolderBack();
    // Closed and opened again at once: the service may see the new
    // connection before the old one's end, so its count never reaches 0.
    client.reset();
    client = Subscribe(endpoints);
    ASSERT_TRUE(FrameArrives(*client, kBack)) << ReadAll(log_);
  }
}

TEST_F(ServiceRecoveryTest, TheOnlyClientConnectingAgainAtOnceGetsFramesOnceAFailedStartIsMended) {
  fs::create_directories(images_);  // empty: the start fails
  WriteImages(away_);
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto client = Subscribe(endpoints);
    const auto error = NextError(*client, 15s);
    ASSERT_TRUE(error) << "no error came; server log:\n" << ReadAll(log_);
    EXPECT_EQ(error->status(), 5u);
    EXPECT_THAT(error->message(), HasSubstr("no images to play back"));

    fs::remove(images_);
    PutTheFolderBack();
    client.reset();
    client = Subscribe(endpoints);
    ASSERT_TRUE(FrameArrives(*client, kBack)) << ReadAll(log_);

    // Every client leaves, and the folder empties again for the next round.
    const size_t stops = Count("[ServiceController] Tracking stopped");
    client.reset();
    ASSERT_TRUE(LogSaysAgain("[ServiceController] Tracking stopped", stops)) << ReadAll(log_);
    fs::rename(images_, away_);
    fs::create_directories(images_);
  }
}

// A reader of a named pipe waits for a writer: the engine's thread stayed in
// the camera's start for good, clients heard nothing, and SIGTERM could not
// end the service.
TEST_F(ServiceRecoveryTest, ANamedPipeAsPlaybackSourceIsAnErrorTheClientsHear) {
  ASSERT_EQ(mkfifo(images_.c_str(), 0600), 0);
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  auto client = Subscribe(endpoints);
  const auto error = NextError(*client, 15s);
  ASSERT_TRUE(error) << "no error came; server log:\n" << ReadAll(log_);
  EXPECT_EQ(error->status(), 5u);
  EXPECT_THAT(error->message(), HasSubstr("the playback source is a named pipe, not a folder of images or a video "
                                          "file: " + images_.string()));
  EXPECT_TRUE(EndsOnSigterm(5s)) << ReadAll(log_);
}

// A camera lost at its first frame (images with a header and no pixels),
// the only client connecting and closing in a loop: every stop the
// leaving brought made the service forget the loss, and the camera was
// started up to 12 times a second.
TEST_F(ServiceRecoveryTest, ACameraLostAtItsFirstFrameIsStartedAtMostOnceASecondHoweverTheClientComesAndGoes) {
  fs::create_directories(images_);
  for (int i = 0; i < 3; ++i) {
    std::ofstream(images_ / ("frame" + std::to_string(i) + ".pgm"), std::ios::binary) << "P5\n64 48\n255\n";
  }
  const Endpoints endpoints = Start();
  ASSERT_FALSE(endpoints.data.empty());
  constexpr std::string_view kStarted = "[RealSense] playback driver started";
  {
    auto client = Subscribe(endpoints);
    ASSERT_TRUE(NextError(*client, kFirstFrame)) << ReadAll(log_);
  }
  ASSERT_TRUE(LogSaysAgain(kStarted, 0)) << ReadAll(log_);
  const size_t before = Count(kStarted);

  // Connections held for none to a fifth of a second, one after the other.
  const std::chrono::milliseconds holds[] = {0ms, 10ms, 50ms, 200ms};
  const auto until = std::chrono::steady_clock::now() + 8s;
  for (size_t round = 0; std::chrono::steady_clock::now() < until; ++round) {
    auto client = Subscribe(endpoints);
    std::this_thread::sleep_for(holds[round % std::size(holds)]);
  }
  const std::vector<long> starts = TimesOf(kStarted, before);
  EXPECT_GE(starts.size(), 3u) << "tried again while the client came and went\n" << ReadAll(log_);
  EXPECT_LE(starts.size(), 9u) << ReadAll(log_);
  // The tries are a second apart; a start's own work, which the log line
  // follows, varies on a busy machine.
  long closest = 1000;
  for (size_t i = 1; i < starts.size(); ++i) {
    closest = std::min(closest, starts[i] - starts[i - 1]);
  }
  EXPECT_GE(closest, 500) << "ms between two starts\n" << ReadAll(log_);
}

}  // namespace
}  // namespace tarsin::head::service
