// The posed face model with its 3-D eye centres, triangulation of known
// points for a parallel and a rotated rig, and the two triangulating stages.

#include "zolvex/pipeline/landmarks_3d.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "stage_test_util.h"
#include "support/tempDir.h"

namespace zolvex {
namespace {

using testing::camera_image;
using testing::pinhole;
using testing::thrown_by;

// Checks the stages that turn 2-D face data into 3-D points. The first is the head-pose stage,
// which poses a fixed 68-point face model and reports eye centres. The others are the stand-alone
// triangulation routine on a parallel and a rotated camera pair, and two record stages that
// triangulate matching faces seen by two sources. rig narrows a double rotation matrix (row-major,
// as cv::Matx stores it) and a translation into the float arrays of the extrinsics struct. observe
// then projects known camera-0 points into both cameras with OpenCV to get exact pixel pairs, so
// each result can be compared with the points that produced it.
ZvExtrinsics_struct rig(const cv::Matx33d& r, const cv::Vec3d& t) {
  ZvExtrinsics_struct e{};
  for (int i = 0; i < 9; ++i) e.rotation[i] = static_cast<float>(r.val[i]);
  for (int i = 0; i < 3; ++i) e.translation[i] = static_cast<float>(t[i]);
  return e;
}

// Identity rotation with translation (-60, 0, 0): a camera-0 point X sits at X - 60 in camera 1, a
// 60-unit baseline along x.
const ZvExtrinsics_struct kParallel = rig(cv::Matx33d::eye(), {-60, 0, 0});
// Ten degrees about y through Rodrigues, the same baseline plus 5 along z; the lambda runs at once
// so the constant is built in one expression.
const ZvExtrinsics_struct kRotated = [] {
  cv::Matx33d r;
  cv::Rodrigues(cv::Vec3d(0, 10 * CV_PI / 180, 0), r);
  return rig(r, {-60, 0, 5});
}();

// Pixels of camera-0 points in camera 0 and in camera 1 (rt: 0 -> 1).
std::pair<std::vector<ZvPoint2d_struct>, std::vector<ZvPoint2d_struct>> observe(
    const std::vector<cv::Point3d>& points, const ZvExtrinsics_struct& rt) {
  const ZvIntrinsics_struct k = pinhole();
  // The matrix wraps the float array without copying; const_cast is there only because this
  // cv::Mat constructor takes a non-const pointer, and k lives until the function returns.
  const cv::Mat K(3, 3, CV_32F, const_cast<float*>(k.camera_matrix));
  cv::Mat r(3, 3, CV_32F, const_cast<float*>(rt.rotation));
  cv::Mat rvec;
  // projectPoints wants a rotation vector, so the stored matrix is converted first.
  cv::Rodrigues(r, rvec);
  const cv::Mat t(3, 1, CV_32F, const_cast<float*>(rt.translation));
  std::vector<cv::Point2d> in0, in1;
  // Camera 0 is the reference frame, so it gets zero rotation and translation; neither projection
  // uses distortion coefficients.
  cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, cv::noArray(), in0);
  cv::projectPoints(points, rvec, t, K, cv::noArray(), in1);
  std::pair<std::vector<ZvPoint2d_struct>, std::vector<ZvPoint2d_struct>> out;
  // Index i in both outputs is the same 3-D point, so the pairs can be triangulated as they stand.
  for (std::size_t i = 0; i < points.size(); ++i) {
    out.first.push_back({in0[i].x, in0[i].y});
    out.second.push_back({in1[i].x, in1[i].y});
  }
  return out;
}

// A tolerance of 0 demands exact equality, as used for the unposed model below.
void expect_point(const ZvPoint3d_struct& got, double x, double y, double z, double tolerance) {
  EXPECT_NEAR(got.x, x, tolerance);
  EXPECT_NEAR(got.y, y, tolerance);
  EXPECT_NEAR(got.z, z, tolerance);
}

TEST(Landmarks3D, PosesTheModelWithEachFacesHeadPose) {
  auto stage = Landmarks3DDataAction::create_3d_landmarks_data_action(ZOLVEX_ASSET_DIR);
  EXPECT_EQ(stage->get_name(), "3D_eye_localization");
  // The expected model is loaded on its own from the same assets and detector type, so the stage's
  // copy can be compared with it.
  const PnpAlgorithm model(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  const cv::Mat expectedModel = model.face_model();

  auto record = DataRecord::create_data_record(2, 5);
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR, camera_image(pinhole()));
  record->set_image_data(1, ZV_IMAGE_FORMAT_BGR, camera_image(pinhole()));
  auto still = AlgoProcessedData::create_algo_processed_data();
  // A zero head pose leaves the model unmoved, so face 0's landmarks must equal the model exactly
  // and its eye centres must match at tolerance 0.
  still->set_head_pose({0, 0, 0, 0, 0, 0});
  auto turned = AlgoProcessedData::create_algo_processed_data();
  // Translation (20, -10, 550) with a small rotation; the eye centres expected below lie near that
  // depth, at about 567 and 580.
  turned->set_head_pose({20, -10, 550, 0.1f, -0.2f, 0.05f});
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0, still);
  // Face id 3 on source 1 shows that faces other than face 0 of source 0 are posed too.
  record->add_algo_data(1, ZV_IMAGE_FORMAT_BGR, 3, turned);
  stage->apply(record);

