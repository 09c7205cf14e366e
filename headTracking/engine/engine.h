#pragma once

// The in-process head-tracking engine: owns a camera, a face detector from a
// plug-in and a face tracker, and runs the whole processing of each camera
// frame on the camera's thread. Its creator configures it, starts and stops
// tracking, and changes settings from one control thread at any time; changes
// are stored at once and applied at the next frame.
//
// Threads and locks:
//   camera thread   OnCameraFrameAvailable, OnCameraIntrinsicsChange (the
//                   RealSense capture thread or the host thread that feeds a
//                   shared camera)
//   control thread  construction, destruction and every other operation
//   frameMutex_     held for a whole frame; the control thread takes it around
//                   tracker and detector teardown, so no frame ever touches a
//                   torn-down tracker, and frames arriving while not tracking
//                   are dropped
//   configMutex_    configuration_ and the change flags
//   detectorMutex_  the pending detector handed to the camera thread
// Lock order: frameMutex_, then configMutex_, then detectorMutex_.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "common/tarsinExport.h"
#include "headTracking/common/frame.h"
#include "headTracking/common/frameAdapter.h"
#include "headTracking/common/logForm.h"
#include "headTracking/engine/camera.h"
#include "headTracking/engine/core/faceTracker.h"
#include "headTracking/engine/faceDetector.h"
#include "headTracking/engine/sharedCamera.h"

namespace tarsin {
class AssetManager;
class Platform;
}  // namespace tarsin

namespace tarsin::head {

struct EngineConfiguration {
  FaceTracker::Configuration faceTracker;
  FaceDetectorConfiguration faceDetector;
  CameraDesc camera;
  bool initializeFaceDetectorLazily = false;
  bool enableProfiling = false;
};
// The service hands configurations between threads as raw bytes.
static_assert(std::is_trivially_copyable_v<EngineConfiguration>);

// Filled by the engine for each frame and handed to the virtual-face hook.
struct VirtualFaceHookContext {
  Timestamp timestamp;              // in: the camera frame's time
  int32_t numDetectedFaces = 0;     // in: faces the detector found
  int32_t maxNumOfFaces = 0;        // in: room in virtualFaces
  // in: maxNumOfFaces entries (x, y, z, w): a face's eye midpoint in world
  // space and its eye distance, mm
  glm::vec4* virtualFaces = nullptr;
  int32_t numVirtualFaces = 0;      // out: entries the hook filled
  bool replaceDetectedFaces = false;  // out: drop every detected face
};

struct TrackingSessionInitArgs {
  void* androidSurface = nullptr;  // logged only
};

enum HeadTrackingStatus : int32_t {
  kHeadTrackingStatusSuccess = 0,
  kHeadTrackingStatusInvalidFrame = 1,
  kHeadTrackingStatusFailedToRegisterListener = 2,
  kHeadTrackingStatusInvalidListenerId = 3,
  kHeadTrackingStatusFailedToInitializeEngine = 4,
  kHeadTrackingStatusFailedToStartTracking = 5,
  kHeadTrackingStatusFailedToStopTracking = 6,
  kHeadTrackingStatusInvalidValue = 7,
  kHeadTrackingStatusInvalidProtocol = 8,
  kHeadTrackingStatusNotSupported = 9,
  kHeadTrackingStatusGenericError = 10,
};

// The status's name; "unknown" for any other value.
TARSIN_API const char* StatusToString(int32_t status);

// Whether a RealSense camera is plugged in. The engine does not ask before
// creating its camera: the creation error is the report.
TARSIN_API bool IsCameraConnected();

struct EngineInitArgs {
  using FrameCallback = std::function<void(const FaceTracker&, const FaceDetector::Output&, const CameraFrame&)>;
  using VirtualFaceHook = std::function<bool(VirtualFaceHookContext*)>;
  using CameraLostCallback = std::function<void(const std::string& reason)>;

  EngineConfiguration configuration;
  Platform* platform = nullptr;          // required
  AssetManager* assetManager = nullptr;  // optional; a temporary one is made when needed
  FrameCallback frameCallback;           // on the camera thread, after tracking
  FrameAdapter* frameAdapter = nullptr;
  SharedCameraSink* sharedCameraSink = nullptr;  // host-fed camera instead of the RealSense one
  VirtualFaceHook virtualFaceHook;       // on the camera thread, before tracking
  // On the camera thread, when the engine's own camera is lost; the reason is
  // the text a later StartTracking fails with.
  CameraLostCallback cameraLostCallback;
  // Everything pointed to must outlive the engine.
};

class TARSIN_API Engine final : public Camera::Listener {
 public:
  // Throws Exception on bad arguments, when no face-detector back end loads,
  // and (unless lazy) when the detector or the camera cannot be created.
  explicit Engine(const EngineInitArgs& args);
  // Ends capture before anything else goes. Must not run on the camera thread.
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void OnCameraFrameAvailable(Camera* camera, const CameraFrame& frame) override;
  void OnCameraIntrinsicsChange(Camera* camera, const CameraIntrinsics& intrinsics) override;
  void OnCameraLost(Camera* camera, const std::string& reason) override;

  // False when already tracking. Failures are logged and rethrown. An engine
  // whose own camera was lost for good while tracking is stopped first and
  // started anew, with a new camera.
  bool StartTracking(const TrackingSessionInitArgs& args);
  bool StartTracking();
  // False when not tracking. Waits for the frame in progress.
  bool StopTracking();
  // True when tracking has failed and only a new start can bring it back:
  // the last start threw, or the engine's own camera was lost for good while
  // tracking. A camera that only stops sending for a while does not count:
  // its capture goes on trying.
  bool HasTrackingFailed() const;

