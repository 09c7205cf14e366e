/*
 * Maps pixels to camera-space points and back for the intrinsics in realsense.h, and names the
 * depth sensor's options. Distort applies the Brown-Conrady polynomial and Undistort inverts it,
 * and each distortion model picks which runs in which direction.
 */
#include <cmath>

#include "compat/realsense/realsense.h"

namespace tarsin::rs {

namespace {

// Brown-Conrady lens distortion of a normalised image point; coefficients in
// the order k1, k2, p1, p2, k3.
void Distort(const float c[5], float x, float y, float& outX, float& outY) {
  // The radial factor is 1 + k1·r² + k2·r⁴ + k3·r⁶ in nested form, and p1, p2 add the tangential
  // shift; with all coefficients zero the point comes back unchanged.
  const float r2 = x * x + y * y;
  const float radial = 1.0f + r2 * (c[0] + r2 * (c[1] + r2 * c[4]));
  outX = x * radial + 2.0f * c[2] * x * y + c[3] * (r2 + 2.0f * x * x);
  outY = y * radial + 2.0f * c[3] * x * y + c[2] * (r2 + 2.0f * y * y);
}

// The inverse of Distort by fixed-point iteration; converges for the mild
// distortion of depth cameras.
void Undistort(const float c[5], float x, float y, float& outX, float& outY) {
  float ux = x;
  float uy = y;
  // Always twenty rounds with no convergence test: each takes the current estimate's tangential
  // shift off the distorted point and divides by its radial factor.
  for (int i = 0; i < 20; ++i) {
    const float r2 = ux * ux + uy * uy;
    const float radial = 1.0f + r2 * (c[0] + r2 * (c[1] + r2 * c[4]));
    const float dx = 2.0f * c[2] * ux * uy + c[3] * (r2 + 2.0f * ux * ux);
    const float dy = 2.0f * c[3] * ux * uy + c[2] * (r2 + 2.0f * uy * uy);
    ux = (x - dx) / radial;
    uy = (y - dy) / radial;
  }
  outX = ux;
  outY = uy;
}

}  // namespace

const char* ToString(Option option) {
  switch (option) {
    case Option::EmitterEnabled:
      return "Emitter Enabled";
    case Option::EnableAutoExposure:
      return "Enable Auto Exposure";
    case Option::Exposure:
      return "Exposure";
    case Option::Gain:
      return "Gain";
    case Option::GlobalTimeEnabled:
      return "Global Time Enabled";
  }
  // Reached only for a value outside the five enumerators.
  return "Unknown";
}

bool Deproject(float point[3], const Intrinsics& in, const float pixel[2], float depth) {
  if (in.fx == 0.0f || in.fy == 0.0f) {
    return false;
  }
  // With DefaultIntrinsics, pixel (636.5, 240) gives x = (636.5 − 424) / 425 = 0.5 and y = 0, so
  // depth 2 yields the point (1, 0, 2).
  float x = (pixel[0] - in.ppx) / in.fx;
  float y = (pixel[1] - in.ppy) / in.fy;
  switch (in.model) {
    case Distortion::None:
      break;
    case Distortion::BrownConrady:
      Undistort(in.coeffs, x, y, x, y);
      break;
    case Distortion::InverseBrownConrady:
      // The coefficients map distorted to undistorted points directly.
      Distort(in.coeffs, x, y, x, y);
      break;
    default:
      return false;
  }
  point[0] = depth * x;
  point[1] = depth * y;
  point[2] = depth;
  return true;
}

bool Project(float pixel[2], const Intrinsics& in, const float point[3]) {
  // A negated comparison, so a NaN depth is refused along with zero and negative ones.
  if (!(point[2] > 0.0f)) {
    return false;
  }
  float x = point[0] / point[2];
  float y = point[1] / point[2];
  switch (in.model) {
    case Distortion::None:
      break;
    case Distortion::BrownConrady:
      Distort(in.coeffs, x, y, x, y);
      break;
    case Distortion::InverseBrownConrady:
      Undistort(in.coeffs, x, y, x, y);
      break;
    default:
      return false;
  }
  pixel[0] = x * in.fx + in.ppx;
  pixel[1] = y * in.fy + in.ppy;
  return true;
}

}  // namespace tarsin::rs
