// The inference applications on the fake camera, with the landmark
// detector's scripted back end and the generated resources: point layouts
// and unit conversions, presence and engagement, recentring, and the
// calibration thread from the first point to the calibrated output.

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../calibration/calibrator_test_util.h"
#include "../core/log_capture.h"
#include "../estimator/estimator_fixture.h"
#include "compat/capture/fake.h"
#include "support/zvThrown.h"
#include "zolvex/application/gaze_applications.h"

// Lets EXPECT_EQ compare single points and whole layouts.
static bool operator==(const ZvPoint2i_struct& a, const ZvPoint2i_struct& b) { return a.x == b.x && a.y == b.y; }

namespace zolvex {
namespace {

using namespace std::chrono_literals;
using testing::kPoseB;
using testing::kResources;
using testing::thrown_by;

constexpr char kLink[] = "/dev/video0";


// Builds an expected layout from brace-enclosed x, y pairs.
std::vector<ZvPoint2i_struct> Points(std::initializer_list<std::pair<int, int>> list) {
  std::vector<ZvPoint2i_struct> points;
  for (const auto& [x, y] : list) points.push_back({x, y});
  return points;
}

// A 5 cm cluster radius with three attempts per point; the point count is what the layout and
// calibration tests vary.
ZvCalibrationConfig_struct Calibration(uint32_t points) {
  ZvCalibrationConfig_struct c{};
  c.cluster_radius_threshold_cm = {5, 5};
  // The scripted estimates are not in display units: only their spread counts.
  c.bin_center_to_cluster_center_distance_threshold_cm = {1e6, 1e6};
  c.number_of_calibration_points = points;
  c.number_of_calibration_attempts_per_calibration_point = 3;
  return c;
}

// A 60 x 40 screen split into columns by rows, keeping a history of 10; the same loose distance
// threshold as Calibration.
ZvClassificationConfig_struct Grid(uint32_t columns, uint32_t rows) {
  ZvClassificationConfig_struct c{};
  c.cluster_radius_threshold_cm = {5, 5};
  c.bin_center_to_cluster_center_distance_threshold_cm = {1e6, 1e6};
  c.grid_columns = columns;
  c.grid_rows = rows;
  c.screen_width = 60;
  c.screen_height = 40;
  c.history_size = 10;
  return c;
}

// config holds pointers to this object's own target and calibration members, so a GazeSetup is
// used where it was made, and later changes to target or calibration are what config sees (the
// zero-target and one-point tests rely on this).
struct GazeSetup {
  ZvGazeTargetConfig_struct target{1920, 1080};
  ZvCalibrationConfig_struct calibration = Calibration(5);
  ZvInferenceConfig_struct config{0x00, nullptr, ZV_CALIBRATOR_POLYNOMIAL, &calibration, &target};
};

// The display size (60 x 33.75 by default) is what the unit tests convert layout pixels into
// centimetres with.
ZvCameraConfig_struct Camera(uint32_t width, uint32_t height, double displayWidth = 60, double displayHeight = 33.75) {
  ZvCameraConfig_struct c{};
  c.camera_index = 0;
  c.intrinsics = testing::camera();
  c.extrinsics.display_width = displayWidth;
  c.extrinsics.display_height = displayHeight;
  c.stream = {width, height, 30, ZV_IMAGE_FORMAT_BGR};
  return c;
}

// The region covers the whole image, with distance 300 to 900 and both angle ranges -1 to 1, so
// the scripted poses count as present and engaged.
ZvInputConfig_struct Input(double width, double height) {
  return {{0, 0, width, height}, {300, 900}, {-1, 1}, {-1, 1}};
}

// NV12 frame with uniform luma y and neutral chroma.
std::vector<uint8_t> Grey(uint32_t w, uint32_t h, uint8_t y) {
  std::vector<uint8_t> frame(w * h * 3 / 2, 128);
  std::fill(frame.begin(), frame.begin() + w * h, y);
  return frame;
}

// Pushes grey frames into the fake camera until destroyed.
class FramePusher {
 public:
  // The thread pushes a frame every 2 ms so that get_frame and the calibration thread always find
  // one waiting.
  FramePusher(uint32_t w, uint32_t h) : frame_(Grey(w, h, 140)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        capture::fake::push_frame(kLink, frame_, 0);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // stop_ is atomic because the pushing thread reads it; join waits for the last push before
  // frame_ is destroyed.
  ~FramePusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<uint8_t> frame_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The protected steps, reachable from a test.
class GazeProbe : public GazeInferenceApplicationImpl {
 public:
  using GazeInferenceApplicationImpl::GazeInferenceApplicationImpl;
  using InferenceApplicationImpl::current_roi;
  using InferenceApplicationImpl::is_user_engaged;
  using InferenceApplicationImpl::is_user_present;
  using InferenceApplicationImpl::update_roi;
  // Exposes the protected conversion from a layout point to its ground truth in the estimates'
  // units.
  ZvPoint2d_struct ground_truth(ZvPoint2i_struct p) { return get_next_calibration_point(p); }
};

class ClassificationProbe : public ClassificationInferenceApplicationImpl {
 public:
  using ClassificationInferenceApplicationImpl::ClassificationInferenceApplicationImpl;
  ZvPoint2d_struct ground_truth(ZvPoint2i_struct p) { return get_next_calibration_point(p); }
};

// A record of one face with the given pose and box over an image of w x h.
std::shared_ptr<DataRecord> FaceRecord(ZvHeadPose_struct pose, ZvBoundingBox_struct box = {}, uint32_t w = 640,
                                       uint32_t h = 480) {
  // One source and record id 0; the image carries only a size and no pixels, since the checks use
  // the pose and box alone.
  auto record = DataRecord::create_data_record(1, 0);
  ZvImage_struct image{w, h, nullptr, ZV_IMAGE_FORMAT_BGR, 0};
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR,
                         ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
  auto face = AlgoProcessedData::create_algo_processed_data();
  face->set_head_pose(pose);
  face->set_face_bounding_box(box);
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 4, face);
  return record;
}

class ApplicationTest : public ::testing::Test {
 protected:
  // A single NV12 stream of the given size, so Camera(w, h) asks for a stream the device has.
  void AddCamera(uint32_t w, uint32_t h) { capture::fake::add_device({"Fake Cam", kLink, {{"NV12", w, h, 30}}}); }

