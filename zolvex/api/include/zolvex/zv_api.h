#ifndef ZOLVEX_ZV_API_H
#define ZOLVEX_ZV_API_H

/* The flat interface of libzolvex.so: zv_ functions over opaque handles.
 * Plain C11; every function returns a ZvStatus_enum and never lets a failure
 * out any other way: the reason is written to the library's log at error
 * level. A failure that comes call after call (a loop that polls, frames
 * without a face, a lost camera) is written the first time, then at most
 * once a second per function with the number of calls it failed meanwhile;
 * another reason, or a failure after a success, is written at once (a few
 * such lines a second at most). Held counts are written by the function's
 * next call once a second has passed, or by zv_release_context. Bytes of a
 * message that are not text (decrypted garbage in the parse error of a
 * damaged model) are written as \xHH.
 *
 * Handles: every object a zv_create_ function hands out is registered in the
 * context it was created with and stays valid until its zv_release_ function
 * or the release of that context (which releases whatever is still
 * registered, in ascending order of the handle addresses). A null handle, a
 * handle already released and a handle of another kind are refused with
 * status 3 (ZV_STATUS_INVALID_ARGUMENT); so is a null out-pointer. After a
 * failed creation *out is null. A released handle must not be passed again:
 * a handle created later may get the same value, and the released one is
 * then taken for the new handle.
 *
 * Threads: calls on different handles may run on different threads. Per
 * kind of handle:
 * - context: creation and release functions on one context may run on
 *   several threads at once; zv_release_context only after every other call
 *   of your threads on the context and its handles has returned (calls from
 *   callbacks are waited for, see Releases).
 * - estimator: zv_estimate from one thread at a time (the asynchronous
 *   estimator, 0x1000, queues frames from any thread and calls its callbacks
 *   on library threads); its other functions from any thread.
 * - input, output and calibrator output (records): any thread; every access
 *   is locked, but a record that zv_estimate or zv_calibrate_point is
 *   filling may show another thread old and new results side by side.
 * - calibrator: one thread at a time. A call that comes while another
 *   thread is inside the same calibrator returns 6 at once and changes
 *   nothing. So is a call from the function registered with
 *   zv_register_on_end_calibration_point (a library thread) while a call of
 *   yours is inside that calibrator. With the asynchronous estimator the
 *   library also hands the calibrator the estimator's frames on a thread of
 *   its own: a call of yours waits while it adds one (an add and a check of
 *   the point, never a callback), and a frame that comes while a call of
 *   yours is inside is left out (the next one is taken).
 * - inference application: from one thread of yours at a time; its capture
 *   and calibration run on threads of its own, which it keeps apart.
 *
 * Releases: a release called from a thread of yours (zv_release_context or
 * a zv_release_ function) returns once what it lets go has stopped, so that
 * you may exit right after: it waits for the calls that callbacks are
 * making on the released handles (zv_release_calibrator answers 6 instead
 * while another thread is inside that calibrator), for the callbacks of a
 * calibrator or an estimator it lets go (the calibrator holds its
 * estimator), and for that estimator's threads. A callback may release
 * handles itself, the context included; such a release waits for nothing:
 * what it lets go is finished by the library threads still using it (the
 * one running the callback included) once they are done with it, and the
 * next zv_release_context called from a thread of yours waits for them.
 *
 * Ids: "source" is the camera index (0 to 9); "face id" is the id the face
 * detector gave a face; arguments named "ignored" keep their place in the
 * argument list and are not read.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zolvex/zv_estimator_config.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_inference_types.h"
#include "zolvex/zv_status.h"
#include "zolvex/zv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct ZvContext_struct ZvContext_struct;
typedef struct ZvEstimator_struct ZvEstimator_struct;
typedef struct ZvInput_struct ZvInput_struct;
typedef struct ZvEstimatorData_struct ZvEstimatorData_struct;
typedef struct ZvCalibrator_struct ZvCalibrator_struct;
typedef struct ZvCalibratorData_struct ZvCalibratorData_struct;
typedef struct ZvInferenceApplication_struct ZvInferenceApplication_struct;

/* A face region in pixels for zv_set_face_bounding_box. */
typedef struct ZvRoi_struct {
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
} ZvRoi_struct;

/* Callbacks of the asynchronous estimator. They run on library threads,
 * each with the time stamp of the frame it reports; the message of an error
 * report is valid only during the call. The gaze point is the raw estimate
 * of zv_get_estimation (centimetres from the camera). */
