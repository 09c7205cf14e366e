/*
 * Turns each frame's face detections into tracked world-space faces. Update checks the first
 * image's rotation and the time step, then runs four stages in a fixed order. CollectCandidates
 * deprojects both eyes to camera-space millimetres and keeps pairs with a plausible eye distance;
 * AssociateAndFilter pairs them with the previous frame's Kalman tracks; SelectFaces moves tracks
 * to world space and keeps those in the fit range and angle window, nearest first; HoldMainFace
 * keeps the previous main face in front. Track and face lists alternate between two buffers, so
 * each stage reads the previous frame's list while writing the other.
 */
#include "headTracking/engine/core/faceTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

#include "common/exception.h"
#include "common/logging.h"

namespace tarsin::head {

namespace {

// Only the negative ms marks "no frame yet"; Update tests nothing else.
constexpr Timestamp kNoPreviousFrame{Timestamp::Space::Unknown, -1.0};

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// World x and y are the camera's negated before the camera pose applies.
glm::vec3 CameraToWorldDirection(const glm::mat3& rotation, const glm::vec3& v) {
  const glm::vec3 rotated = rotation * v;
  return {-rotated.x, -rotated.y, rotated.z};
}

}  // namespace

// Needs at least one eye to follow and a non-empty open eye-distance range: min 50, max 80 passes;
// min 60, max 60 fails.
bool FaceTracker::Configuration::IsValid() const {
  return (trackRightEye || trackLeftEye) && filterProperties.interocularDistanceMin > 0.0f &&
         filterProperties.interocularDistanceMax > filterProperties.interocularDistanceMin;
}

// Throws on an invalid configuration, while UpdateConfiguration only logs and keeps the old one;
// buffers are sized for the detector's face limit up front.
FaceTracker::FaceTracker(const FaceDetector& detector, const Configuration& configuration) {
  if (!configuration.IsValid()) {
    TARSIN_THROW(Exception, "invalid configuration");
  }
  UpdateConfiguration(configuration);
  OnMaxNumOfDetectedFacesChange(detector.GetMaxNumOfFaces());
}

// Clears the current face list, which becomes HoldMainFace's previous list after the next flip, so
// no stale main face is held; trackingStarted_ is left as it is.
void FaceTracker::Restart() {
  holdTimer_ = 0.0f;
  faceLists_[currentFaces_].clear();
  trackLists_[currentTracks_].clear();
  lastTimestamp_ = kNoPreviousFrame;
}

void FaceTracker::UpdateConfiguration(const Configuration& configuration) {
  log::Trace("[FaceTracker] UpdateConfiguration: {}", configuration);
  if (!configuration.IsValid()) {
    log::Error("[FaceTracker] UpdateConfiguration failed: invalid config");
    return;
  }
  configuration_ = configuration;
  // Every accepted change restarts tracking, even one touching only thresholds.
  Restart();
}

void FaceTracker::CameraDidChange(const CameraIntrinsics& intrinsics) {
  intrinsics_ = intrinsics;
  // Re-arms the one-time warning in DeprojectEye so unusable new intrinsics are reported again.
  warnedNoIntrinsics_ = false;
}

void FaceTracker::OnMaxNumOfDetectedFacesChange(int32_t maxNumOfFaces) {
  // Negative limits count as 0. Only trackRawFaceIndices_ is resized, because it is written by
  // index rather than appended.
  const size_t n = static_cast<size_t>(std::max(maxNumOfFaces, 0));
  for (int i = 0; i < 2; ++i) {
    trackLists_[i].reserve(n);
    faceLists_[i].reserve(n + 1);  // a held main face comes on top of the detections
  }
  rawFaces_.reserve(n);
  worldPoints_.reserve(n);
  if (trackRawFaceIndices_.size() < n) {
    trackRawFaceIndices_.resize(n, 0);
  }
  predictions_.reserve(n);
  // One distance per candidate and track pair.
  distances_.reserve(n * n);
  matchedTrack_.reserve(n);
  trackTaken_.reserve(n);
  selection_.reserve(n);
}

bool FaceTracker::DeprojectEye(const CameraFrame& frame, const ImageDesc& image, const DetectedFace::Eye& eye,
                               glm::vec3* pointMm) {
  const double x = eye.imageCoord.x;
  const double y = eye.imageCoord.y;
  // Range-check in double before truncating: converting a NaN, infinite or
  // huge double to int is undefined. (-1, w) truncates to [0, w).
  if (!(x > -1.0 && x < image.width && y > -1.0 && y < image.height)) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
      log::Debug("[FaceTracker] eye at non-finite pixel ({}, {}) dropped", x, y);
    }
    return false;
  }
  // Truncation toward zero: x = -0.7 gives pixel 0, x = 639.9 in a 640-wide image gives 639.
  const glm::dvec2 pixel(static_cast<int32_t>(x), static_cast<int32_t>(y));
  glm::vec3 point;
  // The camera's own deprojection comes first; the pinhole fallback uses the intrinsics from
  // CameraDidChange.
  if (!frame.DeprojectPixelToPoint(pixel, eye.depth, &point)) {
    if (!(intrinsics_.fx > 0.0f && intrinsics_.fy > 0.0f)) {
      // Until a camera reports its intrinsics the pinhole model would divide by zero.
      if (!warnedNoIntrinsics_) {
        log::Warn("[FaceTracker] no usable camera intrinsics {}: eyes dropped", intrinsics_);
        warnedNoIntrinsics_ = true;
      } else {
        log::Debug("[FaceTracker] no usable camera intrinsics: eye dropped");
      }
      return false;
    }
    const double depth = eye.depth;
    // Example: pixel 420 with ppx 320 and fx 500 at depth 0.6 m gives x = 100 / 500 * 0.6 = 0.12
    // m.
    point = glm::vec3(static_cast<float>((pixel.x - intrinsics_.ppx) / intrinsics_.fx * depth),
                      static_cast<float>((pixel.y - intrinsics_.ppy) / intrinsics_.fy * depth),
                      static_cast<float>(depth));
  }
  // Metres to millimetres, the unit of the eye-distance limits and the tracks.
  point *= 1000.0f;
  // A NaN or infinite depth ends up here.
  if (!IsFinite(point)) {
    log::Debug("[FaceTracker] eye deprojected to a non-finite point dropped (depth {})", eye.depth);
    return false;
  }
  *pointMm = point;
  return true;
}

