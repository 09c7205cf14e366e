// The stages the estimators add: the gaze stage (which face, which format,
// its dump), the classification grid and the pupil stage.

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "../pipeline/stage_test_util.h"
#include "support/tempDir.h"
#include "zolvex/core/algo_processed_data.h"
#include "zolvex/pipeline/classificator.h"
#include "zolvex/pipeline/gaze_assessor.h"
#include "zolvex/pipeline/pupil_data_action.h"

namespace zolvex {
namespace {

using testing::thrown_by;

// An eye crop of one grey value; the pixels live as long as the fixture.
class Crops {
 public:
  // Each call adds a new 16 x 16 buffer filled with grey, with three channels for BGR and one
  // otherwise. The box defaults to the origin at the crop's own size. The returned crop's image
  // only points at that buffer, so the Crops object must outlive every record that holds the crop.
  BoundingBoxCrop make(std::uint8_t grey, ZvImageFormat_enum format, ZvBoundingBox_struct box = {0, 0, 16, 16}) {
    const std::size_t channels = format == ZV_IMAGE_FORMAT_BGR ? 3 : 1;
    // Each buffer sits behind a unique_ptr so that growing pixels_ moves only the pointers. The
    // byte arrays never move, so data pointers handed out earlier stay valid.
    pixels_.push_back(std::make_unique<std::vector<std::uint8_t>>(16 * 16 * channels, grey));
    auto image = std::make_shared<ZvImage_struct>(ZvImage_struct{16, 16, pixels_.back()->data(), format, 0.0});
    return {box, image};
  }

 private:
  // Owns every pixel buffer made so far and frees them only when the fixture goes.
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> pixels_;
};

// One face with head position (x, 2, 500), no rotation, and both eye crops of one grey value. By
// the gaze formula, x = 7 and grey = 51 give gaze (7 + 51/255 + 0.5, 2 + 0.2 - 0.5) = (7.7, 1.7).
std::shared_ptr<AlgoProcessedData> face(Crops& crops, float x, std::uint8_t grey, ZvImageFormat_enum format) {
  auto data = AlgoProcessedData::create_algo_processed_data();
  data->set_head_pose(ZvHeadPose_struct{x, 2, 500, 0, 0, 0});
  data->set_eye_crop(EYE_SIDE_LEFT, crops.make(grey, format));
  data->set_eye_crop(EYE_SIDE_RIGHT, crops.make(grey, format));
  return data;
}

// Source 0 holds faces 5 and 2 in BGR and face 0 in Y8, and record id 9. Only face 2's x = 7
// yields the expected 7.7. Face 5 would give 1.7 and the Y8 face 100.7, so the choice of face and
// format is visible in the result.
TEST(GazeStage, TheLowestFaceOfTheLowestFormatOfSourceZero) {
  Crops crops;
  auto record = testing::make_record(1, {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}, 64, 48, 9);
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 5, face(crops, 1, 51, ZV_IMAGE_FORMAT_BGR));
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 2, face(crops, 7, 51, ZV_IMAGE_FORMAT_BGR));
  record->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 0, face(crops, 100, 51, ZV_IMAGE_FORMAT_Y8));
  auto stage = Assessor::create_assessor(std::string(ZOLVEX_ASSET_DIR) + "/estimation_model_a", nullptr);
  EXPECT_EQ(stage->get_name(), "gaze_assessor");
  stage->apply(record);
  // Stand-in: (x + 100 rx + grey/255 + 0.5, y + 100 ry + grey/255 - 0.5).
  const ZvPoint2d_struct gaze = record->get_estimation(0);
  EXPECT_NEAR(gaze.x, 7 + 0.2 + 0.5, 1e-4);
  EXPECT_NEAR(gaze.y, 2 + 0.2 - 0.5, 1e-4);

  // Dumping twice must give one header and two rows, so the header is written once and later rows
  // are appended.
  tarsin::testing::TempDir dir("gaze-dump");
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  const auto lines = testing::read_lines(dir / "gaze_assessor.csv");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "record_id,source_id,x,y");
  const auto fields = testing::split_fields(lines[1]);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], "9");
  EXPECT_EQ(fields[1], "0");
  EXPECT_NEAR(std::stod(fields[2]), 7.7, 1e-4);
  // Every row ends with a trailing comma after its last field.
  EXPECT_EQ(lines[1].back(), ',');

  // A record with no processed faces makes the stage throw NO_FACE instead of leaving the
  // estimation unset.
  auto faceless = testing::make_record(1);
  EXPECT_EQ(thrown_by([&] { stage->apply(faceless); }).status, ZV_STATUS_NO_FACE);
}

