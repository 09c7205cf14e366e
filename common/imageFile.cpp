#include "common/imageFile.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

namespace tarsin {

namespace {

uint16_t Get16(const uint8_t* p, bool littleEndian) {
  return littleEndian ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t Get32(const uint8_t* p, bool littleEndian) {
  return littleEndian ? (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]
                      : (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool StartsWith(const uint8_t* data, size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data, [](char a, uint8_t b) {
           return static_cast<uint8_t>(a) == b;
         });
}

std::optional<ImageSize> PngSize(const uint8_t* data, size_t size) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (size < 24 || !StartsWith(data + 12, size - 12, "IHDR")) {
    return std::nullopt;
  }
  return ImageSize{Get32(data + 16, false), Get32(data + 20, false)};
}

std::optional<ImageSize> JpegSize(const uint8_t* data, size_t size) {
  size_t pos = 2;
  for (;;) {
    while (pos < size && data[pos] == 0xFF) {
      ++pos;  // fill bytes
    }
    if (pos >= size || data[pos - 1] != 0xFF) {
      return std::nullopt;
    }
    const uint8_t marker = data[pos++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      continue;  // no length
    }
    if (marker == 0xD9 || marker == 0xDA || size - pos < 2) {
      return std::nullopt;  // image data before any frame header
    }
    const size_t length = Get16(data + pos, false);
    if (length < 2 || length > size - pos) {
      return std::nullopt;
    }
    const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frameHeader) {
      if (length < 7) {
        return std::nullopt;
      }
      return ImageSize{Get16(data + pos + 5, false), Get16(data + pos + 3, false)};
    }
    pos += length;
  }
}

std::optional<ImageSize> BmpSize(const uint8_t* data, size_t size) {
  if (size < 26) {
    return std::nullopt;
  }
  const uint32_t headerSize = Get32(data + 14, true);
  if (headerSize == 12) {
    return ImageSize{Get16(data + 18, true), Get16(data + 20, true)};
  }
  const auto height = static_cast<int32_t>(Get32(data + 22, true));  // negative: rows top-down
  const auto width = static_cast<int32_t>(Get32(data + 18, true));
  if (size < 30 || headerSize < 40 || width < 0 || height == INT32_MIN) {
    return std::nullopt;
  }
  return ImageSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height < 0 ? -height : height)};
}

std::optional<ImageSize> PnmSize(const uint8_t* data, size_t size) {
  size_t pos = 2;
  const auto number = [&]() -> std::optional<uint32_t> {
    for (;;) {
      while (pos < size && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\r' || data[pos] == '\n')) {
        ++pos;
      }
      if (pos < size && data[pos] == '#') {
        while (pos < size && data[pos] != '\n') {
          ++pos;
        }
        continue;
      }
      break;
    }
    uint64_t value = 0;
    const size_t start = pos;
    while (pos < size && data[pos] >= '0' && data[pos] <= '9' && value <= UINT32_MAX) {
      value = value * 10 + (data[pos++] - '0');
    }
    if (pos == start || value > UINT32_MAX) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(value);
  };
  const auto width = number();
  const auto height = width ? number() : std::nullopt;
  if (!height) {
    return std::nullopt;
  }
  return ImageSize{*width, *height};
}

std::optional<ImageSize> TiffSize(const uint8_t* data, size_t size) {
  const bool little = data[0] == 'I';
  if (size < 8 || Get16(data + 2, little) != 42) {
    return std::nullopt;  // BigTIFF and others
  }
  const uint32_t ifd = Get32(data + 4, little);
  if (ifd > size || size - ifd < 2) {
    return std::nullopt;
  }
  const size_t entries = Get16(data + ifd, little);
  if ((size - ifd - 2) / 12 < entries) {
    return std::nullopt;
  }
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t* entry = data + ifd + 2 + 12 * i;
    const uint16_t tag = Get16(entry, little);
    const uint16_t type = Get16(entry + 2, little);
    if ((tag != 256 && tag != 257) || Get32(entry + 4, little) != 1 || (type != 3 && type != 4)) {
      continue;
    }
    const uint32_t value = type == 3 ? Get16(entry + 8, little) : Get32(entry + 8, little);
    (tag == 256 ? width : height) = value;
  }
  if (!width || !height) {
    return std::nullopt;
  }
  return ImageSize{*width, *height};
}

}  // namespace

