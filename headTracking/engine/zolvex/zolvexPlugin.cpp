// The plug-in's entry points: the two exports the engine binds by name, and
// the hooks that run when the library is loaded and unloaded.

#include <exception>
#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/platform.h"
#include "headTracking/engine/zolvex/zolvexDetector.h"

namespace tarsin::head {
namespace {

constexpr const char* kModuleName = "Zolvex-cpu";

// Runs inside dlopen: an exception here would terminate the host, so nothing
// may leave. Without a usable log file the plug-in logs to the console.
void OnPluginLoad() noexcept {
  try {
    SetModuleIdentity(ModuleIdentity{kModuleName, kZolvexDetectorVersion, {}});
    Platform::OnLibraryLoad();
    return;
  } catch (const std::exception& e) {
    try {
      if (!GetDefaultLogger()) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            kModuleName, std::make_shared<spdlog::sinks::stdout_color_sink_mt>()));
      }
      // Take this module's share, so that unloading clears what it made.
      EnsureDefaultLogger();
      if (auto logger = GetDefaultLogger()) {
        logger->warn("Logging to the console only: {}", e.what());
      }
    } catch (...) {
    }
  } catch (...) {
  }
}

void OnPluginUnload() noexcept {
  try {
    Platform::OnLibraryUnload();
  } catch (...) {
  }
}

// The hooks run as this object is made (inside dlopen) and destroyed (inside
// dlclose, or at exit while still loaded). A destructor function would run at
// exit only after the exit handlers had destroyed the statics it touches;
// this object goes before them, being registered after them.
struct PluginLifetime {
  PluginLifetime() { OnPluginLoad(); }
  ~PluginLifetime() { OnPluginUnload(); }
};
const PluginLifetime lifetime;

}  // namespace
}  // namespace tarsin::head

extern "C" __attribute__((visibility("default"))) tarsin::head::FaceDetector* Plugin_CreateZolvexDetector(
    const tarsin::head::ZolvexDetectorConfiguration& configuration, tarsin::AssetManager* assets) {
  try {
    return new tarsin::head::ZolvexDetector(configuration, assets);
  } catch (...) {
    return nullptr;  // the engine reports the missing detector
  }
}

extern "C" __attribute__((visibility("default"))) void Plugin_DeleteZolvexDetector(tarsin::head::FaceDetector* detector) {
  // The interface has no virtual destructor: only this module knows the type.
  delete static_cast<tarsin::head::ZolvexDetector*>(detector);
}
