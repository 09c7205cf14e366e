// Fuzz target for the PNG decoders: whatever the fast path decodes, libpng
// must decode to the same pixels; libpng alone must survive the rest.
//
// An input that starts with the PNG signature is decoded as it is, then
// again with every chunk's CRC made right, so mutations reach past the
// checksums. Any other input is raw scanlines (filter byte first) that the
// target wraps in a PNG itself: byte 0 picks the layout, byte 1 the width,
// byte 2 how the data is cut and damaged.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <libdeflate.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/imageFile.h"
#include "common/imageFilePng.h"

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A few header bytes can declare 8192 x 8192; both decoders allocate the
// whole image before they find the data short, which makes fuzzing crawl.
constexpr uint64_t kMaxPixels = 1u << 16;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void AddChunk(std::vector<uint8_t>& png, const char* type, const uint8_t* body, size_t length) {
  PutBe32(png, static_cast<uint32_t>(length));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), body, body + length);
  PutBe32(png, libdeflate_crc32(0, png.data() + start, 4 + length));
}

// Rewrites each whole chunk's CRC; false when none was wrong.
bool FixCrcs(std::vector<uint8_t>& png) {
  bool changed = false;
  for (size_t pos = 8; png.size() - pos >= 12;) {
    const uint32_t length = Be32(png.data() + pos);
    if (length > png.size() - pos - 12) break;
    uint8_t* crc = png.data() + pos + 8 + length;
    const uint32_t right = libdeflate_crc32(0, png.data() + pos + 4, 4 + length);
    if (Be32(crc) != right) {
      changed = true;
      for (int i = 0; i < 4; ++i) crc[i] = static_cast<uint8_t>(right >> (24 - 8 * i));
    }
    pos += 12 + static_cast<size_t>(length);
  }
  return changed;
}

struct Compressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

std::vector<uint8_t> WrapScanlines(const uint8_t* data, size_t size) {
  if (size < 4) return {};
  static const struct {
    uint8_t depth, color, interlace;
    size_t bpp;
  } kLayouts[] = {{8, 0, 0, 1}, {16, 0, 0, 2}, {8, 2, 0, 3}, {8, 0, 1, 1}, {8, 2, 1, 3}, {16, 2, 0, 6}, {8, 4, 0, 2}};
  const auto& layout = kLayouts[data[0] % (sizeof kLayouts / sizeof kLayouts[0])];
  const uint32_t width = 1 + data[1] % 64;
  const uint8_t cut = data[2];
  data += 3;
  size -= 3;
  const size_t rowBytes = width * layout.bpp + 1;
  const uint32_t height = static_cast<uint32_t>(std::min<size_t>(64, std::max<size_t>(1, size / rowBytes)));
  std::vector<uint8_t> raw(data, data + size);
  switch (cut & 3) {
    case 0:
      raw.resize(size_t{height} * rowBytes);  // exactly the image
      break;
    case 1:
      raw.resize(size_t{height} * rowBytes + 1 + (cut >> 5));  // too much
      break;
    case 2:
      raw.resize(size_t{height} * rowBytes - 1 - std::min<size_t>(cut >> 5, rowBytes - 1));  // too little
      break;
    default:
      break;  // whatever came
  }
  for (size_t y = 0; y < raw.size(); y += rowBytes) raw[y] %= 5;  // mostly valid filters

  const std::unique_ptr<libdeflate_compressor, Compressor> compressor(libdeflate_alloc_compressor(1));
  std::vector<uint8_t> z(libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
  z.resize(libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), z.data(), z.size()));
  if (z.empty()) return {};

  std::vector<uint8_t> png(kSignature, kSignature + 8);
  std::vector<uint8_t> ihdr;
  PutBe32(ihdr, width);
  PutBe32(ihdr, height);
  ihdr.insert(ihdr.end(), {layout.depth, layout.color, 0, 0, layout.interlace});
  AddChunk(png, "IHDR", ihdr.data(), ihdr.size());
  const size_t parts = 1 + ((cut >> 2) & 3);
  const size_t step = (z.size() + parts - 1) / parts;
  for (size_t at = 0; at < z.size(); at += step) {
    AddChunk(png, "IDAT", z.data() + at, std::min(step, z.size() - at));
    if ((cut & 0x10) != 0 && at == 0) AddChunk(png, "tEXt", reinterpret_cast<const uint8_t*>("k\0v"), 3);
  }
  AddChunk(png, "IEND", nullptr, 0);
  return png;
}

[[noreturn]] void Mismatch(int flags, const char* what) {
  std::fprintf(stderr, "PNG fast path and libpng disagree (flags %d): %s\n", flags, what);
  std::abort();
}

void Decode(const std::vector<uint8_t>& png) {
  for (const int flags : {cv::IMREAD_GRAYSCALE, cv::IMREAD_ANYDEPTH, cv::IMREAD_COLOR}) {
    try {
      (void)tarsin::DecodeImageFileBytes(png, "fuzz.png", flags);  // with OpenCV's reader behind
    } catch (const std::runtime_error&) {
    }
    const cv::Mat fast = tarsin::detail::DecodePlainPng(png, flags);
    const cv::Mat reference = tarsin::detail::DecodePngWithLibpng(png, flags);
    if (fast.empty()) continue;
    if (reference.empty()) Mismatch(flags, "libpng refuses a file the fast path decoded");
    if (fast.size() != reference.size() || fast.type() != reference.type()) Mismatch(flags, "size or type");
    if (cv::norm(fast, reference, cv::NORM_INF) != 0) Mismatch(flags, "pixels");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) {
    const std::vector<uint8_t> png = WrapScanlines(data, size);
    if (!png.empty()) Decode(png);
    return 0;
  }
  if (size >= 24 && uint64_t{Be32(data + 16)} * Be32(data + 20) > kMaxPixels) return 0;
  std::vector<uint8_t> png(data, data + size);
  Decode(png);
  if (FixCrcs(png)) Decode(png);
  return 0;
}