  const auto points = still->get_3d_landmarks();
  ASSERT_EQ(points.size(), 68u);
  for (int i = 0; i < 68; ++i) {
    EXPECT_EQ(points[i].x, expectedModel.at<float>(i, 0));
    EXPECT_EQ(points[i].z, expectedModel.at<float>(i, 2));
  }
  expect_point(still->get_3D_eye_center(EYE_SIDE_LEFT), -32.5, -35, 27.5, 0);
  expect_point(still->get_3D_eye_center(EYE_SIDE_RIGHT), 32.5, -35, 27.5, 0);
  expect_point(turned->get_3D_eye_center(EYE_SIDE_LEFT), -15.1127, -48.9323, 566.9961, 1e-3);
  expect_point(turned->get_3D_eye_center(EYE_SIDE_RIGHT), 48.5120, -46.3579, 580.0444, 1e-3);

  const tarsin::testing::TempDir dir("landmarks3d-dump");
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  const auto lines = testing::read_lines(dir / "3D_eye_localization.csv");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "record_id,source_id,format,face_id,left_eye_x,left_eye_y,left_eye_z,right_eye_x,right_eye_y,"
            "                     right_eye_z");
  // The data row starts with record id 5, then face 0 of source 0 (source, format and face id all
  // 0), its left eye (-32.5, -35, 27.5) and the start of its right eye.
  EXPECT_EQ(lines[1].substr(0, 30), "5,0,0,0,-32.5,-35,27.5,32.5,-3");
  EXPECT_EQ(testing::split_fields(lines[1]).size(), 1u + 2 * 9) << "nine fields per face";
}

TEST(Triangulation, RecoversKnownPointsForParallelAndRotatedRigs) {
  const std::vector<cv::Point3d> points = {{10, 20, 500}, {-30, -15, 650}, {0, 0, 400}};
  const TriangulationAlgorithm algorithm;
  // Disparity rule: depth = fx * baseline / disparity = 600 * 60 / 72.
  const auto direct = algorithm.calc_triangulation({{332, 264}}, {{260, 264}}, pinhole(), pinhole(), kParallel);
  // The disparity 332 - 260 = 72 gives depth 500; with the principal point at (320, 240), x = (332
  // - 320) * 500 / 600 = 10 and y = (264 - 240) * 500 / 600 = 20.
  ASSERT_EQ(direct.size(), 1u);
  expect_point(direct[0], 10, 20, 500, 1e-4);

  // The same three points go through both rigs; the rotated rig is allowed a larger error.
  const struct {
    const char* name;
    ZvExtrinsics_struct rt;
    double tolerance;
  } kRigs[] = {{"parallel", kParallel, 1e-4}, {"rotated", kRotated, 2e-3}};
  for (const auto& rig : kRigs) {
    SCOPED_TRACE(rig.name);
    // The pixels are exact projections, so any difference from the points comes from the
    // computation alone.
    const auto [in0, in1] = observe(points, rig.rt);
    const auto got = algorithm.calc_triangulation(in0, in1, pinhole(), pinhole(), rig.rt);
    ASSERT_EQ(got.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) expect_point(got[i], points[i].x, points[i].y, points[i].z, rig.tolerance);
  }
}

TEST(Triangulation, PointsAtInfinityFail) {
  // No disparity in a parallel rig: the rays never meet.
  const auto t = thrown_by(
      [] { TriangulationAlgorithm().calc_triangulation({{320, 240}}, {{320, 240}}, pinhole(), pinhole(), kParallel); });
  // Rays that never meet surface as status FAILURE with a fixed message, not as a point far away.
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
  EXPECT_EQ(t.message, "Triangulation failed");
}

