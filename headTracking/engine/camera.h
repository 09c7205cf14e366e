#pragma once

// What cameras, frames and the face detector exchange, and the two camera
// interfaces the engine sees.

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "common/tarsinExport.h"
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

class CameraFrame;

class TARSIN_API Camera {
 public:
  // Receives a camera's frames and intrinsics on the camera's own thread.
  class Listener {
   public:
    virtual void OnCameraFrameAvailable(Camera* camera, const CameraFrame& frame) = 0;
    virtual void OnCameraIntrinsicsChange(Camera* camera, const CameraIntrinsics& intrinsics) = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~Camera() = default;
  virtual void StartCapture() = 0;
  virtual void StopCapture() = 0;
  virtual int GetFps() = 0;
  virtual bool SetFps(int fps) = 0;  // true when the new rate was applied
  virtual Slice<const int> GetSupportedFps() = 0;
};

// One captured frame; valid only during the listener call that hands it over.
class TARSIN_API CameraFrame {
 public:
  virtual ~CameraFrame() = default;
  virtual Timestamp timestamp() const = 0;
  virtual Slice<const ImageDesc> imageDescs() const = 0;
  // The geometric operations return false and leave their outputs alone when
  // the camera has no depth; callers then use the pinhole intrinsics.
  virtual bool GetDepth(const glm::dvec2& pixel, float* depthMetres) const = 0;
  virtual bool DeprojectPixelToPoint(const glm::dvec2& pixel, float depthMetres, glm::vec3* pointMetres) const = 0;
  virtual bool ProjectPointToPixel(const glm::vec3& pointMetres, glm::dvec2* pixel, float* depthMetres) const = 0;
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