typedef void (*ZvHeadPoseCallback)(ZvHeadPose_struct pose, double timestamp);
typedef void (*ZvBlinkCallback)(double timestamp);
typedef void (*ZvGazeCallback)(ZvPoint2d_struct gaze, double timestamp);
typedef void (*ZvErrorCallback)(ZvErrorStatus_struct error, double timestamp);

/* ---- Context ---------------------------------------------------------- */

/* Makes a context over the folder of the library's resource files and sets
 * up the library's logging. *out is written only on success. The folder is
 * not looked at here: a missing one fails (3) when an estimator or an
 * inference application is made from the context. */
ZV_API ZvStatus_enum zv_create_context(const char* resources_dir, ZvContext_struct** out);
/* From now on the library logs to this file, appending. Once per process: a
 * second call returns 6 and logging stays in the first file. */
ZV_API ZvStatus_enum zv_set_logger_file(ZvContext_struct* ctx, const char* path);
/* Releases the context and every handle still registered in it. Null: no-op.
 * From a thread of yours it returns once the library's threads of those
 * handles have ended, callbacks that call into the library included, and
 * the threads that releases from inside callbacks left to end (see
 * Releases above). Afterwards neither ctx nor those handles may be passed
 * again: handles created later may get their values and would be taken for
 * them. */
ZV_API void zv_release_context(ZvContext_struct* ctx);

/* ---- Estimator -------------------------------------------------------- */

/* estimator_type: bits 0x00F0 select the kind: 0x00 gaze, 0x10 eye
 * detection, 0x20 gaze classification, 0x40 pupil detection, 0x50
 * preprocessing only, 0x60 face detection, 0xC0 staged gaze; exactly 0x1000
 * is the asynchronous estimator. bits 0x000F: face-detector type (only 0).
 * settings may be null (one source, one face), except for 0x20, whose grid
 * is max_faces rows by max_sources columns, and 0x40: both refuse null
 * with 3. It is read as ZvEstimatorConfig_struct for the gaze kinds (0x00,
 * 0x20, 0x50, 0xC0, 0x1000) and as ZvDetectionEstimatorConfig_struct for
 * 0x10, 0x40 and 0x60. At most 10 sources and 3 faces. A context over a
 * missing resource folder fails here, not at zv_create_context. */
ZV_API ZvStatus_enum zv_create_estimator(ZvContext_struct* ctx, uint32_t estimator_type,
                                         const ZvEstimatorConfig_struct* settings, ZvEstimator_struct** out);
/* A detection kind (0x10, 0x40, 0x60) for that many sources and one face;
 * any other kind is refused with 3 (it needs the longer settings). */
ZV_API ZvStatus_enum zv_create_default_estimator(ZvContext_struct* ctx, uint32_t estimator_type, uint32_t ignored,
                                                 uint32_t number_of_sources, ZvEstimator_struct** out);
/* Runs the estimator on the input's record and points the output at it.
 * The input record keeps the per-face results of earlier frames (faces are
 * merged, never cleared): create a new input per frame when you need
 * results of that frame only. On a failure (1: no face, 14: blink, or a
 * refusal such as a released input) the output keeps the record it had, and
 * every read of the output (its result getters, zv_add_calibration_data,
 * zv_calibrate_point, zv_get_calibration_error, the inference
 * application's getters) answers that failure's status until an estimate
 * into it succeeds. An input that holds no image (none set, or
 * zv_set_image refused it): 3.
 * The asynchronous estimator queues a copy of the input and returns at
 * once, so the caller may overwrite the input's image right away; its
 * results arrive through the callbacks only. Each of its three stages
 * takes frames from a queue of 5 that drops its oldest frame when a sixth
 * comes: frames passed faster than the slowest stage handles them are
 * dropped without a callback or an error (60 calls back to back may give
 * only a handful of results). */
ZV_API ZvStatus_enum zv_estimate(ZvEstimator_struct* est, ZvInput_struct* input, ZvEstimatorData_struct* output);
ZV_API ZvStatus_enum zv_set_debug_mode(ZvEstimator_struct* est, bool enable, const ZvDebugConfig_struct* settings);
/* Tells the face detector to follow one face of a source, or to stop. */
ZV_API ZvStatus_enum zv_start_tracking(ZvEstimator_struct* est, uint32_t ignored, uint32_t source, uint32_t face_id);
ZV_API ZvStatus_enum zv_reset_tracking(ZvEstimator_struct* est, uint32_t ignored, uint32_t source);
/* Afterwards est must not be passed again: a handle created later may get
 * the same value and would be taken for it. */
