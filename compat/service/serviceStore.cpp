#include "compat/service/serviceStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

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

FolderLock::FolderLock(const std::filesystem::path& folder) {
  fd_ = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
    }
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the lock
  }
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
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(FromErrno(error));
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Fail(FromErrno(error));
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

uint64_t Number(const std::map<std::string, std::string>& values, const char* key) {
  const auto it = values.find(key);
  return it == values.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

}  // namespace

std::optional<StoredStatus> ReadStatus(const std::filesystem::path& folder) {
  const auto text = ReadFile(folder / "status");
  if (!text) {
    return std::nullopt;
  }
  const auto values = ParseKeyValues(*text);
  StoredStatus stored;
  const auto state = Number(values, "state");
  stored.status.state = state >= 1 && state <= 4 ? static_cast<State>(state) : State::Stopped;
  stored.status.controlsAccepted = static_cast<uint32_t>(Number(values, "controlsAccepted"));
  stored.status.win32ExitCode = static_cast<uint32_t>(Number(values, "win32ExitCode"));
  stored.status.serviceExitCode = static_cast<uint32_t>(Number(values, "serviceExitCode"));
  stored.status.checkPoint = static_cast<uint32_t>(Number(values, "checkPoint"));
  stored.status.waitHint = static_cast<uint32_t>(Number(values, "waitHint"));
  stored.status.pid = static_cast<int64_t>(Number(values, "pid"));
  stored.processStart = Number(values, "processStart");
  stored.dispatcherConnected = Number(values, "dispatcherConnected") != 0;
  stored.deletePending = Number(values, "deletePending") != 0;
  return stored;
}

bool WriteStatus(const std::filesystem::path& folder, const StoredStatus& stored) {
  const Status& s = stored.status;
  std::ostringstream out;
  out << "state=" << static_cast<uint32_t>(s.state) << "\ncontrolsAccepted=" << s.controlsAccepted
      << "\nwin32ExitCode=" << s.win32ExitCode << "\nserviceExitCode=" << s.serviceExitCode
      << "\ncheckPoint=" << s.checkPoint << "\nwaitHint=" << s.waitHint << "\npid=" << s.pid
      << "\nprocessStart=" << stored.processStart << "\ndispatcherConnected=" << (stored.dispatcherConnected ? 1 : 0)
      << "\ndeletePending=" << (stored.deletePending ? 1 : 0) << "\n";
  return WriteFileAtomically(folder / "status", out.str());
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
