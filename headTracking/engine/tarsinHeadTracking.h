/*
 * Head tracking as plain C functions, for hosts that embed the engine
 * (libtarsinHeadTrackingEngine.so) without the service.
 *
 * Return codes of every function that returns int32_t:
 *   TARSIN_HEAD_TRACKING_OK           success
 *   TARSIN_HEAD_TRACKING_NULL_HANDLE  a handle, record or out pointer is null, or an engine handle
 *                                     holds no engine (zero-filled memory); nothing is logged
 *   TARSIN_HEAD_TRACKING_EXCEPTION    the operation failed; the reason is logged
 * No function lets an exception escape. A null pointer or a zero-filled handle is refused
 * as above; a handle that was released, or any other garbage, cannot be told from a live
 * one: using it is undefined behaviour, most likely a crash.
 *
 * Threads and lifetimes:
 * - Call the engine functions from one thread at a time.
 * - The frame callback and the virtual-face hook run on the camera thread. The
 *   frame handle given to the callback is valid only during the call and is
 *   released by the engine: never release it. Never call
 *   tarsinHeadTrackingEngineRelease, Start or Stop from inside the callback or
 *   the hook: they are refused there.
 * - tarsinHeadTrackingEngineStopTracking and tarsinHeadTrackingEngineRelease wait
 *   for a frame callback or hook that is running to return, and for the camera's
 *   current frame wait to end (at most 15 s): a callback that waits for the thread
 *   calling them never returns.
 * - A frame handle from tarsinHeadTrackingEngineGetLatestFrame is an owning
 *   copy, independent of the engine: use it and release it with
 *   tarsinHeadTrackingFrameRelease on any thread.
 * - tarsinHeadTrackingEngineGetLatestFrame fails (and logs a critical line on
 *   every call) when the engine was created without polling.
 *
 * A camera lost while tracking (a webcam unplugged, a playback folder that can no
 * longer be read) is not reported by these functions: its reason is logged and
 * frames stop; the callback is no longer called and
 * tarsinHeadTrackingEngineGetLatestFrame keeps returning the last frame, with its
 * old time stamp. tarsinHeadTrackingEngineStartTracking then makes the camera anew.
 *
 * Units: positions in millimetres, velocities in millimetres per millisecond,
 * pixels for image coordinates, metres for depth, nanoseconds for profiling
 * times. Face angles are the detector's head pose.
 *
 * Records are packed to 4 bytes; their sizes and offsets are fixed.
 */
#ifndef TARSIN_HEAD_TRACKING_H
#define TARSIN_HEAD_TRACKING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARSIN_HEAD_TRACKING_EXPORT __attribute__((visibility("default")))

#define TARSIN_HEAD_TRACKING_OK 0
#define TARSIN_HEAD_TRACKING_NULL_HANDLE 1
#define TARSIN_HEAD_TRACKING_EXCEPTION 2

typedef struct tarsin_head_tracking_engine_s tarsin_head_tracking_engine_s;
typedef struct tarsin_head_tracking_frame_s tarsin_head_tracking_frame_s;

#pragma pack(push, 4)

/* Room for one virtual face: world-space eye midpoint and eye distance, mm. */
typedef struct tarsin_head_tracking_virtual_face_s {
  float x;
  float y;
  float z;
  float w;
} tarsin_head_tracking_virtual_face_s;

typedef struct tarsin_head_tracking_virtual_face_context_s {
  int32_t timestampSpace;            /* in: 0 system clock, -1 the camera's own */
  double timestampMs;                /* in */
  int32_t numDetectedFaces;          /* in */
  int32_t maxNumOfFaces;             /* in: room in virtualFaces */
  tarsin_head_tracking_virtual_face_s* virtualFaces; /* in */
  int32_t numVirtualFaces;           /* out, starts 0 */
  int32_t replaceDetectedFaces;      /* out, starts 0; non-zero drops every detected face */
} tarsin_head_tracking_virtual_face_context_s;

/* Once per processed frame, on the camera thread. */
typedef void (*tarsin_head_tracking_frame_callback)(tarsin_head_tracking_frame_s* frame, void* userData);
/* Once per frame, on the camera thread; non-zero: use what the hook wrote. */
typedef int32_t (*tarsin_head_tracking_virtual_face_hook)(tarsin_head_tracking_virtual_face_context_s* context,
                                                          void* userData);

