// Time per camera frame of the whole road at 640x480: a frame pushed into
// the engine through the shared camera, the real plug-in with the
// eye-tracking library, the tracker, the frame adapter, and the wire
// message the service would publish, serialised. ZeroMQ's hand-over to the
// relay thread is left out (see service_latency_bench).
//
//   photo    the photograph moving across the image, found by the real
//            landmark detector (dlib)
//   scripted a generated scene answered by the scripted landmark detector:
//            the road's own cost without face finding
//
// Run: build/bench/plugin_road_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/logging.h"
#include "common/platform.h"
#include "headTracking/engine/engine.h"
#include "headTracking/service/proto/service.pb.h"
#include "headTracking/service/windows/ipc/ipcCommonPrivate.h"

namespace {

using namespace tarsin;
using namespace tarsin::head;
namespace fs = std::filesystem;

std::vector<cv::Mat> LoadFrames(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".png") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<cv::Mat> frames;
  for (const auto& file : files) {
    frames.push_back(cv::imread(file.string(), cv::IMREAD_GRAYSCALE));
  }
  return frames;
}

void Road(benchmark::State& state, const fs::path& scene, bool scripted, float focal) {
  const auto frames = LoadFrames(scene / "frames");
  if (frames.empty() || frames[0].cols != 640 || frames[0].rows != 480) {
    state.SkipWithError(("no 640x480 frames in " + scene.string()).c_str());
    return;
  }
  setenv("THT_FACE_DETECTOR_DIR", TARSIN_BIN_DIR, 1);
  if (scripted) {
    setenv("ZLD_SCRIPT", (scene / "script.json").c_str(), 1);
  } else {
    unsetenv("ZLD_SCRIPT");
  }
  spdlog::set_level(spdlog::level::warn);
  auto platform = Platform::Create({4});
  std::string message;
  int64_t withFaces = 0;
  FrameAdapter adapter(
      [&](const Frame& frame) {
        service::proto::Frame wire;
        service::ipc::ToProtoFrame(frame, wire);
        wire.SerializeToString(&message);
        withFaces += frame.faces().empty() ? 0 : 1;
      },
      false);
  SharedCameraSink sink;
  EngineInitArgs args;
  args.platform = platform.get();
  args.frameAdapter = &adapter;
  args.sharedCameraSink = &sink;
  args.configuration.faceDetector.maxNumOfFaces = 1;
  try {
    Engine engine(args);
    engine.StartTracking();
    CameraIntrinsics intrinsics;
    intrinsics.width = 640;
    intrinsics.height = 480;
    intrinsics.ppx = 320.0f;
    intrinsics.ppy = 240.0f;
    intrinsics.fx = intrinsics.fy = focal;
    sink.onIntrinsics(intrinsics);
    size_t index = 0;
    double ms = 1000.0;
    for (auto _ : state) {
      const cv::Mat& image = frames[index];
      sink.onFrame(ImageDesc{640, 480, 0, image.data}, Timestamp{Timestamp::Space::System, ms});
      index = (index + 1) % frames.size();
      ms += 33.3;
    }
    engine.StopTracking();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["withFaces"] = benchmark::Counter(static_cast<double>(withFaces) / state.iterations() * 100.0);
  state.counters["messageBytes"] = static_cast<double>(message.size());
}

void BM_WholeRoadPhoto640(benchmark::State& state) {
  Road(state, fs::path(TARSIN_TEST_DIR) / "scenes" / "photo_sequence", false, 600.0f);
}
BENCHMARK(BM_WholeRoadPhoto640)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_WholeRoadScripted640(benchmark::State& state) {
  Road(state, fs::path(TARSIN_TEST_DIR) / "scenes" / "one_face", true, 500.0f);
}
BENCHMARK(BM_WholeRoadScripted640)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
