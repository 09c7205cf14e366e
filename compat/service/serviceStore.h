#pragma once

// The on-disk form of one service, shared by the manager and the dispatcher.
//   <state folder>/<name>/config         displayName=..., imagePath=...
//   <state folder>/<name>/status         the Status, the process's start time,
//                                        whether the dispatcher connected,
//                                        whether deletion is pending
//   <state folder>/<name>/lock           flock() around every read-modify-write
//   <state folder>/<name>/control.sock   the dispatcher's control socket

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "compat/service/serviceManager.h"

namespace tarsin::compat::svc::detail {

struct StoredStatus {
  Status status;
  uint64_t processStart = 0;  // /proc/<pid>/stat start time, against pid reuse
  bool dispatcherConnected = false;  // since the last start: the manager's Start waits for it
  bool deletePending = false;
};

bool ValidName(const std::string& name);
std::filesystem::path ServiceFolder(const std::string& name);

// Holds the service's lock for its lifetime; check ok().
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::optional<StoredStatus> ReadStatus(const std::filesystem::path& folder);
bool WriteStatus(const std::filesystem::path& folder, const StoredStatus& stored);
// Reads and writes key=value text files atomically (temp file + rename).
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& content);
std::optional<std::string> ReadFile(const std::filesystem::path& file);

// Start time of a live process, nullopt when it is gone (or a zombie).
std::optional<uint64_t> ProcessStartTime(int64_t pid);
// A status whose process died becomes stopped with kErrorProcessAborted.
// True when it changed.
bool ReconcileWithProcess(StoredStatus* stored);

uint32_t FromErrno(int error);
bool Fail(uint32_t code);  // SetLastError(code), false

}  // namespace tarsin::compat::svc::detail
