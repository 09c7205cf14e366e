/*
 * Runs head tracking around one camera, one face detector and one FaceTracker. Each camera frame,
 * under frameMutex_, first applies settings and detector swaps queued by other threads. It then
 * detects faces, may merge host-supplied virtual faces, updates the tracker and hands the result
 * to the frame callback and adapter. Setters of tracker settings and of the face maximum validate,
 * store under configMutex_ and raise a bit in dirtyFlags_ for the frame thread to apply. Start and
 * stop build or release tracker, detector and camera, moving objects out under the locks and
 * destroying them afterwards; where locks nest, frameMutex_ comes first.
 */
#include "headTracking/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>

#include "common/assetManager.h"
#include "common/exception.h"
#include "common/logging.h"
#include "common/platform.h"
#include "headTracking/engine/realsenseCamera.h"
#include "headTracking/engine/zolvexDetectorPlugin.h"

namespace tarsin::head {

namespace {

// Bits of dirtyFlags_, raised by the setters and cleared by ApplyPendingConfiguration on the frame
// thread. The engine starts with all of them raised, so its first processed frame hands the
// detector its face maximum and sizes the buffers.
constexpr int32_t kTrackerConfigurationChanged = 1 << 0;
constexpr int32_t kMaxNumOfFacesChanged = 1 << 1;
constexpr int32_t kAllChanges = kTrackerConfigurationChanged | kMaxNumOfFacesChanged;

// Below this a rotation cannot be inverted for the virtual faces.
constexpr float kMinRotationDeterminant = 1e-6f;

// The engine's result for one frame: refers to the tracker and the engine's
// copy of the detections, so it lives only during the frame.
class EngineFrame final : public Frame {
 public:
  EngineFrame(const FaceTracker& tracker, const FaceDetector::Output& detections, const FrameProfiling& profiling)
      : tracker_(tracker), detections_(detections), profiling_(profiling) {}

  Slice<const Face> faces() const override { return tracker_.faces(); }
  Timestamp timestamp() const override { return tracker_.lastTimestamp(); }
  bool trackingStarted() const override { return tracker_.trackingStarted(); }
  int32_t status() const override { return kHeadTrackingStatusSuccess; }
  Slice<const RawFace> rawFaces() const override { return tracker_.rawFaces(); }
  // This is faces_ after virtual faces were merged, so it can differ from what the detector
  // returned.
  Slice<const DetectedFace> detectedFaces() const override { return MakeSlice(detections_); }
  FrameProfiling profiling() const override { return profiling_; }

