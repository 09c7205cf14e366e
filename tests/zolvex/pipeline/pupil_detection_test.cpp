/*
 * Tests the segmentation pupil detector, first through a fake network whose output is fixed by
 * each test, then through real networks when their files exist. make_detector gives the factory a
 * FakeDLAssessor with a 1x30x64x1 input and a 1x30x64x2 output that always answers with logits
 * drawn from one region-sized mask, so the result depends on that mask alone. estimate takes a 40
 * x 64 crop, sends its middle 30 rows to the network as grey values, and returns {x, y,
 * confidence} in crop pixels, or three zeros when no pupil is accepted. Tests read the fake's last
 * inputs and call count to see what reached the network.
 */
#include "zolvex/pipeline/pupil_detection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "fake_dl_assessor.h"
#include "zolvex/core/exception.h"

using namespace zolvex;
using zolvex::testing::FakeDLAssessor;
using zolvex::testing::FakeFeature;

namespace {

// A 64 x 40 crop loses 5 rows at the top and bottom: the network sees 64 x 30.
constexpr int kCols = 64;
constexpr int kRows = 40;
constexpr int kRegionRows = 30;

// Logits of a mask drawn at region size: pupil where the mask is set.
std::vector<float> logits_of(const cv::Mat& mask, float magnitude = 10.f) {
  // Values are interleaved per pixel in row-major order, matching the output shape {1, 30, 64, 2}.
  // Channel 0 is always 0, and channel 1 is +magnitude on set pixels and -magnitude elsewhere, so
  // channel 1 wins exactly where the mask is set.
  std::vector<float> out;
  out.reserve(mask.total() * 2);
  for (int y = 0; y < mask.rows; ++y) {
    for (int x = 0; x < mask.cols; ++x) {
      out.push_back(0.f);
      out.push_back(mask.at<uint8_t>(y, x) ? magnitude : -magnitude);
    }
  }
  return out;
}

struct Detector {
  std::shared_ptr<FakeDLAssessor> fake;
  std::shared_ptr<PupilDetectionAlgorithm> algorithm;
};

Detector make_detector(cv::Mat outputMask, float magnitude = 10.f) {
  auto fake = std::make_shared<FakeDLAssessor>(
      std::vector<FakeFeature>{{"image", {1, kRegionRows, kCols, 1}, true}, {"mask", {1, kRegionRows, kCols, 2}, false}},
      [outputMask, magnitude](const FakeDLAssessor::Values&) {
        return FakeDLAssessor::Values{{"mask", logits_of(outputMask, magnitude)}};
      });
  PupilDetectionSegmentationAlgorithmConfig config;
  config.assessor = fake;
  return {fake, PupilDetectionAlgorithm::create_pupil_detection_algorithm(&config)};
}

cv::Mat region_mask() { return cv::Mat::zeros(kRegionRows, kCols, CV_8U); }

cv::Mat filled_ellipse(cv::Point centre, cv::Size axes) {
  cv::Mat m = region_mask();
  cv::ellipse(m, centre, axes, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  return m;
}

// Seeded noise over the full 0..255 range, so a change in which rows or pixels are fed shows up as
// a different network input.
cv::Mat textured_crop(int seed) {
  cv::Mat crop(kRows, kCols, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(crop, cv::RNG::UNIFORM, 0, 256);
  return crop;
}

TEST(PupilSegmentation, ReportsTheEllipseCentreInCropPixels) {
  // The ellipse at row 12 of the 30-row region lands at crop row 17, because the region starts 5
  // rows down.
  Detector d = make_detector(filled_ellipse({30, 12}, {9, 6}));
  auto result = d.algorithm->estimate(textured_crop(1));
  ASSERT_EQ(result.size(), 3u);
  EXPECT_NEAR(result[0], 30.f, 0.5f);
  EXPECT_NEAR(result[1], 12.f + 5.f, 0.5f);  // the dropped top eighth
  EXPECT_GT(result[2], 0.9f);
  EXPECT_EQ(d.algorithm->get_type(), ZV_PUPIL_DETECTOR_SEGMENTATION);
}

TEST(PupilSegmentation, NetworkSeesOnlyTheMiddleRows) {
  Detector d = make_detector(region_mask());
  cv::Mat a = textured_crop(2);
  cv::Mat b = a.clone();
  // Rows 0-4 and 35-39 are the dropped ones, so replacing them must leave the input unchanged.
  // Flipping the top bit of one middle pixel moves its value by 128 and must change the input.
  textured_crop(3).rowRange(0, 5).copyTo(b.rowRange(0, 5));
  textured_crop(4).rowRange(35, 40).copyTo(b.rowRange(35, 40));
  d.algorithm->estimate(a);
  auto seenA = d.fake->last_inputs().at("image");
  d.algorithm->estimate(b);
  EXPECT_EQ(d.fake->last_inputs().at("image"), seenA);

  cv::Mat c = a.clone();
  c.at<uint8_t>(20, 20) ^= 0x80;
  d.algorithm->estimate(c);
  EXPECT_NE(d.fake->last_inputs().at("image"), seenA);
}

TEST(PupilSegmentation, BgrCropIsReducedToGrey) {
  Detector d = make_detector(region_mask());
  cv::Mat grey = textured_crop(5);
  cv::Mat bgr;
  // GRAY2BGR copies the grey value into all three channels, so reducing the BGR crop to grey must
  // give the same input. The loop also checks that every value stays within 8 bits.
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  d.algorithm->estimate(grey);
  auto fromGrey = d.fake->last_inputs().at("image");
  d.algorithm->estimate(bgr);
  EXPECT_EQ(d.fake->last_inputs().at("image"), fromGrey);
  for (float v : fromGrey) ASSERT_TRUE(v >= 0.f && v <= 255.f);
}

// Two discs centred at x 15 and x 48. Their joint centre of mass, near (31.5, 15), falls on
// background between them.
cv::Mat two_blobs() {
  cv::Mat m = region_mask();
  cv::circle(m, {15, 15}, 5, cv::Scalar(255), cv::FILLED);
  cv::circle(m, {48, 15}, 5, cv::Scalar(255), cv::FILLED);
  return m;
}

// A thick arc from 45 to 315 degrees, whose centre of mass lies in its empty interior.
cv::Mat open_arc() {
  cv::Mat m = region_mask();
  cv::ellipse(m, {32, 15}, {11, 11}, 0, 45, 315, cv::Scalar(255), 3);
  return m;
}

cv::Mat small_square() {
  cv::Mat m = region_mask();
  m(cv::Rect(20, 10, 4, 4)).setTo(255);
  return m;
}

TEST(PupilSegmentation, NoPupilRegionGivesZeros) {
  struct Case {
    const char* name;
    cv::Mat mask;
  } cases[] = {
      {"all background", region_mask()},
      {"centre of mass between two blobs", two_blobs()},
      {"centre of mass inside an open arc", open_arc()},
      {"contour of four points", small_square()},
  };
  for (const auto& c : cases) {
    Detector d = make_detector(c.mask);
    EXPECT_EQ(d.algorithm->estimate(textured_crop(6)), (std::vector<float>{0.f, 0.f, 0.f})) << c.name;
  }
}

TEST(PupilSegmentation, ConfidenceDropsForARaggedMask) {
  cv::Mat clean = filled_ellipse({32, 15}, {10, 7});
  cv::Mat ragged = clean.clone();
  // Discs of radius 3 at the right, bottom and upper-left of the ellipse roughen its outline.
  // Confidence must fall below the clean mask's yet stay above 0.5.
  for (cv::Point bump : {cv::Point(42, 15), cv::Point(33, 22), cv::Point(23, 10)}) {
    cv::circle(ragged, bump, 3, cv::Scalar(255), cv::FILLED);
  }
  auto perfect = make_detector(clean).algorithm->estimate(textured_crop(7));
  auto rough = make_detector(ragged).algorithm->estimate(textured_crop(7));
  EXPECT_GT(perfect[2], 0.95f);
  EXPECT_LT(rough[2], perfect[2]);
  EXPECT_GT(rough[2], 0.5f);
}

TEST(PupilSegmentation, HugeLogitsStillCountAsPupil) {
  // exp(c1) alone overflows above ~88.
  Detector d = make_detector(filled_ellipse({30, 15}, {8, 6}), 500.f);
  // Here the two logits are 0 and 500, and exp(500) is infinite in float, so a direct softmax
  // would give inf/inf on pupil pixels. The centre and confidence must still come out as they do
  // for magnitude 10.
  auto result = d.algorithm->estimate(textured_crop(8));
  EXPECT_NEAR(result[0], 30.f, 0.5f);
  EXPECT_GT(result[2], 0.9f);
}

TEST(PupilSegmentation, EmptyCropIsADetectionFailure) {
  Detector d = make_detector(region_mask());
  try {
    d.algorithm->estimate(cv::Mat());
    FAIL() << "no exception";
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_PUPIL_DETECTION_FAILED);
  }
  // The empty crop is refused before the network runs, so the fake records no call.
  EXPECT_EQ(d.fake->invocations(), 0);
}

TEST(PupilSegmentation, FactoryRefusals) {
  try {
    PupilDetectionAlgorithm::create_pupil_detection_algorithm(nullptr);
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_OBJECT);
    EXPECT_STREQ(e.what(), "Pupil detection algorithm config in NULL.");
  }
  PupilDetectionSegmentationAlgorithmConfig config;
  config.type = static_cast<PupilDetectorType>(511);
  try {
    PupilDetectionAlgorithm::create_pupil_detection_algorithm(&config);
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "Invalid pupil detector algorithm type.");
  }
}

