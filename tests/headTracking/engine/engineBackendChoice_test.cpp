// Built twice, each copy in a folder of its own: one beside only the CPU test
// plug-in, one where no plug-in exists. The engine looks for plug-ins beside
// the module that holds its code, here the test executable.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/platform.h"
#include "headTracking/engine/engine.h"

namespace tarsin::head {
namespace {

TEST(EngineBackendChoice, UnknownBackendBecomesTheFirstThatLoads) {
  auto platform = Platform::Create({});
  FrameAdapter adapter(nullptr, true);
  SharedCameraSink sink;
  EngineInitArgs args;
  args.platform = platform.get();
  args.frameAdapter = &adapter;
  args.sharedCameraSink = &sink;
#if EXPECT_NO_PLUGIN
  try {
    Engine engine(args);
    ADD_FAILURE() << "constructed without a plug-in";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(),
                ::testing::StartsWith("No supported face detector backends has been found. Check package integrity."));
  }
#else
  Engine engine(args);
  EXPECT_EQ(engine.GetConfiguration().faceDetector.backend, kTarsinFaceDetectorBackendCPU);
  EXPECT_EQ(engine.GetFaceDetectorBackend(), kTarsinFaceDetectorBackendCPU);
#endif
}

}  // namespace
}  // namespace tarsin::head
