// Per-eye cost of the network stages around the stand-in networks, and the
// gaze network per face.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "zolvex/pipeline/blink_detection.h"
#include "zolvex/pipeline/gaze_assessor.h"
#include "zolvex/pipeline/gaze_dl_assessor.h"
#include "zolvex/pipeline/pupil_detection.h"

namespace {

using namespace zolvex;

// Joins the build-time asset folder with the name; no check is made here that the file exists.
std::string asset(const char* name) { return std::string(ZOLVEX_ASSET_DIR) + "/" + name; }

void BM_PupilEstimate(benchmark::State& state) {
  PupilDetectionSegmentationAlgorithmConfig config;
  config.assessor =
      dl_assessment::DLAssessmentFactory::get_assessor_from_file(asset("pupil_detector_segmentation"), ZV_DELEGATE_FROM_METADATA);
  // The algorithm is built once outside the loop, so model loading is not timed.
  auto algorithm = PupilDetectionAlgorithm::create_pupil_detection_algorithm(&config);
  const int cols = static_cast<int>(state.range(0));
  // Rows are 5/8 of the columns: Arg 64 gives 40 × 64, Arg 160 gives 100 × 160.
  cv::Mat crop(cols * 5 / 8, cols, CV_8UC3, cv::Scalar::all(200));
  // A dark filled ellipse on a light background, with half-axes cols/5 and cols/7: for 64 columns,
  // 12 and 9 pixels, centred at (32, 20).
  cv::ellipse(crop, {cols / 2, crop.rows / 2}, {cols / 5, cols / 7}, 0, 0, 360, cv::Scalar::all(20), cv::FILLED);
  for (auto _ : state) benchmark::DoNotOptimize(algorithm->estimate(crop));
}
BENCHMARK(BM_PupilEstimate)->Arg(64)->Arg(160);

void BM_BlinkDetectorRecord(benchmark::State& state) {
  auto detector = BlinkDetectorDataAction::create_blink_detector(ZV_ASSESSOR_TFLITE, asset("blink_detector_model"));
  cv::Mat pixels(48, 64, CV_8UC3, cv::Scalar::all(90));
  // The image holds pixels.data, so pixels must outlive crop, which holds no pixel copy.
  auto crop = std::make_shared<ZvImage_struct>(
      ZvImage_struct{static_cast<uint32_t>(pixels.cols), static_cast<uint32_t>(pixels.rows), pixels.data,
                     ZV_IMAGE_FORMAT_BGR, 0.0});
  auto record = DataRecord::create_data_record(1);
  auto face = AlgoProcessedData::create_algo_processed_data();
  // Both eyes share one crop, so each iteration processes the same image twice.
  face->set_eye_crop(EYE_SIDE_LEFT, BoundingBoxCrop{{}, crop});
  face->set_eye_crop(EYE_SIDE_RIGHT, BoundingBoxCrop{{}, crop});
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0, face);
  // The same record is passed on every iteration.
  for (auto _ : state) detector->apply(record);
}
BENCHMARK(BM_BlinkDetectorRecord);

// The shipped gaze network alone, on eye images of its own size.
void BM_GazeNetwork(benchmark::State& state) {
  GazeDLAssessor gaze(dl_assessment::DLAssessmentFactory::get_assessor_from_file(asset("estimation_model_a"),
                                                                                 ZV_DELEGATE_FROM_METADATA));
  GazeInput_s input;
  input.left_eye_crop = cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(190));
  // A dark disc of radius 9 at (33, 31) on a light 64 × 64 image.
  cv::circle(input.left_eye_crop, {33, 31}, 9, cv::Scalar::all(75), cv::FILLED);
  // cv::Mat assignment shares the buffer, so both eyes see the same pixels.
  input.right_eye_crop = input.left_eye_crop;
  input.head_pose = {10, 20, 600, 0.1f, 0.2f, 0.0f};
  // Only estimate is timed; the assessor is built once above.
  for (auto _ : state) benchmark::DoNotOptimize(gaze.estimate(input));
}
BENCHMARK(BM_GazeNetwork);

// The gaze stage on one face: both eye crops (the side in pixels is the
// argument: 41 at 640x480, 83 at 1280x720, 60 cm away) as the eye-box stage
// stores them, converted and resized to the network's input, and the network.
void BM_GazeStagePerFace(benchmark::State& state) {
  auto stage = Assessor::create_assessor(asset("estimation_model_a"), nullptr);
  // Side 41 gives a disc radius of 41 / 7 = 5 pixels; side 83 gives 11.
  const int side = static_cast<int>(state.range(0));
  cv::Mat pixels(side, side, CV_8UC3, cv::Scalar::all(190));
  // The disc centre sits 2 pixels right of the crop centre.
  cv::circle(pixels, {side / 2 + 2, side / 2}, side / 7, cv::Scalar::all(75), cv::FILLED);
  auto crop = std::make_shared<ZvImage_struct>(
      ZvImage_struct{static_cast<uint32_t>(side), static_cast<uint32_t>(side), pixels.data, ZV_IMAGE_FORMAT_BGR, 0.0});
  auto record = DataRecord::create_data_record(0x00, 1, 0);
  auto face = AlgoProcessedData::create_algo_processed_data();
  // Each eye box starts at (100, 100) with the crop's side as width and height, matching the crop
  // stored with it.
  const ZvBoundingBox_struct box{100, 100, static_cast<double>(side), static_cast<double>(side)};
  for (EyeSide_enum eye : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
    face->set_eye_crop(eye, BoundingBoxCrop{box, crop});
    // The eye centre is the box centre nudged by +0.3 and −0.4: for side 41, (120.8, 120.1).
    face->set_eye_center(ZvPoint2d_struct{100 + side / 2.0 + 0.3, 100 + side / 2.0 - 0.4}, eye);
  }
  face->set_head_pose(ZvHeadPose_struct{10, 20, 600, 0.1f, 0.2f, 0.0f});
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0, face);
  // apply runs on the same record each iteration, so any result it writes back is rewritten every
  // time.
  for (auto _ : state) stage->apply(record);
}
BENCHMARK(BM_GazeStagePerFace)->Arg(41)->Arg(83);

}  // namespace
