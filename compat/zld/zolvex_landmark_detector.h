/*
 * Facial-landmark detector: finds faces in 8-bit 3-channel RGB frames, keeps
 * them under stable ids from frame to frame, and returns facial and iris
 * landmarks per face.
 *
 * Every function returns true on success. A handle serves one caller at a
 * time (no internal lock); different handles may be used from different
 * threads at once.
 *
 * Face ids are kept while a face stays tracked. A new face (also one that
 * comes back after a loss or a reset) takes the lowest id that no listed
 * face holds, so one person alone is face 0; a face lost on a frame holds its
 * id until the next one, so an id never names two faces on one frame.
 *
 * Facial landmarks: ZLD_NUM_FACIAL_LANDMARKS points per face. The mesh back
 * end (the default) returns the 468 points of its face mesh, each in its own
 * slot; zld_layout.h lists the slots of the 68-point set. The dlib back end
 * fills only those slots (and its eye corners again at 36, 39, 42, 45); every
 * other slot holds the centroid of the face's landmarks.
 *
 * Iris landmarks: ZLD_NUM_IRIS_LANDMARKS points per eye, centre first, then
 * the contour to the right, top, left and bottom in image terms. Eye side 0 is
 * the eye of landmarks 36-41, eye side 1 that of 42-47.
 */
#ifndef ZOLVEX_LANDMARK_DETECTOR_H
#define ZOLVEX_LANDMARK_DETECTOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZolvexLandmarkDetector_struct ZolvexLandmarkDetector_struct;

/* Per-face status of the last processed frame. */
typedef int32_t face_status;
enum {
  ZLD_FACE_NEW = 0,     /* detected on this frame, new id */
  ZLD_FACE_TRACKED = 1, /* same face as on the previous frame */
  ZLD_FACE_LOST = 2     /* gone; listed once more so callers see the id end, no landmarks */
};

#define ZLD_NUM_FACIAL_LANDMARKS 468u
#define ZLD_NUM_IRIS_LANDMARKS 5u

/* landmark_flags: the low byte selects extra landmark sets (recorded, not
 * used); ZLD_FLAG_LANDMARKS must be set. */
#define ZLD_FLAG_LANDMARKS 0x100u

typedef struct ZolvexLandmarkDetectorConfig_s {
  uint64_t max_faces;                    /* 0 reads as 1 */
  bool video_mode;                       /* false: full detection on every frame */
  double face_detection_delta_ms;        /* video mode: least time between full detections */
  double tracking_delta_ms;              /* video mode: least time between re-checks of a tracked face */
  double detection_confidence_face;      /* detector score threshold */
  double detection_confidence_landmarks; /* recorded */
  double face_iou_threshold;             /* box overlap that ties a detection to a track; <= 0 reads as 0.3 */
  uint32_t reserved56;
  uint32_t landmark_flags;
  uint8_t reserved64[12];
} ZolvexLandmarkDetectorConfig_s;

/* Creates a handle into *detector. Fails when the model cannot be loaded. */
bool zld_create_facial_landmark_detector(ZolvexLandmarkDetector_struct** detector,
                                         const ZolvexLandmarkDetectorConfig_s* config);

/* Hands over the frame (width * 3 bytes per row, RGB) for the next processing
 * call, which reads the pixels in place: they must stay valid and unchanged
 * until it returns. A processing call without a frame set since the last one
 * fails. */
bool zld_set_frame(ZolvexLandmarkDetector_struct* detector, const unsigned char* rgb, int64_t width,
                   int64_t height);

/* Detects and tracks the faces of the frame set last. */
bool zld_process_facial_landmarks(ZolvexLandmarkDetector_struct* detector);

/* Results of the last processing; the face list includes ZLD_FACE_LOST entries.
 * The id and status arrays must hold as many entries as the count says. */
bool zld_get_num_detected_faces(ZolvexLandmarkDetector_struct* detector, uint64_t* count);
bool zld_get_detected_faces_id(ZolvexLandmarkDetector_struct* detector, uint64_t* ids);
bool zld_get_detected_faces_status(ZolvexLandmarkDetector_struct* detector, face_status* statuses);

bool zld_get_num_facial_landmarks(ZolvexLandmarkDetector_struct* detector, uint64_t* count);
/* x0, y0, x1, y1, ... in pixels of the frame; fails for lost or unknown ids. */
bool zld_get_facial_landmarks(ZolvexLandmarkDetector_struct* detector, uint64_t face_id, float* xy);

bool zld_get_num_iris_landmarks(ZolvexLandmarkDetector_struct* detector, uint64_t* count);
/* Computes the iris landmarks of one face of the last processed frame. */
bool zld_process_iris_landmarks(ZolvexLandmarkDetector_struct* detector, uint64_t face_id);
/* Fails unless zld_process_iris_landmarks ran for this face on this frame. */
bool zld_get_iris_landmarks(ZolvexLandmarkDetector_struct* detector, uint64_t face_id, float* eye0_xy,
                            float* eye1_xy);

/* Prefers the given face (the first id) when faces must be dropped. Fails for
 * an id that is not tracked now. */
bool zld_start_tracking(ZolvexLandmarkDetector_struct* detector, const uint64_t* face_ids, uint64_t count);
/* Forgets every face; the next frame is searched in full. */
bool zld_reset_tracking(ZolvexLandmarkDetector_struct* detector);

bool zld_release(ZolvexLandmarkDetector_struct* detector);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(ZolvexLandmarkDetectorConfig_s) == 80);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, max_faces) == 0);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, video_mode) == 8);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, face_detection_delta_ms) == 16);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, tracking_delta_ms) == 24);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, detection_confidence_face) == 32);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, detection_confidence_landmarks) == 40);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, face_iou_threshold) == 48);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, reserved56) == 56);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, landmark_flags) == 60);
static_assert(offsetof(ZolvexLandmarkDetectorConfig_s, reserved64) == 64);
#else
_Static_assert(sizeof(ZolvexLandmarkDetectorConfig_s) == 80, "configuration layout");
#endif

#endif /* ZOLVEX_LANDMARK_DETECTOR_H */