TEST(GazeStage, AReferenceModelKnowsItsReferenceCount) {
  auto subject = std::make_shared<ReferenceSubject>();
  auto stage = Assessor::create_assessor(std::string(NETWORK_TEST_MODEL_DIR) + "/estimation_model_ref", subject);
  EXPECT_EQ(stage->get_number_of_references(), 3u);
  EXPECT_EQ(subject->observer_count(), 1u);
  // The weak pointer detects any ownership cycle between stage and subject. It must expire once
  // both outside owners are dropped, whatever order they go in.
  std::weak_ptr<Assessor> weak = stage;
  stage.reset();
  subject.reset();  // the subject held the stage, the stage only watched the subject
  EXPECT_TRUE(weak.expired());
}

// The display sits at (x0, y0) and is 40 wide by 30 high, in a one-source record with id 3. The
// gaze is set directly, so the classification can run without a gaze stage. The 4 x 4 black image
// only carries the extrinsics.
std::shared_ptr<DataRecord> display_record(ZvPoint2d_struct gaze, float x0 = 0, float y0 = 0) {
  ZvExtrinsics_struct display{};
  display.translation[0] = x0;
  display.translation[1] = y0;
  display.display_width = 40;
  display.display_height = 30;
  std::vector<std::uint8_t> pixels(4 * 4 * 3);
  ZvImage_struct image{4, 4, pixels.data(), ZV_IMAGE_FORMAT_BGR, 0};
  auto record = DataRecord::create_data_record(1, 3);
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR,
                         ImageData::create_image(&image, {}, display, false, false, ZV_DEVICE_ORIENTATION_NONE));
  record->set_estimation(gaze, 0);
  return record;
}

// With 3 rows and 4 columns on a 40 x 30 display, each cell is 10 x 10. (10, 10) falls in row 1,
// column 1. The far corner (40, 30) still lands in the last cell (2, 3), so the right and bottom
// edges count as inside.
TEST(Classification, CellsOfAThreeByFourGrid) {
  const auto grid = Classificator::create_classificator(3, 4);
  struct Case {
    ZvPoint2d_struct gaze;
    int row, column;
  };
  for (const Case& c : {Case{{0, 0}, 0, 0}, Case{{40, 30}, 2, 3}, Case{{39.9, 0}, 0, 3}, Case{{10, 10}, 1, 1}}) {
    auto record = display_record(c.gaze);
    grid->apply(record);
    const auto cells = record->get_classification(0);
    ASSERT_EQ(cells.size(), 3u);
    for (int r = 0; r < 3; ++r)
      for (int col = 0; col < 4; ++col)
        EXPECT_EQ(cells[r][col], r == c.row && col == c.column ? 1.0 : 0.0) << c.gaze.x << "," << c.gaze.y;
  }
  // Just past either edge (40.1 or 30.5) or below zero is refused with OUT_OF_BOUNDS.
  for (ZvPoint2d_struct outside : {ZvPoint2d_struct{40.1, 10}, ZvPoint2d_struct{-0.1, 10}, ZvPoint2d_struct{5, 30.5}}) {
    const auto failure = thrown_by([&] { grid->apply(display_record(outside)); });
    EXPECT_EQ(failure.status, ZV_STATUS_OUT_OF_BOUNDS);
    EXPECT_EQ(failure.message, "Estimation out of bounds");
  }
  // The display's origin moves the grid.
  auto shifted = display_record({105, 55}, 100, 50);
  // (105, 55) minus the origin (100, 50) is (5, 5), which is cell (0, 0).
  grid->apply(shifted);
  EXPECT_EQ(shifted->get_classification(0)[0][0], 1.0);
  // A grid with zero rows is refused when it is created.
  EXPECT_EQ(thrown_by([] { Classificator::create_classificator(0, 2); }).status, ZV_STATUS_INVALID_ARGUMENT);
}

