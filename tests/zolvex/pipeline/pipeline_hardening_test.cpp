// Pipeline stages after a failed frame and with several faces or sources in
// one frame, and resource files that must not be read whole.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../calibration/calibrator_test_util.h"
#include "../core/registry_root.h"
#include "stage_test_util.h"
#include "support/tempDir.h"
#include "zolvex/calibration/diff_calibrator.h"
#include "zolvex/core/os_utils.h"
#include "zolvex/pipeline/dl_assessment.h"
#include "zolvex/pipeline/filter_stages.h"
#include "zolvex/pipeline/morvane_algorithm.h"
#include "zolvex/pipeline/pnp.h"
#include "zolvex/pipeline/stabilization.h"

namespace zolvex {
namespace {

using tarsin::testing::TempDir;
using testing::camera_image;
using testing::pinhole;
using testing::thrown_by;

// ---- head-pose stabilisation, fixed face model

// Face 0 shows the generic model at `pose`; with3d: its measured 3-D
// landmarks are that model scaled by 1.1 (a personal model taken from them
// puts the head 10 % farther away).
std::shared_ptr<DataRecord> face_record(const PnpAlgorithm& generic, const ZvHeadPose_struct& pose, bool with3d) {
  const ZvIntrinsics_struct k = pinhole();
  const cv::Mat posed = generic.calc_3d_landmarks(pose);
  std::vector<ZvPoint2d_struct> landmarks;
  for (int i = 0; i < posed.rows; ++i) {
    const float* p = posed.ptr<float>(i);
    landmarks.push_back({k.camera_matrix[0] * p[0] / p[2] + k.camera_matrix[2],
                         k.camera_matrix[4] * p[1] / p[2] + k.camera_matrix[5]});
  }
  auto face = AlgoProcessedData::create_algo_processed_data();
  face->set_landmarks(ZV_LANDMARKS_68, landmarks);
  if (with3d) {
    const cv::Mat model = generic.face_model();
    std::vector<ZvPoint3d_struct> measured;
    for (int i = 0; i < model.rows; ++i) {
      const float* m = model.ptr<float>(i);
      measured.push_back({1.1 * m[0], 1.1 * m[1], 1.1 * m[2]});
    }
    face->set_3d_landmarks(measured);
  }
  auto record = DataRecord::create_data_record(1, 1);
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR, camera_image(k));
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0, face);
  return record;
}

// The frame that would take the first model (a still head in the best
// region) has no 3-D landmarks and fails; the region must not be lowered by
// it, or no later frame takes a model and every one fails.
TEST(StabilizationAfterAFailedFrame, TheNextFrameTakesTheModel) {
  const PnpAlgorithm generic(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  auto stage =
      StabilizationDataAction::create_fixed_3d_stabilization_data_action(ZOLVEX_ASSET_DIR, ZV_FACE_DETECTOR_MORVANE);
  const ZvHeadPose_struct pose{0, 0, 550, 0, 0, 0};
  EXPECT_EQ(thrown_by([&] { stage->apply(face_record(generic, pose, false)); }).status, ZV_STATUS_INVALID_ARGUMENT);

  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    auto record = face_record(generic, pose, true);
    ASSERT_NO_THROW(stage->apply(record));
    auto face = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(0);
    EXPECT_EQ(face->get_face_model_region(), 0u);
    EXPECT_NEAR(face->get_head_pose().z, 1.1 * 550, 1.0);
  }
}

// ---- one-euro filters: faces and sources of one frame

std::shared_ptr<ImageData> timed_image(double ms) {
  std::vector<std::uint8_t> pixels(8 * 8 * 3);
  ZvImage_struct image{8, 8, pixels.data(), ZV_IMAGE_FORMAT_BGR, ms};
  return ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE);
}

struct FaceSample {
  std::uint32_t id;
  ZvPoint2d_struct left;
  ZvPoint2d_struct right;
  float headX;
};

std::shared_ptr<DataRecord> eyes_record(double ms, const std::vector<FaceSample>& faces) {
  auto record = DataRecord::create_data_record(1, 1);
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR, timed_image(ms));
  for (const FaceSample& f : faces) {
    auto data = AlgoProcessedData::create_algo_processed_data();
    data->set_eye_center(f.left, EYE_SIDE_LEFT);
    data->set_eye_center(f.right, EYE_SIDE_RIGHT);
    data->set_head_pose({f.headX, 0, 500, 0, 0, 0});
    record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, f.id, data);
  }
  return record;
}

