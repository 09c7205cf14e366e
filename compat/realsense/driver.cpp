/*
 * Picks the camera driver for a new context. A factory installed through SetDriverFactory wins;
 * otherwise THT_REALSENSE_DRIVER chooses the built-in synthetic driver, or a playback or v4l2
 * driver created from a shared module loaded with dlopen. Each module is loaded once under a lock,
 * cached by file name and never unloaded. Every failure is thrown as an Error of kind Backend that
 * names rs2_create_context and the API version.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include "compat/realsense/realsense.h"
#include "compat/realsense/syntheticDriver.h"

namespace tarsin::rs {

namespace {

// Function-local statics are created on first use, so they exist before any caller reaches them.
std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

DriverFactory& InstalledFactory() {
  static DriverFactory factory;
  return factory;
}

// A driver that lives in a module of its own (it needs OpenCV).
struct DriverModule {
  const char* file;
  const char* builtPath;  // where the build put it, or null
  const char* create;     // Driver* create(const char* argument)
  const char* what;
};

#ifndef TARSIN_RS_PLAYBACK_MODULE
// Without a build path, only the copy beside the engine library is tried.
#define TARSIN_RS_PLAYBACK_MODULE nullptr
#endif
#ifndef TARSIN_RS_V4L2_MODULE
#define TARSIN_RS_V4L2_MODULE nullptr
#endif
constexpr DriverModule kPlaybackModule{"tarsinRealsensePlayback.so", TARSIN_RS_PLAYBACK_MODULE,
                                       "TarsinRealsense_CreatePlaybackDriver", "playback"};
constexpr DriverModule kV4l2Module{"tarsinRealsenseV4l2.so", TARSIN_RS_V4L2_MODULE, "TarsinRealsense_CreateV4l2Driver",
                                   "v4l2"};

// Only its address matters: dladdr maps it to the file of the shared object holding this code.
void ThisModuleMarker() {}

// The module beside the module holding this code (the engine library), else
// where the build put it. Never unloaded: its drivers' objects may outlive
// any one user.
void* LoadModule(const DriverModule& wanted) {
  // Candidates are tried in order; the first to load wins, and otherwise every dlerror text is
  // joined with "; " into the thrown message.
  std::vector<std::string> candidates;
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&ThisModuleMarker), &info) != 0 && info.dli_fname != nullptr) {
    candidates.push_back((std::filesystem::path(info.dli_fname).parent_path() / wanted.file).string());
  }
  if (wanted.builtPath != nullptr) {
    candidates.push_back(wanted.builtPath);
  }
  std::string reasons;
  for (const std::string& candidate : candidates) {
    // RTLD_NODELETE keeps the module mapped even if a handle is later closed.
    if (void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
      return module;
    }
    const char* reason = dlerror();
    reasons += std::string(reasons.empty() ? "" : "; ") + (reason != nullptr ? reason : candidate);
  }
  throw Error(std::string("the ") + wanted.what + " driver is not available: " + reasons, "rs2_create_context",
              "api_version:" + std::to_string(kApiVersion), Error::Kind::Backend);
}

std::shared_ptr<Driver> OpenFromModule(const DriverModule& wanted, const std::string& argument) {
  static std::mutex mutex;
  static std::map<std::string, void*> modules;
  std::lock_guard lock(mutex);
  // operator[] inserts a null entry, and a throwing LoadModule leaves it null, so a later call
  // tries loading again.
  void*& module = modules[wanted.file];
  if (module == nullptr) {
    module = LoadModule(wanted);
  }
  using Create = Driver*(const char*);
  auto* create = reinterpret_cast<Create*>(dlsym(module, wanted.create));
  if (create == nullptr) {
    throw Error(std::string("the ") + wanted.what + " driver module is damaged", "rs2_create_context",
                "api_version:" + std::to_string(kApiVersion), Error::Kind::Backend);
  }
  // The shared pointer takes ownership of the created object and frees it with delete.
  return std::shared_ptr<Driver>(create(argument.c_str()));
}

}  // namespace

// An empty factory brings back selection by environment variable.
void SetDriverFactory(DriverFactory factory) {
  std::lock_guard lock(FactoryMutex());
  InstalledFactory() = std::move(factory);
}

std::shared_ptr<Driver> OpenDriver() {
  DriverFactory factory;
  {
    std::lock_guard lock(FactoryMutex());
    // The factory is copied under the lock and called outside it, so it may call SetDriverFactory
    // without deadlocking on this non-recursive mutex.
    factory = InstalledFactory();
  }
  if (factory) {
    return factory();
  }
  const char* setting = std::getenv("THT_REALSENSE_DRIVER");
  const std::string_view name = setting != nullptr ? setting : "";
  constexpr std::string_view kPlayback = "playback:";
  constexpr std::string_view kV4l2 = "v4l2:";
  if (name == "synthetic") {
    return std::make_shared<SyntheticDriver>();
  }
  // The prefix must be followed by at least one character; a bare "playback:" reaches the
  // unknown-driver error.
  if (name.substr(0, kPlayback.size()) == kPlayback && name.size() > kPlayback.size()) {
    return OpenFromModule(kPlaybackModule, std::string(name.substr(kPlayback.size())));
  }
  if (name.substr(0, kV4l2.size()) == kV4l2 && name.size() > kV4l2.size()) {
    return OpenFromModule(kV4l2Module, std::string(name.substr(kV4l2.size())));
  }
  const std::string args = "api_version:" + std::to_string(kApiVersion);
  // An unset or empty variable gets the message listing the accepted values instead.
  if (!name.empty()) {
    throw Error("unknown RealSense driver \"" + std::string(name) + "\" (THT_REALSENSE_DRIVER)", "rs2_create_context",
                args, Error::Kind::Backend);
  }
  throw Error(
      "RealSense driver not available: this build has no camera binding; set THT_REALSENSE_DRIVER to \"synthetic\", "
      "\"playback:<path>\" or \"v4l2:<device>\"",
      "rs2_create_context", args, Error::Kind::Backend);
}

}  // namespace tarsin::rs