ZV_API ZvStatus_enum zv_release_estimator(ZvContext_struct* ctx, ZvEstimator_struct* est);

/* Asynchronous estimator (0x1000) only; any other estimator: 5. Callbacks
 * of one kind run in registration order and stay registered for the
 * estimator's life; a slow callback holds its stage. */
ZV_API ZvStatus_enum zv_register_on_head_pose_event(ZvEstimator_struct* est, ZvHeadPoseCallback cb);
ZV_API ZvStatus_enum zv_register_on_blink_event(ZvEstimator_struct* est, ZvBlinkCallback cb);
ZV_API ZvStatus_enum zv_register_on_gaze_estimation_event(ZvEstimator_struct* est, ZvGazeCallback cb);
ZV_API ZvStatus_enum zv_register_on_error_status_event(ZvEstimator_struct* est, ZvErrorCallback cb);

/* ---- Input and output records ----------------------------------------- */

ZV_API ZvStatus_enum zv_create_input(ZvContext_struct* ctx, ZvEstimator_struct* est, uint32_t number_of_sources,
                                     ZvInput_struct** out);
/* est may be null: a plain record. */
ZV_API ZvStatus_enum zv_create_output(ZvContext_struct* ctx, ZvEstimator_struct* est, uint32_t number_of_sources,
                                      ZvEstimatorData_struct** out);
/* Copies the pixels; replaces an earlier image of the same source and
 * format. Luma-first formats (NV12, 4 to 6) are stored as Y8. An image with
 * a side of 0 (whatever its format) or without pixels, or a source not
 * below the input's number of sources: 3, nothing stored. */
ZV_API ZvStatus_enum zv_set_image(ZvInput_struct* in, uint32_t source, const ZvImage_struct* image,
                                  ZvIntrinsics_struct intrinsics, ZvExtrinsics_struct extrinsics,
                                  ZvDeviceOrientation_enum orientation, bool mirror);
/* A face region for the face detector; width or height 0, or a source not
 * below the input's number of sources: 3, nothing stored. */
ZV_API ZvStatus_enum zv_set_face_bounding_box(ZvInput_struct* in, uint32_t source, const ZvRoi_struct* roi,
                                              ZvImageFormat_enum format);
/* Afterwards the released handle must not be passed again: a handle created
 * later may get the same value and would be taken for it. */
ZV_API ZvStatus_enum zv_release_input(ZvContext_struct* ctx, ZvInput_struct* in);
/* The same holds for a released output. */
ZV_API ZvStatus_enum zv_release_output(ZvContext_struct* ctx, ZvEstimatorData_struct* out);

/* ---- Results of the last estimate -------------------------------------- */
/* Missing face (or format without results): 3, nothing written. After a
 * failed estimate into the output: that failure's status, nothing written.
 * Eye side 0 (left) goes to the first of two outputs. */

ZV_API ZvStatus_enum zv_get_number_of_detected_faces(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt,
                                                     uint32_t source, int32_t* count);
/* ids needs room for the count of zv_get_number_of_detected_faces on the
 * same output, with no zv_estimate in between. */
ZV_API ZvStatus_enum zv_get_detected_face_ids(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                              uint32_t* ids);
ZV_API ZvStatus_enum zv_get_face_bounding_box(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                              uint32_t face_id, ZvBoundingBox_struct* box);
/* The 68-point set of source 0. */
ZV_API ZvStatus_enum zv_get_number_of_face_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt,
                                                     uint32_t ignored, uint32_t face_id, int32_t* count);
/* count must equal the number of landmarks, else 3 and nothing copied. */
ZV_API ZvStatus_enum zv_get_face_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t count,
                                           uint32_t ignored, uint32_t face_id, ZvPoint2d_struct* points);
/* Eye landmarks of face 0 of source 0. */
ZV_API ZvStatus_enum zv_get_number_of_eye_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt,
                                                    int32_t* count);
/* The first count points; more than there are: 3, nothing copied. */
ZV_API ZvStatus_enum zv_get_eye_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t count,
                                          ZvPoint2d_struct* points);
ZV_API ZvStatus_enum zv_get_number_of_iris_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt,
                                                     uint32_t ignored, uint32_t face_id, int32_t* count);
