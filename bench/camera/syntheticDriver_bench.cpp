// Cost of one synthetic frame set in the default camera mode: the driver must
// keep up with 90 frames per second with room to spare.

#include <benchmark/benchmark.h>

#include "compat/realsense/syntheticDriver.h"

namespace {

void BM_SyntheticFrameSet(benchmark::State& state) {
  tarsin::rs::SyntheticDriver driver({.paced = false});
  auto pipeline = driver.CreatePipeline(tarsin::rs::kApiVersion);
  tarsin::rs::Config config;
  config.EnableStream(tarsin::rs::Stream::Depth);
  config.EnableStream(tarsin::rs::Stream::Infrared, -1, 848, 480, tarsin::rs::Format::Y8, 90);
  pipeline->Start(config);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pipeline->WaitForFrames(1000));
  }
}
BENCHMARK(BM_SyntheticFrameSet)->Unit(benchmark::kMillisecond);

}  // namespace
