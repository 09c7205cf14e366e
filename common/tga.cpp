/*
 * Decodes TGA data into a pixel vector plus header fields, then edits those pixels in place. The
 * file constructor reads the whole file into memory and hands it to Decode, as ReadFromData does
 * for a caller's buffer. Decode checks the 18-byte header, then either copies raw pixels
 * (optionally flipping the rows) or expands run-length packets. Resize, RemoveColor and
 * SwapRedAndBlue work on the pixels and bitsPerPixel that Decode left.
 */
#include "common/tga.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarsin {

namespace {

constexpr size_t kHeaderSize = 18;
// Decode accepts a header only when its first 12 bytes equal one of these two prefixes exactly;
// the sides and depth follow from byte 12 on.
constexpr uint8_t kUncompressed[12] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kRunLength[12] = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

Tga::Tga(const char* fileName) {
  std::ifstream file(fileName != nullptr ? fileName : "", std::ios::binary);
  if (!file) {
    throw std::invalid_argument("File Not Found.");
  }
  path = fileName;
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Decode(bytes.data(), bytes.size(), true, Reader::File);
}

bool Tga::ReadFromData(const uint8_t* data, size_t length, bool keepRowOrder) {
  return data != nullptr && Decode(data, length, keepRowOrder, Reader::Memory);
}

bool Tga::Decode(const uint8_t* data, size_t length, bool keepRowOrder, Reader reader) {
  if (length < kHeaderSize) {
    return false;
  }
  const bool raw = std::memcmp(data, kUncompressed, sizeof(kUncompressed)) == 0;
  const bool rle = std::memcmp(data, kRunLength, sizeof(kRunLength)) == 0;
  if (!raw && !rle) {
    return false;
  }
  // Sides are little-endian 16-bit values in bytes 12 to 15; byte 16 is the bit depth.
  const uint32_t w = data[12] | (data[13] << 8);
  const uint32_t h = data[14] | (data[15] << 8);
  const uint32_t bpp = data[16];
  // An image without pixels is no image (and would copy from nowhere).
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
    return false;
  }
  width = w;
  height = h;
  bitsPerPixel = bpp;
  // Rows rounded up to whole 4-byte words; within the side limit this fits.
  size = static_cast<uint32_t>(uint64_t{h} * 4 * ((uint64_t{bpp} * w + 31) / 32));
  if (bpp != 24 && bpp != 32) {
    // Only a file read clears the pixels here; a memory read keeps the previous image.
    if (reader == Reader::File) {
      pixels.clear();
    }
    return false;
  }
  const size_t bytesPerPixel = bpp / 8;
  const size_t pixelCount = size_t{w} * h;
  const uint8_t* in = data + kHeaderSize;
  const size_t available = length - kHeaderSize;

  if (raw) {
    // TGA rows are not padded: the image is w * h pixels; `size` may ask for
    // a little more, which reads as zero.
    if (available < pixelCount * bytesPerPixel) {
      return false;
    }
    std::vector<uint8_t> out(size, 0);
    // keepRowOrder copies the stored rows as they are; otherwise the file's last row becomes row
    // 0, with rows packed at w * bytesPerPixel bytes.
    if (keepRowOrder) {
      std::memcpy(out.data(), in, std::min<size_t>(size, available));
    } else {
      const size_t rowBytes = size_t{w} * bytesPerPixel;
      for (size_t row = 0; row < h; ++row) {
        std::memcpy(out.data() + row * rowBytes, in + (h - 1 - row) * rowBytes, rowBytes);
      }
    }
    pixels = std::move(out);
    isCompressed = false;
    return true;
  }

