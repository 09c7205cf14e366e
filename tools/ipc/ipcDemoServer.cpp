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
#include <cstdio>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <zmq.hpp>

#include "common/zmqUtils.h"
#include "headTracking/service/windows/ipc/ipcServer.h"
#include "tools/common/usage.h"
#include "tools/ipc/scriptedFrame.h"

namespace {

using namespace tarsin::head;
using namespace tarsin::head::service::ipc;

// The integer division gives 33333 µs, so the frame deadline advances a little under 1/30 s each
// time.
constexpr auto kFramePeriod = std::chrono::microseconds(1'000'000 / 30);

// Control requests are kept in atomics, and the main loop reads them. A request therefore takes
// effect on the next pass of the loop, not inside the callback.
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

  // Returns the pending back end and clears it, so each request is forwarded once. A stored 0
  // means nothing is pending.
  uint32_t TakeBackendRequest() { return backend_.exchange(0); }
  bool profiling() const { return profiling_; }

 private:
  std::atomic<int> clients_{0};
  std::atomic<uint32_t> backend_{0};
  std::atomic<bool> profiling_{false};
};

constexpr char kUsage[] =
    "usage: tarsinIpcDemoServer\n"
    "Publishes scripted frames at 30 per second through the IPC server, answers control\n"
    "requests and advertises itself over mDNS, until SIGINT or SIGTERM. Prints \"serving\"\n"
    "once clients can connect. The scene: one face swaying from side to side 650 mm before\n"
    "an 848x480 camera (focal length 425 px), held without a detection every third frame.\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  tarsin::tools::RejectOptions(argc, argv, kUsage);
  if (argc != 1) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "none"));
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // While blocked, SIGINT and SIGTERM are queued for the signalfd instead of ending the process,
  // so the loop can stop and shut down in order.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts
  // This descriptor becomes readable when a stop signal is pending, which lets it sit in the same
  // poll as the control socket.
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
      // Time left until the next frame is due, truncated to whole milliseconds. When a frame is
      // late this is negative.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      // The items are rebuilt on each pass because the poll overwrites their revents.
      zmq_pollitem_t items[] = {{server->GetControlSocket().handle(), 0, ZMQ_POLLIN, 0},
                                {nullptr, signals, ZMQ_POLLIN, 0}};
      // Returns on a control message, a stop signal or the frame deadline. A negative wait is
      // clamped to 0, so a late frame polls without blocking.
      tarsin::PollRetry(items, 2, std::max(wait, std::chrono::milliseconds(0)));
      // The signal is checked first, so no further request or frame is handled once a stop is
      // asked for.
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
      // Adding the period to the old deadline, not to now, keeps the average at 30 frames per
      // second. After a stall, frames go out one per pass until the deadline catches up.
      if (std::chrono::steady_clock::now() >= next) {
        server->Send(tarsin::tools::ipc_demo::ScriptedFrame(n++, delegate.profiling()));
        next += kFramePeriod;
      }
    }
    // Releases the server before the delegate and the context it was given.
    server.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  // Flushes so the stop message reaches a pipe before the process exits.
  std::fflush(stdout);
  spdlog::shutdown();
  close(signals);
  return status;
}
