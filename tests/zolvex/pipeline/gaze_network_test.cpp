// The gaze stage's eye images (the crops as stored, refused when their
// channels do not fit the network), the shipped gaze network's geometry on
// drawn eyes, and the whole gaze estimator on a rendered-eye scene.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "eye_crops.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/estimator.h"
#include "zolvex/pipeline/gaze_assessor.h"
#include "zolvex/pipeline/gaze_dl_assessor.h"

namespace zolvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kNetworkEye = 64;

std::string test_model(const char* name) { return std::string(NETWORK_TEST_MODEL_DIR) + "/" + name; }

// A face whose eye crops are `left` and `right` as the eye-box stage stores
// them, in `format`, with eye centres off the crops' middles (the boxes are
// cut on whole pixels).
std::shared_ptr<DataRecord> record_with_crops(const cv::Mat& left, const cv::Mat& right, ZvImageFormat_enum format) {
  auto face = AlgoProcessedData::create_algo_processed_data();
  const ZvBoundingBox_struct box{100, 200, static_cast<double>(left.cols), static_cast<double>(left.rows)};
  face->set_eye_crop(EYE_SIDE_LEFT, BoundingBoxCrop{box, testing::make_crop(left, format)});
  face->set_eye_crop(EYE_SIDE_RIGHT, BoundingBoxCrop{box, testing::make_crop(right, format)});
  for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) face->set_eye_center({121.3, 219.6}, side);
  face->set_head_pose({1, 2, 3, 0.01f, 0.02f, 0});
  auto record = DataRecord::create_data_record(0x00, 1, 0);
  record->add_algo_data(0, format, 0, face);
  return record;
}

// An uneven crop: a brightness ramp with a dark blob off its middle, so that
// any recentring or resampling other than the plain resize shows.
cv::Mat uneven_crop(int side, int seed) {
  cv::Mat crop(side, side, CV_8UC3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double blob = std::exp(-((x - side * 0.7) * (x - side * 0.7) + (y - side * 0.3) * (y - side * 0.3)) / 20.0);
      const auto v = cv::saturate_cast<uchar>(40 + 4 * x + 2 * y + seed - 150 * blob);
      crop.at<cv::Vec3b>(y, x) = cv::Vec3b(v, static_cast<uchar>(v / 2), static_cast<uchar>(255 - v));
    }
  }
  return crop;
}

TEST(GazeStageInput, EachCropReachesTheNetworkAsStored) {
  const std::string model = test_model("gaze_formula");
  if (!fs::exists(model)) GTEST_SKIP() << "formula network not built";
  const cv::Mat left = uneven_crop(41, 0), right = uneven_crop(41, 30);
  auto record = record_with_crops(left, right, ZV_IMAGE_FORMAT_BGR);

  // The very pixels the record holds, not a copy made to the network's taste.
  auto face = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).begin()->second;
  const GazeInput_s input = to_gaze_input(*face);
  EXPECT_EQ(input.left_eye_crop.data, face->get_eye_crop(EYE_SIDE_LEFT).crop->data);
  EXPECT_EQ(input.right_eye_crop.data, face->get_eye_crop(EYE_SIDE_RIGHT).crop->data);

  // The formula reads the mean of each eye at 16 x 16: the bilinear resize
  // of the whole crop.
  const auto mean_at_16 = [](const cv::Mat& crop) {
    cv::Mat f, small;
    crop.convertTo(f, CV_32F);
    cv::resize(f, small, cv::Size(16, 16), 0, 0, cv::INTER_LINEAR);
    const cv::Scalar m = cv::mean(small);
    return (m[0] + m[1] + m[2]) / 3 / 255;
  };
  auto stage = Assessor::create_assessor(model, nullptr);
  stage->apply(record);
  const ZvPoint2d_struct p = record->get_estimation(0);
  EXPECT_NEAR(p.x, 1 + 100 * 0.01 + mean_at_16(left) + 0.5, 1e-4);
  EXPECT_NEAR(p.y, 2 + 100 * 0.02 + mean_at_16(right) - 0.5, 1e-4);
}

TEST(GazeStageInput, ANetworkTakingColourEyesRefusesGreyCrops) {
  const std::string model = test_model("gaze_formula");
  if (!fs::exists(model)) GTEST_SKIP() << "formula network not built";
  cv::Mat grey;
  cv::cvtColor(uneven_crop(41, 0), grey, cv::COLOR_BGR2GRAY);
  auto record = record_with_crops(grey, grey, ZV_IMAGE_FORMAT_Y8);
  auto stage = Assessor::create_assessor(model, nullptr);
  try {
    stage->apply(record);
    ADD_FAILURE() << "grey crops went into a network that takes three channels";
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "Invalid image format. Image dimensions and the expected input dimensions mismatch.");
  }
  EXPECT_THROW(record->get_estimation(0), ZvException);
}

