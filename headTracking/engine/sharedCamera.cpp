#include "headTracking/engine/sharedCamera.h"

#include <cmath>

#include "common/logging.h"

namespace tarsin::head {

SharedCamera::SharedCamera(Listener* listener, SharedCameraSink* sink) : listener_(listener), sink_(sink) {
  sink_->onFrame = [this](const ImageDesc& image, Timestamp timestamp) { HandleFrame(image, timestamp); };
  sink_->onIntrinsics = [this](const CameraIntrinsics& intrinsics) { HandleIntrinsics(intrinsics); };
}

SharedCamera::~SharedCamera() {
  sink_->onFrame = nullptr;
  sink_->onIntrinsics = nullptr;
}

bool SharedCamera::IsUsable(const ImageDesc& image, Timestamp timestamp) {
  const bool rightAngle =
      image.rotation == 0 || image.rotation == 90 || image.rotation == 180 || image.rotation == 270;
  // A negative time would read as "no previous frame" to the tracker forever.
  return image.data != nullptr && image.width > 0 && image.height > 0 && rightAngle &&
         std::isfinite(timestamp.ms) && timestamp.ms >= 0.0;
}

void SharedCamera::HandleFrame(const ImageDesc& image, Timestamp timestamp) {
  if (!IsUsable(image, timestamp)) {
    // Warn once per run of bad frames, so a broken host does not flood the log.
    if (droppedInARow_++ == 0) {
      log::Warn("[SharedCamera] invalid frame dropped: {} at {}", image, timestamp);
    } else {
      log::Debug("[SharedCamera] invalid frame dropped: {} at {}", image, timestamp);
    }
    return;
  }
  droppedInARow_ = 0;
  TrivialCameraFrame frame(image, timestamp);
  listener_->OnCameraFrameAvailable(this, frame);
}

void SharedCamera::HandleIntrinsics(const CameraIntrinsics& intrinsics) {
  listener_->OnCameraIntrinsicsChange(this, intrinsics);
}

}  // namespace tarsin::head