/* count points per eye; a list of another size: 3, nothing copied. */
ZV_API ZvStatus_enum zv_get_iris_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t count,
                                           uint32_t ignored, uint32_t face_id, ZvPoint2d_struct* left,
                                           ZvPoint2d_struct* right);
/* Eye centres in pixels, source 0. */
ZV_API ZvStatus_enum zv_get_eye_center(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t ignored,
                                       uint32_t face_id, ZvPoint2d_struct* left, ZvPoint2d_struct* right);
/* Millimetres in the camera frame; a missing face or value: 6. */
ZV_API ZvStatus_enum zv_get_3D_eye_center(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                          uint32_t face_id, ZvPoint3d_struct* left, ZvPoint3d_struct* right);
ZV_API ZvStatus_enum zv_get_head_pose(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                      uint32_t face_id, ZvHeadPose_struct* pose);
/* Source 0; 0 (open) to 1 (closed). */
ZV_API ZvStatus_enum zv_get_blink_probability(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t ignored,
                                              uint32_t face_id, double* left, double* right);
/* Pupils of face 0 of the source; written only when both were read. */
ZV_API ZvStatus_enum zv_get_pupil_location(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                           ZvPoint2d_struct* left, float* left_conf, ZvPoint2d_struct* right,
                                           float* right_conf);
/* Interpupillary distance in millimetres; outputs of a pupil-detection
 * estimator (0x40) only, other records: 5. */
ZV_API ZvStatus_enum zv_get_ipd(ZvEstimatorData_struct* rec, double* ipd);
/* The raw gaze point: centimetres in the display's plane, origin at the
 * camera, x to the right and y down along the image as the library holds it
 * (after mirroring: x is the user's right on a mirrored camera image). To get
 * display coordinates subtract the display's top-left corner in this frame
 * (the extrinsics' translation, see ZvCameraConfig_struct), or calibrate. */
ZV_API ZvStatus_enum zv_get_estimation(ZvEstimatorData_struct* rec, ZvPoint2d_struct* gaze);
/* rows x cols values, row after row; another size: 3, nothing copied. */
ZV_API ZvStatus_enum zv_get_classification(ZvEstimatorData_struct* rec, uint32_t rows, uint32_t cols, double* values);
/* An empty grid gives 0 x 0. */
ZV_API ZvStatus_enum zv_get_classification_grid_dimensions(ZvEstimatorData_struct* rec, int32_t* rows, int32_t* cols);
/* Each line is three floats (a, b, c) of a*x + b*y + c = 0 in pixels: the
 * lines of source A's left and right pupils, then of source B's. A pupil 15
 * pixels or more from its line (or not a number): 13. */
ZV_API ZvStatus_enum zv_validate_epipolar_lines(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt,
                                                uint32_t source_a, uint32_t source_b, const float* a0,
                                                const float* a1, const float* b0, const float* b1);

/* ---- Calibrators -------------------------------------------------------- */
/* A calibration: zv_create_calibrator, zv_start_calibration; per screen
 * point zv_start_calibration_point, zv_add_calibration_data for every frame
 * announced (outputs of zv_estimate; use a new input per frame, as the
 * calibrator keeps the records), zv_end_calibration_point (15: the frames
 * do not hold still on the point, add one more frame and end again; 10,
 * the reference-based calibrator only: the point failed for good; the
 * polynomial and grid calibrators answer 15 until it holds still); then
 * zv_end_calibration. Later frames: zv_calibrate_point and
 * zv_get_calibrated_estimation. A failed end or a failed model read leaves
 * the model the calibrator had.
 * With the asynchronous estimator (0x1000) the library adds the
 * estimator's frames and ends each point itself, then calls the function
 * of zv_register_on_end_calibration_point: start the point and wait for
 * that call; zv_end_calibration_point after it answers 3 and calls nothing
 * again. Any number of calibrators may follow one estimator: each ends its
 * own points, whatever the others do. A frame added from inside that
 * function that completes a point is answered 0, and that point's call
 * follows once the running one has returned. */

/* type 0 or 1: polynomial calibration; type 2: the grid calibration, and
 * then config MUST point to a whole ZvClassificationConfig_struct: the
 * library reads the larger structure through this pointer and cannot tell
 * when it was given the smaller one. With an estimator, a gaze network that
 * works from reference frames gets the reference-based calibrator, and the
 * asynchronous estimator (0x1000) feeds the calibrator from its own frames;
 * the calibrator then keeps that estimator alive. est may be null. A null
 * config or another type: 3. */
