/*
 * Entry logic for the service executable. RunProgram first blocks the stop signals for the two
 * runs that host the service. It then records the module identity, choosing the logger factory by
 * argument count, and hands the command line to DispatchCommand. Errors inside dispatch are logged
 * through the module's logger. Anything thrown outside that inner block goes to the event log
 * instead.
 */
#include "headTracking/service/server/program.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/exception.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/platform.h"
#include "headTracking/service/server/boundedFileSink.h"
#include "headTracking/engine/tarsinHeadTracking.h"

namespace tarsin::head::service {

namespace {

constexpr const char* kModuleName = "THT-Service";

// What a flood of log lines may cost the disk: past the first bound only
// warnings and errors, past the second only errors, one a second, up to a
// reserve.
constexpr BoundedFileSink::Limits kLogFileLimits{64u << 20, 80u << 20, 1u << 20};

std::string LoggerName() {
  const ModuleIdentity identity = GetModuleIdentity();
  // The identity's name is used when set; otherwise kModuleName is.
  return identity.name != nullptr ? identity.name : kModuleName;
}

// Only the bare run and runWoCtrl host the service; the other commands are short-lived.
bool RunsAService(int argc, char** argv) { return argc == 1 || (argc == 2 && std::strcmp(argv[1], "runWoCtrl") == 0); }

}  // namespace

void CreateConsoleLogger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  // This gives the time with milliseconds, the logger name, the coloured level and the message.
  sink->set_pattern("[%H:%M:%S.%e] [%n] [%^%l%$] %v");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(LoggerName(), sink));
}

void CreateFileLogger() {
  const auto appData = GetAppDataPath();
  if (appData.empty()) {
    // The exception propagates to the caller of this logger factory.
    TARSIN_THROW(Exception, "no application-data folder for the log file");
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Each start gets its own file, named by local time to the second.
  const auto file = appData / "Tarsin" / "headTrackingService" / fmt::format("{:%Y-%m-%d-%H-%M-%S}.txt", local);
  auto sink = std::make_shared<BoundedFileSink>(file.string(), kLogFileLimits);
  auto logger = std::make_shared<spdlog::logger>(LoggerName(), sink);
  // Info and above is flushed at once; lower levels wait for the five-second flush below.
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  spdlog::flush_every(std::chrono::seconds(5));
}

void PrintUsage(const char* program) {
  std::printf("Usage: %s [command]\n", program != nullptr ? program : "tarsinHeadTrackingServiceServer");
  std::printf("\n");
  std::printf("Commands:\n");
  std::printf(" * install - register executable as a service\n");
  std::printf(" * deinstall - unregister executable as a service\n");
  std::printf(" * start - start the service\n");
  std::printf(" * stop - stop the service\n");
  std::printf(" * runWoCtrl - launch server without windows' service control dispatcher\n");
  std::printf("\n");
  std::printf("Run without a command to launch server.\n");
  std::fflush(stdout);
}

int DispatchCommand(int argc, char** argv, const ServiceFactory& makeService) {
  WindowsServiceFramework framework(kServiceName, kServiceDisplayName);
  // An argc of 0 also runs the service.
  if (argc <= 1) {
    const auto service = makeService();
    return framework.RunAsService(service.get());
  }
  if (argc == 2) {
    const std::string command = argv[1];
    if (command == "install") {
      return framework.Install();
    }
    if (command == "deinstall") {
      return framework.Uninstall();
    }
    if (command == "start") {
      return framework.Start();
    }
    if (command == "stop") {
      return framework.Stop();
    }
    if (command == "runWoCtrl") {
      const auto service = makeService();
      return framework.RunWithoutDispatcher(service.get());
    }
  }
  // This is reached for an unknown command or for more than one argument.
  PrintUsage(argc > 0 ? argv[0] : nullptr);
  return 1;
}

int RunProgram(int argc, char** argv, const ServiceFactory& makeService) {
  if (RunsAService(argc, argv)) {
    // Before any thread exists, so that every thread inherits the mask: the
    // dispatcher or the console run receive these through their own waits.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // The mask applies to the calling thread only; threads created afterwards inherit it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  try {
    ModuleIdentity identity;
    identity.name = kModuleName;
    identity.version = tarsinHeadTrackingGetVersion();
    // Only the bare run under the dispatcher logs to a file; runWoCtrl and the commands log to the
    // console.
    identity.loggerFactory = argc == 1 ? CreateFileLogger : CreateConsoleLogger;
    SetModuleIdentity(identity);
    Platform::OnLibraryLoad();
    int result = 1;
    // Dispatch failures are swallowed here, so that OnLibraryUnload below still runs.
    try {
      result = DispatchCommand(argc, argv, makeService);
    } catch (const std::exception& e) {
      log::Error("Unhandled exception: {}", e.what());
    } catch (...) {
      log::Error("Unhandled exception");
    }
    Platform::OnLibraryUnload();
    return result;
  } catch (const std::exception& e) {
    // Failures outside the inner try are reported here, for example from SetModuleIdentity or
    // OnLibraryLoad.
    ReportToEventLog(fmt::format("Unhandled exception: {}", e.what()));
  } catch (...) {
    ReportToEventLog("Unhandled exception");
  }
  return 1;
}

}  // namespace tarsin::head::service
