#pragma once

// Our stand-in for a service control manager and its service runtime.
//
// Manager side (the program's commands): a file-backed service database, one
// folder per service under StateFolder() holding its configuration and its
// status, changed under a lock and written atomically. Start spawns the
// service's program detached (with the caller's environment, plus
// THT_SERVICE_NAME) and returns once the program's dispatcher has connected.
// Stop, shutdown and interrogate travel to the dispatcher over a Unix socket
// that accepts only root and the service's own user; the connect and the
// exchange are bounded (kControlExchangeMs), as is every wait for a
// service's lock (kErrorServiceDatabaseLocked). A recorded process that died
// reads as stopped. A status that is missing, damaged, or reads as
// stopped while a process of the install runs is written anew from what is
// found (that process, or stopped when none runs), with one warning on
// standard error and in the event log.
//
// Service side: RunDispatcher runs the service's main function on a thread
// of its own and serves control requests (and SIGTERM as shutdown) on the
// calling thread until the service reports itself stopped. Control
// connections are polled together, each with a time limit for its request,
// so none that is silent or slow holds up the others or SIGTERM. SIGTERM must
// be blocked in every thread of the process (block it first thing in main).
//
// Failures return false (or null) and leave an error number for
// GetLastError(): the service manager's numbers below, so logged texts keep
// their usual meaning, or kSystemErrorBase + errno for other system failures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tarsin::compat::svc {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorCallNotImplemented = 120;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceDatabaseLocked = 1055;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorNotStartedByServiceManager = 1063;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
// A state file that is a link, a pipe or anything but a regular file.
inline constexpr uint32_t kErrorCantAccessFile = 1920;
inline constexpr uint32_t kSystemErrorBase = 0x20000000;

// Per thread, like errno.
uint32_t GetLastError();
void SetLastError(uint32_t code);
// The error's text without a trailing line end.
std::string FormatError(uint32_t code);

enum class State : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct Status {
  State state = State::Stopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;  // ms
  int64_t pid = 0;        // 0 when no process runs
};

struct Config {
  std::string name;         // letters, digits, '.', '_' and '-'
  std::string displayName;
  std::filesystem::path imagePath;  // started without arguments
};

class Manager {
 public:
  virtual ~Manager() = default;
  // kErrorServiceExists; kErrorServiceMarkedForDelete while a deleted one still runs.
  virtual bool Create(const Config& config) = 0;
  // kErrorServiceDoesNotExist. A running service is only marked: it goes when
  // it stops, and *markedOnly (when given) says so.
  virtual bool Delete(const std::string& name, bool* markedOnly) = 0;
  // kErrorServiceAlreadyRunning, kErrorFileNotFound (no program),
  // kErrorServiceRequestTimeout (the program never connected), or the error
  // with which the program's dispatcher gave up, its reason told on standard
  // error and in the event log.
  virtual bool Start(const std::string& name) = 0;
  // The service's status after the control; kErrorServiceNotActive,
  // kErrorServiceCannotAcceptControl, kErrorServiceRequestTimeout (no answer
  // within kControlExchangeMs: a full backlog, a stopped process), or the
  // handler's own error.
  virtual bool Control(const std::string& name, uint32_t control, Status* status) = 0;
  virtual bool Query(const std::string& name, Status* status) = 0;
  // kErrorServiceDoesNotExist when it is not installed.
  virtual bool Exists(const std::string& name) = 0;
};

// How long a control may take, from the connect to the answer.
inline constexpr uint32_t kControlExchangeMs = 10000;

// $THT_SERVICE_STATE_DIR, else <program data>/Tarsin/services; a relative
// one is taken from the current folder.
std::filesystem::path StateFolder();

// The database under StateFolder(); null with kErrorAccessDenied when the
// folder cannot be made or written.
std::unique_ptr<Manager> OpenManager();

// Time for the commands' waits; tests replace it to run them in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};
Clock& SystemClock();

// Returns once the service has reported itself stopped (true), or at once
// with kErrorNotStartedByServiceManager when this process was not started as
// an installed service. A failure after the manager's start named this
// process (its control socket cannot be made, another process of the install
// runs) is stored as the service's stop with that error and its reason, which
// the start command tells.
bool RunDispatcher(const std::function<void()>& serviceMain);
// Runs on the dispatcher's thread; returns 0 or an error number.
using ControlHandler = std::function<uint32_t(uint32_t control)>;
bool RegisterControlHandler(const std::string& name, ControlHandler handler);
// Reports are stored in the order they are made; after the stopped one,
// kErrorInvalidHandle.
bool SetServiceStatus(const Status& status);

}  // namespace tarsin::compat::svc
