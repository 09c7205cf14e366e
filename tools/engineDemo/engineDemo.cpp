// A host feeds the engine through its shared camera: each grey image carries
// scripted faces that the test face-detector plug-in reads. Person A walks
// across the image far away; person B sits close (the main face), looks away
// briefly, comes back, and then leaves for good. Each frame prints the faces
// a client would get, main face first; "held" marks B's place kept by the
// engine while B is not detected.
//
// Usage: THT_FACE_DETECTOR_DIR=build/tests build/bin/tarsinEngineDemo [frames]
// (the test plug-in lives beside the tests, not beside the engine)

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/platform.h"
#include "headTracking/common/frameAdapter.h"
#include "headTracking/engine/engine.h"
#include "headTracking/engine/sharedCamera.h"
#include "compat/realsense/fakeFaceCodec.h"
#include "tools/common/usage.h"

namespace {

using namespace tarsin;
using namespace tarsin::head;
namespace fakeface = tarsin::testing::fakeface;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFrameMs = 1000.0 / 30.0;

CameraIntrinsics DemoIntrinsics() {
  CameraIntrinsics intrinsics;
  intrinsics.width = kWidth;
  intrinsics.height = kHeight;
  intrinsics.ppx = kWidth / 2.0f;
  intrinsics.ppy = kHeight / 2.0f;
  intrinsics.fx = 600.0f;
  intrinsics.fy = 600.0f;
  return intrinsics;
}

// Eyes 64 mm apart at `depth` metres, midpoint `x` pixels from the left.
fakeface::Face Person(double x, float depth) {
  const double halfEyes = 0.032 / depth * 600.0;
  fakeface::Face face;
  face.eyes[0] = {{x - halfEyes, 200.0}, depth};
  face.eyes[1] = {{x + halfEyes, 200.0}, depth};
  face.posePosition = glm::vec3(0.0f, 0.0f, depth * 1000.0f);
  return face;
}

std::vector<fakeface::Face> Scene(int frame) {
  std::vector<fakeface::Face> faces;
  const bool bLooksAway = frame >= 20 && frame < 26;
  const bool bGone = frame >= 45;
  if (!bLooksAway && !bGone) {
    faces.push_back(Person(300.0, 0.55f));
  }
  faces.push_back(Person(60.0 + 8.0 * frame, 1.2f));  // A walks left to right
  return faces;
}

void PrintFrame(const Frame& frame) {
  std::string line = fmt::format("t={:7.1f} ms  faces={}", frame.timestamp().ms, frame.faces().size());
  for (const Face& face : frame.faces()) {
    const glm::vec3& p = face.point.position;
    line += fmt::format("  [({:.1f}, {:.1f}, {:.1f}) mm, {}]", p.x, p.y, p.z,
                        face.rawFaceIndex < 0 ? "held" : fmt::format("raw face {}", face.rawFaceIndex));
  }
  std::puts(line.c_str());
}

constexpr char kUsage[] =
    "usage: tarsinEngineDemo [frames]\n"
    "Feeds scripted faces through the engine's shared camera and prints the faces a client\n"
    "would get (default 70 frames). Needs the test plug-in: THT_FACE_DETECTOR_DIR=build/tests\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  long frames = 70;
  if (argc == 2 && argv[1][0] == '-' && !tarsin::tools::ParseLong(argv[1], &frames)) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::UnknownArgument(argv[1]));
  }
  if (argc > 2) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "at most 1"));
  }
  if (argc == 2 && (!tarsin::tools::ParseLong(argv[1], &frames) || frames < 0)) {
    tarsin::tools::RejectArguments(kUsage, std::string("bad frame count: ") + argv[1]);
  }
  try {
    auto platform = Platform::Create(PlatformInitArgs{4});  // warnings and up
    FrameAdapter adapter([](const Frame& frame) { PrintFrame(frame); }, false);
    SharedCameraSink sink;
    EngineInitArgs args;
    args.platform = platform.get();
    args.frameAdapter = &adapter;
    args.sharedCameraSink = &sink;
    Engine engine(args);
    engine.StartTracking();
    sink.onIntrinsics(DemoIntrinsics());

    std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight, 0);
    for (int i = 0; i < frames; ++i) {
      fakeface::Encode(Scene(i), image.data(), image.size());
      sink.onFrame(ImageDesc{kWidth, kHeight, 0, image.data()}, Timestamp{Timestamp::Space::System, i * kFrameMs});
    }
    engine.StopTracking();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine demo: %s\n(is THT_FACE_DETECTOR_DIR the test plug-in's folder, e.g. build/tests?)\n", e.what());
    return 1;
  }
  return 0;
}