typedef struct tarsin_head_tracking_engine_init_args_s {
  int32_t width;          /* camera mode; 0: the camera's default */
  int32_t height;
  int32_t fps;
  int32_t binningFactor;
  int32_t maxNumOfFaces;  /* 0: the detector's default */
  int32_t logLevel;       /* 0 default, 1 trace, 2 debug, 3 info, 4 warn, 5 error, 6 critical, 7 off */
  uint8_t reserved[84];   /* not read */
  tarsin_head_tracking_frame_callback frameCallback; /* may be null when polling */
  void* frameCallbackUserData;
  int32_t polling;        /* non-zero: keep the newest frame for tarsinHeadTrackingEngineGetLatestFrame */
  tarsin_head_tracking_virtual_face_hook virtualFaceHook; /* may be null */
  void* virtualFaceHookUserData;
} tarsin_head_tracking_engine_init_args_s;

typedef struct tarsin_head_tracking_filter_properties_s {
  float resetThreshold;
  float maxTrackGap;             /* ms */
  float velDampingTime;          /* ms */
  float minFitDist;              /* weighted mm */
  float maxFitDist;
  float angleYMax;               /* rad */
  float interocularDistanceMin;  /* mm */
  float interocularDistanceMax;
  float bufferLim;               /* ms */
  float mainFaceSkew[3];
  float mainFaceScale[3];
  float kalmanA[3];
  float kalmanB[3];
} tarsin_head_tracking_filter_properties_s;

typedef struct tarsin_head_tracking_face_s {
  float position[3];   /* world, mm */
  float velocity[3];   /* mm per ms */
  float angle[3];
  int32_t rawFaceIndex; /* -1: the main face, held without a detection */
} tarsin_head_tracking_face_s;

/* At most 3 faces, main face first. */
typedef struct tarsin_head_tracking_result_s {
  int32_t numFaces;
  tarsin_head_tracking_face_s faces[3];
  int32_t timestampSpace;
  double timestampMs;
  int32_t trackingStarted;
} tarsin_head_tracking_result_s;

typedef struct tarsin_head_tracking_raw_face_s {
  float rightEye[3];     /* camera space, mm */
  float leftEye[3];
  float trackedPoint[3];
  int32_t detectedFaceIndex;
} tarsin_head_tracking_raw_face_s;

typedef struct tarsin_head_tracking_raw_faces_s {
  int32_t numFaces;
  tarsin_head_tracking_raw_face_s faces[3];
} tarsin_head_tracking_raw_faces_s;

typedef struct tarsin_head_tracking_detected_face_s {
  double eye0[2];        /* pixel */
  float eye0Depth;       /* metres */
  double eye1[2];
  float eye1Depth;
  float posePosition[3];
  float poseAngle[3];
} tarsin_head_tracking_detected_face_s;

typedef struct tarsin_head_tracking_detected_faces_s {
  int32_t numFaces;
  tarsin_head_tracking_detected_face_s faces[3];
} tarsin_head_tracking_detected_faces_s;

typedef struct tarsin_head_tracking_profiling_s {
  int64_t cameraExposureTime;
  int64_t faceDetectorStartTime;
  int64_t faceDetectorEndTime;
  int64_t apiTimestamp;
} tarsin_head_tracking_profiling_s;

#pragma pack(pop)

#ifdef __cplusplus
#define TARSIN_HEAD_TRACKING_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define TARSIN_HEAD_TRACKING_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(void*) == 8, "the records are laid out for 8-byte pointers");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(tarsin_head_tracking_engine_init_args_s) == 144, "init args");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_engine_init_args_s, frameCallback) == 108, "init args");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_engine_init_args_s, frameCallbackUserData) == 116,
                                   "init args");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_engine_init_args_s, polling) == 124, "init args");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_engine_init_args_s, virtualFaceHook) == 128,
                                   "init args");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_engine_init_args_s, virtualFaceHookUserData) == 136,
                                   "init args");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(tarsin_head_tracking_virtual_face_context_s) == 36, "hook context");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_virtual_face_context_s, timestampMs) == 4,
                                   "hook context");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_virtual_face_context_s, virtualFaces) == 20,
                                   "hook context");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_virtual_face_context_s, replaceDetectedFaces) == 32,
                                   "hook context");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(tarsin_head_tracking_filter_properties_s) == 84, "filter properties");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_filter_properties_s, mainFaceSkew) == 36,
                                   "filter properties");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_filter_properties_s, kalmanB) == 72,
                                   "filter properties");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(tarsin_head_tracking_result_s) == 140, "result");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_result_s, timestampSpace) == 124, "result");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_result_s, timestampMs) == 128, "result");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_result_s, trackingStarted) == 136, "result");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(tarsin_head_tracking_raw_faces_s) == 124, "raw faces");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(tarsin_head_tracking_detected_face_s) == 64, "detected face");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_detected_face_s, eye1) == 20, "detected face");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(offsetof(tarsin_head_tracking_detected_face_s, posePosition) == 40,
                                   "detected face");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(tarsin_head_tracking_detected_faces_s) == 196, "detected faces");
