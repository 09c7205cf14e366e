/*
 * Checks the eye-line geometry behind the tight eye crop, and the stage that applies it. Line is
 * exercised for end ordering, slope, extension and its refusals; TightCropAlgorithm is checked
 * step by step, from eye corners to four box corners, then an aspect-corrected bounding box, then
 * a rotated Y8 crop. The CreateTightCrop fixture places known corner landmarks on a face and
 * checks the corners, angle, crop and CSV dump written back. Failures are caught as ZvException
 * through catch_zv and compared by status and text.
 */
#include "zolvex/pipeline/tight_crop.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/tempDir.h"
#include "zolvex/core/algo_processed_data.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"

namespace zolvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;
constexpr const char* kSimilarText = "Invalid line points. Points can't be similar.";

// Checks x and y separately, each within the same tolerance.
void expect_point(const ZvPoint2d_struct& actual, double x, double y, double tolerance = 1e-9) {
  EXPECT_NEAR(actual.x, x, tolerance);
  EXPECT_NEAR(actual.y, y, tolerance);
}

// Returns the thrown exception. If nothing is thrown, it records a failure and returns a
// success-status exception, so the caller's status check fails as well.
template <typename Call>
ZvException catch_zv(Call&& call) {
  try {
    call();
  } catch (const ZvException& e) {
    return e;
  }
  ADD_FAILURE() << "no ZvException thrown";
  return ZvException("", ZV_STATUS_SUCCESS);
}

// A Y8 image that owns a copy of the matrix's pixels.
std::shared_ptr<ImageData> y8_image(const cv::Mat& mat) {
  const ZvImage_struct raw{static_cast<std::uint32_t>(mat.cols), static_cast<std::uint32_t>(mat.rows), mat.data,
                           ZV_IMAGE_FORMAT_Y8, 0.0};
  return ImageData::create_image(&raw, ZvIntrinsics_struct{}, ZvExtrinsics_struct{}, false, false,
                                 ZV_DEVICE_ORIENTATION_NONE);
}

// ---------------------------------------------------------------- Line

TEST(Line, TwoPointLinesOrderTheirEnds) {
  // Ends are ordered by x whatever the argument order; the slope is 30/100 = 0.3.
  const Line line({200, 130}, {100, 100});
  expect_point(line.get_left_point(), 100, 100);
  expect_point(line.get_right_point(), 200, 130);
  EXPECT_DOUBLE_EQ(line.get_slope(), 0.3);
  EXPECT_DOUBLE_EQ(line.get_angle_radians(), std::atan(0.3));
  EXPECT_DOUBLE_EQ(line.get_length(), std::hypot(100.0, 30.0));
  expect_point(line.get_bottom_point(), 100, 100);  // smaller y
  expect_point(line.get_top_point(), 200, 130);

  // A vertical line reports an infinite slope and an angle of pi/2.
  const Line vertical({100, 100}, {100, 150});
  EXPECT_EQ(vertical.get_slope(), kInf);
  EXPECT_DOUBLE_EQ(vertical.get_angle_radians(), kPi / 2);
  EXPECT_DOUBLE_EQ(vertical.get_length(), 50.0);

  // Equal y: both "bottom" and "top" are the right end.
  const Line flat({10, 5}, {20, 5});
  expect_point(flat.get_bottom_point(), 20, 5);
  expect_point(flat.get_top_point(), 20, 5);
}

// Each line has centre (10, 20) and length 10, so each end lies 5 from the centre along the slope:
// 5/√2 on both axes for slope ±1. Slopes +inf and -inf give the same ends.
TEST(Line, CentreSlopeLengthLines) {
  struct Case {
    double slope;
    ZvPoint2d_struct left, right;
  };
  const double r = 5.0 / std::sqrt(2.0);
  const std::vector<Case> cases = {
      {0.0, {5, 20}, {15, 20}},
      {1.0, {10 - r, 20 - r}, {10 + r, 20 + r}},
      {-1.0, {10 - r, 20 + r}, {10 + r, 20 - r}},
      {kInf, {10, 25}, {10, 15}},  // vertical: the left end lies at +y
      {-kInf, {10, 25}, {10, 15}},
  };
  for (const auto& c : cases) {
    const Line line({10, 20}, c.slope, 10.0);
    expect_point(line.get_left_point(), c.left.x, c.left.y);
    expect_point(line.get_right_point(), c.right.x, c.right.y);
    EXPECT_EQ(line.get_slope(), c.slope);
    EXPECT_DOUBLE_EQ(line.get_length(), 10.0);
  }
}

