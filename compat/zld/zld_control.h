#pragma once
// Controls of the landmark detector beyond its C interface: the clock, the
// model location and per-face boxes for tools and tests.

#include <functional>
#include <string>

#include "compat/zld/zolvex_landmark_detector.h"

namespace zld {

// Milliseconds on a monotonic time line.
using Clock = std::function<double()>;

// Replaces the handle's clock (an empty function restores the steady clock).
bool set_clock(ZolvexLandmarkDetector_struct* detector, Clock clock);

// Clock given to handles created from now on (empty: the steady clock).
void set_default_clock(Clock clock);

// Detector box of a face of the last processed frame, in frame pixels.
struct Box {
  float x = 0, y = 0, width = 0, height = 0;
};
bool get_face_box(ZolvexLandmarkDetector_struct* detector, uint64_t face_id, Box* box);

// Full-frame detections the handle has run so far (mesh back end).
bool get_detection_count(ZolvexLandmarkDetector_struct* detector, uint64_t* count);

// Runs of the face-detector network so far (mesh back end): a full-frame
// detection runs it on the frame and on each tile it searches, a search for a
// face lost by its crop once.
bool get_detector_runs(ZolvexLandmarkDetector_struct* detector, uint64_t* count);

// Runs of the landmark network so far (mesh back end), one per face fitted.
bool get_landmark_runs(ZolvexLandmarkDetector_struct* detector, uint64_t* count);

// The back end that real handles use: $ZLD_BACKEND, "mesh" (the default) or
// "dlib"; another value makes creation fail.
std::string backend_name();

// True when ZLD_BACKEND is unset and the mesh back end's networks are
// missing (the build could not fetch them) but the shape model is there:
// real handles then use the dlib back end, so that a machine without the
// package registry still finds faces. Says so once on stderr.
bool falls_back_to_dlib();

// The mesh back end's networks: its face detector, then its mesh.
inline constexpr const char* kMeshNetworkFiles[] = {"face_detection_short_range.tflite",
                                                    "face_landmark_with_attention.tflite"};

// Folder of the mesh back end's networks: $ZLD_MODEL_DIR, else assets/zld
// beside the module that holds this code, else the build's own folder.
std::string mesh_model_dir();
bool mesh_models_available();

// True when the selected real back end has its model files; otherwise
// real_backend_missing() says what is missing and where it comes from.
bool real_backend_available();
std::string real_backend_missing();

// Shape model file: $ZLD_SHAPE_PREDICTOR, or the Debian package's file.
std::string shape_model_path();

// True when the model file exists, so handles use the real back end.
bool shape_model_available();

}  // namespace zld