  // Setters store at once and apply at the next frame. Values that would make
  // tracking fail (non-finite numbers, a singular rotation, no tracked eye,
  // an empty eye-distance range) throw Exception and change nothing.
  void SetCameraPosition(const glm::vec3& position);
  // Nine floats, column by column.
  void SetCameraRotation(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8);
  // rotation: rotation vector whose length is the angle in degrees.
  void SetCameraTransform(const glm::vec3& position, const glm::vec3& rotation);
  void SetFilterProperties(const FilterProperties& properties);
  void SetTrackedEyes(bool left, bool right);
  // Throws unless 1 <= n <= GetMaxNumOfDetectedFacesLimit().
  void SetMaxNumOfDetectedFaces(int32_t n);
  // Makes a detector of that back end first; only when it was made does the
  // configuration take the back end. False (nothing changed) for the unknown
  // back end and when no detector could be made. While tracking, the new
  // detector takes over at the next frame.
  bool SetFaceDetectorBackend(tarsin_face_detector_backend_e backend);
  void SetProfiling(bool enabled);

  tarsin_face_detector_backend_e GetFaceDetectorBackend() const;
  // 0 while there is no detector.
  int32_t GetMaxNumOfDetectedFacesLimit() const;

  // Without a camera: 0, false and an empty slice.
  int GetCameraFps();
  bool SetCameraFps(int fps);
  Slice<const int> GetSupportedCameraFps();

  // A copy of the stored configuration.
  EngineConfiguration GetConfiguration() const;
  bool IsTracking() const { return tracking_.load(); }
  // True on the thread that is processing a frame right now (inside the frame
  // callback, the adapter's callback or the hook).
  bool IsOnFrameThread() const;

 private:
  class FrameScope;

  void ProcessFrame(const CameraFrame& frame);
  void ApplyPendingConfiguration();
  void TakePendingDetector();
  void MergeVirtualFaces(const CameraFrame& frame);

  std::shared_ptr<FaceDetector> CreateDetector(const FaceDetectorConfiguration& configuration);
  void CreateOwnCamera();
  void RememberDetector(const std::shared_ptr<FaceDetector>& detector);
  bool KnownIntrinsics(CameraIntrinsics* intrinsics) const;
  void InstallDetector(std::shared_ptr<FaceDetector> detector);
  void RefuseOnFrameThread(const char* operation) const;
  template <typename Change>
  void ChangeTrackerConfiguration(Change change);

  Platform* platform_;
  AssetManager* assetManager_;

  EngineConfiguration configuration_;  // guarded by configMutex_
  EngineInitArgs::FrameCallback frameCallback_;
  EngineInitArgs::CameraLostCallback cameraLostCallback_;
  FrameAdapter* frameAdapter_;
  EngineInitArgs::VirtualFaceHook virtualFaceHook_;

  // Camera thread only.
  std::vector<glm::vec4> virtualFaces_;
  FaceDetector::Output faces_;  // the detector's output, copied so the engine may change it
  int32_t appliedMaxNumOfFaces_ = 0;

  mutable std::mutex intrinsicsMutex_;
  CameraIntrinsics intrinsics_{};
  bool hasIntrinsics_ = false;

  std::atomic<bool> profiling_{false};

  mutable std::mutex configMutex_;
  // Bit 0: tracker configuration changed; bit 1: maximum number of faces changed.
  std::atomic<int32_t> dirtyFlags_;

  std::mutex frameMutex_;
  std::atomic<std::thread::id> frameThread_{};

  std::shared_ptr<FaceDetector> detector_;  // changed under frameMutex_ or by the camera thread
  std::unique_ptr<FaceTracker> tracker_;    // changed under frameMutex_
  std::mutex detectorMutex_;
  std::shared_ptr<FaceDetector> pendingFaceDetector_;  // guarded by detectorMutex_
  std::atomic<bool> hasPendingDetector_{false};

  // What the control thread knows of the newest detector, so that it never
  // calls into a detector the camera thread is using.
  bool hasDetector_ = false;
  tarsin_face_detector_backend_e detectorBackend_ = kTarsinFaceDetectorBackendUnknown;
  int32_t detectorLimit_ = 0;

  const bool lazy_;
  SharedCameraSink* sharedCameraSink_;
  std::unique_ptr<Camera> camera_;  // control thread only
  bool cameraIsShared_ = false;
  std::atomic<bool> tracking_{false};
  bool startFailed_ = false;  // control thread only: the last start threw
};

}  // namespace tarsin::head

template <>
struct fmt::formatter<tarsin::head::FaceDetectorConfiguration> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::head::FaceDetectorConfiguration& c, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.maxNumOfFaces={}}}", c.maxNumOfFaces);
  }
};

template <>
struct fmt::formatter<tarsin::head::EngineConfiguration> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::head::EngineConfiguration& c, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.faceTracker={}, .camera={}, faceDetector={}, .initializeFaceDetectorLazily={}}}",
                          c.faceTracker, c.camera, c.faceDetector, c.initializeFaceDetectorLazily);
  }
};

template <>
struct fmt::formatter<tarsin::head::TrackingSessionInitArgs> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::head::TrackingSessionInitArgs& a, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.androidSurface={:#x}}}", reinterpret_cast<uintptr_t>(a.androidSurface));
  }
};