// On 40 x 30, a 2 x 2 grid has cells 20 wide and 15 high. Gaze (5, 20) is column 0, row 1, which
// is flat index 1 * 2 + 0 = 2. The row reads record 3, source 0, then confidences 0, 0, 1, 0.
TEST(Classification, Dump) {
  const auto grid = Classificator::create_classificator(2, 2);
  auto record = display_record({5, 20});
  grid->apply(record);
  tarsin::testing::TempDir dir("grid-dump");
  grid->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  const auto lines = testing::read_lines(dir / "classificator.csv");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "record_id,source_id,confidence_0,confidence_1,confidence_2,confidence_3");
  EXPECT_EQ(lines[1], "3,0,0,0,1,0,");
}

// Returns the same vector for any crop, so the test sets exactly what the pupil stage receives.
class FixedPupil : public PupilDetectionAlgorithm {
 public:
  explicit FixedPupil(std::vector<float> result) : result_(std::move(result)) {}
  std::vector<float> estimate(const cv::Mat&) override { return result_; }
  PupilDetectorType get_type() const override { return ZV_PUPIL_DETECTOR_SEGMENTATION; }

 private:
  std::vector<float> result_;
};

// Each format gets face 1 with the left crop at (100, 50) and the right at (140, 52). The
// detector's (12.5, 7.25, 0.9) is read as a position inside the crop plus a confidence. The stored
// location adds the crop's corner: 100 + 12.5 = 112.5, 50 + 7.25 = 57.25 and 140 + 12.5 = 152.5.
TEST(PupilStage, CropPlacesAndFailures) {
  Crops crops;
  auto record = testing::make_record(1, {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}, 64, 48, 4);
  for (ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}) {
    auto data = AlgoProcessedData::create_algo_processed_data();
    data->set_eye_crop(EYE_SIDE_LEFT, crops.make(90, format, {100, 50, 16, 16}));
    data->set_eye_crop(EYE_SIDE_RIGHT, crops.make(90, format, {140, 52, 16, 16}));
    record->add_algo_data(0, format, 1, data);
  }
  auto stage = PupilDetectorDataAction::create_pupil_detector(std::make_shared<FixedPupil>(std::vector<float>{12.5f, 7.25f, 0.9f}));
  stage->apply(record);
  const auto grey = record->get_algo_data(0, ZV_IMAGE_FORMAT_Y8).at(1);
  EXPECT_EQ(grey->get_pupil_location(EYE_SIDE_LEFT).x, 112.5);
  EXPECT_EQ(grey->get_pupil_location(EYE_SIDE_LEFT).y, 57.25);
  EXPECT_EQ(grey->get_pupil_location(EYE_SIDE_RIGHT).x, 152.5);
  EXPECT_FLOAT_EQ(grey->get_pupil_location(EYE_SIDE_RIGHT).confidence, 0.9f);
  // Only the grey image is searched.
  EXPECT_THROW(record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(1)->get_pupil_location(EYE_SIDE_LEFT), ZvException);

  auto other = testing::make_record(1, {ZV_IMAGE_FORMAT_Y8});
  auto data = AlgoProcessedData::create_algo_processed_data();
  data->set_eye_crop(EYE_SIDE_LEFT, crops.make(90, ZV_IMAGE_FORMAT_Y8));
  data->set_eye_crop(EYE_SIDE_RIGHT, crops.make(90, ZV_IMAGE_FORMAT_Y8));
  other->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 1, data);
  // A two-value result lacks the confidence that a three-value result carries, and is refused.
  auto broken = PupilDetectorDataAction::create_pupil_detector(std::make_shared<FixedPupil>(std::vector<float>{1, 2}));
  const auto failure = thrown_by([&] { broken->apply(other); });
  EXPECT_EQ(failure.status, ZV_STATUS_PUPIL_DETECTION_FAILED);
  EXPECT_EQ(failure.message, "Pupil detection failed. Received estimation size not valid.");
  // After the failure, no location is stored for the face.
  EXPECT_THROW(data->get_pupil_location(EYE_SIDE_LEFT), ZvException);
}

}  // namespace
}  // namespace zolvex