TEST(PupilSegmentation, RefusesNetworksItCannotRead) {
  // The accepted layout, the same as make_detector's. The bool is true for the input feature, and
  // the optional last field sets a different dtype.
  const FakeFeature in{"image", {1, 30, 64, 1}, true};
  const FakeFeature out{"mask", {1, 30, 64, 2}, false};
  struct Case {
    const char* name;
    std::vector<FakeFeature> features;
    const char* message;
  } cases[] = {
      {"two inputs", {in, {"extra", {1, 3}, true}, out}, "single output and single input"},
      {"no output", {in}, "single output and single input"},
      {"input rank below output rank", {{"image", {30, 64, 1}, true}, out}, "input shape must be the same"},
      {"input of rank two", {{"image", {30, 64}, true}, {"mask", {30, 2}, false}}, "input shape must be the same"},
      {"output height differs", {in, {"mask", {1, 32, 64, 2}, false}}, "input shape must be the same"},
      {"three input channels", {{"image", {1, 30, 64, 3}, true}, out}, "input shape must be the same"},
      {"one output channel", {in, {"mask", {1, 30, 64, 1}, false}}, "input shape must be the same"},
      {"int64 output", {in, {"mask", {1, 30, 64, 2}, false, ZV_DTYPE_INT64}}, "float32"},
      {"uint8 input", {{"image", {1, 30, 64, 1}, true, ZV_DTYPE_UINT8}, out}, "float32"},
  };
  // Each case breaks one rule: one input and one output, equal ranks, equal height, one input
  // channel, two output channels, float32 on both sides. The factory must throw INVALID_ARGUMENT
  // with the matching phrase.
  for (const auto& c : cases) {
    PupilDetectionSegmentationAlgorithmConfig config;
    config.assessor = std::make_shared<FakeDLAssessor>(c.features);
    try {
      PupilDetectionAlgorithm::create_pupil_detection_algorithm(&config);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ZvException& e) {
      EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT) << c.name;
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
    }
  }
}

