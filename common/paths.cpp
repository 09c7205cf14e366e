#include "common/paths.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/logging.h"

namespace tarsin {

namespace fs = std::filesystem;

namespace {

// Its address identifies the module this copy of the common code lives in.
void ThisModuleMarker() {}

fs::path ResolveModulePath(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    log::Error("Failed to query module handle: ec={}", errno);
    return {};
  }
  // The main program's entry has no name; dladdr would give argv[0], which
  // may be relative to a working directory that has changed since.
  if (map->l_name == nullptr || map->l_name[0] == '\0') {
    return GetExecutablePath();
  }
  std::error_code ec;
  fs::path path = fs::absolute(map->l_name, ec);
  if (ec) {
    log::Error("Failed to query module filename: ec={}", ec.value());
    return {};
  }
  return path.lexically_normal();
}

}  // namespace

fs::path GetExecutablePath() {
  std::vector<char> buffer(1024);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0) {
      log::Error("Failed to query module filename: ec={}", errno);
      return {};
    }
    if (static_cast<size_t>(length) < buffer.size()) {
      return fs::path(std::string(buffer.data(), static_cast<size_t>(length)));
    }
    // The name may have been cut: try again with room to spare.
    buffer.resize(buffer.size() * 2);
  }
}

fs::path GetLibraryPath(const void* address) {
  if (address == nullptr) {
    // Loaded modules do not move, but the working directory may change.
    static const fs::path self = ResolveModulePath(reinterpret_cast<const void*>(&ThisModuleMarker));
    return self;
  }
  return ResolveModulePath(address);
}

fs::path ChooseLogsDirectory(const fs::path& besideModule, bool writable, const char* stateHome, const char* home) {
  if (writable) {
    return besideModule;
  }
  if (stateHome != nullptr && stateHome[0] == '/') {
    return fs::path(stateHome) / "tarsin" / "TarsinLogs";
  }
  if (home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "state" / "tarsin" / "TarsinLogs";
  }
  return besideModule;
}

fs::path GetDefaultLogsDirectory() {
  const fs::path module = GetLibraryPath();
  if (module.empty()) {
    return "TarsinLogs";
  }
  const fs::path beside = ParentFolder(module) / "TarsinLogs";
  std::error_code ec;
  bool writable = false;
  if (fs::is_directory(beside, ec)) {
    writable = access(beside.c_str(), W_OK | X_OK) == 0;
  } else if (fs::exists(beside, ec)) {
    // Something else is in the way: the logger says so when it opens its file.
    writable = true;
  } else {
    writable = access(ParentFolder(module).c_str(), W_OK | X_OK) == 0;
  }
  return ChooseLogsDirectory(beside, writable, std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
}

fs::path GetAppDataPath() {
  const char* configured = std::getenv("THT_PROGRAMDATA");
  if (configured != nullptr && configured[0] != '\0') {
    return configured;
  }
  return "/var/lib";
}

std::string GetLastErrorAsString() {
  const int error = errno;
  if (error == 0) {
    return {};
  }
  char buffer[256];
  return strerror_r(error, buffer, sizeof(buffer));
}

fs::path ParentFolder(const fs::path& file) {
  const std::string& text = file.native();
  const size_t last = text.find_last_of('/');
  if (last == std::string::npos) {
    return {};
  }
  size_t end = last;
  while (end > 0 && text[end - 1] == '/') {
    --end;
  }
  if (end == 0) {
    return "/";  // a file in the root keeps the root
  }
  return text.substr(0, end);
}

}  // namespace tarsin
