// The playback camera and the image reader against bad files: unreadable
// images are skipped, a file that cannot be opened for want of descriptors
// costs a frame and no more, and a header declaring a huge image is refused
// before anything is decoded.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>

#include "common/imageFile.h"
#include "compat/realsense/playbackDriver.h"
#include "compat/realsense/realsense.h"
#include "support/imageBytes.h"
#include "support/logCapture.h"
#include "support/tempDir.h"

namespace tarsin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;
using testing::Encode;
using testing::PngClaiming;

// Both tests and images are 32 by 24, so the infrared stream is requested at that size in Y8.
rs::Config Mode() {
  rs::Config config;
  config.EnableStream(rs::Stream::Depth);
  config.EnableStream(rs::Stream::Infrared, -1, 32, 24, rs::Format::Y8, 30);
  return config;
}

// The files are named so that a to e gives their listing order. Only b_good can be read. The
// others are empty, cut in half, text under an image name, and a PNG header declaring 20000 by
// 20000.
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
  // Twelve frames pass through the folder several times. Every frame must still come from the good
  // image, which is identified by pixel value 90.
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
  // The skip warning is counted over all those passes, so a bad file must be reported only the
  // first time it is met. The fourth warning belonging to e_huge.png depends on files being
  // visited in name order.
  ASSERT_EQ(skipped.size(), 4u) << "each bad file once";
  EXPECT_THAT(skipped[3], HasSubstr("20000x20000"));
}

// An image caught half written (copied into the folder while it played) was
// skipped for as long as the camera ran, even once it was whole.
TEST(PlaybackHardening, AnUnreadableImageIsTriedAgainOnceItChanged) {
  testing::TempDir dir("playback-changed");
  const std::string whole = Encode(cv::Mat(24, 32, CV_8UC1, cv::Scalar(150)), ".png");
  dir.Write("a_good.png", Encode(cv::Mat(24, 32, CV_8UC1, cv::Scalar(90)), ".png"));
  dir.Write("b_copying.png", whole.substr(0, whole.size() / 2));
  rs::PlaybackDriver driver({dir.path(), 600, false});
  auto pipeline = driver.CreatePipeline(rs::kApiVersion);
  pipeline->Start(Mode());
  // A frameset without infrared is recorded as -1. A missing frame therefore can never pass for
  // either image.
  const auto seen = [&](int frames) {
    std::vector<int> values;
    for (int i = 0; i < frames; ++i) {
      const rs::Frameset set = pipeline->WaitForFrames(1000);
      values.push_back(set.infrared ? static_cast<const uint8_t*>(set.infrared->data())[5] : -1);
    }
    return values;
  };
  // While b_copying.png is half written, eight frames must all come from a_good.png.
  EXPECT_THAT(seen(8), ::testing::Each(90)) << "the half-written image is skipped";
  // Rewriting the file whole changes it. Within sixteen frames the camera must try it again and
  // show its value, 150.
  dir.Write("b_copying.png", whole);
  EXPECT_THAT(seen(16), ::testing::Contains(150)) << "and shown once whole";
}

// One file is empty and the other declares a 20000-pixel width, so no image in the folder can be
// read. WaitForFrames must throw, and the error must be marked unrecoverable, because retrying the
// same folder cannot help.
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

TEST(PlaybackHardening, LinksThatCannotBeFollowedAreSkipped) {
  testing::TempDir dir("playback-links");
  dir.Write("b_good.png", Encode(cv::Mat(24, 32, CV_8UC1, cv::Scalar(90)), ".png"));
  // a_loop.png points to itself and c_dangling.png points to a file that does not exist. Both must
  // be skipped while b_good.png plays.
  std::filesystem::create_symlink("a_loop.png", dir / "a_loop.png");
  std::filesystem::create_symlink("c_nowhere.png", dir / "c_dangling.png");
  testing::ScopedLogCapture log;
  rs::PlaybackDriver driver({dir.path(), 600, false});
  auto pipeline = driver.CreatePipeline(rs::kApiVersion);
  pipeline->Start(Mode());
  for (int i = 0; i < 3; ++i) {
    const rs::Frameset frames = pipeline->WaitForFrames(100);
    ASSERT_TRUE(frames.infrared) << i;
    EXPECT_EQ(static_cast<const uint8_t*>(frames.infrared->data())[5], 90) << i;
  }
  std::string skipped;
  for (const auto& text : log.sink().Texts(spdlog::level::warn)) {
    if (text.find("playback skips") != std::string::npos) {
      skipped += text + "\n";
    }
  }
  // The warning carries the system's own message for a loop of links after the driver's wording.
  // The message for a dangling link has no system text.
  EXPECT_THAT(skipped, HasSubstr("a_loop.png: a loop of links (Too many levels of symbolic links)"));
  EXPECT_THAT(skipped, HasSubstr("c_dangling.png: a link to nothing"));
}