  // A packet of 1 + bytesPerPixel bytes yields at most 128 pixels: a header
  // asking for more than the data could hold is refused before allocating.
  if (pixelCount > available / (1 + bytesPerPixel) * 128) {
    // Example: 400 bytes of 32-bit data hold at most 400 / 5 = 80 packets, so at most 10240
    // pixels.
    return false;
  }
  std::vector<uint8_t> out(pixelCount * 4, 0);
  size_t done = 0;
  size_t at = 0;
  // Writes one decoded pixel with its first three stored bytes in reverse order, copies alpha for
  // 32-bit data, then advances done.
  const auto put = [&](const uint8_t* stored) {
    uint8_t* pixel = out.data() + done * bytesPerPixel;
    pixel[0] = stored[2];
    pixel[1] = stored[1];
    pixel[2] = stored[0];
    if (bytesPerPixel == 4) {
      pixel[3] = stored[3];
    }
    ++done;
  };
  while (done < pixelCount) {
    if (at >= available) {
      return false;
    }
    const uint8_t packet = in[at++];
    // High bit set: a run packet, one stored pixel repeated packet - 127 times (0x83 gives 4); a
    // run past the image's end is cut to the pixels still needed.
    if (packet & 0x80) {
      if (available - at < bytesPerPixel) {
        return false;
      }
      const size_t run = std::min<size_t>(packet - 127, pixelCount - done);
      for (size_t i = 0; i < run; ++i) {
        put(in + at);
      }
      at += bytesPerPixel;
    } else {
      // Literal packet: packet + 1 stored pixels follow (0x02 gives 3); all must be present in the
      // data, only those still needed are written, and `at` skips them all.
      const size_t literal = packet + 1;
      if ((available - at) / bytesPerPixel < literal) {
        return false;
      }
      const size_t take = std::min(literal, pixelCount - done);
      for (size_t i = 0; i < take; ++i) {
        put(in + at + i * bytesPerPixel);
      }
      at += literal * bytesPerPixel;
    }
  }
  pixels = std::move(out);
  isCompressed = true;
  return true;
}

// Each target pixel copies the source pixel at its scaled, truncated position: shrinking 4 columns
// to 2 gives columnStep 2, so target column 1 reads source column 2.
void Tga::Resize(int newWidth, int newHeight) {
  if (newWidth < 1 || newHeight < 1 || static_cast<uint32_t>(newWidth) > kMaxSide ||
      static_cast<uint32_t>(newHeight) > kMaxSide) {
    throw std::invalid_argument("Tga::Resize: size out of range");
  }
  const size_t b = bitsPerPixel / 8;
  if ((b != 3 && b != 4) || width == 0 || height == 0 || pixels.size() < size_t{width} * height * b) {
    throw std::invalid_argument("Tga::Resize: no image to resize");
  }
  std::vector<uint8_t> out(size_t(newWidth) * newHeight * b, 0);
  const double rowStep = static_cast<double>(height) / newHeight;
  const double columnStep = static_cast<double>(width) / newWidth;
  for (int i = 0; i < newHeight; ++i) {
    const size_t sourceRow = static_cast<size_t>(rowStep * i);
    for (int j = 0; j < newWidth; ++j) {
      const size_t sourceColumn = static_cast<size_t>(j * columnStep);
      const uint8_t* from = pixels.data() + (sourceRow * width + sourceColumn) * b;
      std::memcpy(out.data() + (size_t(i) * newWidth + j) * b, from, b);
    }
  }
  width = static_cast<uint32_t>(newWidth);
  height = static_cast<uint32_t>(newHeight);
  // size becomes the unpadded byte count of the resampled image.
  size = static_cast<uint32_t>(out.size());
  pixels = std::move(out);
}

void Tga::RemoveColor(uint8_t red, uint8_t green, uint8_t blue) {
  if (bitsPerPixel != 32) {
    return;
  }
  // Every pixel's alpha is rewritten, replacing any earlier transparency; bytes are taken as blue,
  // green, red, alpha.
  for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    uint8_t* p = pixels.data() + i;
    p[3] = (p[2] == red && p[1] == green && p[0] == blue) ? 0 : 255;
  }
}

void Tga::SwapRedAndBlue() {
  // Swaps bytes 0 and 2 of each 3- or 4-byte pixel; other depths are left alone, as is a trailing
  // partial pixel.
  const size_t step = bitsPerPixel == 24 ? 3 : bitsPerPixel == 32 ? 4 : 0;
  if (step == 0) {
    return;
  }
  for (size_t i = 0; i + step <= pixels.size(); i += step) {
    std::swap(pixels[i], pixels[i + 2]);
  }
}

}  // namespace tarsin
