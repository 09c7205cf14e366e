#include "common/imageFile.h"
#include "common/imageFilePng.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <string_view>
#include <vector>

#include <libdeflate.h>
#include <png.h>

#include <csetjmp>
#include <memory>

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

namespace {

// Deflate expands its input at most about 1032 times. Image data too short
// to fill its declared size is refused before any decoder allocates the
// image: a file of a hundred bytes may declare 8192x8192.
constexpr uint64_t kMaxDeflateRatio = 1032;

bool PngDataTooShort(const uint8_t* data, size_t size) {
  if (size < 8 + 25) {
    return false;  // no header: the decoders refuse it
  }
  const uint64_t width = Get32(data + 16, false);
  const uint64_t height = Get32(data + 20, false);
  const uint64_t depth = data[24];
  const uint8_t color = data[25];
  const uint64_t channels = color == 0 || color == 3 ? 1 : color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 0;
  uint64_t imageData = 0;
  for (size_t pos = 8; size - pos >= 8;) {
    const size_t left = size - pos - 8;
    const uint32_t length = Get32(data + pos, false);
    if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) {
      imageData += std::min<uint64_t>(length, left);
    }
    if (length > left || left - length < 4) {
      break;
    }
    pos += 12 + static_cast<size_t>(length);
  }
  return width * height * channels * depth / 8 > (imageData + 1) * kMaxDeflateRatio;
}

// PNG straight through libpng for the layouts the players read (8-bit grey,
// 16-bit grey depth, 8-bit RGB), with the transforms OpenCV's own PNG reader
// applies, so the pixels are the same. The first cv::imdecode registers
// every GDAL driver, which costs start-up time and megabytes of memory in a
// process that only ever reads PNGs. Anything else goes to OpenCV.
// libpng reports errors by longjmp: the functions that call it keep no
// object with a destructor.
struct PngSource {
  const uint8_t* data;
  size_t left;
};

void ReadPngBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->left) {
    png_error(png, "truncated");
  }
  std::memcpy(out, source->data, count);
  source->data += count;
  source->left -= count;
}

// Failures are not printed: OpenCV decodes the file again and reports.
[[noreturn]] void PngFailed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source{};
  int width = 0, height = 0, type = -1;  // type: the cv::Mat type, -1 for OpenCV's path
};

// Reads the header and sets the transforms; false on a damaged file.
bool BeginPng(PngRead& r, int flags) {
  if (setjmp(png_jmpbuf(r.png))) {
    return false;
  }
  png_set_read_fn(r.png, &r.source, ReadPngBytes);
  // Only tRNS among the ancillary chunks changes what we read. libpng
  // allocates a text or profile chunk at its declared length before reading
  // it, so a hundred-byte file could ask for 2 GB: the others are skipped.
  static const png_byte kTrns[] = "tRNS";
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kTrns, 1);
  png_read_info(r.png, r.info);
  const int color = png_get_color_type(r.png, r.info);
  const int depth = png_get_bit_depth(r.png, r.info);
  const bool transparent = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  const bool grey = color == PNG_COLOR_TYPE_GRAY && !transparent;
  if (flags == cv::IMREAD_GRAYSCALE && grey && depth == 8) {
    r.type = CV_8UC1;
  } else if (flags == cv::IMREAD_ANYDEPTH && grey && (depth == 8 || depth == 16)) {
    r.type = depth == 8 ? CV_8UC1 : CV_16UC1;
    if (depth == 16) {
      png_set_swap(r.png);  // PNG is big-endian
    }
  } else if (flags == cv::IMREAD_COLOR && depth == 8 && !transparent &&
             (color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_GRAY)) {
    r.type = CV_8UC3;
    if (color == PNG_COLOR_TYPE_GRAY) {
      png_set_gray_to_rgb(r.png);
    }
    png_set_bgr(r.png);
  } else {
    return true;
  }
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  r.width = static_cast<int>(png_get_image_width(r.png, r.info));
  r.height = static_cast<int>(png_get_image_height(r.png, r.info));
  return true;
}

bool FinishPng(PngRead& r, png_bytep* rows) {
  if (setjmp(png_jmpbuf(r.png))) {
    return false;
  }
  png_read_image(r.png, rows);
  return true;
}