// Every descriptor of the process taken (under a lowered soft limit) until
// destroyed. One that another thread held meanwhile comes free when that
// thread is done with it: TakeFreed() takes it then.
class DescriptorsTaken {
 public:
  // The soft limit drops to at most 512 so that exhausting it takes few opens. The original limits
  // are saved so the destructor can put them back.
  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    setrlimit(RLIMIT_NOFILE, &lowered);
    TakeFreed();
  }
  // open is repeated until it fails, so afterwards no descriptor below the soft limit is free.
  // Calling this again takes only those freed since the last call.
  void TakeFreed() {
    // Not stdin: a test runner may have closed it.
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
      taken_.push_back(fd);
    }
  }
  // The descriptors are closed and the saved limit is restored, so later code and tests get their
  // descriptors back.
  ~DescriptorsTaken() {
    for (const int fd : taken_) {
      close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// One normal frame first shows that the camera works before any descriptors are taken.
TEST(PlaybackHardening, RunningOutOfDescriptorsFailsFramesNotImages) {
  testing::TempDir dir("playback-emfile");
  dir.Write("a.png", Encode(cv::Mat(24, 32, CV_8UC1, cv::Scalar(90)), ".png"));
  testing::ScopedLogCapture log;
  rs::PlaybackDriver driver({dir.path(), 600, false});
  auto pipeline = driver.CreatePipeline(rs::kApiVersion);
  pipeline->Start(Mode());
  ASSERT_TRUE(pipeline->WaitForFrames(100).infrared);
  {
    DescriptorsTaken taken;
    // Frames decoded ahead come first; then a frame fails, for now. The
    // decoder may have held a file open while the descriptors were taken
    // (the more likely the busier the machine): that one is taken once it
    // comes free, so the failure comes whatever the timing. The bound is
    // for a fault only: a few frames are decoded ahead.
    std::optional<rs::Error> failure;
    for (int i = 0; i < 1000 && !failure; ++i) {
      try {
        pipeline->WaitForFrames(100);
      } catch (const rs::Error& e) {
        failure = e;
      }
      // This takes any descriptor the decoder released during the last frame. Without it, a file
      // held open at construction would give the decoder a spare descriptor forever.
      taken.TakeFreed();
    }
    ASSERT_TRUE(failure) << "every frame came without a descriptor to spare";
    // Running out of descriptors is passing, so the error must stay recoverable for a caller that
    // retries.
    EXPECT_FALSE(failure->unrecoverable()) << failure->what();
    // This is the system message for the per-process descriptor limit being reached.
    EXPECT_THAT(failure->what(), HasSubstr("Too many open files"));
  }
  // Failures decoded ahead come first, then frames.
  std::optional<rs::Frameset> frames;
  // Once the scope has closed the descriptors, failures queued ahead may still be thrown. Each
  // must be recoverable, and a real frame must follow within the bound.
  for (int i = 0; i < 1000 && !frames; ++i) {
    try {
      frames = pipeline->WaitForFrames(100);
    } catch (const rs::Error& e) {
      ASSERT_FALSE(e.unrecoverable()) << e.what();
    }
  }
  ASSERT_TRUE(frames && frames->infrared) << "frames never came back";
  EXPECT_EQ(static_cast<const uint8_t*>(frames->infrared->data())[5], 90);
  // No warning may say an image was skipped. A failed open must cost a frame and never mark a.png
  // as unreadable for later passes.
  for (const auto& text : log.sink().Texts(spdlog::level::warn)) {
    EXPECT_THAT(text, Not(HasSubstr("playback skips"))) << "an image was taken for unreadable";
  }
}

// ReadImageSize must read a width of 40 and a height of 30 from the header bytes alone, for each
// encoded format. This includes a hand-made PGM with a comment line between the magic and the
// size.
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
  // A handful of empty, unsupported or cut-short headers must all give no size rather than a
  // guess.
  for (const std::string& bad : {std::string(), std::string("GIF89a\1\0\1\0"), std::string("\xFF\xD8\xFF\xDA\0\2", 6),
                                std::string("P5\n#"), std::string("II*\0\xFF\xFF\xFF\xFF", 8)}) {
    EXPECT_FALSE(ReadImageSize(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())) << bad;
  }
}

// Each file declares a side larger than the limit, or a zero side, while holding little or no
// pixel data. ReadImageFile must throw with the size message before it decodes anything.
TEST(ImageFileHardening, HugeDeclaredSizesAreRefusedBeforeDecoding) {
  testing::TempDir dir("image-huge");
  const cv::Mat small(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  std::string jpeg = Encode(small, ".jpg");
  // The first SOF0 marker is followed by two length bytes and one precision byte, then height and
  // width, each two bytes big-endian.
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
  // A 1 by 1 image from PngClaiming is a real image whose pixel reads 7. It shows that the limit
  // does not refuse every file.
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
    // OpenCV's own decode with the same flags is the reference, including any conversion between
    // grey, colour and depth.
    const cv::Mat expected = cv::imdecode(std::vector<uint8_t>(bytes.begin(), bytes.end()), c.flags);
    const cv::Mat read = ReadImageFile(dir.Write("image.png", bytes), c.flags);
    ASSERT_EQ(read.type(), expected.type());
    ASSERT_EQ(read.size(), expected.size());
    // An infinity norm of zero means every pixel and channel is identical, not merely close.
    EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0.0);
    // Dropping the last 20 bytes cuts into the end of the file. ReadImageFile must throw rather
    // than return a partly filled image.
    EXPECT_THROW(ReadImageFile(dir.Write("cut.png", bytes.substr(0, bytes.size() - 20)), c.flags), std::runtime_error);
  }
}

