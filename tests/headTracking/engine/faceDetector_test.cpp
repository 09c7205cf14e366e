/*
 * Checks at compile time that FaceDetector is abstract and cannot be destroyed through its own
 * type. It then checks that FaceDetectorBackendToString maps 1 and 2 to the CPU and GPU names, and
 * maps 0, 3 and -1 to the Unknown name.
 */
#include "headTracking/engine/faceDetector.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace tarsin::head {
namespace {

// Only the plug-in that made a detector may destroy it.
static_assert(std::is_abstract_v<FaceDetector>);
static_assert(!std::is_destructible_v<FaceDetector>);

TEST(FaceDetectorBackend, NamesCpuAndGpuAndEverythingElseIsUnknown) {
  struct Case {
    int32_t value;
    const char* name;
  } cases[] = {
      {1, "kTarsinFaceDetectorBackendCPU"},     {2, "kTarsinFaceDetectorBackendGPU"},
      {0, "kTarsinFaceDetectorBackendUnknown"}, {3, "kTarsinFaceDetectorBackendUnknown"},
      {-1, "kTarsinFaceDetectorBackendUnknown"},
  };
  for (const Case& c : cases) {
    // The raw value is streamed into the failure message, so a mismatch names the case that
    // failed.
    EXPECT_STREQ(FaceDetectorBackendToString(static_cast<tarsin_face_detector_backend_e>(c.value)), c.name)
        << c.value;
  }
}

}  // namespace
}  // namespace tarsin::head
