// Latency from a frame entering the engine to a client receiving it, through
// the whole service: engine (test plug-in), frame adapter, IPC server, relay
// thread, PUB socket over loopback TCP, a SUB client. A host pushes frames
// through a shared camera at 90 per second, each stamped with the system
// clock; the client subtracts that stamp from its own clock on arrival.
//
// Run: scripts/netns-run.sh env THT_FACE_DETECTOR_DIR=build/tests build/bench/service_latency_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"
#include "headTracking/service/server/serviceController.h"
#include "tools/common/commandOutput.h"
#include "compat/realsense/fakeFaceCodec.h"

namespace {

using namespace tarsin;
using namespace tarsin::head;
using namespace tarsin::head::service;
namespace fakeface = tarsin::testing::fakeface;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 900;  // ten seconds at 90 per second

double SystemMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string DataEndpoint() {
  const std::string command = "/usr/bin/python3 '" MDNS_QUERY "' --timeout 2 2>&1";
  const std::regex payload("data=(tcp://[0-9.:]+)");
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string output = tarsin::testing::output_of(command);
    std::smatch match;
    if (std::regex_search(output, match, payload)) {
      return match[1];
    }
  }
  return {};
}

void BM_FrameToClientLatency(benchmark::State& state) {
  SharedCameraSink sink;
  auto controller = std::make_unique<ServiceController>(
      PlatformInitArgs{5},  // errors only: logging is not what is measured
      [&sink](const EngineInitArgs& args) {
        EngineInitArgs withHost = args;
        withHost.sharedCameraSink = &sink;
        return CreateEngine(withHost);
      });
  const std::string endpoint = DataEndpoint();
  if (endpoint.empty()) {
    state.SkipWithError("no mDNS answer (run inside scripts/netns-run.sh)");
    return;
  }
  zmq::context_t context;
  zmq::socket_t client(context, zmq::socket_type::sub);
  client.set(zmq::sockopt::linger, 0);
  client.set(zmq::sockopt::subscribe, "");
  client.connect(endpoint);

  std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight, 0);
  fakeface::Face face;
  face.eyes[0] = {{300.0, 240.0}, 0.5f};
  face.eyes[1] = {{340.0, 240.0}, 0.5f};
  fakeface::Encode({face}, image.data(), image.size());
  CameraIntrinsics intrinsics;
  intrinsics.width = kWidth;
  intrinsics.height = kHeight;
  intrinsics.ppx = 320.0f;
  intrinsics.ppy = 240.0f;
  intrinsics.fx = intrinsics.fy = 500.0f;

  std::vector<double> latencies;
  latencies.reserve(kFrames);
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    while (!done.load()) {
      zmq_pollitem_t item{client.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) != 1) {
        continue;
      }
      zmq::message_t type;
      zmq::message_t payload;
      if (!client.recv(type) || !type.more() || !client.recv(payload)) {
        continue;
      }
      const double arrived = SystemMs();
      if (proto::DecodeTypeCode(type.data()) != static_cast<int32_t>(proto::DataMessageType::Frame)) {
        continue;
      }
      proto::Frame frame;
      if (frame.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        latencies.push_back(arrived - frame.timestamp().ms());
      }
    }
  });

  for (auto _ : state) {
    // Tracking starts once the engine controller has seen the subscriber:
    // wait for the engine to take frames.
    for (int i = 0; i < 500 && !sink.onFrame; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sink.onIntrinsics) {
      sink.onIntrinsics(intrinsics);
    }
    const auto period = std::chrono::microseconds(1'000'000 / 90);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      std::this_thread::sleep_until(next);
      next += period;
      if (sink.onFrame) {
        sink.onFrame(ImageDesc{kWidth, kHeight, 0, image.data()}, Timestamp{Timestamp::Space::System, SystemMs()});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  done = true;
  receiver.join();
  client.close();
  controller.reset();

  if (latencies.size() < kFrames / 2) {
    state.SkipWithError("too few frames reached the client");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["frames"] = static_cast<double>(latencies.size());
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_FrameToClientLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
