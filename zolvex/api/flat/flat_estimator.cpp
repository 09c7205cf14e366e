// Flat interface: estimators, their callbacks, and the input and output
// records they work on.

#include <exception>
#include <string>

#include "zolvex/api/flat/flat_boundary.h"
#include "zolvex/api/flat/flat_results.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/async_estimator.h"
#include "zolvex/pipeline/estimator.h"

using namespace zolvex;
using namespace zolvex::flat;

namespace {

// Shared by zv_create_estimator and zv_create_default_estimator, so both log the same trace and
// null texts.
constexpr const char* kCreateEstimatorTrace = "Creating zolvex estimator";
constexpr const char* kCreateEstimatorNull = "Can't create ZvEstimator with nullptr pointers";

// Builds the estimator in the context with the context's resources path, and registers it as the
// out handle through create_handle.
void create_estimator(ZvContext_struct* ctx, uint32_t type, const ZvEstimatorConfig_struct* settings,
                      ZvEstimator_struct** out) {
  create_handle(ctx, out, [&](Context& context) {
    // A ZvException is rethrown unchanged. Any other std::exception is first logged at trace
    // level, then rethrown; exceptions of other types pass through neither catch.
    try {
      return Estimator::create_estimator(type, context.get_resources_path(), settings);
    } catch (const ZvException&) {
      throw;
    } catch (const std::exception& e) {
      log::trace("{}", e.what());
      throw;
    }
  });
}

// The kinds that read the short settings layout, which is all a default
// estimator can give them.
bool reads_detection_settings(uint32_t type) {
  // The asynchronous type is tested on the whole value, before any masking, so it never counts as
  // a detection kind.
  if (type == ZV_ESTIMATOR_ASYNC) {
    return false;
  }
  // Only the bits under ZV_ESTIMATOR_PIPELINE_MASK decide the kind, so flags outside the mask do
  // not change the answer.
  const uint32_t kind = type & ZV_ESTIMATOR_PIPELINE_MASK;
  return kind == ZV_PIPELINE_EYE_DETECTION || kind == ZV_PIPELINE_PUPIL_DETECTION ||
         kind == ZV_PIPELINE_FACE_DETECTION;
}

// The callbacks exist on the asynchronous estimator only; any other is left
// alone.
template <typename Callback, typename Register>
ZvStatus_enum register_callback(const char* traceText, const char* nullText, ZvEstimator_struct* est,
                                Callback callback, Register&& add) {
  // The callback pointer goes into the same null test as the estimator.
  return call(traceText, nullText, any_null(est, callback), [&] {
    // dynamic_pointer_cast yields null for any other estimator class, which turns into
    // ZV_STATUS_NOT_SUPPORTED rather than a failed registration inside the estimator.
    const auto async = std::dynamic_pointer_cast<AsyncEstimatorImpl>(object_of(est));
    if (!async) {
      return refuse(ZV_STATUS_NOT_SUPPORTED, "This estimator does not support callbacks");
    }
    add(*async, callback);
    return ZV_STATUS_SUCCESS;
  });
}

}  // namespace

// ---- Estimator ------------------------------------------------------------

ZvStatus_enum zv_create_estimator(ZvContext_struct* ctx, uint32_t estimator_type,
                                  const ZvEstimatorConfig_struct* settings, ZvEstimator_struct** out) {
  // settings is not part of the null test; it is passed through to the estimator factory as given.
  return call(kCreateEstimatorTrace, kCreateEstimatorNull, any_null(ctx, out),
              [&] { create_estimator(ctx, estimator_type, settings, out); });
}

