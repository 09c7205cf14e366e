// Replays the PNG seeds through the fuzz target, plus fixed mutations of
// each and synthesised scanline inputs, so builds without libFuzzer (and the
// sanitizer builds) keep exercising both decoders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/imageFile.h"
#include "common/imageFilePng.h"
#include "support/fuzzReplay.h"


namespace {

std::vector<std::uint8_t> readSeed(const std::string& name) {
  std::ifstream in(std::filesystem::path(PNG_FUZZ_CORPUS) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::vector<std::uint8_t>> corpus() { return tarsin::testing::ReadCorpus(PNG_FUZZ_CORPUS); }

// The process's peak resident memory (VmHWM), in kB; 0 if unknown.
long peakKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void run(const std::vector<std::uint8_t>& input) { tarsin::testing::RunFuzzTarget(input); }

}  // namespace

// Which decoder takes each seed: the fast path only plain files in the
// players' layouts, libpng the other layouts it reads, nothing with a
// damaged checksum, transparency or a chunk type libpng refuses.
TEST(PngFuzzReplay, SeedsReachTheExpectedDecoder) {
  const struct {
    const char* seed;
    int flags;
    bool fast;
    bool libpng;
  } cases[] = {
      {"grey8_filters.png", cv::IMREAD_GRAYSCALE, true, true},
      {"grey8_filters.png", cv::IMREAD_ANYDEPTH, true, true},
      {"grey8_filters.png", cv::IMREAD_COLOR, true, true},
      {"grey16_filters.png", cv::IMREAD_ANYDEPTH, true, true},
      {"grey16_filters.png", cv::IMREAD_GRAYSCALE, false, false},
      {"rgb8_filters.png", cv::IMREAD_COLOR, true, true},
      {"rgb8_filters.png", cv::IMREAD_GRAYSCALE, false, false},
      {"rgb8_split_idat.png", cv::IMREAD_COLOR, true, true},
      {"rgb8_ancillary.png", cv::IMREAD_COLOR, true, true},
      {"grey8_interlaced.png", cv::IMREAD_GRAYSCALE, false, true},
      {"grey8_interlaced.png", cv::IMREAD_COLOR, false, true},
      {"rgb8_damaged_crc.png", cv::IMREAD_COLOR, false, false},
      {"grey8_trns.png", cv::IMREAD_GRAYSCALE, false, false},
      {"rgb8_bad_chunk_type.png", cv::IMREAD_COLOR, false, false},
      {"rgb8_huge_text.png", cv::IMREAD_COLOR, false, false},
      {"rgb8_declares_huge.png", cv::IMREAD_COLOR, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.seed) + " flags " + std::to_string(c.flags));
    const auto bytes = readSeed(c.seed);
    ASSERT_FALSE(bytes.empty());
    const cv::Mat fast = tarsin::detail::DecodePlainPng(bytes, c.flags);
    const cv::Mat reference = tarsin::detail::DecodePngWithLibpng(bytes, c.flags);
    EXPECT_EQ(!fast.empty(), c.fast);
    EXPECT_EQ(!reference.empty(), c.libpng);
    if (!fast.empty() && !reference.empty()) {
      ASSERT_EQ(fast.type(), reference.type());
      ASSERT_EQ(fast.size(), reference.size());
      EXPECT_EQ(cv::norm(fast, reference, cv::NORM_INF), 0);
    }
  }
}

// A hundred bytes declaring 8192x8192 used to have the fast path allocate
// and zero the whole image before inflating failed.
TEST(PngFuzzReplay, ImageDataTooShortForItsSizeIsRefusedBeforeAllocating) {
  const auto bytes = readSeed("rgb8_declares_huge.png");
  ASSERT_FALSE(bytes.empty());
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak where the kernel allows
  const long before = peakKb();
  for (const int flags : {cv::IMREAD_COLOR, cv::IMREAD_GRAYSCALE, cv::IMREAD_ANYDEPTH}) {
    try {
      (void)tarsin::DecodeImageFileBytes(bytes, "declares_huge.png", flags);
      ADD_FAILURE() << "decoded with flags " << flags;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot decode the image")) << flags;
    }
  }
  ASSERT_GT(before, 0);
  EXPECT_LT(peakKb() - before, 32 * 1024);

  // Data compressed near deflate's limit still fills its image.
  std::vector<std::uint8_t> black;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat::zeros(1024, 1024, CV_8UC1), black, {cv::IMWRITE_PNG_COMPRESSION, 9}));
  ASSERT_GT(1024 * 1025 / black.size(), 900u);
  const cv::Mat decoded = tarsin::detail::DecodePlainPng(black, cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(decoded.size(), cv::Size(1024, 1024));
  EXPECT_EQ(cv::countNonZero(decoded), 0);
}

TEST(PngFuzzReplay, CorpusEntries) {
  const auto entries = corpus();
  ASSERT_GE(entries.size(), 10u);
  for (const auto& entry : entries) run(entry);
}

// Bytes flipped, cut or set to edge values; the target repairs the chunk
// checksums, so the damage reaches lengths, headers and the deflate data.
TEST(PngFuzzReplay, MutatedCorpusEntries) {
  std::mt19937 random(20261215);
  for (const auto& entry : corpus()) {
    for (int round = 0; round < 1000; ++round) {
      std::vector<std::uint8_t> input = entry;
      for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && input.size() > 9; --edits) {
        const std::size_t at = 8 + random() % (input.size() - 8);  // keep the signature
        switch (random() % 4) {
          case 0:
            input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
          case 1:
            input.resize(at);
            break;
          case 2:
            input[at] = static_cast<std::uint8_t>(random() % 2 ? 0xFF : 0x00);
            break;
          default:
            input[at] = static_cast<std::uint8_t>(random());
            break;
        }
      }
      run(input);
    }
  }
}

// Random scanlines in every layout and every way of cutting them, which the
// target wraps in valid chunks and deflate data.
TEST(PngFuzzReplay, SynthesisedScanlines) {
  std::mt19937 random(7);
  for (int layout = 0; layout < 7; ++layout) {
    for (int cut = 0; cut < 256; cut += 3) {
      std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(layout), static_cast<std::uint8_t>(random()),
                                         static_cast<std::uint8_t>(cut)};
      input.resize(3 + random() % 600);
      for (std::size_t i = 3; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(random() % 4 ? random() : 0);
      run(input);
    }
  }
}