std::shared_ptr<PupilDetectionAlgorithm> network_algorithm(const std::string& path) {
  PupilDetectionSegmentationAlgorithmConfig config;
  config.assessor = dl_assessment::DLAssessmentFactory::get_assessor_from_file(path, ZV_DELEGATE_FROM_METADATA);
  return PupilDetectionAlgorithm::create_pupil_detection_algorithm(&config);
}

TEST(PupilSegmentationModel, FindsADarkEllipseWithTheFormulaNetwork) {
  const std::string path = std::string(NETWORK_TEST_MODEL_DIR) + "/pupil_formula";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "formula network not built: " << path;
  auto algorithm = network_algorithm(path);
  // The crop has the same 40 x 64 size as in the fake tests. The expected centre is already in
  // crop rows, so no 5-row offset is added.
  cv::Mat crop(kRows, kCols, CV_8UC3, cv::Scalar::all(200));
  cv::ellipse(crop, {30, 21}, {14, 10}, 0, 0, 360, cv::Scalar::all(20), cv::FILLED);
  auto result = algorithm->estimate(crop);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_NEAR(result[0], 30.f, 1.f);
  EXPECT_NEAR(result[1], 21.f, 1.f);
  EXPECT_GT(result[2], 0.85f);
}

// The shipped network on a drawn eye: skin, a white of the eye, an iris with
// its pupil. The found centre follows the iris wherever it looks.
cv::Mat drawn_eye(int size, cv::Point2f iris) {
  // Skin-coloured background, an eye opening of 0.3 x 0.14 of the size, a white interior, an iris
  // of radius 0.17 of the size and a pupil of 0.07. At size 44 these come to 13 x 6, 7 and 3 px.
  cv::Mat eye(size, size, CV_8UC3, cv::Scalar(120, 140, 175));
  const cv::Point centre(size / 2, size / 2);
  cv::Mat opening = cv::Mat::zeros(eye.size(), CV_8U);
  cv::ellipse(opening, centre, {static_cast<int>(0.3f * size), static_cast<int>(0.14f * size)}, 0, 0, 360, 255,
              cv::FILLED);
  cv::Mat inside(eye.size(), CV_8UC3, cv::Scalar::all(225));
  cv::circle(inside, iris, static_cast<int>(0.17f * size), cv::Scalar(60, 80, 90), cv::FILLED, cv::LINE_AA);
  cv::circle(inside, iris, static_cast<int>(0.07f * size), cv::Scalar::all(15), cv::FILLED, cv::LINE_AA);
  // The opening mask clips iris and white to the eye shape before the blur softens all edges.
  inside.copyTo(eye, opening);
  cv::GaussianBlur(eye, eye, {3, 3}, 0.8);
  return eye;
}

