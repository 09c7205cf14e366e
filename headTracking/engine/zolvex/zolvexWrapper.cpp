/*
 * Holds the library objects in one context and turns each entry point into library calls whose
 * exceptions are caught and logged here. Init builds the context with its head-pose detector.
 * RecreateFaceDetector must follow before detection can work, and SetCamera must supply a camera
 * model, or DetectFaces returns -1. DetectFaces fills the reused image slot, runs face estimation
 * and then head-pose estimation, and copies out up to maxNumOfFaces results. With a one-face
 * limit, it also starts or resets the library's tracking of the face it found.
 */
#include "headTracking/engine/zolvex/zolvexWrapper.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <zolvex/zolvex.h>
#include <zolvex/zv_api.h>

#include "common/logging.h"

namespace tarsin::head {

// Members are destroyed in reverse order: the images, the head-pose detector,
// the face detector, and the library context last.
struct ZolvexWrapperContext {
  // Declared first, so it is built before the detectors that take it and destroyed after them.
  zolvex::ZolvexContext library;
  std::unique_ptr<zolvex::FaceDetector> faceDetector;
  zolvex::HeadPoseDetector headPoseDetector;
  // DetectFaces writes only element 0 and passes the whole vector to the face detector.
  zolvex::common::ZvVector<zolvex::Image> images{1};
  // All zero until tarsinZolvexWrapperSetCamera runs; DetectFaces checks the width, height, fx and
  // fy fields for that.
  ZvIntrinsics_struct intrinsics{};
  bool mirror = true;
  // Zero until RecreateFaceDetector sets it; the detection loop copies no more faces than this.
  uint32_t maxNumOfFaces = 0;
  // Library ids are unsigned 32-bit: a signed 32-bit "none" would collide.
  int64_t trackedFaceId = -1;

