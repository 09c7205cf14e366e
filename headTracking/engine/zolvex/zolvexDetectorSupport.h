#pragma once

// The detector's arithmetic and checks that need nothing of the library.

#include <cstdint>
#include <filesystem>

#include "headTracking/engine/faceDetector.h"

namespace tarsin::head {

inline constexpr int32_t kZolvexMaxNumOfFacesLimit = 3;

// Values outside 1..limit give the limit.
int32_t ClampMaxNumOfFaces(int32_t requested);

// Whether `folder` is a directory holding the library's required resource
// files. A folder that does not exist is false; any other failure to look at
// it throws std::filesystem::filesystem_error.
bool HasZolvexResourceFiles(const std::filesystem::path& folder);

// Eye centre found in the unrotated image, turned into the frame's
// orientation (the frame's first image gives width, height and rotation),
// with its depth from the frame. Coordinates outside the image get depth 0
// without asking the frame.
void RotateEyeToFrame(const CameraFrame& frame, const double eyeCenter[2], DetectedFace::Eye* eye);

}  // namespace tarsin::head