// A PNG written by libpng with one row filter for every row, `idatBytes`
// per IDAT chunk, optionally interlaced; grey or 16-bit grey or BGR pixels.
std::string PngWith(const cv::Mat& image, int filter, size_t idatBytes, bool interlaced) {
  // The PNG is built in memory. The write callback appends each block libpng hands it to out, and
  // the flush callback is left null.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), size);
      },
      nullptr);
  // Three channels give RGB, and any other channel count is written as grey. A Mat deeper than 8
  // bits is written with 16-bit samples only if it is CV_16U.
  const int colour = image.channels() == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, image.cols, image.rows, image.depth() == CV_16U ? 16 : 8, colour,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // This restricts libpng to the given filter mask. A single filter forces that filter on every
  // row, and PNG_ALL_FILTERS lets libpng choose per row.
  png_set_filter(png, 0, filter);
  // The compression buffer size bounds each IDAT chunk, so 37 splits the pixel data over many
  // chunks.
  png_set_compression_buffer_size(png, idatBytes);
  // This uncompressed text chunk comes before the pixel data, so a reader must skip an ancillary
  // chunk to reach IDAT.
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>("Comment");
  text.text = const_cast<char*>("an ancillary chunk before the pixels");
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  // The transforms are set after png_write_info and before the rows. OpenCV stores colour as BGR
  // and 16-bit samples in host order, while PNG stores RGB and big-endian samples. Swapping
  // therefore gives the right bytes on a little-endian host.
  if (image.channels() == 3) {
    png_set_bgr(png);
  }
  if (image.depth() == CV_16U) {
    png_set_swap(png);
  }
  // The row pointers point straight into the Mat. libpng only reads them when writing, so the
  // const_cast never leads to a write.
  std::vector<png_bytep> rows;
  for (int y = 0; y < image.rows; ++y) {
    rows.push_back(const_cast<png_bytep>(image.ptr<uint8_t>(y)));
  }
  png_write_image(png, rows.data());
  png_write_end(png, info);
  // This frees libpng's write and info structures. out already holds every byte.
  png_destroy_write_struct(&png, &info);
  return out;
}

