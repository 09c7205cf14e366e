#pragma once

// The interface a face-detector plug-in implements; the records that cross
// it are in headTracking/common/detectionTypes.h. The plug-in compiles
// against this very header: the order of the virtual functions is the binary
// contract, so never reorder or insert.

#include <cstdint>
#include <vector>

#include "common/tarsinExport.h"
#include "headTracking/common/detectionTypes.h"
#include "headTracking/engine/camera.h"

namespace tarsin::head {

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

}  // namespace tarsin::head
