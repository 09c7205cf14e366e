#pragma once

// The on-disk form of one service, shared by the manager and the dispatcher.
//   <state folder>/<name>/config         displayName=..., imagePath=...
//   <state folder>/<name>/status         the Status, the process's start time,
//                                        whether the dispatcher connected,
//                                        whether deletion is pending
//   <state folder>/<name>/lock           flock() around every read-modify-write
//   <state folder>/<name>/instance       held by the running dispatcher (below)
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

// Holds the service's lock for its lifetime; check ok(). A lock that cannot
// be taken is reported to the event log with the file and the reason, and
// error() gives its error number.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint32_t error() const { return error_; }

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
};

// The running dispatcher's claim on its install: an exclusive flock() on
// <folder>/instance from its connect until it reports itself stopped. The
// kernel drops it when the process dies, so unlike a pid it cannot outlive
// the process or name another one. The file holds the status the process last
// reported, so a damaged status file can be written anew from it. Taken,
// published and released under the folder lock.
class InstanceLock {
 public:
  // Without waiting; error kErrorServiceAlreadyRunning when another process
  // holds it.
  explicit InstanceLock(const std::filesystem::path& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint32_t error() const { return error_; }
  bool Publish(const StoredStatus& stored);

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
};

// The status last published by the live dispatcher of `folder`, nullopt when
// no process holds its instance lock, or the one that holds it is not the
// live process it names (one dying, or a record that names none). Under the
// folder lock.
std::optional<StoredStatus> LiveInstance(const std::filesystem::path& folder);

enum class StatusFile { Sound, Missing, Damaged };

// Nullopt when the file is missing, cannot be read, or is not a whole record
// (a value missing or not a number, an unknown state); `how` says which.
std::optional<StoredStatus> ReadStatus(const std::filesystem::path& folder, StatusFile* how = nullptr);
bool WriteStatus(const std::filesystem::path& folder, const StoredStatus& stored);
std::string FormatStatus(const StoredStatus& stored);
std::optional<StoredStatus> ParseStatus(const std::string& text);
// Writes a file whole or not at all, and durably: a temp file, synced, renamed
// into place, then the folder synced.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& content);
std::optional<std::string> ReadFile(const std::filesystem::path& file);

// Start time of a live process, nullopt when it is gone (or a zombie).
std::optional<uint64_t> ProcessStartTime(int64_t pid);
// A status whose process died becomes stopped with kErrorProcessAborted.
// True when it changed.
bool ReconcileWithProcess(StoredStatus* stored);

uint32_t FromErrno(int error);
bool Fail(uint32_t code);  // SetLastError(code), false

// Tells the administrator what the store found or could not do: one entry in
// the event log (source "serviceManager") and one line on standard error,
// which the service program's commands show.
enum class Severity { Warning, Error };
void Notify(Severity severity, const std::string& text);

}  // namespace tarsin::compat::svc::detail