// Plain PNGs (not interlaced, no palette or transparency, in the layouts
// above) are inflated whole by libdeflate, several times faster than zlib's
// streaming inflate, which is most of a playback frame's cost. Anything this
// path does not expect (a damaged checksum, a stray chunk, too much or too
// little data) gives up and leaves the file to libpng, so pixels and
// errors stay what libpng makes of them.
namespace plain {

uint32_t Be32(const uint8_t* p) { return Get32(p, false); }

bool ChunkIs(const uint8_t* chunk, const char* type) { return std::memcmp(chunk + 4, type, 4) == 0; }

// libpng refuses a file with a chunk type that is not four ASCII letters.
bool ChunkTypeValid(const uint8_t* chunk) {
  return std::all_of(chunk + 4, chunk + 8, [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// PNG row filters, undone in place; `up` is the row above (zeros for the
// first). The pixel to the left is carried in `left`, not read back from the
// row just written, which would make every byte wait on the store before it.
template <size_t Bpp>
bool UnfilterRow(uint8_t filter, uint8_t* __restrict row, const uint8_t* __restrict up, size_t bytes) {
  uint8_t left[Bpp] = {};
  uint8_t upLeft[Bpp] = {};
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (size_t i = 0; i < bytes; i += Bpp) {
        for (size_t c = 0; c < Bpp; ++c) {
          left[c] = row[i + c] = static_cast<uint8_t>(row[i + c] + left[c]);
        }
      }
      return true;
    case 2:
      for (size_t i = 0; i < bytes; ++i) {
        row[i] = static_cast<uint8_t>(row[i] + up[i]);
      }
      return true;
    case 3:
      for (size_t i = 0; i < bytes; i += Bpp) {
        for (size_t c = 0; c < Bpp; ++c) {
          left[c] = row[i + c] = static_cast<uint8_t>(row[i + c] + ((left[c] + up[i + c]) >> 1));
        }
      }
      return true;
    case 4:
      for (size_t i = 0; i < bytes; i += Bpp) {
        for (size_t c = 0; c < Bpp; ++c) {
          const int a = left[c];
          const int b = up[i + c];
          const int cc = upLeft[c];
          const int pa = std::abs(b - cc);
          const int pb = std::abs(a - cc);
          const int pc = std::abs(a + b - 2 * cc);
          const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : cc;
          left[c] = row[i + c] = static_cast<uint8_t>(row[i + c] + predictor);
          upLeft[c] = static_cast<uint8_t>(b);
        }
      }
      return true;
    default:
      return false;
  }
}

bool Unfilter(uint8_t filter, uint8_t* row, const uint8_t* up, size_t bytes, size_t bpp) {
  switch (bpp) {
    case 1:
      return UnfilterRow<1>(filter, row, up, bytes);
    case 2:
      return UnfilterRow<2>(filter, row, up, bytes);
    default:
      return UnfilterRow<3>(filter, row, up, bytes);
  }
}

struct Decompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

cv::Mat Decode(const std::vector<uint8_t>& data, int flags) {
  const uint8_t* const bytes = data.data();
  const size_t size = data.size();
  // Signature (checked by the caller), then IHDR.
  if (size < 8 + 25 || Be32(bytes + 8) != 13 || !ChunkIs(bytes + 8, "IHDR") ||
      Be32(bytes + 29) != libdeflate_crc32(0, bytes + 12, 17)) {
    return {};
  }
  const uint32_t width = Be32(bytes + 16);
  const uint32_t height = Be32(bytes + 20);
  const uint8_t depth = bytes[24];
  const uint8_t color = bytes[25];
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide || bytes[26] != 0 ||
      bytes[27] != 0 || bytes[28] != 0) {
    return {};
  }
  int type = -1;
  size_t channels = 0;  // in the file
  if (flags == cv::IMREAD_GRAYSCALE && color == 0 && depth == 8) {
    type = CV_8UC1;
    channels = 1;
  } else if (flags == cv::IMREAD_ANYDEPTH && color == 0 && (depth == 8 || depth == 16)) {
    type = depth == 8 ? CV_8UC1 : CV_16UC1;
    channels = 1;
  } else if (flags == cv::IMREAD_COLOR && depth == 8 && (color == 0 || color == 2)) {
    type = CV_8UC3;
    channels = color == 0 ? 1 : 3;
  } else {
    return {};
  }

  // The chunks: IDATs in one run; any other critical chunk, or a tRNS,
  // goes to libpng.
  std::vector<uint8_t> joined;
  const uint8_t* compressed = nullptr;
  size_t compressedSize = 0;
  bool idatEnded = false;
  for (size_t pos = 8 + 25; pos < size;) {
    if (size - pos < 12) {
      return {};
    }
    const uint32_t length = Be32(bytes + pos);
    if (length > size - pos - 12) {
      return {};
    }
    const uint8_t* chunk = bytes + pos;
    if (!ChunkTypeValid(chunk)) {
      return {};
    }
    pos += 12 + static_cast<size_t>(length);
    if (ChunkIs(chunk, "IEND")) {
      break;
    }
    if (ChunkIs(chunk, "IDAT")) {
      if (idatEnded || Be32(chunk + 8 + length) != libdeflate_crc32(0, chunk + 4, 4 + length)) {
        return {};
      }
      if (compressed == nullptr) {
        compressed = chunk + 8;
        compressedSize = length;
      } else {
        if (joined.empty()) {
          joined.assign(compressed, compressed + compressedSize);
        }
        joined.insert(joined.end(), chunk + 8, chunk + 8 + length);
      }
      continue;
    }
    idatEnded = compressed != nullptr;
    const bool critical = (chunk[4] & 0x20) == 0;
    if (critical || ChunkIs(chunk, "tRNS")) {
      return {};
    }
  }
  if (compressed == nullptr) {
    return {};
  }
  if (!joined.empty()) {
    compressed = joined.data();
    compressedSize = joined.size();
  }

  const size_t bpp = channels * depth / 8;
  const size_t rowBytes = static_cast<size_t>(width) * bpp;
  if ((rowBytes + 1) * height > (compressedSize + 1) * kMaxDeflateRatio) {
    return {};
  }
  std::vector<uint8_t> raw((rowBytes + 1) * height);
  const std::unique_ptr<libdeflate_decompressor, Decompressor> inflater(libdeflate_alloc_decompressor());
  size_t inflated = 0;
  if (!inflater || libdeflate_zlib_decompress(inflater.get(), compressed, compressedSize, raw.data(), raw.size(),
                                              &inflated) != LIBDEFLATE_SUCCESS ||
      inflated != raw.size()) {
    return {};
  }

  cv::Mat image(static_cast<int>(height), static_cast<int>(width), type);
  const std::vector<uint8_t> zeros(rowBytes, 0);
  const uint8_t* up = zeros.data();
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* line = raw.data() + y * (rowBytes + 1);
    uint8_t* row = line + 1;
    if (!Unfilter(line[0], row, up, rowBytes, bpp)) {
      return {};
    }
    up = row;
    uint8_t* out = image.ptr<uint8_t>(static_cast<int>(y));
    if (type == CV_8UC1) {
      std::memcpy(out, row, rowBytes);
    } else if (type == CV_16UC1) {
      for (size_t x = 0; x < width; ++x) {  // PNG is big-endian
        const uint16_t value = static_cast<uint16_t>((row[2 * x] << 8) | row[2 * x + 1]);
        std::memcpy(out + 2 * x, &value, 2);
      }
    } else if (channels == 1) {
      for (size_t x = 0; x < width; ++x) {
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[x];
      }
    } else {
      for (size_t x = 0; x < width; ++x) {  // RGB to OpenCV's BGR
        out[3 * x] = row[3 * x + 2];
        out[3 * x + 1] = row[3 * x + 1];
        out[3 * x + 2] = row[3 * x];
      }
    }
  }
  return image;
}

}  // namespace plain

