#pragma once

// Records that cameras, the face-detector plug-in interface and the engine's
// frames share: time stamps, images, intrinsics, detected faces, back ends
// and the detector configuration. They sit below the engine, so the common
// code and the frame types use them without including the engine.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "headTracking/common/logForm.h"

namespace tarsin {

struct Timestamp {
  // System is the host's system clock; any other value is a time base of the
  // camera's own.
  enum class Space : int32_t { System = 0, Unknown = -1 };

  Space space = Space::System;
  double ms = 0.0;

  bool operator==(const Timestamp&) const = default;
};

struct ImageDesc {
  int32_t width = 0;
  int32_t height = 0;
  int32_t rotation = 0;  // degrees: 0, 90, 180 or 270
  // One 8-bit grey plane, rows of `width` bytes back to back; owned by the frame.
  const uint8_t* data = nullptr;

  bool operator==(const ImageDesc&) const = default;
};

struct CameraIntrinsics {
  int32_t width = 0;
  int32_t height = 0;
  float ppx = 0.0f;
  float ppy = 0.0f;
  float fx = 0.0f;
  float fy = 0.0f;
  float coeffs[5] = {};  // lens distortion, in the camera's order
  bool isMirrored = false;

  bool operator==(const CameraIntrinsics&) const = default;
};

// Requested camera mode; 0 in width, height or fps means the camera's default.
struct CameraDesc {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t binningFactor = 0;

  bool operator==(const CameraDesc&) const = default;
};

// Non-owning view of `count` elements. Empty is {nullptr, 0}.
template <typename T>
struct Slice {
  T* data = nullptr;
  uint64_t count = 0;

  uint64_t size() const { return count; }
  bool empty() const { return count == 0; }
  T* begin() const { return data; }
  T* end() const { return data + count; }
  T& operator[](uint64_t i) const { return data[i]; }
};

template <typename T>
Slice<const T> MakeSlice(const std::vector<T>& v) {
  if (v.empty()) {
    return {};
  }
  return {v.data(), v.size()};
}

}  // namespace tarsin

namespace tarsin::head {

enum tarsin_face_detector_backend_e : int32_t {
  kTarsinFaceDetectorBackendUnknown = 0,
  kTarsinFaceDetectorBackendCPU = 1,
  kTarsinFaceDetectorBackendGPU = 2,
};

// Any value other than CPU and GPU reads as unknown. Inline so that the
// plug-in can name back ends without linking the engine.
inline const char* FaceDetectorBackendToString(tarsin_face_detector_backend_e backend) {
  switch (backend) {
    case kTarsinFaceDetectorBackendCPU:
      return "kTarsinFaceDetectorBackendCPU";
    case kTarsinFaceDetectorBackendGPU:
      return "kTarsinFaceDetectorBackendGPU";
    default:
      return "kTarsinFaceDetectorBackendUnknown";
  }
}

struct DetectedFace {
  struct Eye {
    glm::dvec2 imageCoord{0.0};  // pixel in the frame's first image
    float depth = 0.0f;          // metres

    bool operator==(const Eye&) const = default;
  };

  Eye eyes[2];                     // right eye, then left eye
  glm::vec3 posePosition{0.0f};    // passed through unread
  glm::vec3 poseAngle{0.0f};       // radians; [1] is the yaw

  bool operator==(const DetectedFace&) const = default;
};

struct FaceDetectorConfiguration {
  int32_t maxNumOfFaces = 0;  // 0 lets the detector choose
  tarsin_face_detector_backend_e backend = kTarsinFaceDetectorBackendUnknown;
};

// What the engine hands a plug-in's create function.
struct ZolvexDetectorConfiguration {
  const FaceDetectorConfiguration* faceDetector = nullptr;
  std::string logPath;  // empty: the plug-in's default
};

}  // namespace tarsin::head

template <>
struct fmt::formatter<tarsin::Timestamp> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::Timestamp& t, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.space={}, .ms={}}}",
                          t.space == tarsin::Timestamp::Space::System ? "System" : "Unknown", t.ms);
  }
};

template <>
struct fmt::formatter<tarsin::ImageDesc> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::ImageDesc& d, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.width={}, .height={}, .rotation={}}}", d.width, d.height, d.rotation);
  }
};

template <>
struct fmt::formatter<tarsin::CameraIntrinsics> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::CameraIntrinsics& i, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.width={}, .height={}, .ppx={}, .ppy={}, .fx={}, .fy={}, .isMirrored={}}}",
                          i.width, i.height, i.ppx, i.ppy, i.fx, i.fy, i.isMirrored);
  }
};

template <>
struct fmt::formatter<tarsin::CameraDesc> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::CameraDesc& d, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.width={}, .height={}, .fps={}, .binningFactor={}}}", d.width, d.height,
                          d.fps, d.binningFactor);
  }
};