 private:
  const FaceTracker& tracker_;
  const FaceDetector::Output& detections_;
  FrameProfiling profiling_;
};

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool IsFinite(const glm::mat3& m) { return IsFinite(m[0]) && IsFinite(m[1]) && IsFinite(m[2]); }

// Checks only finiteness, of all nine scalars and the four vectors including both Kalman
// coefficient vectors; ranges are checked by ValidateTrackerConfiguration.
bool IsFinite(const FilterProperties& p) {
  const float scalars[] = {p.resetThreshold, p.maxTrackGap, p.velDampingTime, p.minFitDist, p.maxFitDist,
                           p.angleYMax, p.interocularDistanceMin, p.interocularDistanceMax, p.bufferLim};
  return std::all_of(std::begin(scalars), std::end(scalars), [](float f) { return std::isfinite(f); }) &&
         IsFinite(p.mainFaceSkew) && IsFinite(p.mainFaceScale) && IsFinite(p.kalman.a) && IsFinite(p.kalman.b);
}

[[noreturn]] void ThrowInvalidValue(const std::string& what) {
  TARSIN_THROW(Exception, "invalid value: " + what);
}

// Everything the tracker needs to keep producing faces: what it refuses
// itself, and values that would make it produce nothing or garbage.
void ValidateTrackerConfiguration(const FaceTracker::Configuration& c) {
  // Rules are checked in order and the first failure throws, so a caller sees one problem at a
  // time.
  if (!c.trackRightEye && !c.trackLeftEye) {
    ThrowInvalidValue("at least one eye must be tracked");
  }
  if (!IsFinite(c.cameraPosition)) {
    ThrowInvalidValue(fmt::format("camera position {} is not finite", c.cameraPosition));
  }
  if (!IsFinite(c.cameraRotation)) {
    ThrowInvalidValue(fmt::format("camera rotation {} is not finite", c.cameraRotation));
  }
  // The negated comparison also throws on a NaN determinant; the bound is the same one
  // MergeVirtualFaces checks before inverting the rotation.
  if (!(std::fabs(glm::determinant(c.cameraRotation)) > kMinRotationDeterminant)) {
    ThrowInvalidValue(fmt::format("camera rotation {} is singular", c.cameraRotation));
  }
  const FilterProperties& p = c.filterProperties;
  if (!IsFinite(p)) {
    ThrowInvalidValue("filter properties must be finite");
  }
  // The defaults 30 and 80 pass; a minimum of 0, or equal bounds, throws, since the tracker
  // excludes both ends.
  if (!(p.interocularDistanceMin > 0.0f && p.interocularDistanceMax > p.interocularDistanceMin)) {
    ThrowInvalidValue(fmt::format("interocular distance range ({}, {}) must satisfy 0 < min < max",
                                  p.interocularDistanceMin, p.interocularDistanceMax));
  }
  // Both ends are excluded when the tracker keeps faces, so equal bounds would keep none.
  if (!(p.minFitDist < p.maxFitDist)) {
    ThrowInvalidValue(fmt::format("fit distance range ({}, {}) is empty", p.minFitDist, p.maxFitDist));
  }
  if (!(p.velDampingTime > 0.0f)) {
    ThrowInvalidValue(fmt::format("velocity damping time {} must be positive", p.velDampingTime));
  }
}

// The engine's own camera, when its capture has ended for good; a shared
// camera is the host's to mend.
bool IsLostOwnCamera(const std::unique_ptr<Camera>& camera, bool shared) {
  // False when no camera exists yet, so a lazy engine before its first start never counts as
  // having lost one.
  return camera && !shared && camera->IsLost();
}

// Positive focal lengths are the only sign used that a pinhole model is known.
bool HasPinhole(const CameraIntrinsics& intrinsics) { return intrinsics.fx > 0.0f && intrinsics.fy > 0.0f; }

// The frame's own projection, else the pinhole model of the intrinsics (a
// frame without depth projects nothing).
bool ProjectEye(const CameraFrame& frame, const CameraIntrinsics& intrinsics, const glm::vec3& pointMetres,
                DetectedFace::Eye* eye) {
  glm::dvec2 pixel{0.0};
  float depth = 0.0f;
  if (frame.ProjectPointToPixel(pointMetres, &pixel, &depth)) {
    eye->imageCoord = pixel;
    eye->depth = depth;
    return true;
  }
  // A point at or behind the camera plane, or with a NaN depth, cannot be projected by the pinhole
  // model.
  if (!HasPinhole(intrinsics) || !(pointMetres.z > 0.0f)) {
    return false;
  }
  const double z = pointMetres.z;
  // For example (0.03, 0, 0.6) m with fx = 600 and ppx = 320 lands at x = 0.05 * 600 + 320 = 350
  // px.
  eye->imageCoord = {pointMetres.x / z * intrinsics.fx + intrinsics.ppx, pointMetres.y / z * intrinsics.fy + intrinsics.ppy};
  eye->depth = pointMetres.z;
  // A tiny positive depth can still give an overflowing pixel, which makes the eye fail.
  return std::isfinite(eye->imageCoord.x) && std::isfinite(eye->imageCoord.y);
}

}  // namespace

const char* StatusToString(int32_t status) {
  switch (status) {
    case kHeadTrackingStatusSuccess:
      return "success";
    case kHeadTrackingStatusInvalidFrame:
      return "invalid frame";
    case kHeadTrackingStatusFailedToRegisterListener:
      return "failed to register listener";
    case kHeadTrackingStatusInvalidListenerId:
      return "invalid listener ID";
    case kHeadTrackingStatusFailedToInitializeEngine:
      return "failed to initialize engine";
    case kHeadTrackingStatusFailedToStartTracking:
      return "failed to start tracking";
    case kHeadTrackingStatusFailedToStopTracking:
      return "failed to stop tracking";
    case kHeadTrackingStatusInvalidValue:
      return "invalid value";
    case kHeadTrackingStatusInvalidProtocol:
      return "invalid protocol";
    case kHeadTrackingStatusNotSupported:
      return "not supported";
    case kHeadTrackingStatusGenericError:
      return "generic error";
    default:
      return "unknown";
  }
}

// Holds the frame mutex for one frame and marks this thread as the one
// processing it.
class Engine::FrameScope {
 public:
  // The lock is taken in the initializer list, before the body stores the thread id, so
  // IsOnFrameThread is true only inside a locked frame.
  explicit FrameScope(Engine& engine) : engine_(engine), lock_(engine.frameMutex_) {
    engine_.frameThread_.store(std::this_thread::get_id());
  }
  // The destructor body runs before lock_ is destroyed, so the id is cleared while the mutex is
  // still held.
  ~FrameScope() { engine_.frameThread_.store(std::thread::id()); }

  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  Engine& engine_;
  std::lock_guard<std::mutex> lock_;
};

Engine::Engine(const EngineInitArgs& args)
    : platform_(args.platform),
      assetManager_(args.assetManager),
      configuration_(args.configuration),
      frameCallback_(args.frameCallback),
      cameraLostCallback_(args.cameraLostCallback),
      frameAdapter_(args.frameAdapter),
      virtualFaceHook_(args.virtualFaceHook),
      dirtyFlags_(kAllChanges),
      lazy_(args.configuration.initializeFaceDetectorLazily),
      sharedCameraSink_(args.sharedCameraSink) {
  if (platform_ == nullptr) {
    TARSIN_THROW(Exception, "Unexpected EngineInitArgs arguments: platform is not set.");
  }
  if (!frameCallback_ && frameAdapter_ == nullptr) {
    TARSIN_THROW(Exception,
                 "Unexpected EngineInitArgs arguments: neither frameCallback nor frameAdapter are specified. At least "
                 "one should be.");
  }
  // An unknown back end picks the first supported one, CPU before GPU; finding none supported is
  // fatal.
  if (configuration_.faceDetector.backend == kTarsinFaceDetectorBackendUnknown) {
    for (const auto backend : {kTarsinFaceDetectorBackendCPU, kTarsinFaceDetectorBackendGPU}) {
      if (IsZolvexDetectorBackendSupported(backend)) {
        configuration_.faceDetector.backend = backend;
        break;
      }
    }
    if (configuration_.faceDetector.backend == kTarsinFaceDetectorBackendUnknown) {
      TARSIN_THROW(Exception, "No supported face detector backends has been found. Check package integrity.");
    }
  }
  // A host sink makes the shared camera now, in lazy and eager modes alike; since a shared camera
  // is only dropped on destruction, CreateOwnCamera is then never reached.
  if (sharedCameraSink_ != nullptr) {
    camera_ = std::make_unique<SharedCamera>(this, sharedCameraSink_);
    cameraIsShared_ = true;
  }
  // Eager mode makes the detector and the own camera here; lazy mode leaves both to StartTracking.
  if (!lazy_) {
    auto detector = CreateDetector(configuration_.faceDetector);
    if (!detector) {
      TARSIN_THROW(Exception, "Failed to create face detector");
    }
    // The configured maximum is replaced by the detector's actual one, so later
    // SetMaxNumOfDetectedFaces compares against what the detector uses.
    configuration_.faceDetector.maxNumOfFaces = detector->GetMaxNumOfFaces();
    RememberDetector(detector);
    InstallDetector(std::move(detector));
    if (!camera_) {
      CreateOwnCamera();
    }
  }
  profiling_.store(configuration_.enableProfiling);
  log::Info("[Engine] Initialized: {} shared camera", sharedCameraSink_ != nullptr ? "with" : "without");
  log::Info("[Engine] configuration: {}", configuration_);
}

Engine::~Engine() {
  TARSIN_ASSERT(!IsOnFrameThread(), "an engine must not be destroyed while it processes a frame");
  // Capture ends first: a RealSense camera joins its thread, a shared camera
  // unhooks the host's sink.
  camera_.reset();
  // Everything is moved out under the locks and destroyed after them, the same pattern as
  // StopTracking.
  std::shared_ptr<FaceDetector> pending;
  std::unique_ptr<FaceTracker> tracker;
  std::shared_ptr<FaceDetector> detector;
  {
    std::lock_guard frameLock(frameMutex_);  // a host frame may still be running
    // Cleared under frameMutex_, so a frame waiting in FrameScope sees false and returns without
    // touching the tracker or detector.
    tracking_.store(false);
    {
      std::lock_guard detectorLock(detectorMutex_);
      pending = std::move(pendingFaceDetector_);
      hasPendingDetector_.store(false);
    }
    tracker = std::move(tracker_);
    detector = std::move(detector_);
  }
  // Pending first, then the tracker, then the detector it was built from, all outside the locks.
  pending.reset();
  tracker.reset();
  detector.reset();
}

// A default std::thread::id belongs to no thread, so this is false whenever no frame is running.
bool Engine::IsOnFrameThread() const { return frameThread_.load() == std::this_thread::get_id(); }

// frameMutex_ is a plain std::mutex held by the frame's FrameScope, so operations that lock it
// would deadlock from a frame callback; they throw here instead.
void Engine::RefuseOnFrameThread(const char* operation) const {
  if (IsOnFrameThread()) {
    TARSIN_THROW(Exception, fmt::format("{} must not be called while the engine processes a frame", operation));
  }
}

bool Engine::KnownIntrinsics(CameraIntrinsics* intrinsics) const {
  std::lock_guard lock(intrinsicsMutex_);
  // False until the camera has reported intrinsics once; *intrinsics is then left unchanged.
  if (!hasIntrinsics_) {
    return false;
  }
  *intrinsics = intrinsics_;
  return true;
}

// Cached so the getters answer without the detector; a lazy StopTracking clears these when it
// drops the detector.
void Engine::RememberDetector(const std::shared_ptr<FaceDetector>& detector) {
  hasDetector_ = true;
  detectorBackend_ = detector->GetBackend();
  detectorLimit_ = detector->GetMaxNumOfFacesLimit();
}

// Makes `detector` the one frames use, with the intrinsics known so far, and
// drops any detector still waiting for a frame. Not while tracking.
void Engine::InstallDetector(std::shared_ptr<FaceDetector> detector) {
  std::shared_ptr<FaceDetector> previous;
  std::shared_ptr<FaceDetector> pending;
  {
    std::lock_guard frameLock(frameMutex_);
    CameraIntrinsics intrinsics;
    // The detector gets the intrinsics before it becomes visible to frames, so its first frame
    // already has them.
    if (KnownIntrinsics(&intrinsics)) {
      detector->CameraDidChange(intrinsics);
    }
    previous = std::exchange(detector_, std::move(detector));
    std::lock_guard detectorLock(detectorMutex_);
    // A pending detector would otherwise replace this one at the next frame, so it is dropped too.
    pending = std::move(pendingFaceDetector_);
    hasPendingDetector_.store(false);
  }
  // Released here, outside the locks: the plug-in may unload.
}

std::shared_ptr<FaceDetector> Engine::CreateDetector(const FaceDetectorConfiguration& configuration) {
  ZolvexDetectorConfiguration detectorConfiguration;
  detectorConfiguration.faceDetector = &configuration;
  if (assetManager_ != nullptr) {
    return CreateZolvexDetector(detectorConfiguration, assetManager_);
  }
  // Without an injected asset manager a temporary one is made from the platform; it lives only
  // until this function returns.
  const auto assets = AssetManager::Create(platform_);
  return CreateZolvexDetector(detectorConfiguration, assets.get());
}

void Engine::CreateOwnCamera() {
  RealsenseCameraConfiguration cameraConfiguration;
  {
    std::lock_guard lock(configMutex_);
    static_cast<CameraDesc&>(cameraConfiguration) = configuration_.camera;
  }
  // These fixed settings are written after the copy, so they override any given ones.
  cameraConfiguration.dynamic.emitter = false;
  cameraConfiguration.dynamic.autoExposure = true;
  cameraConfiguration.dynamic.exposure = 9000.0f;
  cameraConfiguration.dynamic.gain = 50.0f;
  camera_ = CreateRealsenseCamera(this, cameraConfiguration);
  cameraIsShared_ = false;
}

bool IsCameraConnected() { return IsRealsenseCameraConnected(); }

void Engine::OnCameraFrameAvailable(Camera*, const CameraFrame& frame) {
  const auto images = frame.imageDescs();
  log::Trace("[Engine] OnCameraFrameAvailable({{{}, {}}})", images.empty() ? ImageDesc{} : images[0],
             frame.timestamp());
  // Blocks while StartTracking, StopTracking, InstallDetector or the destructor holds frameMutex_.
  FrameScope scope(*this);
  // Read under frameMutex_: StartTracking installs tracker_ and detector_ before raising
  // tracking_, and StopTracking and the destructor lower it before taking them away, all under
  // this lock, so ProcessFrame always finds both set.
  if (!tracking_.load()) {
    log::Trace("[Engine] frame dropped: not tracking");
    return;
  }
  // Any exception ends only this frame: it is logged and the camera thread keeps delivering.
  try {
    ProcessFrame(frame);
  } catch (const std::exception& e) {
    log::Error("Failed to process frame: {}", e.what());
  } catch (...) {
    // The eye-tracking library's exception is not a std::exception, and a
    // plug-in may let one out.
    log::Error("Failed to process frame: {}", "unknown exception");
  }
}

// tracking_ is left raised; StartTracking and HasTrackingFailed notice a lost own camera through
// IsLost instead.
void Engine::OnCameraLost(Camera*, const std::string& reason) {
  log::Error("[Engine] {}", reason);
  if (cameraLostCallback_) {
    cameraLostCallback_(reason);
  }
}

void Engine::OnCameraIntrinsicsChange(Camera*, const CameraIntrinsics& intrinsics) {
  log::Trace("[Engine] OnCameraIntrinsicsChange({})", intrinsics);
  {
    // Stored first, so a detector or tracker made later starts with these through KnownIntrinsics.
    std::lock_guard lock(intrinsicsMutex_);
    intrinsics_ = intrinsics;
    hasIntrinsics_ = true;
  }
  const auto forward = [&] {
    if (tracker_) {
      tracker_->CameraDidChange(intrinsics);
    }
    if (detector_) {
      detector_->CameraDidChange(intrinsics);
    }
  };
  // This thread's FrameScope already holds frameMutex_; locking it again would deadlock.
  if (IsOnFrameThread()) {
    forward();  // a host that pushes intrinsics from inside its frame callback
    return;
  }
  std::lock_guard frameLock(frameMutex_);
  forward();
}

void Engine::ProcessFrame(const CameraFrame& frame) {
  // Settings first, then the detector swap, so a swapped-in detector is given the
  // appliedMaxNumOfFaces_ set just before.
  ApplyPendingConfiguration();
  TakePendingDetector();

  FrameProfiling profiling;
  // Timestamps are taken only when an adapter will receive them and profiling is on; otherwise
  // profiling stays default.
  const bool timed = frameAdapter_ != nullptr && profiling_.load(std::memory_order_relaxed);
  if (timed) {
    const double ms = frame.timestamp().ms;
    // Milliseconds to nanoseconds: 12.5 ms gives 12,500,000; a non-finite time gives 0.
    profiling.cameraExposureTime = std::isfinite(ms) ? static_cast<int64_t>(ms * 1'000'000.0) : 0;
    profiling.faceDetectorStartTime = platform_->Now();
  }
  const FaceDetector::Output& detections = detector_->DetectFaces(frame);
  if (timed) {
    profiling.faceDetectorEndTime = platform_->Now();
  }
  // The output belongs to the detector: work on a copy.
  faces_.assign(detections.begin(), detections.end());

  if (virtualFaceHook_) {
    MergeVirtualFaces(frame);
  }
  // The tracker reads faces_, so it sees virtual faces as if they were detected.
  tracker_->Update(faces_, frame, 0.0f);
  if (frameCallback_) {
    frameCallback_(*tracker_, faces_, frame);
  }
  if (frameAdapter_ != nullptr) {
    if (timed) {
      profiling.apiTimestamp = platform_->Now();
      log::Debug(
          "[Engine] profiling={{.cameraExposureTime={}, .faceDetectorStartTime={}, .faceDetectorEndTime={}, "
          ".apiTimestamp={}}}",
          profiling.cameraExposureTime, profiling.faceDetectorStartTime, profiling.faceDetectorEndTime,
          profiling.apiTimestamp);
    }
    const EngineFrame engineFrame(*tracker_, faces_, profiling);
    frameAdapter_->OnFrame(engineFrame);
  }
}

void Engine::ApplyPendingConfiguration() {
  // An atomic check without the lock keeps frames with no change cheap.
  if (dirtyFlags_.load() == 0) {
    return;
  }
  int32_t changes = 0;
  FaceTracker::Configuration trackerConfiguration;
  int32_t maxNumOfFaces = 0;
  {
    // Read and clear under the lock, so a change made meanwhile is either
    // taken now or stays flagged for the next frame.
    std::lock_guard lock(configMutex_);
    changes = dirtyFlags_.exchange(0);
    trackerConfiguration = configuration_.faceTracker;
    maxNumOfFaces = configuration_.faceDetector.maxNumOfFaces;
  }
  if ((changes & kTrackerConfigurationChanged) != 0) {
    // An accepted tracker configuration restarts tracking, so each flagged change drops the
    // current tracks.
    tracker_->UpdateConfiguration(trackerConfiguration);
  }
  if ((changes & kMaxNumOfFacesChanged) != 0) {
    // Sizes use the value clamped at zero, while the detector and tracker get it as configured.
    appliedMaxNumOfFaces_ = std::max(maxNumOfFaces, 0);
    detector_->SetMaxNumOfFaces(maxNumOfFaces);
    if (virtualFaceHook_) {
      virtualFaces_.assign(static_cast<size_t>(appliedMaxNumOfFaces_), glm::vec4(0.0f));
    }
    // Detections plus as many virtual faces.
    faces_.reserve(2 * static_cast<size_t>(appliedMaxNumOfFaces_));
    tracker_->OnMaxNumOfDetectedFacesChange(maxNumOfFaces);
  }
}

void Engine::TakePendingDetector() {
  // Checked without the lock so frames without a swap never touch detectorMutex_.
  if (!hasPendingDetector_.load()) {
    return;
  }
  std::shared_ptr<FaceDetector> previous;
  {
    std::lock_guard lock(detectorMutex_);
    if (!pendingFaceDetector_) {
      return;
    }
    previous = std::exchange(detector_, std::move(pendingFaceDetector_));
    hasPendingDetector_.store(false);
  }
  // The old detector goes here, on the camera thread, and with it its
  // plug-in when it was the last detector of it.
  previous.reset();
  // The maximum may have changed after the new detector was made.
  if (detector_->GetMaxNumOfFaces() != appliedMaxNumOfFaces_) {
    detector_->SetMaxNumOfFaces(appliedMaxNumOfFaces_);
  }
  // The tracker's copy of the intrinsics, passed on only when it holds a pinhole model.
  const CameraIntrinsics& intrinsics = tracker_->intrinsics();
  if (HasPinhole(intrinsics)) {
    detector_->CameraDidChange(intrinsics);
  }
}

void Engine::MergeVirtualFaces(const CameraFrame& frame) {
  const int32_t maxNumOfFaces = appliedMaxNumOfFaces_;
  if (virtualFaces_.size() < static_cast<size_t>(maxNumOfFaces)) {
    virtualFaces_.resize(static_cast<size_t>(maxNumOfFaces), glm::vec4(0.0f));
  }
  VirtualFaceHookContext context;
  context.timestamp = frame.timestamp();
  context.numDetectedFaces = static_cast<int32_t>(faces_.size());
  context.maxNumOfFaces = maxNumOfFaces;
  context.virtualFaces = virtualFaces_.data();
  // A false return leaves faces_ as detected.
  if (!virtualFaceHook_(&context)) {
    return;
  }
  // For example with a maximum of 4, 3 detections and 2 virtual faces, the detections are cut to
  // 2, leaving room for the 2 virtual ones.
  const int32_t count = std::clamp(context.numVirtualFaces, 0, maxNumOfFaces);
  if (context.replaceDetectedFaces) {
    faces_.clear();
  } else if (count + static_cast<int32_t>(faces_.size()) > maxNumOfFaces) {
    faces_.resize(static_cast<size_t>(maxNumOfFaces - count));
  }

  const FaceTracker::Configuration& configuration = tracker_->configuration();
  // With a singular rotation no virtual face is added, though faces_ has already been cleared or
  // cut.
  if (!(std::fabs(glm::determinant(configuration.cameraRotation)) > kMinRotationDeterminant)) {
    return;
  }
  const glm::mat3 worldToCamera = glm::inverse(configuration.cameraRotation);
  const CameraIntrinsics& intrinsics = tracker_->intrinsics();
  for (int32_t i = 0; i < count; ++i) {
    glm::vec4& entry = virtualFaces_[static_cast<size_t>(i)];
    // World millimetres relative to the camera, with x and y negated, are turned into camera space
    // by the inverse rotation and into metres.
    glm::vec3 p = glm::vec3(entry) - configuration.cameraPosition;
    p.x = -p.x;
    p.y = -p.y;
    p = worldToCamera * p / 1000.0f;
    // w carries the eye distance, also turned from millimetres to metres.
    const float eyeDistance = entry.w / 1000.0f;
    // The slot is overwritten with the camera-space result even when it is skipped below.
    entry = glm::vec4(p, eyeDistance);
    if (!IsFinite(p) || !std::isfinite(eyeDistance)) {
      continue;
    }
    // Eyes sit half the eye distance either side of the centre along camera x, eye 0 on the
    // negative side: 64 mm puts them at x -/+ 0.032 m.
    const glm::vec3 halfEyeDistance(eyeDistance / 2.0f, 0.0f, 0.0f);
    DetectedFace face;
    // A face is added only when both eyes project.
    if (!ProjectEye(frame, intrinsics, p - halfEyeDistance, &face.eyes[0]) ||
        !ProjectEye(frame, intrinsics, p + halfEyeDistance, &face.eyes[1])) {
      continue;
    }
    faces_.push_back(face);
  }
}

bool Engine::StartTracking(const TrackingSessionInitArgs& args) {
  log::Debug("[Engine] StartTracking({})", args);
  RefuseOnFrameThread("StartTracking");
  // Already tracking returns false unless the own camera was lost, in which case tracking is
  // stopped and started anew.
  if (tracking_.load()) {
    if (!IsLostOwnCamera(camera_, cameraIsShared_)) {
      return false;
    }
    // Its capture has ended for good: only a new camera brings frames back.
    log::Warn("[Engine] StartTracking: the camera was lost while tracking; starting anew");
    StopTracking();
  }
  try {
    std::shared_ptr<FaceDetector> detector;
    {
      std::lock_guard frameLock(frameMutex_);
      // A shared copy keeps the detector alive even if a swap later replaces detector_.
      detector = detector_;
    }
    // No detector yet: a lazy engine, or one stopped in lazy mode, makes it now from the
    // configured settings.
    if (!detector) {
      FaceDetectorConfiguration detectorConfiguration;
      {
        std::lock_guard lock(configMutex_);
        detectorConfiguration = configuration_.faceDetector;
      }
      detector = CreateDetector(detectorConfiguration);
      if (!detector) {
        TARSIN_THROW(Exception, "Failed to create face detector");
      }
      {
        std::lock_guard lock(configMutex_);
        // The detector's maximum becomes the configured one and is flagged, so the first frame
        // sizes the buffers and the tracker for it.
        configuration_.faceDetector.maxNumOfFaces = detector->GetMaxNumOfFaces();
        dirtyFlags_.fetch_or(kMaxNumOfFacesChanged);
      }
      RememberDetector(detector);
      InstallDetector(detector);
    }

    FaceTracker::Configuration trackerConfiguration;
    {
      std::lock_guard lock(configMutex_);
      trackerConfiguration = configuration_.faceTracker;
      dirtyFlags_.fetch_and(~kTrackerConfigurationChanged);  // the new tracker starts with it
    }
    // Throws when the configuration is not valid; the catch below then marks the start as failed.
    auto tracker = std::make_unique<FaceTracker>(*detector, trackerConfiguration);
    {
      std::lock_guard frameLock(frameMutex_);
      CameraIntrinsics intrinsics;
      if (KnownIntrinsics(&intrinsics)) {
        tracker->CameraDidChange(intrinsics);
      }
      // Installed under frameMutex_ before tracking_ is raised, so no frame sees tracking without
      // a tracker.
      tracker_ = std::move(tracker);
    }

    // A camera whose capture ended on a lost device would only pretend to
    // track: make it anew.
    if (IsLostOwnCamera(camera_, cameraIsShared_)) {
      log::Warn("[Engine] StartTracking: the camera was lost; creating it anew");
      camera_.reset();
    }
    if (!camera_) {
      // A shared camera is never dropped, so only the RealSense one can be missing.
      CreateOwnCamera();
    }
    {
      // Raised before capture starts, so the first frames are not dropped.
      std::lock_guard frameLock(frameMutex_);
      tracking_.store(true);
    }
    try {
      camera_->StartCapture();
    } catch (...) {
      // A failed capture start lowers tracking_ again; tracker_ and detector_ stay for the next
      // try.
      std::lock_guard frameLock(frameMutex_);
      tracking_.store(false);
      throw;
    }
    // Only a successful start clears startFailed_, which HasTrackingFailed reports.
    startFailed_ = false;
    return true;
  } catch (const std::exception& e) {
    startFailed_ = true;
    log::Error("Failed to start tracking: one of components is corrupted - {}", e.what());
    throw;
  } catch (...) {
    startFailed_ = true;  // a plug-in may throw what is no std::exception
    throw;
  }
}

bool Engine::HasTrackingFailed() const {
  // A failed start, or an own camera lost while tracking; a shared camera never counts.
  return startFailed_ || (tracking_.load() && IsLostOwnCamera(camera_, cameraIsShared_));
}

bool Engine::StartTracking() {
  log::Debug("[Engine] StartTracking");
  return StartTracking(TrackingSessionInitArgs{});
}

bool Engine::StopTracking() {
  log::Debug("[Engine] StopTracking");
  RefuseOnFrameThread("StopTracking");
  if (!tracking_.load()) {
    return false;
  }
  {
    // Waits for a frame in progress; later frames are dropped.
    std::lock_guard frameLock(frameMutex_);
    // After this no frame runs with tracking on, so the camera can be stopped below without racing
    // one.
    tracking_.store(false);
  }
  // A shared camera is left to the host; lazy mode destroys the own camera, eager mode only stops
  // capture so the next start reuses it.
  if (camera_ && !cameraIsShared_) {
    if (lazy_) {
      camera_.reset();
    } else {
      camera_->StopCapture();
    }
  }
  std::unique_ptr<FaceTracker> tracker;
  std::shared_ptr<FaceDetector> detector;
  std::shared_ptr<FaceDetector> pending;
  {
    std::lock_guard frameLock(frameMutex_);
    tracker = std::move(tracker_);
    // Eager mode keeps the detector for the next start; lazy mode drops it and any pending one.
    if (lazy_) {
      detector = std::move(detector_);
      std::lock_guard detectorLock(detectorMutex_);
      pending = std::move(pendingFaceDetector_);
      hasPendingDetector_.store(false);
    }
  }
  if (lazy_) {
    // Without a detector the getters report unknown and 0, and SetMaxNumOfDetectedFaces throws
    // until the next start makes one.
    hasDetector_ = false;
    detectorBackend_ = kTarsinFaceDetectorBackendUnknown;
    detectorLimit_ = 0;
  }
  tracker.reset();
  pending.reset();
  detector.reset();
  log::Trace("[Engine] Tracking has been stopped");
  return true;
}

template <typename Change>
void Engine::ChangeTrackerConfiguration(Change change) {
  // The change is made on a copy and committed only once it validates, so a throw leaves the
  // configuration and flags as they were.
  std::lock_guard lock(configMutex_);
  FaceTracker::Configuration candidate = configuration_.faceTracker;
  change(candidate);
  ValidateTrackerConfiguration(candidate);
  configuration_.faceTracker = candidate;
  dirtyFlags_.fetch_or(kTrackerConfigurationChanged);
}

void Engine::SetCameraPosition(const glm::vec3& position) {
  log::Trace("[Engine] SetCameraPosition({})", position);
  ChangeTrackerConfiguration([&](FaceTracker::Configuration& c) { c.cameraPosition = position; });
}

void Engine::SetCameraRotation(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7,
                               float m8) {
  // glm takes columns first: m0, m1, m2 form the first column.
  const glm::mat3 rotation(m0, m1, m2, m3, m4, m5, m6, m7, m8);  // column by column, as given
  log::Trace("[Engine] SetCameraRotation({})", rotation);
  ChangeTrackerConfiguration([&](FaceTracker::Configuration& c) { c.cameraRotation = rotation; });
}

void Engine::SetCameraTransform(const glm::vec3& position, const glm::vec3& rotation) {
  log::Trace("[Engine] SetCameraTransform(position={}, rotation={})", position, rotation);
  // The vector is checked before conversion; the resulting matrix is still validated like any
  // other rotation.
  if (!IsFinite(rotation)) {
    ThrowInvalidValue(fmt::format("rotation vector {} is not finite", rotation));
  }
  ChangeTrackerConfiguration([&](FaceTracker::Configuration& c) {
    c.cameraPosition = position;
    c.cameraRotation = GetRotationMatFromRodriguesNotation(rotation);
  });
}

void Engine::SetFilterProperties(const FilterProperties& properties) {
  log::Trace("[Engine] SetFilterProperties({})", properties);
  ChangeTrackerConfiguration([&](FaceTracker::Configuration& c) { c.filterProperties = properties; });
}

void Engine::SetTrackedEyes(bool left, bool right) {
  log::Trace("[Engine] SetTrackedEyes(.l={}, .r={})", left, right);
  ChangeTrackerConfiguration([&](FaceTracker::Configuration& c) {
    c.trackLeftEye = left;
    c.trackRightEye = right;
  });
}

void Engine::SetMaxNumOfDetectedFaces(int32_t n) {
  log::Trace("[Engine] SetMaxNumOfDetectedFaces({})", n);
  // The limit is 0 without a detector, so every value is refused then.
  const int32_t limit = GetMaxNumOfDetectedFacesLimit();
  if (n < 1 || !hasDetector_ || n > limit) {
    TARSIN_THROW(Exception,
                 fmt::format("Invalid max num of detected faces: must be in [1; {}] range, got {}", limit, n));
  }
  std::lock_guard lock(configMutex_);
  // Against the configured value, not the detector's: a change still waiting
  // for a frame counts.
  if (n == configuration_.faceDetector.maxNumOfFaces) {
    return;
  }
  configuration_.faceDetector.maxNumOfFaces = n;
  dirtyFlags_.fetch_or(kMaxNumOfFacesChanged);
}

bool Engine::SetFaceDetectorBackend(tarsin_face_detector_backend_e backend) {
  log::Trace("[Engine] SetFaceDetectorBackend({})", FaceDetectorBackendToString(backend));
  RefuseOnFrameThread("SetFaceDetectorBackend");
  if (backend == kTarsinFaceDetectorBackendUnknown) {
    return false;
  }
  FaceDetectorConfiguration candidate;
  {
    std::lock_guard lock(configMutex_);
    candidate = configuration_.faceDetector;
  }
  // The back end in use, or (before the first detector) the one the next
  // start makes: nothing to try.
  if (hasDetector_ ? detectorBackend_ == backend : candidate.backend == backend) {
    std::lock_guard lock(configMutex_);
    configuration_.faceDetector.backend = backend;
    return true;
  }
  // Tried before anything changes: a back end whose detector cannot be made
  // must not become the one every later start fails on.
  const auto kept = hasDetector_ ? detectorBackend_ : candidate.backend;
  candidate.backend = backend;
  // candidate is a copy, so making the detector changes no configuration.
  auto detector = CreateDetector(candidate);
  if (!detector) {
    log::Warn("[Engine] SetFaceDetectorBackend: no {} detector could be made; the back end stays {}",
              FaceDetectorBackendToString(backend), FaceDetectorBackendToString(kept));
    return false;
  }
  {
    std::lock_guard lock(configMutex_);
    configuration_.faceDetector.backend = backend;
    if (!hasDetector_) {
      // As a start that made it would.
      configuration_.faceDetector.maxNumOfFaces = detector->GetMaxNumOfFaces();
      dirtyFlags_.fetch_or(kMaxNumOfFacesChanged);
    }
  }
  // Remembered at once, so GetFaceDetectorBackend reports the new back end even while it waits for
  // a frame.
  RememberDetector(detector);
  // While tracking the detector is queued for the frame thread; a detector already waiting is
  // replaced and released when this block ends, outside the lock.
  if (tracking_.load()) {
    std::shared_ptr<FaceDetector> replaced;
    {
      std::lock_guard lock(detectorMutex_);
      replaced = std::exchange(pendingFaceDetector_, std::move(detector));
      hasPendingDetector_.store(true);
    }
  } else {
    InstallDetector(std::move(detector));
  }
  return true;
}

void Engine::SetProfiling(bool enabled) { profiling_.store(enabled); }

tarsin_face_detector_backend_e Engine::GetFaceDetectorBackend() const {
  return hasDetector_ ? detectorBackend_ : kTarsinFaceDetectorBackendUnknown;
}

int32_t Engine::GetMaxNumOfDetectedFacesLimit() const { return hasDetector_ ? detectorLimit_ : 0; }

int Engine::GetCameraFps() { return camera_ ? camera_->GetFps() : 0; }

bool Engine::SetCameraFps(int fps) { return camera_ ? camera_->SetFps(fps) : false; }

Slice<const int> Engine::GetSupportedCameraFps() { return camera_ ? camera_->GetSupportedFps() : Slice<const int>{}; }

// A copy taken under configMutex_, so it never mixes halves of a concurrent change.
EngineConfiguration Engine::GetConfiguration() const {
  std::lock_guard lock(configMutex_);
  return configuration_;
}

}  // namespace tarsin::head
