#pragma once

// The interface a face-detector plug-in implements, and the records that
// cross it. The plug-in compiles against this very header: the order of the
// virtual functions is the binary contract, so never reorder or insert.

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "common/tarsinExport.h"
#include "headTracking/engine/camera.h"

namespace tarsin::head {

enum tarsin_face_detector_backend_e : int32_t {
  kTarsinFaceDetectorBackendUnknown = 0,
  kTarsinFaceDetectorBackendCPU = 1,
  kTarsinFaceDetectorBackendGPU = 2,
};

// Any value other than CPU and GPU reads as unknown. Inline so that the
// plug-in can name back ends without linking the engine.
inline const char* FaceDetectorBackendToString(tarsin_face_detector_backend_e backend) {
  switch (backend) {
    case kTarsinFaceDetectorBackendCPU:
      return "kTarsinFaceDetectorBackendCPU";
    case kTarsinFaceDetectorBackendGPU:
      return "kTarsinFaceDetectorBackendGPU";
    default:
      return "kTarsinFaceDetectorBackendUnknown";
  }
}

struct DetectedFace {
  struct Eye {
    glm::dvec2 imageCoord{0.0};  // pixel in the frame's first image
    float depth = 0.0f;          // metres

    bool operator==(const Eye&) const = default;
  };

  Eye eyes[2];                     // right eye, then left eye
  glm::vec3 posePosition{0.0f};    // passed through unread
  glm::vec3 poseAngle{0.0f};       // radians; [1] is the yaw

  bool operator==(const DetectedFace&) const = default;
};

// Destroyed only by the plug-in that made it, never through this interface.
class TARSIN_API FaceDetector {
 public:
  // Owned by the detector; valid until its next DetectFaces.
  using Output = std::vector<DetectedFace>;

  virtual int32_t GetMaxNumOfFacesLimit() const = 0;
  virtual int32_t GetMaxNumOfFaces() const = 0;
  virtual void SetMaxNumOfFaces(int32_t maxNumOfFaces) = 0;
  virtual tarsin_face_detector_backend_e GetBackend() = 0;
  virtual void CameraDidChange(const CameraIntrinsics& intrinsics) = 0;
  virtual const Output& DetectFaces(const CameraFrame& frame) = 0;

 protected:
  ~FaceDetector() = default;
};

struct FaceDetectorConfiguration {
  int32_t maxNumOfFaces = 0;  // 0 lets the detector choose
  tarsin_face_detector_backend_e backend = kTarsinFaceDetectorBackendUnknown;
};

// What the engine hands a plug-in's create function.
struct ZolvexDetectorConfiguration {
  const FaceDetectorConfiguration* faceDetector = nullptr;
  std::string logPath;  // empty: the plug-in's default
};

}  // namespace tarsin::head
