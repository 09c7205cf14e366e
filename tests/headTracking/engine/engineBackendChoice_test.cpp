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

#if !EXPECT_NO_PLUGIN
// Only the CPU plug-in exists here. A switch to the GPU back end used to be
// written into the configuration before the detector was tried, so a lazy
// engine, which makes its detector at each start, failed every start after.
TEST(EngineBackendChoice, ABackEndWhoseDetectorCannotBeMadeChangesNothing) {
  struct Case {
    const char* name;
    bool lazy;
    bool tracking;
  };
  const Case cases[] = {
      {"eager, stopped", false, false},
      {"eager, tracking", false, true},
      {"lazy, before its first start", true, false},
      {"lazy, tracking", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto platform = Platform::Create({});
    FrameAdapter adapter(nullptr, true);
    SharedCameraSink sink;
    EngineInitArgs args;
    args.configuration.initializeFaceDetectorLazily = c.lazy;
    args.platform = platform.get();
    args.frameAdapter = &adapter;
    args.sharedCameraSink = &sink;
    Engine engine(args);
    if (c.tracking) {
      ASSERT_TRUE(engine.StartTracking());
    }
    const auto before = engine.GetFaceDetectorBackend();

    EXPECT_FALSE(engine.SetFaceDetectorBackend(kTarsinFaceDetectorBackendGPU));
    EXPECT_EQ(engine.GetConfiguration().faceDetector.backend, kTarsinFaceDetectorBackendCPU);
    EXPECT_EQ(engine.GetFaceDetectorBackend(), before);

    // A lazy engine lets its detector go when it stops and makes one anew
    // from the configuration when it starts.
    engine.StopTracking();
    EXPECT_TRUE(engine.StartTracking());
    EXPECT_EQ(engine.GetFaceDetectorBackend(), kTarsinFaceDetectorBackendCPU);
    EXPECT_FALSE(engine.HasTrackingFailed());
  }
}
#endif

}  // namespace
}  // namespace tarsin::head