TEST(Line, ExtensionMovesBothEndsOutward) {
  // Each end moves outward by the factor times the length: 0.5 × 22.36 pushes (0,0)-(10,20) to
  // (-5,-10)-(15,30), keeping the slope.
  const Line slanted = Line({0, 0}, {10, 20}).generate_extended_line(0.5);
  expect_point(slanted.get_left_point(), -5, -10);
  expect_point(slanted.get_right_point(), 15, 30);
  EXPECT_DOUBLE_EQ(slanted.get_slope(), 2.0);

  // A 50 px line with factor 0.2 gains 10 px at each end, giving y 90 to 160; the order of the
  // ends is not asserted, hence min and max.
  const Line vertical = Line({100, 100}, {100, 150}).generate_extended_line(0.2);
  EXPECT_EQ(vertical.get_slope(), kInf);
  const double ys[] = {vertical.get_left_point().y, vertical.get_right_point().y};
  EXPECT_DOUBLE_EQ(std::min(ys[0], ys[1]), 90.0);
  EXPECT_DOUBLE_EQ(std::max(ys[0], ys[1]), 160.0);
}

TEST(Line, DegenerateSegmentsAreRefused) {
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  // An extension of -0.5 pulls both ends of (3,4)-(4,4) onto its centre, so it fails like equal
  // points. Non-finite input has its own message.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {kSimilarText, [] { Line({3, 4}, {3, 4}); }},
      {kSimilarText, [] { Line({3, 4}, 1.0, 0.0); }},
      {kSimilarText, [] { Line({3, 4}, kInf, 0.0); }},
      {kSimilarText, [] { Line({3, 4}, {4, 4}).generate_extended_line(-0.5); }},
      {"Invalid line points. Points must be finite.", [&] { Line({nan, 4}, {3, 4}); }},
      {"Invalid line points. Points must be finite.", [&] { Line({3, 4}, nan, 10.0); }},
  };
  for (const auto& [text, call] : cases) {
    const auto e = catch_zv(call);
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), text);
  }
}

// ---------------------------------------------------------------- geometry

TEST(TightCropAlgorithm, HorizontalEyeLineGivesAnUprightBox) {
  // The eye line is extended by 20 px each side, 0.2 of its 100 px length. The half-height h is
  // 100 × 0.3500000052154064, the same factor used in the vertical case. Corners come as top-left,
  // top-right, bottom-left, bottom-right.
  const auto corners = TightCropAlgorithm::generate_tight_crops_points({100, 100}, {200, 100});
  const double h = 35.00000052154064;
  ASSERT_EQ(corners.size(), 4u);
  expect_point(corners[0], 80, 100 - h, 1e-5);  // top-left
  expect_point(corners[1], 220, 100 - h, 1e-5);
  expect_point(corners[2], 80, 100 + h, 1e-5);
  expect_point(corners[3], 220, 100 + h, 1e-5);
}

TEST(TightCropAlgorithm, VerticalEyeLineCollapsesAndFailsCleanly) {
  const auto corners = TightCropAlgorithm::generate_tight_crops_points({100, 100}, {100, 150});
  // The 50 px line extends to y 90 to 160, and every corner sits at x 100 + h.
  const double h = 0.3500000052154064 * 50.0;
  // Each horizontal edge has equal y at both ends, so bottom and top are
  // both its right end: every corner lands on one vertical line.
  const std::vector<double> ys = {160, 90, 160, 90};
  for (std::size_t i = 0; i < 4; ++i) {
    expect_point(corners[i], 100 + h, ys[i], 1e-5);
  }
  cv::Mat pixels(300, 300, CV_8UC1, cv::Scalar(7));
  TightCropAlgorithm algorithm;
  // Four collinear corners leave no area to crop, and calculate_tight_crops refuses them with
  // ZV_STATUS_INVALID_ARGUMENT.
  const auto e = catch_zv([&] { algorithm.calculate_tight_crops(y8_image(pixels), {100, 100}, {100, 150}, 0.5); });
  EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
}

