#pragma once

// A 3-D point with a velocity, corrected per axis with a gain that grows
// with the point's own speed: slow points are smoothed, fast ones follow.
// Unit-agnostic; the tracker feeds millimetres and milliseconds.

#include <glm/vec3.hpp>

#include "common/tarsinExport.h"
#include "headTracking/common/frame.h"
#include "headTracking/common/logForm.h"

namespace tarsin::head {

// gain = (a^2 b + v^2) / (a^2 + v^2) per axis: b at rest, towards 1 for |v| >> a.
struct KalmanCoeffs {
  glm::vec3 a{0.02f, 0.05f, 0.2f};
  glm::vec3 b{0.1f, 0.1f, 0.1f};

  bool operator==(const KalmanCoeffs&) const = default;
};

class TARSIN_API KalmanFilter {
 public:
  // Starts at `point` at rest; the filter is valid from here on.
  void Reset(const glm::vec3& point);
  void Invalidate() { valid_ = false; }

  // position + velocity * dt; throws on an invalid filter.
  glm::vec3 Predict(float dt) const;
  static glm::vec3 Predict(const MovingPoint& point, float dt);

  // One correction towards `measured`. dt == 0 changes nothing (even when
  // invalid); otherwise throws on an invalid filter. Callers keep dt positive
  // and finite and the coefficients positive: the filter does not check.
  void Update(const KalmanCoeffs& coeffs, const glm::vec3& measured, float dt);

  bool valid() const { return valid_; }
  const glm::vec3& position() const { return position_; }
  const glm::vec3& velocity() const { return velocity_; }

 private:
  bool valid_ = false;
  glm::vec3 position_{0.0f};
  glm::vec3 velocity_{0.0f};
};

}  // namespace tarsin::head

template <>
struct fmt::formatter<tarsin::head::KalmanCoeffs> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::head::KalmanCoeffs& c, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.a={}, .b={}}}", c.a, c.b);
  }
};
