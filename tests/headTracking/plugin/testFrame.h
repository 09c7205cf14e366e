#pragma once

// A camera frame whose images, rotation and depth a test sets, and which
// records every depth query.

#include <cmath>
#include <functional>
#include <vector>

#include "headTracking/engine/camera.h"

namespace tarsin::head::testing {

class TestFrame final : public CameraFrame {
 public:
  // Depth in metres at a pixel; false: the frame has none there.
  using DepthAt = std::function<bool(const glm::dvec2&, float*)>;

  std::vector<ImageDesc> images;
  Timestamp time{Timestamp::Space::System, 0.0};
  DepthAt depth;  // empty: no depth anywhere
  mutable std::vector<glm::dvec2> depthQueries;

  Timestamp timestamp() const override { return time; }
  Slice<const ImageDesc> imageDescs() const override { return MakeSlice(images); }
  bool GetDepth(const glm::dvec2& pixel, float* depthMetres) const override {
    depthQueries.push_back(pixel);
    return depth ? depth(pixel, depthMetres) : false;
  }
  bool DeprojectPixelToPoint(const glm::dvec2&, float, glm::vec3*) const override { return false; }
  bool ProjectPointToPixel(const glm::vec3&, glm::dvec2*, float*) const override { return false; }
};

// Depth everywhere `metres`.
inline TestFrame::DepthAt Plane(float metres) {
  return [metres](const glm::dvec2&, float* out) {
    *out = metres;
    return true;
  };
}

}  // namespace tarsin::head::testing
