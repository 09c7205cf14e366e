#include "headTracking/service/server/serviceFramework.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/platform.h"
#include "common/paths.h"
#include "compat/service/eventLog.h"
#include "headTracking/service/server/stopWatchdog.h"

namespace tarsin::head::service {

namespace svc = compat::svc;

namespace {

constexpr uint64_t kStopTimeoutMs = 30000;
// A service that gives no wait hint gets this long to leave a pending state.
constexpr uint32_t kDefaultWaitHintMs = 30000;
// Never poll a stopping service faster than this, whatever its hint says.
constexpr uint32_t kMinStopPollMs = 100;

std::chrono::milliseconds stopBound = StopWatchdog::kDefaultBound;

// The one service of this process, for the dispatcher's callbacks.
struct ServiceState {
  // Held across a change of the status and its report, so that reports keep
  // their order: a stop-pending never follows the stopped.
  std::mutex reportMutex;
  std::mutex mutex;
  std::string name;
  WindowsServiceFrameworkDelegate* delegate = nullptr;
  StopWatchdog* watchdog = nullptr;  // while RunAsService runs
  svc::Status status;                // guarded by reportMutex and mutex
};

ServiceState& TheService() {
  static ServiceState state;
  return state;
}

// Under reportMutex.
void ReportLocked(svc::State state, uint32_t exitCode) {
  svc::Status status;
  {
    std::lock_guard lock(TheService().mutex);
    TheService().status.state = state;
    TheService().status.win32ExitCode = exitCode;
    status = TheService().status;
  }
  svc::SetServiceStatus(status);
}

void ReportStatus(svc::State state, uint32_t exitCode = 0) {
  std::lock_guard report(TheService().reportMutex);
  ReportLocked(state, exitCode);
}

uint32_t ServiceControlHandler(uint32_t control) {
  WindowsServiceFrameworkDelegate* delegate;
  {
    std::lock_guard lock(TheService().mutex);
    delegate = TheService().delegate;
  }
  switch (control) {
    case svc::kControlStop:
    case svc::kControlShutdown: {
      log::Info("{}", control == svc::kControlStop ? "Stop request has been received"
                                                   : "Shutdown request has been received");
      {
        std::lock_guard report(TheService().reportMutex);
        // A service that stops already, or has stopped, is left to it: a
        // report now would stand after its stopped one.
        const svc::State state = TheService().status.state;
        if (state == svc::State::StopPending || state == svc::State::Stopped) {
          return 0;
        }
        {
          std::lock_guard lock(TheService().mutex);
          if (TheService().watchdog != nullptr) {
            TheService().watchdog->Arm();  // before anything that could hang
          }
        }
        ReportLocked(svc::State::StopPending, 0);
      }
      delegate->Stop();
      return 0;
    }
    case svc::kControlInterrogate: {
      log::Info("Status request has been received");
      std::lock_guard report(TheService().reportMutex);
      svc::Status status;
      {
        std::lock_guard lock(TheService().mutex);
        status = TheService().status;
      }
      if (status.state != svc::State::Stopped) {
        svc::SetServiceStatus(status);
      }
      return 0;
    }
    default:
      return svc::kErrorCallNotImplemented;
  }
}

void ServiceMain() {
  std::string name;
  WindowsServiceFrameworkDelegate* delegate;
  {
    std::lock_guard report(TheService().reportMutex);
    std::lock_guard lock(TheService().mutex);
    TheService().status = svc::Status{};
    TheService().status.state = svc::State::StartPending;
    TheService().status.controlsAccepted = svc::kAcceptStop | svc::kAcceptShutdown;
    name = TheService().name;
    delegate = TheService().delegate;
  }
  if (!svc::RegisterControlHandler(name, ServiceControlHandler)) {
    return;
  }
  ReportStatus(svc::State::StartPending);
  uint32_t exitCode = 0xFFFFFFFF;  // Init failed
  try {
    if (delegate->Init()) {
      ReportStatus(svc::State::Running);
      exitCode = static_cast<uint32_t>(delegate->Run());
    }
  } catch (const std::exception& e) {
    log::Error("Unhandled exception: {}", e.what());
  } catch (...) {
    log::Error("Unhandled exception");
  }
  ReportStatus(svc::State::Stopped, exitCode);
}

// Owns the console run's signal thread: SIGINT, SIGTERM or SIGHUP stops the
// delegate, and arms the watchdog. SIGHUP comes when the terminal goes away:
// a service left running without it could only be killed.
class ConsoleStopSignals {
 public:
  ConsoleStopSignals(WindowsServiceFrameworkDelegate* delegate, StopWatchdog* watchdog) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    thread_ = std::thread([this, delegate, watchdog] {
      SetCurrentThreadName("tht-stop-signal");
      for (;;) {
        int signal = 0;
        if (sigwait(&signals_, &signal) != 0) {
          continue;
        }
        if (finished_.load()) {
          return;
        }
        log::Info("Signal {} received: stopping", signal);
        watchdog->Arm();
        delegate->Stop();
      }
    });
  }
  ~ConsoleStopSignals() {
    finished_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);  // wakes sigwait
    thread_.join();
  }

