// A face-detector plug-in for tests. It is built from the engine's interface
// headers only and finds its "faces" in the frame itself: the scripted-face
// header at the start of the first image plane. Variants come from compile
// definitions:
//   FAKE_DETECTOR_BACKEND          1 (CPU) or 2 (GPU)
//   FAKE_DETECTOR_CREATE_NULL      create returns null
//   FAKE_DETECTOR_CREATE_THROWS    create throws a non-standard exception
//   FAKE_DETECTOR_NO_DELETE        no delete export
//   FAKE_DETECTOR_DETECT_THROWS    1: DetectFaces throws std::runtime_error,
//                                  2: it throws a non-standard type

#include <pthread.h>

#include <stdexcept>

#include "common/logging.h"
#include "headTracking/engine/faceDetector.h"
#include "compat/realsense/fakeFaceCodec.h"
#include "support/fakeFaceDetector/fakeDetector.h"

#ifndef FAKE_DETECTOR_BACKEND
#define FAKE_DETECTOR_BACKEND 1
#endif

// extern "C" keeps the exported names unmangled, and default visibility keeps them findable by
// dlsym.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace tarsin {
class AssetManager;
}

namespace {

using tarsin::CameraIntrinsics;
using tarsin::head::CameraFrame;
using tarsin::head::DetectedFace;
using tarsin::head::FaceDetector;
using tarsin::head::ZolvexDetectorConfiguration;
using tarsin::testing::FakeDetectorStats;

constexpr int32_t kMaxFacesLimit = 3;

// The function-local static gives one counter set per loaded copy of the library, created on first
// use. FakeDetector_GetStats hands out this same object.
FakeDetectorStats& Stats() {
  static FakeDetectorStats stats;
  return stats;
}

// Zero, negative, or too-large requests fall back to the limit: 2 stays 2, while 0 and 5 both
// become 3.
int32_t EffectiveMax(int32_t requested) {
  return requested <= 0 || requested > kMaxFacesLimit ? kMaxFacesLimit : requested;
}

class FakeDetector final : public FaceDetector {
 public:
  explicit FakeDetector(int32_t maxFaces) : maxFaces_(maxFaces) { ++Stats().liveInstances; }
  ~FakeDetector() { --Stats().liveInstances; }

  int32_t GetMaxNumOfFacesLimit() const override { return kMaxFacesLimit; }
  int32_t GetMaxNumOfFaces() const override { return maxFaces_; }

  void SetMaxNumOfFaces(int32_t maxNumOfFaces) override {
    ++Stats().setMaxCalls;
    // The raw request is recorded before clamping, so 7 is stored even though maxFaces_ becomes 3.
    Stats().lastSetMax = maxNumOfFaces;
    maxFaces_ = EffectiveMax(maxNumOfFaces);
  }

  tarsin::head::tarsin_face_detector_backend_e GetBackend() override {
    return static_cast<tarsin::head::tarsin_face_detector_backend_e>(FAKE_DETECTOR_BACKEND);
  }

  void CameraDidChange(const CameraIntrinsics& intrinsics) override {
    ++Stats().cameraDidChangeCalls;
    intrinsics_ = intrinsics;
    tarsin::log::Debug("[ZolvexDetector] CameraDidChange");
  }

  const Output& DetectFaces(const CameraFrame& frame) override {
    ++Stats().detectCalls;
#if FAKE_DETECTOR_DETECT_THROWS == 1
    (void)frame;
    throw std::runtime_error("fake detector failure");
#elif FAKE_DETECTOR_DETECT_THROWS == 2
    (void)frame;
    throw 42;
#else
    // The returned reference points at output_, which holds its faces only until the next
    // DetectFaces call or destruction.
    output_.clear();
    try {
      Detect(frame);
    } catch (...) {
      // Detect may have pushed some faces before throwing, so the output is cleared again.
      output_.clear();  // a failed detection gives no faces
    }
    return output_;
#endif
  }

 private:
  void Detect(const CameraFrame& frame) {
    const auto images = frame.imageDescs();
    if (images.empty()) {
      return;
    }
    if (images.size() > 1) {
      tarsin::log::Warn("[ZolvexDetector] stereo camera not supported: first image is used");
    }
    const tarsin::ImageDesc& image = images[0];
    // Missing data or a non-positive size gives no faces rather than a decode attempt.
    if (image.data == nullptr || image.width <= 0 || image.height <= 0) {
      return;
    }
    // The decode is bounded by width × height bytes of the first plane. The product is taken in
    // size_t so that it does not overflow int.
    const auto faces = tarsin::testing::fakeface::Decode(
        image.data, static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    if (!faces) {
      return;
    }
    for (const auto& face : *faces) {
      // Scripted faces beyond maxFaces_ are dropped: five faces with a maximum of 2 give two.
      if (output_.size() >= static_cast<size_t>(maxFaces_)) {
        break;
      }
      DetectedFace detected;
      for (int e = 0; e < 2; ++e) {
        detected.eyes[e].imageCoord = face.eyes[e].pixel;
        // Like the real detector: the frame's depth where it has one, and the
        // head's distance where the depth reads 0.
        float depth = 0.0f;
        if (!frame.GetDepth(face.eyes[e].pixel, &depth)) {
          depth = face.eyes[e].depth;
        }
        // A depth of 0 falls back to the pose's z divided by 1000, so z = 600 gives 0.6.
        detected.eyes[e].depth = depth != 0.0f ? depth : face.posePosition.z / 1000.0f;
      }
      detected.posePosition = face.posePosition;
      detected.poseAngle = face.poseAngle;
      output_.push_back(detected);
    }
  }

  int32_t maxFaces_;
  CameraIntrinsics intrinsics_{};
  Output output_;
};

}  // namespace

FAKE_EXPORT FaceDetector* Plugin_CreateZolvexDetector(const ZolvexDetectorConfiguration& configuration,
                                                      tarsin::AssetManager* assets) {
  // Every call is counted and its assets pointer recorded, including calls that then fail or
  // throw.
  ++Stats().creates;
  Stats().lastAssets = assets;
#ifdef FAKE_DETECTOR_CREATE_THROWS
  (void)configuration;
  // This throw sits outside the try, so the int leaves the exported function.
  throw 7;
#else
  try {
    // A missing face-detector configuration returns null before the requested maximum and backend
    // are recorded.
    if (configuration.faceDetector == nullptr) {
      return nullptr;
    }
    Stats().lastRequestedMax = configuration.faceDetector->maxNumOfFaces;
    Stats().lastRequestedBackend = configuration.faceDetector->backend;
#ifdef FAKE_DETECTOR_CREATE_NULL
    return nullptr;
#else
    return new FakeDetector(EffectiveMax(configuration.faceDetector->maxNumOfFaces));
#endif
  } catch (...) {
    return nullptr;
  }
#endif
}

#ifndef FAKE_DETECTOR_NO_DELETE
// Deleting null returns early and is not counted in deletes.
FAKE_EXPORT void Plugin_DeleteZolvexDetector(FaceDetector* detector) {
  if (detector == nullptr) {
    return;
  }
  ++Stats().deletes;
  // The deleting thread is recorded so that tests can check which thread released the detector.
  Stats().lastDeleteThread = pthread_self();
  tarsin::log::Info("[ZolvexDetector] deleting version: {} ({})", "fake", "tests");
  // The cast assumes the detector came from this library's create function.
  delete static_cast<FakeDetector*>(detector);
}
#endif

// Tests reach this export through dlsym on a copy that is already loaded.
FAKE_EXPORT FakeDetectorStats* FakeDetector_GetStats() { return &Stats(); }
