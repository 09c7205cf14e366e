// Short programs that show the calling order of the class interface. The
// library never calls them; they find its resources beside the library.

#include <exception>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "zolvex/blink_detector.h"
#include "zolvex/calibrator.h"
#include "zolvex/core/image_data.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/os_utils.h"
#include "zolvex/head_pose_detector.h"
#include "zolvex/pupil_detector.h"
#include "zolvex/zv_exception.h"

namespace zolvex {

namespace {

// How many frames start_calibration_point is given for each calibration point.
constexpr unsigned kFramesPerPoint = 20;

// Runs one example: 0 when its calls ran, 1 when one failed (logged).
template <typename Body>
int run_example(const char* name, Body body) {
  // ZvException is caught before std::exception so that its status reaches the log as well as its
  // message.
  try {
    body();
    return 0;
  } catch (const ZvException& e) {
    log::error("{} failed with status {}: {}", name, static_cast<int>(e.status()), e.what());
  } catch (const std::exception& e) {
    log::error("{} failed: {}", name, e.what());
  }
  return 1;
}

// An empty frame holds no face, so a getter has nothing to give: that
// answer is what the example shows, not a failure of the example.
template <typename Getter>
void show(const char* name, Getter getter) {
  // Only ZvException is treated as an answer. Any other exception leaves the getter and reaches
  // run_example, which counts the example as failed.
  try {
    getter();
  } catch (const ZvException& e) {
    log::info("{}: {}", name, e.what());
  }
}

// Frames on which the detectors found no usable eyes; the next frame may.
bool frame_is_unusable(ZvStatus_enum status) {
  // calibrate skips frames with these three statuses. Every other status is rethrown there and
  // ends the example.
  return status == ZV_STATUS_NO_FACE || status == ZV_STATUS_BLINK_DETECTED ||
         status == ZV_STATUS_PUPIL_DETECTION_FAILED;
}

// The camera's frame as 8-bit BGR; false for a frame of another kind.
bool to_bgr(const cv::Mat& frame, cv::Mat& bgr) {
  // Only 8-bit frames pass, whatever their channel count.
  if (frame.depth() != CV_8U) {
    return false;
  }
  switch (frame.channels()) {
    case 3:
      // A continuous frame is shared rather than copied. A non-continuous one is cloned so that
      // its rows lie back to back, because the ZvImage_struct built from bgr.data carries a width
      // and a height but no row stride.
      bgr = frame.isContinuous() ? frame : frame.clone();
      return true;
    case 1:
      cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
      return true;
    case 4:
      cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
      return true;
    // Any other channel count, such as two, is rejected and the frame is skipped.
    default:
      return false;
  }
}

}  // namespace

int head_pose_detector_example() {
  // The face data is never given an image, so the getter inside show is the call that answers. The
  // example still returns 0 when that getter throws a ZvException.
  return run_example("head_pose_detector_example", [] {
    ZolvexContext context;
    HeadPoseDetectorConfig config;
    config.set_face_detector_type(ZV_FACE_DETECTOR_TYPE_DEFAULT);
    // Kept as a named string so the c_str pointer handed to each constructor stays valid for the
    // whole example.
    const std::string resources = library_resources_path();
    HeadPoseDetector detector(context, config, resources.c_str());
    FaceDetectorData faces(1);
    HeadPoseDetectorData poses = detector.estimate(faces);
    show("head_pose_detector_example", [&] {
      const ZvHeadPose_struct pose = poses.get_head_pose(0, 0, ZV_IMAGE_FORMAT_BGR);
      log::info("head pose: position {} {} {} mm", pose.x, pose.y, pose.z);
    });
  });
}

int blink_detector_example() {
  return run_example("blink_detector_example", [] {
    ZolvexContext context;
    BlinkDetectorConfig config;
    const std::string resources = library_resources_path();
    ZolvexDetector detector(context, config, resources.c_str());
    FaceDetectorData faces(1);
    BlinkDetectorData blinks = detector.estimate(faces);
    show("blink_detector_example", [&] {
      const common::ZvVector<float> probability = blinks.get_blink_probability(0, 0, ZV_IMAGE_FORMAT_BGR);
      log::info("blink probability: {} {}", probability[0], probability[1]);
    });
  });
}

int pupil_detector_example() {
  return run_example("pupil_detector_example", [] {
    ZolvexContext context;
    PupilDetectorConfig config;
    config.set_face_detector_type(ZV_FACE_DETECTOR_TYPE_DEFAULT);
    const std::string resources = library_resources_path();
    PupilDetector detector(context, config, resources.c_str());
    FaceDetectorData faces(2);
    PupilDetectorData pupils = detector.estimate(faces);
    show("pupil_detector_example", [&] {
      const PupilEstimation pupil = pupils.get_pupil_estimation(0, ZV_IMAGE_FORMAT_BGR);
      log::info("pupils: ({}, {}) ({}, {})", pupil.left_pupil.x, pupil.left_pupil.y, pupil.right_pupil.x,
                pupil.right_pupil.y);
    });
  });
}

// Returns false only when the camera stops delivering frames. Frames that are not 8-bit or have an
// unusable status are skipped, and any other ZvException propagates. Each point is opened with
// start_calibration_point and fed frames until end_calibration_point reports it done.
bool calibrate(Calibrator& calibrator, const std::vector<ZvPoint2d_struct>& points, cv::VideoCapture& camera) {
  cv::Mat frame;
  cv::Mat bgr;
  for (const ZvPoint2d_struct& point : points) {
    calibrator.start_calibration_point(point, kFramesPerPoint);
    // Every added frame is a new one, so the loop ends when the camera does.
    while (!calibrator.end_calibration_point()) {
      // A failed read and an empty frame are both taken as the end of the camera.
      if (!camera.read(frame) || frame.empty()) {
        log::warn("calibrate: the camera ran out of frames before point ({}, {}) was accepted", point.x, point.y);
        return false;
      }
      if (!to_bgr(frame, bgr)) {
        log::warn("calibrate: a frame that is not 8-bit colour is skipped");
        continue;
      }
      Image image{};
      // The image points into bgr's pixels, which the next read may replace, so bgr must stay
      // untouched until add_calibration_data returns.
      image.image = ZvImage_struct{static_cast<std::uint32_t>(bgr.cols), static_cast<std::uint32_t>(bgr.rows),
                                   bgr.data, ZV_IMAGE_FORMAT_BGR, 0.0};
      // A camera without a calibration; head poses need some camera model.
      image.intrinsics = centred_pinhole(bgr.cols, bgr.rows, static_cast<float>(bgr.cols));
      common::ZvVector<Image> images;
      images.push_back(image);
      try {
        // Each call carries a vector holding exactly one image.
        calibrator.add_calibration_data(images);
      } catch (const ZvException& e) {
        if (!frame_is_unusable(e.status())) {
          // Rethrowing keeps camera and library errors fatal, so only frames without usable eyes
          // are passed over.
          throw;
        }
        log::info("calibrate: frame skipped: {}", e.what());
      }
    }
  }
  return true;
}

int calibrator_example() {
  return run_example("calibrator_example", [] {
    ZolvexContext context;
    const std::string resources = library_resources_path();
    // The four detectors are locals declared before the calibrator. Locals are destroyed in
    // reverse order, so all four outlive it.
    FaceDetector faceDetector(context, FaceDetectorConfig(), resources.c_str());
    HeadPoseDetector headPoseDetector(context, HeadPoseDetectorConfig(), resources.c_str());
    ZolvexDetector blinkDetector(context, BlinkDetectorConfig(), resources.c_str());
    const std::string gazeModel = resources + "/estimation_model_b";
    GazeDetector gazeDetector(context, GazeDetectorConfig(), gazeModel.c_str());
    Calibrator calibrator(context, CalibratorConfig(), faceDetector, headPoseDetector, blinkDetector, gazeDetector,
                          resources.c_str());
    const std::vector<ZvPoint2d_struct> points{{100, 100}, {200, 200}, {300, 300}};

    // Camera 0 is opened through OpenCV's V4L2 backend.
    cv::VideoCapture camera(0, cv::CAP_V4L2);
    if (!camera.isOpened()) {
      throw ZvException("Camera 0 cannot be opened", ZV_STATUS_FAILURE);
    }
    // The call order is start_calibration, then every point, then end_calibration.
    calibrator.start_calibration();
    calibrate(calibrator, points, camera);
    // A failing end_calibration gets one retry: reset, run every point again, then end again. A
    // second failure propagates to run_example.
    try {
      calibrator.end_calibration();
    } catch (const ZvException& e) {
      log::warn("{}", e.what());
      calibrator.reset();
      calibrate(calibrator, points, camera);
      calibrator.end_calibration();
    }
    // is_calibrated is checked even after end_calibration returns normally.
    if (!calibrator.is_calibrated()) {
      throw ZvException("The calibration is not valid", ZV_STATUS_CALIBRATION_FAILED);
    }
  });
}

}  // namespace zolvex