TEST(PupilSegmentationModel, TheShippedNetworkFollowsTheIris) {
  const std::string path = std::string(ZOLVEX_ASSET_DIR) + "/pupil_detector_segmentation";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "network not built: " << path;
  auto algorithm = network_algorithm(path);
  for (const int size : {24, 44, 90}) {
    for (const float dx : {-0.12f, -0.06f, 0.f, 0.06f, 0.12f}) {
      // The iris moves right by dx and down by a quarter of that. At size 90 and dx 0.12 it sits
      // at (55.8, 47.7) and must be found within 6.3 px.
      const cv::Point2f iris(size * (0.5f + dx), size * (0.5f + dx / 4));
      SCOPED_TRACE(::testing::Message() << "crop " << size << ", iris at " << iris);
      auto result = algorithm->estimate(drawn_eye(size, iris));
      ASSERT_EQ(result.size(), 3u);
      EXPECT_GT(result[2], 0.5f) << "found";
      EXPECT_NEAR(result[0], iris.x, 0.07 * size);
      EXPECT_NEAR(result[1], iris.y, 0.07 * size);
    }
  }
  // Nothing dark and round: no pupil.
  const auto none = algorithm->estimate(cv::Mat(44, 44, CV_8UC3, cv::Scalar(120, 140, 175)));
  EXPECT_EQ(none, (std::vector<float>{0.f, 0.f, 0.f}));
}

}  // namespace
