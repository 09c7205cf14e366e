#pragma once

// The two camera interfaces the engine sees. The records they hand over
// live below the engine, in headTracking/common/detectionTypes.h.

#include <string>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "common/tarsinExport.h"
#include "headTracking/common/detectionTypes.h"

namespace tarsin::head {

class CameraFrame;

class TARSIN_API Camera {
 public:
  // Receives a camera's frames and intrinsics on the camera's own thread.
  class Listener {
   public:
    virtual void OnCameraFrameAvailable(Camera* camera, const CameraFrame& frame) = 0;
    virtual void OnCameraIntrinsicsChange(Camera* camera, const CameraIntrinsics& intrinsics) = 0;
    // The device is gone and capture has ended for good: no frame follows
    // until the camera is made anew. `reason` is what StartCapture would
    // now throw.
    virtual void OnCameraLost(Camera* /*camera*/, const std::string& /*reason*/) {}

   protected:
    ~Listener() = default;
  };

  virtual ~Camera() = default;
  virtual void StartCapture() = 0;
  virtual void StopCapture() = 0;
  virtual int GetFps() = 0;
  virtual bool SetFps(int fps) = 0;  // true when the new rate was applied
  virtual Slice<const int> GetSupportedFps() = 0;
  // True once the device is gone and capture has ended for good: the owner
  // must make the camera anew. A camera that cannot lose its device never is.
  virtual bool IsLost() const { return false; }
};

// One captured frame; valid only during the listener call that hands it over.
class TARSIN_API CameraFrame {
 public:
  virtual ~CameraFrame() = default;
  virtual Timestamp timestamp() const = 0;
  virtual Slice<const ImageDesc> imageDescs() const = 0;
  // The geometric operations return false and leave their outputs alone when
  // the camera has no depth; callers then use the pinhole intrinsics.
  virtual bool GetDepth(const glm::dvec2& pixel, float* depthMetres) const = 0;
  virtual bool DeprojectPixelToPoint(const glm::dvec2& pixel, float depthMetres, glm::vec3* pointMetres) const = 0;
  virtual bool ProjectPointToPixel(const glm::vec3& pointMetres, glm::dvec2* pixel, float* depthMetres) const = 0;
};

}  // namespace tarsin::head