ZvStatus_enum zv_create_default_estimator(ZvContext_struct* ctx, uint32_t estimator_type, uint32_t /*ignored*/,
                                          uint32_t number_of_sources, ZvEstimator_struct** out) {
  return call(kCreateEstimatorTrace, kCreateEstimatorNull, any_null(ctx, out), [&] {
    if (!reads_detection_settings(estimator_type)) {
      *out = nullptr;
      return refuse(ZV_STATUS_INVALID_ARGUMENT,
                    "A default estimator needs a detection kind (0x10, 0x40 or 0x60), not " +
                        std::to_string(estimator_type));
    }
    // The short detection layout is built on the stack and read through the general config
    // pointer; it lives until create_estimator returns.
    const ZvDetectionEstimatorConfig_struct settings{number_of_sources, 1};
    create_estimator(ctx, estimator_type, reinterpret_cast<const ZvEstimatorConfig_struct*>(&settings), out);
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_estimate(ZvEstimator_struct* est, ZvInput_struct* input, ZvEstimatorData_struct* output) {
  return call("Estimation process", "Estimation failed. One of the pointers is nullptr",
              any_null(est, input, output), [&] {
                estimate_into(output, [&] {
                  // Both handles are resolved inside estimate_into, so a released estimator or
                  // input fails within its scope.
                  const std::shared_ptr<Estimator> estimator = object_of(est);
                  const std::shared_ptr<DataRecord> record = object_of(input);
                  // Some kinds would find nothing to do and answer 0.
                  if (record->get_supported_image_formats().empty()) {
                    throw ZvException("Estimation failed. The input holds no image", ZV_STATUS_INVALID_ARGUMENT);
                  }
                  // The asynchronous estimator keeps the record after returning:
                  // it gets a copy, so the caller may refill the input at once.
                  const bool queues = dynamic_cast<AsyncEstimatorImpl*>(estimator.get()) != nullptr;
                  try {
                    // On success the output takes the result record that estimate returns.
                    set_results(output, estimator->estimate(queues ? record->clone() : record));
                  } catch (const ZvException&) {
                    throw;  // the output keeps its last record
                  } catch (const std::exception&) {
                    // For a standard exception other than ZvException, the output is pointed at
                    // the input record before the error propagates.
                    set_object(output, record);
                    throw;
                  }
                });
              });
}

ZvStatus_enum zv_set_debug_mode(ZvEstimator_struct* est, bool enable, const ZvDebugConfig_struct* settings) {
  // settings is dereferenced only after the null test, and it is required even when enable is
  // false.
  return call("Set debug mode in estimator", "Estimator is NULL.", any_null(est, settings),
              [&] { object_of(est)->set_dump_mode(enable, *settings); });
}

ZvStatus_enum zv_start_tracking(ZvEstimator_struct* est, uint32_t /*ignored*/, uint32_t source, uint32_t face_id) {
  // The second argument is not read; source and face_id go straight to start_tracking.
  return call("Start tracking", "Estimator is NULL.", any_null(est),
              [&] { object_of(est)->start_tracking(source, face_id); });
}

ZvStatus_enum zv_reset_tracking(ZvEstimator_struct* est, uint32_t /*ignored*/, uint32_t source) {
  // As with start, the second argument is not read and only source reaches reset_tracking.
  return call("Reset tracking", "Estimator is NULL.", any_null(est), [&] { object_of(est)->reset_tracking(source); });
}

ZvStatus_enum zv_release_estimator(ZvContext_struct* ctx, ZvEstimator_struct* est) {
  // The estimator is removed from ctx like any other handle, and ctx must not be null.
  return call("Releasing zolvex estimator", "Estimator releasing failed. One of the pointers is nullptr",
              any_null(ctx, est), [&] { release_handle(ctx, est); });
}

ZvStatus_enum zv_register_on_head_pose_event(ZvEstimator_struct* est, ZvHeadPoseCallback cb) {
  // Each registration below differs only in its texts, its callback type, and the
  // AsyncEstimatorImpl method the lambda calls.
  return register_callback("Trying to register on a head pose event.",
                           "Registration on a head pose event failed. One of the pointers is nullptr", est, cb,
                           [](AsyncEstimatorImpl& async, ZvHeadPoseCallback f) { async.register_headpose_callback(f); });
}

ZvStatus_enum zv_register_on_blink_event(ZvEstimator_struct* est, ZvBlinkCallback cb) {
  return register_callback("Trying to register on a blink event.",
                           "Registration on a blink event failed. One of the pointers is nullptr", est, cb,
                           [](AsyncEstimatorImpl& async, ZvBlinkCallback f) { async.register_blink_callback(f); });
}

ZvStatus_enum zv_register_on_gaze_estimation_event(ZvEstimator_struct* est, ZvGazeCallback cb) {
  return register_callback("Trying to register on a gaze estimation event.",
                           "Registration on a gaze estimation event failed. One of the pointers is nullptr", est, cb,
                           [](AsyncEstimatorImpl& async, ZvGazeCallback f) { async.register_gaze_callback(f); });
}

ZvStatus_enum zv_register_on_error_status_event(ZvEstimator_struct* est, ZvErrorCallback cb) {
  return register_callback("Trying to register on an error status event.",
                           "Registration on an error status event failed. One of the pointers is nullptr", est, cb,
                           [](AsyncEstimatorImpl& async, ZvErrorCallback f) { async.register_on_error(f); });
}

// ---- Records --------------------------------------------------------------

ZvStatus_enum zv_create_input(ZvContext_struct* ctx, ZvEstimator_struct* est, uint32_t number_of_sources,
                              ZvInput_struct** out) {
  return call("Creating zolvex input", "Input creation failed. One of the pointers is nullptr",
              any_null(ctx, est, out), [&] {
                // The input is laid out for the estimator's own type, and next_input_id gives it
                // an id drawn from the input sequence.
                const uint32_t type = object_of(est)->get_estimator_type();
                create_handle(ctx, out, [&](Context&) {
                  return DataRecord::create_data_record(type, number_of_sources, next_input_id());
                });
              });
}

ZvStatus_enum zv_create_output(ZvContext_struct* ctx, ZvEstimator_struct* est, uint32_t number_of_sources,
                               ZvEstimatorData_struct** out) {
  return call("Create estimator output", "Output creation failed. One of the pointers is nullptr",
              any_null(ctx, out), [&] {
                // est is optional here, unlike in zv_create_input: a null estimator gives type 0
                // instead of a refusal.
                const uint32_t type = est == nullptr ? 0 : object_of(est)->get_estimator_type();
                create_handle(ctx, out, [&](Context&) {
                  // Outputs draw their ids from a sequence separate from the one inputs use.
                  return DataRecord::create_data_record(type, number_of_sources, next_output_id());
                });
              });
}

ZvStatus_enum zv_set_image(ZvInput_struct* in, uint32_t source, const ZvImage_struct* image,
                           ZvIntrinsics_struct intrinsics, ZvExtrinsics_struct extrinsics,
                           ZvDeviceOrientation_enum orientation, bool mirror) {
  return call("Set input image", "Image setting Failed. One of the pointers is nullptr", any_null(in, image), [&] {
    const std::shared_ptr<DataRecord> record = object_of(in);
    // The pipeline reads the input's sources only: an image past them would
    // be dropped.
    if (source >= record->get_number_of_sources()) {
      return refuse(ZV_STATUS_INVALID_ARGUMENT, "Image setting Failed. Source " + std::to_string(source) +
                                                    " is not one of the input's " +
                                                    std::to_string(record->get_number_of_sources()) + " sources");
    }
    // The stages would read the pixels of that size from nowhere, or split
    // and convert an empty picture.
    if (image->width == 0 || image->height == 0) {
      return refuse(ZV_STATUS_INVALID_ARGUMENT, "Image setting Failed. The image has a side of 0");
    }
    // Checked after the size test, so a zero-sized image is reported as such even when its data is
    // null.
    if (image->data == nullptr) {
      return refuse(ZV_STATUS_INVALID_ARGUMENT, "Image setting Failed. The image has a size but no pixels");
    }
    // The image is stored under its source and its own format, together with the camera
    // intrinsics, extrinsics, orientation and mirror flag given here.
    record->set_image_data(source, image->format,
                           ImageData::create_image(image, intrinsics, extrinsics, false, mirror, orientation));
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_set_face_bounding_box(ZvInput_struct* in, uint32_t source, const ZvRoi_struct* roi,
                                       ZvImageFormat_enum format) {
  return call("Setting face bounding box", "ROI setting Failed. One of the pointers is nullptr", any_null(in, roi),
              [&] {
                const std::shared_ptr<DataRecord> record = object_of(in);
                // Zero width or height is refused before the source range is checked.
                if (roi->width == 0 || roi->height == 0) {
                  return refuse(ZV_STATUS_INVALID_ARGUMENT, "ROI setting Failed: Invalid values");
                }
                if (source >= record->get_number_of_sources()) {  // never read by the face stage
                  return refuse(ZV_STATUS_INVALID_ARGUMENT,
                                "ROI setting Failed. Source " + std::to_string(source) +
                                    " is not one of the input's " +
                                    std::to_string(record->get_number_of_sources()) + " sources");
                }
                // The integer rectangle is widened to doubles unchanged; for example x=10,
                // width=40 become 10.0 and 40.0.
                const ZvBoundingBox_struct box{static_cast<double>(roi->x), static_cast<double>(roi->y),
                                               static_cast<double>(roi->width), static_cast<double>(roi->height)};
                record->set_user_roi(source, format, box);
                return ZV_STATUS_SUCCESS;
              });
}

// C++ linkage, as the header declares it.
ZvStatus_enum zv_set_head_pose(const ZvInput_struct* in, uint32_t index, const ZvHeadPose_struct* pose,
                               ZvImageFormat_enum format) {
  return call("Head pose setting.", "Setting head pose failed. One of the pointers is nullptr", any_null(in, pose),
              [&] {
                // get_algo_data returns faces keyed by face id for this format, and index is then
                // looked up as such an id.
                const auto faces = object_of(in)->get_algo_data(index, format);
                const auto face = faces.find(index);
                if (face == faces.end()) {
                  return refuse(ZV_STATUS_INVALID_ARGUMENT,
                                "Setting head pose failed. No face with face_id=" + std::to_string(index));
                }
                // The input handle is const, yet the pose is written into that face's data through
                // the pointer that the map holds.
                face->second->set_head_pose(*pose);
                return ZV_STATUS_SUCCESS;
              });
}

ZvStatus_enum zv_release_input(ZvContext_struct* ctx, ZvInput_struct* in) {
  // The input is removed from ctx; both pointers are required.
  return call("Release input", "Input releasing failed. One of the pointers is nullptr", any_null(ctx, in),
              [&] { release_handle(ctx, in); });
}

ZvStatus_enum zv_release_output(ZvContext_struct* ctx, ZvEstimatorData_struct* out) {
  // The output is removed from ctx through the same release path as inputs.
  return call("Release estimator output", "Output releasing failed. One of the pointers is nullptr",
              any_null(ctx, out), [&] { release_handle(ctx, out); });
}
