// The Calibrator class: its settings, the detectors it borrows and gives
// back, and a calibration of a GazeDetector whose network works from
// reference frames, on scripted faces: points that fail and points that
// pass, and the gaze detector's output moved by the references it chose.
// The exported calibrate() example on an image sequence as its camera.

#include <zolvex/calibrator.h>
#include <zolvex/zolvex.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "detector_fixture.h"
#include "support/tempDir.h"
#include "zolvex/api/calibrator_impl.h"

namespace zolvex {
namespace {

using testing::has_line;
using testing::thrown_by;

constexpr ZvImageFormat_enum kBgr = ZV_IMAGE_FORMAT_BGR;
const unsigned kFace = testing::kFaceA.id;
const char* const kReferenceModel = NETWORK_TEST_MODEL_DIR "/estimation_model_ref";

// A uniform BGR frame of the test camera, bright enough to count as open eyes.
struct BgrFrame {
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(640u * 480u * 3, 200);
  common::ZvVector<Image> images() {
    Image image = testing::image_over(pixels, 640, 480, kBgr);
    image.intrinsics = testing::camera();
    common::ZvVector<Image> list;
    list.push_back(image);
    return list;
  }
};

class CalibratorTest : public testing::DetectorFixture {
 protected:
  Calibrator calibrator(const CalibratorConfig& config) {
    return Calibrator(context_, config, face_, headPose_, blink_, gaze_, ZOLVEX_ASSET_DIR);
  }
  // The caller's own detectors on one frame.
  ZvPoint2d_struct gaze_of_detectors() {
    BgrFrame frame;
    auto images = frame.images();
    FaceDetectorData faces = face_.estimate(images);
    HeadPoseDetectorData poses = headPose_.estimate(faces);
    BlinkDetectorData blinks = blink_.estimate(faces);
    return gaze_.estimate(poses, blinks).get_gaze_estimation(0);
  }
  ZvHeadPose_struct pose(const ZvIntrinsics_struct& camera = testing::camera()) {
    BgrFrame frame;
    auto images = frame.images();
    images[0].intrinsics = camera;
    FaceDetectorData faces = face_.estimate(images);
    return headPose_.estimate(faces).get_head_pose(0, kFace, kBgr);
  }
  // Frames on the point until the calibrator accepts it.
  static void calibrate_point(Calibrator& calibrator, ZvPoint2d_struct point, unsigned frames) {
    BgrFrame frame;
    auto images = frame.images();
    calibrator.start_calibration_point(point, frames);
    for (unsigned i = 0; i < frames; ++i) calibrator.add_calibration_data(images);
    ASSERT_TRUE(calibrator.end_calibration_point());
  }

  // A camera delivering `frames` copies of the bright test frame, read from
  // an image sequence.
  cv::VideoCapture camera_of(int frames) {
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(200));
    const std::filesystem::path folder = sequence_.path() / std::to_string(sequences_++);
    std::filesystem::create_directory(folder);
    for (int i = 0; i < frames; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%03d.png", i);
      cv::imwrite((folder / name).string(), frame);
    }
    cv::VideoCapture camera((folder / "frame_%03d.png").string(), cv::CAP_IMAGES);
    EXPECT_TRUE(camera.isOpened());
    return camera;
  }

