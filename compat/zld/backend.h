#pragma once
// What each back end of the landmark detector implements; zld_api.cpp turns
// the C calls into calls on the handle's back end.

#include <cstdint>
#include <memory>

#include "compat/zld/zld_control.h"
#include "compat/zld/zolvex_landmark_detector.h"

namespace zld {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool set_frame(const unsigned char* rgb, int64_t width, int64_t height) = 0;
  virtual bool process() = 0;
  virtual bool num_faces(uint64_t* count) = 0;
  virtual bool face_ids(uint64_t* ids) = 0;
  virtual bool face_statuses(face_status* statuses) = 0;
  virtual bool num_landmarks(uint64_t* count) = 0;
  virtual bool landmarks(uint64_t id, float* xy) = 0;
  virtual bool num_iris_landmarks(uint64_t* count) = 0;
  virtual bool process_iris(uint64_t id) = 0;
  virtual bool iris_landmarks(uint64_t id, float* eye0, float* eye1) = 0;
  virtual bool start_tracking(const uint64_t* ids, uint64_t count) = 0;
  virtual bool reset_tracking() = 0;
  virtual bool set_clock(Clock) { return false; }
  virtual bool face_box(uint64_t, Box*) { return false; }
  virtual bool detection_count(uint64_t*) { return false; }
  virtual bool detector_runs(uint64_t*) { return false; }
  virtual bool landmark_runs(uint64_t*) { return false; }
  // Called on release, before destruction.
  virtual void on_release() noexcept {}
};

// The real back end; null when the shape model cannot be loaded.
std::unique_ptr<Backend> make_dlib_backend(const ZolvexLandmarkDetectorConfig_s& config);

// The face-mesh back end; null when its models cannot be loaded.
std::unique_ptr<Backend> make_mesh_backend(const ZolvexLandmarkDetectorConfig_s& config);

// Non-null while the scripted back end is installed (see zld_fake.h).
std::unique_ptr<Backend> make_fake_backend_if_installed(const ZolvexLandmarkDetectorConfig_s& config,
                                                        bool* installed);

// The script named by ZLD_SCRIPT (see zld_script.h); *requested tells whether
// the variable is set, and null then means the script is unusable.
std::unique_ptr<Backend> make_script_backend_if_requested(const ZolvexLandmarkDetectorConfig_s& config,
                                                          bool* requested);

Clock default_clock();

}  // namespace zld
