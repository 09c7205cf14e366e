// Flat interface: the camera-driven inference application.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zolvex/api/flat/flat_boundary.h"
#include "zolvex/api/flat/flat_results.h"
#include "zolvex/application/inference_application.h"
#include "zolvex/core/image_data.h"

using namespace zolvex;
using namespace zolvex::flat;

namespace {

// Exposes an InferenceApplication to C callers through an opaque handle: creation and release use
// create_handle and release_handle with a context, and every other entry resolves the handle with
// object_of and forwards to the application inside call. A frame's results go from
// zv_inference_estimate into the caller's ZvEstimatorData_struct through set_results, and the gaze
// getters read them back with results_of. Calibration entries forward a point, and a frame count,
// to start it and to ask whether it is done. kAppNull is the null-pointer text most entries share.
constexpr const char* kAppNull = "Estimator call Failed. One of the pointers is nullptr";
// Trace and null-pointer texts shared by the gaze, classification and Kalman filter entries.
constexpr const char* kClassificationTrace = "Getting classification";
constexpr const char* kClassificationNull = "Getting classification failed. One of the pointers is nullptr";
// The same line as is_point_calibrated's on start, stop, reset and the
// processed frame.
constexpr const char* kPointTrace = "zv_is_point_calibrated";

}  // namespace

ZvStatus_enum zv_create_inference_application(ZvContext_struct* ctx, const ZvInferenceConfig_struct* config,
                                              ZvInferenceApplication_struct** out) {
  return call("Creating zolvex classification estimator", "Can't create ZvEstimator with nullptr pointers",
              any_null(ctx, config, out), [&] {
                // create_handle is given a factory that receives the context, so the application
                // is built from the context's resources path and the caller's config.
                create_handle(ctx, out, [&](Context& context) {
                  return InferenceApplication::create_inference_application(context.get_resources_path(), config);
                });
              });
}

ZvStatus_enum zv_start_inference_application(ZvInferenceApplication_struct* app, const ZvCameraConfig_struct* camera,
                                             const ZvInputConfig_struct* input) {
  // Only app and camera are checked for null; input is forwarded as given.
  return call(kPointTrace, kAppNull, any_null(app, camera), [&] { object_of(app)->start(camera, input); });
}

ZvStatus_enum zv_stop_inference_application(ZvInferenceApplication_struct* app) {
  return call(kPointTrace, kAppNull, any_null(app), [&] { object_of(app)->stop(); });
}

ZvStatus_enum zv_get_number_of_cameras(ZvInferenceApplication_struct* app, int32_t* count) {
  // Counts the camera descriptions the application reports; zv_get_camera_name indexes that same
  // list.
  return call("zv_get_number_of_cameras", kAppNull, any_null(app, count),
              [&] { *count = static_cast<int32_t>(object_of(app)->get_camera_descriptions().size()); });
}