// Two faces in every frame, at one time stamp: each comes out exactly as a
// stage that sees that face alone makes it. The heads drift slowly (the
// one-euro filter) after a still start (the Kalman filter).
TEST(OneEuroFiltersInOneFrame, EachFaceHasItsOwnEyeCentreFilters) {
  TempRegistryRoot registry;  // no registry values: the arguments hold
  auto make = [] {
    return SmoothingFilter::create_eye_center_kalman_one_euro_filter(0.01, 30.0, 30.0, {}, 1.0, 1.0, 0.05, 0.5, 2.0,
                                                                      10, 1);
  };
  auto both = make();
  std::map<std::uint32_t, std::shared_ptr<SmoothingFilter>> alone = {{0, make()}, {1, make()}};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const double ms = 1000 + 33 * i;
    const std::vector<FaceSample> faces = {{0, {100.0 + 3 * i, 50}, {160.0 + 3 * i, 52}, 0.5f * i},
                                           {1, {400.0 - 2 * i, 80}, {460.0 - 2 * i, 81}, 100 - 0.5f * i}};
    auto record = eyes_record(ms, faces);
    both->apply(record);
    for (const FaceSample& f : faces) {
      auto single = eyes_record(ms, {f});
      alone.at(f.id)->apply(single);
      auto want = single->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(f.id);
      auto got = record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).at(f.id);
      for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
        EXPECT_DOUBLE_EQ(got->get_eye_center(side).x, want->get_eye_center(side).x) << "face " << f.id;
        EXPECT_DOUBLE_EQ(got->get_eye_center(side).y, want->get_eye_center(side).y) << "face " << f.id;
      }
    }
  }
}

// The gaze estimates of two sources of one frame: the second source is not
// handed the first one's value.
TEST(OneEuroFiltersInOneFrame, EachSourceHasItsOwnGazeFilters) {
  auto both = SmoothingFilter::create_one_euro_filter(30.0, {0, 0}, 1.0, 1.0, 0.05);
  auto alone = SmoothingFilter::create_one_euro_filter(30.0, {0, 0}, 1.0, 1.0, 0.05);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const double ms = 1000 + 33 * i;
    auto record = DataRecord::create_data_record(2, 1);
    record->set_image_data(0, ZV_IMAGE_FORMAT_BGR, timed_image(ms));
    record->set_image_data(1, ZV_IMAGE_FORMAT_BGR, timed_image(ms));
    record->set_estimation({100.0 + 5 * i, 40}, 0);
    record->set_estimation({700.0 - 5 * i, 300}, 1);
    both->apply(record);

    auto single = DataRecord::create_data_record(1, 1);
    single->set_image_data(0, ZV_IMAGE_FORMAT_BGR, timed_image(ms));
    single->set_estimation({700.0 - 5 * i, 300}, 0);
    alone->apply(single);
    EXPECT_DOUBLE_EQ(record->get_estimation(1).x, single->get_estimation(0).x);
    EXPECT_DOUBLE_EQ(record->get_estimation(1).y, single->get_estimation(0).y);
  }
}

// ---- resource files

// A resource above the size limit (sparse) is refused unread; a pipe in its
// place is never opened (opening one waits for a writer forever); a folder is
// no empty file. Every reader of the resource folder answers status 3.
TEST(ResourceFiles, HugeFilesPipesAndFoldersAreRefused) {
  enum class Kind { kHuge, kPipe, kFolder };
  const struct {
    const char* name;
    Kind kind;
  } kFiles[] = {{"huge", Kind::kHuge}, {"pipe", Kind::kPipe}, {"folder", Kind::kFolder}};
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string folder = dir.path().string();
    const std::vector<std::pair<const char*, std::function<void()>>> readers = {
        {"face_model_a", [&] { PnpAlgorithm(folder, ZV_FACE_DETECTOR_MORVANE); }},
        {"morvane_config", [&] { init_zld_config(MorvaneConfig{folder, 1}); }},
        {"blink_detector_model", [&] { dl_assessment::read_model_file(folder + "/blink_detector_model"); }},
        {"calibration_model",
         [&] {
           calibration::DiffCalibratorHandlerImpl(std::make_shared<testing::FakeEstimator>(1), folder,
                                                  testing::calibration_config(3, 9, 6, 18));
         }},
    };
    for (const auto& [resource, read] : readers) {
      SCOPED_TRACE(resource);
      const auto path = dir / resource;
      switch (f.kind) {
        case Kind::kHuge:
          dir.Write(resource, "");
          std::filesystem::resize_file(path, kMaxResourceFileBytes + 1);
          break;
        case Kind::kPipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Kind::kFolder: ASSERT_TRUE(std::filesystem::create_directory(path)); break;
      }
      EXPECT_EQ(thrown_by(read).status, ZV_STATUS_INVALID_ARGUMENT);
    }
  }
}

}  // namespace
}  // namespace zolvex
