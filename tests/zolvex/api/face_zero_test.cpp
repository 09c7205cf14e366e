// The places that read face 0 (the flat pupil getter, the epipolar check,
// triangulation) answer on a real photograph found by the mesh landmark back
// end, which numbers the only face 0.

#include <zolvex/zolvex.h>
#include <zolvex/zv_api.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"

namespace zolvex {
namespace {

constexpr ZvImageFormat_enum kY8 = ZV_IMAGE_FORMAT_Y8;
// The second camera sees the face this many pixels further left.
constexpr int kDisparityPx = 12;

ZvIntrinsics_struct camera(int width, int height) {
  ZvIntrinsics_struct k{};
  const float f = 500.0f;
  const float m[9] = {f, 0, width / 2.0f, 0, f, height / 2.0f, 0, 0, 1};
  std::copy(m, m + 9, k.camera_matrix);
  k.width = width;
  k.height = height;
  return k;
}

class FaceZero : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZLD_BACKEND", "mesh", 1);
    ::unsetenv("ZLD_SCRIPT");
    if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
    const cv::Mat photo = cv::imread(LANDMARK_TEST_DATA "/astronaut_face.jpg", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(photo.empty());
    // Two cameras side by side: the same photograph, shifted.
    for (int view = 0; view < 2; ++view) {
      cv::Mat canvas(320, 384, CV_8UC1, cv::Scalar(128));
      photo.copyTo(canvas(cv::Rect(64 - view * kDisparityPx, 32, photo.cols, photo.rows)));
      views_[view] = canvas;
    }
    // Camera 1 sits 60 mm right of camera 0 (camera-0 points into camera 1's: X - C).
    extrinsics_.rotation[0] = extrinsics_.rotation[4] = extrinsics_.rotation[8] = 1.0f;
    extrinsics_.translation[0] = -60.0f;
  }
  void TearDown() override { ::unsetenv("ZLD_BACKEND"); }

  ZvImage_struct image(int view) const {
    return ZvImage_struct{static_cast<std::uint32_t>(views_[view].cols), static_cast<std::uint32_t>(views_[view].rows),
                          views_[view].data, kY8, 40.0 * view};
  }

  cv::Mat views_[2];
  ZvExtrinsics_struct extrinsics_{};
};

TEST_F(FaceZero, FlatPupilAndEpipolarReadersAnswer) {
  ZvContext_struct* ctx = nullptr;
  ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &ctx), ZV_STATUS_SUCCESS);
  const ZvDetectionEstimatorConfig_struct settings{2, 1};
  ZvEstimator_struct* est = nullptr;
  ASSERT_EQ(zv_create_estimator(ctx, 0x40, reinterpret_cast<const ZvEstimatorConfig_struct*>(&settings), &est),
            ZV_STATUS_SUCCESS);
  ZvInput_struct* in = nullptr;
  ZvEstimatorData_struct* out = nullptr;
  ASSERT_EQ(zv_create_input(ctx, est, 2, &in), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_create_output(ctx, est, 2, &out), ZV_STATUS_SUCCESS);
  for (uint32_t view = 0; view < 2; ++view) {
    const ZvImage_struct picture = image(static_cast<int>(view));
    ASSERT_EQ(zv_set_image(in, view, &picture, camera(views_[view].cols, views_[view].rows),
                           view == 0 ? extrinsics_ : ZvExtrinsics_struct{}, ZV_DEVICE_ORIENTATION_NONE, false),
              ZV_STATUS_SUCCESS);
  }
  ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS);

  ZvPoint2d_struct pupils[2][2]{};
  for (uint32_t view = 0; view < 2; ++view) {
    SCOPED_TRACE(view);
    uint32_t id = 99;
    ASSERT_EQ(zv_get_detected_face_ids(out, kY8, view, &id), ZV_STATUS_SUCCESS);
    EXPECT_EQ(id, 0u);
    float confidence[2] = {-1, -1};
    ASSERT_EQ(zv_get_pupil_location(out, kY8, view, &pupils[view][0], &confidence[0], &pupils[view][1],
                                    &confidence[1]),
              ZV_STATUS_SUCCESS);
    EXPECT_NEAR(pupils[view][0].x, 64 - view * kDisparityPx + 107.5, 15.0) << "inside the first eye";
  }
  // Lines through each pupil (y = const): the check runs on face 0 of both.
  auto through = [](const ZvPoint2d_struct& p, float line[3]) {
    line[0] = 0;
    line[1] = 1;
    line[2] = static_cast<float>(-p.y);
  };
  float a0[3], a1[3], b0[3], b1[3];
  through(pupils[0][0], a0);
  through(pupils[0][1], a1);
  through(pupils[1][0], b0);
  through(pupils[1][1], b1);
  EXPECT_EQ(zv_validate_epipolar_lines(out, kY8, 0, 1, a0, a1, b0, b1), ZV_STATUS_SUCCESS);
  zv_release_context(ctx);
}

