// Runs one estimator kind over an image and prints, per source and face, the
// head pose, the blink probabilities, the eye centres and the gaze point
// (with the classification kind, the display cell that holds it).
//
//   zvEstimatorDemo <image> [--type 0x00] [--resources <folder>] [--frames n]
//                   [--dump <folder>]
//
// The camera is a pinhole with the focal length of the image's larger side
// and the principal point at its centre. The classification kind (0x20)
// gets a display centred on the camera. The asynchronous type (0x1000)
// prints its events as they arrive.

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/async_estimator.h"
#include "tools/common/usage.h"
#include "zolvex/pipeline/estimator.h"
#include "common/imageFile.h"

namespace {

using namespace zolvex;

// Frames handed to the asynchronous estimator whose final callback has not yet run; read and
// written only under g_mutex, and g_done wakes the main loop when the count changes.
std::mutex g_mutex;
std::condition_variable g_done;
int g_pending = 0;

// Ends one outstanding frame: the count is lowered under the lock and waiters are woken after it
// is released; both the error callback and the record callback call this, so either one finishes a
// frame.
void finish_one() {
  {
    std::lock_guard lock(g_mutex);
    --g_pending;
  }
  g_done.notify_all();
}

void print_pose(const char* prefix, const ZvHeadPose_struct& p) {
  std::printf("%shead pose: position (%.2f, %.2f, %.2f) mm, rotation (%.4f, %.4f, %.4f) rad\n", prefix, p.x, p.y,
              p.z, p.x_angle, p.y_angle, p.z_angle);
}

// Head-pose event of the asynchronous estimator, prefixed with its time value in brackets.
void on_pose(ZvHeadPose_struct pose, double t) {
  std::printf("[%.0f] ", t);
  print_pose("", pose);
}
// Raw gaze estimates, before any calibration: centimetres in the display's
// plane, from the camera.
constexpr char kGazeUnit[] = "cm from the camera (raw estimate)";
constexpr float kDisplayWidthCm = 34.5f;
constexpr float kDisplayHeightCm = 19.4f;

// Gaze events use the same raw, uncalibrated unit as the synchronous path's estimate.
void on_gaze(ZvPoint2d_struct point, double t) {
  std::printf("[%.0f] gaze: (%.4f, %.4f) %s\n", t, point.x, point.y, kGazeUnit);
}
void on_is_blink(bool blink, double t) { std::printf("[%.0f] eyes %s\n", t, blink ? "closed" : "open"); }
// An error event also finishes the frame, so the main loop's wait can end on a failed frame as
// well as on a delivered record.
void on_error(ZvErrorStatus_struct status, double t) {
  std::printf("[%.0f] failed: %s (status %d)\n", t, status.message, static_cast<int>(status.status));
  finish_one();
}

// Walks every source index from 0, every image format the record supports and every face the
// algorithm data holds for that pair, then prints the record-wide gaze and classification asked
// for with argument 0.
void print_record(const std::shared_ptr<DataRecord>& record) {
  for (std::uint64_t s = 0; s < record->get_number_of_sources(); ++s) {
    for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
      for (const auto& [id, face] : record->get_algo_data(static_cast<std::uint32_t>(s), format)) {
        std::printf("source %llu face %u:\n", static_cast<unsigned long long>(s), id);
        // Any exception from the pose or eye-centre getters is swallowed, so a kind that lacks
        // them still prints the rest; the pupil getters below only have ZvException swallowed.
        try {
          print_pose("  ", face->get_head_pose());
        } catch (...) {
        }
        try {
          const auto left = face->get_eye_center(EYE_SIDE_LEFT);
          const auto right = face->get_eye_center(EYE_SIDE_RIGHT);
          std::printf("  eye centres: (%.1f, %.1f) (%.1f, %.1f) px\n", left.x, left.y, right.x, right.y);
        } catch (...) {
        }
        std::printf("  blink probability: left %.3f, right %.3f\n", face->get_eye_blink_probability(EYE_SIDE_LEFT),
                    face->get_eye_blink_probability(EYE_SIDE_RIGHT));
        try {
          const auto left = face->get_pupil_location(EYE_SIDE_LEFT);
          const auto right = face->get_pupil_location(EYE_SIDE_RIGHT);
          std::printf("  pupils: (%.1f, %.1f) confidence %.2f, (%.1f, %.1f) confidence %.2f\n", left.x, left.y,
                      left.confidence, right.x, right.y, right.confidence);
        } catch (const ZvException&) {
        }
      }
    }
  }
  try {
    // A kind without a gaze estimate throws ZvException here, which prints the "none" line
    // instead.
    const auto gaze = record->get_estimation(0);
    std::printf("gaze: (%.4f, %.4f) %s\n", gaze.x, gaze.y, kGazeUnit);
  } catch (const ZvException&) {
    std::printf("gaze: none for this kind\n");
  }
  try {
    const auto grid = record->get_classification(0);
    // Prints every cell with a value above zero; e.g. a 3 x 3 grid whose middle cell is positive
    // prints row 1, column 1 of 3 x 3.
    for (std::size_t r = 0; r < grid.size(); ++r) {
      for (std::size_t c = 0; c < grid[r].size(); ++c) {
        if (grid[r][c] > 0) std::printf("cell: row %zu, column %zu of %zu x %zu\n", r, c, grid.size(), grid[r].size());
      }
    }
  } catch (const ZvException&) {
  }
}

