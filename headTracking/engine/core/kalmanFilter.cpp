/*
 * Implements the filter as a linear constant-velocity step per axis: Predict extrapolates, and
 * Update moves position and velocity by the same gain-weighted innovation.
 */
#include "headTracking/engine/core/kalmanFilter.h"

#include "common/exception.h"

namespace tarsin::head {

void KalmanFilter::Reset(const glm::vec3& point) {
  position_ = point;
  velocity_ = glm::vec3(0.0f);
  valid_ = true;
}

glm::vec3 KalmanFilter::Predict(float dt) const {
  if (!valid_) {
    TARSIN_THROW(Exception, "[KalmanFilter] Predict failed: invalid instance");
  }
  return position_ + velocity_ * dt;
}

glm::vec3 KalmanFilter::Predict(const MovingPoint& point, float dt) { return point.position + point.velocity * dt; }

void KalmanFilter::Update(const KalmanCoeffs& coeffs, const glm::vec3& measured, float dt) {
  // Returns before the validity check and before dividing by dt.
  if (dt == 0.0f) {
    return;
  }
  if (!valid_) {
    TARSIN_THROW(Exception, "[KalmanFilter] Update failed: invalid instance");
  }
  for (int k = 0; k < 3; ++k) {
    const float p = position_[k];
    const float v = velocity_[k];
    const float a = coeffs.a[k];
    const float b = coeffs.b[k];
    const float prediction = p + v * dt;
    // With a = 0.02 and b = 0.1: at v = 0 the gain is 0.1; at v = 0.02 it is (0.00004 + 0.0004) /
    // 0.0008 = 0.55.
    const float gain = (a * a * b + v * v) / (a * a + v * v);
    const float innovation = measured[k] - prediction;
    position_[k] = prediction + gain * innovation;
    velocity_[k] = v + gain * innovation / dt;
  }
}

}  // namespace tarsin::head
