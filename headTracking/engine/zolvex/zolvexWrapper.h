#pragma once

// The thin layer between the detector and the eye-tracking library's class
// interface. Its entry points never throw: they catch and log every failure
// of the library and report it as -1, so a bad frame costs one frame.

#include <cstdint>

#include "headTracking/engine/camera.h"

namespace tarsin::head {

// Holds the library objects; defined with the wrapper so that only it sees
// the library's headers.
struct ZolvexWrapperContext;

struct ZolvexWrapperContextDeleter {
  void operator()(ZolvexWrapperContext* context) const;
};

struct WrapperInitArgs {
  const char* resourcesPath = nullptr;
  const char* logPath = nullptr;  // null or empty: the library keeps its console logger
};

// One camera image: an 8-bit grey plane, rows back to back.
struct WrapperImage {
  const uint8_t* pixels = nullptr;
  double timestampMs = 0.0;
  int32_t width = 0;
  int32_t height = 0;
};

struct WrapperFace {
  float headPosition[3] = {};  // mm, camera frame
  float headAngles[3] = {};    // rotation vector, radians
  double eyeCenters[2][2] = {};  // pixels: eye side 0, then eye side 1; x then y
};

// 0 with the new context in *context, or -1 with null there.
int tarsinZolvexWrapperInit(const WrapperInitArgs* args, ZolvexWrapperContext** context);

// Faces written to `faces` (at most the context's maximum number of faces),
// or -1 on failure and while there is no camera model or no face detector.
int tarsinZolvexWrapperDetectFaces(ZolvexWrapperContext* context, const WrapperImage* image, WrapperFace* faces);

// Replaces the library face detector by one for `maxNumOfFaces`; on failure
// the context is left without one and -1 is returned.
int RecreateFaceDetector(ZolvexWrapperContext* context, uint32_t maxNumOfFaces, const char* resourcesPath);

// Takes the camera model for later detections.
void tarsinZolvexWrapperSetCamera(ZolvexWrapperContext* context, const CameraIntrinsics& intrinsics);

// An address inside the eye-tracking library, to find its folder by.
const void* tarsinZolvexWrapperLibraryAddress();

// Call only from a catch block: logs the exception in flight at error level,
// naming the failed entry.
void LogZolvexException(const char* entry);

}  // namespace tarsin::head
