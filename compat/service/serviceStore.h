#pragma once

// The on-disk form of one service, shared by the manager and the dispatcher.
//   <state folder>/<name>/config         displayName=..., imagePath=...
//   <state folder>/<name>/status         the Status, the process's start time,
//                                        whether the dispatcher connected,
//                                        whether deletion is pending, why the
//                                        last start failed
//   <state folder>/<name>/lock           flock() around every read-modify-write
//   <state folder>/<name>/instance       held by the running dispatcher (below)
//   <state folder>/<name>/control.sock   the dispatcher's control socket
//
// An install appears and goes whole: it is built in a folder of its own and
// renamed into place, and removed by renaming it away under its lock before
// its files are deleted. So no command finds half an install, and none can
// re-create a file in one being removed. Names of those side folders hold a
// '~', which no service name may.
//
// State files are opened without following symbolic links, and only regular
// files are read: a link, a pipe or a folder in their place is refused with
// its path, never followed out of the folder or waited on.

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
  // Why the service process gave up before it ran, for the start command to
  // tell; one line. Its error number is the status's win32ExitCode.
  std::string startError;
};

bool ValidName(const std::string& name);
std::filesystem::path ServiceFolder(const std::string& name);

// How long a command waits for a service's lock before it gives up with
// kErrorServiceDatabaseLocked: a process stopped (SIGSTOP) while it holds the
// lock holds every command up no longer than this.
inline constexpr uint32_t kLockWaitMs = 10000;
// Tests shorten it; 0 restores kLockWaitMs.
void SetLockWaitForTests(uint32_t ms);

// Holds the service's lock for its lifetime; check ok(). The lock is the one
// of the folder that holds the service's name when it is taken: one whose
// folder was removed or replaced meanwhile is let go, and the new folder's
// taken, or kErrorServiceDoesNotExist when there is none. A lock that cannot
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
  // holds it. reason() says why in words when it cannot be taken.
  explicit InstanceLock(const std::filesystem::path& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint32_t error() const { return error_; }
  const std::string& reason() const { return reason_; }
  bool Publish(const StoredStatus& stored);
  // Whether this is the lock of the instance file `folder` holds now (not
  // one of an install that was removed, or replaced by a new one).
  bool IsFileOf(const std::filesystem::path& folder) const;

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
  std::string reason_;
};

// The status last published by the live dispatcher of `folder`, nullopt when
// no process holds its instance lock, or the one that holds it is not the
// live process it names (one dying). A held lock whose file cannot be read
// is a live service all the same: it reads as running, with pid 0 (unknown)
// until the process reports again. Under the folder lock.
std::optional<StoredStatus> LiveInstance(const std::filesystem::path& folder);

enum class StatusFile { Sound, Missing, Damaged };

// Nullopt when the file is missing, cannot be read, or is not a whole record
// (a value missing or not a number, an unknown state); `how` says which, and
// `problem`, for a file there that could not be read, why.
std::optional<StoredStatus> ReadStatus(const std::filesystem::path& folder, StatusFile* how = nullptr,
                                       std::string* problem = nullptr);
bool WriteStatus(const std::filesystem::path& folder, const StoredStatus& stored);
std::string FormatStatus(const StoredStatus& stored);
std::optional<StoredStatus> ParseStatus(const std::string& text);
// Writes a file whole or not at all, and durably: a temp file made anew
// (never one found there, nor through a link), synced, renamed into place,
// then the folder synced.
bool WriteFileAtomically(const std::filesystem::path& file, const std::string& content);
// Nullopt when the file is missing or is not a regular file it can read; then
// `problem` says why ("is a symbolic link, not a regular file"), or is left
// empty when the file is missing.
std::optional<std::string> ReadFile(const std::filesystem::path& file, std::string* problem = nullptr);

// Start time of a live process, nullopt when it is gone (or a zombie).
std::optional<uint64_t> ProcessStartTime(int64_t pid);
// A status whose process died becomes stopped with kErrorProcessAborted. A
// status that names no process (pid 0, from a held instance lock) lives as
// long as that lock is held. True when it changed.
bool ReconcileWithProcess(const std::filesystem::path& folder, StoredStatus* stored);

// Where a new install of `folder` is built before it is renamed into place.
std::filesystem::path NewInstallFolder(const std::filesystem::path& folder);

// Removes the install in `folder` whole, under its lock: the folder is moved
// away from its name first, then deleted. Files left in the moved folder
// (which a user may have to remove by hand) are told as a warning; the
// install is gone either way.
bool RemoveInstall(const std::filesystem::path& folder);

// The path with the current folder before it when it is relative; empty when
// the current folder cannot be read.
std::filesystem::path MakeAbsolute(const std::filesystem::path& path);

uint32_t FromErrno(int error);
bool Fail(uint32_t code);  // SetLastError(code), false

// Tells the administrator what the store found or could not do: one entry in
// the event log (source "serviceManager") and one line on standard error,
// which the service program's commands show.
enum class Severity { Warning, Error };
void Notify(Severity severity, const std::string& text);

}  // namespace tarsin::compat::svc::detail
