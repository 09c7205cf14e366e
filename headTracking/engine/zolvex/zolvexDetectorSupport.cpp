#include "headTracking/engine/zolvex/zolvexDetectorSupport.h"

#include <cerrno>
#include <cmath>
#include <system_error>

namespace tarsin::head {

namespace fs = std::filesystem;

namespace {

// Tested in this order; the first one missing ends the test.
constexpr const char* kRequiredResourceFiles[] = {"blink_detector_model", "morvane_config", "face_model_a"};

}  // namespace

int32_t ClampMaxNumOfFaces(int32_t requested) {
  return requested >= 1 && requested <= kZolvexMaxNumOfFacesLimit ? requested : kZolvexMaxNumOfFacesLimit;
}

bool HasZolvexResourceFiles(const fs::path& folder) {
  std::error_code ec;
  const bool isFolder = fs::is_directory(folder, ec);
  if (ec) {
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) {
      return false;
    }
    throw fs::filesystem_error("cannot look at the resource folder", folder, ec);
  }
  if (!isFolder) {
    return false;
  }
  for (const char* name : kRequiredResourceFiles) {
    if (!fs::exists(folder / name)) {
      return false;
    }
  }
  return true;
}

void RotateEyeToFrame(const CameraFrame& frame, const double eyeCenter[2], DetectedFace::Eye* eye) {
  const auto descs = frame.imageDescs();
  const ImageDesc desc = descs.empty() ? ImageDesc{} : descs[0];
  const double w = desc.width;
  const double h = desc.height;
  const double x = eyeCenter[0];
  const double y = eyeCenter[1];
  switch (desc.rotation) {
    case 90:
      eye->imageCoord = {y, h - x};
      break;
    case 180:
      eye->imageCoord = {w - x, h - y};
      break;
    case 270:
      eye->imageCoord = {w - y, x};
      break;
    default:
      eye->imageCoord = {x, y};
      break;
  }
  // A turned coordinate may fall outside the image (90 and 270 degrees on a
  // wide image); the frame is never asked about such a pixel.
  const glm::dvec2& p = eye->imageCoord;
  eye->depth = 0.0f;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) {
    return;
  }
  float depth = 0.0f;
  if (frame.GetDepth(p, &depth)) {
    eye->depth = depth;
  }
}

}  // namespace tarsin::head
