#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "compat/realsense/realsense.h"
#include "compat/realsense/syntheticDriver.h"

namespace tarsin::rs {

namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

DriverFactory& InstalledFactory() {
  static DriverFactory factory;
  return factory;
}

constexpr const char* kPlaybackModule = "tarsinRealsensePlayback.so";

void ThisModuleMarker() {}

// The playback module: beside the module holding this code (the engine
// library), else where the build put it. Never unloaded: its drivers'
// objects may outlive any one user.
void* LoadPlaybackModule() {
  std::vector<std::string> candidates;
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&ThisModuleMarker), &info) != 0 && info.dli_fname != nullptr) {
    candidates.push_back((std::filesystem::path(info.dli_fname).parent_path() / kPlaybackModule).string());
  }
#ifdef TARSIN_RS_PLAYBACK_MODULE
  candidates.push_back(TARSIN_RS_PLAYBACK_MODULE);
#endif
  std::string reasons;
  for (const std::string& candidate : candidates) {
    if (void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
      return module;
    }
    const char* reason = dlerror();
    reasons += std::string(reasons.empty() ? "" : "; ") + (reason != nullptr ? reason : candidate);
  }
  throw Error("the playback driver is not available: " + reasons, "rs2_create_context",
              "api_version:" + std::to_string(kApiVersion), Error::Kind::Backend);
}

std::shared_ptr<Driver> OpenPlayback(const std::string& source) {
  static std::mutex mutex;
  static void* module = nullptr;
  std::lock_guard lock(mutex);
  if (module == nullptr) {
    module = LoadPlaybackModule();
  }
  using Create = Driver*(const char*);
  auto* create = reinterpret_cast<Create*>(dlsym(module, "TarsinRealsense_CreatePlaybackDriver"));
  if (create == nullptr) {
    throw Error("the playback driver module is damaged", "rs2_create_context",
                "api_version:" + std::to_string(kApiVersion), Error::Kind::Backend);
  }
  return std::shared_ptr<Driver>(create(source.c_str()));
}

}  // namespace

void SetDriverFactory(DriverFactory factory) {
  std::lock_guard lock(FactoryMutex());
  InstalledFactory() = std::move(factory);
}

std::shared_ptr<Driver> OpenDriver() {
  DriverFactory factory;
  {
    std::lock_guard lock(FactoryMutex());
    factory = InstalledFactory();
  }
  if (factory) {
    return factory();
  }
  const char* setting = std::getenv("THT_REALSENSE_DRIVER");
  const std::string_view name = setting != nullptr ? setting : "";
  constexpr std::string_view kPlayback = "playback:";
  if (name == "synthetic") {
    return std::make_shared<SyntheticDriver>();
  }
  if (name.substr(0, kPlayback.size()) == kPlayback && name.size() > kPlayback.size()) {
    return OpenPlayback(std::string(name.substr(kPlayback.size())));
  }
  const std::string args = "api_version:" + std::to_string(kApiVersion);
  if (!name.empty()) {
    throw Error("unknown RealSense driver \"" + std::string(name) + "\" (THT_REALSENSE_DRIVER)", "rs2_create_context",
                args, Error::Kind::Backend);
  }
  throw Error(
      "RealSense driver not available: this build has no camera binding; set THT_REALSENSE_DRIVER to \"synthetic\" "
      "or \"playback:<path>\"",
      "rs2_create_context", args, Error::Kind::Backend);
}

}  // namespace tarsin::rs
