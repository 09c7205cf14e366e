// Runs with LD_LIBRARY_PATH naming the folder of one CPU test plug-in.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "headTracking/engine/zolvexDetectorPlugin.h"
#include "support/fakeFaceDetector/fakeDetector.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin::head {
namespace {

// Loads the CPU plug-in with an empty folder as its location. The direct load fails and logs
// exactly one warning, and the plug-in retries through the loader's search path. The library under
// SEARCH_PATH_FOLDER ends up loaded, no error is logged, and the last debug line reports success.
TEST(PluginSearchPath, FallsBackToTheLoaderSearchPathWithOneWarning) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  // The dynamic loader reads LD_LIBRARY_PATH when the process starts, so setting it from inside
  // the test would come too late; without it the test skips rather than fails.
  if (path == nullptr || std::string(path).find(SEARCH_PATH_FOLDER) == std::string::npos) {
    GTEST_SKIP() << "needs LD_LIBRARY_PATH=" SEARCH_PATH_FOLDER " from the start (run it through ctest)";
  }
  testing::TempDir empty("no-plugins");
  testing::ScopedLogCapture capture;
  {
    // The library must be checked while the plug-in still exists; the block then ends the plug-in
    // before the log is inspected.
    ZolvexDetectorPlugin plugin(kTarsinFaceDetectorBackendCPU, empty.path());
    EXPECT_TRUE(testing::IsLibraryLoaded(SEARCH_PATH_FOLDER "/tarsinHeadTrackingZolvexDetectorcpu.so"));
  }
  EXPECT_EQ(capture.sink().Texts(spdlog::level::warn),
            std::vector<std::string>{"[Plugin] Failed to load library at path \"" +
                                     (empty.path() / "tarsinHeadTrackingZolvexDetectorcpu.so").string() +
                                     "\". Looking in PATH."});
  EXPECT_TRUE(capture.sink().Texts(spdlog::level::err).empty());
  const auto debug = capture.sink().Texts(spdlog::level::debug);
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.back(), "[Plugin] Successfully loaded library \"tarsinHeadTrackingZolvexDetectorcpu\"");
}

}  // namespace
}  // namespace tarsin::head
