// Serves scripted frames at 30 per second through the IPC server, answers
// control requests and advertises itself, until SIGINT or SIGTERM. For
// trying clients without a camera:
//   tarsinIpcDemoServer & /usr/bin/python3 build/bin/tht_client.py --frames 10

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <zmq.hpp>

#include "common/zmqUtils.h"
#include "headTracking/service/windows/ipc/ipcServer.h"
#include "tools/common/usage.h"

namespace {

using namespace tarsin::head;
using namespace tarsin::head::service::ipc;

constexpr auto kFramePeriod = std::chrono::microseconds(1'000'000 / 30);

class DemoDelegate final : public ServerDelegate {
 public:
  void OnConnect() override { spdlog::info("client connected ({} now)", ++clients_); }
  void OnDisconnect() override { spdlog::info("client left ({} now)", --clients_); }
  void GetServerHelloInfo(ServerHelloInfo& info) override {
    info.version = TARSIN_DEMO_VERSION;
    info.supportedFaceDetectorBackends = 1;
  }
  void SetLogLevel(uint32_t level) override { spdlog::info("log level {} asked for", level); }
  void SetFaceDetectorBackend(uint32_t backend) override {
    spdlog::info("back end {} asked for", backend);
    backend_ = backend;
  }
  void SetProfiling(bool on) override {
    spdlog::info("profiling {}", on ? "on" : "off");
    profiling_ = on;
  }

  uint32_t TakeBackendRequest() { return backend_.exchange(0); }
  bool profiling() const { return profiling_; }

 private:
  std::atomic<int> clients_{0};
  std::atomic<uint32_t> backend_{0};
  std::atomic<bool> profiling_{false};
};

// One face swaying from side to side; every third frame it is held without
// a detection.
BufferedFrame ScriptedFrame(uint64_t n, bool profiling) {
  BufferedFrame frame;
  const float x = 80.0f * std::sin(static_cast<float>(n) * 0.1f);
  const bool held = n % 3 == 2;
  Face face;
  face.point.position = {x, 10.0f, 650.0f};
  face.point.velocity = {8.0f * std::cos(static_cast<float>(n) * 0.1f) / 33.3f, 0.0f, 0.0f};
  face.angle = {0.0f, x / 400.0f, 0.0f};
  face.rawFaceIndex = held ? -1 : 0;
  frame.data.faces.push_back(face);
  if (!held) {
    RawFace raw;
    raw.rightEye = {x - 31.0f, 10.0f, 650.0f};
    raw.leftEye = {x + 31.0f, 10.0f, 650.0f};
    raw.trackedPoint = {x, 10.0f, 650.0f};
    raw.detectedFaceIndex = 0;
    frame.data.rawFaces.push_back(raw);
    DetectedFace detected;
    detected.eyes[0] = {{320.0 + x - 31.0, 240.0}, 0.65f};
    detected.eyes[1] = {{320.0 + x + 31.0, 240.0}, 0.65f};
    detected.poseAngle = face.angle;
    frame.data.detectedFaces.push_back(detected);
  }
  frame.data.timestamp = {tarsin::Timestamp::Space::System, static_cast<double>(n) * 33.333};
  frame.data.trackingStarted = true;
  if (profiling) {
    const int64_t t = static_cast<int64_t>(n) * 33'333'333;
    frame.data.profiling = {t, t + 1'000'000, t + 9'000'000, t + 9'500'000};
  }
  return frame;
}

constexpr char kUsage[] =
    "usage: tarsinIpcDemoServer\n"
    "Publishes scripted frames at 30 per second through the IPC server, answers control\n"
    "requests and advertises itself over mDNS, until SIGINT or SIGTERM. Prints \"serving\"\n"
    "once clients can connect.\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  if (argc != 1) {
    tarsin::tools::RejectArguments(kUsage);
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);

  auto logger = spdlog::stderr_color_mt("ipcDemo");
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);

  int status = 0;
  try {
    zmq::context_t context;
    DemoDelegate delegate;
    auto server = CreateServer(context, &delegate);
    std::printf("serving\n");
    std::fflush(stdout);

    uint64_t n = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      zmq_pollitem_t items[] = {{server->GetControlSocket().handle(), 0, ZMQ_POLLIN, 0},
                                {nullptr, signals, ZMQ_POLLIN, 0}};
      tarsin::PollRetry(items, 2, std::max(wait, std::chrono::milliseconds(0)));
      if (items[1].revents & ZMQ_POLLIN) {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) == sizeof info) {
          std::printf("stopping on signal %u\n", info.ssi_signo);
        }
        break;
      }
      if (items[0].revents & ZMQ_POLLIN) {
        server->OnZmqControlSocketReadyForPoll();
      }
      if (const uint32_t backend = delegate.TakeBackendRequest()) {
        server->Send(static_cast<tarsin_face_detector_backend_e>(backend));
      }
      if (std::chrono::steady_clock::now() >= next) {
        server->Send(ScriptedFrame(n++, delegate.profiling()));
        next += kFramePeriod;
      }
    }
    server.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::fflush(stdout);
  spdlog::shutdown();
  close(signals);
  return status;
}