// ------------------------------------------------------------ the network

std::string shipped(const char* name) { return std::string(ZOLVEX_ASSET_DIR) + "/" + name; }

// An eye as the gaze stage cuts it at 60 cm, grey in three channels: skin,
// an almond of sclera and the iris (with its pupil) `shift` network pixels
// from the centre.
cv::Mat drawn_eye(cv::Point2d shift) {
  constexpr int kBits = 8;
  const auto fixed = [](double v) { return static_cast<int>(std::lround(v * (1 << kBits))); };
  const double c = (kNetworkEye - 1) / 2.0;
  cv::Mat eye(kNetworkEye, kNetworkEye, CV_8UC1, cv::Scalar(125));
  cv::Mat almond(kNetworkEye, kNetworkEye, CV_8UC1, cv::Scalar(0));
  cv::ellipse(almond, cv::Point(fixed(c), fixed(c)), cv::Size(fixed(17), fixed(8)), 0, 0, 360, cv::Scalar(255),
              cv::FILLED, cv::LINE_AA, kBits);
  cv::Mat inside(kNetworkEye, kNetworkEye, CV_8UC1, cv::Scalar(190));
  const cv::Point at(fixed(c + shift.x), fixed(c + shift.y));
  cv::circle(inside, at, fixed(9.4), cv::Scalar(75), cv::FILLED, cv::LINE_AA, kBits);
  cv::circle(inside, at, fixed(3.1), cv::Scalar(25), cv::FILLED, cv::LINE_AA, kBits);
  // The lids cover whatever of the eyeball lies outside the almond.
  cv::Mat alpha, blended;
  almond.convertTo(alpha, CV_32F, 1.0 / 255);
  cv::Mat skin, ball;
  eye.convertTo(skin, CV_32F);
  inside.convertTo(ball, CV_32F);
  blended = skin.mul(1 - alpha) + ball.mul(alpha);
  blended.convertTo(eye, CV_8U);
  cv::cvtColor(eye, eye, cv::COLOR_GRAY2BGR);
  return eye;
}

struct Pose {
  cv::Vec3d t_mm;
  cv::Vec3d rvec;
};

ZvPoint2d_struct network_gaze(GazeDLAssessor& gaze, const Pose& pose, cv::Point2d leftShift, cv::Point2d rightShift) {
  GazeInput_s input;
  input.left_eye_crop = drawn_eye(leftShift);
  input.right_eye_crop = drawn_eye(rightShift);
  input.head_pose = {static_cast<float>(pose.t_mm[0]), static_cast<float>(pose.t_mm[1]),
                     static_cast<float>(pose.t_mm[2]), static_cast<float>(pose.rvec[0]),
                     static_cast<float>(pose.rvec[1]), static_cast<float>(pose.rvec[2])};
  return gaze.estimate(input);
}

// Where the head's forward axis, from behind each eye's corner midpoint,
// meets the camera's z = 0 plane; the mean of both eyes, in cm. The face
// model's eye midpoints and an iris 10.39 mm in front of the eye's centre.
cv::Point2d straight_ahead_cm(const Pose& pose) {
  cv::Matx33d r;
  cv::Rodrigues(pose.rvec, r);
  const cv::Vec3d forward = r * cv::Vec3d(0, 0, -1);
  const double irisDepth = std::sqrt(12.0 * 12.0 - 6.0 * 6.0);
  cv::Point2d sum;
  for (double side : {-1.0, 1.0}) {
    const cv::Vec3d ball = r * cv::Vec3d(32.5 * side, -35, 27.5) + pose.t_mm - irisDepth * forward;
    const cv::Vec3d hit = ball - (ball[2] / forward[2]) * forward;
    sum += cv::Point2d(hit[0], hit[1]);
  }
  return sum / 20.0;
}

class ShippedGazeNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(shipped("estimation_model_a"))) GTEST_SKIP() << "gaze network not built";
    gaze_ = std::make_unique<GazeDLAssessor>(dl_assessment::DLAssessmentFactory::get_assessor_from_file(
        shipped("estimation_model_a"), ZV_DELEGATE_FROM_METADATA));
  }
  std::unique_ptr<GazeDLAssessor> gaze_;
};