TEST(TightCropAlgorithm, AspectRatioGrowsTheBoxAroundItsCentre) {
  struct Case {
    ZvBoundingBox_struct in, out;
  };
  // With aspect 0.5 (height over width), 100x80 is too tall, so the width becomes 80/0.5 = 160 and
  // x moves by -30 to keep the centre at 50. 100x30 is too flat, so the height becomes 50 and y
  // moves by -10. 100x50 already fits.
  const std::vector<Case> cases = {
      {{0, 0, 100, 80}, {-30, 0, 160, 80}},
      {{0, 0, 100, 30}, {0, -10, 100, 50}},
      {{10, 20, 100, 50}, {10, 20, 100, 50}},
  };
  for (const auto& c : cases) {
    ZvBoundingBox_struct box = c.in;
    const ZvBoundingBox_struct out = TightCropAlgorithm::apply_aspect_ratio_on_bb(box, 0.5);
    // The box is changed in place and also returned, so both copies must match.
    for (const auto& b : {box, out}) {
      EXPECT_DOUBLE_EQ(b.x, c.out.x);
      EXPECT_DOUBLE_EQ(b.y, c.out.y);
      EXPECT_DOUBLE_EQ(b.width, c.out.width);
      EXPECT_DOUBLE_EQ(b.height, c.out.height);
    }
  }
  // A zero or negative side is refused rather than scaled.
  for (ZvBoundingBox_struct flat : {ZvBoundingBox_struct{0, 0, 0, 80}, {0, 0, 100, 0}, {0, 0, -5, 10}}) {
    EXPECT_EQ(catch_zv([&] { TightCropAlgorithm::apply_aspect_ratio_on_bb(flat, 0.5); }).status(),
              ZV_STATUS_INVALID_ARGUMENT);
  }
}

TEST(TightCropAlgorithm, CornerBoxIsFlooredAndGrownByTheMargin) {
  const auto box = TightCropAlgorithm::calculate_tight_crop_bb({{10.7, 20.2}, {30.1, 25.9}, {-0.5, 22.0}}, 2.0);
  // Floors: x -1 .. 30, y 20 .. 25.
  EXPECT_DOUBLE_EQ(box.x, -1 - 2 * 31);
  EXPECT_DOUBLE_EQ(box.y, 20 - 2 * 5);
  EXPECT_DOUBLE_EQ(box.width, 31 * 5);
  EXPECT_DOUBLE_EQ(box.height, 5 * 5);
}

TEST(TightCropAlgorithm, EqualCornersFailBeforeAnyImageWork) {
  TightCropAlgorithm algorithm;
  // Equal corners are refused with the similarity message before the null image is touched.
  const auto e = catch_zv([&] { algorithm.calculate_tight_crops(nullptr, {50, 60}, {50, 60}, 0.5); });
  EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(e.what(), kSimilarText);
}

