/*
 * Carries the detector's C calls over to the Backend that its handle owns. Creation picks the back
 * end: an installed fake first, then a script named by ZLD_SCRIPT, then the one ZLD_BACKEND names
 * (mesh when unset or empty). Every other call rejects a null handle and null out pointers, then
 * runs the back end's method inside guarded, where any exception becomes false. Release calls
 * on_release before deleting the handle, and the zld-namespace functions add the clock, counters,
 * face boxes and the environment checks behind the choice.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "compat/zld/backend.h"

struct ZolvexLandmarkDetector_struct {
  std::unique_ptr<zld::Backend> backend;
};

namespace {

// No exception may leave a C function: any failure inside is a false result.
template <typename F>
bool guarded(ZolvexLandmarkDetector_struct* detector, F&& call) noexcept {
  // A null handle or one without a back end fails before any call reaches it.
  if (detector == nullptr || !detector->backend) return false;
  try {
    return call(*detector->backend);
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" {

bool zld_create_facial_landmark_detector(ZolvexLandmarkDetector_struct** detector,
                                         const ZolvexLandmarkDetectorConfig_s* config) {
  if (detector == nullptr || config == nullptr) return false;
  try {
    bool chosen = false;
    // chosen is set once the fake or a script is asked for; a null back end then fails creation
    // below instead of falling through to a real one.
    std::unique_ptr<zld::Backend> backend = zld::make_fake_backend_if_installed(*config, &chosen);
    if (!chosen) backend = zld::make_script_backend_if_requested(*config, &chosen);
    if (!chosen) {
      const std::string name = zld::backend_name();
      // Also the default: with ZLD_BACKEND unset, the face networks missing and the shape model
      // present, dlib serves instead; an explicit ZLD_BACKEND=mesh never falls back.
      if (name == "mesh") {
        backend = zld::falls_back_to_dlib() ? zld::make_dlib_backend(*config) : zld::make_mesh_backend(*config);
      } else if (name == "dlib") {
        backend = zld::make_dlib_backend(*config);
      } else {
        std::fprintf(stderr, "zld: ZLD_BACKEND=%s names no back end (mesh or dlib)\n", name.c_str());
      }
    }
    // On any failure *detector is left untouched; on success the caller owns the new handle until
    // zld_release.
    if (!backend) return false;
    *detector = new ZolvexLandmarkDetector_struct{std::move(backend)};
    return true;
  } catch (...) {
    return false;
  }
}

// A FaceList back end keeps a view of rgb, not a copy, so the pixels must stay valid until the
// next processing call returns.
bool zld_set_frame(ZolvexLandmarkDetector_struct* d, const unsigned char* rgb, int64_t width, int64_t height) {
  return guarded(d, [&](zld::Backend& b) { return b.set_frame(rgb, width, height); });
}

bool zld_process_facial_landmarks(ZolvexLandmarkDetector_struct* d) {
  return guarded(d, [&](zld::Backend& b) { return b.process(); });
}

bool zld_get_num_detected_faces(ZolvexLandmarkDetector_struct* d, uint64_t* count) {
  return count != nullptr && guarded(d, [&](zld::Backend& b) { return b.num_faces(count); });
}

// FaceList writes one id per listed face, so ids needs room for the count
// zld_get_num_detected_faces reports.
bool zld_get_detected_faces_id(ZolvexLandmarkDetector_struct* d, uint64_t* ids) {
  return ids != nullptr && guarded(d, [&](zld::Backend& b) { return b.face_ids(ids); });
}

bool zld_get_detected_faces_status(ZolvexLandmarkDetector_struct* d, face_status* statuses) {
  return statuses != nullptr && guarded(d, [&](zld::Backend& b) { return b.face_statuses(statuses); });
}

bool zld_get_num_facial_landmarks(ZolvexLandmarkDetector_struct* d, uint64_t* count) {
  return count != nullptr && guarded(d, [&](zld::Backend& b) { return b.num_landmarks(count); });
}

bool zld_get_facial_landmarks(ZolvexLandmarkDetector_struct* d, uint64_t face_id, float* xy) {
  return xy != nullptr && guarded(d, [&](zld::Backend& b) { return b.landmarks(face_id, xy); });
}

bool zld_get_num_iris_landmarks(ZolvexLandmarkDetector_struct* d, uint64_t* count) {
  return count != nullptr && guarded(d, [&](zld::Backend& b) { return b.num_iris_landmarks(count); });
}

bool zld_process_iris_landmarks(ZolvexLandmarkDetector_struct* d, uint64_t face_id) {
  return guarded(d, [&](zld::Backend& b) { return b.process_iris(face_id); });
}

// TrackedFaces back ends answer only for a live face whose irises zld_process_iris_landmarks
// computed since the last processed frame.
bool zld_get_iris_landmarks(ZolvexLandmarkDetector_struct* d, uint64_t face_id, float* eye0_xy,
                            float* eye1_xy) {
  return eye0_xy != nullptr && eye1_xy != nullptr &&
         guarded(d, [&](zld::Backend& b) { return b.iris_landmarks(face_id, eye0_xy, eye1_xy); });
}

// No null check here: TrackedFaces rejects null ids or count 0 and pins only ids[0].
bool zld_start_tracking(ZolvexLandmarkDetector_struct* d, const uint64_t* face_ids, uint64_t count) {
  return guarded(d, [&](zld::Backend& b) { return b.start_tracking(face_ids, count); });
}

bool zld_reset_tracking(ZolvexLandmarkDetector_struct* d) {
  return guarded(d, [&](zld::Backend& b) { return b.reset_tracking(); });
}

bool zld_release(ZolvexLandmarkDetector_struct* d) {
  // Null fails; any other handle is gone afterwards, its back end told through on_release first.
  if (d == nullptr) return false;
  if (d->backend) d->backend->on_release();
  delete d;
  return true;
}

}  // extern "C"

namespace zld {

bool set_clock(ZolvexLandmarkDetector_struct* d, Clock clock) {
  return guarded(d, [&](Backend& b) { return b.set_clock(std::move(clock)); });
}

// Back ends that keep no such count return the Backend default, false.
bool get_detection_count(ZolvexLandmarkDetector_struct* d, uint64_t* count) {
  return count != nullptr && guarded(d, [&](Backend& b) { return b.detection_count(count); });
}

bool get_detector_runs(ZolvexLandmarkDetector_struct* d, uint64_t* count) {
  return count != nullptr && guarded(d, [&](Backend& b) { return b.detector_runs(count); });
}

bool get_landmark_runs(ZolvexLandmarkDetector_struct* d, uint64_t* count) {
  return count != nullptr && guarded(d, [&](Backend& b) { return b.landmark_runs(count); });
}

// An empty ZLD_BACKEND counts as unset.
std::string backend_name() {
  const char* env = std::getenv("ZLD_BACKEND");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("mesh");
}

bool falls_back_to_dlib() {
  const char* env = std::getenv("ZLD_BACKEND");
  // Only the unset-or-empty default falls back, and only with the mesh models missing and the
  // shape model there; the note is printed once per process.
  if ((env != nullptr && *env != '\0') || mesh_models_available() || !shape_model_available()) return false;
  static std::once_flag told;
  std::call_once(told, [] {
    std::fprintf(stderr, "zld: the face networks are missing from %s: faces are found by the dlib back end instead "
                 "(scripts/fetch-face-models.sh fetches them)\n", mesh_model_dir().c_str());
  });
  return true;
}

bool real_backend_available() {
  const std::string name = backend_name();
  return name == "dlib" ? shape_model_available() : name == "mesh" && mesh_models_available();
}

std::string real_backend_missing() {
  const std::string name = backend_name();
  if (name == "dlib") return "shape model " + shape_model_path() + " is missing (Debian package libdlib-data)";
  if (name == "mesh")
    return "face networks in " + mesh_model_dir() + " are missing (the build fetches them: scripts/fetch-face-models.sh)";
  return "ZLD_BACKEND=" + name + " names no back end";
}

// TrackedFaces answers for any listed face, including ones lost on the last frame.
bool get_face_box(ZolvexLandmarkDetector_struct* d, uint64_t face_id, Box* box) {
  return box != nullptr && guarded(d, [&](Backend& b) { return b.face_box(face_id, box); });
}

}  // namespace zld
