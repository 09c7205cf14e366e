// The webcam driver lives in a module of its own, loaded only when asked for:
// the capture library brings OpenCV along.

#include "compat/realsense/v4l2Driver.h"

// Throws Error for a bad setting.
extern "C" __attribute__((visibility("default"))) tarsin::rs::Driver* TarsinRealsense_CreateV4l2Driver(
    const char* device) {
  return new tarsin::rs::V4l2Driver(tarsin::rs::V4l2Options::FromEnvironment(device));
}
