// A host feeds a scripted scene through the shared camera: each grey image
// carries its faces in a FAKEFACE header, a stand-in detector reads them, the
// face tracker follows them and a frame adapter prints what a client would
// get. Person A sits still and looks away for a moment (the tracker holds
// A's place); person B walks past behind.
//
// Usage: tarsinTrackerDemo [seconds]   (default 4; scene time, not wall time)

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "headTracking/common/frameAdapter.h"
#include "headTracking/engine/core/faceTracker.h"
#include "headTracking/engine/sharedCamera.h"
#include "compat/realsense/fakeFaceCodec.h"
#include "tools/common/usage.h"

namespace {

using namespace tarsin;
using namespace tarsin::head;
namespace fakeface = tarsin::testing::fakeface;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr float kFocal = 600.0f;

CameraIntrinsics DemoIntrinsics() {
  CameraIntrinsics intrinsics;
  intrinsics.width = kWidth;
  intrinsics.height = kHeight;
  intrinsics.ppx = kWidth / 2.0f;
  intrinsics.ppy = kHeight / 2.0f;
  intrinsics.fx = kFocal;
  intrinsics.fy = kFocal;
  return intrinsics;
}

// Reads the faces the host wrote into the first plane.
class ScriptedDetector final : public FaceDetector {
 public:
  int32_t GetMaxNumOfFacesLimit() const override { return 3; }
  int32_t GetMaxNumOfFaces() const override { return 3; }
  void SetMaxNumOfFaces(int32_t) override {}
  tarsin_face_detector_backend_e GetBackend() override { return kTarsinFaceDetectorBackendCPU; }
  void CameraDidChange(const CameraIntrinsics&) override {}
  const Output& DetectFaces(const CameraFrame& frame) override {
    output_.clear();
    const ImageDesc& image = frame.imageDescs()[0];
    const auto faces = fakeface::Decode(image.data, static_cast<size_t>(image.width) * image.height);
    for (const fakeface::Face& f : faces.value_or(std::vector<fakeface::Face>{})) {
      DetectedFace d;
      for (int e = 0; e < 2; ++e) {
        d.eyes[e] = {f.eyes[e].pixel, f.eyes[e].depth};
      }
      d.posePosition = f.posePosition;
      d.poseAngle = f.poseAngle;
      output_.push_back(d);
    }
    return output_;
  }

 private:
  Output output_;
};

// The frame a client sees: the tracker's state right after an update.
class TrackerFrame final : public Frame {
 public:
  TrackerFrame(const FaceTracker& tracker, const FaceDetector::Output& detections)
      : tracker_(tracker), detections_(detections) {}
  Slice<const Face> faces() const override { return tracker_.faces(); }
  Timestamp timestamp() const override { return tracker_.lastTimestamp(); }
  bool trackingStarted() const override { return tracker_.trackingStarted(); }
  int32_t status() const override { return 0; }
  Slice<const RawFace> rawFaces() const override { return tracker_.rawFaces(); }
  Slice<const DetectedFace> detectedFaces() const override { return MakeSlice(detections_); }
  FrameProfiling profiling() const override { return {}; }

 private:
  const FaceTracker& tracker_;
  const FaceDetector::Output& detections_;
};

// A small engine: detector, tracker and adapter on the camera's thread.
class DemoEngine final : public Camera::Listener {
 public:
  explicit DemoEngine(FrameAdapter& adapter) : tracker_(detector_, {}), adapter_(adapter) {}

  void OnCameraIntrinsicsChange(Camera*, const CameraIntrinsics& intrinsics) override {
    detector_.CameraDidChange(intrinsics);
    tracker_.CameraDidChange(intrinsics);
  }
  void OnCameraFrameAvailable(Camera*, const CameraFrame& frame) override {
    const FaceDetector::Output& detections = detector_.DetectFaces(frame);
    tracker_.Update(detections, frame, 0.0f);
    adapter_.OnFrame(TrackerFrame(tracker_, detections));
  }