  // The head-pose detector is built here from library, which is already constructed because it is
  // declared earlier.
  explicit ZolvexWrapperContext(const char* resourcesPath)
      : headPoseDetector(library, zolvex::HeadPoseDetectorConfig(), resourcesPath) {}
};

void ZolvexWrapperContextDeleter::operator()(ZolvexWrapperContext* context) const { delete context; }

// Rethrows the exception in flight to sort it by type; library exceptions also log their status
// code.
void LogZolvexException(const char* entry) {
  try {
    throw;
  } catch (const zolvex::exception::ZvException& e) {
    log::Error("[ZolvexWrapper] zolvex exception in {}: {} ({})", entry, e.what(), static_cast<int>(e.status()));
  } catch (const std::exception& e) {
    log::Error("[ZolvexWrapper] {}: {}", entry, e.what());
  } catch (...) {
    log::Error("[ZolvexWrapper] unknown exception from zolvex in {}", entry);
  }
}

// The output is nulled before args is checked, so every failing return leaves null there.
int tarsinZolvexWrapperInit(const WrapperInitArgs* args, ZolvexWrapperContext** context) {
  if (context == nullptr) {
    return -1;
  }
  *context = nullptr;
  if (args == nullptr) {
    return -1;
  }
  std::unique_ptr<ZolvexWrapperContext> created;
  try {
    created = std::make_unique<ZolvexWrapperContext>(args->resourcesPath);
  } catch (...) {
    LogZolvexException("tarsinZolvexWrapperInit");
    return -1;
  }
  if (args->logPath != nullptr && args->logPath[0] != '\0') {
    // The library takes one log file per process and refuses a second: every
    // later detector (another engine, a back-end switch, a restart) keeps it.
    static std::mutex libraryLogMutex;
    // Shared by all contexts in the process. It stays empty when set_logger_file throws, so the
    // next init tries again.
    static std::string libraryLogPath;
    std::lock_guard lock(libraryLogMutex);
    if (libraryLogPath.empty()) {
      try {
        created->library.set_logger_file(args->logPath);
        libraryLogPath = args->logPath;
      } catch (...) {
        LogZolvexException("ZolvexContext::set_logger_file");
      }
    } else if (libraryLogPath != args->logPath) {
      // A different path requested later is only reported; the library keeps the first one.
      log::Warn("[ZolvexWrapper] the eye-tracking library keeps logging to {}, not to {}", libraryLogPath,
                args->logPath);
    }
  }
  *context = created.release();
  return 0;
}

// The count is stored before the build, so a failed build still bounds later detections to it.
int RecreateFaceDetector(ZolvexWrapperContext* context, uint32_t maxNumOfFaces, const char* resourcesPath) {
  if (context == nullptr) {
    return -1;
  }
  try {
    context->maxNumOfFaces = maxNumOfFaces;
    // The old detector goes first, so a failed build leaves none rather than the previous one.
    context->faceDetector.reset();
    // A new detector starts with no tracked face.
    context->trackedFaceId = -1;
    zolvex::FaceDetectorConfig config;
    config.set_max_num_of_faces(maxNumOfFaces);
    context->faceDetector = std::make_unique<zolvex::FaceDetector>(context->library, config, resourcesPath);
    return 0;
  } catch (...) {
    LogZolvexException("zolvex::FaceDetector constructor");
  }
  return -1;
}

void tarsinZolvexWrapperSetCamera(ZolvexWrapperContext* context, const CameraIntrinsics& intrinsics) {
  if (context == nullptr) {
    return;
  }
  ZvIntrinsics_struct& model = context->intrinsics;
  // Row-major pinhole matrix: fx, 0, ppx / 0, fy, ppy / 0, 0, 1. Indices 0 and 4 hold fx and fy,
  // which DetectFaces checks.
  const float matrix[9] = {intrinsics.fx, 0.0f, intrinsics.ppx, 0.0f, intrinsics.fy, intrinsics.ppy, 0.0f, 0.0f, 1.0f};
  for (int i = 0; i < 9; ++i) {
    model.camera_matrix[i] = matrix[i];
  }
  for (int i = 0; i < 5; ++i) {
    model.distortion[i] = intrinsics.coeffs[i];
  }
  model.width = intrinsics.width;
  model.height = intrinsics.height;
  model.reserved = 0;
  context->mirror = intrinsics.isMirrored;
}

const void* tarsinZolvexWrapperLibraryAddress() {
  // A plain export of the library: its address lies in the library's module.
  // The plug-in binds it for this alone and never calls it.
  return reinterpret_cast<const void*>(&zv_create_context);
}

int tarsinZolvexWrapperDetectFaces(ZolvexWrapperContext* context, const WrapperImage* image, WrapperFace* faces) {
  try {
    if (context == nullptr || image == nullptr || faces == nullptr) {
      return -1;
    }
    const ZvIntrinsics_struct& model = context->intrinsics;
    // Before any SetCamera call every field is zero, so each frame returns -1.
    if (model.width == 0 || model.height == 0 || model.camera_matrix[0] == 0.0f || model.camera_matrix[4] == 0.0f) {
      return -1;  // no camera model yet
    }
    if (!context->faceDetector) {
      return -1;  // the failed rebuild was logged when it happened
    }

    zolvex::Image& input = context->images[0];
    // Resetting the slot keeps no field from the previous frame.
    input = zolvex::Image{};
    input.image.width = static_cast<uint32_t>(image->width);
    input.image.height = static_cast<uint32_t>(image->height);
    input.image.data = const_cast<uint8_t*>(image->pixels);  // the library copies, never writes
    input.image.format = ZV_IMAGE_FORMAT_Y8;
    input.image.timestamp = image->timestampMs;
    input.intrinsics = context->intrinsics;
    input.extrinsics = ZvExtrinsics_struct{};
    input.mirror = context->mirror;
    input.orientation = ZV_DEVICE_ORIENTATION_NONE;

    int count = 0;
    // Declared outside the inner try so the tracking step below can read the ids.
    zolvex::common::ZvVector<unsigned int> ids;
    try {
      zolvex::FaceDetectorData found = context->faceDetector->estimate(context->images);
      zolvex::HeadPoseDetectorData poses = context->headPoseDetector.estimate(found);
      ids = found.get_face_ids(0, ZV_IMAGE_FORMAT_Y8);
      for (const unsigned int id : ids) {
        // This cap bounds writes into the caller's buffer, whose size the detector keeps equal to
        // maxNumOfFaces.
        if (count >= static_cast<int>(context->maxNumOfFaces)) {
          break;
        }
        const zolvex::common::ZvVector<ZvPoint2d_struct> eyes = found.get_eye_centers(0, id, ZV_IMAGE_FORMAT_Y8);
        const ZvHeadPose_struct pose = poses.get_head_pose(0, id, ZV_IMAGE_FORMAT_Y8);
        WrapperFace& face = faces[count];
        face.headPosition[0] = pose.x;
        face.headPosition[1] = pose.y;
        face.headPosition[2] = pose.z;
        face.headAngles[0] = pose.x_angle;
        face.headAngles[1] = pose.y_angle;
        face.headAngles[2] = pose.z_angle;
        face.eyeCenters[0][0] = eyes[0].x;
        face.eyeCenters[0][1] = eyes[0].y;
        face.eyeCenters[1][0] = eyes[1].x;
        face.eyeCenters[1][1] = eyes[1].y;
        ++count;
      }
    } catch (...) {
      // The library has logged its own error; this frame has no faces.
      count = 0;
    }

    // Only in one-face mode. Finding id 7 while nothing is tracked starts tracking 7; seeing 7
    // again does nothing; a frame with no face resets tracking back to -1.
    if (context->maxNumOfFaces == 1) {
      if (count == 1 && static_cast<int64_t>(ids[0]) != context->trackedFaceId) {
        context->trackedFaceId = ids[0];
        context->faceDetector->start_tracking(0, ids[0]);
      } else if (count == 0 && context->trackedFaceId != -1) {
        context->trackedFaceId = -1;
        context->faceDetector->reset_tracking(0);
      }
    }
    // A library failure inside the inner try returns 0 here, not -1.
    return count;
  } catch (...) {
    LogZolvexException("tarsinZolvexWrapperDetectFaces");
  }
  // Reached only when something outside the inner try threw.
  return -1;
}

}  // namespace tarsin::head