  tarsin::testing::TempDir sequence_{"zolvex-calibrate"};
  int sequences_ = 0;
  FaceDetector face_{context_, config(), ZOLVEX_ASSET_DIR};
  HeadPoseDetector headPose_{context_, HeadPoseDetectorConfig(), ZOLVEX_ASSET_DIR};
  ZolvexDetector blink_{context_, BlinkDetectorConfig(), ZOLVEX_ASSET_DIR};
  GazeDetector gaze_{context_, GazeDetectorConfig(), kReferenceModel};
};

TEST_F(CalibratorTest, SettingsAndWhatReachesTheCalibrator) {
  CalibratorConfig config;
  EXPECT_EQ(config.get_calibrator_type(), ZV_CALIBRATOR_POLYNOMIAL);
  EXPECT_EQ(config.get_number_of_calibration_attempts_per_calibration_point(), 3u);
  EXPECT_EQ(config.get_cluster_radius_threshold_cm().min, 3.0);
  EXPECT_EQ(config.get_cluster_radius_threshold_cm().max, 9.0);
  EXPECT_EQ(config.get_bin_center_to_cluster_center_distance_threshold_cm().min, 6.0);
  EXPECT_EQ(config.get_bin_center_to_cluster_center_distance_threshold_cm().max, 18.0);
  EXPECT_EQ(config.get_max_blink_windows_threshold_ms(), 100.0);
  EXPECT_TRUE(has_line(log_.text(), "trace CalibratorConfig::get_max_blink_windows_threshold_ms")) << log_.text();

  config.set_cluster_radius_threshold_cm({1, 2});
  config.set_bin_center_to_cluster_center_distance_threshold_cm({4, 8});
  config.set_number_of_calibration_attempts_per_calibration_point(5);
  EXPECT_TRUE(has_line(log_.text(), "trace CalibratorConfig::set_cluster_radius_threshold_cm"));
  const struct {
    double window;
    std::uint32_t handedOver;
  } windows[] = {{99.9, 99},
                 {100.0, 100},
                 {std::numeric_limits<double>::quiet_NaN(), 0},
                 {-1.0, 0},
                 {1e12, std::numeric_limits<std::uint32_t>::max()},
                 {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint32_t>::max()}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.window);
    config.set_max_blink_windows_threshold_ms(w.window);
    const ZvCalibrationConfig_struct settings = calibration_settings(config);
    EXPECT_EQ(settings.max_blink_windows_threshold_ms, w.handedOver);
    EXPECT_EQ(settings.cluster_radius_threshold_cm.max, 2.0);
    EXPECT_EQ(settings.bin_center_to_cluster_center_distance_threshold_cm.min, 4.0);
    EXPECT_EQ(settings.number_of_calibration_attempts_per_calibration_point, 5u);
    EXPECT_EQ(settings.number_of_calibration_points, 20u);
  }
}

