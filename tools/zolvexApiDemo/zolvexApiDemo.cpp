// Faces, eye centres, head poses, 3-D eye centres, blinks, pupils and gaze of
// images through the class interface of libzolvex.so.
//
//   zolvexApiDemo [--resources <dir>] [--focal <px>] <image> [<image> ...]
//       Any image file, read as grey; camera: focal length --focal (default:
//       the image width), principal point at the centre. The real landmark
//       detector is used unless ZLD_SCRIPT names a script.
//   zolvexApiDemo [--resources <dir>] --scene <scene dir>
//       A generated scene (frames, script.json, oracle.json): plays its script
//       and compares every face with the oracle. Exit status 1 on a mismatch.

#include <unistd.h>

#include <zolvex/zolvex.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/imageFile.h"
#include "tools/common/usage.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The only pixel format the detection path uses; face ids, eye centres and head poses are read
// back under this same format key, so it must match the format set in image_of.
constexpr ZvImageFormat_enum kY8 = ZV_IMAGE_FORMAT_Y8;

// Pinhole camera in pixels: focal lengths fx and fy and principal point cx and cy, placed into the
// 3x3 camera matrix by image_of.
struct Camera {
  float fx, fy, cx, cy;
};

// Finds the resources folder beside the running executable through the /proc/self/exe link. If the
// link cannot be read, the error code is set and the path stays empty, so the result is the
// relative path assets/zolvex_resources.
fs::path default_resources() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return exe.parent_path() / "assets" / "zolvex_resources";
}

// Wraps the matrix without copying pixels, since the Image only points at grey.data, so grey must
// stay alive while estimates run on it. The camera matrix is row-major [fx 0 cx; 0 fy cy; 0 0 1].
// For example, a 640x480 image with fx = fy = 640 gives cx 320 and cy 240. The timestamp is 0.
zolvex::Image image_of(cv::Mat& grey, const Camera& camera) {
  zolvex::Image image{};
  image.image = ZvImage_struct{static_cast<uint32_t>(grey.cols), static_cast<uint32_t>(grey.rows), grey.data, kY8, 0.0};
  const float m[9] = {camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1};
  std::copy(m, m + 9, image.intrinsics.camera_matrix);
  image.intrinsics.width = grey.cols;
  image.intrinsics.height = grey.rows;
  return image;
}

// One detected face: its id, the two eye centres in pixels as returned at index 0 and 1, and its
// head pose.
struct Face {
  unsigned id;
  ZvPoint2d_struct eyes[2];
  ZvHeadPose_struct pose;
};

// Every face of one grey frame; empty when the detector finds none.
std::vector<Face> detect(zolvex::FaceDetector& faceDetector, zolvex::HeadPoseDetector& headPose, cv::Mat& grey,
                         const Camera& camera) {
  // A batch of one image, so every read-back below uses image index 0.
  zolvex::common::ZvVector<zolvex::Image> images;
  images.push_back(image_of(grey, camera));
  std::vector<Face> faces;
  try {
    zolvex::FaceDetectorData faceData = faceDetector.estimate(images);
    // The head pose is estimated from the face detector's result, so it must run after
    // faceDetector.estimate.
    const zolvex::HeadPoseDetectorData poses = headPose.estimate(faceData);
    for (const unsigned id : faceData.get_face_ids(0, kY8)) {
      const auto eyes = faceData.get_eye_centers(0, id, kY8);
      faces.push_back({id, {eyes[0], eyes[1]}, poses.get_head_pose(0, id, kY8)});
    }
  } catch (const zolvex::ZvException& e) {
    // A frame without a face comes back as ZV_STATUS_NO_FACE and becomes an empty result here.
    // Every other status goes on to the caller.
    if (e.status() != ZV_STATUS_NO_FACE) throw;
  }
  return faces;
}

// The units in the text (px, mm, rad) are those the scene oracle uses for the same fields.
void print(const Face& f) {
  std::printf("  face %u: eyes (%.3f, %.3f) (%.3f, %.3f) px; head t = (%.3f, %.3f, %.3f) mm, r = (%.4f, %.4f, %.4f) rad\n",
              f.id, f.eyes[0].x, f.eyes[0].y, f.eyes[1].x, f.eyes[1].y, f.pose.x, f.pose.y, f.pose.z, f.pose.x_angle,
              f.pose.y_angle, f.pose.z_angle);
}

