// The engine's own cost per frame on the host's thread: configuration check,
// the copy of the detections, tracking, the frame record and the adapter, with
// the detector's time taken out (it is the plug-in's, measured elsewhere).
//
// Run: THT_FACE_DETECTOR_DIR=build/tests build/bench/engine_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "common/platform.h"
#include "headTracking/common/frameAdapter.h"
#include "headTracking/engine/engine.h"
#include "compat/realsense/fakeFaceCodec.h"

namespace {

using namespace tarsin;
using namespace tarsin::head;
namespace fakeface = tarsin::testing::fakeface;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fine-grained clock, so the detection's share can be taken out.
class SteadyPlatform final : public Platform {
 public:
  int64_t Now() override { return SteadyNs(); }
};

fakeface::Face FaceAt(double x, float depth) {
  fakeface::Face face;
  face.eyes[0] = {{x - 20.0, 240.0}, depth};
  face.eyes[1] = {{x + 20.0, 240.0}, depth};
  return face;
}

void BM_EngineFrame(benchmark::State& state) {
  const int numFaces = static_cast<int>(state.range(0));
  auto logging = Platform::Create(PlatformInitArgs{7});  // logging off
  SteadyPlatform platform;
  FrameProfiling last;
  FrameAdapter adapter([&](const Frame& frame) { last = frame.profiling(); }, true);
  SharedCameraSink sink;
  EngineInitArgs args;
  args.platform = &platform;
  args.frameAdapter = &adapter;
  args.sharedCameraSink = &sink;
  args.configuration.enableProfiling = true;
  std::unique_ptr<Engine> engine;
  try {
    engine = std::make_unique<Engine>(args);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());  // THT_FACE_DETECTOR_DIR must name the test plug-in's folder
    return;
  }
  engine->StartTracking();
  CameraIntrinsics intrinsics;
  intrinsics.width = kWidth;
  intrinsics.height = kHeight;
  intrinsics.ppx = 320.0f;
  intrinsics.ppy = 240.0f;
  intrinsics.fx = intrinsics.fy = 500.0f;
  sink.onIntrinsics(intrinsics);

  std::vector<fakeface::Face> faces;
  for (int i = 0; i < numFaces; ++i) {
    faces.push_back(FaceAt(160.0 + 150.0 * i, 0.5f + 0.2f * static_cast<float>(i)));
  }
  std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight, 0);
  fakeface::Encode(faces, image.data(), image.size());
  const ImageDesc desc{kWidth, kHeight, 0, image.data()};

  double ms = 0.0;
  for (auto _ : state) {
    ms += 1000.0 / 90.0;
    const int64_t start = SteadyNs();
    sink.onFrame(desc, Timestamp{Timestamp::Space::System, ms});
    const int64_t total = SteadyNs() - start;
    const int64_t detection = last.faceDetectorEndTime - last.faceDetectorStartTime;
    state.SetIterationTime(static_cast<double>(total - detection) * 1e-9);
  }
  state.counters["faces"] = numFaces;
}
BENCHMARK(BM_EngineFrame)->Arg(1)->Arg(3)->UseManualTime();

}  // namespace
