/*
 * Helpers shared by the API tests: a distortion-free pinhole intrinsics block, an Image wrapped
 * around a caller's pixel buffer with that camera centred on it, and the splitting of captured log
 * text into lines for exact-line checks. The Image keeps only pixels.data(), so the vector must
 * outlive the image and must not reallocate while the image is in use.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <zolvex/zolvex.h>

#include "support/zvThrown.h"

namespace zolvex::testing {

// A pinhole camera without distortion.
inline ZvIntrinsics_struct pinhole(float fx, float fy, float cx, float cy, int width, int height) {
  ZvIntrinsics_struct intrinsics{};
  // Row-major 3x3 camera matrix: focal lengths on the diagonal, principal point in the third
  // column.
  const float matrix[9] = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
  for (int i = 0; i < 9; ++i) intrinsics.camera_matrix[i] = matrix[i];
  intrinsics.width = width;
  intrinsics.height = height;
  return intrinsics;
}

// An image over the caller's pixels (kept alive by the caller).
inline Image image_over(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                        ZvImageFormat_enum format = ZV_IMAGE_FORMAT_Y8) {
  Image image{};
  image.image = ZvImage_struct{width, height, pixels.data(), format, 0.0};
  // The principal point sits at the image centre, e.g. 640x480 gives (320, 240), with a focal
  // length of 500 on both axes.
  image.intrinsics = pinhole(500.f, 500.f, width / 2.f, height / 2.f, static_cast<int>(width),
                             static_cast<int>(height));
  return image;
}

// The lines of a captured log, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty lines are kept, and text after the last '\n' is dropped, so a log needs its final line
  // end.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

inline bool has_line(const std::string& log, const std::string& line) {
  const auto lines = lines_of(log);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace zolvex::testing