// Returns 2 when oracle.json is missing, 1 when a frame image cannot be read or any comparison
// fails, and 0 on a full match.
int run_scene(zolvex::ZolvexContext& context, const fs::path& resources, const fs::path& scene) {
  std::ifstream in(scene / "oracle.json");
  if (!in) {
    std::fprintf(stderr, "no oracle.json in %s\n", scene.c_str());
    return 2;
  }
  // json::parse throws its own exception type on malformed input, and that type is not caught by
  // main's ZvException handler.
  const json oracle = json::parse(in);
  ::setenv("ZLD_SCRIPT", (scene / "script.json").c_str(), 1);  // before the detector exists
  // The intrinsics come from the oracle, not from the image size, so the detector sees the same
  // camera the scene was generated with.
  const json& k = oracle["intrinsics"];
  const Camera camera{k["fx"], k["fy"], k["cx"], k["cy"]};

  zolvex::FaceDetectorConfig config;
  // Up to three faces per frame are reported, the same limit run_images uses.
  config.set_max_num_of_faces(3);
  zolvex::FaceDetector faceDetector(context, config, resources.c_str());
  zolvex::HeadPoseDetector headPose(context, zolvex::HeadPoseDetectorConfig(), resources.c_str());

  // Running maxima of absolute differences over all frames and faces: eyes in px, translation in
  // mm, rotation in rad.
  double eyeError = 0, tError = 0, rError = 0;
  int faces = 0, mismatches = 0;
  for (const json& frame : oracle["frames"]) {
    cv::Mat grey = tarsin::ReadImageFileOrReport(scene / frame["image"].get<std::string>(), cv::IMREAD_GRAYSCALE);
    // One unreadable frame ends the whole comparison with status 1, before any summary is printed.
    if (grey.empty()) return 1;
    const std::vector<Face> found = detect(faceDetector, headPose, grey, camera);
    std::printf("frame %d: %zu face(s), oracle %zu\n", frame["index"].get<int>(), found.size(), frame["faces"].size());
    // A differing face count adds one mismatch per frame, however many faces differ.
    if (found.size() != frame["faces"].size()) ++mismatches;
    for (const Face& f : found) {
      print(f);
      // Faces are matched by id, not by position. A found id absent from the oracle is a further
      // mismatch and adds nothing to the error maxima.
      const auto it = std::find_if(frame["faces"].begin(), frame["faces"].end(),
                                   [&](const json& o) { return o["id"].get<unsigned>() == f.id; });
      if (it == frame["faces"].end()) {
        std::printf("    not in the oracle\n");
        ++mismatches;
        continue;
      }
      const json& o = *it;
      for (int s = 0; s < 2; ++s) {
        // Each coordinate is compared on its own. For example, a found x of 100.25 against an
        // oracle 100.0 gives 0.25, which already fails the exact-equality test on eyeError below.
        eyeError = std::max({eyeError, std::abs(f.eyes[s].x - o["eye_px"][s][0].get<double>()),
                             std::abs(f.eyes[s].y - o["eye_px"][s][1].get<double>())});
      }
      const double t[3] = {f.pose.x, f.pose.y, f.pose.z};
      const double r[3] = {f.pose.x_angle, f.pose.y_angle, f.pose.z_angle};
      for (int i = 0; i < 3; ++i) {
        tError = std::max(tError, std::abs(t[i] - o["t_mm"][i].get<double>()));
        rError = std::max(rError, std::abs(r[i] - o["rvec"][i].get<double>()));
      }
      ++faces;
    }
  }
  // Eye centres must match exactly, while each translation and rotation component may differ by up
  // to 1e-3 mm or rad.
  const bool ok = mismatches == 0 && eyeError == 0.0 && tError <= 1e-3 && rError <= 1e-3;
  std::printf("%d faces; largest difference to the oracle: eyes %.3g px, t %.3g mm, r %.3g rad; face-count mismatches %d: %s\n",
              faces, eyeError, tError, rError, mismatches, ok ? "MATCH" : "MISMATCH");
  return ok ? 0 : 1;
}