void FaceTracker::CollectCandidates(const FaceDetector::Output& detections, const CameraFrame& frame,
                                    const ImageDesc& image) {
  const FilterProperties& properties = configuration_.filterProperties;
  // Tracks refer to indices in rawFaces_; detectedFaceIndex leads back to the detection.
  rawFaces_.clear();
  for (size_t i = 0; i < detections.size(); ++i) {
    RawFace raw;
    // Both eyes must deproject; a face with one eye off the image is dropped whole.
    if (!DeprojectEye(frame, image, detections[i].eyes[0], &raw.rightEye) ||
        !DeprojectEye(frame, image, detections[i].eyes[1], &raw.leftEye)) {
      continue;
    }
    const float d = glm::distance(raw.rightEye, raw.leftEye);
    // Strict bounds, and a NaN distance fails too: with limits (50, 80), eyes 65 mm apart stay and
    // 80 mm apart go.
    if (!(properties.interocularDistanceMin < d && d < properties.interocularDistanceMax)) {
      // Usually a depth that does not fit the face (a face nearer or further than it says).
      log::Debug("[FaceTracker] face {} dropped: eyes {} mm apart, outside ({}, {}) mm", i, d,
                 properties.interocularDistanceMin, properties.interocularDistanceMax);
      continue;
    }
    // IsValid guarantees at least one tracked eye, so the last branch means only the left eye.
    if (configuration_.trackRightEye && configuration_.trackLeftEye) {
      raw.trackedPoint = (raw.rightEye + raw.leftEye) * 0.5f;
    } else if (configuration_.trackRightEye) {
      raw.trackedPoint = raw.rightEye;
    } else {
      raw.trackedPoint = raw.leftEye;
    }
    raw.detectedFaceIndex = static_cast<int32_t>(i);
    rawFaces_.push_back(raw);
  }
}

