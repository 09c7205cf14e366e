#include "headTracking/engine/zolvexDetectorPlugin.h"

#include <cstdlib>
#include <exception>

#include "common/logging.h"
#include "common/paths.h"

namespace tarsin::head {

namespace {

// The folder searched first: the engine's own, unless THT_FACE_DETECTOR_DIR
// names another (tests and demos run a test plug-in from a build whose
// folder holds the real one). A relative folder is taken from the working
// directory now, so the loader and its log lines see one fixed place.
std::filesystem::path EngineFolder() {
  const char* folder = std::getenv("THT_FACE_DETECTOR_DIR");
  if (folder != nullptr && folder[0] != '\0') {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    return error ? std::filesystem::path(folder) : absolute.lexically_normal();
  }
  return ParentFolder(GetLibraryPath());
}

// Owns the detector's plug-in reference. It lets go inside the call, not when
// the control block dies, so a lingering weak_ptr cannot pin the library.
struct PluginDeleter {
  mutable std::shared_ptr<ZolvexDetectorPlugin> plugin;

  void operator()(FaceDetector* detector) const {
    const auto owner = std::move(plugin);
    owner->destroy(detector);
  }
};

}  // namespace

std::string ZolvexDetectorLibraryName(tarsin_face_detector_backend_e backend) {
  const char* word = "cpu";
  if (backend == kTarsinFaceDetectorBackendGPU) {
    word = "gpu";
  } else if (backend != kTarsinFaceDetectorBackendCPU) {
    log::Error("[ZolvexDetectorLoader] unsupported backend: {}. Falling back to CPU.", static_cast<int32_t>(backend));
  }
  return std::string(kZolvexDetectorLibraryStem) + word;
}

ZolvexDetectorPlugin::ZolvexDetectorPlugin(tarsin_face_detector_backend_e backend)
    : ZolvexDetectorPlugin(backend, EngineFolder()) {}

ZolvexDetectorPlugin::ZolvexDetectorPlugin(tarsin_face_detector_backend_e backend,
                                           const std::filesystem::path& primaryFolder)
    : library(ZolvexDetectorLibraryName(backend), primaryFolder),
      create(library, "Plugin_CreateZolvexDetector"),
      destroy(library, "Plugin_DeleteZolvexDetector") {}

std::shared_ptr<FaceDetector> CreateZolvexDetector(const ZolvexDetectorConfiguration& configuration,
                                                   AssetManager* assets) {
  return detail::CreateZolvexDetector(configuration, assets, EngineFolder());
}

bool IsZolvexDetectorBackendSupported(tarsin_face_detector_backend_e backend) {
  return detail::IsZolvexDetectorBackendSupported(backend, EngineFolder());
}

uint32_t GetSupportedFaceDetectorBackends() {
  static const uint32_t supported = detail::ProbeSupportedFaceDetectorBackends(EngineFolder());
  return supported;
}

namespace detail {

std::shared_ptr<FaceDetector> CreateZolvexDetector(const ZolvexDetectorConfiguration& configuration,
                                                   AssetManager* assets,
                                                   const std::filesystem::path& primaryFolder) {
  try {
    const auto backend =
        configuration.faceDetector != nullptr ? configuration.faceDetector->backend : kTarsinFaceDetectorBackendUnknown;
    auto plugin = std::make_shared<ZolvexDetectorPlugin>(backend, primaryFolder);
    FaceDetector* detector = plugin->create(configuration, assets);
    if (detector == nullptr) {
      return nullptr;  // the plug-in reports its own failure
    }
    // Should this allocation fail, the deleter still runs on the detector.
    return std::shared_ptr<FaceDetector>(detector, PluginDeleter{std::move(plugin)});
  } catch (const std::exception& e) {
    log::Error("[ZolvexDetectorLoader] Failed to load: {}", e.what());
  } catch (...) {
    // A create function must not throw; if one does, the engine's control
    // thread must still not see it.
    log::Error("[ZolvexDetectorLoader] Failed to load: {}", "unknown exception");
  }
  return nullptr;
}

bool IsZolvexDetectorBackendSupported(tarsin_face_detector_backend_e backend,
                                      const std::filesystem::path& primaryFolder) {
  try {
    ZolvexDetectorPlugin plugin(backend, primaryFolder);
    return true;
  } catch (const std::exception& e) {
    log::Debug("[ZolvexDetectorLoader] {} backend is not supported: {}", FaceDetectorBackendToString(backend),
               e.what());
  }
  return false;
}

uint32_t ProbeSupportedFaceDetectorBackends(const std::filesystem::path& primaryFolder) {
  uint32_t supported = 0;
  for (const auto backend : {kTarsinFaceDetectorBackendCPU, kTarsinFaceDetectorBackendGPU}) {
    if (IsZolvexDetectorBackendSupported(backend, primaryFolder)) {
      supported |= static_cast<uint32_t>(backend);
    }
  }
  return supported;
}

}  // namespace detail

}  // namespace tarsin::head
