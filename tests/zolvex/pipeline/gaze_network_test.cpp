// The shipped gaze network and the eye images the gaze stage feeds it: the
// eye image's sub-pixel centring, the network's geometry on drawn eyes, and
// the whole gaze estimator on a rendered-eye scene.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// Weighted centre of the pixels above `floor`, in pixel indices.
cv::Point2d bright_centre(const cv::Mat& grey, double floor) {
  double sum = 0, sx = 0, sy = 0;
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      const double w = std::max(0.0, static_cast<double>(grey.at<uchar>(y, x)) - floor);
      sum += w, sx += w * x, sy += w * y;
    }
  }
  return {sx / sum, sy / sum};
}

// A dark background with a bright blob centred at `at` (crop pixel indices).
cv::Mat blob_crop(int size, cv::Point2d at) {
  cv::Mat crop(size, size, CV_8UC1);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double r2 = (x - at.x) * (x - at.x) + (y - at.y) * (y - at.y);
      crop.at<uchar>(y, x) = cv::saturate_cast<uchar>(20 + 200 * std::exp(-r2 / (2 * 3.0 * 3.0)));
    }
  }
  return crop;
}

TEST(GazeEyeImage, CentresTheEyeToAFractionOfAPixel) {
  // The box is cut on whole pixels; the eye centre lies between them.
  const ZvBoundingBox_struct box{100, 200, 41, 41};
  const struct {
    cv::Point2d centre;  // image pixels
  } cases[] = {{{121.3, 219.6}}, {{118.9, 221.45}}, {{120.0, 220.0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.centre);
    const cv::Mat crop = blob_crop(41, {c.centre.x - box.x, c.centre.y - box.y});
    const ZvPoint2d_struct centre{c.centre.x, c.centre.y};
    const cv::Mat image = gaze_eye_image(crop, box, &centre, {kNetworkEye, kNetworkEye, 1});
    ASSERT_EQ(image.size(), cv::Size(kNetworkEye, kNetworkEye));
    const cv::Point2d seen = bright_centre(image, 20);
    EXPECT_NEAR(seen.x, (kNetworkEye - 1) / 2.0, 0.05);
    EXPECT_NEAR(seen.y, (kNetworkEye - 1) / 2.0, 0.05);
  }
}

// The box is cut to whole pixels from a side the network relates to
// millimetres: the eye image keeps that side's scale, not the cut one's
// (a 41-pixel cut of a 41.8-pixel side would make every offset 2 % longer).
TEST(GazeEyeImage, KeepsTheScaleOfTheSideBeforeTheCut) {
  const ZvBoundingBox_struct box{100, 200, 41, 41};
  const ZvPoint2d_struct centre{120, 220};
  const cv::Point2d offset(7, -5);  // crop pixels from the eye centre
  const cv::Mat crop = blob_crop(41, {20 + offset.x, 20 + offset.y});
  const struct {
    double side;   // passed
    double scale;  // crop pixels per network pixel expected
  } cases[] = {{41.8, 41.8 / kNetworkEye}, {41.0, 41.0 / kNetworkEye}, {0, 41.0 / kNetworkEye},
               {43.5, 41.0 / kNetworkEye}};  // more than a pixel off: not this crop's side
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "side " << c.side);
    const cv::Mat image = gaze_eye_image(crop, box, &centre, {kNetworkEye, kNetworkEye, 1}, c.side);
    const cv::Point2d seen = bright_centre(image, 20) - cv::Point2d((kNetworkEye - 1) / 2.0, (kNetworkEye - 1) / 2.0);
    EXPECT_NEAR(seen.x, offset.x / c.scale, 0.05);
    EXPECT_NEAR(seen.y, offset.y / c.scale, 0.05);
  }

  // The stage takes the side from the face box and the eye-box share.
  auto face = AlgoProcessedData::create_algo_processed_data();
  face->set_face_bounding_box(ZvBoundingBox_struct{60, 150, 167.2, 167.2});
  face->set_eye_bounding_box_props(EyeBoundingBoxesProps{{36, 39, 42, 45}, 0.25});
  for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
    face->set_eye_crop(side, BoundingBoxCrop{box, testing::make_crop(crop, ZV_IMAGE_FORMAT_Y8)});
    face->set_eye_center(centre, side);
  }
  const EyeImageShape shape{kNetworkEye, kNetworkEye, 1};
  const GazeInput_s input = to_gaze_input(*face, shape, shape);
  const cv::Point2d seen =
      bright_centre(input.left_eye_crop, 20) - cv::Point2d((kNetworkEye - 1) / 2.0, (kNetworkEye - 1) / 2.0);
  EXPECT_NEAR(seen.x, offset.x * kNetworkEye / 41.8, 0.05);
}