// What the other detectors say about the faces of a photograph. Blinks and
// pupils come from hand-set networks, gaze from a formula: not trained models.
struct EyeDetectors {
  // The gaze detector loads from the estimation_model_b subfolder of the resources. The other
  // three load from the resources folder itself.
  EyeDetectors(zolvex::ZolvexContext& context, const fs::path& resources)
      : landmarks(context, zolvex::Landmarks3dDetectorConfig(), resources.c_str()),
        blink(context, zolvex::BlinkDetectorConfig(), resources.c_str()),
        pupils(context, zolvex::PupilDetectorConfig(), resources.c_str()),
        gaze(context, zolvex::GazeDetectorConfig(), (resources / "estimation_model_b").c_str()) {}

  zolvex::Landmarks3dDetector landmarks;
  // Declared as the generic zolvex::ZolvexDetector; print_eyes reads its estimates as
  // BlinkDetectorData.
  zolvex::ZolvexDetector blink;
  zolvex::PupilDetector pupils;
  zolvex::GazeDetector gaze;
};

// A pupil of confidence 0 is the detector's "none": its place means nothing.
void print_pupil(const ZvPoint2d_struct& at, float confidence) {
  // Only a strictly positive confidence prints a position.
  if (confidence > 0.f) {
    std::printf(" (%.2f, %.2f) px confidence %.2f", at.x, at.y, confidence);
  } else {
    std::printf(" not found");
  }
}

// Runs the chain on one image: faces, then head poses, then either the grey branch (3-D eye
// centres, blinks, pupils) or the colour branch (gaze). Faces are detected again here rather than
// taken from detect, so ids come from this run. The image is passed by value but still points at
// the caller's pixels.
void print_eyes(zolvex::FaceDetector& faceDetector, zolvex::HeadPoseDetector& headPose, EyeDetectors& eyes,
                zolvex::Image image) {
  // The format selects the branch and also keys every getter below.
  const ZvImageFormat_enum format = image.image.format;
  zolvex::common::ZvVector<zolvex::Image> images;
  images.push_back(image);
  zolvex::FaceDetectorData faceData = faceDetector.estimate(images);
  zolvex::HeadPoseDetectorData poses = headPose.estimate(faceData);
  if (format == kY8) {
    // 3-D landmarks are derived from the head poses, whereas blinks and pupils are derived from
    // the face data.
    const zolvex::Landmarks3dDetectorData points = eyes.landmarks.estimate(poses);
    const zolvex::BlinkDetectorData blinks = eyes.blink.estimate(faceData);
    for (const unsigned id : faceData.get_face_ids(0, format)) {
      const auto centres = points.get_3d_eye_center(0, id, format);
      const auto p = blinks.get_blink_probability(0, id, format);
      std::printf("  face %u: 3-D eye centres (%.1f, %.1f, %.1f) (%.1f, %.1f, %.1f) mm; blink %.3f %.3f\n", id,
                  centres[0].x, centres[0].y, centres[0].z, centres[1].x, centres[1].y, centres[1].z, p[0], p[1]);
    }
    zolvex::PupilDetectorData pupils = eyes.pupils.estimate(faceData);
    // The pupil estimation is read per image, not per face id, and is printed as the first face's.
    const zolvex::PupilEstimation e = pupils.get_pupil_estimation(0, format);
    std::printf("  first face: pupils");
    print_pupil(e.left_pupil, e.left_confidence);
    print_pupil(e.right_pupil, e.right_confidence);
    std::printf("\n");
    return;
  }
  // The gaze network reads colour eye crops.
  zolvex::BlinkDetectorData blinks = eyes.blink.estimate(faceData);
  // Gaze needs both the poses and the blink result. ZV_STATUS_BLINK_DETECTED only skips this
  // image's gaze point; any other status reaches run_images' handler.
  try {
    zolvex::GazeDetectorData gaze = eyes.gaze.estimate(poses, blinks);
    const ZvPoint2d_struct point = gaze.get_gaze_estimation(0);
    std::printf("  gaze point of the first face: (%.3f, %.3f) cm from the camera (raw estimate)\n", point.x, point.y);
  } catch (const zolvex::ZvException& e) {
    if (e.status() != ZV_STATUS_BLINK_DETECTED) throw;
    std::printf("  gaze: a blink, frame skipped\n");
  }
}

