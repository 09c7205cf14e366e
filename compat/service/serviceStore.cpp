#include "compat/service/serviceStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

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
      {kErrorCallNotImplemented, "This function is not supported on this system."},
      {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
      {kErrorServiceRequestTimeout,
       "The service did not respond to the start or control request in a timely fashion."},
      {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
      {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
      {kErrorServiceCannotAcceptControl, "The service cannot accept control messages at this time."},
      {kErrorServiceNotActive, "The service has not been started."},
      {kErrorNotStartedByServiceManager, "The service process could not connect to the service controller."},
      {kErrorProcessAborted, "The process terminated unexpectedly."},
      {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
      {kErrorServiceExists, "The specified service already exists."},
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
  if (const char* folder = std::getenv("THT_SERVICE_STATE_DIR"); folder != nullptr && folder[0] != '\0') {
    return folder;
  }
  const char* programData = std::getenv("THT_PROGRAMDATA");
  const std::filesystem::path root = programData != nullptr && programData[0] != '\0' ? programData : "/var/lib";
  return root / "Tarsin" / "services";
}

namespace detail {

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
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int error = errno;
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = errno;
        ::close(fd_);
        fd_ = -1;
        break;
      }
    }
  }
  if (fd_ < 0) {
    // A folder that is gone is a service deleted meanwhile, not a fault.
    error_ = error == ENOENT ? kErrorServiceDoesNotExist : FromErrno(error);
    if (error != ENOENT) {
      Notify(Severity::Error,
             "Cannot lock " + file.string() + ": " + std::strerror(error) + "; the service is left as it is.");
    }
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the lock
  }
}

InstanceLock::InstanceLock(const std::filesystem::path& folder) {
  fd_ = ::open((folder / "instance").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = FromErrno(errno);
    return;
  }
  int result;
  while ((result = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    error_ = errno == EWOULDBLOCK ? kErrorServiceAlreadyRunning : FromErrno(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the lock
  }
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
  const auto file = folder / "instance";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  int result;
  while ((result = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool held = result != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (!held) {
    return std::nullopt;
  }
  // Only a process it can name counts. A dying process may keep the lock a
  // moment after its pid reads as gone (its last thread still closing its
  // files): it is dead, as the pid says.
  const auto text = ReadFile(file);
  auto live = text ? ParseStatus(*text) : std::nullopt;
  if (!live || live->status.state == State::Stopped) {
    return std::nullopt;
  }
  const auto start = ProcessStartTime(live->status.pid);
  if (!start || (live->processStart != 0 && *start != live->processStart)) {
    return std::nullopt;
  }
  live->dispatcherConnected = true;
  live->deletePending = false;
  return live;
}

std::optional<std::string> ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool WriteFileAtomically(const std::filesystem::path& file, const std::string& content) {
  const auto temp = file.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  return stored;
}

std::optional<StoredStatus> ReadStatus(const std::filesystem::path& folder, StatusFile* how) {
  const auto file = folder / "status";
  const auto text = ReadFile(file);
  std::error_code ec;
  const bool missing = !text && !std::filesystem::exists(std::filesystem::symlink_status(file, ec));
  auto stored = text ? ParseStatus(*text) : std::nullopt;
  if (how != nullptr) {
    *how = stored ? StatusFile::Sound : missing ? StatusFile::Missing : StatusFile::Damaged;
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

bool ReconcileWithProcess(StoredStatus* stored) {
  if (stored->status.state == State::Stopped || stored->status.pid <= 0) {
    return false;
  }
  const auto start = ProcessStartTime(stored->status.pid);
  if (start && (stored->processStart == 0 || *start == stored->processStart)) {
    return false;
  }
  stored->status = Status{};
  stored->status.win32ExitCode = kErrorProcessAborted;
  return true;
}

}  // namespace detail
}  // namespace tarsin::compat::svc