std::optional<ImageSize> ReadImageSize(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4) {
    return std::nullopt;
  }
  if (StartsWith(data, size, "\x89PNG\r\n\x1a\n")) {
    return PngSize(data, size);
  }
  if (data[0] == 0xFF && data[1] == 0xD8) {
    return JpegSize(data, size);
  }
  if (StartsWith(data, size, "BM")) {
    return BmpSize(data, size);
  }
  if (data[0] == 'P' && data[1] >= '1' && data[1] <= '6') {
    return PnmSize(data, size);
  }
  if (StartsWith(data, size, "II") || StartsWith(data, size, "MM")) {
    return TiffSize(data, size);
  }
  return std::nullopt;
}

std::string ImageSizeProblem(const std::string& what, double width, double height) {
  if (width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide) {
    return {};
  }
  return fmt::format("{} is {}x{}; images may have at most {} pixels on a side", what, width, height, kMaxImageSide);
}

std::vector<uint8_t> ReadImageFileBytes(const std::filesystem::path& file) {
  // The size comes from the opened file: a file replaced between asking its
  // size and opening it (a player renaming frames into place) would
  // otherwise be read short or past its end.
  std::error_code error;
  (void)std::filesystem::file_size(file, error);  // names what is wrong with a missing file or a folder
  if (error) {
    throw std::runtime_error(fmt::format("cannot read the image {}: {}", file.string(), error.message()));
  }
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) {
    throw std::runtime_error(fmt::format("cannot read the image {}", file.string()));
  }
  const std::streamoff end = in.tellg();
  if (end < 0) {
    throw std::runtime_error(fmt::format("cannot read the image {}", file.string()));
  }
  const auto bytes = static_cast<uintmax_t>(end);
  if (bytes > kMaxImageFileBytes) {
    throw std::runtime_error(
        fmt::format("the image {} has {} bytes, more than the {} an image file may have", file.string(), bytes,
                    kMaxImageFileBytes));
  }
  std::vector<uint8_t> data(static_cast<size_t>(bytes));
  if (!in.seekg(0) || !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    throw std::runtime_error(fmt::format("cannot read the image {}", file.string()));
  }
  return data;
}

cv::Mat DecodeImageFileBytes(const std::vector<uint8_t>& data, const std::filesystem::path& file, int flags) {
  const auto size = ReadImageSize(data.data(), data.size());
  if (!size) {
    throw std::runtime_error(
        fmt::format("{} is not a PNG, JPEG, BMP, PBM/PGM/PPM or TIFF image, or its header is damaged", file.string()));
  }
  if (std::string problem = ImageSizeProblem("the image " + file.string(), size->width, size->height);
      !problem.empty()) {
    throw std::runtime_error(problem);
  }
  // imdecode only reads the buffer.
  cv::Mat image = cv::imdecode(
      cv::Mat(1, static_cast<int>(data.size()), CV_8UC1, const_cast<uint8_t*>(data.data())), flags);
  if (image.empty()) {
    throw std::runtime_error(fmt::format("cannot decode the image {}", file.string()));
  }
  return image;
}

cv::Mat ReadImageFile(const std::filesystem::path& file, int flags) {
  return DecodeImageFileBytes(ReadImageFileBytes(file), file, flags);
}

cv::Mat ReadImageFileOrReport(const std::filesystem::path& file, int flags) {
  try {
    return ReadImageFile(file, flags);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return cv::Mat();
  }
}

}  // namespace tarsin
