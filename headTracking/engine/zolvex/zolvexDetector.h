#pragma once

// The face detector the plug-in gives the engine: the eye-tracking library's
// face and head-pose detectors behind the engine's FaceDetector interface.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "headTracking/engine/faceDetector.h"
#include "headTracking/engine/zolvex/zolvexDetectorSupport.h"
#include "headTracking/engine/zolvex/zolvexWrapper.h"

namespace tarsin {
class AssetManager;
}

namespace tarsin::head {

inline constexpr const char* kZolvexDetectorVersion = "unknown";
inline constexpr const char* kZolvexDetectorBackendName = "cpu";

// "assets/zolvex_resources" beside the eye-tracking library, checked with
// HasZolvexResourceFiles; throws Exception when it does not qualify.
std::string SetupZolvexResources(AssetManager* assets);

class ZolvexDetector final : public FaceDetector {
 public:
  // Throws Exception when the resources are missing or the library cannot
  // be set up.
  ZolvexDetector(const ZolvexDetectorConfiguration& configuration, AssetManager* assets);
  ~ZolvexDetector();

  ZolvexDetector(const ZolvexDetector&) = delete;
  ZolvexDetector& operator=(const ZolvexDetector&) = delete;

  int32_t GetMaxNumOfFacesLimit() const override;
  int32_t GetMaxNumOfFaces() const override;
  void SetMaxNumOfFaces(int32_t maxNumOfFaces) override;
  tarsin_face_detector_backend_e GetBackend() override;
  void CameraDidChange(const CameraIntrinsics& intrinsics) override;
  const Output& DetectFaces(const CameraFrame& frame) override;

 private:
  void ApplyMaxNumOfFaces();

  int32_t maxNumOfFaces_ = kZolvexMaxNumOfFacesLimit;
  std::string resourcesPath_;
  std::unique_ptr<ZolvexWrapperContext, ZolvexWrapperContextDeleter> context_;
  std::vector<WrapperFace> faces_;
  Output output_;
};

}  // namespace tarsin::head