cv::Mat DecodeWithLibpng(const std::vector<uint8_t>& data, int flags) {
  if (PngDataTooShort(data.data(), data.size())) {
    return {};
  }
  PngRead r;
  r.source = {data.data(), data.size()};
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFailed, PngWarning);
  if (r.png == nullptr) {
    return {};
  }
  r.info = png_create_info_struct(r.png);
  cv::Mat image;
  if (r.info != nullptr && BeginPng(r, flags) && r.type >= 0 && r.width > 0 && r.height > 0) {
    image.create(r.height, r.width, r.type);
    std::vector<png_bytep> rows(static_cast<size_t>(r.height));
    for (int y = 0; y < r.height; ++y) {
      rows[static_cast<size_t>(y)] = image.ptr<uint8_t>(y);
    }
    if (!FinishPng(r, rows.data())) {
      image.release();
    }
  }
  png_destroy_read_struct(&r.png, r.info != nullptr ? &r.info : nullptr, nullptr);
  return image;
}

// The decoded image; empty when OpenCV should decode it (another layout, or
// a file libpng refuses, which OpenCV then reports).
cv::Mat DecodePng(const std::vector<uint8_t>& data, int flags) {
  if (cv::Mat image = plain::Decode(data, flags); !image.empty()) {
    return image;
  }
  return DecodeWithLibpng(data, flags);
}