  // A gaze application of setup_ started on a fake camera of w x h.
  template <typename App = GazeProbe>
  std::unique_ptr<App> Started(uint32_t w, uint32_t h) {
    AddCamera(w, h);
    // The application is built on setup_.config, so anything a test changes in setup_ before
    // calling Started is picked up.
    auto app = std::make_unique<App>(kResources, &setup_.config);
    const ZvCameraConfig_struct camera = Camera(w, h);
    const ZvInputConfig_struct input = Input(w, h);
    app->start(&camera, &input);
    return app;
  }

  capture::fake::FakeScope camera_;
  GazeSetup setup_;
};

TEST(GazeLayout, PointsOfEachCountInOrder) {
  const auto layout = [](uint32_t w, uint32_t h, uint32_t n) {
    return GazeInferenceApplicationImpl::get_default_calibration_points({w, h}, Calibration(n));
  };
  // Nine points: the centre first, then the four corners, then the four edge midpoints; for
  // 1920x1080 they sit at halves, sixths and five-sixths of each side.
  EXPECT_EQ(layout(1920, 1080, 9), Points({{960, 540}, {320, 180}, {1600, 180}, {320, 900}, {1600, 900}, {960, 180},
                                           {320, 540}, {1600, 540}, {960, 900}}));
  // The 1000x700 cases check where positions that are not whole pixels land.
  EXPECT_EQ(layout(1000, 700, 5), Points({{499, 349}, {166, 116}, {832, 116}, {166, 582}, {832, 582}}));
  EXPECT_EQ(layout(1000, 700, 1), Points({{499, 349}}));
  EXPECT_TRUE(layout(1000, 700, 0).empty());
  // Only 0, 1, 5 and 9 points are accepted; every other count tried is refused with the same
  // message.
  for (uint32_t n : {2u, 3u, 7u, 10u}) {
    const auto t = thrown_by([&] { layout(1920, 1080, n); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT) << n;
    EXPECT_EQ(t.message, "Invalid number of calibration points");
  }
}

// The classification config travels in the calibration field, hence the reinterpret_cast; a 6x4
// grid gives six cells, 3x2 gives three, and 4x6 is refused.
TEST(ClassificationLayout, TheTwoSupportedGrids) {
  auto grid = Grid(6, 4);
  ZvInferenceConfig_struct config{0x20, nullptr, ZV_CALIBRATOR_GRID,
                                  reinterpret_cast<const ZvCalibrationConfig_struct*>(&grid), nullptr};
  EXPECT_EQ(get_calibration_points(&config), Points({{2, 0}, {0, 1}, {4, 1}, {1, 2}, {5, 2}, {3, 3}}));
  grid = Grid(3, 2);
  EXPECT_EQ(get_calibration_points(&config), Points({{0, 0}, {1, 1}, {2, 0}}));
  grid = Grid(4, 6);
  EXPECT_EQ(thrown_by([&] { get_calibration_points(&config); }).message, "Screen grid is not supported");
}

TEST(Factory, ChoosesByPipelineKindAndRefusesWhatCannotRun) {
  GazeSetup gaze;
  EXPECT_TRUE(std::dynamic_pointer_cast<GazeInferenceApplicationImpl>(
      InferenceApplication::create_inference_application(kResources, &gaze.config)));
  auto grid = Grid(6, 4);
  ZvInferenceConfig_struct classification{0x20, nullptr, ZV_CALIBRATOR_GRID,
                                          reinterpret_cast<const ZvCalibrationConfig_struct*>(&grid), nullptr};
  EXPECT_TRUE(std::dynamic_pointer_cast<ClassificationInferenceApplicationImpl>(
      InferenceApplication::create_inference_application(kResources, &classification)));

  struct Case {
    uint32_t type;
    ZvStatus_enum status;
    const char* message;
  };
  // 0x40 is refused as an invalid argument with its decimal value 64 in the message; 0x1000 is
  // refused as not supported, and its message is not checked.
  for (const Case& c : {Case{0x40, ZV_STATUS_INVALID_ARGUMENT, "Invalid estimator type : 64"},
                        Case{0x1000, ZV_STATUS_NOT_SUPPORTED, nullptr}}) {
    gaze.config.estimator_type = c.type;
    const auto t = thrown_by([&] { InferenceApplication::create_inference_application(kResources, &gaze.config); });
    EXPECT_EQ(t.status, c.status) << c.type;
    if (c.message) {
      EXPECT_EQ(t.message, c.message);
    }
  }
  // A null config, and at 880 a gaze config without a target, are both refused as invalid objects
  // when the application is created.
  EXPECT_EQ(thrown_by([] { InferenceApplication::create_inference_application(kResources, nullptr); }).status,
            ZV_STATUS_INVALID_OBJECT);
  gaze.config.estimator_type = 0;
  gaze.config.gaze_target = nullptr;
  EXPECT_EQ(thrown_by([&] { InferenceApplication::create_inference_application(kResources, &gaze.config); }).status,
            ZV_STATUS_INVALID_OBJECT);
}

// estimate, stop and start_calibration_point are refused before start, and start itself refuses
// null configs and a zero display width or height.
TEST_F(ApplicationTest, CallsBeforeStartAndZeroSizesAreRefused) {
  AddCamera(640, 480);
  GazeSetup setup;
  auto app = InferenceApplication::create_inference_application(kResources, &setup.config);
  EXPECT_EQ(thrown_by([&] { app->estimate(); }).status, ZV_STATUS_INVALID_OBJECT);
  EXPECT_EQ(thrown_by([&] { app->stop(); }).status, ZV_STATUS_INVALID_OBJECT);
  EXPECT_EQ(thrown_by([&] { app->start_calibration_point({960, 540}, 3); }).status, ZV_STATUS_INVALID_OBJECT);
  const ZvCameraConfig_struct camera = Camera(640, 480);
  const ZvInputConfig_struct input = Input(640, 480);
  EXPECT_EQ(thrown_by([&] { app->start(nullptr, &input); }).status, ZV_STATUS_INVALID_OBJECT);
  EXPECT_EQ(thrown_by([&] { app->start(&camera, nullptr); }).status, ZV_STATUS_INVALID_OBJECT);
  for (const auto& zero : {Camera(640, 480, 0, 33.75), Camera(640, 480, 60, 0)}) {
    EXPECT_EQ(thrown_by([&] { app->start(&zero, &input); }).status, ZV_STATUS_INVALID_ARGUMENT);
  }
  // config points at setup.target, so this application sees a target width of 0; it is created,
  // but refused at start.
  setup.target = {0, 1080};
  auto zeroTarget = InferenceApplication::create_inference_application(kResources, &setup.config);
  EXPECT_EQ(thrown_by([&] { zeroTarget->start(&camera, &input); }).status, ZV_STATUS_INVALID_ARGUMENT);
}

// A point of no frames would count as gathered with nothing gathered.
TEST_F(ApplicationTest, APointOfNoFramesIsRefused) {
  // A point asked for zero frames is refused, and it is not reported as calibrated afterwards.
  const auto started = Started(640, 480);
  EXPECT_EQ(thrown_by([&] { started->start_calibration_point({960, 540}, 0); }).status, ZV_STATUS_INVALID_ARGUMENT);
  ZvUserStatus_struct user{};
  EXPECT_FALSE(started->is_point_calibrated({960, 540}, user));
}

TEST_F(ApplicationTest, PresenceAndEngagementFollowTheRanges) {
  AddCamera(640, 480);
  GazeSetup setup;
  GazeProbe app(kResources, &setup.config);
  const ZvCameraConfig_struct camera = Camera(640, 480);
  ZvInputConfig_struct input = Input(640, 480);
  input.distance = {400, 700};
  input.x_angle = {-0.5, 0.5};
  input.y_angle = {-0.25, 0.25};
  app.start(&camera, &input);
  struct Case {
    ZvHeadPose_struct pose;
    bool present;
    bool engaged;
  };
  // The distance bounds 400 and 700 count as present but not engaged, while 399 and 701 are
  // neither; an x angle of 0.5 or a y angle of -0.25 is present but not engaged, and -0.49, 0.24
  // is inside both.
  for (const Case& c : {Case{{0, 0, 550, 0, 0, 0}, true, true}, Case{{0, 0, 400, 0, 0, 0}, true, false},
                        Case{{0, 0, 700, 0, 0, 0}, true, false}, Case{{0, 0, 399, 0, 0, 0}, false, false},
                        Case{{0, 0, 701, 0, 0, 0}, false, false}, Case{{0, 0, 550, 0.5f, 0, 0}, true, false},
                        Case{{0, 0, 550, 0, -0.25f, 0}, true, false}, Case{{0, 0, 550, -0.49f, 0.24f, 0}, true, true}}) {
    const auto record = FaceRecord(c.pose);
    EXPECT_EQ(app.is_user_present(record), c.present) << c.pose.z << " " << c.pose.x_angle;
    EXPECT_EQ(app.is_user_engaged(record), c.engaged) << c.pose.z << " " << c.pose.x_angle;
  }
  // A record with no face data is neither present nor engaged, and no exception is thrown.
  const auto faceless = DataRecord::create_data_record(1, 0);
  EXPECT_FALSE(app.is_user_present(faceless));
  EXPECT_FALSE(app.is_user_engaged(faceless));
}

TEST_F(ApplicationTest, RecentresTheRegionOnceOnLargeStreamsAndStaysInTheFrame) {
  const auto started = Started(3840, 2160);
  GazeProbe& app = *started;
  // The image is mirrored: a face centred at frame x sits at 3840 - x in it.
  const auto face_at = [](double frameX, double frameY) {
    // The box's left edge is 3840 - frameX - 50, so its centre lies at the mirrored position of
    // frameX, 50 px either side.
    return FaceRecord({0, 0, 550, 0, 0, 0}, {3840 - frameX - 50, frameY - 50, 100, 100}, 3840, 2160);
  };
  struct Case {
    double x, y;
    double roiX, roiY;
  };
  // The region is given in unmirrored frame coordinates: a face at (1005, 556) gives 45, 16 and
  // expects 40, 16, and (967, 1000) expects 0, 456; each expected corner is a multiple of 8 at or
  // below the face centre minus half the region, clamped so that the region stays inside
  // 3840x2160.
  for (const Case& c : {Case{1000, 540, 40, 0}, Case{1005, 556, 40, 16}, Case{967, 1000, 0, 456},
                        Case{3800, 2100, 1920, 1080}, Case{100, 100, 0, 0}}) {
    app.reset_user_roi();
    app.update_roi(face_at(c.x, c.y));
    const ZvBoundingBox_struct roi = app.current_roi();
    EXPECT_EQ(roi.x, c.roiX) << c.x;
    EXPECT_EQ(roi.y, c.roiY) << c.y;
    EXPECT_EQ(roi.width, 1920);
    EXPECT_EQ(roi.height, 1080);
  }
  // Once recentred it stays until reset_user_roi.
  app.reset_user_roi();
  app.update_roi(face_at(1000, 540));
  // A second face elsewhere does not move a region that has already been recentred; x stays 40.
  app.update_roi(FaceRecord({0, 0, 550, 0, 0, 0}, {0, 0, 100, 100}, 1920, 1080));
  EXPECT_EQ(app.current_roi().x, 40);
  app.reset_user_roi();
  // After reset the region is the whole 3840-wide frame again.
  EXPECT_EQ(app.current_roi().width, 3840);
}

TEST_F(ApplicationTest, NoRecentringOnStreamsUpTo1080p) {
  const auto started = Started(1280, 720);
  GazeProbe& app = *started;
  // At 1280x720 a face near the corner still leaves the region at the full frame.
  app.update_roi(FaceRecord({0, 0, 550, 0, 0, 0}, {1000, 600, 100, 100}, 1280, 720));
  const ZvBoundingBox_struct roi = app.current_roi();
  EXPECT_EQ(roi.x, 0);
  EXPECT_EQ(roi.width, 1280);
  EXPECT_EQ(roi.height, 720);
}

TEST_F(ApplicationTest, GazeUnitsConvertBothWays) {
  AddCamera(640, 480);
  GazeSetup setup;
  GazeProbe app(kResources, &setup.config);
  ZvCameraConfig_struct camera = Camera(640, 480, 60, 33.75);
  camera.extrinsics.translation[0] = 2;
  camera.extrinsics.translation[1] = -1;
  const ZvInputConfig_struct input = Input(640, 480);
  app.start(&camera, &input);
  struct Case {
    ZvPoint2i_struct layout;
    double cmX, cmY;
  };
  // 1920 px over 60 cm is 0.03125 cm per px, so the centre (960, 540) becomes 30, 16.875, and
  // adding the translation (2, -1) gives 32, 15.875; the far corner gives 62, 32.75.
  for (const Case& c : {Case{{960, 540}, 32, 15.875}, Case{{0, 0}, 2, -1}, Case{{1920, 1080}, 62, 32.75}}) {
    const ZvPoint2d_struct truth = app.ground_truth(c.layout);
    EXPECT_DOUBLE_EQ(truth.x, c.cmX);
    EXPECT_DOUBLE_EQ(truth.y, c.cmY);
    // An estimate at the ground truth reads back as the layout point.
    auto record = DataRecord::create_data_record(1, 0);
    record->set_estimation(truth, 0);
    EXPECT_EQ(app.get_estimation(record), c.layout);
    const ZvPoint2d_struct cm = app.get_estimation_cm(record);
    // get_estimation_cm takes the translation back off, giving cmX - 2 and cmY + 1.
    EXPECT_DOUBLE_EQ(cm.x, c.cmX - 2);
    EXPECT_DOUBLE_EQ(cm.y, c.cmY + 1);
  }
  // Off every screen: refused rather than cast.
  auto far = DataRecord::create_data_record(1, 0);
  // An x of 1e300 lies off every screen and is refused with ZV_STATUS_OUT_OF_BOUNDS rather than
  // converted to an integer.
  far->set_estimation({1e300, 0}, 0);
  EXPECT_EQ(thrown_by([&] { app.get_estimation(far); }).status, ZV_STATUS_OUT_OF_BOUNDS);

  // With a Kalman filter a jump is followed only part of the way.
  app.set_kalman_filter(5, 100);
  const auto cm_of = [&](double x) {
    auto record = DataRecord::create_data_record(1, 0);
    record->set_estimation({x, 10}, 0);
    return app.get_estimation_cm(record).x;
  };
  // The first filtered estimate, 12 - 2 = 10 cm, comes through at once; the jump to 42 (40 cm) is
  // then followed only partway.
  EXPECT_NEAR(cm_of(12), 10, 1e-9);
  const double followed = cm_of(42);
  EXPECT_GT(followed, 10);
  EXPECT_LT(followed, 40);
}

TEST_F(ApplicationTest, ClassificationCellsFromTheDisplayGeometry) {
  AddCamera(640, 480);
  auto grid = Grid(6, 4);
  ZvInferenceConfig_struct config{0x20, nullptr, ZV_CALIBRATOR_GRID,
                                  reinterpret_cast<const ZvCalibrationConfig_struct*>(&grid), nullptr};
  auto app = InferenceApplication::create_inference_application(kResources, &config);
  // The image carries only the display size in its extrinsics: 60 x 40 over a 6x4 grid makes 10 cm
  // cells.
  const auto cell = [&](double x, double y, ZvImageFormat_enum format = ZV_IMAGE_FORMAT_BGR) {
    auto record = DataRecord::create_data_record(1, 0);
    ZvExtrinsics_struct extrinsics{};
    extrinsics.display_width = 60;
    extrinsics.display_height = 40;
    ZvImage_struct image{4, 4, nullptr, format, 0};
    record->set_image_data(0, format,
                           ImageData::create_image(&image, {}, extrinsics, false, false, ZV_DEVICE_ORIENTATION_NONE));
    record->set_estimation({x, y}, 0);
    return app->get_estimation(record);
  };
  // (25, 15) falls in column 25/10 = 2 and row 15/10 = 1, the same for a Y8 image.
  EXPECT_EQ(cell(25, 15), (ZvPoint2i_struct{2, 1}));
  EXPECT_EQ(cell(25, 15, ZV_IMAGE_FORMAT_Y8), (ZvPoint2i_struct{2, 1}));
  // (60, 40) lies on the far edges and maps to the last cell, (5, 3), rather than out of the grid.
  EXPECT_EQ(cell(60, 40), (ZvPoint2i_struct{5, 3}));  // the far edges stay in the grid
  EXPECT_EQ(cell(0, 0), (ZvPoint2i_struct{0, 0}));
  // Just outside the screen on the left, on the right and below is refused.
  for (const auto& [x, y] : {std::pair{-1.0, 5.0}, std::pair{61.0, 5.0}, std::pair{5.0, 40.5}}) {
    const auto t = thrown_by([&] { cell(x, y); });
    EXPECT_EQ(t.status, ZV_STATUS_OUT_OF_BOUNDS);
    EXPECT_EQ(t.message, "Estimation out of bounds");
  }
  const auto t = thrown_by([&] { app->set_kalman_filter(5, 100); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  // The message repeats both Kalman values in %f form.
  EXPECT_EQ(t.message, "Kalman setting (5.000000,100.000000) is not support in classification app");
}

// The calibrator checks a point's estimates against its ground truth in
// centimetres: a cell hands it its centre on the display, in the estimates'
// frame, not its number.
TEST_F(ApplicationTest, ClassificationGroundTruthsAreCellCentresWhereTheEstimatesAre) {
  AddCamera(640, 480);
  auto grid = Grid(3, 2);
  ZvInferenceConfig_struct config{0x20, nullptr, ZV_CALIBRATOR_GRID,
                                  reinterpret_cast<const ZvCalibrationConfig_struct*>(&grid), nullptr};
  // Built directly with the grid's calibration points so that the protected conversion can be
  // reached.
  ClassificationProbe app(kResources, &config, get_calibration_points(&config));
  // A 60 x 40 display over a 3x2 grid makes 20 cm cells; cell (0, 0) has its centre at (10, 10),
  // and the translation (-30, 2) puts it at (-20, 12); cell (1, 1) gives (0, 32).
  ZvCameraConfig_struct camera = Camera(640, 480, 60, 40);
  camera.extrinsics.translation[0] = -30;
  camera.extrinsics.translation[1] = 2;
  const ZvInputConfig_struct input = Input(640, 480);
  app.start(&camera, &input);
  const struct {
    ZvPoint2i_struct cell;
    double x, y;
  } cases[] = {{{0, 0}, -20, 12}, {{1, 1}, 0, 32}, {{2, 0}, 20, 12}};
  for (const auto& c : cases) {
    const ZvPoint2d_struct truth = app.ground_truth(c.cell);
    EXPECT_DOUBLE_EQ(truth.x, c.x) << c.cell.x;
    EXPECT_DOUBLE_EQ(truth.y, c.y) << c.cell.y;
  }
}

// The scripted face for the gaze of a layout point: the stand-in gaze
// network follows the head's position, so each point gets its own.
testing::ScriptedPose PoseFor(const ZvPoint2d_struct& truth) {
  // kPoseB moved 2 mm per unit of ground truth, so each layout point gives a distinct head
  // position; for (32, 15.875) the translation becomes (24, 1.75).
  testing::ScriptedPose pose = kPoseB;
  pose.t[0] = -40 + 2 * truth.x;
  pose.t[1] = -30 + 2 * truth.y;
  return pose;
}

void LookAt(const ZvPoint2d_struct& truth) {
  // Changes the landmarks that face id 1 reports from the next frame on.
  zld::fake::set_landmarks(1, testing::mesh_of(testing::pose_landmarks(PoseFor(truth))));
}

// Polls every 5 ms and returns true as soon as done() holds, or false once the limit (60 s unless
// given) has passed.
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(ApplicationTest, AFivePointCalibrationReachesTheCalibratedStateAndChangesTheOutput) {
  testing::ScriptedFace face;
  const auto started = Started(640, 480);
  GazeProbe& app = *started;
  // Frames keep arriving throughout, so estimate and the calibration thread never wait for one.
  FramePusher frames(640, 480);

  const ZvPoint2i_struct corner{320, 180};
  LookAt(app.ground_truth(corner));
  // Taken before calibration, for comparison with the calibrated result below.
  auto [status, before] = app.estimate();
  EXPECT_TRUE(status.present && status.engaged);
  const ZvPoint2i_struct uncalibrated = app.get_estimation(before);

  std::vector<ZvPoint2i_struct> order;
  for (int i = 0; i < 5; ++i) {
    const ZvPoint2i_struct p = app.get_next_point();
    order.push_back(p);
    LookAt(app.ground_truth(p));
    // Each point gathers 3 frames with the face looking at that point's ground truth.
    app.start_calibration_point(p, 3);
    ZvUserStatus_struct user{};
    ASSERT_TRUE(WaitFor([&] { return app.is_point_calibrated(p, user); })) << i;
    EXPECT_TRUE(user.present && user.engaged);
  }
  // get_next_point hands the points out in the default five-point layout order.
  EXPECT_EQ(order, GazeInferenceApplicationImpl::get_default_calibration_points(setup_.target, setup_.calibration));
  // Once all five points have been handed out, asking for another is out of bounds.
  EXPECT_EQ(thrown_by([&] { app.get_next_point(); }).status, ZV_STATUS_OUT_OF_BOUNDS);
  ASSERT_TRUE(WaitFor([&] { return app.is_calibrated(); }));
  // A calibrated application refuses to start another point until it is reset.
  EXPECT_EQ(thrown_by([&] { app.start_calibration_point(corner, 3); }).status, ZV_STATUS_INVALID_ARGUMENT);

  // Calibrated, the same look lands on its layout point.
  LookAt(app.ground_truth(corner));
  auto [after_status, after] = app.estimate();
  const ZvPoint2i_struct calibrated = app.get_estimation(after);
  // Calibrated, the corner look lands within 20 px of the corner and more than 100 px (summed over
  // x and y) from where it landed before.
  EXPECT_NEAR(calibrated.x, corner.x, 20);
  EXPECT_NEAR(calibrated.y, corner.y, 20);
  EXPECT_GT(std::abs(calibrated.x - uncalibrated.x) + std::abs(calibrated.y - uncalibrated.y), 100);

  app.reset_calibration();
  EXPECT_FALSE(app.is_calibrated());
  // Reset starts the layout over, beginning with the centre point.
  EXPECT_EQ(app.get_next_point(), (ZvPoint2i_struct{960, 540}));
}

TEST_F(ApplicationTest, ResetReturnsPromptlyWhileAPointWaitsForFrames) {
  AddCamera(640, 480);
  testing::ScriptedFace face;
  GazeSetup setup;
  auto app = InferenceApplication::create_inference_application(kResources, &setup.config);
  const ZvCameraConfig_struct camera = Camera(640, 480);
  const ZvInputConfig_struct input = Input(640, 480);
  app->start(&camera, &input);
  // No FramePusher runs, so the point's thread stays waiting for frames.
  app->start_calibration_point({960, 540}, 3);  // no frame ever comes
  std::this_thread::sleep_for(100ms);
  const auto begin = std::chrono::steady_clock::now();
  app->reset_calibration();
  // Reset must cancel that wait and return within a second.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  ZvUserStatus_struct user{};
  EXPECT_FALSE(app->is_point_calibrated({960, 540}, user));
  EXPECT_FALSE(app->is_calibrated());
  EXPECT_EQ(app->get_next_point(), (ZvPoint2i_struct{960, 540}));

  // Destruction too.
  app->start_calibration_point({960, 540}, 3);
  std::this_thread::sleep_for(50ms);
  const auto destroyed = std::chrono::steady_clock::now();
  // Releasing the only reference destroys the application while a point is waiting; this must also
  // take less than a second.
  app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - destroyed, 1s);
}

// The camera goes away while a point is gathered: polling the point says so
// (status 6 with the capture layer's reason) where it once showed a user who
// is not there, and the calibration thread, which tries again every 10 ms,
// logs the failure at most once a second.
TEST_F(ApplicationTest, ACameraLostDuringAPointIsReportedByThePointAndLoggedOnceASecond) {
  const auto started = Started(640, 480);
  GazeProbe& app = *started;
  LogCapture log(spdlog::level::info);
  app.start_calibration_point({960, 540}, 3);
  // The device disappears while the point is still gathering frames.
  capture::fake::unplug(kLink);
  ZvUserStatus_struct user{};
  const auto lost = [&] { return thrown_by([&] { app.is_point_calibrated({960, 540}, user); }); };
  // Polling the point rethrows the capture failure once the calibration thread has met it; allowed
  // up to 30 s.
  ASSERT_TRUE(WaitFor([&] { return lost().status == ZV_STATUS_FAILURE; }, 30s));
  EXPECT_EQ(lost().message, "Failed to read camera frame: /dev/video0: the device was removed");
  std::this_thread::sleep_for(1500ms);  // about 150 tries of the calibration thread
  const std::string text = log.text();
  std::size_t lines = 0;
  // Counts every occurrence of the error line in the captured log.
  for (std::size_t at = text.find("error Failed to read camera frame"); at != std::string::npos;
       at = text.find("error Failed to read camera frame", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << text;
  // Between 1 and 3 lines over roughly 1.5 s or more of retrying fits a limit of one line per
  // second, with room for where the second boundaries fall.
  EXPECT_LE(lines, 3u) << text;
  app.reset_calibration();
  // After reset the failure is cleared, and the point reads as not calibrated instead of throwing.
  EXPECT_FALSE(app.is_point_calibrated({960, 540}, user));
}

// A calibrator whose fit, or already the frames it is given, fail.
class FailingCalibrator : public testing::StubCalibrator {
 public:
  // true fails already on each frame added; false lets the frames through and fails only the fit.
  explicit FailingCalibrator(bool failsOnFrames) : failsOnFrames_(failsOnFrames) {}
  // The fit always throws ZV_STATUS_CALIBRATION_FAILED.
  void end_calibration() override { throw ZvException("Calibration failed.", ZV_STATUS_CALIBRATION_FAILED); }
  void add_calibration_data(std::shared_ptr<DataRecord>) override {
    if (failsOnFrames_) throw ZvException("No frames taken.", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Returns no output and never reports a valid calibration.
  std::shared_ptr<DataRecord> create_calibrator_output() const override { return nullptr; }
  bool is_calibration_valid() const override { return false; }

 private:
  bool failsOnFrames_;
};

class FailingProbe : public GazeProbe {
 public:
  using GazeProbe::GazeProbe;
  // Replaces the application's calibrator after start and before any point begins, so the
  // calibration thread uses this one.
  void use_failing_calibrator(bool failsOnFrames) { calibrator_ = std::make_shared<FailingCalibrator>(failsOnFrames); }
};

// Whether the fit fails or the calibration thread ends on a failure of its
// own, pollers learn of it.
class FailureTest : public ApplicationTest, public ::testing::WithParamInterface<bool> {};
// Runs once with failsOnFrames false (the fit fails) and once with true (the frames fail).
INSTANTIATE_TEST_SUITE_P(FitOrFrames, FailureTest, ::testing::Bool());

TEST_P(FailureTest, AFailedCalibrationIsReportedNotWaitedFor) {
  testing::ScriptedFace face;
  // With a single point, finishing that point ends the whole calibration; setup_ is changed before
  // Started builds the application from it.
  setup_.calibration = Calibration(1);
  const auto started = Started<FailingProbe>(640, 480);
  FailingProbe& app = *started;
  app.use_failing_calibrator(GetParam());
  FramePusher frames(640, 480);
  const ZvPoint2i_struct p = app.get_next_point();
  app.start_calibration_point(p, 3);
  ZvUserStatus_struct user{};
  // Waits until polling the point throws any ZvException, whichever of the two failures happened.
  ASSERT_TRUE(WaitFor([&] { return thrown_by([&] { app.is_point_calibrated(p, user); }).zv; }));
  const auto point = thrown_by([&] { app.is_point_calibrated(p, user); });
  // Either failure reaches the point poller as ZV_STATUS_INVALID_CALIBRATION_POINT.
  EXPECT_EQ(point.status, ZV_STATUS_INVALID_CALIBRATION_POINT);
  EXPECT_EQ(point.message, "Calibration point process failed");
  // is_calibrated reports the failure once as ZV_STATUS_CALIBRATION_FAILED.
  const auto t = thrown_by([&] { app.is_calibrated(); });
  EXPECT_EQ(t.status, ZV_STATUS_CALIBRATION_FAILED);
  EXPECT_EQ(t.message, "Calibration process failed");
  // is_calibrated reset it: the point is to do again.
  EXPECT_FALSE(app.is_calibrated());
  // The failed point is handed out again as the next one.
  EXPECT_EQ(app.get_next_point(), p);
}

}  // namespace
}  // namespace zolvex