// A bright eye line drawn at 20 degrees must come out horizontal, across the
// middle of a crop whose height is half its width.
TEST(TightCropAlgorithm, TiltedEyeLineIsTurnedHorizontal) {
  const double angle = 20.0 * kPi / 180.0;
  const ZvPoint2d_struct a{170, 190};
  // A 60 px line from a at 20 degrees, drawn one pixel wide at 255 on black.
  const ZvPoint2d_struct b{a.x + 60 * std::cos(angle), a.y + 60 * std::sin(angle)};
  cv::Mat pixels(400, 400, CV_8UC1, cv::Scalar(0));
  cv::line(pixels, cv::Point2d(a.x, a.y), cv::Point2d(b.x, b.y), cv::Scalar(255), 1, cv::LINE_8);

  TightCropAlgorithm algorithm;
  const TightCrop crop = algorithm.calculate_tight_crops(y8_image(pixels), a, b, 0.5);
  // The crop angle is the eye line's own angle, to 1e-12.
  EXPECT_NEAR(crop.angle, angle, 1e-12);
  ASSERT_EQ(crop.corners.size(), 4u);
  ASSERT_TRUE(crop.crop);
  EXPECT_EQ(crop.crop->format, ZV_IMAGE_FORMAT_Y8);
  EXPECT_GT(crop.crop->timestamp, 1.5e9);  // seconds since 1970
  const cv::Mat out(static_cast<int>(crop.crop->height), static_cast<int>(crop.crop->width), CV_8UC1,
                    crop.crop->data);
  EXPECT_NEAR(static_cast<double>(out.rows) / out.cols, 0.5, 2.0 / out.cols);
  // The width is about 1.4 × 60 = 84, the eye line plus 0.2 of its length on each side.
  EXPECT_NEAR(out.cols, 1.4 * 60, 3);

  // These are the bounds of every bright pixel in the crop. The line must come out at most 3 rows
  // thick, centred vertically, 60 px long and centred horizontally.
  int minRow = out.rows, maxRow = -1, minCol = out.cols, maxCol = -1;
  for (int r = 0; r < out.rows; ++r) {
    for (int c = 0; c < out.cols; ++c) {
      if (out.at<std::uint8_t>(r, c) > 100) {
        minRow = std::min(minRow, r);
        maxRow = std::max(maxRow, r);
        minCol = std::min(minCol, c);
        maxCol = std::max(maxCol, c);
      }
    }
  }
  ASSERT_GE(maxRow, 0) << "the eye line is missing from the crop";
  EXPECT_LE(maxRow - minRow, 3);
  EXPECT_NEAR((minRow + maxRow) / 2.0, out.rows / 2.0, 2.0);
  EXPECT_NEAR(maxCol - minCol, 60, 3);
  EXPECT_NEAR((minCol + maxCol) / 2.0, out.cols / 2.0, 2.0);
}

TEST(TightCropAlgorithm, UntiltedCropCopiesTheSourcePixels) {
  cv::Mat pixels(200, 300, CV_8UC1);
  for (int r = 0; r < pixels.rows; ++r) {
    for (int c = 0; c < pixels.cols; ++c) {
      // Each source pixel holds (7r + 3c) mod 251, so any shifted copy would differ from the
      // window below.
      pixels.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>((r * 7 + c * 3) % 251);
    }
  }
  TightCropAlgorithm algorithm;
  const TightCrop crop = algorithm.calculate_tight_crops(y8_image(pixels), {100, 100}, {200, 100}, 0.5);
  EXPECT_DOUBLE_EQ(crop.angle, 0.0);
  // Corners x 79.99..220.00 and y 64.99..135.00 floor to 79..220 x 64..135;
  // 141 x 71 grows to 142 wide for aspect 0.5, x 79 - 0.5 truncated to 78.
  ASSERT_EQ(crop.crop->width, 142u);
  ASSERT_EQ(crop.crop->height, 71u);
  const cv::Mat out(71, 142, CV_8UC1, crop.crop->data);
  const cv::Mat expected = pixels(cv::Rect(78, 64, 142, 71));
  // The whole crop must equal the source window (78, 64, 142, 71) pixel for pixel.
  EXPECT_EQ(cv::countNonZero(out != expected), 0);
}

// ---------------------------------------------------------------- stage

class TightCropStage : public ::testing::Test {
 protected:
  // One source, one Y8 image, face 4 with corners 36/39 (left) and 42/45 in
  // its 68-point set. The raw list is a 468-point mesh whose slots 36-45 are
  // other points (a cheek, a lip): the corners must come from the 68 set.
  void SetUp() override {
    pixels_ = cv::Mat(300, 400, CV_8UC1, cv::Scalar(50));
    record_ = DataRecord::create_data_record(1, 11);
    record_->set_image_data(0, ZV_IMAGE_FORMAT_Y8, y8_image(pixels_));
    face_ = AlgoProcessedData::create_algo_processed_data();
    std::vector<ZvPoint2d_struct> points(68, ZvPoint2d_struct{0, 0});
    points[36] = {120, 150};
    points[39] = {160, 152};
    points[42] = {220, 150};
    points[45] = {260, 148};
    face_->set_landmarks(ZV_LANDMARKS_68, points);
    // All 468 mesh points sit at (5, 290), so corners read from this list would be two equal
    // points and fail with the similarity error.
    face_->set_landmarks(ZV_LANDMARKS_ALL, std::vector<ZvPoint2d_struct>(468, ZvPoint2d_struct{5, 290}));
    EyeBoundingBoxesProps props;
    // The first pair, 36 and 39, serves the left eye; the second pair, 42 and 45, serves the
    // right.
    props.landmark_indices = {36, 39, 42, 45};
    face_->set_eye_bounding_box_props(props);
    // The face is stored under id 4 for the Y8 image of source 0.
    record_->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 4, face_);
  }

  cv::Mat pixels_;
  std::shared_ptr<DataRecord> record_;
  std::shared_ptr<AlgoProcessedData> face_;
};

