// TGA images without pixels are refused (they once came back as a success
// after copying from a null pointer).

#include "common/tga.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempDir.h"

namespace tarsin {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds an 18-byte header that is zero except for: the type at byte 2, the width at 12 and the
// height at 14 (both low byte first), and 32 bits per pixel at 16. Then come dataBytes bytes of
// value 1.
Bytes Image(uint8_t type, uint16_t width, uint16_t height, size_t dataBytes) {
  Bytes b(18 + dataBytes, 1);
  std::fill(b.begin(), b.begin() + 18, 0);
  b[2] = type;
  b[12] = width & 0xFF;
  b[13] = width >> 8;
  b[14] = height & 0xFF;
  b[15] = height >> 8;
  b[16] = 32;
  return b;
}

// Each empty image must fail in both row orders and leave the sentinel pixels as they were. The
// file constructor gives no pixels and height 0 for such a file, without throwing.
TEST(TgaHardening, ImagesWithoutPixelsAreRefused) {
  const struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"raw, height 0", Image(2, 4, 0, 16)},
      {"raw, width 0", Image(2, 0, 4, 16)},
      {"raw, 0x0, no data", Image(2, 0, 0, 0)},
      {"run-length, height 0", Image(10, 4, 0, 5)},
  };
  for (const auto& c : cases) {
    for (const bool keepRowOrder : {true, false}) {
      Tga tga;
      tga.pixels = {42};
      EXPECT_FALSE(tga.ReadFromData(c.file.data(), c.file.size(), keepRowOrder)) << c.name;
      EXPECT_EQ(tga.pixels, Bytes{42}) << c.name;
    }
  }
  testing::TempDir dir("tga-empty");
  const Bytes file = Image(2, 4, 0, 16);
  const Tga fromFile(dir.Write("empty.tga", std::string(file.begin(), file.end())).c_str());
  EXPECT_TRUE(fromFile.pixels.empty());
  EXPECT_EQ(fromFile.height, 0u);
}

}  // namespace
}  // namespace tarsin