ZV_API ZvStatus_enum zv_create_calibrator(ZvContext_struct* ctx, ZvCalibratorType_enum type,
                                          const ZvCalibrationConfig_struct* config, ZvEstimator_struct* est,
                                          ZvCalibrator_struct** out);
/* A calibrated calibrator from the bytes of zv_get_calibration_model. size
 * 0: 3; bytes that are not a saved model: 3 or 6. It calibrates frames and
 * saves its model again, but it checks the points of a new calibration
 * with both thresholds 0: any frame whose estimate is not exactly on the
 * point answers 15. Calibrate anew with a calibrator of
 * zv_create_calibrator. */
ZV_API ZvStatus_enum zv_load_calibrator_from_model(ZvContext_struct* ctx, const uint8_t* model, size_t size,
                                                   ZvCalibrator_struct** out);
/* Forgets the frames collected so far and the point that was open. */
ZV_API ZvStatus_enum zv_start_calibration(ZvCalibrator_struct* cal);
/* The screen point the user looks at and how many frames will follow. 0
 * closes the count of a point that never held still, so that
 * zv_end_calibration can fit on its frames; with the asynchronous
 * estimator (0x1000), which ends each point after its frames, 0 is 3.
 * ground_truth is in the frame of the raw estimates (centimetres from the
 * camera, see zv_get_estimation): the point checks measure its distance to
 * them in centimetres, and calibrated points come out in the same frame. */
ZV_API ZvStatus_enum zv_start_calibration_point(ZvCalibrator_struct* cal, const ZvPoint2d_struct* ground_truth,
                                                uint32_t number_of_frames);
/* One frame of the current point; more than announced, or no point open
 * (none started, or the last one ended already): 3, nothing recorded. The
 * reference-based calibrator logs a frame without a point and answers 0. */
ZV_API ZvStatus_enum zv_add_calibration_data(ZvCalibrator_struct* cal, ZvEstimatorData_struct* record);
/* Frames still expected, or no point open: 3. A point that is accepted is
 * closed: a second end answers 3. (The reference-based calibrator answers
 * 15 for both, and its points stay open.) */
ZV_API ZvStatus_enum zv_end_calibration_point(ZvCalibrator_struct* cal);
/* Fits the calibration on every collected frame. The grid calibrator
 * answers 10 when the frames give no boundary between neighbouring cells
 * (its zv_calibrate_point answers 10 before a fit); the polynomial
 * calibrators never answer 10. */
ZV_API ZvStatus_enum zv_end_calibration(ZvCalibrator_struct* cal);
/* valid may be null (nothing asked). */
ZV_API ZvStatus_enum zv_is_calibration_valid(ZvCalibrator_struct* cal, bool* valid);
/* The calibration's error over count frames, records[i] looked at
 * ground_truths[i]. count 0 or a null element: 3. error may be null (the
 * arguments are checked, nothing computed). Polynomial calibrators: the mean
 * squared distance in square centimetres (no square root) between the
 * records' raw estimates and their ground truths; the grid calibrator: the
 * share of records (0 to 1) whose cell is the ground truth's. */
ZV_API ZvStatus_enum zv_get_calibration_error(ZvCalibrator_struct* cal, double* error,
                                              ZvEstimatorData_struct* const* records,
                                              const ZvPoint2d_struct* const* ground_truths, size_t count);
/* Reference-based calibrator only (others: 5): the distances of the frames
 * collected for that point (compared exactly; another point: 3). The second
 * function copies the first count of them; more than there are: 3, nothing
 * copied. */
ZV_API ZvStatus_enum zv_get_number_of_calibration_errors_from_ground_truth(ZvCalibrator_struct* cal,
                                                                           const ZvPoint2d_struct* gt,
                                                                           size_t* count);
ZV_API ZvStatus_enum zv_get_calibration_error_from_ground_truth(ZvCalibrator_struct* cal, const ZvPoint2d_struct* gt,
                                                                size_t count, double* errors);
/* Saving a calibration: ask the size (not calibrated yet: 4), then read
 * exactly that many bytes. The bytes are those of the current calibration:
 * a size other than its model's (one asked before a later
 * zv_end_calibration, say) is 4, nothing written. The bytes are encrypted.
 * The reference-based calibrator saves nothing: size 0, any other size 4. */
