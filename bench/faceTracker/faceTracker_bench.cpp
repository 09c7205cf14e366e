// One FaceTracker::Update per iteration on a 30 fps stream of 1 or 3 faces
// that drift a little every frame, so association, filtering and ordering
// all do real work.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "headTracking/engine/sharedCamera.h"
#include "tools/common/trackerFixtures.h"

namespace tarsin::head {
namespace {

void BM_FaceTrackerUpdate(benchmark::State& state) {
  const int faceCount = static_cast<int>(state.range(0));
  test::TrackerHarness h(/*depthCamera=*/false);
  const ImageDesc image{test::kImageSize, test::kImageSize, 0, nullptr};

  // Precompute a loop of frames so the measurement is the tracker alone.
  constexpr int kLoop = 64;
  std::vector<FaceDetector::Output> outputs(kLoop);
  for (int f = 0; f < kLoop; ++f) {
    const float wobble = 5.0f * std::sin(f * 0.2f);
    for (int i = 0; i < faceCount; ++i) {
      outputs[f].push_back(h.FaceAt({-200.0f + 200.0f * i + wobble, wobble, 600.0f + 150.0f * i}, 0.05f));
    }
  }

  double ms = 0.0;
  int f = 0;
  for (auto _ : state) {
    const TrivialCameraFrame frame(image, {Timestamp::Space::System, ms});
    h.tracker->Update(outputs[f], frame, 0.0f);
    benchmark::DoNotOptimize(h.tracker->faces().data);
    ms += 33.3;
    f = (f + 1) % kLoop;
  }
  state.counters["faces"] = static_cast<double>(h.tracker->faces().size());
}
BENCHMARK(BM_FaceTrackerUpdate)->Arg(1)->Arg(3);

}  // namespace
}  // namespace tarsin::head
