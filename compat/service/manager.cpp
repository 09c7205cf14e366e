// The manager side: the service database, starting a service's program and
// sending it controls.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/service/serviceManager.h"
#include "compat/service/serviceStore.h"
#include "compat/service/wireRecords.h"

namespace tarsin::compat::svc {

namespace {

using detail::Fail;
using detail::FolderLock;
using detail::FromErrno;
using detail::Notify;
using detail::ReadStatus;
using detail::ServiceFolder;
using detail::Severity;
using detail::StoredStatus;
using detail::WriteStatus;

constexpr uint32_t kStartTimeoutMs = 30000;
constexpr uint32_t kStartPollMs = 10;

class SystemClockImpl final : public Clock {
 public:
  uint64_t NowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

bool ReadFull(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Runs `image` in a new session, detached from this process (a grandchild
// that init adopts). Returns its pid, or 0 with the last error set.
int64_t SpawnDetached(const std::filesystem::path& image, const std::string& name) {
  int pidPipe[2];
  int execPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    Fail(FromErrno(errno));
    return 0;
  }
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    Fail(FromErrno(errno));
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    return 0;
  }
  // The child's environment and arguments are built here: between fork and
  // exec only async-signal-safe calls may run, and setenv allocates.
  const std::string nameVariable = "THT_SERVICE_NAME=" + name;
  const std::string stateVariable = "THT_SERVICE_STATE_DIR=" + StateFolder().string();
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "THT_SERVICE_NAME=", 17) != 0 &&
        std::strncmp(*variable, "THT_SERVICE_STATE_DIR=", 22) != 0) {
      envp.push_back(*variable);
    }
  }
  envp.push_back(const_cast<char*>(nameVariable.c_str()));
  envp.push_back(const_cast<char*>(stateVariable.c_str()));
  envp.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(image.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    Fail(FromErrno(errno));
    for (int fd : {pidPipe[0], pidPipe[1], execPipe[0], execPipe[1]}) {
      ::close(fd);
    }
    return 0;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      if (::chdir("/") != 0) {
      }
      const int devNull = ::open("/dev/null", O_RDWR);
      if (devNull >= 0) {
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
      }
      ::execve(argv[0], argv, envp.data());
      const int error = errno;
      (void)!::write(execPipe[1], &error, sizeof error);
      ::_exit(127);
    }
    const int64_t reported = grandchild;
    (void)!::write(pidPipe[1], &reported, sizeof reported);
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  ::close(pidPipe[1]);
  ::close(execPipe[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int64_t pid = 0;
  const bool gotPid = ReadFull(pidPipe[0], &pid, sizeof pid) && pid > 0;
  ::close(pidPipe[0]);
  int execError = 0;
  // Closed unread (close-on-exec) when the program started.
  const bool execFailed = ReadFull(execPipe[0], &execError, sizeof execError);
  ::close(execPipe[0]);
  if (!gotPid) {
    Fail(kSystemErrorBase + EAGAIN);
    return 0;
  }
  if (execFailed) {
    Fail(FromErrno(execError));
    return 0;
  }
  return pid;
}

class FileManager final : public Manager {
 public:
  explicit FileManager(Clock& clock) : clock_(clock) {}

  bool Exists(const std::string& name) override {
    if (!detail::ValidName(name)) {
      return Fail(kErrorInvalidName);
    }
    if (!std::filesystem::is_directory(ServiceFolder(name))) {
      return Fail(kErrorServiceDoesNotExist);
    }
    return true;
  }

  bool Create(const Config& config) override {
    if (!detail::ValidName(config.name)) {
      return Fail(kErrorInvalidName);
    }
    const auto folder = ServiceFolder(config.name);
    std::error_code ec;
    if (!std::filesystem::create_directory(folder, ec)) {
      if (ec) {
        return Fail(FromErrno(ec.value()));
      }
      FolderLock lock(folder);
      const auto stored = ReadStatus(folder);
      return Fail(stored && stored->deletePending ? kErrorServiceMarkedForDelete : kErrorServiceExists);
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    FolderLock lock(folder);
    if (!lock.ok()) {
      const uint32_t error = lock.error();
      std::filesystem::remove_all(folder, ec);
      return Fail(error);
    }
    const std::string content =
        "displayName=" + config.displayName + "\nimagePath=" + config.imagePath.string() + "\n";
    if (!detail::WriteFileAtomically(folder / "config", content) || !WriteStatus(folder, StoredStatus{})) {
      const uint32_t error = GetLastError();
      std::filesystem::remove_all(folder, ec);
      return Fail(error);
    }
    return true;
  }

  bool Delete(const std::string& name) override {
    if (!Exists(name)) {
      return false;
    }
    const auto folder = ServiceFolder(name);
    FolderLock lock(folder);
    if (!lock.ok()) {
      return Fail(lock.error());
    }
    auto stored = Current(name, folder);
    if (!stored) {
      return Fail(kErrorServiceDoesNotExist);
    }
    if (stored->deletePending) {
      return Fail(kErrorServiceMarkedForDelete);
    }
    if (stored->status.state != State::Stopped) {
      stored->deletePending = true;  // goes when the service stops
      return WriteStatus(folder, *stored);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return ec ? Fail(FromErrno(ec.value())) : true;
  }

  bool Start(const std::string& name) override {
    if (!Exists(name)) {
      return false;
    }
    const auto folder = ServiceFolder(name);
    int64_t pid = 0;
    {
      FolderLock lock(folder);
      if (!lock.ok()) {
        return Fail(lock.error());
      }
      auto stored = Current(name, folder);
      if (!stored) {
        return Fail(kErrorServiceDoesNotExist);
      }
      if (stored->deletePending) {
        return Fail(kErrorServiceMarkedForDelete);
      }
      if (stored->status.state != State::Stopped) {
        return Fail(kErrorServiceAlreadyRunning);
      }
      const auto image = ImagePath(folder);
      if (image.empty() || ::access(image.c_str(), X_OK) != 0) {
        return Fail(kErrorFileNotFound);
      }
      pid = SpawnDetached(image, name);
      if (pid == 0) {
        return false;
      }
      StoredStatus starting;
      starting.status.state = State::StartPending;
      starting.status.pid = pid;
      starting.processStart = detail::ProcessStartTime(pid).value_or(0);
      if (!WriteStatus(folder, starting)) {
        return false;
      }
    }
    // Like the platform's manager: return once the program's dispatcher has
    // connected; the caller then watches the start-pending status.
    const uint64_t begin = clock_.NowMs();
    for (;;) {
      {
        FolderLock lock(folder);
        if (!lock.ok()) {
          return Fail(lock.error());
        }
        auto stored = Current(name, folder);
        if (!stored) {
          return Fail(kErrorServiceDoesNotExist);
        }
        if (stored->dispatcherConnected) {
          return true;
        }
        if (stored->status.state == State::Stopped) {
          return Fail(kErrorServiceRequestTimeout);  // the program ended without connecting
        }
      }
      if (clock_.NowMs() - begin > kStartTimeoutMs) {
        return Fail(kErrorServiceRequestTimeout);
      }
      clock_.SleepMs(kStartPollMs);
    }
  }

  bool Query(const std::string& name, Status* status) override {
    if (!Exists(name)) {
      return false;
    }
    const auto folder = ServiceFolder(name);
    FolderLock lock(folder);
    if (!lock.ok()) {
      return Fail(lock.error());
    }
    const auto stored = Current(name, folder);
    if (!stored) {
      return Fail(kErrorServiceDoesNotExist);
    }
    *status = stored->status;
    return true;
  }

  bool Control(const std::string& name, uint32_t control, Status* status) override {
    Status current;
    if (!Query(name, &current)) {
      return false;
    }
    if (current.state == State::Stopped) {
      return Fail(kErrorServiceNotActive);
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return Fail(FromErrno(errno));
    }
    const bool ok = Exchange(fd, ServiceFolder(name) / "control.sock", control, status);
    ::close(fd);
    return ok;
  }

 private:
  // The stored status as it stands, under the folder lock. A process that
  // died is noticed. A status file that is missing, cannot be read, or reads
  // as stopped while a process of this install holds its instance lock is
  // written anew from what is found: that process's own last report, or
  // stopped when none runs. Each is told once (the file is sound after). The
  // entry of a deleted service is removed once it stopped.
  std::optional<StoredStatus> Current(const std::string& name, const std::filesystem::path& folder) {
    detail::StatusFile how = detail::StatusFile::Sound;
    auto stored = ReadStatus(folder, &how);
    std::string notice;
    Severity severity = Severity::Warning;
    if (stored) {
      const int64_t pid = stored->status.pid;
      if (detail::ReconcileWithProcess(&*stored)) {
        severity = Severity::Error;
        notice = "Service " + name + ": its process " + std::to_string(pid) +
                 " ended unexpectedly; it reads as stopped with exit code " +
                 std::to_string(stored->status.win32ExitCode) + ".";
      }
    }
    if (!stored || stored->status.state == State::Stopped) {
      const std::string what = how == detail::StatusFile::Missing   ? "was missing"
                               : how == detail::StatusFile::Damaged ? "could not be read"
                                                                    : "read as stopped";
      if (auto live = detail::LiveInstance(folder)) {
        live->deletePending = stored && stored->deletePending;
        stored = live;
        severity = Severity::Warning;
        notice += (notice.empty() ? "" : " ") +
                  ("The status of service " + name + " " + what + " while its process " +
                   std::to_string(live->status.pid) + " runs; it was written anew from that process.");
      } else if (!stored) {
        stored = StoredStatus{};
        notice = "The status of service " + name + " " + what + "; it reads as stopped and was written anew.";
      }
    }
    if (!notice.empty()) {
      if (!WriteStatus(folder, *stored)) {
        notice += " Writing it failed: " + FormatError(GetLastError());
      }
      Notify(severity, notice);
    }
    if (stored->deletePending && stored->status.state == State::Stopped) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      return std::nullopt;
    }
    return stored;
  }

  static std::filesystem::path ImagePath(const std::filesystem::path& folder) {
    const auto text = detail::ReadFile(folder / "config");
    if (!text) {
      return {};
    }
    const std::string key = "imagePath=";
    const auto at = text->find(key);
    if (at == std::string::npos) {
      return {};
    }
    const auto end = text->find('\n', at);
    return text->substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  }

  static bool Exchange(int fd, const std::filesystem::path& socketPath, uint32_t control, Status* status) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof(address.sun_path)) {
      return Fail(kSystemErrorBase + ENAMETOOLONG);
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return Fail(errno == ENOENT || errno == ECONNREFUSED ? kErrorServiceCannotAcceptControl : FromErrno(errno));
    }
    const detail::ControlRequest request{control};
    if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
      return Fail(FromErrno(errno));
    }
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    detail::ControlReply reply{};
    ssize_t n;
    do {
      n = ::recv(fd, &reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof reply)) {
      return Fail(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kErrorServiceRequestTimeout
                                                                       : kErrorServiceCannotAcceptControl);
    }
    if (reply.result != 0) {
      return Fail(reply.result);
    }
    *status = detail::FromWire(reply.status);
    return true;
  }

  Clock& clock_;
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

std::unique_ptr<Manager> OpenManager() {
  const auto folder = StateFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  return std::make_unique<FileManager>(SystemClock());
}

}  // namespace tarsin::compat::svc