// A PNG whose chunks overrun the file is damaged. OpenCV's reader would
// allocate such a chunk at its declared size before finding out, up to 2 GB
// for a file of a hundred bytes, also past the image data, where it reads on
// to the end.
bool PngTruncated(const uint8_t* data, size_t size) {
  for (size_t pos = 8; size - pos >= 8;) {
    const uint32_t length = Get32(data + pos, false);
    if (std::memcmp(data + pos + 4, "IEND", 4) == 0) {
      return false;
    }
    if (size - pos - 8 < 4 || length > size - pos - 12) {
      return true;
    }
    pos += 12 + static_cast<size_t>(length);
  }
  return false;
}

}  // namespace

namespace detail {

cv::Mat DecodePlainPng(const std::vector<uint8_t>& data, int flags) { return plain::Decode(data, flags); }

cv::Mat DecodePngWithLibpng(const std::vector<uint8_t>& data, int flags) { return DecodeWithLibpng(data, flags); }

}  // namespace detail

std::vector<uint8_t> ReadImageFileBytes(const std::filesystem::path& file) {
  // Opened without waiting and then looked at through the descriptor: a
  // pipe put in an image's place would otherwise hold the reader until some
  // writer came, and the size comes from the file opened, so one replaced
  // meanwhile (a player renaming frames into place) is not read short or
  // past its end.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE) {
      // The process (or the system) is out of descriptors: nothing wrong
      // with the file, and worth trying again later.
      throw std::system_error(error, std::generic_category(), fmt::format("cannot open the image {}", file.string()));
    }
    throw std::runtime_error(fmt::format("cannot read the image {}: {}", file.string(), std::strerror(error)));
  }
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw std::runtime_error(fmt::format("cannot read the image {}: {}", file.string(), std::strerror(errno)));
  }
  if (S_ISDIR(status.st_mode)) {
    throw std::runtime_error(fmt::format("cannot read the image {}: {}", file.string(), std::strerror(EISDIR)));
  }
  if (!S_ISREG(status.st_mode)) {
    throw std::runtime_error(fmt::format("cannot read the image {}: not a regular file", file.string()));
  }
  const auto bytes = static_cast<uintmax_t>(status.st_size);
  if (bytes > kMaxImageFileBytes) {
    throw std::runtime_error(
        fmt::format("the image {} has {} bytes, more than the {} an image file may have", file.string(), bytes,
                    kMaxImageFileBytes));
  }
  std::vector<uint8_t> data(static_cast<size_t>(bytes));
  for (size_t done = 0; done < data.size();) {
    const ssize_t got = ::read(fd, data.data() + done, data.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {  // an error, or the file was cut short meanwhile
      throw std::runtime_error(fmt::format("cannot read the image {}", file.string()));
    }
    done += static_cast<size_t>(got);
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
  if (StartsWith(data.data(), data.size(), "\x89PNG\r\n\x1a\n")) {
    if (cv::Mat image = DecodePng(data, flags); !image.empty()) {
      return image;
    }
    if (PngTruncated(data.data(), data.size()) || PngDataTooShort(data.data(), data.size())) {
      throw std::runtime_error(fmt::format("cannot decode the image {}", file.string()));
    }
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
