#pragma once

// The two PNG decoders behind ReadImageFile, one at a time, so tests can
// hold the fast path's pixels against libpng's. Not for other callers.

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tarsin::detail {

// Only plain PNGs in the layouts the players read; empty for anything else.
// `data` must start with the PNG signature.
cv::Mat DecodePlainPng(const std::vector<uint8_t>& data, int flags);

// libpng alone; empty for a damaged file or a layout left to OpenCV.
cv::Mat DecodePngWithLibpng(const std::vector<uint8_t>& data, int flags);

}  // namespace tarsin::detail
