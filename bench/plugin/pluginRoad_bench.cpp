// Time per camera frame of the whole road at 640x480: a frame pushed into
// the engine through the shared camera, the real plug-in with the
// eye-tracking library, the tracker, the frame adapter, and the wire
// message the service would publish, serialised. ZeroMQ's hand-over to the
// relay thread is left out (see service_latency_bench).
//
//   photo    the photograph moving across the image, found by the real
//            landmark detector, mesh and dlib back ends side by side
//   three    three copies of the photograph moving together, up to three
//            faces tracked (mesh and dlib)
//   scripted a generated scene answered by the scripted landmark detector:
//            the road's own cost without face finding
//
// Frames are stamped 90 per second. Counters: withFaces (% of frames with a
// face published), maxMs (slowest frame), p99Ms (99th percentile of frame
// times). The "long" runs time a fixed 1,200 frames, enough for a steady p99.
//
// Run: build/bench/plugin_road_bench
//      build/bench/plugin_road_bench --benchmark_filter=ThreeFaces.*long
//        --benchmark_repetitions=5   (p99 with three faces)
// THT_FACE_DETECTOR_DIR, when set, names the folder of the plug-in to time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

// Three copies of the photograph side by side, moving right 1 px a frame.
std::vector<cv::Mat> ThreeFaceFrames(const fs::path& photo) {
  cv::Mat grey = cv::imread(photo.string(), cv::IMREAD_GRAYSCALE);
  std::vector<cv::Mat> frames;
  if (grey.empty()) return frames;
  cv::resize(grey, grey, cv::Size(), 0.7, 0.7, cv::INTER_AREA);
  for (int i = 0; i < 90; ++i) {
    cv::Mat frame(480, 640, CV_8UC1, cv::Scalar(128));
    for (int k = 0; k < 3; ++k)
      grey.copyTo(frame(cv::Rect(2 + (i % 30) + 200 * k, 60 + 120 * (k % 2), grey.cols, grey.rows)));
    frames.push_back(frame);
  }
  return frames;
}

void Road(benchmark::State& state, const std::vector<cv::Mat>& frames, const fs::path& scene, bool scripted,
          float focal, const char* backend = "mesh", int maxFaces = 1) {
  if (frames.empty() || frames[0].cols != 640 || frames[0].rows != 480) {
    state.SkipWithError(("no 640x480 frames in " + scene.string()).c_str());
    return;
  }
  setenv("THT_FACE_DETECTOR_DIR", TARSIN_BIN_DIR, 0);
  setenv("ZLD_BACKEND", backend, 1);
  if (scripted) {
    setenv("ZLD_SCRIPT", (scene / "script.json").c_str(), 1);
  } else {
    unsetenv("ZLD_SCRIPT");
  }
  spdlog::set_level(spdlog::level::warn);
  auto platform = Platform::Create({4});
  std::string message;
  int64_t withFaces = 0;
  std::vector<double> frameMs;
  frameMs.reserve(4096);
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
  args.configuration.faceDetector.maxNumOfFaces = maxFaces;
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
      const auto start = std::chrono::steady_clock::now();
      sink.onFrame(ImageDesc{640, 480, 0, image.data}, Timestamp{Timestamp::Space::System, ms});
      frameMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      index = (index + 1) % frames.size();
      ms += 1000.0 / 90.0;
    }
    engine.StopTracking();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["withFaces"] = benchmark::Counter(static_cast<double>(withFaces) / state.iterations() * 100.0);
  state.counters["messageBytes"] = static_cast<double>(message.size());
  if (!frameMs.empty()) {
    std::sort(frameMs.begin(), frameMs.end());
    // Nearest rank: the frame time that 99 % of frames do not exceed.
    const size_t rank = (frameMs.size() * 99 + 99) / 100;
    state.counters["p99Ms"] = frameMs[rank - 1];
    state.counters["maxMs"] = frameMs.back();
  }
}

const fs::path kScenes = fs::path(TARSIN_TEST_DIR) / "scenes";

void BM_WholeRoadPhoto640(benchmark::State& state, const char* backend) {
  Road(state, LoadFrames(kScenes / "photo_sequence" / "frames"), kScenes / "photo_sequence", false, 600.0f, backend);
}
BENCHMARK_CAPTURE(BM_WholeRoadPhoto640, mesh, "mesh")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_WholeRoadPhoto640, dlib, "dlib")->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_WholeRoadThreeFaces640(benchmark::State& state, const char* backend) {
  Road(state, ThreeFaceFrames(TARSIN_PHOTO), kScenes / "photo_sequence", false, 600.0f, backend, 3);
}
BENCHMARK_CAPTURE(BM_WholeRoadThreeFaces640, mesh, "mesh")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_WholeRoadThreeFaces640, dlib, "dlib")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_WholeRoadThreeFaces640, mesh_long, "mesh")->Unit(benchmark::kMillisecond)->Iterations(1200);
BENCHMARK_CAPTURE(BM_WholeRoadThreeFaces640, dlib_long, "dlib")->Unit(benchmark::kMillisecond)->Iterations(1200);

void BM_WholeRoadScripted640(benchmark::State& state) {
  Road(state, LoadFrames(kScenes / "one_face" / "frames"), kScenes / "one_face", true, 500.0f);
}
BENCHMARK(BM_WholeRoadScripted640)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
