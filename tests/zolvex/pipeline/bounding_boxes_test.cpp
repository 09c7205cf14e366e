// Face and eye boxes on hand-built records: box arithmetic, clipping, the
// eye-box refusals, crops and dumps.

#include "zolvex/pipeline/bounding_boxes.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "stage_test_util.h"
#include "support/tempDir.h"
#include "zolvex/core/opencv_utils.h"

namespace zolvex {
namespace {

using testing::make_record;
using testing::thrown_by;

// Exact equality is used because the expected coordinates are whole numbers, the boxes being
// floored.
void expect_box(const ZvBoundingBox_struct& box, double x, double y, double width, double height) {
  EXPECT_EQ(box.x, x);
  EXPECT_EQ(box.y, y);
  EXPECT_EQ(box.width, width);
  EXPECT_EQ(box.height, height);
}

// A face whose 68 points span the given rectangle (corners first, the rest
// inside), with the crop properties of the face pipelines.
std::shared_ptr<AlgoProcessedData> face_spanning(double minX, double minY, double maxX, double maxY) {
  // Every point starts at the span's centre and points 0 and 16 take the corners, so the landmark
  // span is exactly min to max.
  std::vector<ZvPoint2d_struct> points(68, ZvPoint2d_struct{(minX + maxX) / 2, (minY + maxY) / 2});
  points[0] = {minX, minY};
  points[16] = {maxX, maxY};
  auto data = AlgoProcessedData::create_algo_processed_data();
  data->set_landmarks(ZV_LANDMARKS_68, points);
  // Margin 0.13 and shift -0.14, the values the stage's expected boxes assume.
  data->set_face_bounding_box_props(FaceBoundingBoxesProps{0.13, -0.14});
  // Points 36 and 39 are the left eye's corners and 42 and 45 the right's. 0.25 times the face box
  // width gives the eye box side.
  data->set_eye_bounding_box_props(EyeBoundingBoxesProps{{36, 39, 42, 45}, 0.25});
  return data;
}

// A face with the given corners of both eyes and a given face box.
std::shared_ptr<AlgoProcessedData> face_with_eyes(ZvPoint2d_struct a0, ZvPoint2d_struct b0, ZvPoint2d_struct a1,
                                                  ZvPoint2d_struct b1, double faceWidth, double scale = 0.25) {
  // A unit span is enough, since only the four corner points and the face box set below reach the
  // eye stage.
  auto data = face_spanning(0, 0, 1, 1);
  auto points = data->get_landmarks(ZV_LANDMARKS_68);
  points[36] = a0;
  points[39] = b0;
  points[42] = a1;
  points[45] = b1;
  data->set_landmarks(ZV_LANDMARKS_68, points);
  // The face box is set directly, so its width alone fixes the eye box side; for example, 252 ×
  // 0.25 = 63.
  data->set_face_bounding_box(ZvBoundingBox_struct{0, 0, faceWidth, faceWidth});
  data->set_eye_bounding_box_props(EyeBoundingBoxesProps{{36, 39, 42, 45}, scale});
  return data;
}

TEST(FaceBoundingBox, GrowsShiftsAndFloorsTheLandmarkSpan) {
  std::vector<ZvPoint2d_struct> points = {{100, 150}, {300, 350}, {200, 250}};
  // A 200 x 200 span from (100, 150) with margin 26 gives x = 74 and side 252. The expected y fits
  // 150 − 26 − 0.14 × 252 = 88.72, floored to 88.
  expect_box(FaceBoundingBoxDetectorAlgorithm::calc_bounding_box_from_landmarks(points, 0.13, -0.14), 74, 88, 252,
             252);
  expect_box(FaceBoundingBoxDetectorAlgorithm::calc_bounding_box_from_landmarks(points, 0, 0), 100, 150, 200, 200);
  // A single point spans nothing. It is floored to (10, 20) with zero size and raises no error.
  expect_box(FaceBoundingBoxDetectorAlgorithm::calc_bounding_box_from_landmarks({{10.7, 20.2}}, 0.13, -0.14), 10, 20,
             0, 0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty list, a NaN and an infinity are each refused with the same status and message.
  for (const auto& bad : {std::vector<ZvPoint2d_struct>{}, std::vector<ZvPoint2d_struct>{{1, 2}, {nan, 3}},
                          std::vector<ZvPoint2d_struct>{{1, std::numeric_limits<double>::infinity()}}}) {
    const auto t = thrown_by([&] { FaceBoundingBoxDetectorAlgorithm::calc_bounding_box_from_landmarks(bad, 0.1, 0); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT) << bad.size() << " points";
    EXPECT_EQ(t.message, "Invalid landmarks");
  }
}

// Clipping moves x and y up to 0 without shortening, and shortens only at the
// right and bottom edges; a box with nothing left inside is refused.
TEST(FaceBoundingBox, StageClipsToTheImage) {
  // Bottom case: y = 300 − 26 − 35.28 = 238.72, floored to 238, and 480 − 238 leaves height 242.
  // The x = -10 case moves to 0 and keeps width 252.
  const struct {
    double minX, minY, maxX, maxY;  // landmark span, margin 0.13, shift -0.14
    ZvBoundingBox_struct expected;  // in a 640 x 480 image; width 0: status 9
  } kCases[] = {
      {100, 150, 300, 350, {74, 88, 252, 252}},
      {414, 150, 614, 350, {388, 88, 252, 252}},    // 20 px past the right edge
      {200, 300, 400, 500, {174, 238, 252, 242}},  // past the bottom edge
      {16, 150, 216, 350, {0, 88, 252, 252}},      // starts at x = -10
      {100, 20, 300, 220, {74, 0, 252, 252}},      // starts above the image
      {700, 150, 900, 350, {0, 0, 0, 0}},          // right of the image
      {100, 650, 300, 850, {0, 0, 0, 0}},          // below the image
  };
  auto stage = CreateFaceBoundingBox::create_face_bounding_box();
  EXPECT_EQ(stage->get_name(), "face_bounding_box");
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.minX << ", " << c.minY);
    auto record = make_record(1, {ZV_IMAGE_FORMAT_BGR}, 640, 480);
    auto data = face_spanning(c.minX, c.minY, c.maxX, c.maxY);
    record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 1, data);
    // thrown_by gives an empty message when apply succeeds, so the ASSERT below prints any
    // unexpected error.
    const auto t = thrown_by([&] { stage->apply(record); });
    if (c.expected.width == 0) {
      EXPECT_EQ(t.status, ZV_STATUS_OUT_OF_BOUNDS);
      EXPECT_EQ(t.message, "Received invalid face bounding box values.");
      continue;
    }
    ASSERT_EQ(t.message, "");
    expect_box(data->get_face_bounding_box(), c.expected.x, c.expected.y, c.expected.width, c.expected.height);
  }
}

TEST(EyeBoundingBox, SquareAroundTheCornerMidpoint) {
  const ZvPoint2d_struct center = CreateEyeBoundingBoxImpl::calc_eye_center({100, 200}, {140, 204});
  EXPECT_EQ(center.x, 120);
  EXPECT_EQ(center.y, 202);
  // The side is 0.25 × 252 = 63. 120 − 31.5 = 88.5 and 202 − 31.5 = 170.5 floor to 88 and 170. The
  // face box's own x and y play no part.
  expect_box(CreateEyeBoundingBoxImpl::create_bounding_box(center, {74, 88, 252, 252}, 0.25), 88, 170, 63, 63);
  // The centre is floored before the half side is taken off.
  expect_box(CreateEyeBoundingBoxImpl::create_bounding_box({120.9, 202.9}, {0, 0, 252, 252}, 0.25), 88, 170, 63, 63);
  EXPECT_EQ(CreateEyeBoundingBoxImpl::eye_side_to_string(EYE_SIDE_LEFT), "left");
  // Any side value other than EYE_SIDE_LEFT reads as right, shown here with 7.
  EXPECT_EQ(CreateEyeBoundingBoxImpl::eye_side_to_string(static_cast<EyeSide_enum>(7)), "right");
}

TEST(EyeBoundingBox, StageStoresCentreBoxAndCropPerSide) {
  const struct {
    EyeSide_enum side;
    ZvPoint2d_struct center;
    ZvBoundingBox_struct box;
  } kCases[] = {
      {EYE_SIDE_LEFT, {120, 202}, {88, 170, 63, 63}},
      {EYE_SIDE_RIGHT, {220, 252}, {188, 220, 63, 63}},
      {static_cast<EyeSide_enum>(7), {220, 252}, {188, 220, 63, 63}},
  };
  // Right corners (200, 250) and (240, 254) give centre (220, 252) and box corner 188.5 and 220.5,
  // floored. Side 7 behaves as the right eye.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.side);
    auto stage = CreateEyeBoundingBox::create_eye_crop(c.side);
    EXPECT_EQ(stage->get_name(), "eye_bounding_box");
    auto record = make_record(1, {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}, 640, 480);
    for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}) {
      record->add_algo_data(0, format, 3, face_with_eyes({100, 200}, {140, 204}, {200, 250}, {240, 254}, 252));
    }
    // One apply covers both formats of the source, and each format gets its own crop from its own
    // image.
    stage->apply(record);
    for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}) {
      auto data = record->get_algo_data(0, format).at(3);
      EXPECT_EQ(data->get_eye_center(c.side).x, c.center.x);
      EXPECT_EQ(data->get_eye_center(c.side).y, c.center.y);
      const BoundingBoxCrop crop = data->get_eye_crop(c.side);
      expect_box(crop.box, c.box.x, c.box.y, c.box.width, c.box.height);
      ASSERT_TRUE(crop.crop);
      EXPECT_EQ(crop.crop->format, format);
      const cv::Mat image = opencv_utils::to_cv_mat(record->get_image_data(0, format));
      const cv::Mat expected = image(cv::Rect(c.box.x, c.box.y, c.box.width, c.box.height));
      // A NORM_INF of zero means the crop is pixel-identical to that region of the image.
      EXPECT_EQ(cv::norm(opencv_utils::to_cv_mat(*crop.crop), expected, cv::NORM_INF), 0.0);
    }
  }
}