TARSIN_HEAD_TRACKING_STATIC_ASSERT(sizeof(tarsin_head_tracking_profiling_s) == 32, "profiling");

/* "0.6.74" */
TARSIN_HEAD_TRACKING_EXPORT const char* tarsinHeadTrackingGetVersion(void);

/* Creates an engine with its camera and face detector; *engine is null on failure. */
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineInitArgs(const tarsin_head_tracking_engine_init_args_s* args,
                                                                     tarsin_head_tracking_engine_s** engine);
/* Null, or a handle holding no engine, does nothing. Frame handles that refer into the engine must be gone. */
TARSIN_HEAD_TRACKING_EXPORT void tarsinHeadTrackingEngineRelease(tarsin_head_tracking_engine_s* engine);
/*
 * Start succeeds also when already started, doing nothing, unless the camera was
 * lost for good while tracking: then tracking stops and starts again with a new
 * camera, and the code is TARSIN_HEAD_TRACKING_EXCEPTION while that camera cannot
 * be made. Success says that capture began, not that a frame came: a camera that
 * fails at its first frame (a playback folder emptied after the engine was
 * created) gives none, as a lost camera does; start again to make it anew.
 * Stop succeeds also when already stopped.
 */
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineStartTracking(tarsin_head_tracking_engine_s* engine);
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineStopTracking(tarsin_head_tracking_engine_s* engine);
/* Camera pose in world space, mm. */
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineSetCameraPosition(tarsin_head_tracking_engine_s* engine,
                                                                              float x, float y, float z);
/* Camera-to-world rotation, nine floats column by column. */
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineSetCameraRotation(tarsin_head_tracking_engine_s* engine,
                                                                              float m0, float m1, float m2, float m3,
                                                                              float m4, float m5, float m6, float m7,
                                                                              float m8);
/* position: 3 floats, mm; rotation: a rotation vector of 3 floats whose length is the angle in degrees. */
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineSetCameraTransform(tarsin_head_tracking_engine_s* engine,
                                                                               const float* position,
                                                                               const float* rotation);
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineSetFilterProperties(
    tarsin_head_tracking_engine_s* engine, const tarsin_head_tracking_filter_properties_s* properties);
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineSetMaxNumOfDetectedFaces(tarsin_head_tracking_engine_s* engine,
                                                                                     int32_t maxNumOfFaces);
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineSetTrackedEyes(tarsin_head_tracking_engine_s* engine,
                                                                           int32_t left, int32_t right);
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineGetMaxNumOfDetectedFacesLimit(
    tarsin_head_tracking_engine_s* engine, int32_t* limit);
/* An owning copy of the newest frame; release it with tarsinHeadTrackingFrameRelease. */
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingEngineGetLatestFrame(tarsin_head_tracking_engine_s* engine,
                                                                           tarsin_head_tracking_frame_s** frame);

TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingFrameGetTrackingResult(tarsin_head_tracking_frame_s* frame,
                                                                             tarsin_head_tracking_result_s* result);
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingFrameGetRawFaces(tarsin_head_tracking_frame_s* frame,
                                                                       tarsin_head_tracking_raw_faces_s* rawFaces);
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingFrameGetDetectedFaces(
    tarsin_head_tracking_frame_s* frame, tarsin_head_tracking_detected_faces_s* detectedFaces);
TARSIN_HEAD_TRACKING_EXPORT int32_t tarsinHeadTrackingFrameGetProfiling(tarsin_head_tracking_frame_s* frame,
                                                                        tarsin_head_tracking_profiling_s* profiling);
/* Null does nothing. */
TARSIN_HEAD_TRACKING_EXPORT void tarsinHeadTrackingFrameRelease(tarsin_head_tracking_frame_s* frame);

#ifdef __cplusplus
}
#endif

#endif /* TARSIN_HEAD_TRACKING_H */