// Returns 0 when every image ran. Otherwise it returns 2 for an unreadable image and 1 for a
// library failure; each problem overwrites the status, so the last failing image decides.
int run_images(zolvex::ZolvexContext& context, const fs::path& resources, const std::vector<std::string>& paths,
               double focal) {
  zolvex::FaceDetectorConfig config;
  config.set_max_num_of_faces(3);
  zolvex::FaceDetector faceDetector(context, config, resources.c_str());
  // The detectors are built once and reused for every image of the batch.
  zolvex::HeadPoseDetector headPose(context, zolvex::HeadPoseDetectorConfig(), resources.c_str());
  EyeDetectors eyes(context, resources);
  int status = 0;
  for (const std::string& path : paths) {
    cv::Mat grey = tarsin::ReadImageFileOrReport(path, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      status = 2;
      continue;
    }
    // A --focal of 0 (the default) means the image width. For example, 1280x720 gives f = 1280 and
    // a principal point of (640, 360).
    const float f = static_cast<float>(focal > 0 ? focal : grey.cols);
    const Camera camera{f, f, grey.cols / 2.f, grey.rows / 2.f};
    // One image's failure (an eye box leaving the frame, say) ends that
    // image only: the rest of the batch still runs.
    try {
      const std::vector<Face> faces = detect(faceDetector, headPose, grey, camera);
      std::printf("%s (%dx%d, f %.0f px): %zu face(s)\n", path.c_str(), grey.cols, grey.rows, f, faces.size());
      for (const Face& face : faces) print(face);
      // Images without faces skip every eye detector.
      if (faces.empty()) continue;
      // The grey pass takes print_eyes' grey branch. The file is then read again in colour for the
      // gaze pass, with the same camera.
      print_eyes(faceDetector, headPose, eyes, image_of(grey, camera));
      cv::Mat colour = tarsin::ReadImageFileOrReport(path, cv::IMREAD_COLOR);
      zolvex::Image bgr = image_of(colour, camera);
      // IMREAD_COLOR gives BGR channel order, so the format is switched from Y8, which sends
      // print_eyes down its gaze branch.
      bgr.image.format = ZV_IMAGE_FORMAT_BGR;
      print_eyes(faceDetector, headPose, eyes, bgr);
    } catch (const zolvex::ZvException& e) {
      // stdout is flushed first, so the error appears after this image's printed results when both
      // streams share a terminal.
      std::fflush(stdout);
      std::fprintf(stderr, "%s: failed (status %d): %s\n", path.c_str(), static_cast<int>(e.status()), e.what());
      status = 1;
    }
  }
  return status;
}

constexpr char kUsage[] =
    "usage: zolvexApiDemo [--resources dir] [--focal px] image... | --scene dir\n"
    "Prints face ids, eye centres, head pose, 3-D eye centres, blink probabilities,\n"
    "pupils and the gaze point of each photograph through the class interface, or\n"
    "compares a generated scene with its oracle. Blinks, pupils and gaze come from\n"
    "hand-set stand-in networks: their numbers are not a trained model's. An image\n"
    "that fails is reported and the rest still run (exit status 1).\n";

}  // namespace

// Options may come in any order, and a later --resources, --scene or --focal replaces an earlier
// one.
int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  fs::path resources = default_resources();
  fs::path scene;
  double focal = 0;
  std::vector<std::string> images;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--resources") {
      resources = tarsin::tools::TakeValue(argc, argv, &i, kUsage);
    } else if (arg == "--scene") {
      scene = tarsin::tools::TakeValue(argc, argv, &i, kUsage);
    } else if (arg == "--focal") {
      focal = tarsin::tools::TakeDouble(argc, argv, &i, kUsage);
      // A negative focal is rejected; 0 stays allowed and means the image width.
      if (focal < 0) tarsin::tools::RejectArguments(kUsage, tarsin::tools::BadValue(arg, argv[i]));
    } else if (!arg.empty() && arg[0] == '-') {
      tarsin::tools::RejectArguments(kUsage, tarsin::tools::UnknownArgument(arg));
    } else {
      images.push_back(arg);
    }
  }
  try {
    // The context is declared before the run call, so every detector made inside run_scene or
    // run_images is destroyed before it.
    zolvex::ZolvexContext context;
    // With --scene, any image paths given are ignored.
    if (!scene.empty()) return run_scene(context, resources, scene);
    if (images.empty()) {
      tarsin::tools::RejectArguments(kUsage, "no image given");
    }
    return run_images(context, resources, images, focal);
  } catch (const zolvex::ZvException& e) {
    // Library failures not caught per image, such as any during scene mode, end the program here
    // with status 1.
    std::fprintf(stderr, "failed (status %d): %s\n", static_cast<int>(e.status()), e.what());
    return 1;
  }
}
