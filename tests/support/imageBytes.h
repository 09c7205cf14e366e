#pragma once

// Image files as bytes, for tests of readers facing bad files.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace tarsin::testing {

// `image` encoded in the format of `extension` (".png", ".jpg", ...).
inline std::string Encode(const cv::Mat& image, const char* extension) {
  std::vector<uint8_t> bytes;
  cv::imencode(extension, image, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A valid 1x1 PNG whose header then claims width x height.
inline std::string PngClaiming(uint32_t width, uint32_t height) {
  std::string png = Encode(cv::Mat(1, 1, CV_8UC1, cv::Scalar(7)), ".png");
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  return png;
}

}  // namespace tarsin::testing