ZvStatus_enum zv_get_camera_name(ZvInferenceApplication_struct* app, uint32_t index, char* buffer,
                                 int32_t buffer_size) {
  return call("zv_get_number_of_cameras", kAppNull, any_null(app, buffer), [&] {
    const std::vector<std::string> names = object_of(app)->get_camera_descriptions();
    // An index past the list returns ZV_STATUS_INVALID_ARGUMENT directly, without refuse and its
    // text.
    if (index >= names.size()) {
      return ZV_STATUS_INVALID_ARGUMENT;
    }
    const std::string& name = names[index];
    // The buffer must hold the name plus its terminating zero, so "cam" needs buffer_size 4; a
    // negative size is caught before the size_t comparison.
    if (buffer_size < 0 || static_cast<size_t>(buffer_size) < name.size() + 1) {
      return ZV_STATUS_SIZE_MISMATCH;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_get_processed_frame(ZvInferenceApplication_struct* app, uint32_t source, ZvImageFormat_enum format,
                                     size_t buffer_size, uint8_t* buffer, int32_t* width, int32_t* height) {
  return call(kPointTrace, kAppNull, any_null(app, buffer, width, height), [&] {
    // The second half of the last processed frame is its record; if it is null, the result is
    // ZV_STATUS_FAILURE and nothing is written.
    const std::shared_ptr<DataRecord> record = object_of(app)->get_last_proccessed_frame().second;
    if (!record) {
      return ZV_STATUS_FAILURE;
    }
    const std::shared_ptr<ImageData> image = record->get_image_data(source, format);
    *width = static_cast<int32_t>(image->get_width());
    *height = static_cast<int32_t>(image->get_height());
    // Width and height are already written, so a caller whose buffer is too small still learns
    // them: buffer_size 100 for a 921600-byte image returns ZV_STATUS_INVALID_ARGUMENT with both
    // dimensions set.
    const size_t size = image->get_data_size();
    if (buffer_size < size) {
      return ZV_STATUS_INVALID_ARGUMENT;
    }
    std::memcpy(buffer, image->get_data(), size);
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_get_next_point_to_calibrate(ZvInferenceApplication_struct* app, ZvPoint2i_struct* point) {
  return call("zv_get_next_point_to_calibrate", kAppNull, any_null(app, point),
              [&] { *point = object_of(app)->get_next_point(); });
}

ZvStatus_enum zv_start_inference_calibration_point(ZvInferenceApplication_struct* app, ZvPoint2i_struct point,
                                                   uint32_t number_of_frames) {
  return call("zv_start_inference_calibration_point", kAppNull, any_null(app),
              [&] { object_of(app)->start_calibration_point(point, number_of_frames); });
}

ZvStatus_enum zv_is_point_calibrated(ZvInferenceApplication_struct* app, ZvPoint2i_struct point,
                                     ZvUserStatus_struct* status, bool* calibrated) {
  return call(kPointTrace, kAppNull, any_null(app, status, calibrated), [&] {
    ZvUserStatus_struct user{};
    const bool done = object_of(app)->is_point_calibrated(point, user);
    // Only present and engaged are copied out; any other fields of the caller's status keep their
    // values.
    status->present = user.present;
    status->engaged = user.engaged;
    *calibrated = done;
  });
}

ZvStatus_enum zv_is_estimator_calibrated(ZvInferenceApplication_struct* app, bool* calibrated) {
  return call("zv_is_estimator_calibrated", kAppNull, any_null(app, calibrated),
              [&] { *calibrated = object_of(app)->is_calibrated(); });
}

ZvStatus_enum zv_reset_calibration(ZvInferenceApplication_struct* app) {
  return call(kPointTrace, kAppNull, any_null(app), [&] { object_of(app)->reset_calibration(); });
}

ZvStatus_enum zv_reset_user_roi(ZvInferenceApplication_struct* app) {
  return call("zv_reset_user_roi", kAppNull, any_null(app), [&] { object_of(app)->reset_user_roi(); });
}

ZvStatus_enum zv_inference_estimate(ZvInferenceApplication_struct* app, ZvEstimatorData_struct* output,
                                    ZvUserStatus_struct* status) {
  return call("Inference estimation", "inference estimation failed. One of the pointers is nullptr",
              any_null(app, output, status), [&] {
                const std::shared_ptr<InferenceApplication> application = object_of(app);
                // A bad output is refused before a frame is taken.
                estimate_into(output, [&] {
                  // estimate yields the user status and the record; the status is copied field by
                  // field, and the record is handed to output through set_results.
                  const UserFrame frame = application->estimate();
                  status->present = frame.first.present;
                  status->engaged = frame.first.engaged;
                  set_results(output, frame.second);
                });
              });
}

ZvStatus_enum zv_get_screen_gaze_estimation(ZvInferenceApplication_struct* app, ZvEstimatorData_struct* rec,
                                            ZvPoint2i_struct* point) {
  // The point is the application's estimate for the record in rec, in integers; the _cm variant
  // below gives get_estimation_cm's value in doubles.
  return call(kClassificationTrace, kClassificationNull, any_null(app, rec, point), [&] {
    const std::shared_ptr<InferenceApplication> application = object_of(app);
    *point = application->get_estimation(results_of(rec));
  });
}

ZvStatus_enum zv_get_screen_gaze_estimation_cm(ZvInferenceApplication_struct* app, ZvEstimatorData_struct* rec,
                                               ZvPoint2d_struct* point) {
  return call(kClassificationTrace, kClassificationNull, any_null(app, rec, point), [&] {
    const std::shared_ptr<InferenceApplication> application = object_of(app);
    *point = application->get_estimation_cm(results_of(rec));
  });
}

ZvStatus_enum zv_get_classification_estimation(ZvInferenceApplication_struct* app, int32_t rows, int32_t cols,
                                               double* grid, ZvEstimatorData_struct* rec, ZvPoint2d_struct* gaze) {
  return call(kClassificationTrace, kClassificationNull, any_null(app, grid, rec), [&] {
    // Sizes are checked first, so a zero or negative dimension never reaches the bounds check or
    // the multiplication below.
    if (rows <= 0 || cols <= 0) {
      return refuse(ZV_STATUS_INVALID_ARGUMENT, "Getting classification failed. Invalid grid size");
    }
    const std::shared_ptr<InferenceApplication> application = object_of(app);
    const std::shared_ptr<DataRecord> record = results_of(rec);
    // cell.x is used as the column and cell.y as the row, both by the bounds check and by the
    // index below.
    const ZvPoint2i_struct cell = application->get_estimation(record);
    // A cell outside the caller's grid would be written past its end.
    if (cell.x < 0 || cell.y < 0 || cell.x >= cols || cell.y >= rows) {
      return refuse(ZV_STATUS_OUT_OF_BOUNDS, "Getting classification failed. The cell (" + std::to_string(cell.x) +
                                                 ", " + std::to_string(cell.y) + ") is outside the grid");
    }
    // gaze is optional; when given, it receives estimation 0 of the record.
    if (gaze != nullptr) {
      *gaze = record->get_estimation(0);
    }
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    std::fill_n(grid, count, 0.0);
    // Row-major one-hot: with rows 3, cols 4 and cell (2, 1), all 12 entries are zeroed and index
    // 2 + 4·1 = 6 is set to 1.
    grid[static_cast<size_t>(cell.x) + static_cast<size_t>(cols) * static_cast<size_t>(cell.y)] = 1.0;
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_get_user_status(ZvInferenceApplication_struct* app, ZvUserStatus_struct* status) {
  return call("Getting user status", "Getting user status failed. One of the pointers is nullptr",
              any_null(app, status), [&] {
                // Only the frame's user status is used, so its record is never dereferenced here.
                const UserFrame frame = object_of(app)->get_last_proccessed_frame();
                status->present = frame.first.present;
                status->engaged = frame.first.engaged;
              });
}

ZvStatus_enum zv_set_kalman_filter(ZvInferenceApplication_struct* app, double q, double r) {
  // q and r are forwarded unchanged; no range is checked here.
  return call(kClassificationTrace, kClassificationNull, any_null(app),
              [&] { object_of(app)->set_kalman_filter(q, r); });
}

ZvStatus_enum zv_set_application_debug_mode(ZvInferenceApplication_struct* app, bool enable,
                                            const ZvDebugConfig_struct* settings) {
  // settings is dereferenced even when enable is false, so it is required in both cases.
  return call("Set debug mode in estimator", "Estimator is NULL.", any_null(app, settings),
              [&] { object_of(app)->set_dump_mode(enable, *settings); });
}

ZvStatus_enum zv_release_inference_application(ZvContext_struct* ctx, ZvInferenceApplication_struct* app) {
  // release_handle takes the context as well as the handle being released.
  return call("Releasing zolvex classification estimator",
              "Can't release classification estimator with nullptr pointers", any_null(ctx, app),
              [&] { release_handle(ctx, app); });
}