// Every row filter, IDATs split small, and interlaced files (which take
// libpng's path) decode to the pixels written; a damaged checksum in the
// pixel data is still refused.
TEST(ImageFileHardening, PngsDecodeToThePixelsWrittenWithEveryFilter) {
  testing::TempDir dir("image-filters");
  cv::Mat grey(11, 19, CV_8UC1);
  cv::Mat depth(11, 19, CV_16UC1);
  cv::Mat colour(11, 19, CV_8UC3);
  cv::randu(grey, 0, 256);
  cv::randu(depth, 0, 65536);
  cv::randu(colour, 0, 256);
  // Smooth rows too: random pixels make every predictor look alike.
  for (int y = 0; y < grey.rows; y += 2) {
    for (int x = 0; x < grey.cols; ++x) {
      grey.at<uint8_t>(y, x) = static_cast<uint8_t>(10 * y + 3 * x);
      depth.at<uint16_t>(y, x) = static_cast<uint16_t>(600 + 250 * y + 7 * x);
      colour.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(x), static_cast<uint8_t>(5 * y), 200);
    }
  }
  // Reading grey with IMREAD_COLOR must give three equal channels, which matches OpenCV's own
  // grey-to-BGR conversion.
  cv::Mat greyAsColour;
  cv::cvtColor(grey, greyAsColour, cv::COLOR_GRAY2BGR);
  const struct Layout {
    const char* name;
    const cv::Mat& written;
    int flags;
    const cv::Mat& expected;
  } layouts[] = {{"grey", grey, cv::IMREAD_GRAYSCALE, grey},
                 {"grey any depth", grey, cv::IMREAD_ANYDEPTH, grey},
                 {"depth", depth, cv::IMREAD_ANYDEPTH, depth},
                 {"colour", colour, cv::IMREAD_COLOR, colour},
                 {"grey as colour", grey, cv::IMREAD_COLOR, greyAsColour}};
  const struct Writing {
    const char* name;
    int filter;
    size_t idatBytes;
    bool interlaced;
  } writings[] = {{"none", PNG_FILTER_NONE, 8192, false},   {"sub", PNG_FILTER_SUB, 8192, false},
                  {"up", PNG_FILTER_UP, 8192, false},       {"average", PNG_FILTER_AVG, 8192, false},
                  {"paeth", PNG_FILTER_PAETH, 8192, false}, {"mixed", PNG_ALL_FILTERS, 8192, false},
                  {"small IDATs", PNG_ALL_FILTERS, 37, false}, {"interlaced", PNG_ALL_FILTERS, 8192, true}};
  for (const Layout& layout : layouts) {
    for (const Writing& writing : writings) {
      SCOPED_TRACE(std::string(layout.name) + ", " + writing.name);
      const std::string bytes = PngWith(layout.written, writing.filter, writing.idatBytes, writing.interlaced);
      const cv::Mat read = ReadImageFile(dir.Write("image.png", bytes), layout.flags);
      ASSERT_EQ(read.type(), layout.expected.type());
      ASSERT_EQ(read.size(), layout.expected.size());
      EXPECT_EQ(cv::norm(read, layout.expected, cv::NORM_INF), 0.0);

      std::string damaged = bytes;
      // The text chunk does not contain the string IDAT, so the search finds the first pixel
      // chunk's type.
      const size_t idat = damaged.find("IDAT");
      ASSERT_NE(idat, std::string::npos);
      // The chunk data starts four bytes after its type. Offset 6 is past the two-byte zlib
      // header, inside the compressed pixels, so the flipped bit must make decoding throw.
      damaged[idat + 6] = static_cast<char>(damaged[idat + 6] ^ 0x10);
      EXPECT_THROW(ReadImageFile(dir.Write("damaged.png", damaged), layout.flags), std::runtime_error);
    }
  }
}

}  // namespace
}  // namespace tarsin
