// Advertises the service type for two given endpoints until SIGINT or
// SIGTERM, then withdraws it. For trying discovery clients:
//   tarsinMdnsAdvertiserDemo tcp://127.0.0.1:5001 tcp://127.0.0.1:5002

#include <signal.h>

#include <cstdio>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <zmq.hpp>

#include "headTracking/service/proto/service.pb.h"
#include "headTracking/service/windows/mdns/mdnsService.h"
#include "tools/common/usage.h"

namespace {

constexpr char kUsage[] =
    "usage: tarsinMdnsAdvertiserDemo <data endpoint> <control endpoint>\n"
    "Advertises the service type with these two endpoints over mDNS on loopback until SIGINT\n"
    "or SIGTERM, then withdraws it. Example: tcp://127.0.0.1:5001 tcp://127.0.0.1:5002\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  tarsin::tools::RejectOptions(argc, argv, kUsage);
  if (argc != 3) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "2"));
  }
  // Signals are taken by sigwait below; no other thread may see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask is set before the zmq context and the Service are built, because POSIX threads
  // inherit the creating thread's signal mask, so any threads they start also keep SIGINT and
  // SIGTERM blocked.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto logger = spdlog::stderr_color_mt("mdnsDemo");
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);

  tarsin::head::service::proto::MdnsPayload payload;
  payload.set_datasocketaddress(argv[1]);
  payload.set_controlsocketaddress(argv[2]);
  std::string bytes;
  // The serialised payload is handed to the Service below as the data it advertises; if
  // serialisation fails, nothing is advertised and the exit status is 1.
  if (!payload.SerializeToString(&bytes)) {
    std::fprintf(stderr, "cannot serialise the payload\n");
    return 1;
  }
  try {
    zmq::context_t context;
    {
      // The Service lives only inside this block, so it is destroyed when the block ends, before
      // the zmq context it was given.
      tarsin::head::mdns::Service service(context, "tarsinHeadTracking._tcp.local.", bytes);
      std::printf("advertising data %s control %s\n", argv[1], argv[2]);
      // Flushing matters when stdout is a pipe, where it may be fully buffered: the process is
      // about to block in sigwait, and the line would otherwise sit unseen.
      std::fflush(stdout);
      int signal = 0;
      // Blocks until SIGINT or SIGTERM is pending, takes it from the pending set and stores its
      // number in signal.
      sigwait(&stopSignals, &signal);
      std::printf("stopping on signal %d\n", signal);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // Failures in building the context or the Service land here and return 1 without calling
    // spdlog::shutdown.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  spdlog::shutdown();
  return 0;
}
