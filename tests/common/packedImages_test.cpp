#include "common/packedImages.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace tarsin {
namespace {

cv::Mat Noise(int type, int seed) {
  cv::Mat image(48, 64, type);
  cv::theRNG().state = static_cast<uint64_t>(seed) + 1;  // a state of 0 gives only zeros
  cv::randu(image, 0, type == CV_16UC1 ? 65536 : 256);
  return image;
}

// Stands in for the bytes of an image file.
std::vector<uint8_t> File(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(PackedImages, GivesBackThePixelsKeptForTheSameFileBytes) {
  PackedImages packed(1 << 20);
  const cv::Mat grey = Noise(CV_8UC1, 1);
  const cv::Mat depth = Noise(CV_16UC1, 2);
  ASSERT_TRUE(packed.Keep(File("grey file"), 0, grey));
  ASSERT_TRUE(packed.Keep(File("depth file"), 1, depth));
  for (const auto& [file, flavour, expected] :
       {std::tuple{File("grey file"), 0u, grey}, std::tuple{File("depth file"), 1u, depth}}) {
    cv::Mat found;
    ASSERT_TRUE(packed.Find(file, flavour, found));
    ASSERT_EQ(found.type(), expected.type());
    ASSERT_EQ(found.size(), expected.size());
    EXPECT_EQ(cv::norm(found, expected, cv::NORM_INF), 0.0);
    // Into an image of another size, or one of the same size whose memory is reused.
    cv::Mat other(3, 3, CV_32FC1);
    ASSERT_TRUE(packed.Find(file, flavour, other));
    EXPECT_EQ(cv::norm(other, expected, cv::NORM_INF), 0.0);
    const uint8_t* memory = found.data;
    found.setTo(0);
    ASSERT_TRUE(packed.Find(file, flavour, found));
    EXPECT_EQ(found.data, memory);
    EXPECT_EQ(cv::norm(found, expected, cv::NORM_INF), 0.0);
  }
  // Other bytes (a file rewritten), even of the same length, or another flavour miss.
  cv::Mat none;
  EXPECT_FALSE(packed.Find(File("grey fild"), 0, none));
  EXPECT_FALSE(packed.Find(File("grey file"), 1, none));
  EXPECT_FALSE(packed.Find(File(""), 0, none));
  EXPECT_TRUE(none.empty());
}

TEST(PackedImages, KeepsNothingPastItsBudget) {
  const size_t one = [&] {
    PackedImages probe(1 << 20);
    probe.Keep(File("probe"), 0, Noise(CV_8UC1, 0));
    return probe.BytesHeld();
  }();
  ASSERT_GT(one, 48u * 64u);  // noise does not pack
  PackedImages packed(3 * one + one / 2);  // room for three noise images
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(packed.Keep(File(std::to_string(i)), 0, Noise(CV_8UC1, i)), i < 3) << i;
  }
  EXPECT_LE(packed.BytesHeld(), 3 * one + one / 2);
  cv::Mat found;
  EXPECT_FALSE(packed.Find(File("4"), 0, found));
  EXPECT_TRUE(packed.Find(File("2"), 0, found));
  EXPECT_TRUE(packed.Keep(File("1"), 0, Noise(CV_8UC1, 1))) << "already kept";
}

}  // namespace
}  // namespace tarsin