void FaceTracker::AssociateAndFilter(float dt, float resetSignal) {
  const FilterProperties& properties = configuration_.filterProperties;
  const size_t c = rawFaces_.size();
  // previous is taken by reference before the flip, so clearing current never touches it.
  const std::vector<KalmanFilter>& previous = trackLists_[currentTracks_];
  currentTracks_ ^= 1;
  std::vector<KalmanFilter>& current = trackLists_[currentTracks_];
  const size_t n = previous.size();
  if (trackRawFaceIndices_.size() < c) {
    trackRawFaceIndices_.resize(c, 0);
  }

  current.clear();
  // With no previous tracks, or a reset signal above a positive threshold, every candidate starts
  // a new track at its own point; a threshold of 0 or less disables the reset.
  if (n == 0 || (properties.resetThreshold > 0.0f && resetSignal > properties.resetThreshold)) {
    for (size_t i = 0; i < c; ++i) {
      current.emplace_back().Reset(rawFaces_[i].trackedPoint);
      trackRawFaceIndices_[i] = static_cast<int32_t>(i);
    }
    return;
  }

  // Greedy nearest pairs: ties go to the lowest candidate, then the lowest
  // track; a NaN distance never wins.
  predictions_.clear();
  for (const KalmanFilter& track : previous) {
    predictions_.push_back(track.Predict(dt));
  }
  // Row-major: candidate i's distance to track j's prediction sits at i * n + j.
  distances_.resize(c * n);
  for (size_t i = 0; i < c; ++i) {
    for (size_t j = 0; j < n; ++j) {
      distances_[i * n + j] = glm::distance(rawFaces_[i].trackedPoint, predictions_[j]);
    }
  }
  matchedTrack_.assign(c, -1);
  trackTaken_.assign(n, 0);
  // Each pass takes the nearest free pair, at most min(c, n) passes. Example: candidate 0 at 5 and
  // 9, candidate 1 at 4 and 30 from tracks 0 and 1 pairs candidate 1 with track 0 first, then
  // candidate 0 with track 1.
  for (;;) {
    // A distance of float max or infinity is never below this start, so its pair is never matched.
    float best = std::numeric_limits<float>::max();
    int32_t bestRaw = -1;
    int32_t bestTrack = -1;
    for (size_t i = 0; i < c; ++i) {
      if (matchedTrack_[i] >= 0) {
        continue;
      }
      for (size_t j = 0; j < n; ++j) {
        if (!trackTaken_[j] && distances_[i * n + j] < best) {
          best = distances_[i * n + j];
          bestRaw = static_cast<int32_t>(i);
          bestTrack = static_cast<int32_t>(j);
        }
      }
    }
    if (bestRaw < 0) {
      break;
    }
    matchedTrack_[bestRaw] = bestTrack;
    trackTaken_[bestTrack] = 1;
  }

  // Track i of current belongs to candidate i, so the index map is the identity here; unmatched
  // previous tracks are dropped.
  for (size_t i = 0; i < c; ++i) {
    trackRawFaceIndices_[i] = static_cast<int32_t>(i);
    const int32_t j = matchedTrack_[i];
    // A match keeps its filter only when the step is shorter than maxTrackGap; otherwise, and for
    // any unmatched candidate, the track restarts at the new point.
    if (j >= 0 && dt < properties.maxTrackGap) {
      current.push_back(previous[j]);
      current.back().Update(properties.kalman, rawFaces_[i].trackedPoint, dt);
    } else {
      current.emplace_back().Reset(rawFaces_[i].trackedPoint);
    }
  }
}

void FaceTracker::SelectFaces(const FaceDetector::Output& detections) {
  const FilterProperties& properties = configuration_.filterProperties;
  const std::vector<KalmanFilter>& tracks = trackLists_[currentTracks_];

  worldPoints_.clear();
  for (const KalmanFilter& track : tracks) {
    // Position gets the camera rotation, the x and y flip and the camera offset; velocity only the
    // rotation and flip.
    worldPoints_.push_back(
        {CameraToWorldDirection(configuration_.cameraRotation, track.position()) + configuration_.cameraPosition,
         CameraToWorldDirection(configuration_.cameraRotation, track.velocity())});
  }

  selection_.clear();
  const glm::vec3& skew = properties.mainFaceSkew;
  const glm::vec3& scale = properties.mainFaceScale;
  for (size_t j = 0; j < worldPoints_.size(); ++j) {
    const glm::vec3& p = worldPoints_[j].position;
    const glm::vec3 offset = p - skew;
    // Weighted distance from the skew point: scale (1, 1, 4) and offset (30, 0, 100) give d =
    // sqrt(900 + 40000), about 202.
    const float d = std::sqrt(scale.x * offset.x * offset.x + scale.y * offset.y * offset.y +
                              scale.z * offset.z * offset.z);
    if (!(properties.minFitDist < d && d < properties.maxFitDist)) {
      continue;
    }
    // The detector's yaw plus this bearing from the world z axis must lie within ±angleYMax; a NaN
    // sum fails.
    const float bearing = std::atan2(p.x, p.z);
    const RawFace& raw = rawFaces_[trackRawFaceIndices_[j]];
    const float yaw = detections[raw.detectedFaceIndex].poseAngle[1];
    const double angle = static_cast<double>(yaw) + static_cast<double>(bearing);
    const double limit = properties.angleYMax;
    if (!(-limit <= angle && angle <= limit)) {
      continue;
    }
    // Insertion keeps equal distances in ascending j; the list holds a few entries.
    auto at = selection_.end();
    while (at != selection_.begin() && (at - 1)->second > d) {
      --at;
    }
    selection_.insert(at, {static_cast<int32_t>(j), d});
  }

  // The previous frame's faces stay in the other buffer for HoldMainFace.
  currentFaces_ ^= 1;
  std::vector<Face>& faces = faceLists_[currentFaces_];
  faces.clear();
  for (const auto& [j, d] : selection_) {
    const RawFace& raw = rawFaces_[trackRawFaceIndices_[j]];
    // Nearest first, so front() is the main face before HoldMainFace runs.
    faces.push_back({worldPoints_[j], detections[raw.detectedFaceIndex].poseAngle, trackRawFaceIndices_[j]});
  }
}

