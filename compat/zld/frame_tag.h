#pragma once
// Frame tags of scripted scenes: 16 grey values at the start of row 0 that
// name the frame's index in the script. They survive Y8 -> RGB/BGR because
// every channel carries the same byte.
//
// Layout: "ZLDS", frame index (uint32, little-endian), checksum (uint32,
// little-endian, FNV-1a of the first 8 bytes), 4 zero bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zld::tag {

inline constexpr std::size_t kTagBytes = 16;

inline uint32_t checksum(const uint8_t* bytes, std::size_t count) {
  uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}

inline std::array<uint8_t, kTagBytes> encode(uint32_t index) {
  std::array<uint8_t, kTagBytes> tag{'Z', 'L', 'D', 'S'};
  for (int i = 0; i < 4; ++i) tag[4 + i] = static_cast<uint8_t>(index >> (8 * i));
  const uint32_t sum = checksum(tag.data(), 8);
  for (int i = 0; i < 4; ++i) tag[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return tag;
}

// Writes the tag into row 0 of an image with `channels` interleaved bytes per
// pixel; false when the row is shorter than the tag.
inline bool write(uint8_t* row0, int64_t width, int channels, uint32_t index) {
  if (row0 == nullptr || width < static_cast<int64_t>(kTagBytes) || channels < 1) return false;
  const auto tag = encode(index);
  for (std::size_t i = 0; i < kTagBytes; ++i)
    for (int c = 0; c < channels; ++c) row0[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = tag[i];
  return true;
}

// Frame index of a tagged row 0 (read from the first channel), or nothing.
inline std::optional<uint32_t> read(const uint8_t* row0, int64_t width, int channels) {
  if (row0 == nullptr || width < static_cast<int64_t>(kTagBytes) || channels < 1) return std::nullopt;
  std::array<uint8_t, kTagBytes> tag{};
  for (std::size_t i = 0; i < kTagBytes; ++i) tag[i] = row0[i * static_cast<std::size_t>(channels)];
  if (tag[0] != 'Z' || tag[1] != 'L' || tag[2] != 'D' || tag[3] != 'S') return std::nullopt;
  uint32_t index = 0;
  uint32_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    index |= static_cast<uint32_t>(tag[4 + i]) << (8 * i);
    sum |= static_cast<uint32_t>(tag[8 + i]) << (8 * i);
  }
  if (sum != checksum(tag.data(), 8)) return std::nullopt;
  for (std::size_t i = 12; i < kTagBytes; ++i)
    if (tag[i] != 0) return std::nullopt;
  return index;
}

}  // namespace zld::tag