// Eye boxes are never clipped: touching the edge is fine, one pixel beyond
// is status 9, and the centre is stored all the same.
TEST(EyeBoundingBox, RefusesBoxesLeavingTheImage) {
  // The corners are 2 px apart and the 63 px box starts at centre − 31.5, floored. Centre 31 gives
  // −0.5, floored to −1, and is refused; centre 32 gives 0. On the right, centre 610 gives 578 +
  // 63 = 641 > 640.
  const struct {
    const char* name;
    ZvPoint2d_struct a, b;
    // Face widths 3 and 0 give sides of 0.75 and 0, both refused.
    double faceWidth;
    double scale;
    ZvStatus_enum status;
  } kCases[] = {
      {"starts at x = -1", {30, 100}, {32, 100}, 252, 0.25, ZV_STATUS_OUT_OF_BOUNDS},
      {"starts at x = 0", {31, 100}, {33, 100}, 252, 0.25, ZV_STATUS_SUCCESS},
      {"starts at y = -1", {100, 30}, {100, 32}, 252, 0.25, ZV_STATUS_OUT_OF_BOUNDS},
      {"ends on the right edge", {608, 100}, {610, 100}, 252, 0.25, ZV_STATUS_SUCCESS},
      {"ends past the right edge", {609, 100}, {611, 100}, 252, 0.25, ZV_STATUS_OUT_OF_BOUNDS},
      {"ends on the bottom edge", {100, 448}, {100, 450}, 252, 0.25, ZV_STATUS_SUCCESS},
      {"ends past the bottom edge", {100, 449}, {100, 451}, 252, 0.25, ZV_STATUS_OUT_OF_BOUNDS},
      {"less than a pixel", {100, 100}, {102, 100}, 3, 0.25, ZV_STATUS_OUT_OF_BOUNDS},
      {"empty face box", {100, 100}, {102, 100}, 0, 0.25, ZV_STATUS_OUT_OF_BOUNDS},
  };
  auto stage = CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_LEFT);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto record = make_record(1, {ZV_IMAGE_FORMAT_BGR}, 640, 480);
    auto data = face_with_eyes(c.a, c.b, {0, 0}, {0, 0}, c.faceWidth, c.scale);
    record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 1, data);
    const auto t = thrown_by([&] { stage->apply(record); });
    EXPECT_EQ(t.status, c.status) << t.message;
    // The centre is checked for every case, whether the box was refused or not.
    EXPECT_EQ(data->get_eye_center(EYE_SIDE_LEFT).x, (c.a.x + c.b.x) / 2);
    if (c.status == ZV_STATUS_OUT_OF_BOUNDS) {
      EXPECT_EQ(t.message, "Received invalid eye bounding box values.");
      // A refused box stores no crop, so reading one throws.
      EXPECT_EQ(thrown_by([&] { data->get_eye_crop(EYE_SIDE_LEFT); }).status, ZV_STATUS_INVALID_ARGUMENT)
          << "no crop stored";
    }
  }
}