TEST_F(TightCropStage, EachSideUsesItsOwnCornerPair) {
  auto left = CreateTightCrop::create_tight_crop(EYE_SIDE_LEFT);
  auto right = CreateTightCrop::create_tight_crop(EYE_SIDE_RIGHT);
  EXPECT_EQ(left->get_name(), "Tight Eye Crop");
  left->apply(record_);
  right->apply(record_);
  const auto expectLeft = TightCropAlgorithm::generate_tight_crops_points({120, 150}, {160, 152});
  const auto expectRight = TightCropAlgorithm::generate_tight_crops_points({220, 150}, {260, 148});
  const TightCrop l = face_->get_tight_crops(EYE_SIDE_LEFT);
  const TightCrop r = face_->get_tight_crops(EYE_SIDE_RIGHT);
  for (std::size_t i = 0; i < 4; ++i) {
    expect_point(l.corners[i], expectLeft[i].x, expectLeft[i].y);
    expect_point(r.corners[i], expectRight[i].x, expectRight[i].y);
  }
  // The left pair rises from y 150 to 152, giving a positive angle; the right pair falls from 150
  // to 148, giving a negative one.
  EXPECT_GT(l.angle, 0.0);
  EXPECT_LT(r.angle, 0.0);
  ASSERT_TRUE(l.crop && r.crop);
}

TEST_F(TightCropStage, RefusesIndicesOutsideTheLandmarkSetAndApplyOnSource) {
  EyeBoundingBoxesProps props;
  // 68 lies outside the 68-point set (0 to 67), and it breaks only the left pair; the right stage
  // still applies.
  props.landmark_indices = {36, 68, 42, 45};
  face_->set_eye_bounding_box_props(props);
  auto left = CreateTightCrop::create_tight_crop(EYE_SIDE_LEFT);
  EXPECT_EQ(catch_zv([&] { left->apply(record_); }).status(), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_NO_THROW(CreateTightCrop::create_tight_crop(EYE_SIDE_RIGHT)->apply(record_));

  // This stage works only through apply; apply_on_source always throws ZV_STATUS_NOT_SUPPORTED.
  const auto e = catch_zv([&] { left->apply_on_source(record_, 0); });
  EXPECT_EQ(e.status(), ZV_STATUS_NOT_SUPPORTED);
  EXPECT_STREQ(e.what(), "The apply method is not implemented");
}

TEST_F(TightCropStage, DumpWritesTheCornersOfEveryFace) {
  tarsin::testing::TempDir dir("tight");
  auto right = CreateTightCrop::create_tight_crop(EYE_SIDE_RIGHT);
  right->apply(record_);
  // Dumping into a directory that does not exist neither throws nor creates it.
  right->dump(record_, ZV_DEBUG_LEVEL_CSV, (dir.path() / "missing").string());  // no throw, no file
  right->dump(record_, ZV_DEBUG_LEVEL_CSV, dir.path().string());

  // The file name is the stage name with the eye side appended.
  std::ifstream in(dir / "Tight Eye Crop_right.csv");
  std::string header, line, extra;
  ASSERT_TRUE(std::getline(in, header));
  EXPECT_EQ(header,
            "record_id,source_id,format,face_id,top_left_x,top_left_y,top_right_x,top_right_y,"
            "bottom_left_x,bottom_left_y,bottom_right_x,bottom_right_y,");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_FALSE(std::getline(in, extra));
  // The row starts with record 11, source 0, format 1 (Y8) and face 4. The 12 commas are the four
  // ids plus the eight corner values, each followed by a comma.
  EXPECT_EQ(line.rfind("11,0,1,4,", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 12);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace zolvex
