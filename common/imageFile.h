#pragma once

// Image files decoded only after their header's size was checked against
// kMaxImageSide.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/imageLimits.h"

namespace tarsin {

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Files larger than this are not read at all (an image within the side
// limit needs far less).
inline constexpr uintmax_t kMaxImageFileBytes = 256u << 20;

// Width and height from the header of a PNG, JPEG, BMP, PBM/PGM/PPM or TIFF
// image, without decoding it; nullopt for other formats or a damaged header.
std::optional<ImageSize> ReadImageSize(const uint8_t* data, size_t size);

// Empty when width x height is within kMaxImageSide on both sides (and not
// empty); otherwise why `what` (a file name) cannot be used. Also for video
// frame sizes, which come from the container's header.
std::string ImageSizeProblem(const std::string& what, double width, double height);

// Reads the file and decodes it with cv::imdecode `flags`. Throws
// std::runtime_error, naming the file, when it cannot be read, is not one of
// the formats above, declares a side of 0 or above kMaxImageSide, or does
// not decode.
cv::Mat ReadImageFile(const std::filesystem::path& file, int flags);

// ReadImageFile in two steps, for readers that look at the bytes first (a
// player skipping a file identical to the one before): the file's bytes,
// then those bytes decoded, with the same checks and errors; but a file
// that cannot be opened for want of descriptors throws std::system_error
// (EMFILE or ENFILE), a passing condition rather than a fault of the file.
std::vector<uint8_t> ReadImageFileBytes(const std::filesystem::path& file);
cv::Mat DecodeImageFileBytes(const std::vector<uint8_t>& data, const std::filesystem::path& file, int flags);

// ReadImageFile for command-line tools: an empty image, once the reason was
// printed on stderr.
cv::Mat ReadImageFileOrReport(const std::filesystem::path& file, int flags);

}  // namespace tarsin