constexpr char kUsage[] =
    "usage: zvEstimatorDemo <image> [--type 0x00] [--resources <folder>] [--frames n] [--dump <folder>]\n"
    "Runs one estimator kind over the image and prints its results; --type 0x00 gaze, 0x10 eye\n"
    "detection, 0x20 classification, 0x40 pupils, 0x50 preprocessing, 0x60 face detection,\n"
    "0x1000 the asynchronous estimator (prints its events).\n";

// Reports the reason together with the usage text and does not return.
[[noreturn]] void reject(const std::string& why) { tarsin::tools::RejectArguments(kUsage, why); }

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  if (argc < 2) reject("no image given");
  // The image must come first: a leading '-' in its place is reported as an unknown option rather
  // than read as a file name.
  if (argv[1][0] == '-') reject(tarsin::tools::UnknownArgument(argv[1]));
  const std::string input = argv[1];
  std::uint32_t type = 0;
  std::string resources = ZOLVEX_ASSET_DIR;
  std::string dump;
  int frames = 1;
  // Options start after the image; TakeLong and TakeValue advance i past the value they consume,
  // and TakeLong enforces the ranges given, 0 to 0xffffffff for the type and 1 to INT_MAX for the
  // frame count.
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--type") {
      type = static_cast<std::uint32_t>(tarsin::tools::TakeLong(argc, argv, &i, kUsage, 0, 0xffffffffL));
    } else if (option == "--resources") {
      resources = tarsin::tools::TakeValue(argc, argv, &i, kUsage);
    } else if (option == "--frames") {
      frames = static_cast<int>(tarsin::tools::TakeLong(argc, argv, &i, kUsage, 1, INT_MAX));
    } else if (option == "--dump") {
      dump = tarsin::tools::TakeValue(argc, argv, &i, kUsage);
    } else {
      reject(tarsin::tools::UnknownArgument(option));
    }
  }

  cv::Mat bgr = tarsin::ReadImageFileOrReport(input, cv::IMREAD_COLOR);
  if (bgr.empty()) {
    std::fprintf(stderr, "cannot read %s\n", input.c_str());
    return 1;
  }
  // E.g. a 1280 x 720 image gets a focal length of 1280 px.
  const ZvIntrinsics_struct intrinsics =
      centred_pinhole(bgr.cols, bgr.rows, static_cast<float>(std::max(bgr.cols, bgr.rows)));
  // The classification kind names the cell of a display holding the gaze
  // point: a 34.5 x 19.4 cm display centred on the camera, since the raw,
  // uncalibrated estimate of a face looking at the camera may lie above it.
  ZvExtrinsics_struct display{};
  // Indices 0, 4 and 8 are the diagonal of a 3 x 3 matrix, so the rotation is the identity.
  display.rotation[0] = display.rotation[4] = display.rotation[8] = 1;
  // Half the display to the left and up: the top-left corner sits at (-17.25, -9.7) cm, which the
  // printout below repeats.
  display.translation[0] = -kDisplayWidthCm / 2;
  display.translation[1] = -kDisplayHeightCm / 2;
  display.display_width = kDisplayWidthCm;
  display.display_height = kDisplayHeightCm;

  try {
    // The pupil kind needs the detection layout, the others read the gaze one.
    ZvEstimatorConfig_struct gaze{nullptr, 1, 1, 0, 0};
    ZvDetectionEstimatorConfig_struct detection{1, 1};
    // Only the bits under ZV_ESTIMATOR_PIPELINE_MASK pick the kind compared with 0x10, 0x20, 0x40
    // and 0x60 below.
    const std::uint32_t kind = type & ZV_ESTIMATOR_PIPELINE_MASK;
    const bool detectionLayout = type != ZV_ESTIMATOR_ASYNC && (kind == 0x10 || kind == 0x40 || kind == 0x60);
    // create_estimator takes a ZvEstimatorConfig_struct pointer, so for the detection kinds the
    // detection struct is passed through that pointer type.
    const auto* config =
        detectionLayout ? reinterpret_cast<const ZvEstimatorConfig_struct*>(&detection) : &gaze;
    // A ZvException from creation or any later step outside the per-frame handler ends in the
    // outer catch with status 1; other exception types are not caught there.
    auto estimator = Estimator::create_estimator(type, resources, config);
    if (!dump.empty()) estimator->set_dump_mode(true, {dump.c_str(), ZV_DEBUG_LEVEL_CSV});
    std::printf("estimator type 0x%X, expected references %u\n", type, estimator->expected_number_of_references());
    if (kind == 0x20) {
      std::printf("display %.1f x %.1f cm, top-left corner at (%.2f, %.2f) cm from the camera\n", kDisplayWidthCm,
                  kDisplayHeightCm, display.translation[0], display.translation[1]);
    }
    // Null for the synchronous estimators, which then take the estimate path below; only the
    // asynchronous one gets callbacks.
    const auto async = std::dynamic_pointer_cast<AsyncEstimatorImpl>(estimator);
    if (async) {
      async->register_headpose_callback(on_pose);
      async->register_gaze_callback(on_gaze);
      async->register_is_blink_callback(on_is_blink);
      async->register_on_error(on_error);
      // The record callback prints the full record and finishes the frame, like the error
      // callback.
      async->register_calibrator_callback([](std::shared_ptr<DataRecord> record) {
        print_record(record);
        finish_one();
      });
    }
    // The pupil finder works on grey images.
    const ZvImageFormat_enum format = kind == 0x40 && type != ZV_ESTIMATOR_ASYNC ? ZV_IMAGE_FORMAT_Y8 : ZV_IMAGE_FORMAT_BGR;
    // Shares the BGR buffer unless the grey conversion below gives it its own; declared outside
    // the loop so pixels.data stays valid for every frame.
    cv::Mat pixels = bgr;
    if (format == ZV_IMAGE_FORMAT_Y8) cv::cvtColor(bgr, pixels, cv::COLOR_BGR2GRAY);
    for (int n = 0; n < frames; ++n) {
      // The loop count n serves as both the image time and the record number.
      ZvImage_struct image{static_cast<std::uint32_t>(pixels.cols), static_cast<std::uint32_t>(pixels.rows),
                           pixels.data, format, static_cast<double>(n)};
      auto record = DataRecord::create_data_record(type, 1, static_cast<std::uint64_t>(n));
      // Only the classification kind gets the display; the others get zeroed extrinsics.
      record->set_image_data(0, format,
                             ImageData::create_image(&image, intrinsics, kind == 0x20 ? display : ZvExtrinsics_struct{},
                                                     false, false, ZV_DEVICE_ORIENTATION_NONE));
      if (async) {
        {
          std::lock_guard lock(g_mutex);
          ++g_pending;
        }
        async->process_frame(record);
        std::unique_lock lock(g_mutex);
        // Returns once every handed-over frame has finished or after 30 s, and the loop moves on
        // to the next frame either way.
        g_done.wait_for(lock, std::chrono::seconds(30), [] { return g_pending == 0; });
        continue;
      }
      try {
        estimator->estimate(record);
        std::printf("frame %d:\n", n);
        print_record(record);
      } catch (const ZvException& e) {
        std::printf("frame %d failed: %s (status %d)\n", n, e.what(), static_cast<int>(e.status()));
        print_record(record);
      }
    }
  } catch (const ZvException& e) {
    std::fprintf(stderr, "estimator: %s (status %d)\n", e.what(), static_cast<int>(e.status()));
    return 1;
  }
  return 0;
}