TEST_F(ShippedGazeNetwork, CentredIrisesFollowTheHeadsForwardAxis) {
  const Pose poses[] = {{{0, 70, 600}, {0, 0, 0}},
                        {{-40, 60, 550}, {0.1, -0.2, 0.05}},
                        {{30, 90, 700}, {-0.15, 0.1, -0.1}},
                        {{0, 70, 600}, {1e-9, 0, 0}}};
  for (const Pose& pose : poses) {
    SCOPED_TRACE(::testing::Message() << pose.t_mm << " " << pose.rvec);
    const ZvPoint2d_struct p = network_gaze(*gaze_, pose, {0, 0}, {0, 0});
    const cv::Point2d want = straight_ahead_cm(pose);
    EXPECT_NEAR(p.x, want.x, 0.2);
    EXPECT_NEAR(p.y, want.y, 0.2);
  }
}

TEST_F(ShippedGazeNetwork, AnIrisOffCentreTurnsTheGazeItsWay) {
  // Head facing the camera at 60 cm: the eye image spans 0.315 of the face
  // model's 140 mm width (as seen from its jaw, 80 mm behind the nose tip)
  // at the eyes' depth, 64 pixels; the eye turns by asin(shift / 10.39 mm)
  // about its centre 10.39 mm behind the iris.
  const Pose pose{{0, 70, 600}, {0, 0, 0}};
  const double eyeDepth = 627.5;
  const double mmPerPixel = 0.315 * 140 / 680 * eyeDepth / kNetworkEye;
  const cv::Point2d ahead = straight_ahead_cm(pose);
  for (const cv::Point2d shift : {cv::Point2d(4, 0), cv::Point2d(-4, 0), cv::Point2d(0, 3), cv::Point2d(-3, -2)}) {
    SCOPED_TRACE(::testing::Message() << shift);
    const ZvPoint2d_struct p = network_gaze(*gaze_, pose, shift, shift);
    const cv::Point2d turn = shift * mmPerPixel / std::sqrt(108.0);
    const double tangent = 1 / std::sqrt(1 - turn.dot(turn));
    const double reach = (eyeDepth + std::sqrt(108.0)) / 10;
    // The iris is found a little towards the almond's centre: within 10 %
    // across; up and down, where the lids cover its top and bottom, within 30 %.
    const cv::Point2d want = reach * turn * tangent;
    std::printf("iris shifted (%+.0f, %+.0f) px: gaze moved (%+.2f, %+.2f) cm, the eye's turn (%+.2f, %+.2f) cm\n",
                shift.x, shift.y, p.x - ahead.x, p.y - ahead.y, want.x, want.y);
    EXPECT_NEAR(p.x - ahead.x, want.x, 0.1 * std::abs(want.x) + 0.2);
    EXPECT_NEAR(p.y - ahead.y, want.y, 0.3 * std::abs(want.y) + 0.2);
  }
}

TEST_F(ShippedGazeNetwork, FlatOrDarkEyesGiveAFinitePoint) {
  for (const double grey : {0.0, 128.0, 255.0}) {
    GazeInput_s input;
    input.left_eye_crop = cv::Mat(kNetworkEye, kNetworkEye, CV_8UC3, cv::Scalar::all(grey));
    input.right_eye_crop = cv::Mat(kNetworkEye, kNetworkEye, CV_8UC3, cv::Scalar::all(grey));
    input.head_pose = {0, 70, 600, 0, 0, 0};
    const ZvPoint2d_struct p = gaze_->estimate(input);
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << grey;
  }
  const Pose pose{{0, 70, 600}, {0, 0, 0}};
  const ZvPoint2d_struct far = network_gaze(*gaze_, pose, {25, 0}, {25, 25});  // past the eyeball's edge
  EXPECT_TRUE(std::isfinite(far.x) && std::isfinite(far.y));
}

// ------------------------------------------------------------ on a scene

struct SceneGaze {
  cv::Point2d raw_cm;     // the gaze estimate (camera-relative, cm)
  cv::Point2d target_cm;  // the target, in the same frame
};

