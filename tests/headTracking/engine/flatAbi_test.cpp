// The flat interface as a host sees it: the header compiled as C and the
// shared library's exported names.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "headTracking/engine/tarsinHeadTracking.h"

// Defined in the C file built into this test. It returns 0 when its checks pass, 1 when the
// version string differs, and 2 when a null frame does not give the null-handle status.
extern "C" int flatAbiCheckFromC(void);

namespace {

// A nonzero result names the failed step inside flatAbiCheckFromC, while the static offset checks
// in that file fail the build instead.
TEST(FlatAbi, HeaderCompilesAsCAndCallsReachTheLibrary) { EXPECT_EQ(flatAbiCheckFromC(), 0); }

// Pins the sizes and offsets of the records that cross the library boundary. Adding, reordering or
// resizing a field in the header changes one of these numbers and fails here. Each case carries
// its own name, so the output names the record that moved.
TEST(FlatAbi, RecordLayoutsMatchTheInterface) {
  struct Case {
    const char* name;
    size_t actual;
    size_t expected;
  };
  const Case cases[] = {
      {"init args", sizeof(tarsin_head_tracking_engine_init_args_s), 144},
      {"init args logLevel", offsetof(tarsin_head_tracking_engine_init_args_s, logLevel), 20},
      {"init args reserved", offsetof(tarsin_head_tracking_engine_init_args_s, reserved), 24},
      {"hook context", sizeof(tarsin_head_tracking_virtual_face_context_s), 36},
      {"hook context faces", offsetof(tarsin_head_tracking_virtual_face_context_s, virtualFaces), 20},
      {"filter properties", sizeof(tarsin_head_tracking_filter_properties_s), 84},
      {"filter mainFaceScale", offsetof(tarsin_head_tracking_filter_properties_s, mainFaceScale), 48},
      {"filter kalmanA", offsetof(tarsin_head_tracking_filter_properties_s, kalmanA), 60},
      {"result", sizeof(tarsin_head_tracking_result_s), 140},
      {"face", sizeof(tarsin_head_tracking_face_s), 40},
      {"face rawFaceIndex", offsetof(tarsin_head_tracking_face_s, rawFaceIndex), 36},
      {"raw faces", sizeof(tarsin_head_tracking_raw_faces_s), 124},
      {"raw face detectedFaceIndex", offsetof(tarsin_head_tracking_raw_face_s, detectedFaceIndex), 36},
      {"detected faces", sizeof(tarsin_head_tracking_detected_faces_s), 196},
      {"detected eye1Depth", offsetof(tarsin_head_tracking_detected_face_s, eye1Depth), 36},
      {"detected poseAngle", offsetof(tarsin_head_tracking_detected_face_s, poseAngle), 52},
      {"profiling", sizeof(tarsin_head_tracking_profiling_s), 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }
}

TEST(FlatAbi, LibraryExportsEveryFunctionUnmangled) {
  // RTLD_NOW resolves every symbol while loading, so an unresolved dependency fails this open
  // rather than a later call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
  // ENGINE_LIBRARY_PATH is a preprocessor macro, not a runtime setting.
  void* library = dlopen(ENGINE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const char* const names[] = {
      "tarsinHeadTrackingGetVersion",
      "tarsinHeadTrackingEngineInitArgs",
      "tarsinHeadTrackingEngineRelease",
      "tarsinHeadTrackingEngineStartTracking",
      "tarsinHeadTrackingEngineStopTracking",
      "tarsinHeadTrackingEngineSetCameraPosition",
      "tarsinHeadTrackingEngineSetCameraRotation",
      "tarsinHeadTrackingEngineSetCameraTransform",
      "tarsinHeadTrackingEngineSetFilterProperties",
      "tarsinHeadTrackingEngineSetMaxNumOfDetectedFaces",
      "tarsinHeadTrackingEngineSetTrackedEyes",
      "tarsinHeadTrackingEngineGetMaxNumOfDetectedFacesLimit",
      "tarsinHeadTrackingEngineGetLatestFrame",
      "tarsinHeadTrackingFrameGetTrackingResult",
      "tarsinHeadTrackingFrameGetRawFaces",
      "tarsinHeadTrackingFrameGetDetectedFaces",
      "tarsinHeadTrackingFrameGetProfiling",
      "tarsinHeadTrackingFrameRelease",
      "tarsin_log_level_to_string",
  };
  // dlsym finds a name only if it is exported under its plain C spelling, so a function that lost
  // its C linkage shows up as a null lookup here.
  for (const char* name : names) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  dlclose(library);
}

}  // namespace