TEST(GazeEyeImage, WithoutAUsableCentreItIsAPlainResize) {
  const ZvBoundingBox_struct box{10, 10, 40, 40};
  const cv::Mat crop = blob_crop(40, {25.2, 14.7});
  cv::Mat resized;
  cv::resize(crop, resized, cv::Size(32, 32), 0, 0, cv::INTER_LINEAR);
  const ZvPoint2d_struct farOff{10 + 19.5 + 9, 10 + 19.5};  // moved after the cut
  for (const ZvPoint2d_struct* centre : {static_cast<const ZvPoint2d_struct*>(nullptr), &farOff}) {
    const cv::Mat image = gaze_eye_image(crop, box, centre, {32, 32, 1});
    EXPECT_LE(cv::norm(image, resized, cv::NORM_INF), 1.0);
  }
}

TEST(GazeEyeImage, TakesTheNetworksChannelsAndLeavesUnknownShapesAlone) {
  const cv::Mat bgr(20, 20, CV_8UC3, cv::Scalar(10, 100, 200));
  const cv::Mat grey(20, 20, CV_8UC1, cv::Scalar(77));
  const ZvBoundingBox_struct box{0, 0, 20, 20};
  const cv::Mat toGrey = gaze_eye_image(bgr, box, nullptr, {16, 16, 1});
  EXPECT_EQ(toGrey.channels(), 1);
  EXPECT_NEAR(toGrey.at<uchar>(8, 8), 0.114 * 10 + 0.587 * 100 + 0.299 * 200, 1.0);
  const cv::Mat toBgr = gaze_eye_image(grey, box, nullptr, {16, 16, 3});
  EXPECT_EQ(toBgr.channels(), 3);
  EXPECT_EQ(toBgr.at<cv::Vec3b>(3, 3), cv::Vec3b(77, 77, 77));
  // A network that names no size gets the crop itself, and refuses it if it must.
  EXPECT_EQ(gaze_eye_image(bgr, box, nullptr, {}).data, bgr.data);
}

// ------------------------------------------------------------ the network

std::string shipped(const char* name) { return std::string(ZOLVEX_ASSET_DIR) + "/" + name; }

// A grey eye as the gaze stage cuts it at 60 cm: skin, an almond of sclera
// and the iris (with its pupil) `shift` network pixels from the centre.
cv::Mat drawn_eye(cv::Point2d shift) {
  constexpr int kBits = 8;
  const auto fixed = [](double v) { return static_cast<int>(std::lround(v * (1 << kBits))); };
  const double c = (kNetworkEye - 1) / 2.0;
  cv::Mat eye(kNetworkEye, kNetworkEye, CV_8UC1, cv::Scalar(125));
  cv::ellipse(eye, cv::Point(fixed(c), fixed(c)), cv::Size(fixed(17), fixed(8)), 0, 0, 360, cv::Scalar(190), cv::FILLED,
              cv::LINE_AA, kBits);
  const cv::Point at(fixed(c + shift.x), fixed(c + shift.y));
  cv::circle(eye, at, fixed(9.4), cv::Scalar(75), cv::FILLED, cv::LINE_AA, kBits);
  cv::circle(eye, at, fixed(3.1), cv::Scalar(25), cv::FILLED, cv::LINE_AA, kBits);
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
    // The iris is found a little towards the almond's centre: within 10 %.
    const cv::Point2d want = reach * turn * tangent;
    EXPECT_NEAR(p.x - ahead.x, want.x, 0.1 * std::abs(want.x) + 0.2);
    EXPECT_NEAR(p.y - ahead.y, want.y, 0.1 * std::abs(want.y) + 0.2);
  }
}

TEST_F(ShippedGazeNetwork, FlatOrDarkEyesGiveAFinitePoint) {
  for (const double grey : {0.0, 128.0, 255.0}) {
    GazeInput_s input;
    input.left_eye_crop = cv::Mat(kNetworkEye, kNetworkEye, CV_8UC1, grey);
    input.right_eye_crop = cv::Mat(kNetworkEye, kNetworkEye, CV_8UC1, grey);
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
    cv::Mat grey = cv::imread((scene / frame["image"].get<std::string>()).string(), cv::IMREAD_GRAYSCALE);
    EXPECT_FALSE(grey.empty()) << index;
    if (grey.empty()) continue;
    ZvImage_struct image{static_cast<std::uint32_t>(grey.cols), static_cast<std::uint32_t>(grey.rows), grey.data,
                         ZV_IMAGE_FORMAT_Y8, static_cast<double>(index)};
    auto record = DataRecord::create_data_record(0x00, 1, index);
    record->set_image_data(0, ZV_IMAGE_FORMAT_Y8,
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
  EXPECT_LE(median(errors), 2.0);
}

TEST_F(GazeOnRenderedEyes, WithTheEyesOnOneTargetTheHeadMayMove) {
  const cv::Point2d target = frames_[4].target_cm;
  for (std::size_t k = 9; k < frames_.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "frame " << k);
    EXPECT_LE(cv::norm(frames_[k].raw_cm - target), 3.0) << frames_[k].raw_cm;
    EXPECT_LE(cv::norm(frames_[k].raw_cm - frames_[4].raw_cm), 3.0) << frames_[k].raw_cm;
  }
}

}  // namespace
}  // namespace zolvex