// Runs the gaze estimator over every frame of the scene; frames it refuses
// fail the test.
std::vector<SceneGaze> gaze_over_scene(const fs::path& scene) {
  std::ifstream in(scene / "oracle.json");
  const json oracle = json::parse(in);
  const json& k = oracle["intrinsics"];
  ZvIntrinsics_struct intrinsics = centred_pinhole(k["width"].get<int>(), k["height"].get<int>(), k["fx"].get<float>());
  ::setenv("ZLD_SCRIPT", (scene / "script.json").c_str(), 1);
  auto estimator = Estimator::create_estimator(0x00, ZOLVEX_ASSET_DIR, nullptr);
  std::vector<SceneGaze> out;
  for (const json& frame : oracle["frames"]) {
    const std::uint64_t index = frame["index"].get<std::uint64_t>();
    // As a colour camera gives them: the shipped network takes colour eyes.
    cv::Mat bgr = cv::imread((scene / frame["image"].get<std::string>()).string(), cv::IMREAD_COLOR);
    EXPECT_FALSE(bgr.empty()) << index;
    if (bgr.empty()) continue;
    ZvImage_struct image{static_cast<std::uint32_t>(bgr.cols), static_cast<std::uint32_t>(bgr.rows), bgr.data,
                         ZV_IMAGE_FORMAT_BGR, static_cast<double>(index)};
    auto record = DataRecord::create_data_record(0x00, 1, index);
    record->set_image_data(0, ZV_IMAGE_FORMAT_BGR,
                           ImageData::create_image(&image, intrinsics, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
    try {
      estimator->estimate(record);
    } catch (const ZvException& e) {
      ADD_FAILURE() << "frame " << index << ": " << e.what();
      continue;
    }
    const ZvPoint2d_struct p = record->get_estimation(0);
    const json& target = frame["faces"][0]["eyes"][0]["target_camera_mm"];
    out.push_back({{p.x, p.y}, {target[0].get<double>() / 10, target[1].get<double>() / 10}});
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// gaze_still: frames 0-8 the head still, the eyes on a 3 x 3 grid of
// targets (row by row); frames 9-14 the eyes on the display's centre while
// the head moves and turns.
class GazeOnRenderedEyes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path scene = fs::path(SCENE_DIR) / "gaze_still";
    if (!fs::exists(scene / "oracle.json") || !fs::exists(shipped("estimation_model_a"))) return;
    frames_ = gaze_over_scene(scene);
  }
  void SetUp() override {
    if (frames_.empty() && !HasFailure()) GTEST_SKIP() << "scene gaze_still or the gaze network not built";
    ASSERT_EQ(frames_.size(), 15u);
  }
  static std::vector<SceneGaze> frames_;
};
std::vector<SceneGaze> GazeOnRenderedEyes::frames_;

TEST_F(GazeOnRenderedEyes, EveryFrameGivesAFinitePoint) {
  for (const SceneGaze& f : frames_) EXPECT_TRUE(std::isfinite(f.raw_cm.x) && std::isfinite(f.raw_cm.y));
}

TEST_F(GazeOnRenderedEyes, WithTheHeadStillTheGazeFollowsTheTargets) {
  const auto at = [&](int row, int column) { return frames_[static_cast<std::size_t>(3 * row + column)]; };
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j + 1 < 3; ++j) {
      SCOPED_TRACE(::testing::Message() << "row/column " << i << ", step " << j);
      // 13.25 cm between columns, 7.75 cm between rows: within a third.
      const double across = at(i, j + 1).raw_cm.x - at(i, j).raw_cm.x;
      const double down = at(j + 1, i).raw_cm.y - at(j, i).raw_cm.y;
      EXPECT_NEAR(across, at(i, j + 1).target_cm.x - at(i, j).target_cm.x, 13.25 / 3);
      EXPECT_NEAR(down, at(j + 1, i).target_cm.y - at(j, i).target_cm.y, 7.75 / 3);
    }
  }
  std::vector<double> errors;
  for (int k = 0; k < 9; ++k) errors.push_back(cv::norm(frames_[k].raw_cm - frames_[k].target_cm));
  // Lids that follow the eye hide part of its vertical turn from the crop.
  EXPECT_LE(median(errors), 2.5);
}

// The network places the iris against the eye's opening, which a turned head
// shows foreshortened: a few centimetres more than the eye corners gave.
TEST_F(GazeOnRenderedEyes, WithTheEyesOnOneTargetTheHeadMayMove) {
  const cv::Point2d target = frames_[4].target_cm;
  for (std::size_t k = 9; k < frames_.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "frame " << k);
    EXPECT_LE(cv::norm(frames_[k].raw_cm - target), 5.0) << frames_[k].raw_cm;
    EXPECT_LE(cv::norm(frames_[k].raw_cm - frames_[4].raw_cm), 5.0) << frames_[k].raw_cm;
  }
}

}  // namespace
}  // namespace zolvex
