/*
 * Tests the TGA reader on images built byte by byte. Header lays out the 18-byte header and
 * operator+ appends the pixel data. Cases cover raw type 2 and run-length type 10 at 24 and 32
 * bits, refusals that must leave the pixels untouched, the file constructor, Resize and the two
 * colour edits.
 */
#include "common/tga.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempDir.h"

namespace tarsin {
namespace {

using Bytes = std::vector<uint8_t>;

// There is no image id or colour map. Width 20000 is stored as bytes 0x20, 0x4E.
Bytes Header(uint8_t type, uint16_t width, uint16_t height, uint8_t bpp) {
  Bytes h(18, 0);
  h[2] = type;
  h[12] = width & 0xFF;
  h[13] = width >> 8;
  h[14] = height & 0xFF;
  h[15] = height >> 8;
  h[16] = bpp;
  return h;
}

// a is taken by value, so the caller's vectors stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// size rounds each row up to four bytes: a 3-byte 24-bit row counts as 4. Bytes past the data are
// zero. Raw pixels keep the file's byte order, while run-length pixels reverse their first three
// bytes and keep alpha. A packet's top bit marks a run, and its low seven bits hold the count
// minus one.
TEST(Tga, DecodesTheSupportedKinds) {
  const struct Case {
    const char* name;
    Bytes file;
    bool keepRowOrder;
    uint32_t width, height, bpp, size;
    bool compressed;
    Bytes pixels;
  } cases[] = {
      // Rows of 6 bytes are counted as 8 in `size`, but not stored padded.
      {"24-bit raw, rows kept", Header(2, 2, 2, 24) + Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true, 2, 2, 24, 16,
       false, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0}},
      {"24-bit raw, rows flipped", Header(2, 2, 2, 24) + Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, 2, 2, 24,
       16, false, Bytes{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}},
      {"32-bit raw", Header(2, 1, 1, 32) + Bytes{1, 2, 3, 4}, true, 1, 1, 32, 4, false, Bytes{1, 2, 3, 4}},
      // 0x81: a run of two copies of B, G, R, written as R, G, B.
      {"24-bit run", Header(10, 2, 1, 24) + Bytes{0x81, 10, 20, 30}, true, 2, 1, 24, 8, true,
       Bytes{30, 20, 10, 30, 20, 10, 0, 0}},
      {"32-bit literal then run", Header(10, 3, 1, 32) + Bytes{0x00, 1, 2, 3, 4, 0x81, 5, 6, 7, 8}, true, 3, 1, 32, 12,
       true, Bytes{3, 2, 1, 4, 7, 6, 5, 8, 7, 6, 5, 8}},
      // A packet that runs past the image is cut there.
      {"run cut at the end", Header(10, 1, 1, 24) + Bytes{0xFF, 1, 2, 3}, true, 1, 1, 24, 4, true,
       Bytes{3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    Tga tga;
    ASSERT_TRUE(tga.ReadFromData(c.file.data(), c.file.size(), c.keepRowOrder)) << c.name;
    EXPECT_EQ(tga.width, c.width) << c.name;
    EXPECT_EQ(tga.height, c.height) << c.name;
    EXPECT_EQ(tga.bitsPerPixel, c.bpp) << c.name;
    EXPECT_EQ(tga.size, c.size) << c.name;
    EXPECT_EQ(tga.isCompressed, c.compressed) << c.name;
    EXPECT_EQ(tga.pixels, c.pixels) << c.name;
  }
}

TEST(Tga, RefusesBadAndHostileImagesWithoutTouchingPixels) {
  // These sides are allowed, but one 128-pixel run cannot fill the image, so the read must fail
  // after the header is taken.
  Bytes huge = Header(10, Tga::kMaxSide, Tga::kMaxSide, 32) + Bytes{0xFF, 1, 2, 3, 4};
  const struct Case {
    const char* name;
    Bytes file;
    bool headerTaken;  // the header numbers are read before the depth check
  } cases[] = {
      {"16 bpp", Header(2, 2, 2, 16) + Bytes(8, 1), true},
      {"colour-mapped", Header(1, 2, 2, 24) + Bytes(12, 1), false},
      {"image id present", [] {
         Bytes b = Header(2, 1, 1, 24) + Bytes{1, 2, 3};
         b[0] = 1;
         return b;
       }(),
       false},
      {"short header", Bytes(10, 0), false},
      {"truncated raw", Header(2, 4, 4, 24) + Bytes(47, 1), true},
      {"truncated run", Header(10, 4, 1, 24) + Bytes{0x81, 1, 2, 3, 0x00}, true},
      {"run without its pixel", Header(10, 4, 1, 24) + Bytes{0x83, 1}, true},
      {"literal past the end", Header(10, 4, 1, 24) + Bytes{0x03, 1, 2, 3}, true},
      {"huge run-length header", huge, true},
      {"beyond the side limit", Header(2, 20000, 1, 24) + Bytes(60000, 0), false},
  };
  // A width left nonzero shows the header fields were stored before the refusal. Colour-mapped,
  // image-id, short and oversized headers are refused before that point.
  for (const auto& c : cases) {
    Tga tga;
    tga.pixels = {42};
    // Each short case lacks pixel bytes. For example, "literal past the end" (0x03) needs 4
    // pixels, or 12 bytes, but has 3.
    EXPECT_FALSE(tga.ReadFromData(c.file.data(), c.file.size(), true)) << c.name;
    EXPECT_EQ(tga.pixels, Bytes{42}) << c.name;
    EXPECT_EQ(tga.width != 0, c.headerTaken) << c.name;
  }
  Tga tga;
  // A null buffer is refused even with a nonzero size.
  EXPECT_FALSE(tga.ReadFromData(nullptr, 100, true));
}

// The constructor stores the path and reads the pixels. A missing file throws
// std::invalid_argument.
TEST(Tga, FileReaderReadsOrSaysTheFileIsMissing) {
  testing::TempDir dir("tga");
  const Bytes file = Header(2, 2, 1, 32) + Bytes{1, 2, 3, 4, 5, 6, 7, 8};
  const auto path = dir.Write("image.tga", std::string(file.begin(), file.end()));
  const Tga tga(path.c_str());
  EXPECT_EQ(tga.path, path.string());
  EXPECT_EQ(tga.pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  try {
    Tga missing((dir / "missing.tga").c_str());
    ADD_FAILURE() << "read a missing file";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "File Not Found.");
  }
}

// Growing 2x2 to 4x4 repeats each pixel over a 2x2 block, and size becomes 4·4·3 = 48. Zero,
// negative or over-large sides throw, and so does an image with no pixels.
TEST(Tga, ResizeRepeatsPixelsAndRefusesEmptySizes) {
  Tga tga;
  const Bytes file = Header(2, 2, 2, 24) + Bytes{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  ASSERT_TRUE(tga.ReadFromData(file.data(), file.size(), true));
  tga.Resize(4, 4);
  EXPECT_EQ(tga.width, 4u);
  EXPECT_EQ(tga.size, 48u);
  const uint8_t expected[4][4] = {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Each source pixel has three equal bytes, so its first byte alone identifies it.
      EXPECT_EQ(tga.pixels[(y * 4 + x) * 3], expected[y][x]) << x << "," << y;
    }
  }
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 4}, {4, 0}, {-1, 2}, {100000, 1}}) {
    EXPECT_THROW(tga.Resize(w, h), std::invalid_argument) << w << "x" << h;
  }
  EXPECT_THROW(Tga().Resize(2, 2), std::invalid_argument) << "no image";
}