TEST_F(FaceZero, TriangulationAnswers) {
  ZolvexContext context;
  FaceDetectorConfig config;
  config.set_max_number_of_sources(2);
  config.set_max_num_of_faces(1);
  FaceDetector faces(context, config, ZOLVEX_ASSET_DIR);
  Triangulation triangulation(context, TriangulationConfig());
  common::ZvVector<Image> images;
  for (int view = 0; view < 2; ++view) {
    Image picture{};
    picture.image = image(view);
    picture.intrinsics = camera(views_[view].cols, views_[view].rows);
    if (view == 0) picture.extrinsics = extrinsics_;
    images.push_back(picture);
  }
  FaceDetectorData found = faces.estimate(images);
  const TriangulationData triangulated = triangulation.estimate(found);
  const auto eyes = triangulated.get_3d_eye_center(0, 0, kY8);
  ASSERT_EQ(eyes.size(), 2u);
  // 60 mm baseline, 12 px disparity at f = 500: 2.5 m away.
  for (const ZvPoint3d_struct& eye : eyes) EXPECT_NEAR(eye.z, 2500.0, 250.0);
}

// A face that fills a small grey frame, given to an estimator that may report
// three faces, as Y8 and as BGR: on every frame one face, face 0, with both
// eyes open (the frame is not refused as a blink). The preprocessing kind
// runs every stage before gaze; the shipped gaze network takes colour eyes,
// so a gaze kind refuses Y8 frames with status 3 by design.
TEST(OneFaceFillingTheFrame, IsFaceZeroAloneWithOpenEyesAsY8AndAsBgr) {
  ::setenv("ZLD_BACKEND", "mesh", 1);
  ::unsetenv("ZLD_SCRIPT");
  if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
  const cv::Mat grey = cv::imread(LANDMARK_TEST_DATA "/grey_face_150.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(grey.empty());
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  for (const auto& [format, pixels] : {std::pair{ZV_IMAGE_FORMAT_Y8, grey}, std::pair{ZV_IMAGE_FORMAT_BGR, bgr}}) {
    SCOPED_TRACE(format);
    ZvContext_struct* ctx = nullptr;
    ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &ctx), ZV_STATUS_SUCCESS);
    const ZvEstimatorConfig_struct settings{nullptr, 1, 3, 0, 0};
    ZvEstimator_struct* est = nullptr;
    ZvInput_struct* in = nullptr;
    ZvEstimatorData_struct* out = nullptr;
    ASSERT_EQ(zv_create_estimator(ctx, 0x50, &settings, &est), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_create_input(ctx, est, 1, &in), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_create_output(ctx, est, 1, &out), ZV_STATUS_SUCCESS);
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      const ZvImage_struct picture{static_cast<std::uint32_t>(pixels.cols), static_cast<std::uint32_t>(pixels.rows),
                                   pixels.data, format, 40.0 * frame};
      ASSERT_EQ(zv_set_image(in, 0, &picture, camera(pixels.cols, pixels.rows), ZvExtrinsics_struct{},
                             ZV_DEVICE_ORIENTATION_NONE, false),
                ZV_STATUS_SUCCESS);
      EXPECT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS) << "not refused as a blink";
      int32_t count = 0;
      ASSERT_EQ(zv_get_number_of_detected_faces(out, format, 0, &count), ZV_STATUS_SUCCESS);
      ASSERT_EQ(count, 1);
      uint32_t id = 99;
      ASSERT_EQ(zv_get_detected_face_ids(out, format, 0, &id), ZV_STATUS_SUCCESS);
      EXPECT_EQ(id, 0u);
      double left = -1, right = -1;
      ASSERT_EQ(zv_get_blink_probability(out, format, 0, 0, &left, &right), ZV_STATUS_SUCCESS);
      EXPECT_LT(left, 0.5);
      EXPECT_LT(right, 0.5);
    }
    zv_release_context(ctx);
  }
  ::unsetenv("ZLD_BACKEND");
}

}  // namespace
}  // namespace zolvex