ZV_API ZvStatus_enum zv_get_calibration_model_size(ZvCalibrator_struct* cal, size_t* size);
ZV_API ZvStatus_enum zv_get_calibration_model(ZvCalibrator_struct* cal, size_t size, uint8_t* buffer);
/* An output for calibrated points, reused frame after frame. */
ZV_API ZvStatus_enum zv_create_calibrator_output(ZvContext_struct* ctx, ZvCalibrator_struct* cal,
                                                 ZvCalibratorData_struct** out);
/* Points output at the frame of input (also when the calibrator then fails)
 * and writes the calibrated gaze point into it. A calibrated point that is
 * not finite (a model with huge weights): 6. After any failure (a released
 * input included) zv_get_calibrated_estimation on output answers 3. */
ZV_API ZvStatus_enum zv_calibrate_point(ZvCalibrator_struct* cal, ZvEstimatorData_struct* input,
                                        ZvCalibratorData_struct* output);
/* The calibrated gaze point, in the frame of the calibration's ground
 * truths (centimetres from the camera when they were given as
 * zv_start_calibration_point asks). No calibrated point yet, or the last
 * zv_calibrate_point on this output failed: 3. */
ZV_API ZvStatus_enum zv_get_calibrated_estimation(ZvCalibratorData_struct* output, ZvPoint2d_struct* point);
/* Asynchronous calibrator: cb runs on a library thread after each point
 * the library ended, with true (a point that never holds still calls
 * nothing). The reference-based calibrator accepts and ignores it; the
 * others: 5. */
ZV_API ZvStatus_enum zv_register_on_end_calibration_point(ZvCalibrator_struct* cal, void (*cb)(bool));
/* Afterwards output must not be passed again: a handle created later may get
 * the same value and would be taken for it. */
ZV_API ZvStatus_enum zv_release_calibrator_output(ZvContext_struct* ctx, ZvCalibrator_struct* cal,
                                                  ZvCalibratorData_struct* output);
/* While another thread is inside cal: 6, nothing released. Afterwards cal
 * must not be passed again: a handle created later may get the same value
 * and would be taken for it. */
ZV_API ZvStatus_enum zv_release_calibrator(ZvContext_struct* ctx, ZvCalibrator_struct* cal);

/* ---- Inference application ---------------------------------------------- */
/* A camera-driven gaze (estimator_type 0x00) or classification (0x20)
 * application: it captures frames itself, judges whether the user is present
 * and engaged, and calibrates on a thread of its own. A calibration:
 * zv_start_inference_application; then until zv_get_next_point_to_calibrate
 * answers 9 (no point left): show the point, zv_start_inference_calibration_point,
 * poll zv_is_point_calibrated until true; zv_is_estimator_calibrated tells
 * when the fit is done. Then per frame zv_inference_estimate and
 * zv_get_screen_gaze_estimation (pixels of the gaze target) or
 * zv_get_classification_estimation. The camera comes from the capture
 * layer: ZV_CAMERA_BACKEND=playback:<folder> plays image files instead. */

/* config->calibration_config must point to a whole
 * ZvClassificationConfig_struct for the classification application. */
ZV_API ZvStatus_enum zv_create_inference_application(ZvContext_struct* ctx, const ZvInferenceConfig_struct* config,
                                                     ZvInferenceApplication_struct** out);
/* input may be null. */
ZV_API ZvStatus_enum zv_start_inference_application(ZvInferenceApplication_struct* app,
                                                    const ZvCameraConfig_struct* camera,
                                                    const ZvInputConfig_struct* input);
ZV_API ZvStatus_enum zv_stop_inference_application(ZvInferenceApplication_struct* app);
ZV_API ZvStatus_enum zv_get_number_of_cameras(ZvInferenceApplication_struct* app, int32_t* count);
/* The name with its terminating zero. index not below the count: 3; a
 * buffer shorter than the name plus one (or a negative size): 4. */
ZV_API ZvStatus_enum zv_get_camera_name(ZvInferenceApplication_struct* app, uint32_t index, char* buffer,
                                        int32_t buffer_size);
/* The image of the last processed frame: width and height are written,
 * then its pixels when the buffer holds them (else 3). No frame processed
 * yet: 6; a source or format the frame lacks: 3. */
ZV_API ZvStatus_enum zv_get_processed_frame(ZvInferenceApplication_struct* app, uint32_t source,
                                            ZvImageFormat_enum format, size_t buffer_size, uint8_t* buffer,
                                            int32_t* width, int32_t* height);