 private:
  sigset_t signals_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace

void SetStopBoundForTests(std::chrono::milliseconds bound) { stopBound = bound; }

int LogLastSystemError(const char* what) {
  const uint32_t code = svc::GetLastError();
  std::string text = svc::FormatError(code);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  log::Error("{}: {} ({})", what, text, code);
  return 1;
}

void ReportToEventLog(const std::string& text) { compat::ReportError(kServiceName, text); }

WindowsServiceFramework::WindowsServiceFramework(std::string name, std::string displayName)
    : WindowsServiceFramework(std::move(name), std::move(displayName), Environment()) {}

WindowsServiceFramework::WindowsServiceFramework(std::string name, std::string displayName, Environment environment)
    : name_(std::move(name)), displayName_(std::move(displayName)), environment_(std::move(environment)) {}

void WindowsServiceFramework::Print(const std::string& text) const {
  if (environment_.print) {
    environment_.print(text);
  } else {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
}

uint32_t WindowsServiceFramework::WaitMs(uint32_t waitHint) const {
  return std::clamp<uint32_t>(waitHint / 10, 1000, 10000);
}

int WindowsServiceFramework::Install() {
  const auto manager = environment_.openManager();
  if (!manager) {
    return LogLastSystemError("Cannot open service control manager");
  }
  svc::Config config;
  config.name = name_;
  config.displayName = displayName_;
  // Stored as the plain path: quoting is a concern of a command line, which this is not.
  config.imagePath = environment_.executable.empty() ? GetExecutablePath() : environment_.executable;
  if (!manager->Create(config)) {
    return LogLastSystemError("Failed to create service");
  }
  log::Info("Service has been created");
  return 0;
}

std::unique_ptr<svc::Manager> WindowsServiceFramework::OpenService(svc::Status* status) const {
  auto manager = environment_.openManager();
  if (!manager) {
    LogLastSystemError("Cannot open service control manager");
    return nullptr;
  }
  if (!manager->Exists(name_)) {
    LogLastSystemError("Failed to open service");
    return nullptr;
  }
  if (status != nullptr && !manager->Query(name_, status)) {
    LogLastSystemError("QueryServiceStatusEx failed");
    return nullptr;
  }
  return manager;
}

int WindowsServiceFramework::Uninstall() {
  const auto manager = OpenService(nullptr);
  if (!manager) {
    return 1;
  }
  bool markedOnly = false;
  if (!manager->Delete(name_, &markedOnly)) {
    return LogLastSystemError("Failed to uninstall service");
  }
  if (markedOnly) {
    log::Info("Service has been marked for deletion: it is uninstalled once it stops");
  } else {
    log::Info("Service has been uninstalled");
  }
  return 0;
}

int WindowsServiceFramework::Start() {
  svc::Clock& clock = *environment_.clock;
  svc::Status status;
  const auto manager = OpenService(&status);
  if (!manager) {
    return 1;
  }
  if (status.state != svc::State::Stopped && status.state != svc::State::StopPending) {
    Print("Cannot start the service because it is already running\n");
    return 1;
  }

  // Waits until the service leaves `pending`; false on a time-out (no
  // progress of the check point for longer than the wait hint).
  const auto waitWhile = [&](svc::State pending) -> int {
    uint64_t sinceProgress = clock.NowMs();
    uint32_t checkPoint = status.checkPoint;
    while (status.state == pending) {
      clock.SleepMs(WaitMs(status.waitHint));
      if (!manager->Query(name_, &status)) {
        return -1;
      }
      if (status.checkPoint > checkPoint) {
        sinceProgress = clock.NowMs();
        checkPoint = status.checkPoint;
      } else if (clock.NowMs() - sinceProgress > (status.waitHint != 0 ? status.waitHint : kDefaultWaitHintMs)) {
        return 0;
      }
    }
    return 1;
  };

  const int stopped = waitWhile(svc::State::StopPending);
  if (stopped < 0) {
    return LogLastSystemError("QueryServiceStatusEx failed");
  }
  if (stopped == 0) {
    Print("Timeout waiting for service to stop\n");
    return 1;
  }
  if (!manager->Start(name_)) {
    return LogLastSystemError("StartService failed");
  }
  Print("Service start pending...\n");
  if (!manager->Query(name_, &status)) {
    return LogLastSystemError("QueryServiceStatusEx failed");
  }
  if (waitWhile(svc::State::StartPending) < 0) {
    return LogLastSystemError("QueryServiceStatusEx failed");
  }
  if (status.state == svc::State::Running) {
    Print("Service started successfully.\n");
    return 0;
  }
  Print("Service not started. \n");
  Print(fmt::format("  Current State: {}\n", static_cast<uint32_t>(status.state)));
  Print(fmt::format("  Exit Code: {}\n", static_cast<int32_t>(status.win32ExitCode)));
  Print(fmt::format("  Check Point: {}\n", status.checkPoint));
  Print(fmt::format("  Wait Hint: {}\n", status.waitHint));
  return 1;
}

int WindowsServiceFramework::Stop() {
  svc::Clock& clock = *environment_.clock;
  svc::Status status;
  const auto manager = OpenService(&status);
  if (!manager) {
    return 1;
  }
  if (status.state == svc::State::Stopped) {
    Print("Service is already stopped.\n");
    // A process that died keeps its exit code (1067) until the next start.
    if (status.win32ExitCode != 0) {
      Print(fmt::format("  Exit Code: {}\n", static_cast<int32_t>(status.win32ExitCode)));
    }
    return 1;
  }
  // A deinstalled service that still ran is removed the moment it stops:
  // once it was seen running, its being gone means it stopped.
  const auto queryStopping = [&]() {
    if (manager->Query(name_, &status)) {
      return true;
    }
    if (svc::GetLastError() == svc::kErrorServiceDoesNotExist) {
      status = svc::Status{};
      return true;
    }
    return false;
  };
  // The process this stop waits for has ended also when another start has
  // already run the service anew in a process of its own: waiting for that
  // one would time out on a stop that succeeded.
  int64_t stopping = status.pid;
  const auto ended = [&] {
    return status.state == svc::State::Stopped || (stopping != 0 && status.pid != 0 && status.pid != stopping);
  };
  const uint64_t start = clock.NowMs();
  while (status.state == svc::State::StopPending) {
    Print("Service stop pending...\n");
    clock.SleepMs(WaitMs(status.waitHint));
    if (!queryStopping()) {
      return LogLastSystemError("QueryServiceStatusEx failed");
    }
    if (ended()) {
      Print("Service stopped successfully.\n");
      return 0;
    }
    if (clock.NowMs() - start > kStopTimeoutMs) {
      Print("Service stop timed out.\n");
      return 1;
    }
  }
  if (!manager->Control(name_, svc::kControlStop, &status)) {
    return LogLastSystemError("ControlService failed");
  }
  stopping = status.pid;
  while (!ended()) {
    clock.SleepMs(std::max(status.waitHint, kMinStopPollMs));
    if (!queryStopping()) {
      return LogLastSystemError("QueryServiceStatusEx failed");
    }
    if (ended()) {
      break;
    }
    if (clock.NowMs() - start > kStopTimeoutMs) {
      Print("Wait timed out\n");
      return 1;
    }
  }
  Print("Service stopped successfully\n");
  return 0;
}

int WindowsServiceFramework::RunAsService(WindowsServiceFrameworkDelegate* delegate) {
  StopWatchdog watchdog(stopBound);
  {
    std::lock_guard lock(TheService().mutex);
    TheService().name = name_;
    TheService().delegate = delegate;
    TheService().watchdog = &watchdog;
  }
  const bool dispatched = svc::RunDispatcher(ServiceMain);
  {
    std::lock_guard lock(TheService().mutex);
    TheService().watchdog = nullptr;
  }
  if (!dispatched) {
    return LogLastSystemError("StartServiceCtrlDispatcher");
  }
  return 0;
}

int WindowsServiceFramework::RunWithoutDispatcher(WindowsServiceFrameworkDelegate* delegate) {
  if (!delegate->Init()) {
    return 1;
  }
  StopWatchdog watchdog(stopBound);  // outlives the signal thread that arms it
  const ConsoleStopSignals signals(delegate, &watchdog);
  return delegate->Run();
}

}  // namespace tarsin::head::service