// RemoveColor leaves 24-bit images alone. For 32-bit images it sets a matching pixel's alpha to 0
// and every other pixel's alpha to 255. SwapRedAndBlue swaps bytes 0 and 2 of each pixel and
// leaves the padding as it is.
TEST(Tga, ColourEdits) {
  Tga rgb;
  const Bytes file24 = Header(2, 2, 1, 24) + Bytes{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(rgb.ReadFromData(file24.data(), file24.size(), true));
  const Bytes before = rgb.pixels;
  rgb.RemoveColor(3, 2, 1);
  EXPECT_EQ(rgb.pixels, before) << "24-bit images have no alpha";
  rgb.SwapRedAndBlue();
  EXPECT_EQ(rgb.pixels, (Bytes{3, 2, 1, 6, 5, 4, 0, 0}));

  Tga rgba;
  const Bytes file32 = Header(2, 2, 1, 32) + Bytes{1, 2, 3, 9, 4, 5, 6, 9};
  ASSERT_TRUE(rgba.ReadFromData(file32.data(), file32.size(), true));
  rgba.RemoveColor(3, 2, 1);  // matches bytes 2, 1, 0 of the first pixel
  EXPECT_EQ(rgba.pixels, (Bytes{1, 2, 3, 0, 4, 5, 6, 255}));
  rgba.SwapRedAndBlue();
  EXPECT_EQ(rgba.pixels, (Bytes{3, 2, 1, 0, 6, 5, 4, 255}));
}

}  // namespace
}  // namespace tarsin