// Two sources seeing the points of pose B; faces hold the 2-D results.
struct StereoRecord {
  // Shared so the stage under test and the test see the same record.
  std::shared_ptr<DataRecord> record;
  std::vector<ZvPoint3d_struct> eyes;  // camera-0 frame
};

// Every listed face id of a source gets the same projected pixels. The extrinsics go on the two
// images independently of those pixels, so a caller picks which source carries the transform.
StereoRecord stereo_record(const ZvExtrinsics_struct& rtOnSource0, const ZvExtrinsics_struct& rtOnSource1,
                           std::vector<uint32_t> ids0, std::vector<uint32_t> ids1) {
  const PnpAlgorithm model(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  // The same pose as the turned face of the first test, so triangulated eyes should land near its
  // eye centres, at depths of about 567 and 580.
  const cv::Mat posed = model.calc_3d_landmarks({20, -10, 550, 0.1f, -0.2f, 0.05f});
  std::vector<cv::Point3d> points;
  for (int i = 0; i < 68; ++i) points.emplace_back(posed.at<float>(i, 0), posed.at<float>(i, 1), posed.at<float>(i, 2));
  // The pixels always come from kParallel, whichever source is given the transform.
  const auto [in0, in1] = observe(points, kParallel);

  StereoRecord out;
  out.record = DataRecord::create_data_record(2, 21);
  out.record->set_image_data(0, ZV_IMAGE_FORMAT_BGR, camera_image(pinhole(), rtOnSource0));
  out.record->set_image_data(1, ZV_IMAGE_FORMAT_BGR, camera_image(pinhole(), rtOnSource1));
  for (int s = 0; s < 2; ++s) {
    const auto& pixels = s == 0 ? in0 : in1;
    for (uint32_t id : s == 0 ? ids0 : ids1) {
      auto face = AlgoProcessedData::create_algo_processed_data();
      face->set_landmarks(ZV_LANDMARKS_68, pixels);
      // 2-D eye centres are the midpoints of landmarks 36 and 39 (left) and 42 and 45 (right).
      face->set_eye_center({(pixels[36].x + pixels[39].x) / 2, (pixels[36].y + pixels[39].y) / 2}, EYE_SIDE_LEFT);
      face->set_eye_center({(pixels[42].x + pixels[45].x) / 2, (pixels[42].y + pixels[45].y) / 2}, EYE_SIDE_RIGHT);
      out.record->add_algo_data(s, ZV_IMAGE_FORMAT_BGR, id, face);
    }
  }
  return out;
}

TEST(TriangulationStage, WritesTheEyeCentresOfFace0OfSource0Only) {
  auto stage = TriangulationDataAction::create_triangulation_data_action();
  EXPECT_EQ(stage->get_name(), "triangulation");
  // Source 0 has face ids 0 and 1 and source 1 only id 0; the transform sits on source 0.
  auto [record, eyes] = stereo_record(kParallel, {}, {0, 1}, {0});
  stage->apply(record);

  auto faces0 = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR);
  const ZvPoint3d_struct left = faces0.at(0)->get_3D_eye_center(EYE_SIDE_LEFT);
  const ZvPoint3d_struct right = faces0.at(0)->get_3D_eye_center(EYE_SIDE_RIGHT);
  // Triangulated 2-D midpoints are not the 3-D midpoints, but lie close.
  EXPECT_NEAR(left.z, 567, 3);
  EXPECT_NEAR(right.z, 580, 3);
  // In the posed model the eye centres are about 63.6 apart in x (48.51 against -15.11), so 55 is
  // a loose lower bound.
  EXPECT_GT(right.x - left.x, 55);
  // Face 1 of source 0 and every face of source 1 get no 3-D centres, so reading one throws.
  EXPECT_THROW(faces0.at(1)->get_3D_eye_center(EYE_SIDE_LEFT), std::out_of_range);
  EXPECT_THROW(record->get_algo_data(1, ZV_IMAGE_FORMAT_BGR).at(0)->get_3D_eye_center(EYE_SIDE_LEFT),
               std::out_of_range);

  const tarsin::testing::TempDir dir("triangulation-dump");
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  const auto lines = testing::read_lines(dir / "triangulation.csv");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "record_id,source_id,format,face_id,left_eye_x,left_eye_y,left_eye_z,right_eye_x,right_eye_y,right_eye_z");
  EXPECT_EQ(testing::split_fields(lines[1]).size(), 1u + 9) << "face 1 has nothing to dump";

  // The stage works only on the pair of sources, so per-source application is refused as
  // NOT_SUPPORTED.
  EXPECT_EQ(thrown_by([&] { stage->apply_on_source(record, 0); }).status, ZV_STATUS_NOT_SUPPORTED);
}

