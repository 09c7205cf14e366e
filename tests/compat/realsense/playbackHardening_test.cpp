// The playback camera and the image reader against bad files: unreadable
// images are skipped, and a header declaring a huge image is refused before
// anything is decoded.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "common/imageFile.h"
#include "compat/realsense/playbackDriver.h"
#include "compat/realsense/realsense.h"
#include "support/imageBytes.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using testing::Encode;
using testing::PngClaiming;

rs::Config Mode() {
  rs::Config config;
  config.EnableStream(rs::Stream::Depth);
  config.EnableStream(rs::Stream::Infrared, -1, 32, 24, rs::Format::Y8, 30);
  return config;
}

TEST(PlaybackHardening, UnreadableImagesAreSkippedAndReportedOnce) {
  testing::TempDir dir("playback-bad");
  const std::string good = Encode(cv::Mat(24, 32, CV_8UC1, cv::Scalar(90)), ".png");
  dir.Write("a_empty.png", "");
  dir.Write("b_good.png", good);
  dir.Write("c_truncated.png", good.substr(0, good.size() / 2));
  dir.Write("d_text.jpg", "not an image at all\n");
  dir.Write("e_huge.png", PngClaiming(20000, 20000));
  testing::ScopedLogCapture log;
  rs::PlaybackDriver driver({dir.path(), 600, false});
  auto pipeline = driver.CreatePipeline(rs::kApiVersion);
  pipeline->Start(Mode());
  for (int i = 0; i < 12; ++i) {
    const rs::Frameset frames = pipeline->WaitForFrames(100);
    ASSERT_TRUE(frames.infrared) << i;
    EXPECT_EQ(static_cast<const uint8_t*>(frames.infrared->data())[5], 90) << i;
  }
  std::vector<std::string> skipped;
  for (const auto& text : log.sink().Texts(spdlog::level::warn)) {
    if (text.find("playback skips") != std::string::npos) {
      skipped.push_back(text);
    }
  }
  ASSERT_EQ(skipped.size(), 4u) << "each bad file once";
  EXPECT_THAT(skipped[3], HasSubstr("20000x20000"));
}

TEST(PlaybackHardening, AFolderWithoutAReadableImageIsALostCamera) {
  testing::TempDir dir("playback-none");
  dir.Write("a.png", "");
  dir.Write("b.jpg", PngClaiming(20000, 1));
  rs::PlaybackDriver driver({dir.path(), 600, false});
  auto pipeline = driver.CreatePipeline(rs::kApiVersion);
  pipeline->Start(Mode());
  try {
    pipeline->WaitForFrames(100);
    ADD_FAILURE() << "a frame without a readable image";
  } catch (const rs::Error& e) {
    EXPECT_TRUE(e.unrecoverable()) << "retrying cannot help: " << e.what();
  }
}

TEST(ImageFileHardening, SizesComeFromTheHeader) {
  const cv::Mat grey(30, 40, CV_8UC1, cv::Scalar(1));
  const cv::Mat colour(30, 40, CV_8UC3, cv::Scalar(1, 2, 3));
  const struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png", Encode(grey, ".png")},   {"jpeg", Encode(colour, ".jpg")}, {"bmp", Encode(colour, ".bmp")},
      {"pgm", Encode(grey, ".pgm")},   {"ppm", Encode(colour, ".ppm")},  {"tiff", Encode(colour, ".tiff")},
      {"pgm with a comment", "P5\n# made by hand\n40 30\n255\n" + std::string(1200, '\1')},
  };
  for (const auto& c : cases) {
    const auto size = ReadImageSize(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(size->width, 40u) << c.name;
    EXPECT_EQ(size->height, 30u) << c.name;
  }
  for (const std::string bad : {std::string(), std::string("GIF89a\1\0\1\0"), std::string("\xFF\xD8\xFF\xDA\0\2", 6),
                                std::string("P5\n#"), std::string("II*\0\xFF\xFF\xFF\xFF", 8)}) {
    EXPECT_FALSE(ReadImageSize(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())) << bad;
  }
}

TEST(ImageFileHardening, HugeDeclaredSizesAreRefusedBeforeDecoding) {
  testing::TempDir dir("image-huge");
  const cv::Mat small(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  std::string jpeg = Encode(small, ".jpg");
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = jpeg[sof + 7] = '\x4E';  // 20000 = 0x4E20 on both sides
  jpeg[sof + 6] = jpeg[sof + 8] = '\x20';
  std::string bmp = Encode(small, ".bmp");
  bmp[18] = '\x20', bmp[19] = '\x4E';  // width 20000
  const std::pair<const char*, std::string> files[] = {
      {"huge.png", PngClaiming(20000, 20000)}, {"wide.png", PngClaiming(kMaxImageSide + 1, 1)},
      {"huge.jpg", jpeg}, {"huge.bmp", bmp}, {"huge.pgm", "P5 20000 20000 255\n\1\2\3"}, {"empty.png", PngClaiming(0, 5)}};
  for (const auto& [name, bytes] : files) {
    try {
      ReadImageFile(dir.Write(name, bytes), cv::IMREAD_GRAYSCALE);
      ADD_FAILURE() << name << " was decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("at most 8192 pixels on a side")) << name;
    }
  }
  const cv::Mat read = ReadImageFile(dir.Write("fine.png", PngClaiming(1, 1)), cv::IMREAD_GRAYSCALE);
  EXPECT_EQ(read.at<uint8_t>(0, 0), 7);
}

// PNGs are decoded by libpng directly where the layout allows: the pixels
// must be exactly those OpenCV gives, and a truncated file still fails.
TEST(ImageFileHardening, PngsDecodeAsOpenCvDecodesThem) {
  testing::TempDir dir("image-png");
  cv::Mat grey(13, 17, CV_8UC1);
  cv::Mat depth(13, 17, CV_16UC1);
  cv::Mat colour(13, 17, CV_8UC3);
  cv::Mat alpha(13, 17, CV_8UC4);
  cv::randu(grey, 0, 256);
  cv::randu(depth, 0, 65536);
  cv::randu(colour, 0, 256);
  cv::randu(alpha, 0, 256);
  const struct Case {
    const char* name;
    const cv::Mat& image;
    int flags;
  } cases[] = {
      {"grey as grey", grey, cv::IMREAD_GRAYSCALE},   {"grey any depth", grey, cv::IMREAD_ANYDEPTH},
      {"depth any depth", depth, cv::IMREAD_ANYDEPTH}, {"colour as colour", colour, cv::IMREAD_COLOR},
      {"grey as colour", grey, cv::IMREAD_COLOR},      {"colour as grey", colour, cv::IMREAD_GRAYSCALE},
      {"depth as grey", depth, cv::IMREAD_GRAYSCALE},  {"alpha as colour", alpha, cv::IMREAD_COLOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Encode(c.image, ".png");
    const cv::Mat expected = cv::imdecode(std::vector<uint8_t>(bytes.begin(), bytes.end()), c.flags);
    const cv::Mat read = ReadImageFile(dir.Write("image.png", bytes), c.flags);
    ASSERT_EQ(read.type(), expected.type());
    ASSERT_EQ(read.size(), expected.size());
    EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0.0);
    EXPECT_THROW(ReadImageFile(dir.Write("cut.png", bytes.substr(0, bytes.size() - 20)), c.flags), std::runtime_error);
  }
}

}  // namespace
}  // namespace tarsin
