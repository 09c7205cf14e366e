#pragma once

// A host of the real face-detector plug-in: loads it with dlopen as the
// engine does, and hands it resources from a folder of the test's choice.

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/assetManager.h"
#include "headTracking/engine/camera.h"
#include "headTracking/engine/faceDetector.h"
#include "support/tempDir.h"

namespace tarsin::head::testing {

inline const std::filesystem::path kBinDir = TARSIN_BIN_DIR;
inline const std::filesystem::path kPluginFile = kBinDir / "tarsinHeadTrackingZolvexDetectorcpu.so";
inline const std::filesystem::path kResourcesDir = kBinDir / "assets" / "zolvex_resources";

using CreateFunction = FaceDetector*(const ZolvexDetectorConfiguration&, AssetManager*);
using DeleteFunction = void(FaceDetector*);

class LoadedPlugin {
 public:
  explicit LoadedPlugin(const std::filesystem::path& file = kPluginFile)
      : handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      const char* error = dlerror();
      throw std::runtime_error(error != nullptr ? error : "dlopen failed");
    }
    create = reinterpret_cast<CreateFunction*>(dlsym(handle_, "Plugin_CreateZolvexDetector"));
    destroy = reinterpret_cast<DeleteFunction*>(dlsym(handle_, "Plugin_DeleteZolvexDetector"));
  }
  ~LoadedPlugin() { dlclose(handle_); }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  struct Deleter {
    DeleteFunction* destroy;
    void operator()(FaceDetector* detector) const { destroy(detector); }
  };
  using Detector = std::unique_ptr<FaceDetector, Deleter>;

  Detector Create(int32_t maxNumOfFaces, AssetManager* assets, const std::string& logPath = {}) {
    const FaceDetectorConfiguration faceDetector{maxNumOfFaces, kTarsinFaceDetectorBackendCPU};
    ZolvexDetectorConfiguration configuration{&faceDetector, logPath};
    return Detector(create(configuration, assets), Deleter{destroy});
  }

  CreateFunction* create = nullptr;
  DeleteFunction* destroy = nullptr;

 private:
  void* handle_;
};

// Resources from one folder, whatever the asset's module.
class FolderAssets final : public AssetManager {
 public:
  explicit FolderAssets(std::filesystem::path folder) : folder_(std::move(folder)) {}
  AssetData Read(const std::string&, AssetSearchOptions*) override { throw std::runtime_error("not used"); }
  std::string ReadText(const std::string&, AssetSearchOptions*) override { throw std::runtime_error("not used"); }
  std::filesystem::path GetAssetPath(const std::string& name, AssetSearchOptions* options) override {
    if (options != nullptr) {
      options->searchRoot = folder_;
    }
    return folder_ / name;
  }

 private:
  std::filesystem::path folder_;
};

// A copy of the built resources that a test may spoil.
inline std::filesystem::path CopyResources(const tarsin::testing::TempDir& dir) {
  const auto copy = dir / "zolvex_resources";
  std::filesystem::copy(kResourcesDir, copy, std::filesystem::copy_options::recursive);
  return copy;
}

// The plug-in and its library linked into a folder of their own, with the
// built resources, so that what the plug-in writes beside itself stays there.
inline std::filesystem::path LinkPluginInto(const tarsin::testing::TempDir& dir) {
  namespace fs = std::filesystem;
  fs::create_symlink(kPluginFile, dir / kPluginFile.filename());
  for (const auto& entry : fs::directory_iterator(kBinDir)) {
    if (entry.path().filename().string().rfind("libzolvex.so", 0) == 0) {
      fs::create_symlink(entry.path(), dir / entry.path().filename());
    }
  }
  fs::create_directories(dir / "assets");
  fs::create_directory_symlink(kResourcesDir, dir / "assets" / "zolvex_resources");
  return dir / kPluginFile.filename();
}

// A 640x480 camera with the principal point in the middle.
inline CameraIntrinsics Intrinsics640() {
  CameraIntrinsics intrinsics;
  intrinsics.width = 640;
  intrinsics.height = 480;
  intrinsics.ppx = 320.0f;
  intrinsics.ppy = 240.0f;
  intrinsics.fx = 600.0f;
  intrinsics.fy = 600.0f;
  return intrinsics;
}

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarsin::head::testing