 private:
  ScriptedDetector detector_;
  FaceTracker tracker_;
  FrameAdapter& adapter_;
};

// A face whose eye midpoint is at `mm` in camera space, as the camera would see it.
fakeface::Face PlaceFace(glm::vec3 mm, float yaw) {
  fakeface::Face face;
  for (int e = 0; e < 2; ++e) {
    const float x = mm.x + (e == 0 ? -31.0f : 31.0f);
    face.eyes[e].pixel = {kWidth / 2.0 + kFocal * x / mm.z, kHeight / 2.0 + kFocal * mm.y / mm.z};
    face.eyes[e].depth = mm.z / 1000.0f;
  }
  face.poseAngle = {0.0f, yaw, 0.0f};
  return face;
}

std::vector<fakeface::Face> Scene(double ms) {
  std::vector<fakeface::Face> faces;
  const double s = ms / 1000.0;
  // A looks away between 1.5 s and 1.8 s: the detector loses the face.
  if (s < 1.5 || s >= 1.8) {
    faces.push_back(PlaceFace({static_cast<float>(10.0 * std::sin(s * 3.0)), -20.0f, 600.0f}, 0.05f));
  }
  // B walks from left to right, 1.1 m away, at 0.25 m/s.
  faces.push_back(PlaceFace({static_cast<float>(-400.0 + 250.0 * s), 0.0f, 1100.0f}, -0.1f));
  return faces;
}

std::string Describe(const Frame& frame) {
  std::string text = fmt::format("t={:7.1f} ms  started={}  ", frame.timestamp().ms, frame.trackingStarted());
  if (frame.faces().empty()) {
    return text + "no faces";
  }
  for (const Face& face : frame.faces()) {
    text += fmt::format("[{} at {:.0f}, {:.0f}, {:.0f} mm] ",
                        face.rawFaceIndex < 0 ? "held" : fmt::format("raw face {}", face.rawFaceIndex),
                        face.point.position.x, face.point.position.y, face.point.position.z);
  }
  return text;
}

}  // namespace

constexpr char kUsage[] =
    "usage: tarsinTrackerDemo [seconds]\n"
    "Runs a scripted two-person scene through the face tracker and prints what a client would\n"
    "get; seconds of scene time, more than 0 and less than 3600 (default 4).\n";

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  double seconds = 4.0;
  if (argc == 2 && argv[1][0] == '-' && !tarsin::tools::ParseDouble(argv[1], &seconds)) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::UnknownArgument(argv[1]));
  }
  if (argc > 2) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "at most 1"));
  }
  if (argc == 2 && (!tarsin::tools::ParseDouble(argv[1], &seconds) || !(seconds > 0.0 && seconds < 3600.0))) {
    tarsin::tools::RejectArguments(kUsage, std::string("bad seconds: ") + argv[1]);
  }

  int frameNumber = 0;
  FrameAdapter adapter(
      [&](const Frame& frame) {
        // Every 5th frame, and every frame with a held face.
        const bool held = !frame.faces().empty() && frame.faces()[0].rawFaceIndex < 0;
        if (frameNumber++ % 5 == 0 || held) {
          fmt::print("{}\n", Describe(frame));
        }
      },
      /*polling=*/true);
  DemoEngine engine(adapter);
  SharedCameraSink sink;
  SharedCamera camera(&engine, &sink);

  sink.onIntrinsics(DemoIntrinsics());
  std::vector<uint8_t> plane(static_cast<size_t>(kWidth) * kHeight, 128);
  const ImageDesc image{kWidth, kHeight, 0, plane.data()};
  for (double ms = 0.0; ms <= seconds * 1000.0; ms += 1000.0 / 30.0) {
    fakeface::Encode(Scene(ms), plane.data(), plane.size());
    if (sink.onFrame) {
      sink.onFrame(image, {Timestamp::Space::System, ms});
    }
  }

  const BufferedFrame last = adapter.GetFrame();
  fmt::print("last polled frame: {} faces at {:.1f} ms\n", last.faces().size(), last.timestamp().ms);
  return 0;
}