TEST_F(CalibratorTest, TheDetectorsComeBackWholeAfterSuccessAndFailure) {
  const ZvPoint2d_struct alone = gaze_of_detectors();
  {
    Calibrator built = calibrator(CalibratorConfig());
    EXPECT_FALSE(built.is_calibrated());
    EXPECT_TRUE(has_line(log_.text(), "trace Calibrator::Calibrator"));
  }
  const struct {
    ZvCalibratorType_enum type;
    const char* message;
  } refused[] = {
      {ZV_CALIBRATOR_GRID, "Failed to create calibrator with status: Calibrator type 2 needs grid settings"},
      {ZvCalibratorType_enum(7), "Failed to create calibrator with status: Invalid calibrator type."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.type);
    CalibratorConfig config;
    config.set_calibrator_type(r.type);
    const auto t = thrown_by([&] { calibrator(config); });
    EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(t.message, r.message);
  }
  const auto t = thrown_by([&] { Calibrator(context_, CalibratorConfig(), face_, headPose_, blink_, gaze_, nullptr); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  // A detector moved from cannot be lent; the others still come back.
  FaceDetector taken = std::move(face_);
  EXPECT_EQ(thrown_by([&] { calibrator(CalibratorConfig()); }).status, ZV_STATUS_INVALID_OBJECT);
  face_ = std::move(taken);

  const ZvPoint2d_struct after = gaze_of_detectors();
  EXPECT_EQ(after.x, alone.x);
  EXPECT_EQ(after.y, alone.y);
}

TEST_F(CalibratorTest, APointThatKeepsFailingAnswersFalseThenFailsForGood) {
  CalibratorConfig config;
  // The scripted gaze lies nowhere near the point.
  config.set_bin_center_to_cluster_center_distance_threshold_cm({0.001, 0.002});
  config.set_number_of_calibration_attempts_per_calibration_point(1);
  Calibrator cal = calibrator(config);
  cal.start_calibration();
  BgrFrame frame;
  auto images = frame.images();
  cal.start_calibration_point({500, 500}, 1);
  cal.add_calibration_data(images);
  EXPECT_FALSE(cal.end_calibration_point());
  cal.add_calibration_data(images);
  EXPECT_FALSE(cal.end_calibration_point());
  cal.add_calibration_data(images);
  const auto t = thrown_by([&] { cal.end_calibration_point(); });
  EXPECT_EQ(t.status, ZV_STATUS_CALIBRATION_FAILED);
  EXPECT_EQ(t.message.rfind("Failed to end calibration point with status: Calibration on this point has failed", 0),
            0u)
      << t.message;
  EXPECT_FALSE(cal.is_calibrated());
}

TEST_F(CalibratorTest, TheReferencesItChoosesMoveTheCallersGazeDetector) {
  const ZvPoint2d_struct uncalibrated = gaze_of_detectors();
  const ZvHeadPose_struct p = pose();
  CalibratorConfig config;
  config.set_bin_center_to_cluster_center_distance_threshold_cm({1e6, 1e6});
  Calibrator cal = calibrator(config);
  EXPECT_FALSE(cal.is_calibrated());

  // Five points, in the calibrator's (x, y) order; the stand-in mapping for
  // five points and three references takes two frames of point 0 and one of
  // point 4.
  const ZvPoint2d_struct points[] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  cal.start_calibration();
  for (const auto& point : points) calibrate_point(cal, point, 2);
  cal.end_calibration();
  EXPECT_TRUE(cal.is_calibrated());

  // The reference network: gt_1 + 10 gt_2 + 100 gt_3 + the first reference
  // frame's head position.
  const ZvPoint2d_struct calibrated = gaze_of_detectors();
  EXPECT_NEAR(calibrated.x, 1 + 10 * 1 + 100 * 9 + p.x, 1e-3);
  EXPECT_NEAR(calibrated.y, 2 + 10 * 2 + 100 * 10 + p.y, 1e-3);
  EXPECT_GT(std::abs(calibrated.x - uncalibrated.x), 100.0);

  cal.reset();
  EXPECT_FALSE(cal.is_calibrated());
  // Moved from: refused, not read.
  Calibrator moved = std::move(cal);
  EXPECT_EQ(thrown_by([&] { cal.start_calibration(); }).status, ZV_STATUS_INVALID_OBJECT);
  EXPECT_TRUE(has_line(log_.text(), "trace Calibrator::Calibrator(Calibrator&& other)"));
}

TEST_F(CalibratorTest, TheCalibrateExampleCalibratesOnACamerasFrames) {
  CalibratorConfig config;
  config.set_bin_center_to_cluster_center_distance_threshold_cm({1e6, 1e6});
  Calibrator cal = calibrator(config);
  // Twenty new frames per point: the camera delivers exactly enough.
  cv::VideoCapture camera = camera_of(5 * 20);
  const std::vector<ZvPoint2d_struct> points{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  cal.start_calibration();
  EXPECT_TRUE(calibrate(cal, points, camera));
  cv::Mat left;
  EXPECT_FALSE(camera.read(left));
  cal.end_calibration();
  EXPECT_TRUE(cal.is_calibrated());

  // The frames carried a pinhole camera of focal length = width; the
  // reference network adds the first reference frame's head position.
  const ZvHeadPose_struct p = pose(testing::pinhole(640.f, 640.f, 320.f, 240.f, 640, 480));
  const ZvPoint2d_struct calibrated = gaze_of_detectors();
  EXPECT_NEAR(calibrated.x, 1 + 10 * 1 + 100 * 9 + p.x, 1e-3);
  EXPECT_NEAR(calibrated.y, 2 + 10 * 2 + 100 * 10 + p.y, 1e-3);
}

TEST_F(CalibratorTest, TheCalibrateExampleStopsWhenTheCameraRunsDry) {
  const struct {
    const char* what;
    bool faces;
    int frames;
    const char* left;
  } cases[] = {
      {"a point short of frames", true, 30, "(3, 4)"},
      // Frames without a face are skipped, not fatal.
      {"no face on any frame", false, 3, "(1, 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    if (!c.faces) faces_.set({});
    CalibratorConfig config;
    config.set_bin_center_to_cluster_center_distance_threshold_cm({1e6, 1e6});
    Calibrator cal = calibrator(config);
    cv::VideoCapture camera = camera_of(c.frames);
    cal.start_calibration();
    EXPECT_FALSE(calibrate(cal, {{1, 2}, {3, 4}, {5, 6}}, camera));
    EXPECT_NE(log_.text().find(std::string("the camera ran out of frames before point ") + c.left), std::string::npos)
        << log_.text();
    EXPECT_EQ(log_.text().find("calibrate: frame skipped: ") != std::string::npos, !c.faces) << log_.text();
    EXPECT_FALSE(cal.is_calibrated());
  }
}

}  // namespace
}  // namespace zolvex
