#pragma once

// Scripted faces carried inside a test image: the test face-detector plug-in
// reads them, the synthetic camera and test hosts write them. The header sits
// at the start of the first image plane, so no side channel is needed:
//
//   "FAKEFACE"  8 bytes
//   count       uint32, little-endian
//   per face    eye 0 x, y (float64), eye 0 depth in metres (float32),
//               eye 1 x, y (float64), eye 1 depth (float32),
//               pose position (3 x float32), pose angles (3 x float32)
//
// Every number is little-endian, whatever the host.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace tarsin::testing::fakeface {

inline constexpr char kMagic[8] = {'F', 'A', 'K', 'E', 'F', 'A', 'C', 'E'};
inline constexpr size_t kHeaderSize = sizeof(kMagic) + 4;
inline constexpr size_t kFaceSize = 2 * (8 + 8 + 4) + 3 * 4 + 3 * 4;

struct Eye {
  glm::dvec2 pixel{0.0};
  float depth = 0.0f;  // metres

  bool operator==(const Eye&) const = default;
};

struct Face {
  Eye eyes[2];  // right eye, then left eye
  glm::vec3 posePosition{0.0f};
  glm::vec3 poseAngle{0.0f};

  bool operator==(const Face&) const = default;
};

constexpr size_t EncodedSize(size_t faceCount) { return kHeaderSize + faceCount * kFaceSize; }

namespace detail {

template <typename U>
void PutLe(uint8_t*& out, U bits) {
  for (size_t i = 0; i < sizeof(U); ++i) {
    *out++ = static_cast<uint8_t>(bits >> (8 * i));
  }
}

template <typename U>
U GetLe(const uint8_t*& in) {
  U bits = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    bits |= static_cast<U>(*in++) << (8 * i);
  }
  return bits;
}

inline void PutF64(uint8_t*& out, double v) { PutLe(out, std::bit_cast<uint64_t>(v)); }
inline void PutF32(uint8_t*& out, float v) { PutLe(out, std::bit_cast<uint32_t>(v)); }
inline double GetF64(const uint8_t*& in) { return std::bit_cast<double>(GetLe<uint64_t>(in)); }
inline float GetF32(const uint8_t*& in) { return std::bit_cast<float>(GetLe<uint32_t>(in)); }

}  // namespace detail

// Writes the header into `plane`; false (and nothing written) when it does not fit.
inline bool Encode(const std::vector<Face>& faces, uint8_t* plane, size_t planeSize) {
  if (plane == nullptr || planeSize < EncodedSize(faces.size()) || faces.size() > UINT32_MAX) {
    return false;
  }
  uint8_t* out = plane;
  std::memcpy(out, kMagic, sizeof(kMagic));
  out += sizeof(kMagic);
  detail::PutLe(out, static_cast<uint32_t>(faces.size()));
  for (const Face& face : faces) {
    for (const Eye& eye : face.eyes) {
      detail::PutF64(out, eye.pixel.x);
      detail::PutF64(out, eye.pixel.y);
      detail::PutF32(out, eye.depth);
    }
    for (int i = 0; i < 3; ++i) {
      detail::PutF32(out, face.posePosition[i]);
    }
    for (int i = 0; i < 3; ++i) {
      detail::PutF32(out, face.poseAngle[i]);
    }
  }
  return true;
}

// The faces of a plane that starts with the header; nullopt when it does not,
// or when the declared count would run past the plane.
inline std::optional<std::vector<Face>> Decode(const uint8_t* plane, size_t planeSize) {
  if (plane == nullptr || planeSize < kHeaderSize || std::memcmp(plane, kMagic, sizeof(kMagic)) != 0) {
    return std::nullopt;
  }
  const uint8_t* in = plane + sizeof(kMagic);
  const uint32_t count = detail::GetLe<uint32_t>(in);
  if (count > (planeSize - kHeaderSize) / kFaceSize) {
    return std::nullopt;
  }
  std::vector<Face> faces(count);
  for (Face& face : faces) {
    for (Eye& eye : face.eyes) {
      eye.pixel.x = detail::GetF64(in);
      eye.pixel.y = detail::GetF64(in);
      eye.depth = detail::GetF32(in);
    }
    for (int i = 0; i < 3; ++i) {
      face.posePosition[i] = detail::GetF32(in);
    }
    for (int i = 0; i < 3; ++i) {
      face.poseAngle[i] = detail::GetF32(in);
    }
  }
  return faces;
}

}  // namespace tarsin::testing::fakeface
