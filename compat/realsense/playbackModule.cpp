// The playback driver lives in a module of its own, loaded only when asked
// for: reading images and videos drags in a large part of OpenCV, which the
// engine and every program built on it should not load for nothing.

#include "compat/realsense/playbackDriver.h"

// Throws Error when there is nothing to play back.
extern "C" __attribute__((visibility("default"))) tarsin::rs::Driver* TarsinRealsense_CreatePlaybackDriver(
    const char* source) {
  return new tarsin::rs::PlaybackDriver(tarsin::rs::PlaybackOptions{source});
}
