#pragma once

// The program's frame as an installed service, independent of what the
// service does: the management commands (install, uninstall, start, stop),
// running under the service manager's dispatcher, and running in a console.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "compat/service/serviceManager.h"

namespace tarsin::head::service {

class WindowsServiceFrameworkDelegate {
 public:
  virtual ~WindowsServiceFrameworkDelegate() = default;
  virtual bool Init() = 0;
  virtual int Run() = 0;   // the exit code
  virtual void Stop() = 0;  // from another thread while Run runs
};

// Logs "{what}: {text} ({code})" at error level for the calling thread's last
// service-manager error and returns 1.
int LogLastSystemError(const char* what);

// One error entry in the event log, from the service's name.
void ReportToEventLog(const std::string& text);

// The stop bound of the service runs that follow (StopWatchdog's, 20 s unless
// told): a stop that takes longer ends the process.
void SetStopBoundForTests(std::chrono::milliseconds bound);

inline constexpr const char* kServiceName = "tarsinHeadTrackingService";
inline constexpr const char* kServiceDisplayName = "Tarsin Head Tracking Service";

class WindowsServiceFramework {
 public:
  // What the commands talk to; tests replace every part.
  struct Environment {
    std::function<std::unique_ptr<compat::svc::Manager>()> openManager = compat::svc::OpenManager;
    compat::svc::Clock* clock = &compat::svc::SystemClock();
    std::function<void(const std::string&)> print;  // default: standard output
    std::filesystem::path executable;               // default: this program
  };

  WindowsServiceFramework(std::string name, std::string displayName);
  WindowsServiceFramework(std::string name, std::string displayName, Environment environment);

  // Each returns 0 on success, 1 after printing or logging why not.
  int Install();
  int Uninstall();
  int Start();
  int Stop();

  // Under the dispatcher: returns when the service has stopped (0), or 1 when
  // this process was not started as the service. A stop or shutdown control
  // (SIGTERM is one) that the service does not finish within the stop bound
  // ends the process (StopWatchdog).
  int RunAsService(WindowsServiceFrameworkDelegate* delegate);
  // In the console: Init, then Run. SIGINT, SIGTERM and SIGHUP (blocked in
  // every thread by main) stop the delegate, within the stop bound as above.
  int RunWithoutDispatcher(WindowsServiceFrameworkDelegate* delegate);

 private:
  // The manager, holding this service, with its status read into *status
  // when given; null after logging why not.
  std::unique_ptr<compat::svc::Manager> OpenService(compat::svc::Status* status) const;
  void Print(const std::string& text) const;
  uint32_t WaitMs(uint32_t waitHint) const;

  std::string name_;
  std::string displayName_;
  Environment environment_;
};

}  // namespace tarsin::head::service