void FaceTracker::HoldMainFace(float dt) {
  const FilterProperties& properties = configuration_.filterProperties;
  const std::vector<Face>& previous = faceLists_[currentFaces_ ^ 1];
  std::vector<Face>& faces = faceLists_[currentFaces_];

  // Holding stops once the accumulated dt passes bufferLim, or when there was no main face;
  // trackingStarted_ turns true once any track exists and nothing here sets it back.
  if (holdTimer_ > properties.bufferLim || previous.empty()) {
    holdTimer_ = 0.0f;
    if (!trackLists_[currentTracks_].empty()) {
      trackingStarted_ = true;
    }
    return;
  }

  const Face& main = previous.front();
  // A current face within 100 mm of the old main face's predicted position counts as the same
  // face.
  const glm::vec3 q = KalmanFilter::Predict(main.point, dt);
  double nearest = 100.0;
  int32_t k = -1;
  for (size_t i = 0; i < faces.size(); ++i) {
    const double d = glm::distance(faces[i].point.position, q);
    if (d < nearest) {
      nearest = d;
      k = static_cast<int32_t>(i);
    }
  }
  // The main face is still in front, so the timer clears.
  if (k == 0) {
    holdTimer_ = 0.0f;
    return;
  }

  // Time accumulates while the main face is missing or displaced.
  holdTimer_ += dt;
  if (k < 0) {
    // Lost: keep it where it was heading, slowing down, in front.
    const Face held{{q, main.point.velocity * std::exp(-dt / properties.velDampingTime)}, main.angle, -1};
    faces.push_back(held);
    if (faces.size() > 1) {
      // The former first face moves to the end.
      std::swap(faces.front(), faces.back());
    }
  } else {
    // Overtaken: move it back to the front, keeping the others' order.
    for (int32_t m = k; m > 0; --m) {
      std::swap(faces[m], faces[m - 1]);
    }
  }
}

void FaceTracker::Update(const FaceDetector::Output& detections, const CameraFrame& frame, float resetSignal) {
  log::Debug("[FaceTracker] Update");
  const Slice<const ImageDesc> images = frame.imageDescs();
  // Leaves all state, the last time included, unchanged.
  if (images.empty()) {
    log::Debug("[FaceTracker] frame without images ignored");
    return;
  }
  const ImageDesc& image = images[0];
  // Camera-space tracks no longer fit a rotated image, so tracking restarts and this frame then
  // only records its time.
  if (image.rotation != lastRotation_) {
    lastRotation_ = image.rotation;
    Restart();
  }

  const Timestamp now = frame.timestamp();
  // After construction or Restart the first frame only records its time; dt needs two frames.
  if (lastTimestamp_.ms < 0.0) {
    lastTimestamp_ = now;
    return;
  }
  // Milliseconds, so maxTrackGap, bufferLim and velDampingTime are compared in milliseconds too.
  const float dt = static_cast<float>(now.ms - lastTimestamp_.ms);
  // Time that stands still is fine; time that runs backwards, jumps to another
  // base or is not a number would run the filters and the hold timer
  // backwards, so start over as after a rotation change.
  if (now.space != lastTimestamp_.space || !std::isfinite(dt) || dt < 0.0f) {
    log::Debug("[FaceTracker] time went from {} to {}: tracking restarts", lastTimestamp_, now);
    Restart();
    lastTimestamp_ = now;
    return;
  }
  lastTimestamp_ = now;

  // Each stage reads the members the one before it filled, so this order is required.
  CollectCandidates(detections, frame, image);
  AssociateAndFilter(dt, resetSignal);
  SelectFaces(detections);
  HoldMainFace(dt);
}

}  // namespace tarsin::head
