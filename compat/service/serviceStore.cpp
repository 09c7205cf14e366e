#include "compat/service/serviceStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "compat/service/eventLog.h"

namespace tarsin::compat::svc {

namespace {
thread_local uint32_t lastError = 0;
}  // namespace

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }

std::string FormatError(uint32_t code) {
  static const std::map<uint32_t, const char*> texts = {
      {0, "The operation completed successfully."},
      {kErrorFileNotFound, "The system cannot find the file specified."},
      {kErrorAccessDenied, "Access is denied."},
      {kErrorInvalidHandle, "The handle is invalid."},
      {kErrorCallNotImplemented, "This function is not supported on this system."},
      {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
      {kErrorServiceRequestTimeout,
       "The service did not respond to the start or control request in a timely fashion."},
      {kErrorServiceDatabaseLocked, "The service database is locked."},
      {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
      {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
      {kErrorServiceCannotAcceptControl, "The service cannot accept control messages at this time."},
      {kErrorServiceNotActive, "The service has not been started."},
      {kErrorNotStartedByServiceManager, "The service process could not connect to the service controller."},
      {kErrorProcessAborted, "The process terminated unexpectedly."},
      {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
      {kErrorServiceExists, "The specified service already exists."},
      {kErrorCantAccessFile, "The file cannot be accessed by the system."},
  };
  if (const auto it = texts.find(code); it != texts.end()) {
    return it->second;
  }
  if (code >= kSystemErrorBase) {
    return std::strerror(static_cast<int>(code - kSystemErrorBase));
  }
  return "Unknown error " + std::to_string(code);
}

std::filesystem::path StateFolder() {
  std::filesystem::path folder;
  if (const char* configured = std::getenv("THT_SERVICE_STATE_DIR"); configured != nullptr && configured[0] != '\0') {
    folder = configured;
  } else {
    const char* programData = std::getenv("THT_PROGRAMDATA");
    folder = std::filesystem::path(programData != nullptr && programData[0] != '\0' ? programData : "/var/lib") /
             "Tarsin" / "services";
  }
  // The service process runs from "/": it is handed this absolute form.
  const auto absolute = detail::MakeAbsolute(folder);
  return absolute.empty() ? folder : absolute;
}

namespace detail {

namespace {

std::atomic<uint32_t> lockWaitMs{kLockWaitMs};

// What a file that is not a regular one is, in words.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISFIFO(mode)) {
    return "a named pipe";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  return "not a regular file";
}

// Why a state file cannot be used, in words that follow its path:
// "is a named pipe, not a regular file", "cannot be opened: ...".
std::string NotRegular(mode_t mode) { return "is " + KindOf(mode) + ", not a regular file"; }
std::string OpenProblem(int error) {
  // O_NOFOLLOW refuses a link as its last part with ELOOP.
  return error == ELOOP ? NotRegular(S_IFLNK) : std::string("cannot be opened: ") + std::strerror(error);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A folder beside the installs for one on its way in or out; never a valid
// service name (no '~').
std::filesystem::path SideFolder(const std::filesystem::path& folder, const char* what) {
  static std::atomic<uint32_t> counter{0};
  return folder.parent_path() / ("~" + std::string(what) + "-" + folder.filename().string() + "-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

// Whether a process holds the instance lock of `folder`; the file's content
// in *content when it does.
bool InstanceHeld(const std::filesystem::path& folder, std::string* content) {
  const int fd = ::open((folder / "instance").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  bool held = false;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    int result;
    while ((result = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    held = result != 0 && errno == EWOULDBLOCK;
  }
  if (held && content != nullptr) {
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      content->append(buffer, static_cast<size_t>(n));
      offset += n;
    }
  }
  ::close(fd);
  return held;
}

}  // namespace

void SetLockWaitForTests(uint32_t ms) { lockWaitMs = ms != 0 ? ms : kLockWaitMs; }

std::filesystem::path MakeAbsolute(const std::filesystem::path& path) {
  if (path.is_absolute()) {
    return path;
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  return ec ? std::filesystem::path() : absolute.lexically_normal();
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

uint32_t FromErrno(int error) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return kSystemErrorBase + static_cast<uint32_t>(error);
  }
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::filesystem::path ServiceFolder(const std::string& name) { return StateFolder() / name; }

void Notify(Severity severity, const std::string& text) {
  constexpr const char* kSource = "serviceManager";
  if (severity == Severity::Error) {
    ReportError(kSource, text);
  } else {
    ReportWarning(kSource, text);
  }
  std::fprintf(stderr, "%s: %s\n", severity == Severity::Error ? "error" : "warning", text.c_str());
}

FolderLock::FolderLock(const std::filesystem::path& folder) {
  const auto file = folder / "lock";
  const uint32_t waitMs = lockWaitMs.load();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::string problem;  // follows "Cannot lock <file>: "
  int error = 0;
  struct stat folderInfo {};
  if (::lstat(folder.c_str(), &folderInfo) != 0) {
    error = errno;
  } else if (!S_ISDIR(folderInfo.st_mode)) {
    error = ELOOP;
    problem = folder.string() + " is " + KindOf(folderInfo.st_mode) + ", not a folder";
  }
  // Each turn locks the file of the folder that holds the name now: one
  // moved away or replaced while this waited is let go for the new one.
  for (int turn = 0; error == 0; ++turn) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = errno;
      problem = error == ELOOP ? "it " + OpenProblem(error) : std::strerror(error);
      break;
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      error = ELOOP;
      problem = "it " + NotRegular(held.st_mode);
      ::close(fd);
      break;
    }
    // Polled, so that a holder that never lets go (a process stopped with
    // SIGSTOP) holds this up for a bounded time.
    for (uint32_t pauseMs = 1; ::flock(fd, LOCK_EX | LOCK_NB) != 0;) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EWOULDBLOCK) {
        error = errno;
        problem = std::strerror(error);
        break;
      }
      if (std::chrono::steady_clock::now() >= giveUp) {
        error = EWOULDBLOCK;
        problem = "another process has held it for " +
                  (waitMs % 1000 == 0 ? std::to_string(waitMs / 1000) + " s" : std::to_string(waitMs) + " ms");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      pauseMs = std::min<uint32_t>(pauseMs * 2, 20);
    }
    if (error != 0) {
      ::close(fd);
      break;
    }
    struct stat now {};
    if (::lstat(file.c_str(), &now) == 0 && SameFile(now, held)) {
      fd_ = fd;
      return;
    }
    ::close(fd);
    if (::lstat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode) || turn >= 100) {
      error = ENOENT;
    }
  }
  // A folder that is gone is a service deleted meanwhile, not a fault.
  if (error == ENOENT) {
    error_ = kErrorServiceDoesNotExist;
    return;
  }
  error_ = error == EWOULDBLOCK ? kErrorServiceDatabaseLocked : error == ELOOP ? kErrorCantAccessFile : FromErrno(error);
  Notify(Severity::Error, "Cannot lock " + file.string() + ": " + problem + "; the service is left as it is.");
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the lock
  }
}

InstanceLock::InstanceLock(const std::filesystem::path& folder) {
  const auto file = folder / "instance";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int error = errno;
    error_ = error == ELOOP ? kErrorCantAccessFile : FromErrno(error);
    reason_ = file.string() + " " + OpenProblem(error);
    return;
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    error_ = kErrorCantAccessFile;
    reason_ = file.string() + " " + NotRegular(info.st_mode);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int result;
  while ((result = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int error = errno;
    error_ = error == EWOULDBLOCK ? kErrorServiceAlreadyRunning : FromErrno(error);
    reason_ = error == EWOULDBLOCK ? "another process of the service holds " + file.string()
                                   : file.string() + " cannot be locked: " + std::strerror(error);
    ::close(fd_);
    fd_ = -1;
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the lock
  }
}

bool InstanceLock::IsFileOf(const std::filesystem::path& folder) const {
  struct stat held {};
  struct stat now {};
  return ok() && ::fstat(fd_, &held) == 0 && ::lstat((folder / "instance").c_str(), &now) == 0 &&
         SameFile(held, now);
}

bool InstanceLock::Publish(const StoredStatus& stored) {
  // In place: a new file would be a new lock. Readers hold the folder lock.
  const std::string text = FormatStatus(stored);
  if (!ok() || ::ftruncate(fd_, 0) != 0) {
    return Fail(ok() ? FromErrno(errno) : error_);
  }
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::pwrite(fd_, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return Fail(FromErrno(errno));
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

std::optional<StoredStatus> LiveInstance(const std::filesystem::path& folder) {
  std::string text;
  if (!InstanceHeld(folder, &text)) {
    return std::nullopt;
  }
  auto live = ParseStatus(text);
  if (!live || live->status.state == State::Stopped) {
    // Held, but its record is damaged: a live process all the same, which
    // writes its own record again at its next report.
    StoredStatus unknown;
    unknown.status.state = State::Running;
    unknown.status.controlsAccepted = kAcceptStop | kAcceptShutdown;
    unknown.dispatcherConnected = true;
    return unknown;
  }
  // Only a process it can name counts. A dying process may keep the lock a
  // moment after its pid reads as gone (its last thread still closing its
  // files): it is dead, as the pid says.
  const auto start = ProcessStartTime(live->status.pid);
  if (!start || (live->processStart != 0 && *start != live->processStart)) {
    return std::nullopt;
  }
  live->dispatcherConnected = true;
  live->deletePending = false;
  live->startError.clear();
  return live;
}

std::optional<std::string> ReadFile(const std::filesystem::path& file, std::string* problem) {
  if (problem != nullptr) {
    problem->clear();
  }
  // Not blocking: a named pipe in a file's place is refused, not waited on.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (problem != nullptr && errno != ENOENT) {
      *problem = OpenProblem(errno);
    }
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (problem != nullptr) {
      *problem = NotRegular(info.st_mode);
    }
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      if (problem != nullptr) {
        *problem = std::string("cannot be read: ") + std::strerror(errno);
      }
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool WriteFileAtomically(const std::filesystem::path& file, const std::string& content) {
  const auto temp = file.string() + ".tmp";
  // Made anew: one left there (by a process that died) may be a link or a
  // pipe in the way, which must be neither followed nor waited on.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    Notify(Severity::Error, "Cannot replace " + temp + ": " + std::strerror(error) + ".");
    return Fail(FromErrno(error));
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(FromErrno(errno));
  }
  const auto failWith = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(FromErrno(error));
  };
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return failWith(n == 0 ? EIO : errno);
    }
    written += static_cast<size_t>(n);
  }
  // Synced before the rename, so that a power cut leaves the old file or the
  // new one, never an empty one.
  if (::fsync(fd) != 0) {
    return failWith(errno);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Fail(FromErrno(error));
  }
  // Replaces a link or a pipe in the file's place, never what a link names.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Fail(FromErrno(error));
  }
  // The rename made durable. Best effort: the new content is in place by now,
  // and a failure here must not tell the caller that nothing changed.
  const auto parent = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    (void)!::fsync(folder);
    ::close(folder);
  }
  return true;
}

namespace {

std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return values;
}

// The whole decimal value of `key`, nullopt when it is missing, empty, not
// a number or above `max`.
std::optional<uint64_t> Number(const std::map<std::string, std::string>& values, const char* key, uint64_t max) {
  const auto it = values.find(key);
  if (it == values.end() || it->second.empty()) {
    return std::nullopt;
  }
  const std::string& text = it->second;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string FormatStatus(const StoredStatus& stored) {
  const Status& s = stored.status;
  std::ostringstream out;
  out << "state=" << static_cast<uint32_t>(s.state) << "\ncontrolsAccepted=" << s.controlsAccepted
      << "\nwin32ExitCode=" << s.win32ExitCode << "\nserviceExitCode=" << s.serviceExitCode
      << "\ncheckPoint=" << s.checkPoint << "\nwaitHint=" << s.waitHint << "\npid=" << s.pid
      << "\nprocessStart=" << stored.processStart << "\ndispatcherConnected=" << (stored.dispatcherConnected ? 1 : 0)
      << "\ndeletePending=" << (stored.deletePending ? 1 : 0) << "\n";
  if (!stored.startError.empty()) {
    std::string line = stored.startError;
    std::replace(line.begin(), line.end(), '\n', ' ');
    out << "startError=" << line << "\n";
  }
  return out.str();
}

std::optional<StoredStatus> ParseStatus(const std::string& text) {
  const auto values = ParseKeyValues(text);
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  const auto state = Number(values, "state", 4);
  const auto controlsAccepted = Number(values, "controlsAccepted", k32);
  const auto win32ExitCode = Number(values, "win32ExitCode", k32);
  const auto serviceExitCode = Number(values, "serviceExitCode", k32);
  const auto checkPoint = Number(values, "checkPoint", k32);
  const auto waitHint = Number(values, "waitHint", k32);
  const auto pid = Number(values, "pid", std::numeric_limits<int64_t>::max());
  const auto processStart = Number(values, "processStart", std::numeric_limits<uint64_t>::max());
  const auto dispatcherConnected = Number(values, "dispatcherConnected", 1);
  const auto deletePending = Number(values, "deletePending", 1);
  if (!state || *state == 0 || !controlsAccepted || !win32ExitCode || !serviceExitCode || !checkPoint || !waitHint ||
      !pid || !processStart || !dispatcherConnected || !deletePending) {
    return std::nullopt;
  }
  StoredStatus stored;
  stored.status.state = static_cast<State>(*state);
  stored.status.controlsAccepted = static_cast<uint32_t>(*controlsAccepted);
  stored.status.win32ExitCode = static_cast<uint32_t>(*win32ExitCode);
  stored.status.serviceExitCode = static_cast<uint32_t>(*serviceExitCode);
  stored.status.checkPoint = static_cast<uint32_t>(*checkPoint);
  stored.status.waitHint = static_cast<uint32_t>(*waitHint);
  stored.status.pid = static_cast<int64_t>(*pid);
  stored.processStart = *processStart;
  stored.dispatcherConnected = *dispatcherConnected != 0;
  stored.deletePending = *deletePending != 0;
  if (const auto it = values.find("startError"); it != values.end()) {
    stored.startError = it->second;
  }
  return stored;
}

std::optional<StoredStatus> ReadStatus(const std::filesystem::path& folder, StatusFile* how, std::string* problem) {
  std::string trouble;
  const auto text = ReadFile(folder / "status", &trouble);
  auto stored = text ? ParseStatus(*text) : std::nullopt;
  if (how != nullptr) {
    *how = stored ? StatusFile::Sound : !text && trouble.empty() ? StatusFile::Missing : StatusFile::Damaged;
  }
  if (problem != nullptr) {
    *problem = trouble;
  }
  return stored;
}

bool WriteStatus(const std::filesystem::path& folder, const StoredStatus& stored) {
  return WriteFileAtomically(folder / "status", FormatStatus(stored));
}

std::optional<uint64_t> ProcessStartTime(int64_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return std::nullopt;
  }
  // Fields after the command name, which is in parentheses and may hold spaces.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream in(stat->substr(close + 1));
  std::string state;
  in >> state;
  if (state == "Z" || state == "X") {
    return std::nullopt;
  }
  std::string field;
  for (int i = 4; i < 22 && in >> field; ++i) {
  }
  uint64_t start = 0;
  in >> start;
  return start;
}

bool ReconcileWithProcess(const std::filesystem::path& folder, StoredStatus* stored) {
  if (stored->status.state == State::Stopped) {
    return false;
  }
  if (stored->status.pid <= 0) {
    // Named by its instance lock alone: alive while that is held.
    if (InstanceHeld(folder, nullptr)) {
      return false;
    }
  } else if (const auto start = ProcessStartTime(stored->status.pid);
             start && (stored->processStart == 0 || *start == stored->processStart)) {
    return false;
  }
  // The dead process's start time stays, to tell whose end this was.
  stored->status = Status{};
  stored->status.win32ExitCode = kErrorProcessAborted;
  stored->startError.clear();
  return true;
}

std::filesystem::path NewInstallFolder(const std::filesystem::path& folder) { return SideFolder(folder, "new"); }

bool RemoveInstall(const std::filesystem::path& folder) {
  // Away from its name first, so that no command finds half of it, and none
  // re-creates a file in it: they all reach an install by its name.
  const auto away = SideFolder(folder, "removed");
  if (::rename(folder.c_str(), away.c_str()) != 0) {
    return Fail(FromErrno(errno));
  }
  std::error_code ec;
  std::filesystem::remove_all(away, ec);
  if (ec) {
    Notify(Severity::Warning, "The service in " + folder.string() + " was removed, but " + away.string() +
                                  " could not be deleted: " + ec.message() + ".");
  }
  return true;
}

}  // namespace detail
}  // namespace tarsin::compat::svc
