#pragma once

#include "headTracking/common/frame.h"

namespace tarsin::head::test {

// A frame whose every field is derived from `n`, so a reader can tell whether
// a copy mixes fields of two frames. n also sets the list lengths (1 to 3).
inline BufferedFrame NumberedFrame(int n) {
  BufferedFrame frame;
  const float f = static_cast<float>(n);
  const int count = n % 3 + 1;
  for (int i = 0; i < count; ++i) {
    frame.data.faces.push_back(Face{{glm::vec3(f, f, i), glm::vec3(f)}, glm::vec3(f), i});
    frame.data.rawFaces.push_back(RawFace{glm::vec3(f), glm::vec3(f), glm::vec3(f), i});
    DetectedFace detected;
    detected.eyes[0] = {{f, f}, f};
    detected.eyes[1] = {{f, f}, f};
    frame.data.detectedFaces.push_back(detected);
  }
  frame.data.timestamp = {Timestamp::Space::System, static_cast<double>(n)};
  frame.data.trackingStarted = n % 2 == 1;
  frame.data.status = n;
  frame.data.profiling = {n, n + 1, n + 2, n + 3};
  return frame;
}

}  // namespace tarsin::head::test
