#pragma once

// Turns the face detector's per-frame eye pixels into the ordered,
// Kalman-filtered face list of a frame, in world millimetres, and holds the
// main face (the first) steady for a while when it is lost or overtaken.

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "common/tarsinExport.h"
#include "headTracking/common/frame.h"
#include "headTracking/common/logForm.h"
#include "headTracking/engine/camera.h"
#include "headTracking/engine/core/kalmanFilter.h"
#include "headTracking/engine/faceDetector.h"

namespace tarsin::head {

// Distances in mm, times in ms, angles in radians.
struct FilterProperties {
  float resetThreshold = 0.5f;  // a reset signal above this (when positive) restarts all tracks
  float maxTrackGap = 600.0f;   // a track continues only across shorter frame gaps
  float velDampingTime = 100.0f;  // velocity decay of a held main face
  float minFitDist = 40.0f;     // weighted distance range of kept faces, both ends excluded
  float maxFitDist = 2000.0f;
  float angleYMax = 0.7853982f;  // limit of |yaw + bearing|
  float interocularDistanceMin = 30.0f;  // plausible eye distances, both ends excluded
  float interocularDistanceMax = 80.0f;
  float bufferLim = 600.0f;  // longest hold of the main face
  glm::vec3 mainFaceSkew{0.0f};   // centre of the weighted distance
  glm::vec3 mainFaceScale{4.0f, 4.0f, 1.0f};  // per-axis weights of the squared distance
  KalmanCoeffs kalman;

  bool operator==(const FilterProperties&) const = default;
};

class TARSIN_API FaceTracker {
 public:
  // Copied between threads as plain bytes by the service: keep it trivially copyable.
  struct Configuration {
    bool trackRightEye = true;  // detector's eye 0
    bool trackLeftEye = true;   // detector's eye 1
    FilterProperties filterProperties;
    glm::mat3 cameraRotation{1.0f};  // camera to world, column by column
    glm::vec3 cameraPosition{0.0f};  // camera in world space, mm

    // At least one eye tracked and 0 < interocularDistanceMin < interocularDistanceMax.
    bool IsValid() const;
    bool operator==(const Configuration&) const = default;
  };

  // Throws when the configuration is not valid.
  FaceTracker(const FaceDetector& detector, const Configuration& configuration);

  // Applies a valid configuration and restarts tracking; logs and ignores an invalid one.
  void UpdateConfiguration(const Configuration& configuration);
  void CameraDidChange(const CameraIntrinsics& intrinsics);
  // Reserves the lists for that many faces so steady steps do not allocate.
  void OnMaxNumOfDetectedFacesChange(int32_t maxNumOfFaces);

  // One tracking step. The first step after construction, a configuration
  // change, a rotation change or a time stamp that does not move forward on
  // the same time base only records the time.
  void Update(const FaceDetector::Output& detections, const CameraFrame& frame, float resetSignal);

  // Both valid until the next Update, UpdateConfiguration or OnMaxNumOfDetectedFacesChange.
  Slice<const Face> faces() const { return MakeSlice(faceLists_[currentFaces_]); }
  Slice<const RawFace> rawFaces() const { return MakeSlice(rawFaces_); }

  const Configuration& configuration() const { return configuration_; }
  const CameraIntrinsics& intrinsics() const { return intrinsics_; }
  Timestamp lastTimestamp() const { return lastTimestamp_; }
  bool trackingStarted() const { return trackingStarted_; }

 private:
  void Restart();
  bool DeprojectEye(const CameraFrame& frame, const ImageDesc& image, const DetectedFace::Eye& eye,
                    glm::vec3* pointMm);
  void CollectCandidates(const FaceDetector::Output& detections, const CameraFrame& frame, const ImageDesc& image);
  void AssociateAndFilter(float dt, float resetSignal);
  void SelectFaces(const FaceDetector::Output& detections);
  void HoldMainFace(float dt);

  Configuration configuration_;
  CameraIntrinsics intrinsics_;
  int32_t lastRotation_ = -1;
  Timestamp lastTimestamp_{Timestamp::Space::Unknown, -1.0};
  std::vector<RawFace> rawFaces_;
  std::vector<KalmanFilter> trackLists_[2];
  int currentTracks_ = 0;
  std::vector<int32_t> trackRawFaceIndices_;
  std::vector<MovingPoint> worldPoints_;
  bool trackingStarted_ = false;
  float holdTimer_ = 0.0f;
  std::vector<Face> faceLists_[2];
  int currentFaces_ = 0;
  bool warnedNoIntrinsics_ = false;

  // Per-step scratch, kept to avoid allocating every frame.
  std::vector<glm::vec3> predictions_;
  std::vector<float> distances_;            // candidates x previous tracks
  std::vector<int32_t> matchedTrack_;       // per candidate, -1 when none
  std::vector<char> trackTaken_;
  std::vector<std::pair<int32_t, float>> selection_;  // (world point, weighted distance)
};

}  // namespace tarsin::head

template <>
struct fmt::formatter<tarsin::head::FilterProperties> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::head::FilterProperties& p, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{.velDampingTime={}, .minFitDist={}, .maxFitDist={}, .angleYMax={}, "
                          ".interocularDistanceMin={}, .interocularDistanceMax={}, .bufferLim={}, "
                          ".mainFaceSkew={}, .mainFaceScale={}, .kalman={}}}",
                          p.velDampingTime, p.minFitDist, p.maxFitDist, p.angleYMax, p.interocularDistanceMin,
                          p.interocularDistanceMax, p.bufferLim, p.mainFaceSkew, p.mainFaceScale, p.kalman);
  }
};

template <>
struct fmt::formatter<tarsin::head::FaceTracker::Configuration> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::head::FaceTracker::Configuration& c, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{.trackRightEye={}, .trackLeftEye={}, .filterProperties={}, .cameraRotation={}, "
                          ".cameraPosition={}}}",
                          c.trackRightEye, c.trackLeftEye, c.filterProperties, c.cameraRotation, c.cameraPosition);
  }
};
