// A second module with its own private copy of the common code, as the
// face-detector plug-in has, so tests can watch two modules share one logger.

#include <string>

#include "common/logging.h"
#include "common/paths.h"
#include "common/platform.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void ProbeModule_Load(const char* name) {
  tarsin::SetModuleIdentity({name, "probe-1", {}});
  tarsin::Platform::OnLibraryLoad();
}

PROBE_EXPORT void ProbeModule_Unload() { tarsin::Platform::OnLibraryUnload(); }

PROBE_EXPORT void ProbeModule_Log(const char* text) { tarsin::log::Info("[probe] {}", text); }

PROBE_EXPORT const char* ProbeModule_LibraryPath() {
  static std::string path;
  path = tarsin::GetLibraryPath().string();
  return path.c_str();
}

PROBE_EXPORT const char* ProbeModule_LogsDirectory() {
  static std::string path;
  path = tarsin::GetDefaultLogsDirectory().string();
  return path.c_str();
}