/* No point left: 9. */
ZV_API ZvStatus_enum zv_get_next_point_to_calibrate(ZvInferenceApplication_struct* app, ZvPoint2i_struct* point);
/* number_of_frames 0: 3. */
ZV_API ZvStatus_enum zv_start_inference_calibration_point(ZvInferenceApplication_struct* app, ZvPoint2i_struct point,
                                                          uint32_t number_of_frames);
/* Whether the point is done; status: the user during it. While the point
 * waits on a camera whose reads fail (see zv_inference_estimate): 6, the
 * reason logged. */
ZV_API ZvStatus_enum zv_is_point_calibrated(ZvInferenceApplication_struct* app, ZvPoint2i_struct point,
                                            ZvUserStatus_struct* status, bool* calibrated);
ZV_API ZvStatus_enum zv_is_estimator_calibrated(ZvInferenceApplication_struct* app, bool* calibrated);
ZV_API ZvStatus_enum zv_reset_calibration(ZvInferenceApplication_struct* app);
ZV_API ZvStatus_enum zv_reset_user_roi(ZvInferenceApplication_struct* app);
/* Captures and processes one frame; output (from zv_create_output, with or
 * without an estimator) then holds it. On a failure reads of output answer
 * that failure, as after zv_estimate. It waits for the camera's next frame,
 * at most 2 s (then 6). A camera whose stream ended (unplugged, a playback
 * folder moved away) fails every call at once with 6, without waiting:
 * pace your loop. The reason is logged at error level, as every repeated
 * failure is (see the top of this header).
 * zv_stop_inference_application then zv_start_inference_application open
 * the camera anew. */
ZV_API ZvStatus_enum zv_inference_estimate(ZvInferenceApplication_struct* app, ZvEstimatorData_struct* output,
                                           ZvUserStatus_struct* status);
/* The gaze point of a frame, calibrated once the application is, relative
 * to the display's top-left corner, x to the right and y down: in pixels of
 * the gaze target (its size over the display's), or in centimetres. */
ZV_API ZvStatus_enum zv_get_screen_gaze_estimation(ZvInferenceApplication_struct* app, ZvEstimatorData_struct* rec,
                                                   ZvPoint2i_struct* point);
ZV_API ZvStatus_enum zv_get_screen_gaze_estimation_cm(ZvInferenceApplication_struct* app,
                                                      ZvEstimatorData_struct* rec, ZvPoint2d_struct* point);
/* rows x cols values, row after row: 1.0 in the frame's cell, 0.0 elsewhere;
 * gaze (may be null) gets the frame's gaze point in the frame of the raw
 * estimates (centimetres from the camera, calibrated once the application
 * is). rows or cols not
 * positive: 3; a cell outside the grid: 9, nothing written. */
ZV_API ZvStatus_enum zv_get_classification_estimation(ZvInferenceApplication_struct* app, int32_t rows, int32_t cols,
                                                      double* grid, ZvEstimatorData_struct* rec,
                                                      ZvPoint2d_struct* gaze);
/* The user of the last processed frame. */
ZV_API ZvStatus_enum zv_get_user_status(ZvInferenceApplication_struct* app, ZvUserStatus_struct* status);
/* Gaze application only (the classification application: 3). */
ZV_API ZvStatus_enum zv_set_kalman_filter(ZvInferenceApplication_struct* app, double q, double r);
ZV_API ZvStatus_enum zv_set_application_debug_mode(ZvInferenceApplication_struct* app, bool enable,
                                                   const ZvDebugConfig_struct* settings);
/* Afterwards app must not be passed again: a handle created later may get
 * the same value and would be taken for it. */
ZV_API ZvStatus_enum zv_release_inference_application(ZvContext_struct* ctx, ZvInferenceApplication_struct* app);

#ifdef __cplusplus
}  /* extern "C" */

/* Replaces the head pose of face id `index` in source `index` of the input
 * (the face must exist: 3 otherwise). C++ linkage: the symbol is
 * _Z16zv_set_head_posePK14ZvInput_structjPK17ZvHeadPose_struct18ZvImageFormat_enum. */
ZV_API ZvStatus_enum zv_set_head_pose(const ZvInput_struct* in, uint32_t index, const ZvHeadPose_struct* pose,
                                      ZvImageFormat_enum format);
#endif

#endif /* ZOLVEX_ZV_API_H */