TEST(TriangulationStage, MissingSourcesAndFacesAreRefused) {
  auto stage = TriangulationDataAction::create_triangulation_data_action();
  // A record with one source is refused as INVALID_ARGUMENT even though it has a face 0.
  auto single = DataRecord::create_data_record(1, 1);
  single->set_image_data(0, ZV_IMAGE_FORMAT_BGR, camera_image(pinhole()));
  single->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0, AlgoProcessedData::create_algo_processed_data());
  EXPECT_EQ(thrown_by([&] { stage->apply(single); }).status, ZV_STATUS_INVALID_ARGUMENT);

  // Source 0 holds only id 1, so the face 0 that the stage needs is missing.
  auto noFaceZero = stereo_record(kParallel, {}, {1}, {0}).record;
  const auto t = thrown_by([&] { stage->apply(noFaceZero); });
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t.message, "Invalid face index");
}

TEST(FaceModelStage, TriangulatesCentresAndStoresInBothSources) {
  auto stage = FaceModelDataAction::create_face_model_data_action();
  EXPECT_EQ(stage->get_name(), "face_model_triangulation");
  // The transform sits on source 1's image here.
  auto [record, eyes] = stereo_record({}, kParallel, {0, 1}, {0});
  stage->apply(record);

  // Face 0's landmarks as stored in source 0 and in source 1.
  const auto in0 = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(0)->get_3d_landmarks();
  const auto in1 = record->get_algo_data(1, ZV_IMAGE_FORMAT_BGR).at(0)->get_3d_landmarks();
  ASSERT_EQ(in0.size(), 68u);
  ZvPoint3d_struct mean{0, 0, 0};
  // x and z must match exactly between the sources; the mean adds each coordinate divided by 68.
  for (std::size_t i = 0; i < in0.size(); ++i) {
    EXPECT_EQ(in0[i].x, in1[i].x);
    EXPECT_EQ(in0[i].z, in1[i].z);
    mean.x += in0[i].x / 68;
    mean.y += in0[i].y / 68;
    mean.z += in0[i].z / 68;
  }
  // The stored model is centred on the origin to within 1e-6.
  expect_point(mean, 0, 0, 0, 1e-6);
  // Centred, the model keeps its shape: the eye corners stay 90 mm apart.
  EXPECT_NEAR(std::hypot(in0[45].x - in0[36].x, in0[45].y - in0[36].y, in0[45].z - in0[36].z), 90, 0.05);
  // Source 0's id 1 has no partner in source 1; it is skipped, not refused.
  EXPECT_TRUE(record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(1)->get_3d_landmarks().empty()) << "id 1 not in source 1";

  const tarsin::testing::TempDir dir("face-model-dump");
  stage->dump(record, ZV_DEBUG_LEVEL_CSV, dir.path().string());
  const auto lines = testing::read_lines(dir / "face_model_triangulation.csv");
  ASSERT_EQ(lines.size(), 2u);
  // The header has four id columns, then lm_x_i, lm_y_i and lm_z_i for each landmark: 4 + 204 =
  // 208 columns. The data row holds the record id, then the source, format, face id and 204
  // coordinates of one face.
  EXPECT_EQ(lines[0].substr(0, 57), "record_id,source_id,format,face_id,lm_x_0,lm_y_0,lm_z_0,l");
  EXPECT_EQ(testing::split_fields(lines[0]).size(), 4u + 3 * 68);
  EXPECT_EQ(testing::split_fields(lines[1]).size(), 1u + 3 + 3 * 68);

  // Here source 1 lists id 2, which source 0 lacks, and that is refused, unlike source 0's
  // unmatched id 1 above.
  auto gap = stereo_record({}, kParallel, {0, 1}, {0, 2}).record;
  EXPECT_EQ(thrown_by([&] { stage->apply(gap); }).message, "Invalid face index");
}

}  // namespace
}  // namespace zolvex
