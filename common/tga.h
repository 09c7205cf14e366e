#pragma once

// TGA images: uncompressed or run-length-encoded true colour, 24 or 32 bits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/imageLimits.h"
#include "common/tarsinExport.h"

namespace tarsin {

class TARSIN_API Tga {
 public:
  // Larger sides are refused: nothing real needs them, and they would let a
  // 18-byte header ask for gigabytes.
  static constexpr uint32_t kMaxSide = kMaxImageSide;

  Tga() = default;
  // Reads the file; throws std::invalid_argument("File Not Found.") when it
  // cannot be opened. Other problems leave the pixels empty.
  explicit Tga(const char* fileName);

  // Decodes a TGA file image of `length` bytes. False, with the pixels left
  // as they were, for anything but a 24- or 32-bit image whose data is all
  // there.
  bool ReadFromData(const uint8_t* data, size_t length, bool keepRowOrder);

  // Nearest-neighbour resampling; throws std::invalid_argument for sizes
  // below 1 or above kMaxSide, or for an image without usable pixels.
  void Resize(int width, int height);
  // 32-bit images: alpha 0 where bytes 2, 1, 0 are red, green, blue, else 255.
  void RemoveColor(uint8_t red, uint8_t green, uint8_t blue);
  void SwapRedAndBlue();

  std::vector<uint8_t> pixels;
  bool isCompressed = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t size = 0;  // height x row bytes rounded up to 4
  uint32_t bitsPerPixel = 0;
  std::string path;

 private:
  enum class Reader { File, Memory };
  bool Decode(const uint8_t* data, size_t length, bool keepRowOrder, Reader reader);
};

}  // namespace tarsin
