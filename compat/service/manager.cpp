// The manager side: the service database, starting a service's program and
// sending it controls.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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
// A full backlog is tried again this often until the exchange's time is up.
constexpr uint32_t kConnectRetryMs = 10;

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

// The settings the service reads its folders from. It runs from "/", so a
// relative one is made absolute here, from the folder the command runs in.
constexpr const char* kFolderSettings[] = {"THT_SERVICE_STATE_DIR", "THT_PROGRAMDATA", "THT_EVENTLOG_FILE"};

// "NAME=value" for the service's environment, with the value absolute;
// nullopt after telling why when it cannot be made so.
std::optional<std::string> AbsoluteSetting(const char* name, const std::filesystem::path& value) {
  const auto absolute = detail::MakeAbsolute(value);
  if (absolute.empty()) {
    detail::Notify(detail::Severity::Error, std::string(name) + " is the relative path " + value.string() +
                                                " and the current folder cannot be read; use an absolute path.");
    return std::nullopt;
  }
  return std::string(name) + "=" + absolute.string();
}

// Runs `image` in a new session, detached from this process (a grandchild
// that init adopts). Returns its pid, or 0 with the last error set.
int64_t SpawnDetached(const std::filesystem::path& image, const std::string& name) {
  std::vector<std::string> settings = {"THT_SERVICE_NAME=" + name};
  for (const char* setting : kFolderSettings) {
    const char* value = std::getenv(setting);
    const bool stateFolder = std::strcmp(setting, "THT_SERVICE_STATE_DIR") == 0;
    if (!stateFolder && (value == nullptr || value[0] == '\0')) {
      continue;
    }
    const auto absolute = AbsoluteSetting(setting, stateFolder ? StateFolder() : std::filesystem::path(value));
    if (!absolute) {
      Fail(kErrorInvalidName);
      return 0;
    }
    settings.push_back(*absolute);
  }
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
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    bool replaced = false;
    for (const std::string& setting : settings) {
      const size_t nameLength = setting.find('=') + 1;
      replaced = replaced || std::strncmp(*variable, setting.c_str(), nameLength) == 0;
    }
    if (!replaced) {
      envp.push_back(*variable);
    }
  }
  for (std::string& setting : settings) {
    envp.push_back(setting.data());
  }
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
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(ServiceFolder(name), ec))) {
      return Fail(kErrorServiceDoesNotExist);
    }
    return true;  // what stands in a folder's place is refused, with its reason, when it is locked
  }

  bool Create(const Config& config) override {
    if (!detail::ValidName(config.name)) {
      return Fail(kErrorInvalidName);
    }
    const auto folder = ServiceFolder(config.name);
    const auto exists = [&] {
      FolderLock existing(folder);
      const auto stored = existing.ok() ? ReadStatus(folder) : std::nullopt;
      return Fail(stored && stored->deletePending ? kErrorServiceMarkedForDelete : kErrorServiceExists);
    };
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
      return exists();
    }
    // Built whole beside the installs, then renamed into place: no command
    // ever finds the install without its configuration or status.
    const auto building = detail::NewInstallFolder(folder);
    if (!std::filesystem::create_directory(building, ec)) {
      return Fail(ec ? FromErrno(ec.value()) : kSystemErrorBase + EEXIST);
    }
    std::filesystem::permissions(building, std::filesystem::perms::owner_all, ec);
    const auto discard = [&](uint32_t error) {
      std::error_code ignored;
      std::filesystem::remove_all(building, ignored);
      return Fail(error);
    };
    FolderLock lock(building);
    if (!lock.ok()) {
      return discard(lock.error());
    }
    const std::string content =
        "displayName=" + config.displayName + "\nimagePath=" + config.imagePath.string() + "\n";
    if (!detail::WriteFileAtomically(building / "config", content) || !WriteStatus(building, StoredStatus{})) {
      return discard(GetLastError());
    }
    // Never over an install that came meanwhile.
    int error = ::renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without it: a plain rename, which replaces no install
      // (only an empty folder).
      error = ::rename(building.c_str(), folder.c_str()) == 0 ? 0 : errno;
    }
    if (error == 0) {
      return true;
    }
    discard(FromErrno(error));
    return error == EEXIST || error == ENOTEMPTY ? exists() : Fail(FromErrno(error));
  }

  bool Delete(const std::string& name, bool* markedOnly) override {
    if (markedOnly != nullptr) {
      *markedOnly = false;
    }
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
      return false;
    }
    if (stored->deletePending) {
      return Fail(kErrorServiceMarkedForDelete);
    }
    if (stored->status.state != State::Stopped) {
      stored->deletePending = true;  // goes when the service stops
      if (markedOnly != nullptr) {
        *markedOnly = true;
      }
      return WriteStatus(folder, *stored);
    }
    return detail::RemoveInstall(folder);
  }

  bool Start(const std::string& name) override {
    if (!Exists(name)) {
      return false;
    }
    const auto folder = ServiceFolder(name);
    int64_t pid = 0;
    uint64_t processStart = 0;
    {
      FolderLock lock(folder);
      if (!lock.ok()) {
        return Fail(lock.error());
      }
      auto stored = Current(name, folder);
      if (!stored) {
        return false;
      }
      if (stored->deletePending) {
        return Fail(kErrorServiceMarkedForDelete);
      }
      if (stored->status.state != State::Stopped) {
        return Fail(kErrorServiceAlreadyRunning);
      }
      const auto image = ImagePath(name, folder);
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
      processStart = starting.processStart;
      if (!WriteStatus(folder, starting)) {
        return false;
      }
    }
    // Like the platform's manager: return once the program's dispatcher has
    // connected; the caller then watches the start-pending status. The record
    // is this start's while it names the process started here (its start
    // time stays in it when the process stops). A process gone before its
    // start time could be read (a program that ends at once) is known only
    // by its pid while it is named, and its end by a record of no process.
    const auto ours = [&](const StoredStatus& stored) {
      if (processStart != 0) {
        return stored.processStart == processStart;
      }
      return stored.status.pid == pid || (stored.status.state == State::Stopped && stored.processStart == 0);
    };
    const uint64_t begin = clock_.NowMs();
    for (;;) {
      {
        FolderLock lock(folder);
        if (!lock.ok()) {
          return Fail(lock.error());
        }
        auto stored = Current(name, folder);
        if (!stored) {
          return false;
        }
        if (!ours(*stored)) {
          // The install went meanwhile (its service stopped, and it was
          // deleted, perhaps installed anew): nothing is left of this start.
          return Fail(kErrorServiceDoesNotExist);
        }
        if (stored->dispatcherConnected) {
          return true;
        }
        if (stored->status.state == State::Stopped) {
          if (!stored->startError.empty()) {
            // The dispatcher gave up for a reason it knew, and stored it.
            Notify(Severity::Error, "Service " + name + " did not start: " + stored->startError + ".");
            return Fail(stored->status.win32ExitCode != 0 ? stored->status.win32ExitCode
                                                          : kErrorServiceRequestTimeout);
          }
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
      return false;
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
    const auto socketPath = ServiceFolder(name) / "control.sock";
    struct stat info {};
    if (::lstat(socketPath.c_str(), &info) != 0) {
      return Fail(errno == ENOENT ? kErrorServiceCannotAcceptControl : FromErrno(errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
      // Never followed: a link there could lead the control anywhere.
      Notify(Severity::Error, socketPath.string() + " is not a socket; no control was sent.");
      return Fail(kErrorCantAccessFile);
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      return Fail(FromErrno(errno));
    }
    const bool ok = Exchange(fd, socketPath, control, status);
    ::close(fd);
    return ok;
  }

 private:
  // The stored status as it stands, under the folder lock. A process that
  // died is noticed. A status file that is missing, cannot be read, or reads
  // as stopped while a process of this install holds its instance lock is
  // written anew from what is found: that process's own last report, or
  // stopped when none runs. Each is told once (the file is sound after). The
  // entry of a deleted service is removed once it stopped. Nullopt with the
  // last error set when there is no service (any more).
  std::optional<StoredStatus> Current(const std::string& name, const std::filesystem::path& folder) {
    detail::StatusFile how = detail::StatusFile::Sound;
    std::string problem;
    auto stored = ReadStatus(folder, &how, &problem);
    std::string notice;
    Severity severity = Severity::Warning;
    if (stored) {
      const int64_t pid = stored->status.pid;
      if (detail::ReconcileWithProcess(folder, &*stored)) {
        severity = Severity::Error;
        notice = "Service " + name + ": its process " + (pid > 0 ? std::to_string(pid) + " " : "") +
                 "ended unexpectedly; it reads as stopped with exit code " +
                 std::to_string(stored->status.win32ExitCode) + ".";
      }
    }
    if (!stored || stored->status.state == State::Stopped) {
      const std::string what = how == detail::StatusFile::Missing   ? "was missing"
                               : how == detail::StatusFile::Damaged ? "could not be read"
                                                                    : "read as stopped";
      const std::string why = problem.empty() ? "" : " (" + (folder / "status").string() + " " + problem + ")";
      if (auto live = detail::LiveInstance(folder)) {
        live->deletePending = stored && stored->deletePending;
        stored = live;
        severity = Severity::Warning;
        const std::string process =
            live->status.pid > 0 ? "its process " + std::to_string(live->status.pid) : "a process of it";
        notice += (notice.empty() ? "" : " ") + ("The status of service " + name + " " + what + why + " while " +
                                                 process + " runs; it was written anew from that process.");
      } else if (!stored) {
        stored = StoredStatus{};
        notice = "The status of service " + name + " " + what + why + "; it reads as stopped and was written anew.";
      }
    }
    if (!notice.empty()) {
      if (!WriteStatus(folder, *stored)) {
        notice += " Writing it failed: " + FormatError(GetLastError());
      }
      Notify(severity, notice);
    }
    if (stored->deletePending && stored->status.state == State::Stopped) {
      if (detail::RemoveInstall(folder)) {
        SetLastError(kErrorServiceDoesNotExist);
      }
      return std::nullopt;
    }
    return stored;
  }

  static std::filesystem::path ImagePath(const std::string& name, const std::filesystem::path& folder) {
    std::string problem;
    const auto text = detail::ReadFile(folder / "config", &problem);
    if (!text) {
      if (!problem.empty()) {
        Notify(Severity::Error, "The configuration of service " + name + " (" + (folder / "config").string() + ") " +
                                    problem + "; it was not read.");
      }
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

  // One request and its answer within kControlExchangeMs, whatever the other
  // end does: a backlog that is full (connect is tried again), a process that
  // is stopped or never answers.
  bool Exchange(int fd, const std::filesystem::path& socketPath, uint32_t control, Status* status) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof(address.sun_path)) {
      return Fail(kSystemErrorBase + ENAMETOOLONG);
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    const uint64_t giveUp = clock_.NowMs() + kControlExchangeMs;
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        return Fail(errno == ENOENT || errno == ECONNREFUSED ? kErrorServiceCannotAcceptControl : FromErrno(errno));
      }
      if (clock_.NowMs() >= giveUp) {
        return Fail(kErrorServiceRequestTimeout);
      }
      clock_.SleepMs(kConnectRetryMs);
    }
    const detail::ControlRequest request{control};
    ssize_t sent;
    while ((sent = ::send(fd, &request, sizeof request, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent != static_cast<ssize_t>(sizeof request)) {
      return Fail(sent < 0 && errno == EAGAIN ? kErrorServiceRequestTimeout : kErrorServiceCannotAcceptControl);
    }
    detail::ControlReply reply{};
    ssize_t n = -1;
    for (;;) {
      const uint64_t now = clock_.NowMs();
      if (now >= giveUp) {
        return Fail(kErrorServiceRequestTimeout);
      }
      pollfd item{fd, POLLIN, 0};
      const int ready = ::poll(&item, 1, static_cast<int>(giveUp - now));
      if (ready < 0 && errno != EINTR) {
        return Fail(FromErrno(errno));
      }
      if (ready <= 0) {
        continue;
      }
      n = ::recv(fd, &reply, sizeof reply, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      break;
    }
    if (n != static_cast<ssize_t>(sizeof reply)) {
      return Fail(kErrorServiceCannotAcceptControl);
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
