#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <endian.h>

namespace tarsin::head::service::proto {

// First part of a control request: 4 bytes, int32 little endian.
enum class ClientRequestType : int32_t {
  ClientHello = 0,
  LogLevel = 1,
  FaceDetectorBackend = 2,
  Profiling = 3,
};

// First part of a data message: 4 bytes, int32 little endian.
enum class DataMessageType : int32_t {
  Frame = 0,
  Error = 1,
  FaceDetectorBackend = 2,
};

// "frame", "error", "faceDetectorBackend"; "unknown" for any other value.
std::string_view DataMessageTypeToString(DataMessageType type) noexcept;

constexpr size_t kTypeCodeSize = 4;

// The type codes travel little endian whatever the host order is.
inline std::array<uint8_t, kTypeCodeSize> EncodeTypeCode(int32_t code) noexcept {
  const uint32_t le = htole32(static_cast<uint32_t>(code));
  std::array<uint8_t, kTypeCodeSize> bytes;
  std::memcpy(bytes.data(), &le, bytes.size());
  return bytes;
}

// `bytes` must hold kTypeCodeSize bytes.
inline int32_t DecodeTypeCode(const void* bytes) noexcept {
  uint32_t le;
  std::memcpy(&le, bytes, sizeof le);
  return static_cast<int32_t>(le32toh(le));
}

}  // namespace tarsin::head::service::proto