TEST(EyeBoundingBox, CornerIndicesOutsideTheLandmarksAreRefused) {
  auto stage = CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_RIGHT);
  // 68 is one past the last of 68 landmarks and -1 is negative. Both sit in the third or fourth
  // slot, which with these points supply the right eye's corners.
  for (std::array<int32_t, 4> indices : {std::array<int32_t, 4>{36, 39, 42, 68}, std::array<int32_t, 4>{36, 39, -1, 45}}) {
    auto record = make_record(1, {ZV_IMAGE_FORMAT_BGR}, 640, 480);
    auto data = face_with_eyes({100, 200}, {140, 204}, {200, 250}, {240, 254}, 252);
    data->set_eye_bounding_box_props(EyeBoundingBoxesProps{indices, 0.25});
    record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 1, data);
    EXPECT_EQ(thrown_by([&] { stage->apply(record); }).status, ZV_STATUS_INVALID_ARGUMENT);
  }
}

TEST(BoundingBoxDumps, OneCsvLinePerRecordAndCropImagesFromLevel2) {
  const tarsin::testing::TempDir dir("box-dump");
  const std::string folder = dir.path().string();
  auto faceStage = CreateFaceBoundingBox::create_face_bounding_box();
  auto left = CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_LEFT);
  auto right = CreateEyeBoundingBox::create_eye_crop(EYE_SIDE_RIGHT);

  // Two sources by two formats of record 17, each with face 4, so every CSV row holds four groups
  // in source-then-format order.
  auto record = make_record(2, {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}, 640, 480, 17);
  for (uint32_t s = 0; s < 2; ++s) {
    for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}) {
      record->add_algo_data(s, format, 4, face_with_eyes({100, 200}, {140, 204}, {200, 250}, {240, 254}, 252));
    }
  }
  // The face box is set by hand (252 wide), so only the eye stages run.
  left->apply(record);
  right->apply(record);

  // Each stage dumps even if it never ran; the face stage writes the box that face_with_eyes set
  // by hand.
  for (const std::shared_ptr<DataAction>& stage : std::vector<std::shared_ptr<DataAction>>{faceStage, left, right}) stage->dump(record, ZV_DEBUG_LEVEL_CSV, folder);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << "CSV only at level 1";
  // The image level also appends a CSV row, so the face and left files reach three lines, while
  // the right file, dumped once, has two.
  left->dump(record, ZV_DEBUG_LEVEL_IMAGES, folder);
  faceStage->dump(record, ZV_DEBUG_LEVEL_IMAGES, folder);

  const auto face = testing::read_lines(dir / "face_bounding_box.csv");
  ASSERT_EQ(face.size(), 3u);
  EXPECT_EQ(face[0], "record_id,source_id,format,face_id,x,y,width,height");
  EXPECT_EQ(face[1], "17,0,0,4,0,0,252,252,0,1,4,0,0,252,252,1,0,4,0,0,252,252,1,1,4,0,0,252,252,");
  EXPECT_EQ(face[2], face[1]);
  const auto eyes = testing::read_lines(dir / "eye_bounding_box_left.csv");
  ASSERT_EQ(eyes.size(), 3u);
  EXPECT_EQ(eyes[0], "record_id,source_id,format,face_id,x,y,width,height");
  EXPECT_EQ(eyes[1], "17,0,0,4,88,170,63,63,0,1,4,88,170,63,63,1,0,4,88,170,63,63,1,1,4,88,170,63,63,");
  const auto rightEyes = testing::read_lines(dir / "eye_bounding_box_right.csv");
  ASSERT_EQ(rightEyes.size(), 2u);
  // 22 characters cover the first group: record, source, format, face and the right box 188, 220,
  // 63, 63.
  EXPECT_EQ(rightEyes[1].substr(0, 22), "17,0,0,4,188,220,63,63");

  // Left crops are named by record id, source and format. Their width is the 63 px side, and BGR
  // crops keep three channels.
  for (const char* name : {"eye_crop_left_17_0_BGR.png", "eye_crop_left_17_0_Y8.png", "eye_crop_left_17_1_BGR.png",
                           "eye_crop_left_17_1_Y8.png"}) {
    const cv::Mat crop = cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(crop.empty()) << name;
    EXPECT_EQ(crop.cols, 63);
    EXPECT_EQ(crop.channels(), std::string(name).find("BGR") != std::string::npos ? 3 : 1);
  }
  // The right stage was dumped only at CSV level, so none of its crops are written.
  EXPECT_FALSE(std::filesystem::exists(dir / "eye_crop_right_17_0_BGR.png"));
}

}  // namespace
}  // namespace zolvex
