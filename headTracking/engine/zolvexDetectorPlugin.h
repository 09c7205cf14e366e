#pragma once

// Face detectors come from a plug-in library chosen by back end:
// "tarsinHeadTrackingZolvexDetector" + "cpu" or "gpu" + ".so", looked for in
// the engine's folder (or $THT_FACE_DETECTOR_DIR), then by bare name.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/plugin.h"
#include "common/tarsinExport.h"
#include "headTracking/common/detectionTypes.h"

namespace tarsin {
class AssetManager;
}

namespace tarsin::head {

class FaceDetector;

inline constexpr const char* kZolvexDetectorLibraryStem = "tarsinHeadTrackingZolvexDetector";

using CreateZolvexDetectorFunction = FaceDetector*(const ZolvexDetectorConfiguration&, AssetManager*);
using DeleteZolvexDetectorFunction = void(FaceDetector*);

// The library name for a back end; anything but CPU and GPU logs an error
// and gives the CPU library.
TARSIN_API std::string ZolvexDetectorLibraryName(tarsin_face_detector_backend_e backend);

// One loaded plug-in with its two entry points. Held by shared pointer, one
// reference per living detector it made.
class TARSIN_API ZolvexDetectorPlugin {
 public:
  explicit ZolvexDetectorPlugin(tarsin_face_detector_backend_e backend);
  ZolvexDetectorPlugin(tarsin_face_detector_backend_e backend, const std::filesystem::path& primaryFolder);

  PluginLibrary library;
  PluginFunction<CreateZolvexDetectorFunction> create;
  PluginFunction<DeleteZolvexDetectorFunction> destroy;
};

// A new detector whose deleter calls the plug-in's delete function and keeps
// the library loaded until then; empty on any failure.
TARSIN_API std::shared_ptr<FaceDetector> CreateZolvexDetector(const ZolvexDetectorConfiguration& configuration,
                                                              AssetManager* assets);

// Loads and unloads the back end's plug-in.
TARSIN_API bool IsZolvexDetectorBackendSupported(tarsin_face_detector_backend_e backend);

// Bit mask of the back ends whose plug-in loads (CPU 1, GPU 2). Probed once
// per process: plug-ins do not appear while it runs, and every probe would
// load and unload a plug-in with all its dependencies.
TARSIN_API uint32_t GetSupportedFaceDetectorBackends();

// The same, with the folder searched first given explicitly and no caching.
namespace detail {
TARSIN_API std::shared_ptr<FaceDetector> CreateZolvexDetector(const ZolvexDetectorConfiguration& configuration,
                                                              AssetManager* assets,
                                                              const std::filesystem::path& primaryFolder);
TARSIN_API bool IsZolvexDetectorBackendSupported(tarsin_face_detector_backend_e backend,
                                                 const std::filesystem::path& primaryFolder);
TARSIN_API uint32_t ProbeSupportedFaceDetectorBackends(const std::filesystem::path& primaryFolder);
}  // namespace detail

}  // namespace tarsin::head
